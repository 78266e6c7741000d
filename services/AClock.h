// AClock: the media clock of one player. Maps real time (ALooper::GetNowUs, us) to media time (us of the
// recording) and back.
//
// No looper of its own. Shared by the engine, every renderer and the background-music fader, and called
// from their loopers, the embedder's thread and the platform audio callback thread: every public
// operation takes mLock, and the strategies are reached only through AClock. Nothing is called out under
// the lock but the platform clock and the log.
//
// Two strategies, one current: ForwardClock (media time grows with real time) and BackwardClock (it
// shrinks). Each keeps its own anchor, limits, rate and smoothing settings; switching copies nothing, so a
// caller that switches direction sets the starting time, anchor and rate again on the new one.
#pragma once

#include <cstdint>

#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

namespace android {

struct AClock : public RefBase {
    enum Strategy : int32_t {
        kForwardClock = 0,
        kBackwardClock = 1,
    };

    // One direction of the clock. Not locked: AClock holds its lock around every call.
    struct ClockStrategy : public RefBase {
        ClockStrategy() = default;

        // Anchors the clock so that mediaUs is the media time at realUs; the anchor is stored at now.
        virtual void updateAnchor(int64_t mediaUs, int64_t realUs, int64_t maxMediaUs) = 0;
        // NO_INIT while unanchored.
        virtual status_t getMediaTime(int64_t realUs, int64_t* outMediaUs, bool allowPastMaxTime) const = 0;
        // The real time at which targetMediaUs is due; NO_INIT while unanchored or stopped (rate 0).
        virtual status_t getRealTimeFor(int64_t targetMediaUs, int64_t* outRealUs) const = 0;
        // A negative rate is a broken invariant. Time already elapsed counts at the old rate.
        virtual void setPlaybackRate(float rate) = 0;

        void setStartingTimeMedia(int64_t startingTimeMediaUs);
        void clearAnchor();
        void updateMaxTimeMedia(int64_t maxTimeMediaUs);
        float getPlaybackRate() const;
        void setThresholdMinMaxCorrection(int64_t thresholdUs, int64_t minModificationUs,
                                          int64_t maxCorrectionUs);
        // Smoothing: true when the new anchor nowMediaUs was absorbed (ignored or nudged towards).
        bool updateClock(int64_t nowMediaUs, int64_t oldMediaUs);

    protected:
        ~ClockStrategy() override = default;

        // mediaUs moved from fromRealUs to toRealUs at the current rate, media time growing (direction 1)
        // or shrinking (-1). Double precision, truncated toward zero, saturated at the int64 limits.
        int64_t project(int64_t mediaUs, int64_t fromRealUs, int64_t toRealUs, int direction) const;
        // Shared by both directions: the anchoring and rate change of updateAnchor and setPlaybackRate.
        void doUpdateAnchor(int64_t mediaUs, int64_t realUs, int64_t maxMediaUs, int direction, const char* name);
        void doSetPlaybackRate(float rate, int direction, const char* name);

        int64_t mAnchorTimeMediaUs = -1;
        int64_t mAnchorTimeRealUs = -1;              // -1: not anchored
        int64_t mMaxTimeMediaUs = INT64_MAX;         // a ceiling forward, a floor backward
        int64_t mStartingTimeMediaUs = -1;           // a floor forward, a ceiling backward
        float mPlaybackRate = 1.0f;                  // media us per real us; 0 stops the clock
        int64_t mThresholdTime = -1;                 // smoothing off below 1
        int64_t mMinClockModificationTime = 80000;   // smaller gaps are ignored
        int64_t mMaxCorrectionTime = 30000;          // size of one smoothing nudge

    private:
        ClockStrategy(const ClockStrategy&) = delete;
        ClockStrategy& operator=(const ClockStrategy&) = delete;
    };

    struct ForwardClock : public ClockStrategy {
        void updateAnchor(int64_t mediaUs, int64_t realUs, int64_t maxMediaUs) override;
        status_t getMediaTime(int64_t realUs, int64_t* outMediaUs, bool allowPastMaxTime) const override;
        status_t getRealTimeFor(int64_t targetMediaUs, int64_t* outRealUs) const override;
        void setPlaybackRate(float rate) override;

        status_t getMediaTime_l(int64_t realUs, int64_t* outMediaUs, bool allowPastMaxTime) const;
    };

    struct BackwardClock : public ClockStrategy {
        void updateAnchor(int64_t mediaUs, int64_t realUs, int64_t maxMediaUs) override;
        status_t getMediaTime(int64_t realUs, int64_t* outMediaUs, bool allowPastMaxTime) const override;
        status_t getRealTimeFor(int64_t targetMediaUs, int64_t* outRealUs) const override;
        void setPlaybackRate(float rate) override;

        status_t getMediaTime_l(int64_t realUs, int64_t* outMediaUs, bool allowPastMaxTime) const;
    };

    AClock();

    void setStartingTimeMedia(int64_t startingTimeMediaUs);
    void clearAnchor();
    // Negative times are rejected with a warning. Forward anchors pass INT64_MAX as the maximum; backward
    // anchors pass their floor (with the default INT64_MAX the backward clock reports only its start).
    void updateAnchor(int64_t anchorTimeMediaUs, int64_t anchorTimeRealUs, int64_t maxTimeMediaUs);
    void updateMaxTimeMedia(int64_t maxTimeMediaUs);
    void setPlaybackRate(float rate);
    float getPlaybackRate() const;
    // -1 for min or max keeps that setting; the threshold is always replaced.
    void setThresholdMinMaxCorrection(int64_t thresholdUs, int64_t minModificationUs, int64_t maxCorrectionUs);
    // BAD_VALUE for a null out pointer, NO_INIT while the current strategy is not anchored.
    status_t getMediaTime(int64_t realUs, int64_t* outMediaUs, bool allowPastMaxTime) const;
    status_t getRealTimeFor(int64_t targetMediaUs, int64_t* outRealUs) const;
    // An unknown value changes nothing; always OK.
    status_t setClockStrategy(Strategy strategy);

protected:
    ~AClock() override;

private:
    // --- Guarded by mLock (the strategy pointers are set once in the constructor).
    mutable Mutex mLock;
    sp<ForwardClock> mForwardClock;
    sp<BackwardClock> mBackwardClock;
    sp<ClockStrategy> mCurrentClock;

    AClock(const AClock&) = delete;
    AClock& operator=(const AClock&) = delete;
};

}  // namespace android
