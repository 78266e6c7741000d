// Moves a music sink's fade volume in steps, driven by delayed messages the handler posts to
// itself. start runs the first step through onVolumeFade; each step reads the media time, adjusts
// the volume and schedules the next poll, until a pause, a mode without fading or a finished
// fade-out ends the chain. Flushes and range changes revive an ended chain unless the fader is
// paused. Once the looper runs, the fade state is touched on it alone and so carries no lock.
#define LOG_TAG "AVolumeFader"

#include "services/AVolumeFader.h"

#include <algorithm>

#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <log/log.h>

#include "services/AClock.h"
#include "services/AudioOutput.h"

namespace android {

AVolumeFader::AVolumeFader(const sp<AClock>& clock, const sp<AudioOutput>& sink, int64_t startTimeUs,
                           int64_t endTimeUs, int64_t fadeDurationUs, int mode)
    : mAudioSink(sink),
      mClock(clock),
      mMode(mode),
      mStartTimeUs(startTimeUs),
      mEndTimeUs(endTimeUs),
      mFadeDurationUs(fadeDurationUs) {
    ALOGI("AVolumeFader startTimeUs(%lld ms), endTimeUs(%lld ms), fadeDuration(%lld), mode(%d)",
          (long long)(startTimeUs / 1000), (long long)(endTimeUs / 1000), (long long)(fadeDurationUs / 1000), mode);
    // An unknown mode starts silent, as a mute one.
    mVolume = mode == kFaderModeFadeOut ? 1.0f : 0.0f;
    if (mAudioSink != nullptr) {
        mAudioSink->attachFader(this, mVolume);
    }
}

AVolumeFader::~AVolumeFader() {
    ALOGI("~AVolumeFader");
    if (mLooper != nullptr) {
        mLooper->unregisterHandler(id());
        // From another thread this waits for a running step, so none reaches the sink afterwards.
        mLooper->stop();
        mLooper.clear();
    }
    if (mAudioSink != nullptr) {
        mAudioSink->detachFader(this);
    }
    mClock.clear();
    mAudioSink.clear();
}

// Kept out of the constructor because registerHandler takes a strong reference to this, which
// would destroy an object whose first reference is not yet held. Call it before the posting
// operations: a message picks up its looper from the handler when it is created.
status_t AVolumeFader::init() {
    mLooper = new ALooper;
    mLooper->setName("VolumeFader");
    mLooper->start(false /* runOnCallingThread */, false /* canCallJava */, ALooper::PRIORITY_DEFAULT);
    mLooper->registerHandler(this);
    return OK;
}

void AVolumeFader::start() { (new AMessage(kWhatStart, this))->post(); }

void AVolumeFader::pause() { (new AMessage(kWhatPause, this))->post(); }

void AVolumeFader::flush() { (new AMessage(kWhatFlush, this))->post(); }

status_t AVolumeFader::updatePlaybackRange(int64_t startUs, int64_t endUs) {
    sp<AMessage> msg = new AMessage(kWhatUpdatePlaybackRange, this);
    msg->setInt64("startTimeUs", startUs);
    msg->setInt64("endTimeUs", endUs);
    msg->post();
    return OK;
}

status_t AVolumeFader::updateRangeStartTimeUs(int64_t startUs) { return updatePlaybackRange(startUs, -1); }

status_t AVolumeFader::updateRangeEndTimeUs(int64_t endUs) { return updatePlaybackRange(-1, endUs); }

status_t AVolumeFader::updateFaderMode(int mode) {
    sp<AMessage> msg = new AMessage(kWhatUpdateFaderMode, this);
    msg->setInt32("mode", mode);
    msg->post();
    return OK;
}

void AVolumeFader::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatUpdatePlaybackRange: {
            int64_t startUs = -1, endUs = -1;
            msg->findInt64("startTimeUs", &startUs);
            msg->findInt64("endTimeUs", &endUs);
            if (startUs >= 0) {
                mStartTimeUs = startUs;
            }
            if (endUs >= 0) {
                mEndTimeUs = endUs;
            }
            // A music faded out at the old end fades in again inside the new window.
            resumePolling();
            break;
        }

        case kWhatUpdateFaderMode: {
            int32_t mode;
            CHECK(msg->findInt32("mode", &mode));
            // Stored for the next poll to act on; no poll is scheduled here.
            mMode = mode;
            break;
        }

        case kWhatStart:
            // A repeated start does nothing. If a poll posted before the pause is still
            // outstanding, this step is an extra one and schedulePolling adds no second chain.
            if (mPaused) {
                mPaused = false;
                onVolumeFade();
            }
            break;

        case kWhatPause:
            mPaused = true;
            break;

        case kWhatFlush:
            onFlush();
            break;

        case kWhatPollingTimeUs:
            onPollingTimeUs(msg);
            break;

        default:
            ALOGE("onMessageReceived() undefined message msg->what() : %d", msg->what());
            TRESPASS();
    }
}

void AVolumeFader::onVolumeFade() {
    if (mPaused) {
        return;  // the polling chain ends here
    }
    int64_t nowMediaUs = -1;
    if (mClock == nullptr || mClock->getMediaTime(ALooper::GetNowUs(), &nowMediaUs, false) != OK) {
        nowMediaUs = -1;
    }
    if (nowMediaUs < 0) {
        schedulePolling(kSteadyPollUs);
        return;
    }

    // With a window of 0 to 60 s and fades of 2 s, the fade-in ends at 2 s, the fade-out starts at
    // 58 s, and a step of 0.1 every 200 ms covers the range in about 2 s.
    const int64_t fadeInEndUs = mStartTimeUs + mFadeDurationUs;
    const int64_t fadeOutStartUs = mEndTimeUs - mFadeDurationUs;
    const int64_t fadeStepUs = mFadeDurationUs / 10;
    // Nothing to step in the mute mode or an unknown one: no poll follows and the volume stays as
    // it is.
    if (mMode != kFaderModeFadeInOut && mMode != kFaderModeFadeOut) {
        return;
    }
    // Tested before the fade-in, so the fade-out wins where the two overlap.
    if (nowMediaUs >= fadeOutStartUs) {
        if (mVolume <= 0.0f) {
            return;  // faded out: the polling ends
        }
        stepVolume(-kVolumeStep);
        schedulePolling(fadeStepUs);
        return;
    }
    // Mode 2 fades in up to fadeInEnd (a window shorter than two fades has no fade-in: only before its
    // start); mode 1 never fades in.
    const int64_t fadeInLimitUs = fadeInEndUs > fadeOutStartUs ? mStartTimeUs : fadeInEndUs;
    // Example of a short window: 10 to 13 s with fades of 2 s puts the fade-in end (12 s) past the
    // fade-out start (11 s), so the limit drops to 10 s.
    const bool fadingIn = mMode == kFaderModeFadeInOut && nowMediaUs < fadeInLimitUs;
    // Outside the fades the volume jumps to full in one go, for example after a seek into the
    // middle of the window.
    if (!fadingIn) {
        if (mVolume < 1.0f) {
            mVolume = 1.0f;
            applyVolume(mVolume);
        }
        schedulePolling(kSteadyPollUs);
    } else if (mVolume >= 1.0f) {
        schedulePolling(kSteadyPollUs);
    } else {
        stepVolume(kVolumeStep);
        schedulePolling(fadeStepUs);
    }
}

void AVolumeFader::onPollingTimeUs(const sp<AMessage>& msg) {
    // Cleared first, or the schedulePolling call made by onVolumeFade would find a poll
    // outstanding and the chain would stop.
    mPollingPending = false;
    int32_t generation;
    CHECK(msg->findInt32("generation", &generation));
    if (generation == mGeneration) {
        onVolumeFade();
        return;
    }
    ALOGI("kWhatPollingTimeUs generation is not matched (%d vs %d)", generation, mGeneration);
    // A flush while a poll is waiting cannot post another, so the old poll carries on in its
    // place: sent with generation 3 and arriving at 4, it is stamped 4 and steps 10 ms later.
    if (!mPaused) {
        mPollingPending = true;
        msg->setInt32("generation", mGeneration);
        msg->post(kGenerationRetryUs);
    }
}

void AVolumeFader::onFlush() {
    const int64_t fadeInEndUs = mStartTimeUs + mFadeDurationUs;
    const int64_t fadeOutStartUs = mEndTimeUs - mFadeDurationUs;
    switch (mMode) {
        case kFaderModeFadeInOut:
            // A window too short for both fades has no fade-in and starts at full volume;
            // otherwise the fade-in begins from silence.
            mVolume = fadeOutStartUs < fadeInEndUs ? 1.0f : 0.0f;
            break;
        case kFaderModeFadeOut:
            mVolume = 1.0f;
            break;
        case kFaderModeMute:
            mVolume = 0.0f;
            break;
        default:
            break;
    }
    applyVolume(mVolume);
    ++mGeneration;
    resumePolling();
}

void AVolumeFader::stepVolume(double delta) {
    mVolume = static_cast<float>(std::clamp(static_cast<double>(mVolume) + delta, 0.0, 1.0));
    applyVolume(mVolume);
}

void AVolumeFader::applyVolume(float volume) {
    if (mAudioSink != nullptr) {
        mAudioSink->setFadeVolume(this, volume);
    }
}

void AVolumeFader::schedulePolling(int64_t delayUs) {
    if (delayUs < 0 || mPollingPending) {
        return;
    }
    mPollingPending = true;
    sp<AMessage> msg = new AMessage(kWhatPollingTimeUs, this);
    msg->setInt32("generation", mGeneration);
    msg->post(delayUs);
}

void AVolumeFader::resumePolling() {
    if (!mPaused) {
        schedulePolling(kGenerationRetryUs);
    }
}

}  // namespace android
