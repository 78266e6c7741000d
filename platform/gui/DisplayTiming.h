// DisplayTiming: the refresh of the host's virtual display, shared by VideoFrameScheduler (which snaps
// render times to it) and by DisplayConsumer in vsync mode (which latches frames at it).
//
// Vsyncs fall at phase + k x period on the monotonic clock (ns). Defaults: 60 Hz (16666666 ns), phase 0.
#pragma once

#include <utils/Timers.h>

namespace android {

struct DisplayTiming {
    static constexpr nsecs_t kDefaultPeriodNs = 16666666;

    // A period <= 0 restores the default.
    static void setVsync(nsecs_t periodNs, nsecs_t phaseNs);
    static nsecs_t periodNs();
    static nsecs_t phaseNs();
    // The first vsync strictly after t.
    static nsecs_t nextVsyncAfter(nsecs_t t);
    static void reset() { setVsync(kDefaultPeriodNs, 0); }
};

}  // namespace android
