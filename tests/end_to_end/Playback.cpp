#include "end_to_end/Playback.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <audio/AudioDevice.h>
#include <gui/DisplayedFrame.h>

namespace android {
namespace e2e {

namespace {

// The position of hash in hashes, or -1.
int indexOf(const std::vector<std::string>& hashes, const std::string& hash) {
    const auto it = std::find(hashes.begin(), hashes.end(), hash);
    return it != hashes.end() ? static_cast<int>(it - hashes.begin()) : -1;
}

}  // namespace

Reference Reference::of(const std::string& mp4Path) {
    Reference r;
    const test::FrameMd5 file = test::readFrameMd5(mp4Path);
    r.sampleRate = file.sampleRate;
    for (const test::FrameMd5::Frame& f : file.frames) {
        const size_t stream = static_cast<size_t>(f.stream);
        if (stream >= file.mediaTypes.size()) continue;
        if (file.mediaTypes[stream] == "video") {
            r.video.push_back(f.hash);
            const auto tb = stream < file.timeBases.size() ? file.timeBases[stream] : std::make_pair(int64_t(1), int64_t(1));
            r.videoTimeUs.push_back(f.pts * tb.first * 1000000 / tb.second);
        } else {
            r.audio.push_back(f.hash);
            r.audioBytes.push_back(f.size);
        }
    }
    return r;
}

std::string Reference::compareSound(const std::vector<uint8_t>& pcm) const {
    size_t total = 0;
    for (size_t bytes : audioBytes) {
        total += bytes;
    }
    size_t at = 0;
    for (size_t k = 0; k < audio.size(); ++k) {
        if (at + audioBytes[k] > pcm.size()) {
            return "the sound ends in frame " + std::to_string(k) + ": " + std::to_string(pcm.size()) + " bytes of " +
                   std::to_string(total);
        }
        if (test::md5Hex(&pcm[at], audioBytes[k]) != audio[k]) {
            return "frame " + std::to_string(k) + " (at byte " + std::to_string(at) + ") differs";
        }
        at += audioBytes[k];
    }
    if (pcm.size() != total) {
        return std::to_string(pcm.size() - total) + " bytes after the reference's " + std::to_string(total);
    }
    return "";
}

Playback::Playback(const std::string& path, const PlaybackOptions& options)
    : mRecording(Recording::file(path)), mOptions(options) {
    DisplayConsumer::Options display;
    display.keepFrames = true;
    display.keepPixels = true;
    display.maxKeptFrames = 1000;
    sp<IGraphicBufferProducer> producer;
    mDisplay = DisplayConsumer::create(display, &producer);
    if (options.captureSound) {
        char name[] = "/tmp/ravlo-e2e-sound-XXXXXX";
        const int fd = mkstemp(name);
        close(fd);
        mSoundPath = name;
    }
    AudioDevice::setCapturePath(mSoundPath);
    mWrapper = new RavloWrapper;
    mEvents = new EventLog;
    mWrapper->setListener(mEvents);
    if (options.surface) {
        EXPECT_EQ(OK, mWrapper->setVideoSurfaceTexture(producer, 0));
    }
    if (options.excludeAudio) {
        Parcel exclude;
        exclude.writeInt32(1);
        EXPECT_EQ(OK, mWrapper->setParameter(EXCLUDE_AUDIO_TRACK, exclude));
    }
}

Playback::~Playback() {
    finish();
    if (!mSoundPath.empty()) {
        unlink(mSoundPath.c_str());
    }
}

bool Playback::prepare() {
    EXPECT_EQ(OK, mWrapper->init(mRecording->fd(), 0, mRecording->length()));
    if (!mEvents->waitForAny({MEDIA_PREPARED, MEDIA_ERROR})) {
        return false;
    }
    return mEvents->count(MEDIA_PREPARED) == 1 && mEvents->count(MEDIA_ERROR) == 0;
}

bool Playback::playToEnd(int timeoutMs) {
    mStartUs = ALooper::GetNowUs();
    EXPECT_EQ(OK, mWrapper->start());
    if (!mEvents->waitForAny({MEDIA_PLAYBACK_COMPLETE, MEDIA_ERROR}, timeoutMs)) {
        return false;
    }
    return mEvents->count(MEDIA_ERROR) == 0;
}

void Playback::finish() {
    if (mWrapper != nullptr) {
        mWrapper->reset();
        mWrapper.clear();
        AudioDevice::setCapturePath("");
    }
    if (mDisplay != nullptr) {
        mDisplay->stop();
    }
}

std::vector<int> Playback::shownFrames(const Reference& reference) const {
    std::vector<int> out;
    for (const FrameRecord& r : mDisplay->frames()) {
        if (r.dropped) {
            continue;
        }
        I420Image image;
        if (!toDisplayedI420(r.source(), r.crop, r.transform, &image)) {
            out.push_back(-1);
            continue;
        }
        const std::string hash = test::md5Hex(image.data.data(), image.data.size());
        out.push_back(indexOf(reference.video, hash));
    }
    return out;
}

std::vector<uint8_t> wavData(const std::vector<uint8_t>& wav, uint32_t* channels) {
    // RIFF header: "fmt " at 12 (channels at 22), then chunks until "data".
    if (wav.size() < 44 || memcmp(wav.data(), "RIFF", 4) != 0) {
        return {};
    }
    if (channels != nullptr) {
        *channels = wav[22] | (wav[23] << 8);
    }
    size_t offset = 12;
    while (offset + 8 <= wav.size()) {
        const uint32_t size = wav[offset + 4] | (wav[offset + 5] << 8) | (wav[offset + 6] << 16) |
                              (uint32_t(wav[offset + 7]) << 24);
        if (memcmp(&wav[offset], "data", 4) == 0) {
            const size_t end = std::min(wav.size(), offset + 8 + size_t(size));
            return std::vector<uint8_t>(wav.begin() + offset + 8, wav.begin() + end);
        }
        offset += 8 + size;
    }
    return {};
}

std::vector<uint8_t> Playback::sound(uint32_t* channels) const {
    return mSoundPath.empty() ? std::vector<uint8_t>() : wavData(test::readFile(mSoundPath), channels);
}

std::vector<int> Playback::soundUnits(const Reference& reference) const {
    uint32_t channels = 0;
    const std::vector<uint8_t> pcm = sound(&channels);
    const size_t unit = 1024 * 2 * std::max<uint32_t>(channels, 1);
    std::vector<int> out;
    for (size_t offset = 0; offset + unit <= pcm.size(); offset += unit) {
        out.push_back(indexOf(reference.audio, test::md5Hex(&pcm[offset], unit)));
    }
    return out;
}

}  // namespace e2e
}  // namespace android
