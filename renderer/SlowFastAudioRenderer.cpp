// Writes decoded PCM to the sink and changes the sink's speed, pitch and volume where a region of
// another speed is reached. A drain pass turns each change of "speed" into an entry of
// mRateSetting, placed by the count of frames written, and the same passes compare the front entry
// with the clock and the sink position to apply it when due. Frame count, schedule and sink
// position must share one origin, so a seek or a change of direction flushes renderer and sink
// together and then puts the sink back to normal speed.
#define LOG_TAG "SlowFastAudioRenderer"

#include "renderer/SlowFastAudioRenderer.h"

#include <algorithm>
#include <climits>

#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <foundation/MediaCodecBuffer.h>
#include <log/log.h>
#include <utils/String8.h>

#include "outputgenerator/OutputGenerator.h"
#include "ravlo/AClock.h"
#include "ravlo/RavloErrors.h"
#include "renderer/PcmAudioSink.h"

namespace android {

namespace {

constexpr uint32_t kSlowMotionBufferMs = 500;
constexpr uint32_t kFastMotionBufferMs = 2000;    // fast motion consumes audio up to several times faster
constexpr uint64_t kRecordingModeFastMotion = 2;
constexpr int64_t kSinkErrorRetryUs = 10000;      // a failed write is retried no sooner than this
// Lower bound of the delay above which postDrainOutput logs a long play-out; the delay itself is
// not capped by it.
constexpr int64_t kMinLongDelayLimitUs = 500000;
constexpr int64_t kClockEndMarginUs = 10000;      // the clock may pass the track's end by this much

const char* const kTrackVolumeSlow = "trackVolume=0.2";
const char* const kTrackVolumeNormal = "trackVolume=1.0";

}  // namespace

SlowFastAudioRenderer::SlowFastAudioRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock,
                                             const sp<AMessage>& notify, const sp<AMessage>& format,
                                             const sp<AudioOutput>& sink, uint64_t recordingMode)
    : PcmAudioRenderer(generator, clock, notify, format, sink, LOG_TAG), mRecordingMode(recordingMode) {
    mName = "SlowFast";
}

SlowFastAudioRenderer::~SlowFastAudioRenderer() {
    mOutputBuffer.clear();
    mRateSetting.clear();
    mAudioSink.clear();
}

int64_t SlowFastAudioRenderer::PendingPlayOutUs(uint32_t framesWritten, uint32_t framesPlayed, float msecsPerFrame,
                                                float appliedSpeed, const List<RateSettingQueue>& schedule) {
    if (framesWritten < framesPlayed) {
        return 0;
    }
    if (schedule.empty()) {
        return static_cast<int64_t>(msecsPerFrame * static_cast<float>(framesWritten - framesPlayed) * 1000.0f);
    }
    // Milliseconds per frame at speed 1.0.
    const float baseMsecsPerFrame = msecsPerFrame * appliedSpeed;
    int64_t totalUs = 0;
    auto add = [&totalUs](float msecsPerFrameAtSpeed, uint32_t frames) {
        totalUs = static_cast<int64_t>(static_cast<float>(totalUs) +
                                       msecsPerFrameAtSpeed * static_cast<float>(frames) * 1000.0f);
    };
    uint32_t upper = framesWritten;
    for (auto it = schedule.rbegin(); it != schedule.rend(); ++it) {
        const uint32_t position = it->mFramePosition;
        // An entry at or above the cut covers no queued frames. Of two entries at one position the
        // newer therefore counts, because the older then meets position == upper.
        if (position >= upper || upper <= framesPlayed) {
            continue;
        }
        if (position > framesPlayed) {
            add(baseMsecsPerFrame / it->mRate.mSpeed, upper - position);
        } else if (position < framesPlayed) {
            // The entry's frame has been passed but the entry is not applied yet, so what is left
            // below the cut is timed at the speed the sink still has.
            add(baseMsecsPerFrame / appliedSpeed, upper - framesPlayed);
        }
        upper = position;
    }
    // Frames ahead of the oldest scheduled change still play at the applied speed.
    if (upper > framesPlayed) {
        add(baseMsecsPerFrame / appliedSpeed, upper - framesPlayed);
    }
    return totalUs;
}

// Opens with forceStart set, so the sink is started here even if the renderer is paused.
status_t SlowFastAudioRenderer::onInit() {
    return onPcmOpenAudioSink(mInputFormat, true);
}

status_t SlowFastAudioRenderer::onPcmOpenAudioSink(const sp<AMessage>& format, bool forceStart) {
    const uint32_t bufferMs = mRecordingMode == kRecordingModeFastMotion ? kFastMotionBufferMs : kSlowMotionBufferMs;
    int32_t sampleRate = 0;
    const status_t err = openPcmAudioSink(mAudioSink, format, bufferMs, forceStart, LOG_TAG, mName.c_str(), &sampleRate);
    if (err != OK) {
        return err;
    }
    if (!mPaused || forceStart) {
        mAudioSink->start();
    }
    return OK;
}

void SlowFastAudioRenderer::onStart() {
    ALOGI("[%s] onStart", mName.c_str());
    if (mSilent) {
        mPaused = false;  // nothing plays, and the clock is the picture's
        return;
    }
    mAudioSink->start();
    if (mAppliedPlaybackRate.mSpeed < 1.0f) {
        // Starting the sink restored its full volume; a slow part stays turned down.
        mAudioSink->setParameters(String8(kTrackVolumeSlow));
    }
    // Also after a detected end of stream: the clock runs while its queued audio plays.
    if (!mPollingAudioStarted) {
        const int64_t audioOutUs = mAudioSink->getPlayedOutDurationUs(ALooper::GetNowUs());
        ALOGI("[%s] onStart() send kWhatPollingAudioStarted audio_out %lld ms", mName.c_str(),
              (long long)(audioOutUs / 1000));
        startPollingAudio(audioOutUs);
    }
    mPaused = false;
    postDrainOutputMessage(0);
}

void SlowFastAudioRenderer::onPause() {
    ALOGI("[%s] onPause", mName.c_str());
    pauseAudioSink(!mSilent);
}

void SlowFastAudioRenderer::onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) {
    ALOGI("[%s] onSeekTo seekTimeUs %lld us (%.2f secs), frameType (%d)", mName.c_str(), (long long)seekTimeUs,
          seekTimeUs / 1000000.0, type);
    ++mAudioDrainGeneration;
    flush();
    if (mClock != nullptr && !mSilent) {
        mClock->clearAnchor();  // silent, the picture has anchored it already
    }
    // The requested frame type is only logged; audio always seeks to the closest sync position.
    mOutputGenerator->seekTo(seekTimeUs, RAVLO_FRAME_CLOSEST_SYNC);
    onAudioSinkFlush();
    AudioPlaybackRate normal;
    // flush() has reset the recorded rate without touching the sink, so the sink must be brought
    // back to normal speed here or the two would disagree.
    configurePlaybackRate(normal, seekTimeUs);
}

// Silent backward play and a sync block suspend the drain too, although the log line speaks of
// paused status only.
bool SlowFastAudioRenderer::drainSuspended() {
    if (mPaused || mSyncBlock || mSilent) {
        ALOGI("[%s] onDrainOutput is called in paused status, ignore it", mName.c_str());
        return true;
    }
    return false;
}

int64_t SlowFastAudioRenderer::nextDrainDelayUs() {
    int64_t delayUs = 0;
    postDrainOutput(&delayUs);
    // Coming back at half the pending time refills the sink while the other half is still queued:
    // 400 ms pending gives a pass in 200 ms, or in 150 ms if the next speed change is that close.
    delayUs /= 2;
    // Never later than the next scheduled speed change.
    if (!mRateSetting.empty()) {
        const uint32_t played = sinkPosition();
        const uint32_t position = mRateSetting.front().mFramePosition;
        if (position > played) {
            delayUs = std::min(delayUs, pcmFramesDurationUs(mAudioSink, position - played));
        }
    }
    // Once the entry is overdue this difference is zero or negative, which asks for a pass at
    // once.
    if (mRateSettingTimeUs >= 1) {
        delayUs = std::min(delayUs, mRateSettingTimeUs - clockMediaTimeUs());
    }
    // Applied last so that it outranks the minimums above: after a failed write, a change due in 2
    // ms still waits 10 ms, which keeps a broken sink from being retried in a tight loop.
    if (mLastWriteFailed) {
        delayUs = std::max(delayUs, kSinkErrorRetryUs);
    }
    return delayUs;
}

// Unlike the end of the stream, the end of a range neither waits for scheduled speed changes nor
// adds the output latency.
int64_t SlowFastAudioRenderer::rangeEndDelayUs() {
    int64_t delayUs = 0;
    postDrainOutput(&delayUs);
    return delayUs;
}

// Returns true with the delay filled in when the end can be reported. On false it has already
// posted the next drain itself and left *delayUs untouched.
bool SlowFastAudioRenderer::streamEndDelayUs(int64_t* delayUs) {
    // Every speed change still scheduled is applied when the sink reaches it, before the end.
    dropNoOpRateSettings();
    while (!mRateSetting.empty()) {
        const int64_t nowMediaUs = clockMediaTimeUs();
        scheduleFrontRateSetting(nowMediaUs);
        const int64_t waitUs = mRateSettingTimeUs - nowMediaUs;
        // With the front entry due at 5000000 us and the clock at 4800000 us, the drain comes back
        // in 200000 us. An entry that could not be scheduled, because its frame has been played or
        // the media time is -1, falls through and is applied now.
        if (mRateSettingTimeUs >= 1 && waitUs >= 1) {
            ALOGI("[%s] ERROR_END_OF_STREAM, but mRateSetting is remained, delayUs(%lld ms)", mName.c_str(),
                  (long long)(waitUs / 1000));
            postDrainOutputMessage(waitUs);
            return false;
        }
        AudioPlaybackRate rate = mRateSetting.front().mRate;
        configurePlaybackRate(rate, nowMediaUs);
        mRateSetting.pop_front();
        // Needed although configurePlaybackRate clears it as well, since that method returns early
        // when the sink refuses the rate; a stale due time would then be taken for the next
        // entry's.
        mRateSettingTimeUs = -1;
        dropNoOpRateSettings();
    }
    postDrainOutput(delayUs);
    *delayUs += mLocalLatencyUs;
    ALOGI("[%s] ERROR_END_OF_STREAM, post kWhatAudioEOS with delayUS (%lld) ms", mName.c_str(),
          (long long)(*delayUs / 1000));
    return true;
}

void SlowFastAudioRenderer::onSetRendererMode(ravlo_mode_type mode) {
    // Forward only; no completion follows. Backward play is silent: nothing is written, the clock is left
    // to the picture and no end is reported, until forward play comes back (and a seek places the audio).
    const bool silent = mode == RAVLO_MODE_BACKWARD;
    // One-frame modes are ignored here, and so is a request for the direction already in force,
    // which would otherwise flush queued audio for nothing.
    if (silent == mSilent || (mode != RAVLO_MODE_FORWARD && mode != RAVLO_MODE_BACKWARD)) {
        ALOGI("[%s] onSetRendererMode mode (%d) ignored", mName.c_str(), mode);
        return;
    }
    ALOGI("[%s] onSetRendererMode mode (%d): %s", mName.c_str(), mode, silent ? "silent" : "playing forward again");
    mSilent = silent;
    ++mAudioDrainGeneration;
    flush();
    onAudioSinkFlush();
    AudioPlaybackRate normal;
    configurePlaybackRate(normal, -1);
    if (mClock != nullptr) {
        mClock->setClockStrategy(silent ? AClock::kBackwardClock : AClock::kForwardClock);
    }
}

void SlowFastAudioRenderer::onAudioSinkFlush() {
    flushPcmAudioSink(mAudioSink, mPaused);
}

// Hands back a half-written message and resets all that is counted per flush. Frame positions are
// compared with the sink's own position, so each caller follows this with onAudioSinkFlush().
void SlowFastAudioRenderer::flush() {
    if (mOutputBuffer != nullptr) {
        mOutputBuffer->post();
        mOutputBuffer.clear();
    }
    mNumFramesWritten = 0;
    mLocalLatencyUs = 0;
    mAudioFirstAnchorTimeMediaUs = -1;
    mAudioEOS = false;
    mFirstAnchorPending = true;
    mLastWriteFailed = false;
    clearPlaybackRateSettings();
}

// Resets only the renderer's record of the rate. The sink keeps its speed until
// configurePlaybackRate is called, as both users of flush() do.
void SlowFastAudioRenderer::clearPlaybackRateSettings() {
    ALOGI("[%s] clearPlaybackRateSettings", mName.c_str());
    mRateSettingTimeUs = -1;
    mAppliedPlaybackRate = AudioPlaybackRate();
    mLastSpeed = 1.0f;
    mRateSetting.clear();
}

status_t SlowFastAudioRenderer::drainOutput() {
    // A message without PCM ends the stream; it is dropped.
    return writePcmOutputs(
            mOutputGenerator, &mOutputBuffer, mAudioSink, &mNumFramesWritten, &mLastWriteFailed, LOG_TAG,
            mName.c_str(), "",
            [this](const sp<AMessage>& outputMsg, int64_t mediaTimeUs, size_t) {
                float speed = 1.0f;
                // Each PCM message must carry "speed"; one without it aborts the process.
                CHECK(outputMsg->findFloat("speed", &speed));
                int64_t changeTimeUs = mediaTimeUs;  // a silent buffer carries none: its speed starts with it
                outputMsg->findInt64("changeTimeUs", &changeTimeUs);

                // Compared with the last buffer's speed, not the applied one: the sink may lag
                // several entries behind, and each change must be queued exactly once.
                if (speed != mLastSpeed) {
                    // The new speed starts at changeTimeUs: move back over the audio already written after it.
                    const float msecsPerFrame = mAudioSink->msecsPerFrame();
                    uint32_t backFrames = 0;
                    if (msecsPerFrame > 0.0f) {
                        // A buffer at 1000000 us whose speed began at 980000 us, at 0.02 ms per
                        // frame, moves back 1000 frames: with 5000 written the entry lands at
                        // frame 4000, with 600 written at frame 0.
                        const float back = (static_cast<float>(mediaTimeUs - changeTimeUs) / msecsPerFrame) / 1000.0f;
                        if (back > 0.0f) {
                            // A float beyond the range of uint32_t has no defined conversion, so
                            // the value is capped first.
                            backFrames = back >= static_cast<float>(UINT32_MAX) ? UINT32_MAX
                                                                                 : static_cast<uint32_t>(back);
                        }
                    }
                    RateSettingQueue entry;
                    entry.mChangeTimeUs = changeTimeUs;
                    entry.mFramePosition = mNumFramesWritten > backFrames ? mNumFramesWritten - backFrames : 0;
                    entry.mRate = AudioPlaybackRate(speed, 1.0f);
                    mRateSetting.push_back(entry);
                    mLastSpeed = speed;
                }
                // Runs for every buffer, not only at a change, because entries queued earlier come
                // due while later buffers of the same speed are written.
                checkPlaybackRateSettingTimeUs(mediaTimeUs);
            },
            [](const sp<AMessage>& msg) { msg->post(); }, false);
}

// Always returns OK; a play-out longer than the sink's buffer, or than 500 ms if that is more, is
// only logged.
status_t SlowFastAudioRenderer::postDrainOutput(int64_t* delayUs) {
    *delayUs = calculatePendingPlayedOut();
    ALOGI("postDrainOutput delayUs (%lld)", (long long)*delayUs);
    const int64_t limitUs = std::max(mAudioSink->getBufferDurationInUs(), kMinLongDelayLimitUs);
    if (*delayUs > limitUs) {
        ALOGD("[%s][Forward] postDrainAudioQueue long delay: (%lld) ms > (%lld) ms", mName.c_str(),
              (long long)(*delayUs / 1000), (long long)(limitUs / 1000));
    }
    return OK;
}

// Writes the chosen pitch into the caller's rate, which is why callers pass a copy of the queue
// entry. With a sample rate of 0 the sink is left alone and the rate is only recorded.
void SlowFastAudioRenderer::configurePlaybackRate(AudioPlaybackRate& rate, int64_t) {
    ALOGI("[%s] configurePlaybackRate rate.mSpeed (%f)", mName.c_str(), rate.mSpeed);
    if (mAudioSink->getSampleRate() != 0) {
        if (rate.mSpeed < 1.0f) {
            // The bounds are exclusive: speed 0.125 gets pitch 0.25, speed 0.25 gets 0.35 and
            // speed 0.5 gets 0.5.
            rate.mPitch = rate.mSpeed < 0.25f ? 0.25f : rate.mSpeed < 0.5f ? 0.35f : 0.5f;
            mAudioSink->setParameters(String8(kTrackVolumeSlow));
        } else {
            rate.mPitch = 1.0f;
            mAudioSink->setParameters(String8(kTrackVolumeNormal));
        }
        if (mAudioSink->setPlaybackRate(rate) != OK) {
            ALOGE("[%s] configurePlaybackRate : setPlaybackRate failed", mName.c_str());
            // The recorded rate stays the old one, so play-out times are still computed with the
            // speed that was last accepted.
            return;
        }
    }
    mRateSettingTimeUs = -1;
    mAppliedPlaybackRate = rate;
}

int64_t SlowFastAudioRenderer::calculatePendingPlayedOut() {
    const uint32_t played = sinkPosition();
    return PendingPlayOutUs(mNumFramesWritten, played, mAudioSink->msecsPerFrame(), mAppliedPlaybackRate.mSpeed,
                            mRateSetting);
}

void SlowFastAudioRenderer::dropNoOpRateSettings() {
    while (!mRateSetting.empty() && mRateSetting.front().mRate.mSpeed == mAppliedPlaybackRate.mSpeed) {
        ALOGI("[%s] rate setting at frame %u changes nothing, dropped", mName.c_str(),
              mRateSetting.front().mFramePosition);
        mRateSetting.pop_front();
        // The due time belonged to the entry just removed; the next front entry needs its own.
        mRateSettingTimeUs = -1;
    }
}

// False has several meanings: no entry, one already scheduled, no media time, or a frame the sink
// has already reached. Callers rule out the first two before they take false as "apply now".
bool SlowFastAudioRenderer::scheduleFrontRateSetting(int64_t nowMediaUs) {
    if (mRateSetting.empty() || mRateSettingTimeUs >= 0 || nowMediaUs < 0) {
        return false;
    }
    const uint32_t played = sinkPosition();
    const uint32_t position = mRateSetting.front().mFramePosition;
    if (position <= played) {
        return false;
    }
    const int64_t durationUs = pcmFramesDurationUs(mAudioSink, position - played);
    if (durationUs < 1) {
        return false;
    }
    // Play-out time can be added to media time because the clock runs at 1.0: 500 ms of frames
    // ahead at media time 2000000 us gives 2500000 us.
    mRateSettingTimeUs = nowMediaUs + durationUs;
    return true;
}

// Anchors the clock before reading it, since the first buffer after a flush would otherwise find
// no media time. At most one entry is applied per call.
bool SlowFastAudioRenderer::checkPlaybackRateSettingTimeUs(int64_t timeUs) {
    if (mFirstAnchorPending) {
        newAudioMediaTime(timeUs);
    }
    const int64_t nowMediaUs = clockMediaTimeUs();
    dropNoOpRateSettings();
    if (mRateSetting.empty()) {
        return false;
    }
    if (mRateSettingTimeUs >= 1 && mRateSettingTimeUs > nowMediaUs) {
        return false;  // scheduled, not yet due
    }
    // Without a clock the media time is -1 and nothing can be scheduled, so a change is applied as
    // soon as it is queued.
    if (scheduleFrontRateSetting(nowMediaUs)) {
        return false;  // the sink has not reached it yet
    }
    AudioPlaybackRate rate = mRateSetting.front().mRate;
    configurePlaybackRate(rate, timeUs);
    // With a negative time the entry stays queued; once its speed is the applied one,
    // dropNoOpRateSettings removes it on a later pass.
    if (timeUs >= 0) {
        mRateSetting.pop_front();
    }
    mRateSettingTimeUs = -1;
    return true;
}

void SlowFastAudioRenderer::newAudioMediaTime(int64_t mediaTimeUs) {
    if (mAudioFirstAnchorTimeMediaUs == -1) {
        mAudioFirstAnchorTimeMediaUs = mediaTimeUs;
        if (mClock != nullptr) {
            mClock->setStartingTimeMedia(mediaTimeUs);
        }
    }
    if (mClock != nullptr) {
        // The media time now is the buffer's own; the clock does not pass the track's end. A track of
        // unknown duration sets no limit (one at 0 would stop the clock, and with it the schedule).
        int64_t durationUs = 0;
        int64_t maxMediaUs = INT64_MAX;
        if (mInputFormat != nullptr && mInputFormat->findInt64("durationUs", &durationUs) && durationUs > 0) {
            // A track of 10 s lets the clock run to 10010000 us.
            maxMediaUs = durationUs + kClockEndMarginUs;
        }
        mClock->updateAnchor(mediaTimeUs, ALooper::GetNowUs(), maxMediaUs);
    }
    mFirstAnchorPending = false;
}

void SlowFastAudioRenderer::onPollingAudioStarted(const sp<AMessage>& msg) {
    if (mSilent) {
        mPollingAudioStarted = false;  // the clock is the picture's: polling ends
        return;
    }
    int64_t playedOutUs = 0;
    if (pollAudioStarted(msg, &playedOutUs) != kPcmPollStarted) {
        return;
    }
    const uint32_t played = sinkPosition();
    // Zero stands for "not measured". If 100 ms of frames were taken and 40 ms heard, the latency
    // is 60000 us, which streamEndDelayUs adds so that the end is not reported before the last
    // sound.
    if (mLocalLatencyUs == 0) {
        // What the sink has taken minus what has been heard; a negative difference counts as none.
        const int64_t latencyUs = pcmFramesDurationUs(mAudioSink, played) - playedOutUs;
        mLocalLatencyUs = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(latencyUs, 0), UINT32_MAX));
        ALOGI("kWhatPollingAudioStarted local latency (%u) us", mLocalLatencyUs);
    }
    if (mClock != nullptr) {
        mClock->setPlaybackRate(1.0f);
    }
}

int64_t SlowFastAudioRenderer::clockMediaTimeUs() const {
    int64_t mediaTimeUs = -1;
    if (mClock != nullptr) {
        mClock->getMediaTime(ALooper::GetNowUs(), &mediaTimeUs, false);
    }
    return mediaTimeUs;
}

uint32_t SlowFastAudioRenderer::sinkPosition() {
    uint32_t numFramesPlayed = 0;
    // The sink is open while the renderer drains.
    CHECK_EQ(mAudioSink->getPosition(&numFramesPlayed), (status_t)OK);
    return numFramesPlayed;
}

}  // namespace android
