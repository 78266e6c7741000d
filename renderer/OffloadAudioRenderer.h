// OffloadAudioRenderer: plays a track's compressed audio by handing it to the audio hardware.
//
// Runs on an "AudioRenderer" looper of its own (the engine starts it at priority 0). Owns its generator,
// a PassThroughOutputGenerator, and the generator's looper through Renderer; borrows the player's sink
// and clock. It opens the sink in compressed-offload callback mode, and the platform track then pulls
// data through AudioSinkCallback on its own thread: the fill copies the generator's kWhatBufferConsumed
// items into the track's buffer and posts each item back the moment it is fully copied. There is no drain
// cycle and no Renderer::Mode.
//
// Threads:
//   - the renderer's looper: every handler below, init, start, pause, seek, the polling, the tear-down;
//   - the platform audio callback thread: AudioSinkCallback, under the sink's callback lock. Besides
//     copying it only posts: items back to the generator, the stop request, the end of stream and the
//     tear-down request. It never takes a reference to the renderer (the templates below are made on the
//     looper), so a callback that runs while the renderer is being destroyed is harmless;
//   - the engine's looper: the public Renderer operations, which only post.
// mLock serialises the fill with the seek, the stop and the polling. Inside a fill the locks are taken
// in this order, each released before the next: mLock, then the generator's queue lock, the clock's lock,
// the sink's lock. The sink is never closed while mLock is held (close waits for a running callback).
//
// Clock: the fill sets the starting time from the first item after construction or a seek and re-anchors
// at that time plus the sink's played-out duration on every fill with data; the polling starts the clock
// (rate mSpeed) once the track buffer was filled once and the hardware reports played-out time; pause
// and seek hold it at rate 0.
//
// End of stream: the fill that meets the generator's end with data returns that data and marks the stop
// pending; the next fill (or that same one, when it copied nothing) posts kWhatOffloadStopAudioSink; the
// stop lets the track drain, and the track's stream-end event becomes 'rEos'. A seek cancels all of it:
// the pending stop, a stop request still queued, and a stream end from a stop made before the seek.
//
// Reports to the engine (besides the base's 'intC', 'sekC', 'rErr'): 'rEos' {"finalResult" -1011} and, at
// most once in the renderer's life, 'oaTD' {"reason" kDueToError | kDueToTimeout, "positionUs" the clock's
// media time} when offload cannot go on: the open fails, the track is torn down, a mode change or a
// playback range is asked for (error), or a pause outlasts kOffloadPauseTimeoutUs (timeout). A renderer
// torn down by the time-out that is started again opens its sink again.
#pragma once

#include <cstddef>
#include <cstdint>

#include <foundation/AMessage.h>
#include <foundation/AWakeLock.h>
#include <media/MetaData.h>
#include <utils/Mutex.h>

#include "services/AudioOutput.h"
#include "renderer/Renderer.h"

namespace android {

struct OffloadAudioRenderer : public Renderer {
    // Own messages, handled before the base table. The tear-down request to itself uses the code of the
    // tear-down report, Renderer::kWhatOffloadAudioTearDown 'oaTD' {"reason" int32}.
    enum {
        kWhatPollingAudioStarted = 'aOas',   // {"generation" int32}         until the hardware plays
        kWhatOffloadStopAudioSink = 'aOsa',  // {"stopGeneration" int32}     from the fill; stale after a seek
        kWhatOffloadPauseTimeout = 'aOpt',   // {"timeOutGeneration" int32}  stale after a start
    };

    static constexpr uint32_t kDefaultSinkFrameCount = 32768;     // bytes, before the first open
    static constexpr int64_t kPollingIntervalUs = 5000;
    static constexpr int64_t kOffloadPauseTimeoutUs = 10000000;
    static constexpr int64_t kSeekPauseWaitUs = 20000;            // the track ignores a flush while playing

    OffloadAudioRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock, const sp<AMessage>& notify,
                         const sp<AMessage>& inputFormat, const sp<AudioOutput>& sink);

    // The sink callback; cookie is the renderer. Runs on the platform audio callback thread.
    static size_t AudioSinkCallback(AudioOutput* sink, void* buffer, size_t size, void* cookie,
                                    AudioOutput::cb_event_t event);

protected:
    ~OffloadAudioRenderer() override;

    void onMessageReceived(const sp<AMessage>& msg) override;

    // Opens the sink; always 0 (a failed open asks for a tear-down instead).
    status_t onInit() override;
    void onStart() override;
    void onPause() override;
    // Always seeks the generator to the closest sync sample.
    void onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) override;
    void onDrainOutput(const sp<AMessage>& /*msg*/) override {}
    void onPostDrainOutput(const sp<AMessage>& /*msg*/) override {}
    // Offloaded audio plays forward only and without a range: both ask for a tear-down.
    void onSetRendererMode(ravlo_mode_type mode) override;
    void onSetPlaybackRange(bool enable, int64_t startUs, int64_t endUs) override;

private:
    friend struct OffloadAudioRendererTestPeer;

    // Opens the sink in offload mode and sends the hardware parameters; starts it unless paused. The
    // mapping's or the open's status (the sink is left closed then), else the start's.
    status_t onOffloadOpenAudioSink(const sp<AMessage>& format);
    void sendMetaInfo(const sp<AMessage>& format, const sp<MetaData>& meta);
    // Stops, flushes and closes the sink while this renderer has a track open on it.
    void closeAudioSink();

    // Callback thread, under mLock: the bytes written.
    size_t fillAudioBuffer(void* buffer, size_t size);
    // Callback thread: the track played out the end of the stream.
    void onStreamEnd();

    // Any thread: posts the tear-down request to the renderer itself.
    void notifyOffloadAudioTearDown(OffloadAudioTearDownReason reason);
    void onOffloadAudioTearDown(OffloadAudioTearDownReason reason);
    void onOffloadStopAudioSink(const sp<AMessage>& msg);
    void onPollingAudioStarted(const sp<AMessage>& msg);
    void postPollingAudioStarted(int64_t delayUs);
    void startOffloadAudioPauseTimeout();
    void cancelOffloadAudioPauseTimeout();
    void notifyOffloadEOS();

    // --- Immutable after construction.
    const sp<AudioOutput> mAudioSink;
    const sp<AWakeLock> mWakeLock;  // held while paused (its own lock)

    // --- Made by onInit, before the sink opens; then read-only, also on the callback thread.
    sp<AMessage> mStopRequest;      // kWhatOffloadStopAudioSink addressed to the renderer
    sp<AMessage> mTearDownRequest;  // kWhatOffloadAudioTearDown addressed to the renderer

    // --- Renderer looper only.
    int32_t mOffloadPauseTimeoutGeneration = 0;  // raised by every start
    bool mOffloadTornDown = false;               // the tear-down ran; never cleared
    bool mPollingAudioStarted = false;           // a kWhatPollingAudioStarted is in flight
    bool mTornDownByTimeout = false;             // the next start opens the sink again
    bool mSinkOpen = false;                      // this renderer has an offload track open on the sink
    int64_t mPauseTimeoutUs = kOffloadPauseTimeoutUs;

    // --- Guarded by mLock: the fill on the callback thread; the seek, the stop and the polling on the looper.
    Mutex mLock;
    uint32_t mSinkFrameCount = kDefaultSinkFrameCount;  // of the open track (one frame is one byte)
    bool mStopAudioSinkPending = false;  // the end was met in a fill that returned data
    int32_t mStopAudioSinkGeneration = 0;  // stamped into stop requests; raised by every seek
    bool mStreamEndExpected = false;       // the sink was stopped for the end of the stream since the last seek
    bool mFirstFillBuffer = true;          // the first fill of the renderer's life is still to come
    uint32_t mBytesHandedOver = 0;         // copied since construction or the last seek (wraps)
    int64_t mFirstMediaTimeUs = -1;        // "timeUs" of the first item since then; -1 none yet
    sp<AMessage> mPartialBuffer;           // an item partly copied; "cur-offset" int32 = bytes copied
};

}  // namespace android
