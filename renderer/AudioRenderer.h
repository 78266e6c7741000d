// AudioRenderer: the presentation stage of decoded PCM audio, for the file's audio track and for
// background music.
//
// Runs on the engine's "AudioRenderer" looper. Owns (beside the base's generator and "Generator Looper")
// its two drain modes, ForwardMode and BackwardMode, one of them current; borrows the player's
// AudioOutput sink and, when it has one, the player's AClock, of which it is the master: it sets the
// clock's starting time from the first buffer after each flush, re-anchors it from the sink's played-out
// duration at most every 20 ms, holds it at rate 0 after each start until the sink really plays, and
// switches its strategy with the direction. The background-music renderer has no clock: every clock
// call is skipped and setPlaybackSettings does nothing.
//
// Draining (run by the base, PcmAudioRenderer) is one self-message, kWhatDrainOutput: each pass takes
// the generator's output-buffer messages and writes their PCM without blocking until the sink is full (a
// partly written message is held with its "cur-offset"), then schedules the next pass for when half of
// the queued audio has played. End of stream and end of range are reported when the audio still queued
// has been heard, not when decoded.
//
// Reports to the engine through the base's notifications ('rEos', 'rmes', 'rErr', and through the base
// 'intC', 'sekC', 'sRmc').
#pragma once

#include <cstdint>

#include <audio/AudioPlaybackRate.h>
#include <foundation/AMessage.h>
#include <utils/RefBase.h>

#include "services/AudioOutput.h"
#include "renderer/PcmAudioRenderer.h"

namespace android {

struct AudioRenderer : public PcmAudioRenderer {
    // Own messages, addressed to the renderer's handler (beside the base's kWhatAudioEOS and
    // kWhatPollingAudioStarted).
    enum {
        kWhatSetPlaybackSettings = 'sPSs',  // {"speed" float}                    reply {"err"}
        kWhatGetPlaybackSettings = 'gPSs',  // {}                                 reply {"err", the rate}
    };

    // The write loop and clock anchoring shared by both directions.
    struct AudioMode : public Renderer::Mode {
        AudioMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator, const sp<AudioOutput>& sink);

        // mNumFramesWritten as media time; 0 while the sample rate is 0.
        int64_t getWrittenAudioDurationUs() const;

        int32_t getSampleRate() const { return mSampleRate; }
        void setSampleRate(int32_t sampleRate) { mSampleRate = sampleRate; }
        uint32_t getNumFramesWritten() const { return mNumFramesWritten; }
        void setNumFramesWritten(uint32_t frames) { mNumFramesWritten = frames; }
        int64_t getAudioFirstAnchorTimeMediaUs() const { return mAudioFirstAnchorTimeMediaUs; }
        void setAudioFirstAnchorTimeMediaUs(int64_t timeUs) { mAudioFirstAnchorTimeMediaUs = timeUs; }
        // True when the last pass ended on a sink write error.
        bool lastWriteFailed() const { return mLastWriteFailed; }

    protected:
        ~AudioMode() override = default;

        // Writes output-buffer messages until the sink is full: OK, or the generator's status.
        status_t writeOutput(const char* tag);
        // The real time until every frame written has been played, in *delayUs.
        status_t nextDrainDelay(int64_t* delayUs, const char* tag);
        // The media time the PCM of an output-buffer message lasts; 0 without PCM or sink format.
        int64_t bufferDurationUs(const sp<AMessage>& msg) const;
        // Anchors the clock so that the buffer at mediaTimeUs, lasting bufferUs, starts when the audio
        // queued before it has been heard: direction 1 forward, -1 backward (from the buffer's end).
        void anchorClock(int64_t mediaTimeUs, int64_t bufferUs, int direction);
        // A finished message: the forward mode posts it back, the backward mode drops its copy.
        virtual void releaseBuffer(const sp<AMessage>& msg) = 0;
        virtual void newMediaTime(int64_t mediaTimeUs, int64_t bufferUs) = 0;
        // The counters of a flush; the held message was released by the subclass.
        void resetCounters();

        sp<AudioOutput> mAudioSink;
        uint32_t mNumFramesWritten = 0;             // PCM frames written since the last flush
        int64_t mAudioFirstAnchorTimeMediaUs = -1;  // "timeUs" of the first buffer since the last flush
        int64_t mNextAudioClockUpdateTimeUs = 0;    // real time before which the clock is not re-anchored
        int32_t mSampleRate = 44100;
        bool mLastWriteFailed = false;
    };

    struct ForwardMode : public AudioMode {
        ForwardMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator, const sp<AudioOutput>& sink)
            : AudioMode(clock, generator, sink) {}

        status_t drainOutput() override;
        status_t postDrainOutput(int64_t* delayUs) override;
        void flush() override;
        void newAudioMediaTime(int64_t mediaTimeUs) { anchorClock(mediaTimeUs, 0, 1); }

    protected:
        void releaseBuffer(const sp<AMessage>& msg) override;
        void newMediaTime(int64_t mediaTimeUs, int64_t) override { newAudioMediaTime(mediaTimeUs); }
    };

    // Plays the generator's reversed copies: buffers in decreasing time, frames reversed inside each.
    struct BackwardMode : public AudioMode {
        BackwardMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator, const sp<AudioOutput>& sink)
            : AudioMode(clock, generator, sink) {}

        status_t drainOutput() override;
        status_t postDrainOutput(int64_t* delayUs) override;
        void flush() override;
        // mediaTimeUs is the buffer's time, the start of its sound in the file: it is heard last.
        void newAudioMediaTime(int64_t mediaTimeUs, int64_t bufferUs) { anchorClock(mediaTimeUs, bufferUs, -1); }

    protected:
        void releaseBuffer(const sp<AMessage>& msg) override;
        void newMediaTime(int64_t mediaTimeUs, int64_t bufferUs) override { newAudioMediaTime(mediaTimeUs, bufferUs); }
    };

    AudioRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock, const sp<AMessage>& notify,
                  const sp<AMessage>& format, const sp<AudioOutput>& sink);

    // Caller's thread (the engine's looper): post to the renderer's looper and wait for its answer.
    // Without a clock setPlaybackSettings answers 0 at once and changes nothing.
    status_t setPlaybackSettings(float speed) override;
    status_t getPlaybackSettings(AudioPlaybackRate* rate) override;

protected:
    ~AudioRenderer() override;

    void onMessageReceived(const sp<AMessage>& msg) override;

    status_t onInit() override;
    void onStart() override;
    void onPause() override;
    void onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) override;
    void onSetRendererMode(ravlo_mode_type mode) override;

    // The drain's hooks: the current mode writes; the next pass is due when half of the queued audio has
    // played (sooner above normal speed); an end is heard once the queued audio has played.
    void onStaleDrain(int32_t generation) override;
    bool drainSuspended() override;
    status_t drainOutput() override;
    int64_t nextDrainDelayUs() override;
    int64_t rangeEndDelayUs() override;
    bool streamEndDelayUs(int64_t* delayUs) override;
    void onPollingAudioStarted(const sp<AMessage>& msg) override;

private:
    status_t onPcmOpenAudioSink(const sp<AMessage>& format, bool forceStart);
    void onAudioSinkFlush();
    status_t onSetPlaybackSettings(float speed);
    status_t onGetPlaybackSettings(AudioPlaybackRate* rate);

    // Real time until the audio written so far has been heard: the media time still queued in the sink
    // divided by the playback speed; never negative.
    int64_t pendingPlayOutUs();

    // --- Renderer looper only.
    AudioPlaybackRate mPlaybackRate;  // the rate last given to the sink
    sp<ForwardMode> mForwardMode;
    sp<BackwardMode> mBackwardMode;
    int64_t mAudioOutAtPauseUs = -1;    // the sink's played-out duration at the last pause
    int32_t mAudioRendererMode = RAVLO_MODE_FORWARD;  // the direction played
    sp<AudioMode> mCurrentAudioMode;    // the same object as mCurrentMode
    int64_t mActualSeekTimeUs = -1;     // the last seek target, then the generator's actual position;
                                        // -1 again after the first successful drain
};

}  // namespace android
