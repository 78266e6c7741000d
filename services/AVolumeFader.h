// AVolumeFader: fades background music in after the start of its window and out before its end.
//
// Runs on its own looper "VolumeFader" (made by init). Borrows the player's AClock (read for the media
// time at every poll) and the music renderer's AudioOutput, whose fade volume it holds from construction
// to destruction (the caller's own volume stays the sink's: the music plays at the caller's volume times
// the fade volume, and the caller's volume alone once the fader is gone). Both are shared with the
// renderers and take their own locks. The operations below may be called from any thread and only post
// to the fader.
//
// Works by polling: each step reads the media time and moves the volume one step of 0.1 towards where it
// should be; at most one poll is outstanding, and a flush (seek) stamps a new generation.
#pragma once

#include <cstdint>

#include <foundation/AHandler.h>
#include <foundation/AMessage.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

struct AClock;
struct ALooper;
struct AudioOutput;

struct AVolumeFader : public AHandler {
    enum {
        kFaderModeMute = 0,       // volume 0, no fading
        kFaderModeFadeOut = 1,    // full volume, fade out before the window end
        kFaderModeFadeInOut = 2,  // fade in after the window start, fade out before its end
    };

    enum {
        kWhatUpdatePlaybackRange = 'upRa',  // {"startTimeUs", "endTimeUs" int64; negative keeps the edge}
        kWhatUpdateFaderMode = 'upMo',      // {"mode" int32}
        kWhatStart = 'strt',                // {}  unpauses and steps at once
        kWhatPause = 'paus',                // {}  the polling ends at the next poll
        kWhatFlush = 'flus',                // {}  volume reset for the mode, new generation
        kWhatPollingTimeUs = 'potu',        // {"generation" int32}
    };

    AVolumeFader(const sp<AClock>& clock, const sp<AudioOutput>& sink, int64_t startTimeUs, int64_t endTimeUs,
                 int64_t fadeDurationUs, int mode);

    // Creates and starts "VolumeFader" and registers the fader on it.
    status_t init();

    void start();
    void pause();
    void flush();
    status_t updatePlaybackRange(int64_t startUs, int64_t endUs);
    status_t updateRangeStartTimeUs(int64_t startUs);
    status_t updateRangeEndTimeUs(int64_t endUs);
    status_t updateFaderMode(int mode);

protected:
    ~AVolumeFader() override;
    void onMessageReceived(const sp<AMessage>& msg) override;

private:
    static constexpr int64_t kSteadyPollUs = 100000;     // outside the fades, and while the clock is unanchored
    static constexpr int64_t kGenerationRetryUs = 10000;  // a poll of an old generation comes back this soon
    static constexpr double kVolumeStep = 0.1;

    // One fade step at the current media time.
    void onVolumeFade();
    void onPollingTimeUs(const sp<AMessage>& msg);
    void onFlush();
    // Moves mVolume by delta (clamped to [0, 1]) and gives it to the sink.
    void stepVolume(double delta);
    void applyVolume(float volume);
    // Posts a poll after delayUs unless one is outstanding; a negative delay posts none.
    void schedulePolling(int64_t delayUs);
    // After a flush or a range change: an ended polling chain (faded out, or a stale poll) starts again.
    void resumePolling();

    // --- Immutable after construction.
    sp<AudioOutput> mAudioSink;
    sp<AClock> mClock;
    // --- "VolumeFader" looper only (the constructor sets the first volume).
    int32_t mGeneration = 0;
    int32_t mMode;
    int64_t mStartTimeUs;
    int64_t mEndTimeUs;
    int64_t mFadeDurationUs;
    float mVolume = 0.0f;
    bool mPaused = true;
    bool mPollingPending = false;
    sp<ALooper> mLooper;
};

}  // namespace android
