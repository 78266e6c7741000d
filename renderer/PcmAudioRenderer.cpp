/*
 * Keeps PCM audio flowing from the generator to the sink through one self-posted drain message,
 * and turns the status of each pass into the next pass, a delayed end report or an error. Every
 * drain, poll and end message carries the drain generation it was posted in, so raising
 * mAudioDrainGeneration makes all those still queued stale without removing them. The subclass
 * hooks decide what a pass writes and how long to wait; the sink work itself is done by the
 * functions of PcmAudioSink.
 */
#include "renderer/PcmAudioRenderer.h"

#include <foundation/ADebug.h>
#include <log/log.h>

#include "outputgenerator/OutputGenerator.h"
#include "ravlo/AClock.h"
#include "ravlo/RavloErrors.h"

namespace android {

namespace {

constexpr int64_t kWouldBlockRetryUs = 10000;  // the generator had nothing queued

}  // namespace

PcmAudioRenderer::PcmAudioRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock,
                                   const sp<AMessage>& notify, const sp<AMessage>& format,
                                   const sp<AudioOutput>& sink, const char* logTag)
    : Renderer(generator, clock, notify, format), mAudioSink(sink), mLogTag(logTag) {}

PcmAudioRenderer::~PcmAudioRenderer() {
    mAudioSink.clear();
}

void PcmAudioRenderer::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatAudioEOS:
            onAudioEOS(msg);
            break;

        case kWhatPollingAudioStarted:
            onPollingAudioStarted(msg);
            break;

        default:
            Renderer::onMessageReceived(msg);
            break;
    }
}

void PcmAudioRenderer::onStaleDrain(int32_t /*generation*/) {}

void PcmAudioRenderer::onDrainOutput(const sp<AMessage>& msg) {
    int32_t generation = -1;
    msg->findInt32("generation", &generation);
    if (generation != mAudioDrainGeneration) {
        onStaleDrain(generation);
        return;
    }
    if (drainSuspended()) {
        return;
    }

    const status_t result = drainOutput();
    switch (result) {
        case OK:
            postDrainOutputMessage(nextDrainDelayUs());
            break;

        case WOULD_BLOCK:
            postDrainOutputMessage(kWouldBlockRetryUs);
            break;

        case INFO_RANGE_MODE_END_OF_STREAM: {
            // An end posts no further drain, so the loop rests until something else posts one.
            if (mEOSGeneration == mAudioDrainGeneration) {
                break;  // another pass of this generation has reported it
            }
            const int64_t delayUs = rangeEndDelayUs();
            ALOG(ANDROID_LOG_INFO, mLogTag,
                 "[%s] INFO_RANGE_MODE_END_OF_STREAM, call notifyRangeModeEOS with delay (%lld) ms", mName.c_str(),
                 (long long)(delayUs / 1000));
            notifyRangeModeEOS(delayUs);
            mEOSGeneration = mAudioDrainGeneration;
            break;
        }

        case ERROR_END_OF_STREAM: {
            if (mEOSGeneration == mAudioDrainGeneration) {
                break;
            }
            int64_t delayUs = 0;
            // On false the generation stays unmarked, so the drain the hook has posted can still
            // report this end.
            if (!streamEndDelayUs(&delayUs)) {
                break;
            }
            // The sink keeps playing what it holds; it is stopped once that has been heard (onAudioEOS),
            // so that a pause before then still pauses it and the end survives the pause.
            mAudioEOS = true;
            mEOSGeneration = mAudioDrainGeneration;
            postPcmAudioEOS(new AMessage(kWhatAudioEOS, this), mAudioDrainGeneration, delayUs);
            break;
        }

        // Any other status is reported once and ends the loop, as no new pass is posted.
        default:
            notifyError(result);
            break;
    }
}

void PcmAudioRenderer::onPostDrainOutput(const sp<AMessage>&) {}

void PcmAudioRenderer::onSetPlaybackRange(bool enable, int64_t startUs, int64_t endUs) {
    mOutputGenerator->setPlaybackRange(enable, startUs, endUs);
}

void PcmAudioRenderer::startPollingAudio(int64_t audioOutUs) {
    if (mClock != nullptr) {
        mClock->setPlaybackRate(0.0f);
    }
    mPollingAudioStarted = true;
    postPcmAudioPoll(new AMessage(kWhatPollingAudioStarted, this), audioOutUs, mAudioDrainGeneration);
}

PcmPollResult PcmAudioRenderer::pollAudioStarted(const sp<AMessage>& msg, int64_t* playedOutUs) {
    // Passing mAudioEOS lets a stream that has already ended finish its poll even if the
    // played-out time never passes the mark. The flag stays set only while the helper has posted
    // the message again; after a pause it is false, and a new startPollingAudio is needed.
    const PcmPollResult result = pollPcmAudioStarted(mAudioSink, msg, mAudioDrainGeneration, mPaused, mAudioEOS,
                                                     mLogTag, mName.c_str(), playedOutUs);
    mPollingAudioStarted = result == kPcmPollAgain;
    return result;
}

void PcmAudioRenderer::pauseAudioSink(bool holdClock) {
    mAudioSink->pause();
    if (holdClock && mClock != nullptr) {
        mClock->setPlaybackRate(0.0f);
    }
    // Outdates a queued end report too. Example: the end was posted in generation 4 and a pause
    // makes it 5; the old kWhatAudioEOS is dropped, and since mEOSGeneration is still 4, a pass
    // after the resume may post the end again.
    ++mAudioDrainGeneration;
    mPaused = true;
}

void PcmAudioRenderer::onAudioEOS(const sp<AMessage>& msg) {
    int32_t err = ERROR_END_OF_STREAM;
    if (takePcmAudioEOS(mAudioSink, msg, mAudioDrainGeneration, mLogTag, mName.c_str(), &err)) {
        notifyEOS(err, 0);
    }
}

void PcmAudioRenderer::postDrainOutputMessage(int64_t delayUs) {
    postPcmDrain(new AMessage(kWhatDrainOutput, this), mAudioDrainGeneration, delayUs);
}

}  // namespace android
