// FrameRenderTracker: what a renderer reports of the frames it has drawn. The host's SoftwareRenderer
// reports none; only the type is needed.
#pragma once

#include <cstdint>
#include <list>

#include <utils/Timers.h>

namespace android {

struct FrameRenderTracker {
    struct Info {
        int64_t getMediaTimeUs() const { return mMediaTimeUs; }
        nsecs_t getRenderTimeNs() const { return mRenderTimeNs; }

        int64_t mMediaTimeUs = -1;
        nsecs_t mRenderTimeNs = -1;
    };
};

}  // namespace android
