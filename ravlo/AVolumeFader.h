// AVolumeFader: fades background music in after the start of its window and out before its end.
//
// Runs on its own looper "VolumeFader" (made by init). Borrows the player's AClock (read for the media
// time at every poll) and the music renderer's AudioOutput (whose volume it sets); both are shared
// with the renderers and take their own locks. The operations below may be called from any thread and
// only post to the fader.
#pragma once

#include <cstdint>

#include <foundation/AHandler.h>
#include <foundation/AMessage.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

struct AClock;
struct AudioOutput;

struct AVolumeFader : public AHandler {
    enum {
        kFaderModeMute = 0,       // volume 0, no fading
        kFaderModeFadeOut = 1,    // full volume, fade out before the window end
        kFaderModeFadeInOut = 2,  // fade in after the window start, fade out before its end
    };

    enum {
        kWhatUpdatePlaybackRange = 'upRa',  // {"startTimeUs", "endTimeUs" int64; -1 keeps the edge}
        kWhatUpdateFaderMode = 'upMo',      // {"mode" int32}
        kWhatStart = 'strt',                // {}
        kWhatPause = 'paus',                // {}
        kWhatFlush = 'flus',                // {}
        kWhatPollingTimeUs = 'potu',        // {"generation" int32}
    };

    AVolumeFader(const sp<AClock>& clock, const sp<AudioOutput>& sink, int64_t startTimeUs, int64_t endTimeUs,
                 int64_t fadeDurationUs, int mode);

    // Creates and starts "VolumeFader" and registers the fader on it.
    status_t init();

    void start() { (new AMessage(kWhatStart, this))->post(); }
    void pause() { (new AMessage(kWhatPause, this))->post(); }
    void flush() { (new AMessage(kWhatFlush, this))->post(); }

    status_t updatePlaybackRange(int64_t startUs, int64_t endUs) {
        sp<AMessage> msg = new AMessage(kWhatUpdatePlaybackRange, this);
        msg->setInt64("startTimeUs", startUs);
        msg->setInt64("endTimeUs", endUs);
        msg->post();
        return OK;
    }
    status_t updateRangeStartTimeUs(int64_t startUs) { return updatePlaybackRange(startUs, -1); }
    status_t updateRangeEndTimeUs(int64_t endUs) { return updatePlaybackRange(-1, endUs); }
    status_t updateFaderMode(int mode) {
        sp<AMessage> msg = new AMessage(kWhatUpdateFaderMode, this);
        msg->setInt32("mode", mode);
        msg->post();
        return OK;
    }

protected:
    ~AVolumeFader() override;
    void onMessageReceived(const sp<AMessage>& msg) override;

private:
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
