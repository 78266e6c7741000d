// VideoFrameScheduler: snaps render times to the refresh of the virtual display (DisplayTiming), read
// when the scheduler is made: vsyncs at phase V + k x period P.
//
// schedule(t) answers the latest vsync midpoint at or before t: u + P/2 with
// u = (t - P/2) - ((t - P/2 - V) mod P). init and restart keep P; the frame rate given to init is only
// recorded.
#pragma once

#include <cstdint>
#include <vector>

#include <utils/RefBase.h>
#include <utils/Timers.h>

namespace android {

struct VideoFrameScheduler : public RefBase {
    VideoFrameScheduler();

    // videoFps: the stream's frame rate, -1 when unknown.
    void init(float videoFps = -1);
    void restart();
    nsecs_t schedule(nsecs_t renderTime);
    float getFrameRate();
    nsecs_t getVsyncPeriod();
    void release();

    // --- Test seams: the newest kMaxInitLog init calls in the process, in order.
    static constexpr size_t kMaxInitLog = 4096;
    static std::vector<float> initLog();
    static void clearInitLog();

protected:
    ~VideoFrameScheduler() override = default;

private:
    const nsecs_t mPeriodNs;
    const nsecs_t mPhaseNs;
    float mFps = -1;
};

}  // namespace android
