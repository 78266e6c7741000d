// Test doubles and harnesses of the offload renderer.
//
// - ScriptedGenerator: stands in for the pass-through generator under the renderer: the test queues
//   'bufC' items; items posted back and the seeks the renderer asks for are recorded.
// - ManualTrack: a device-side offload track that records the control calls and never plays, so that a
//   test drives the fill callback itself.
// - TrackRecorder: a track factory that keeps every track made, manual ones or tracks that record the
//   bytes their callback hands them, in order.
// - Pipeline: the whole offloaded path over the virtual device, its renderer made by the renderer factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <audio/AudioDevice.h>
#include <audio/VirtualAudioTrack.h>

#include "OffloadTestSupport.h"
#include "inputreader/InputReader.h"
#include "outputgenerator/OutputGenerator.h"
#include "services/AClock.h"
#include "services/AudioOutput.h"
#include "renderer/OffloadAudioRenderer.h"

namespace android {
namespace offloadtest {

struct ScriptedGenerator : public OutputGenerator {
    enum { kWhatBufferConsumed = 'bufC' };

    struct Returned {
        int32_t size;
        int64_t timeUs;  // -1: none
    };

    ScriptedGenerator();

    // Queues a data item of `size` bytes (pattern of unit `unitIndex`) at timeUs (-1: none).
    void pushData(size_t size, int64_t timeUs, size_t unitIndex = 0);
    void pushEos();
    // An item that holds no data (no "buffer"), as no generator should queue.
    void pushWithoutData();
    size_t queued();

    std::vector<Returned> returned() const;
    bool waitReturned(size_t n, int64_t timeoutUs = kWaitUs);
    // "return <size>" for an item posted back, "seek <time> <frame type>", in the order they came.
    std::vector<std::string> events() const;
    int32_t starts() const;

protected:
    void onMessageReceived(const sp<AMessage>& msg) override;
    status_t onInit(bool) override { return OK; }
    void onStart() override;
    void onPause() override {}
    void onSeek(int64_t seekTimeUs, ravlo_frame_type type) override;
    void onReset() override;
    void onFlush() override {}
    void onSetParameters(const sp<AMessage>&) override {}
    void onRequestOutputBuffer() override {}

private:
    mutable Mutex mLock;
    Condition mCond;
    std::vector<Returned> mReturned;
    std::vector<std::string> mEvents;
    int32_t mStarts = 0;
};

// Records start, pause, flush and stop, and never plays: the fill callback is the test's to call.
class ManualTrack : public VirtualAudioTrack {
public:
    explicit ManualTrack(const AudioTrackConfig& config) : VirtualAudioTrack(config) {}

    status_t start() override;
    void stop() override;
    void pause() override;
    void flush() override;

    std::vector<std::string> calls() const;
    void clearCalls();

private:
    void record(const char* call);

    mutable Mutex mCallLock;
    std::vector<std::string> mCalls;
};

// Installs a track factory; tracks made are kept (so a test reads them after they closed).
struct TrackRecorder {
    enum Kind { kManual, kCapture };
    explicit TrackRecorder(Kind kind);
    ~TrackRecorder();

    size_t tracksMade() const;
    sp<VirtualAudioTrack> track(size_t index) const;
    sp<ManualTrack> manual(size_t index) const;
    // Bytes the callback handed to track `index`, in order.
    std::string captured(size_t index) const;

    struct Capture;

private:
    const Kind mKind;
    mutable Mutex mLock;
    std::vector<sp<VirtualAudioTrack>> mTracks;
    std::vector<std::shared_ptr<Capture>> mCaptures;
};

// A fresh virtual device (offload allowed) for one test; reset again when the test ends. Declare it
// before anything that makes tracks.
struct FreshDevice {
    FreshDevice() {
        AudioDevice::reset();
        AudioDevice::setOffloadSupported(true);
    }
    ~FreshDevice() { AudioDevice::reset(); }
};

// The whole offloaded path over the virtual device: an audio reader over `source`, the pass-through
// generator, the renderer on its "AudioRenderer" looper with a clock, the player's sink and a tap for
// its reports. Tracks capture what their callback hands them.
struct Pipeline {
    FreshDevice device;
    TrackRecorder tracks{TrackRecorder::kCapture};
    sp<IMediaSource> source;
    sp<InputReader> reader;
    sp<OutputGenerator> generator;
    sp<AClock> clock;
    sp<AudioOutput> sink;
    sp<NotificationTap> tap;
    sp<ALooper> looper;
    sp<OffloadAudioRenderer> renderer;

    // fast: the device takes data as fast as it comes.
    Pipeline(const sp<IMediaSource>& source, const sp<AMessage>& format, bool fast);
    ~Pipeline();

    void sync() { Barrier::Sync(looper); }
    sp<VirtualAudioTrack> track() { return tracks.track(tracks.tracksMade() - 1); }
    std::string captured() { return tracks.captured(tracks.tracksMade() - 1); }
};

// The audio track of a test recording and its format message; null when it cannot be opened.
sp<IMediaSource> openFixtureAudio(const char* name, sp<AMessage>* format);
// Every access unit of that track back to back, read straight from a fresh source.
std::string fixtureAudioBytes(const char* name);

}  // namespace offloadtest

// Reaches into the renderer: a shorter pause time-out, the wake lock's count.
struct OffloadAudioRendererTestPeer {
    // Before the renderer is registered on its looper.
    static void setPauseTimeoutUs(const sp<OffloadAudioRenderer>& renderer, int64_t timeoutUs) {
        renderer->mPauseTimeoutUs = timeoutUs;
    }
    static int32_t wakeLockCount(const sp<OffloadAudioRenderer>& renderer) { return renderer->mWakeLock->count(); }
};

}  // namespace android
