// AudioDevice: the knobs of the host's virtual audio device, the track factory tests hook, and the
// totals over every track it has played.
//
// Knobs are read when a track is made (change them before the player opens its sink); all of them are
// thread-safe. reset() restores the defaults below, drops the factory and clears the totals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class CaptureFile;
class VirtualAudioTrack;
struct AudioTrackConfig;

struct AudioDeviceTotals {
    uint32_t tracksCreated = 0;
    uint64_t bytesWritten = 0;  // accepted from write() and callbacks
    uint64_t framesPlayed = 0;  // PCM frames the device consumed
    uint64_t bytesPlayed = 0;   // compressed bytes the device consumed
    uint32_t underruns = 0;
};

struct AudioDevice {
    // Defaults.
    static constexpr uint32_t kDefaultOutputSampleRate = 48000;
    static constexpr size_t kDefaultOutputFrameCount = 960;  // one mixer period: 20 ms
    static constexpr uint32_t kDefaultLatencyMs = 20;        // from the device taking a frame to hearing it
    static constexpr uint32_t kDefaultOffloadBitRate = 128000;  // for offload information without a bit rate
    static constexpr size_t kDefaultOffloadBufferBytes = 32768;

    // The mixer output that AudioSystem reports for every stream type.
    static void setOutput(uint32_t sampleRate, size_t frameCount);
    static uint32_t outputSampleRate();
    static size_t outputFrameCount();
    // A non-OK status makes AudioSystem's output queries fail with it.
    static void setOutputQueryResult(status_t result);
    static status_t outputQueryResult();

    static void setLatencyMs(uint32_t latencyMs);
    static uint32_t latencyMs();

    // Compressed offload (AAC, MP3) is refused unless enabled; canOffloadStream follows this knob.
    static void setOffloadSupported(bool supported);
    static bool offloadSupported();
    static void setDefaultOffloadBitRate(uint32_t bitsPerSecond);
    static uint32_t defaultOffloadBitRate();

    // Fast mode: tracks take data as fast as it comes (whatever is queued plays at once, no latency)
    // instead of in real time.
    static void setFastMode(bool fast);
    static bool fastMode();

    // WAV capture of what PCM tracks play (volume applied). The first track made after this call writes
    // path, later ones path with "-2", "-3", ... before its extension. "" turns capture off.
    static void setCapturePath(const std::string& path);
    // The path the next PCM track will write, or "".
    static std::string nextCapturePath();

    // One WAV of what every PCM track plays (volume applied), in the order played, whatever tracks come
    // and go (see CaptureFile: the first sound sets its format, later tracks are converted to it). Made
    // for one player at a time; it goes beside the per-track files above. Closes the file set before,
    // then creates path at once (false, with *error, when it cannot); "" only closes, as reset() does.
    // Tracks made while it is set write to it.
    static bool setContinuousCapture(const std::string& path, std::string* error = nullptr);
    static sp<CaptureFile> continuousCapture();

    // Test seam: every new AudioTrack gets its device-side track from this factory (it may script the
    // track, keep a reference, or return a subclass). An empty factory restores the default.
    typedef std::function<sp<VirtualAudioTrack>(const AudioTrackConfig&)> TrackFactory;
    static void setTrackFactory(TrackFactory factory);

    // The most recently made track while it lives, else null.
    static sp<VirtualAudioTrack> lastTrack();
    static AudioDeviceTotals totals();

    static void reset();

    // Used by the tracks.
    static sp<VirtualAudioTrack> makeTrack(const AudioTrackConfig& config);
    static std::string takeCapturePath();
    static void addTotals(uint64_t bytesWritten, uint64_t framesPlayed, uint64_t bytesPlayed, uint32_t underruns);
};

}  // namespace android
