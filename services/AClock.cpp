// Maps real time to media time and back along a straight line through an anchor, a media time
// paired with a real time, whose slope is the playback rate. AClock takes mLock and hands the call
// to the current strategy, forward or backward, which works without locking. Both strategies share
// the anchoring, smoothing and rate code and pass in a direction; they differ in how they clamp
// and in the sign of the real-time sum. Queries return NO_INIT until an anchor is accepted. Each
// strategy holds its own anchor, limits, rate and thresholds, so settings reach only the strategy
// that is current when they are made.
#define LOG_TAG "AClock"

#include "services/AClock.h"

#include <cmath>

#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <log/log.h>

namespace android {

namespace {

// The direction is a factor on elapsed time in project(), so one formula serves both strategies.
constexpr int kForward = 1;
constexpr int kBackward = -1;

// Truncation toward zero of a double, saturated at the int64 limits (a NaN gives 0).
int64_t toInt64(double v) {
    if (std::isnan(v)) return 0;
    // As a double this constant rounds up to 2^63, one past INT64_MAX, so >= catches every value
    // too large to fit. Casting such a value would be undefined behaviour.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// ClockStrategy

int64_t AClock::ClockStrategy::project(int64_t mediaUs, int64_t fromRealUs, int64_t toRealUs,
                                       int direction) const {
    // Each operand is converted before subtracting, so extreme times cannot overflow int64. With
    // media 1000000 at real 5000000 and rate 2, real 5200000 gives 1400000 forward and 600000
    // backward.
    const double elapsed = static_cast<double>(toRealUs) - static_cast<double>(fromRealUs);
    return toInt64(static_cast<double>(mediaUs) + direction * elapsed * static_cast<double>(mPlaybackRate));
}

void AClock::ClockStrategy::setStartingTimeMedia(int64_t startingTimeMediaUs) {
    mStartingTimeMediaUs = startingTimeMediaUs;
}

void AClock::ClockStrategy::clearAnchor() {
    // -1 in the real time is what the queries and the rate change test for "no anchor". The rate,
    // limits and thresholds survive, so the next accepted anchor resumes with them.
    mAnchorTimeMediaUs = -1;
    mAnchorTimeRealUs = -1;
}

void AClock::ClockStrategy::updateMaxTimeMedia(int64_t maxTimeMediaUs) {
    mMaxTimeMediaUs = maxTimeMediaUs;
}

float AClock::ClockStrategy::getPlaybackRate() const {
    return mPlaybackRate;
}

void AClock::ClockStrategy::setThresholdMinMaxCorrection(int64_t thresholdUs, int64_t minModificationUs,
                                                         int64_t maxCorrectionUs) {
    // The threshold is always taken as given, and a value below 1 turns smoothing off in
    // doUpdateAnchor(). For the other two, -1 means keep the current value.
    mThresholdTime = thresholdUs;
    if (minModificationUs != -1) mMinClockModificationTime = minModificationUs;
    if (maxCorrectionUs != -1) mMaxCorrectionTime = maxCorrectionUs;
    ALOGI("setThreshold thresholdTime (%lld) ms, mMinClockModificationTime (%lld) ms, mMaxCorrectionTime (%lld) ms",
          (long long)(mThresholdTime / 1000), (long long)(mMinClockModificationTime / 1000),
          (long long)(mMaxCorrectionTime / 1000));
}

// Decides how a new anchor is merged with the running one, given both media times at the same
// instant. False tells the caller to replace the anchor; true means the matter is settled here, by
// a small shift or by leaving the anchor alone.
bool AClock::ClockStrategy::updateClock(int64_t nowMediaUs, int64_t oldMediaUs) {
    const double signedGap = static_cast<double>(nowMediaUs) - static_cast<double>(oldMediaUs);
    const int64_t gap = toInt64(std::fabs(signedGap));
    const bool ahead = nowMediaUs > oldMediaUs;
    if (gap >= mThresholdTime) {
        ALOGI("updateClock out of threshold, gapTime (%lld) ms, thresholdTime (%lld) ms, mPlaybackRate(%f), "
              "nowMedia (%lld) ms, oldMedia (%lld) ms",
              (long long)(gap / 1000), (long long)(mThresholdTime / 1000), mPlaybackRate,
              (long long)(nowMediaUs / 1000), (long long)(oldMediaUs / 1000));
        return false;
    }
    // Differences this small count as jitter: the new anchor is dropped and the clock runs on
    // undisturbed.
    if (gap <= mMinClockModificationTime) {
        return true;
    }
    // The step has a fixed size, scaled by the rate and not by the gap. With a threshold of
    // 100000, a minimum of 5000, a correction of 2000 and rate 1, a gap of 20000 moves the clock
    // by 2000, and later updates close the rest.
    int64_t correction = toInt64(static_cast<double>(mMaxCorrectionTime) * static_cast<double>(mPlaybackRate));
    if (!ahead) correction = -correction;
    // Only the media half of the anchor moves, which shifts the whole line up or down by the
    // correction. The sign therefore holds for both directions.
    mAnchorTimeMediaUs = toInt64(static_cast<double>(mAnchorTimeMediaUs) + static_cast<double>(correction));
    ALOGI("updateClock correction (%lld) ms  gapTime (%lld) ms, nowMedia (%lld) ms, oldMedia (%lld) ms",
          (long long)(correction / 1000), (long long)(toInt64(signedGap) / 1000), (long long)(nowMediaUs / 1000),
          (long long)(oldMediaUs / 1000));
    return true;
}

void AClock::ClockStrategy::doUpdateAnchor(int64_t mediaUs, int64_t realUs, int64_t maxMediaUs, int direction,
                                           const char* name) {
    const int64_t nowUs = ALooper::GetNowUs();
    // Carries the given pair forward to now, so that it can be compared with the running anchor at
    // one instant and stored with the current time.
    const int64_t projectedUs = project(mediaUs, realUs, nowUs, direction);
    // A rejected pair leaves the old anchor and the old maximum as they were. Playing backward at
    // rate 1, media 100000 stamped 300000 us ago projects to -200000 and is refused.
    if (projectedUs < 0) {
        ALOGW("[%s] reject anchor time since it leads to negative media time", name);
        return;
    }
    // -1 keeps the current maximum. A new one is taken even when smoothing below then keeps the
    // old anchor.
    if (maxMediaUs != -1) {
        mMaxTimeMediaUs = maxMediaUs;
    }
    const bool anchored = mAnchorTimeRealUs > 0 || mAnchorTimeMediaUs >= 1;
    // Smoothing needs a running anchor to compare with; the first anchor, or any anchor while the
    // threshold is below 1, is stored outright.
    if (mThresholdTime >= 1 && anchored) {
        const int64_t oldUs = project(mAnchorTimeMediaUs, mAnchorTimeRealUs, nowUs, direction);
        if (updateClock(projectedUs, oldUs)) {
            return;
        }
    }
    // The anchor is stored at the time of the call, not at the realUs given.
    mAnchorTimeMediaUs = projectedUs;
    mAnchorTimeRealUs = nowUs;
}

void AClock::ClockStrategy::doSetPlaybackRate(float rate, int direction, const char* name) {
    // A negative rate aborts the process; reverse play is expressed by the strategy, not by the
    // sign. Zero is allowed and freezes media time.
    CHECK_GE(rate, 0.0);
    ALOGI("[%s] setPlaybackRate rate (%f)", name, rate);
    if (mAnchorTimeRealUs != -1) {
        // Re-anchor at now with the old rate, so that the time already elapsed counts at that rate.
        const int64_t nowUs = ALooper::GetNowUs();
        int64_t mediaUs = project(mAnchorTimeMediaUs, mAnchorTimeRealUs, nowUs, direction);
        if (mediaUs < 0) {
            ALOGW("[%s] setPlaybackRate anchor time should not be negative, set to 0.", name);
            mediaUs = 0;
        }
        mAnchorTimeMediaUs = mediaUs;
        mAnchorTimeRealUs = nowUs;
    }
    // Must come after the re-anchoring, since project() reads mPlaybackRate. Without an anchor
    // this is the only effect.
    mPlaybackRate = rate;
}

// ---------------------------------------------------------------------------------------------------------
// ForwardClock: media time grows; the maximum is a ceiling, the starting time a floor.

void AClock::ForwardClock::updateAnchor(int64_t mediaUs, int64_t realUs, int64_t maxMediaUs) {
    doUpdateAnchor(mediaUs, realUs, maxMediaUs, kForward, "ForwardClock");
}

status_t AClock::ForwardClock::getMediaTime(int64_t realUs, int64_t* outMediaUs, bool allowPastMaxTime) const {
    return getMediaTime_l(realUs, outMediaUs, allowPastMaxTime);
}

status_t AClock::ForwardClock::getMediaTime_l(int64_t realUs, int64_t* outMediaUs, bool allowPastMaxTime) const {
    // *outMediaUs is left untouched on this path, so callers must check the status before using
    // it.
    if (mAnchorTimeRealUs == -1) {
        ALOGI("[ForwardClock] getMediaTime_l - mAnchorTimeRealUs is '-1'");
        return NO_INIT;
    }
    int64_t mediaUs = project(mAnchorTimeMediaUs, mAnchorTimeRealUs, realUs, kForward);
    if (mediaUs > mMaxTimeMediaUs && !allowPastMaxTime) {
        mediaUs = mMaxTimeMediaUs;
    }
    // Applied after the ceiling and even with allowPastMaxTime, so the starting time wins if the
    // two limits conflict.
    if (mediaUs < mStartingTimeMediaUs) {
        mediaUs = mStartingTimeMediaUs;
    }
    if (mediaUs < 0) {
        mediaUs = 0;
    }
    *outMediaUs = mediaUs;
    return OK;
}

status_t AClock::ForwardClock::getRealTimeFor(int64_t targetMediaUs, int64_t* outRealUs) const {
    // A stopped clock never reaches another media time, and the division below would have a zero
    // divisor.
    if (mPlaybackRate == 0.0f) {
        return NO_INIT;
    }
    const int64_t nowUs = ALooper::GetNowUs();
    if (mAnchorTimeRealUs == -1) {
        ALOGI("[ForwardClock] getMediaTime_l - mAnchorTimeRealUs is '-1'");
        return NO_INIT;
    }
    // Clamped to the starting time and zero but not to the maximum, so a target beyond the maximum
    // still gets a real time. At now 10000000, media 1000000 and rate 2, target 1500000 gives
    // 10250000; a target already passed gives a time before now.
    int64_t mediaNowUs = project(mAnchorTimeMediaUs, mAnchorTimeRealUs, nowUs, kForward);
    if (mediaNowUs < mStartingTimeMediaUs) mediaNowUs = mStartingTimeMediaUs;
    if (mediaNowUs < 0) mediaNowUs = 0;
    *outRealUs = toInt64(static_cast<double>(nowUs) +
                         (static_cast<double>(targetMediaUs) - static_cast<double>(mediaNowUs)) /
                                 static_cast<double>(mPlaybackRate));
    return OK;
}

void AClock::ForwardClock::setPlaybackRate(float rate) {
    doSetPlaybackRate(rate, kForward, "ForwardClock");
}

// ---------------------------------------------------------------------------------------------------------
// BackwardClock: media time shrinks; the maximum is a floor, the starting time a ceiling.

void AClock::BackwardClock::updateAnchor(int64_t mediaUs, int64_t realUs, int64_t maxMediaUs) {
    doUpdateAnchor(mediaUs, realUs, maxMediaUs, kBackward, "BackwardClock");
}

status_t AClock::BackwardClock::getMediaTime(int64_t realUs, int64_t* outMediaUs, bool allowPastMaxTime) const {
    return getMediaTime_l(realUs, outMediaUs, allowPastMaxTime);
}

status_t AClock::BackwardClock::getMediaTime_l(int64_t realUs, int64_t* outMediaUs, bool allowPastMaxTime) const {
    if (mAnchorTimeRealUs == -1) {
        ALOGI("[BackwardClock] getMediaTime_l - mAnchorTimeRealUs is '-1'");
        return NO_INIT;
    }
    int64_t mediaUs = project(mAnchorTimeMediaUs, mAnchorTimeRealUs, realUs, kBackward);
    // Mirror of the forward clamp: time running down stops at the maximum unless allowPastMaxTime
    // is set. The starting time is applied next and wins over it.
    if (mediaUs < mMaxTimeMediaUs && !allowPastMaxTime) {
        mediaUs = mMaxTimeMediaUs;
    }
    if (mediaUs > mStartingTimeMediaUs) {
        mediaUs = mStartingTimeMediaUs;
    }
    if (mediaUs < 0) {
        mediaUs = 0;
    }
    *outMediaUs = mediaUs;
    return OK;
}

status_t AClock::BackwardClock::getRealTimeFor(int64_t targetMediaUs, int64_t* outRealUs) const {
    if (mPlaybackRate == 0.0f) {
        return NO_INIT;
    }
    const int64_t nowUs = ALooper::GetNowUs();
    if (mAnchorTimeRealUs == -1) {
        ALOGI("[BackwardClock] getMediaTime_l - mAnchorTimeRealUs is '-1'");
        return NO_INIT;
    }
    // The subtraction below is reversed from the forward clock because lower media times lie in
    // the future. With media now at 2000000 and rate 1, target 1500000 is due 500000 us from now.
    int64_t mediaNowUs = project(mAnchorTimeMediaUs, mAnchorTimeRealUs, nowUs, kBackward);
    if (mediaNowUs > mStartingTimeMediaUs) mediaNowUs = mStartingTimeMediaUs;
    if (mediaNowUs < 0) mediaNowUs = 0;
    *outRealUs = toInt64(static_cast<double>(nowUs) +
                         (static_cast<double>(mediaNowUs) - static_cast<double>(targetMediaUs)) /
                                 static_cast<double>(mPlaybackRate));
    return OK;
}

void AClock::BackwardClock::setPlaybackRate(float rate) {
    doSetPlaybackRate(rate, kBackward, "BackwardClock");
}

// ---------------------------------------------------------------------------------------------------------
// AClock

AClock::AClock()
    : mForwardClock(new ForwardClock()), mBackwardClock(new BackwardClock()), mCurrentClock(mForwardClock) {}

AClock::~AClock() {
    mCurrentClock.clear();
    mBackwardClock.clear();
    mForwardClock.clear();
}

void AClock::setStartingTimeMedia(int64_t startingTimeMediaUs) {
    Mutex::Autolock autoLock(mLock);
    ALOGI("setStartingTimeMedia startingTimeMediaUs %lld us (%.2f secs)", (long long)startingTimeMediaUs,
          startingTimeMediaUs / 1000000.0);
    mCurrentClock->setStartingTimeMedia(startingTimeMediaUs);
}

void AClock::clearAnchor() {
    Mutex::Autolock autoLock(mLock);
    mCurrentClock->clearAnchor();
}

void AClock::updateAnchor(int64_t anchorTimeMediaUs, int64_t anchorTimeRealUs, int64_t maxTimeMediaUs) {
    // Negative times are refused before they reach a strategy, where -1 marks a missing anchor.
    if (anchorTimeMediaUs < 0 || anchorTimeRealUs < 0) {
        ALOGW("reject anchor time since it is negative.");
        return;
    }
    Mutex::Autolock autoLock(mLock);
    mCurrentClock->updateAnchor(anchorTimeMediaUs, anchorTimeRealUs, maxTimeMediaUs);
}

void AClock::updateMaxTimeMedia(int64_t maxTimeMediaUs) {
    Mutex::Autolock autoLock(mLock);
    mCurrentClock->updateMaxTimeMedia(maxTimeMediaUs);
}

void AClock::setPlaybackRate(float rate) {
    Mutex::Autolock autoLock(mLock);
    mCurrentClock->setPlaybackRate(rate);
}

float AClock::getPlaybackRate() const {
    Mutex::Autolock autoLock(mLock);
    return mCurrentClock->getPlaybackRate();
}

void AClock::setThresholdMinMaxCorrection(int64_t thresholdUs, int64_t minModificationUs,
                                          int64_t maxCorrectionUs) {
    Mutex::Autolock autoLock(mLock);
    mCurrentClock->setThresholdMinMaxCorrection(thresholdUs, minModificationUs, maxCorrectionUs);
}

status_t AClock::getMediaTime(int64_t realUs, int64_t* outMediaUs, bool allowPastMaxTime) const {
    if (outMediaUs == nullptr) {
        return BAD_VALUE;
    }
    Mutex::Autolock autoLock(mLock);
    return mCurrentClock->getMediaTime(realUs, outMediaUs, allowPastMaxTime);
}

status_t AClock::getRealTimeFor(int64_t targetMediaUs, int64_t* outRealUs) const {
    if (outRealUs == nullptr) {
        return BAD_VALUE;
    }
    Mutex::Autolock autoLock(mLock);
    return mCurrentClock->getRealTimeFor(targetMediaUs, outRealUs);
}

// Only switches the pointer: no anchor, rate, limit or threshold is carried over. The chosen
// strategy resumes with whatever it last held, so callers must set again what should apply. An
// unknown value keeps the current strategy and still returns OK.
status_t AClock::setClockStrategy(Strategy strategy) {
    Mutex::Autolock autoLock(mLock);
    switch (strategy) {
        case kForwardClock:
            mCurrentClock = mForwardClock;
            break;
        case kBackwardClock:
            mCurrentClock = mBackwardClock;
            break;
        default:
            break;
    }
    return OK;
}

}  // namespace android
