// One audio renderer under test, as the engine would hold it: on its own "AudioRenderer" looper, with the
// player's clock and sink (over the virtual audio device, capturing what it plays to a WAV file) and a
// listener standing in for the engine, which records every renderer notification with its arrival time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <audio/AudioDevice.h>
#include <audio/VirtualAudioTrack.h>
#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

#include "services/AClock.h"
#include "services/AudioOutput.h"
#include "renderer/Renderer.h"

namespace android {

// Stands in for the engine's side of the renderer notifications (message 16 with "r-id").
struct EngineListener : public AHandler {
    enum { kWhatAudioNotify = 16 };

    struct Note {
        int32_t what;
        int64_t atUs;
        sp<AMessage> msg;
    };

    // The first notification with this "what" not yet taken, waiting up to timeoutUs; false on time-out.
    bool waitFor(int32_t what, int64_t timeoutUs, Note* note = nullptr);
    size_t count(int32_t what);
    std::vector<Note> notes();

protected:
    ~EngineListener() override = default;
    void onMessageReceived(const sp<AMessage>& msg) override;

private:
    Mutex mLock;
    Condition mCondition;
    std::vector<Note> mNotes;
    std::vector<bool> mTaken;
};

struct RendererHarness {
    typedef std::function<sp<Renderer>(const sp<AMessage>& notify, const sp<AMessage>& format)> Factory;

    // The device knobs are reset; the next track captures to a file of this test's own.
    RendererHarness();
    ~RendererHarness();

    // A stereo 16-bit track format.
    static sp<AMessage> PcmFormat(int32_t sampleRate = 44100, int32_t channels = 2, int64_t durationUs = -1);

    // Builds the renderer, registers it on its looper and initialises it; the result of Renderer::init.
    status_t install(const Factory& factory, const sp<AMessage>& format = PcmFormat());

    // Every frame the device played (4 bytes each), read from the capture once the sink is closed.
    std::vector<uint32_t> playedFrames();
    // Stops the renderer's looper and releases the renderer (its generator is reset).
    void releaseRenderer();

    sp<VirtualAudioTrack> track() const { return AudioDevice::lastTrack(); }
    int64_t playedOutUs() const { return sink->getPlayedOutDurationUs(ALooper::GetNowUs()); }
    // The clock's media time now, -1 when it is not anchored.
    int64_t clockUs() const;
    // Waits until cond holds, checking every 2 ms; false on time-out.
    static bool waitUntil(const std::function<bool()>& cond, int64_t timeoutUs);

    sp<AudioOutput> sink;
    sp<AClock> clock;
    sp<EngineListener> listener;
    sp<ALooper> looper;
    sp<Renderer> renderer;
    std::string capturePath;

private:
    sp<ALooper> mListenerLooper;
};

}  // namespace android
