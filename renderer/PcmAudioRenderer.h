// PcmAudioRenderer: what the two PCM audio renderers (AudioRenderer, SlowFastAudioRenderer) run alike on
// the player's AudioOutput sink: the drain pass and what its outcome schedules, the end-of-stream and
// played-out polling messages, pausing the sink and the clock.
//
// Runs on the engine's "AudioRenderer" looper. Draining is one self-message, kWhatDrainOutput, of the
// current mAudioDrainGeneration: a pass writes output until the sink is full (drainOutput), then the next
// one is due after nextDrainDelayUs; with nothing queued it retries after 10 ms; at the end of the range
// the engine is told once the audio still queued has been heard (rangeEndDelayUs); at the end of the
// stream kWhatAudioEOS is posted for that moment (streamEndDelayUs) and reports the end when it comes,
// stopping the sink. Each end is reported once per drain generation. The log lines carry the subclass's
// log tag.
#pragma once

#include <cstdint>

#include <foundation/AMessage.h>
#include <utils/RefBase.h>

#include "ravlo/AudioOutput.h"
#include "renderer/PcmAudioSink.h"
#include "renderer/Renderer.h"

namespace android {

struct PcmAudioRenderer : public Renderer {
    // Own messages, addressed to the renderer's handler.
    enum {
        kWhatAudioEOS = 'aEos',             // {"generation" int32, "err" int32}  posted delayed by the play-out
        kWhatPollingAudioStarted = 'aPas',  // {"generation" int32, "audio_out" int64 us}  every 5 ms
    };

protected:
    PcmAudioRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock, const sp<AMessage>& notify,
                     const sp<AMessage>& format, const sp<AudioOutput>& sink, const char* logTag);
    ~PcmAudioRenderer() override;

    // Handles the codes above; passes every other code to Renderer.
    void onMessageReceived(const sp<AMessage>& msg) override;

    void onDrainOutput(const sp<AMessage>& msg) override;
    // Not used: these renderers drain with kWhatDrainOutput alone.
    void onPostDrainOutput(const sp<AMessage>& msg) override;
    void onSetPlaybackRange(bool enable, int64_t startUs, int64_t endUs) override;

    // Hooks of the drain.
    // A drain message of another generation (nothing happens).
    virtual void onStaleDrain(int32_t generation);
    // true (logged): no pass runs now (paused, sync-blocked, ...).
    virtual bool drainSuspended() = 0;
    // Writes output until the sink is full: OK, or the generator's status.
    virtual status_t drainOutput() = 0;
    // After a pass that filled the sink: when the next one is due.
    virtual int64_t nextDrainDelayUs() = 0;
    // The end of the range: the real time until its audio has been heard.
    virtual int64_t rangeEndDelayUs() = 0;
    // The end of the stream (logged with *delayUs): the real time until its audio has been heard; false
    // when the end waits (the subclass has posted the next drain itself).
    virtual bool streamEndDelayUs(int64_t* delayUs) = 0;
    virtual void onPollingAudioStarted(const sp<AMessage>& msg) = 0;

    // The clock at rate 0 until the sink plays past audioOutUs: posts the first poll of a start.
    void startPollingAudio(int64_t audioOutUs);
    // One poll (pollPcmAudioStarted); keeps mPollingAudioStarted.
    PcmPollResult pollAudioStarted(const sp<AMessage>& msg, int64_t* playedOutUs);
    // Pauses the sink (and holds the clock when holdClock); later drain messages are stale.
    void pauseAudioSink(bool holdClock);
    void postDrainOutputMessage(int64_t delayUs);

    // --- Renderer looper only.
    sp<AudioOutput> mAudioSink;
    bool mPollingAudioStarted = false;  // a kWhatPollingAudioStarted is in flight
    bool mAudioEOS = false;             // end of stream (or of range) reached; cleared by a flush
    int32_t mEOSGeneration = -1;        // the drain generation whose end was already posted
    const char* const mLogTag;

private:
    void onAudioEOS(const sp<AMessage>& msg);
};

}  // namespace android
