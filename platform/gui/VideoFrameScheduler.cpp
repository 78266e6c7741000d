// Moves render times back to the midpoint between two vsyncs, using a period and phase read once
// at construction. init stores the frame rate and appends it to a process-wide list guarded by
// gLogLock; schedule uses neither, so restart and release have nothing to do.
#define LOG_TAG "VideoFrameScheduler"

#include <gui/VideoFrameScheduler.h>

#include <mutex>

#include <gui/DisplayTiming.h>
#include <log/log.h>

namespace android {

namespace {

std::mutex gLogLock;
// Callers must hold gLogLock while they use the returned reference.
std::vector<float>& initCalls() {
    static std::vector<float>* calls = new std::vector<float>();
    return *calls;
}

}  // namespace

VideoFrameScheduler::VideoFrameScheduler()
    : mPeriodNs(DisplayTiming::periodNs()), mPhaseNs(DisplayTiming::phaseNs()) {}

void VideoFrameScheduler::init(float videoFps) {
    mFps = videoFps;
    ALOGV("init(%.2f): vsync period %lld ns", videoFps, static_cast<long long>(mPeriodNs));
    std::lock_guard<std::mutex> l(gLogLock);
    initCalls().push_back(videoFps);
}

void VideoFrameScheduler::restart() {}

nsecs_t VideoFrameScheduler::schedule(nsecs_t renderTime) {
    const nsecs_t half = mPeriodNs / 2;
    nsecs_t r = (renderTime - half - mPhaseNs) % mPeriodNs;
    // The remainder is negative for times before the first midpoint. With period 10 and phase 0,
    // time 27 gives r = 2 and result 25; time 3 gives -2, corrected to 8, and result -5.
    if (r < 0) r += mPeriodNs;
    return renderTime - half - r + half;
}

float VideoFrameScheduler::getFrameRate() { return mFps; }

nsecs_t VideoFrameScheduler::getVsyncPeriod() { return mPeriodNs; }

void VideoFrameScheduler::release() {}

std::vector<float> VideoFrameScheduler::initLog() {
    std::lock_guard<std::mutex> l(gLogLock);
    return initCalls();
}

void VideoFrameScheduler::clearInitLog() {
    std::lock_guard<std::mutex> l(gLogLock);
    initCalls().clear();
}

}  // namespace android
