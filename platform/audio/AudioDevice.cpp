// Holds the settings, capture targets, track factory and totals of the virtual audio device in one
// process-wide state behind a single mutex. Setters and getters lock it briefly and work on
// values, so a change affects whoever reads it next. makeTrack turns a configuration into a track,
// through the factory if one is set, and records it. File work and the factory call happen outside
// the lock, because the mutex is not recursive and those calls may come back here.
#define LOG_TAG "AudioDevice"

#include <audio/AudioDevice.h>

#include <mutex>

#include <audio/CaptureFile.h>
#include <audio/VirtualAudioTrack.h>
#include <log/log.h>

namespace android {

namespace {

struct DeviceState {
    std::mutex lock;
    uint32_t outputSampleRate = AudioDevice::kDefaultOutputSampleRate;
    size_t outputFrameCount = AudioDevice::kDefaultOutputFrameCount;
    status_t outputQueryResult = OK;
    uint32_t latencyMs = AudioDevice::kDefaultLatencyMs;
    bool offloadSupported = false;
    uint32_t defaultOffloadBitRate = AudioDevice::kDefaultOffloadBitRate;
    bool fastMode = false;
    std::string capturePath;
    uint32_t captureIndex = 1;
    sp<CaptureFile> continuousCapture;
    AudioDevice::TrackFactory factory;
    // Weak, so the device never prolongs the life of a track; continuousCapture above is a strong
    // reference and does keep its file alive.
    wp<VirtualAudioTrack> lastTrack;
    AudioDeviceTotals totals;
};

// The initialization of a local static is thread-safe, so concurrent first calls build one state.
// Callers take its lock themselves.
DeviceState& device() {
    static DeviceState* state = new DeviceState();  // never destroyed: tracks may die during exit
    return *state;
}

// Index 2 turns "/a/out.wav" into "/a/out-2.wav", while 0 and 1 leave the path alone. A dot before
// the last slash belongs to a directory, so "/a.b/out" with index 3 becomes "/a.b/out-3".
std::string numberedPath(const std::string& path, uint32_t index) {
    if (index <= 1) return path;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const std::string suffix = "-" + std::to_string(index);
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + suffix;
    return path.substr(0, dot) + suffix + path.substr(dot);
}

}  // namespace

// Both values change under one lock, but each getter locks separately; make the change before a
// reader fetches the pair.
void AudioDevice::setOutput(uint32_t sampleRate, size_t frameCount) {
    std::lock_guard<std::mutex> l(device().lock);
    device().outputSampleRate = sampleRate;
    device().outputFrameCount = frameCount;
}

uint32_t AudioDevice::outputSampleRate() {
    std::lock_guard<std::mutex> l(device().lock);
    return device().outputSampleRate;
}

size_t AudioDevice::outputFrameCount() {
    std::lock_guard<std::mutex> l(device().lock);
    return device().outputFrameCount;
}

void AudioDevice::setOutputQueryResult(status_t result) {
    std::lock_guard<std::mutex> l(device().lock);
    device().outputQueryResult = result;
}

status_t AudioDevice::outputQueryResult() {
    std::lock_guard<std::mutex> l(device().lock);
    return device().outputQueryResult;
}

void AudioDevice::setLatencyMs(uint32_t latencyMs) {
    std::lock_guard<std::mutex> l(device().lock);
    device().latencyMs = latencyMs;
}

uint32_t AudioDevice::latencyMs() {
    std::lock_guard<std::mutex> l(device().lock);
    return device().latencyMs;
}

void AudioDevice::setOffloadSupported(bool supported) {
    std::lock_guard<std::mutex> l(device().lock);
    device().offloadSupported = supported;
}

bool AudioDevice::offloadSupported() {
    std::lock_guard<std::mutex> l(device().lock);
    return device().offloadSupported;
}

void AudioDevice::setDefaultOffloadBitRate(uint32_t bitsPerSecond) {
    std::lock_guard<std::mutex> l(device().lock);
    // Zero selects the default, so the stored rate is never 0 and can be used as a divisor.
    device().defaultOffloadBitRate = bitsPerSecond > 0 ? bitsPerSecond : kDefaultOffloadBitRate;
}

uint32_t AudioDevice::defaultOffloadBitRate() {
    std::lock_guard<std::mutex> l(device().lock);
    return device().defaultOffloadBitRate;
}

void AudioDevice::setFastMode(bool fast) {
    std::lock_guard<std::mutex> l(device().lock);
    device().fastMode = fast;
}

bool AudioDevice::fastMode() {
    std::lock_guard<std::mutex> l(device().lock);
    return device().fastMode;
}

void AudioDevice::setCapturePath(const std::string& path) {
    std::lock_guard<std::mutex> l(device().lock);
    device().capturePath = path;
    // Numbering restarts with each call, even for the same path, so the next track gets the plain
    // name again.
    device().captureIndex = 1;
}

// Only looks ahead: the index stays, and repeated calls give the same name until takeCapturePath
// runs.
std::string AudioDevice::nextCapturePath() {
    std::lock_guard<std::mutex> l(device().lock);
    if (device().capturePath.empty()) return std::string();
    return numberedPath(device().capturePath, device().captureIndex);
}

std::string AudioDevice::takeCapturePath() {
    std::lock_guard<std::mutex> l(device().lock);
    if (device().capturePath.empty()) return std::string();
    // The increment comes after use: for "out.wav" successive calls give "out.wav", "out-2.wav"
    // and "out-3.wav". With capture off the index does not move.
    return numberedPath(device().capturePath, device().captureIndex++);
}

// The old file is detached under the lock but closed outside it. From then until the new file is
// stored, continuousCapture() returns null, and it stays null if creation fails: the previous
// capture is not restored.
bool AudioDevice::setContinuousCapture(const std::string& path, std::string* error) {
    sp<CaptureFile> old;
    {
        std::lock_guard<std::mutex> l(device().lock);
        old = device().continuousCapture;
        device().continuousCapture.clear();
    }
    if (old != nullptr) old->close();  // first (it may be the same path); tracks that hold it write no more
    if (path.empty()) return true;
    sp<CaptureFile> file = CaptureFile::create(path, error);
    if (file == nullptr) return false;
    std::lock_guard<std::mutex> l(device().lock);
    device().continuousCapture = file;
    return true;
}

sp<CaptureFile> AudioDevice::continuousCapture() {
    std::lock_guard<std::mutex> l(device().lock);
    // Returns a strong reference, so the object outlives its replacement here for as long as a
    // track holds it.
    return device().continuousCapture;
}

void AudioDevice::setTrackFactory(TrackFactory factory) {
    std::lock_guard<std::mutex> l(device().lock);
    device().factory = std::move(factory);
}

sp<VirtualAudioTrack> AudioDevice::lastTrack() {
    std::lock_guard<std::mutex> l(device().lock);
    // promote() gives null once the last strong reference to the track is gone.
    return device().lastTrack.promote();
}

AudioDeviceTotals AudioDevice::totals() {
    std::lock_guard<std::mutex> l(device().lock);
    return device().totals;
}

// The arguments are added to the sums, so a track must pass amounts it has not reported before.
// One lock covers all four, and totals() never sees half an update.
void AudioDevice::addTotals(uint64_t bytesWritten, uint64_t framesPlayed, uint64_t bytesPlayed, uint32_t underruns) {
    std::lock_guard<std::mutex> l(device().lock);
    AudioDeviceTotals& t = device().totals;
    t.bytesWritten += bytesWritten;
    t.framesPlayed += framesPlayed;
    t.bytesPlayed += bytesPlayed;
    t.underruns += underruns;
}

// Works on its own copy of the factory, so replacing the factory meanwhile does not disturb the
// call. When a factory returns null, the caller still gets a track object, one marked NO_INIT, and
// that track also counts in tracksCreated and becomes lastTrack.
sp<VirtualAudioTrack> AudioDevice::makeTrack(const AudioTrackConfig& config) {
    TrackFactory factory;
    {
        std::lock_guard<std::mutex> l(device().lock);
        factory = device().factory;
    }
    // The factory runs unlocked: it may read the knobs or build tracks of its own.
    sp<VirtualAudioTrack> track = factory ? factory(config) : nullptr;
    if (track == nullptr) {
        track = new VirtualAudioTrack(config);
        if (factory) {
            ALOGE("track factory made no track; the track fails its init check");
            track->setInitCheckResult(NO_INIT);
        }
    }
    std::lock_guard<std::mutex> l(device().lock);
    device().lastTrack = track;
    ++device().totals.tracksCreated;
    return track;
}

void AudioDevice::reset() {
    // Must come before the lock is taken: setContinuousCapture locks the same mutex, and a second
    // lock on this thread would deadlock.
    setContinuousCapture("");
    DeviceState& d = device();
    std::lock_guard<std::mutex> l(d.lock);
    // These values repeat the initializers of DeviceState; a new setting has to be added in both
    // places.
    d.outputSampleRate = kDefaultOutputSampleRate;
    d.outputFrameCount = kDefaultOutputFrameCount;
    d.outputQueryResult = OK;
    d.latencyMs = kDefaultLatencyMs;
    d.offloadSupported = false;
    d.defaultOffloadBitRate = kDefaultOffloadBitRate;
    d.fastMode = false;
    d.capturePath.clear();
    d.captureIndex = 1;
    d.factory = nullptr;
    d.lastTrack.clear();
    // Tracks that are still alive are not stopped, and whatever they report from here on counts
    // toward the new totals.
    d.totals = AudioDeviceTotals();
}

}  // namespace android
