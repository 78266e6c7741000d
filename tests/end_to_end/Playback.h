// A recording played through the facade onto the virtual display and audio device, in real time, with
// what reached them: the shown frames (pixels kept), the captured sound, the listener's events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gui/DisplayConsumer.h>

#include "end_to_end/EndToEndSupport.h"
#include "interface/RavloWrapper.h"

namespace android {
namespace e2e {

// The per-frame MD5s of a recording's reference decode (X.framemd5 beside X.mp4): the pictures with
// their presentation times, and the sound in the frames of the decoder (1024 samples, but the first one
// after an encoder delay that ends inside a unit) from the end of the delay on.
struct Reference {
    std::vector<std::string> video;
    std::vector<int64_t> videoTimeUs;
    std::vector<std::string> audio;
    std::vector<size_t> audioBytes;  // of each audio frame
    uint32_t sampleRate = 0;
    static Reference of(const std::string& mp4Path);

    // "" when pcm (16-bit PCM) is the reference's sound sample for sample, no more and no less; else
    // where it differs.
    std::string compareSound(const std::vector<uint8_t>& pcm) const;
};

std::string md5(const uint8_t* data, size_t size);
// The samples of a WAV file (16-bit PCM) and its channel count; empty when it is none.
std::vector<uint8_t> wavData(const std::vector<uint8_t>& wav, uint32_t* channels = nullptr);

struct PlaybackOptions {
    bool surface = true;
    bool excludeAudio = false;
    bool captureSound = true;
};

class Playback {
public:
    Playback(const std::string& path, const PlaybackOptions& options = PlaybackOptions());
    ~Playback();

    // Initialises; true at MEDIA_PREPARED (false at MEDIA_ERROR or after 10 s).
    bool prepare();
    // Starts and waits for MEDIA_PLAYBACK_COMPLETE (false at MEDIA_ERROR or after timeoutMs).
    bool playToEnd(int timeoutMs = 20000);
    // Resets and drops the player; the display and the capture are closed.
    void finish();

    // The reference frame index of every shown frame, in the order shown (-1 for a picture that is no
    // reference frame).
    std::vector<int> shownFrames(const Reference& reference) const;
    // The captured sound (16-bit PCM) and its channel count; empty without capture.
    std::vector<uint8_t> sound(uint32_t* channels = nullptr) const;
    // The reference unit index of every captured unit of 1024 samples, in order (-1: no reference unit).
    std::vector<int> soundUnits(const Reference& reference) const;

    const sp<RavloWrapper>& wrapper() const { return mWrapper; }
    const sp<EventLog>& events() const { return mEvents; }
    const sp<DisplayConsumer>& display() const { return mDisplay; }
    int64_t startUs() const { return mStartUs; }

private:
    std::unique_ptr<Recording> mRecording;
    PlaybackOptions mOptions;
    sp<RavloWrapper> mWrapper;
    sp<EventLog> mEvents;
    sp<DisplayConsumer> mDisplay;
    std::string mSoundPath;
    int64_t mStartUs = -1;
};

}  // namespace e2e
}  // namespace android
