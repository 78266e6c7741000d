// Status codes of libravlo's own, beside the platform's (utils/Errors.h). Every subsystem may return them.
#pragma once

#include <utils/Errors.h>

namespace android {

enum {
    // A one-frame drain mode showed its frame.
    kOneFrameRendered = -10101,
    // The access unit was replaced by silence; go on with the next one.
    INFO_INPUT_SKIPPED = -10102,
    // Output has passed the playback range.
    INFO_RANGE_MODE_END_OF_STREAM = -10103,
};

}  // namespace android
