// SlowFastAudioRenderer: the PCM audio renderer of slow-motion and fast-motion recordings.
//
// Runs on the engine's "AudioRenderer" looper. Owns (beside the base's generator and "Generator Looper")
// the schedule of sink speed changes and at most one partly written output-buffer message; borrows the
// player's AudioOutput sink and AClock (none for background music: every clock call is then skipped and
// the clock's media time counts as -1).
//
// The generator marks every decoded buffer with the speed of its region ("speed") and the media time that
// speed began ("changeTimeUs"). Each change of speed becomes an entry of mRateSetting at the sink frame
// position where it takes effect; the entry is applied (sink speed, pitch and "trackVolume") when the sink
// has played up to that position. Below normal speed the pitch is lowered and the track volume turned down
// to 0.2.
//
// The clock is anchored once after each flush at the first buffer's media time, held at rate 0 until the
// sink really plays, then runs at 1.0 and is the time base of the schedule. Forward only: in backward play
// it is silent (it writes nothing, leaves the clock to the picture, reports no end, and still follows
// seeks), no direction request is completed, and speed settings are ignored (the base's do nothing).
//
// Draining (run by the base, PcmAudioRenderer) is one self-message, kWhatDrainOutput, spaced at half the
// pending play-out time but never later than the next scheduled speed change. End of stream waits for a
// change still scheduled, then is reported after the audio still queued plus the sink's measured output
// latency.
#pragma once

#include <cstdint>

#include <audio/AudioPlaybackRate.h>
#include <foundation/AMessage.h>
#include <utils/List.h>
#include <utils/RefBase.h>

#include "ravlo/AudioOutput.h"
#include "renderer/PcmAudioRenderer.h"

namespace android {

// Its messages are the base's kWhatAudioEOS and kWhatPollingAudioStarted.
struct SlowFastAudioRenderer : public PcmAudioRenderer {
    // One scheduled speed change.
    struct RateSettingQueue {
        int64_t mChangeTimeUs = 0;     // "changeTimeUs" of the buffer that brought the new speed
        uint32_t mFramePosition = 0;   // frames written since the last flush from which it applies
        AudioPlaybackRate mRate;       // {new speed, 1.0, 0, 0}; the pitch is chosen when applied
    };

    SlowFastAudioRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock,
                          const sp<AMessage>& notify, const sp<AMessage>& format, const sp<AudioOutput>& sink,
                          uint64_t recordingMode);

    // The real time until framesWritten frames have played when framesPlayed of them have: the frames
    // still queued are cut at the schedule's positions and each part is timed at the speed it will play
    // at. msecsPerFrame is the sink's at appliedSpeed.
    static int64_t PendingPlayOutUs(uint32_t framesWritten, uint32_t framesPlayed, float msecsPerFrame,
                                    float appliedSpeed, const List<RateSettingQueue>& schedule);

protected:
    ~SlowFastAudioRenderer() override;

    status_t onInit() override;
    void onStart() override;
    void onPause() override;
    void onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) override;
    void onSetRendererMode(ravlo_mode_type mode) override;

    // The drain's hooks: the next pass is due at half the pending play-out but never after the next
    // scheduled speed change; the end of the stream waits for every change still scheduled.
    bool drainSuspended() override;
    // Writes output-buffer messages until the sink is full: OK, or the generator's status.
    status_t drainOutput() override;
    int64_t nextDrainDelayUs() override;
    int64_t rangeEndDelayUs() override;
    bool streamEndDelayUs(int64_t* delayUs) override;
    void onPollingAudioStarted(const sp<AMessage>& msg) override;

private:
    status_t onPcmOpenAudioSink(const sp<AMessage>& format, bool forceStart);
    void onAudioSinkFlush();
    void flush();
    void clearPlaybackRateSettings();
    // The real time until the sink has played every frame written, in *delayUs.
    status_t postDrainOutput(int64_t* delayUs);
    // Applies rate to the sink with the pitch and track volume of its speed.
    void configurePlaybackRate(AudioPlaybackRate& rate, int64_t unused);
    int64_t calculatePendingPlayedOut();
    // Applies the front entry of the schedule when it is due; true when one was applied.
    bool checkPlaybackRateSettingTimeUs(int64_t timeUs);
    // Drops front entries whose speed is the one applied: left in place they would hold back the rest.
    void dropNoOpRateSettings();
    // Gives an unscheduled front entry its due time when the sink has not reached it yet; true when it
    // did so.
    bool scheduleFrontRateSetting(int64_t nowMediaUs);
    void newAudioMediaTime(int64_t mediaTimeUs);

    // The clock's media time now, or -1 when it is not anchored or there is none.
    int64_t clockMediaTimeUs() const;
    uint32_t sinkPosition();

    // --- Renderer looper only.
    int64_t mAudioFirstAnchorTimeMediaUs = -1;  // "timeUs" of the first buffer since the last flush
    float mLastSpeed = 1.0f;                    // "speed" of the last buffer seen
    AudioPlaybackRate mAppliedPlaybackRate;     // the rate last applied to the sink
    List<RateSettingQueue> mRateSetting;        // scheduled speed changes, oldest first
    bool mFirstAnchorPending = true;            // the clock has not been anchored since the last flush
    int64_t mRateSettingTimeUs = -1;            // clock media time the front entry is due; -1 not scheduled
    uint32_t mNumFramesWritten = 0;             // PCM frames written since the last flush
    sp<AMessage> mOutputBuffer;                 // the message started but not finished, with its "cur-offset"
    const uint64_t mRecordingMode;              // 1 slow motion, 2 fast motion
    uint32_t mLocalLatencyUs = 0;               // the sink's output latency, measured once after each flush
    bool mLastWriteFailed = false;              // the last pass ended on a sink write error
    bool mSilent = false;                       // backward play: nothing is written, the clock left alone
};

}  // namespace android
