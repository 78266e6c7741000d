/*
 * Defines the one shared fence, which holds no descriptor (-1).
 */
#include <gui/Fence.h>

namespace android {

const sp<Fence> Fence::NO_FENCE = sp<Fence>(new Fence());

}  // namespace android
