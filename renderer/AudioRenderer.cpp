// Plays decoded PCM through an audio sink, forward or backward, and keeps the player's clock
// anchored to what has been heard. Work arrives as messages in onMessageReceived, and the drain
// hooks hand each pass to the current mode, which writes the PCM, counts the frames and anchors
// the clock from that count. The delay to the next pass and the delay before an end is reported
// both come from comparing what was written with what the sink has played. A seek or a direction
// change therefore flushes the mode, clears the clock's anchor and flushes the sink together, and
// raises the drain generation so that drain messages already queued no longer match.
#define LOG_TAG "AudioRenderer"

#include "renderer/AudioRenderer.h"

#include <algorithm>
#include <cmath>

#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <foundation/MediaCodecBuffer.h>
#include <log/log.h>

#include "outputgenerator/OutputGenerator.h"
#include "services/AClock.h"
#include "base/RavloErrors.h"
#include "renderer/PcmAudioSink.h"

namespace android {

namespace {

constexpr uint32_t kSinkBufferMs = 500;              // the sink holds half a second of audio
constexpr int64_t kClockUpdateIntervalUs = 20000;    // the clock is re-anchored at most this often
constexpr int64_t kSinkErrorRetryUs = 10000;         // a failed write is retried no sooner than this
constexpr int64_t kMinLongDelayLimitUs = 500000;     // delays above the sink's buffer (at least this) are logged

}  // namespace

// --- AudioMode.

AudioRenderer::AudioMode::AudioMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator,
                                    const sp<AudioOutput>& sink)
    : Renderer::Mode(clock, generator), mAudioSink(sink) {
    mName = "Audio";
}

int64_t AudioRenderer::AudioMode::getWrittenAudioDurationUs() const {
    if (mSampleRate == 0) {
        return 0;
    }
    // The cast comes before the multiplication because the product outgrows 32 bits: 48000 frames
    // at 48000 Hz pass through 48000000000 on the way to 1000000 us.
    return static_cast<int64_t>(mNumFramesWritten) * 1000000 / mSampleRate;
}

// Lends writePcmOutputs pointers to this mode's held message, frame count and failure flag, so
// what one pass leaves over is there for the next. The callbacks carry the difference between the
// directions: newMediaTime anchors the clock and releaseBuffer posts a finished message back or
// drops it.
status_t AudioRenderer::AudioMode::writeOutput(const char* tag) {
    return writePcmOutputs(
            mOutputGenerator, &mOutputBuffer, mAudioSink, &mNumFramesWritten, &mLastWriteFailed, LOG_TAG,
            mName.c_str(), tag,
            [this](const sp<AMessage>& msg, int64_t mediaTimeUs, size_t offset) {
                mLastRenderMediaTimeUs = mediaTimeUs;
                // A message resumed at a later offset does not anchor again: its time belongs to
                // its first frame, not to the rest still to be written.
                if (offset == 0 && mClock != nullptr) {
                    newMediaTime(mediaTimeUs, bufferDurationUs(msg));
                }
            },
            [this](const sp<AMessage>& msg) { releaseBuffer(msg); }, true /* a message without PCM ends it */);
}

status_t AudioRenderer::AudioMode::nextDrainDelay(int64_t* delayUs, const char* tag) {
    uint32_t numFramesPlayed = 0;
    CHECK_EQ(mAudioSink->getPosition(&numFramesPlayed), (status_t)OK);
    // The counts are unsigned, so a sink position at or past the written count must give 0 rather
    // than a wrapped difference. With 24000 frames written and 14400 played, 9600 are pending,
    // which is 200 ms at 48000 Hz.
    const uint32_t pending = mNumFramesWritten > numFramesPlayed ? mNumFramesWritten - numFramesPlayed : 0;
    *delayUs = pcmFramesDurationUs(mAudioSink, pending);
    // Decides only whether the delay is logged; the delay itself is returned uncapped. A sink that
    // buffers 300 ms gets the 500 ms limit, one that buffers 800 ms gets 800 ms.
    const int64_t limitUs = std::max(mAudioSink->getBufferDurationInUs(), kMinLongDelayLimitUs);
    if (*delayUs > limitUs) {
        ALOGD("[%s]%s postDrainAudioQueue long delay (%lld) ms > (%lld) ms", mName.c_str(), tag,
              (long long)(*delayUs / 1000), (long long)(limitUs / 1000));
    }
    return OK;
}

int64_t AudioRenderer::AudioMode::bufferDurationUs(const sp<AMessage>& msg) const {
    sp<RefBase> obj;
    const ssize_t frameSize = mAudioSink->frameSize();
    if (mSampleRate <= 0 || frameSize <= 0 || !msg->findObject("buffer", &obj) || obj == nullptr) {
        return 0;
    }
    // The cast relies on the object under "buffer" being a MediaCodecBuffer. For example, 4096
    // bytes at 4 bytes a frame are 1024 frames, or 21333 us at 48000 Hz.
    const size_t frames = static_cast<MediaCodecBuffer*>(obj.get())->size() / static_cast<size_t>(frameSize);
    return static_cast<int64_t>(frames) * 1000000 / mSampleRate;
}

void AudioRenderer::AudioMode::anchorClock(int64_t mediaTimeUs, int64_t bufferUs, int direction) {
    // The sound of the buffer starts at its time forward; backward its frames are reversed, so its first
    // frame heard is its last, a buffer later.
    const int64_t startUs = direction > 0 ? mediaTimeUs : mediaTimeUs + bufferUs;
    // -1 means that no buffer has come since the last flush. This step stands before the interval
    // check so that the starting time is set for the first buffer in any case.
    if (mAudioFirstAnchorTimeMediaUs == -1) {
        mAudioFirstAnchorTimeMediaUs = mediaTimeUs;
        mClock->setStartingTimeMedia(startUs);
    }
    const int64_t nowUs = ALooper::GetNowUs();
    if (nowUs < mNextAudioClockUpdateTimeUs) {
        return;
    }
    // Audio written but not yet heard plays before this buffer.
    const int64_t pendingUs = getWrittenAudioDurationUs() - mAudioSink->getPlayedOutDurationUs(nowUs);
    // The media time being heard at nowUs. Forward, a buffer at 2000000 us with 300000 us queued
    // ahead of it puts the listener at 1700000. Backward, the same buffer lasting 20000 us starts
    // at 2020000 and the listener is at 2320000, because media time falls as the queue plays. The
    // written count must not yet include this buffer, or its own length would be taken for queued
    // audio.
    const int64_t anchorUs = direction > 0 ? startUs - pendingUs : startUs + pendingUs;
    mClock->updateAnchor(anchorUs, nowUs, mediaTimeUs);
    // An anchor set at 1000000 us blocks the next until 1020000; a buffer coming at 1015000 leaves
    // the clock as it is.
    mNextAudioClockUpdateTimeUs = nowUs + kClockUpdateIntervalUs;
}

void AudioRenderer::AudioMode::resetCounters() {
    // The sink has to be flushed along with this, because the new count is compared with the
    // sink's played position. The sample rate and the last rendered media time are kept: the track
    // stays open, and onSetRendererMode may need that time to find its starting point.
    mNumFramesWritten = 0;
    mAudioFirstAnchorTimeMediaUs = -1;
    mNextAudioClockUpdateTimeUs = 0;
    mLastWriteFailed = false;
}

// --- ForwardMode.

status_t AudioRenderer::ForwardMode::drainOutput() {
    return writeOutput("[FM]");
}

status_t AudioRenderer::ForwardMode::postDrainOutput(int64_t* delayUs) {
    return nextDrainDelay(delayUs, "[FM]");
}

void AudioRenderer::ForwardMode::flush() {
    // A message held half written still stands for a decoder buffer. It is posted back before the
    // reference goes, or the decoder would not get that buffer again.
    if (mOutputBuffer != nullptr) {
        mOutputBuffer->post();
        mOutputBuffer.clear();
    }
    resetCounters();
}

void AudioRenderer::ForwardMode::releaseBuffer(const sp<AMessage>& msg) {
    msg->post();
}

// --- BackwardMode.

status_t AudioRenderer::BackwardMode::drainOutput() {
    return writeOutput("[BM]");
}

status_t AudioRenderer::BackwardMode::postDrainOutput(int64_t* delayUs) {
    return nextDrainDelay(delayUs, "[BM]");
}

void AudioRenderer::BackwardMode::flush() {
    // Dropped without a post, since a copy has nothing to give back.
    mOutputBuffer.clear();
    resetCounters();
}

void AudioRenderer::BackwardMode::releaseBuffer(const sp<AMessage>&) {
    // A reversed copy owns no decoder buffer.
}

// --- AudioRenderer.

AudioRenderer::AudioRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock,
                             const sp<AMessage>& notify, const sp<AMessage>& format, const sp<AudioOutput>& sink)
    : PcmAudioRenderer(generator, clock, notify, format, sink, LOG_TAG) {
    mName = "Audio";
}

AudioRenderer::~AudioRenderer() {
    ALOGI("~AudioRenderer");
    // The current pointers are second references to one of the two modes, and each mode holds its
    // own reference to the sink, so the modes go first and the sink last.
    mCurrentAudioMode.clear();
    mCurrentMode.clear();
    mForwardMode.clear();
    mBackwardMode.clear();
    mAudioSink.clear();
}

status_t AudioRenderer::setPlaybackSettings(float speed) {
    if (mClock == nullptr) {
        return OK;
    }
    sp<AMessage> msg = new AMessage(kWhatSetPlaybackSettings, this);
    msg->setFloat("speed", speed);
    sp<AMessage> response;
    // Blocks until onMessageReceived has replied, so it must not be called on the renderer's own
    // looper, which would wait for itself. err first tells whether the message was delivered, and
    // then takes the renderer's own result from the reply.
    status_t err = msg->postAndAwaitResponse(&response);
    if (err != OK) {
        return err;
    }
    if (response == nullptr) {
        return OK;
    }
    CHECK(response->findInt32("err", &err));
    return err;
}

status_t AudioRenderer::getPlaybackSettings(AudioPlaybackRate* rate) {
    if (rate == nullptr) {
        return BAD_VALUE;
    }
    sp<AMessage> response;
    status_t err = (new AMessage(kWhatGetPlaybackSettings, this))->postAndAwaitResponse(&response);
    if (err != OK) {
        return err;
    }
    // Without a response the call still counts as OK, and *rate stays as the caller filled it.
    if (response == nullptr) {
        return OK;
    }
    CHECK(response->findInt32("err", &err));
    if (err == OK) {
        readFromAMessage(response, rate);
    }
    return err;
}

void AudioRenderer::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatSetPlaybackSettings: {
            sp<AReplyToken> replyID;
            // These requests must come through postAndAwaitResponse: a plain post carries no reply
            // token and aborts here.
            CHECK(msg->senderAwaitsResponse(&replyID));
            float speed = 0.0f;
            msg->findFloat("speed", &speed);
            sp<AMessage> response = new AMessage;
            response->setInt32("err", onSetPlaybackSettings(speed));
            response->postReply(replyID);
            break;
        }

        case kWhatGetPlaybackSettings: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            AudioPlaybackRate rate;
            const status_t err = onGetPlaybackSettings(&rate);
            sp<AMessage> response = new AMessage;
            if (err == OK) {
                writeToAMessage(response, rate);
            }
            response->setInt32("err", err);
            response->postReply(replyID);
            break;
        }

        case kWhatOutputGeneratorNotify: {
            int32_t what = -1;
            // The generator may land somewhere other than the requested time. Its actual position
            // replaces the one stored by onSeekTo, and the message still goes on to the base.
            if (msg->findInt32("what", &what) && what == OutputGenerator::kWhatSeekCompleted) {
                msg->findInt64("actualSeekTimeUs", &mActualSeekTimeUs);
            }
            PcmAudioRenderer::onMessageReceived(msg);
            break;
        }

        default:
            PcmAudioRenderer::onMessageReceived(msg);
            break;
    }
}

status_t AudioRenderer::onInit() {
    mForwardMode = new ForwardMode(mClock, mOutputGenerator, mAudioSink);
    mBackwardMode = new BackwardMode(mClock, mOutputGenerator, mAudioSink);
    // The forward mode has to be current before the sink is opened, because onPcmOpenAudioSink
    // stores the sample rate in the current mode. Both modes live as long as the renderer, so a
    // change of direction just swaps pointers.
    mCurrentAudioMode = mForwardMode;
    mCurrentMode = mForwardMode;
    mAudioRendererMode = RAVLO_MODE_FORWARD;
    mRendererMode = RAVLO_MODE_FORWARD;
    return onPcmOpenAudioSink(mInputFormat, true);
}

status_t AudioRenderer::onPcmOpenAudioSink(const sp<AMessage>& format, bool forceStart) {
    int32_t sampleRate = 0;
    const status_t err =
            openPcmAudioSink(mAudioSink, format, kSinkBufferMs, forceStart, LOG_TAG, mName.c_str(), &sampleRate);
    if (err != OK) {
        return err;
    }
    // A newly opened track is given the stored rate, so settings made before a reopening carry
    // over.
    mAudioSink->setPlaybackRate(mPlaybackRate);
    mCurrentAudioMode->setSampleRate(sampleRate);
    if (mClock != nullptr) {
        // Both positive limits are larger away from normal speed: 1000000 and 250000 instead of
        // 500000 and 80000.
        if (mSpeed == 1.0f) {
            mClock->setThresholdMinMaxCorrection(500000, 80000, -1);
        } else {
            mClock->setThresholdMinMaxCorrection(1000000, 250000, -1);
        }
    }
    // A sink reopened during a pause stays stopped unless forceStart overrides it, as onInit does.
    if (!mPaused || forceStart) {
        mAudioSink->start();
    }
    return OK;
}

void AudioRenderer::onStart() {
    ALOGI("[%s] onStart", mName.c_str());
    mAudioSink->start();
    // Also after a detected end of stream: the clock runs while its queued audio plays.
    if (!mPollingAudioStarted) {
        // The duration recorded by onPause is used for one start and then reset to -1. With none
        // recorded, after a seek for instance, the sink is asked now.
        int64_t audioOutUs = mAudioOutAtPauseUs;
        if (audioOutUs != -1) {
            mAudioOutAtPauseUs = -1;
        } else {
            audioOutUs = mAudioSink->getPlayedOutDurationUs(ALooper::GetNowUs());
        }
        ALOGI("[%s] onResume() send kWhatPollingAudioStarted audio_out (%lld) ms", mName.c_str(),
              (long long)(audioOutUs / 1000));
        startPollingAudio(audioOutUs);
    }
    // Has to be cleared by the time the drain message posted below is handled, since
    // drainSuspended turns passes away while it is set.
    mPaused = false;
    mAudioSink->setPlaybackRate(mPlaybackRate);
    postDrainOutputMessage(0);
}

void AudioRenderer::onPause() {
    ALOGI("[%s] onPause", mName.c_str());
    // Read before the sink is paused; onStart hands the value to the next poll.
    mAudioOutAtPauseUs = mAudioSink->getPlayedOutDurationUs(ALooper::GetNowUs());
    pauseAudioSink(true);
}

void AudioRenderer::onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) {
    ALOGI("[%s] onSeekTo seekTimeUs %lld us (%.2f secs), frameType (%d)", mName.c_str(), (long long)seekTimeUs,
          seekTimeUs / 1000000.0, type);
    // Drain passes already queued carry the old generation and end in onStaleDrain instead of
    // writing audio from before the seek.
    ++mAudioDrainGeneration;
    mCurrentAudioMode->flush();
    if (mClock != nullptr) {
        mClock->clearAnchor();
    }
    // Stands in until the generator reports where it landed, so a direction change during a paused
    // seek can still find its starting point.
    mActualSeekTimeUs = seekTimeUs;
    // Audio always seeks to the closest sync sample, whatever the engine asked.
    mOutputGenerator->seekTo(seekTimeUs, RAVLO_FRAME_CLOSEST_SYNC);
    onAudioSinkFlush();
}

void AudioRenderer::onStaleDrain(int32_t generation) {
    ALOGI("[%s] onDrainOutput generation is mismatched (%d vs %d)", mName.c_str(), generation, mAudioDrainGeneration);
}

bool AudioRenderer::drainSuspended() {
    if (mPaused || mSyncBlock) {
        ALOGI("[%s] onDrainOutput is called in paused or syncBlock status, ignore it", mName.c_str());
        return true;
    }
    return false;
}

status_t AudioRenderer::drainOutput() {
    return mCurrentAudioMode->drainOutput();
}

int64_t AudioRenderer::nextDrainDelayUs() {
    // Audio from the new position has now been drained, so the mode's last rendered time takes
    // over from the seek target.
    mActualSeekTimeUs = -1;
    int64_t delayUs = 0;
    mCurrentAudioMode->postDrainOutput(&delayUs);
    // The next pass comes at half the queue, which leaves the other half as a reserve. With 400 ms
    // queued it is due in 200 ms, and at speed 2 in 100 ms. Below normal speed the delay is not
    // stretched, so the pass comes early rather than late.
    delayUs /= 2;
    if (mSpeed > 1.0f) {
        delayUs = static_cast<int64_t>(static_cast<float>(delayUs) / mSpeed);
    }
    // With nothing queued the delay is 0, and after a failed write the passes would follow each
    // other without a pause. The floor of 10 ms spaces the retries.
    if (mCurrentAudioMode->lastWriteFailed()) {
        delayUs = std::max(delayUs, kSinkErrorRetryUs);
    }
    return delayUs;
}

int64_t AudioRenderer::rangeEndDelayUs() {
    mAudioEOS = true;  // reached: polling no longer waits for the sink
    return pendingPlayOutUs();
}

bool AudioRenderer::streamEndDelayUs(int64_t* delayUs) {
    *delayUs = pendingPlayOutUs();
    ALOGI("[%s] ERROR_END_OF_STREAM, post kWhatAudioEOS with delay (%lld) ms", mName.c_str(),
          (long long)(*delayUs / 1000));
    return true;
}

void AudioRenderer::onSetRendererMode(ravlo_mode_type mode) {
    ALOGI("[%s] onSetRendererMode requested mode (%d), current mode (%d)", mName.c_str(), mode,
          mAudioRendererMode);
    if (mode == mAudioRendererMode) {
        return;
    }
    if (mode != RAVLO_MODE_FORWARD && mode != RAVLO_MODE_BACKWARD) {
        ALOGW("[%s] onSetRendererMode refused mode (%d)", mName.c_str(), mode);
        return;
    }
    // Each mode keeps its own sample rate and the sink is not reopened here. Without this copy the
    // mode switched to would work with its default of 44100 or with the rate of its last use.
    const int32_t sampleRate = mCurrentAudioMode->getSampleRate();

    // Where the new direction starts: the clock's position, else what the renderer knows of it.
    int64_t timeUs = -1;
    if (mClock == nullptr || mClock->getMediaTime(ALooper::GetNowUs(), &timeUs, false) != OK) {
        // While paused after a seek, the seek position is where playback will go on, so it comes
        // before the last rendered time, which dates from before the seek. When playing, the order
        // is reversed. -1 is left when neither is known.
        if (mActualSeekTimeUs != -1 && mPaused) {
            timeUs = mActualSeekTimeUs;
        } else {
            timeUs = mCurrentMode->getLastRenderMediaTime();
            if (timeUs == -1) {
                timeUs = mActualSeekTimeUs >= 0 ? mActualSeekTimeUs : -1;
            }
        }
    }

    const bool backward = mode == RAVLO_MODE_BACKWARD;
    mOutputGenerator->setOutputGeneratorType(mode, timeUs, false);
    // Flushed while the pointer still names the old mode, because a held message has to be
    // released by the rule of the mode that took it: posted back when forward, dropped when
    // backward.
    mCurrentAudioMode->flush();
    if (backward) {
        mCurrentAudioMode = mBackwardMode;
    } else {
        mCurrentAudioMode = mForwardMode;
    }
    mCurrentMode = mCurrentAudioMode;
    if (mClock != nullptr) {
        mClock->setClockStrategy(backward ? AClock::kBackwardClock : AClock::kForwardClock);
        mClock->setThresholdMinMaxCorrection(500000, 80000, -1);
    }
    // Gives the new mode a position before it has written anything, so that another change of
    // direction can start from it.
    mCurrentAudioMode->setLastRenderMediaTime(timeUs);
    mCurrentAudioMode->setSampleRate(sampleRate);

    ++mAudioDrainGeneration;
    mAudioRendererMode = mode;
    mRendererMode = mode;
    if (mClock != nullptr) {
        mClock->clearAnchor();
    }
    onAudioSinkFlush();
}

void AudioRenderer::onAudioSinkFlush() {
    mAudioEOS = false;
    // The duration recorded at the pause counts audio that this flush discards, so the next start
    // must ask the sink again.
    mAudioOutAtPauseUs = -1;
    flushPcmAudioSink(mAudioSink, mPaused);
}

status_t AudioRenderer::onSetPlaybackSettings(float speed) {
    if (mAudioSink->getSampleRate() == 0 || mClock == nullptr) {
        return OK;  // no open track, or background music
    }
    AudioPlaybackRate rate = mPlaybackRate;
    rate.mSpeed = speed;
    // The sink is asked first: if it refuses the rate, the clock, mSpeed and mPlaybackRate all
    // stay as they were.
    const status_t err = mAudioSink->setPlaybackRate(rate);
    if (err != OK) {
        return err;
    }
    // A rate given to the clock during a pause would set it running. mSpeed keeps the value, and
    // onPollingAudioStarted applies it once the sink plays again.
    if (!mPaused) {
        mClock->setPlaybackRate(speed);
    }
    mSpeed = speed;
    mPlaybackRate = rate;
    return OK;
}

status_t AudioRenderer::onGetPlaybackSettings(AudioPlaybackRate* rate) {
    if (mAudioSink->getSampleRate() == 0) {
        *rate = mPlaybackRate;
        return OK;
    }
    const status_t err = mAudioSink->getPlaybackRate(rate);
    if (err != OK) {
        return err;
    }
    // A difference is merely logged; the sink's rate is taken over below in either case.
    if (std::fabs(rate->mSpeed - mPlaybackRate.mSpeed) >= 0.0001f ||
        std::fabs(rate->mPitch - mPlaybackRate.mPitch) >= 0.0001f) {
        ALOGW("[%s] correcting mismatch in internal/external playback rate", mName.c_str());
    }
    mPlaybackRate = *rate;
    mSpeed = rate->mSpeed;
    if (mPaused) {
        // Only the answer shows 0 during a pause. mSpeed and mPlaybackRate were stored just before
        // and keep the real speed for the next start.
        rate->mSpeed = 0.0f;
    }
    return OK;
}

void AudioRenderer::onPollingAudioStarted(const sp<AMessage>& msg) {
    int64_t playedOutUs = 0;
    // The clock gets its speed once the poll finds the sink playing; with other results it keeps
    // the rate it has.
    if (pollAudioStarted(msg, &playedOutUs) == kPcmPollStarted && mClock != nullptr) {
        mClock->setPlaybackRate(mSpeed);
    }
}

int64_t AudioRenderer::pendingPlayOutUs() {
    // Media time still queued; at another speed it plays in proportionally more or less real time.
    int64_t pendingUs = mCurrentAudioMode->getWrittenAudioDurationUs() -
                        mAudioSink->getPlayedOutDurationUs(ALooper::GetNowUs());
    if (pendingUs <= 0) {
        return 0;
    }
    // 500 ms of queued media lasts 250 ms at speed 2 and 1000 ms at speed 0.5. A speed of 0 is
    // kept out of the division and leaves the media time unscaled.
    if (mSpeed > 0.0f && mSpeed != 1.0f) {
        pendingUs = static_cast<int64_t>(static_cast<double>(pendingUs) / mSpeed);
    }
    return pendingUs;
}

}  // namespace android
