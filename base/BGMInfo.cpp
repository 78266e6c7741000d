/*
 * Releases a music item's references, the track before its file.
 */
#include "base/BGMInfo.h"

namespace android {

// Format and source may still be null; clearing them does nothing.
BGMInfo::~BGMInfo() {
    mFormat.clear();
    mSource.clear();
    mDataSource.clear();
}

}  // namespace android
