// Timestamps a track reports: the frame presented at a time, and the extended form with the client-,
// server- and kernel-side positions.
#pragma once

#include <time.h>

#include <cstdint>

namespace android {

// Frame mPosition was presented at mTime (CLOCK_MONOTONIC).
struct AudioTimestamp {
    AudioTimestamp() : mPosition(0) {
        mTime.tv_sec = 0;
        mTime.tv_nsec = 0;
    }
    uint32_t mPosition;
    struct timespec mTime;
};

struct ExtendedTimestamp {
    enum Location {
        LOCATION_INVALID = -1,
        LOCATION_CLIENT = 0,  // frames written by the client
        LOCATION_SERVER = 1,  // frames the device has taken
        LOCATION_KERNEL = 2,  // frames presented
        LOCATION_MAX = 3,
    };

    ExtendedTimestamp() { clear(); }
    void clear() {
        for (int i = 0; i < LOCATION_MAX; ++i) {
            mPosition[i] = 0;
            mTimeNs[i] = -1;
        }
        mTimebaseOffset[0] = mTimebaseOffset[1] = 0;
        mFlushed = 0;
    }

    int64_t mPosition[LOCATION_MAX];
    int64_t mTimeNs[LOCATION_MAX];  // -1 where unknown
    int64_t mTimebaseOffset[2];
    int64_t mFlushed;
};

}  // namespace android
