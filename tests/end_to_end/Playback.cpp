/*
 * Plays a recording through the wrapper into a display consumer and a captured audio device, then
 * identifies the output by MD5 against a reference list. The constructor connects display,
 * capture, wrapper and event log; after that the order is prepare, playToEnd, finish. Pictures are
 * hashed from the frames the display keeps, and sound from a temporary WAV file. The destructor
 * deletes that file, so results have to be read while the Playback exists.
 */
#include "end_to_end/Playback.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
}

#include <audio/AudioDevice.h>
#include <gui/DisplayedFrame.h>

namespace android {
namespace e2e {

namespace {

// The position of hash in hashes, or -1.
int indexOf(const std::vector<std::string>& hashes, const std::string& hash) {
    // The first match wins, so identical pictures all map to the lowest index: with hashes a, b,
    // b, both later frames give 1.
    const auto it = std::find(hashes.begin(), hashes.end(), hash);
    return it != hashes.end() ? static_cast<int>(it - hashes.begin()) : -1;
}

}  // namespace

std::string md5(const uint8_t* data, size_t size) {
    uint8_t digest[16];
    av_md5_sum(digest, data, size);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        // Writes two digits and a terminator, which the next pass overwrites; the last one lands
        // in hex[32].
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return hex;
}

Reference Reference::of(const std::string& mp4Path) {
    Reference r;
    // Swaps the last four characters, so X.mp4 becomes X.framemd5; the path must end in an
    // extension of that length.
    std::ifstream in(mp4Path.substr(0, mp4Path.size() - 4) + ".framemd5");
    EXPECT_TRUE(in.good()) << mp4Path;
    std::string line;
    std::vector<std::string> mediaTypes;  // of each stream, from "#media_type N: video"
    std::vector<std::pair<int64_t, int64_t>> timeBases;  // of each stream, from "#tb N: 1/30"
    while (std::getline(in, line)) {
        if (line.rfind("#media_type ", 0) == 0) {
            // N itself is not read: the position in the list serves as the stream index, so these
            // lines must come in stream order from 0.
            mediaTypes.push_back(line.substr(line.find(": ") + 2));
            continue;
        }
        if (line.rfind("#tb ", 0) == 0) {
            const std::string tb = line.substr(line.find(": ") + 2);
            // stoll stops at the slash, so "1/30" gives 1 and then 30.
            timeBases.emplace_back(std::stoll(tb), std::stoll(tb.substr(tb.find('/') + 1)));
            continue;
        }
        if (line.rfind("#sample_rate ", 0) == 0) {
            r.sampleRate = static_cast<uint32_t>(std::stoul(line.substr(line.find(": ") + 2)));
            continue;
        }
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string field;
        std::vector<std::string> f;
        while (std::getline(fields, field, ',')) {
            f.push_back(field.substr(field.find_first_not_of(' ')));
        }
        const size_t stream = f.empty() ? 0 : std::stoul(f[0]);
        // The fields are stream, dts, pts, duration, size and hash. Rows of a stream without a
        // media type line are skipped.
        if (f.size() == 6 && stream < mediaTypes.size()) {
            if (mediaTypes[stream] == "video") {
                r.video.push_back(f[5]);
                const auto tb = stream < timeBases.size() ? timeBases[stream] : std::make_pair(int64_t(1), int64_t(1));
                // Multiplies before dividing to keep the fraction: pts 1 at 1/30 gives 1000000 /
                // 30 = 33333, where dividing first would give 0.
                r.videoTimeUs.push_back(std::stoll(f[2]) * tb.first * 1000000 / tb.second);
            } else {
                r.audio.push_back(f[5]);
                r.audioBytes.push_back(std::stoul(f[4]));
            }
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
        // Checked before hashing so that md5 stays inside pcm. With two frames of 4096 bytes and
        // 6000 captured, frame 0 is compared and frame 1 is reported as the end.
        if (at + audioBytes[k] > pcm.size()) {
            return "the sound ends in frame " + std::to_string(k) + ": " + std::to_string(pcm.size()) + " bytes of " +
                   std::to_string(total);
        }
        if (md5(&pcm[at], audioBytes[k]) != audio[k]) {
            return "frame " + std::to_string(k) + " (at byte " + std::to_string(at) + ") differs";
        }
        at += audioBytes[k];
    }
    // Here pcm holds at least total bytes, so the subtraction below cannot wrap.
    if (pcm.size() != total) {
        return std::to_string(pcm.size() - total) + " bytes after the reference's " + std::to_string(total);
    }
    return "";
}

Playback::Playback(const std::string& path, const PlaybackOptions& options)
    : mRecording(Recording::file(path)), mOptions(options) {
    DisplayConsumer::Options display;
    display.keepFrames = true;
    // shownFrames hashes these pixels.
    display.keepPixels = true;
    display.maxKeptFrames = 1000;
    sp<IGraphicBufferProducer> producer;
    mDisplay = DisplayConsumer::create(display, &producer);
    if (options.captureSound) {
        // A writable array, because mkstemp puts the final name into it; only the name is needed
        // afterwards.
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
    // Counts both events, so an error logged beside MEDIA_PREPARED still fails.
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
    // The null test lets the destructor call this again after an explicit finish.
    if (mWrapper != nullptr) {
        mWrapper->reset();
        mWrapper.clear();
        AudioDevice::setCapturePath("");
    }
    // The display is stopped but not released, so its frames can still be read.
    if (mDisplay != nullptr) {
        mDisplay->stop();
    }
}

std::vector<int> Playback::shownFrames(const Reference& reference) const {
    std::vector<int> out;
    for (const FrameRecord& r : mDisplay->frames()) {
        // Dropped frames leave no entry, so positions in the result can differ from those in
        // frames().
        if (r.dropped) {
            continue;
        }
        I420Image image;
        if (!toDisplayedI420(r.source(), r.crop, r.transform, &image)) {
            out.push_back(-1);
            continue;
        }
        const std::string hash = md5(image.data.data(), image.data.size());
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
            // A chunk size beyond the file is cut to what is there: size 1000 at offset 36 of a
            // 544-byte file yields the 500 bytes from 44 on.
            const size_t end = std::min(wav.size(), offset + 8 + size_t(size));
            return std::vector<uint8_t>(wav.begin() + offset + 8, wav.begin() + end);
        }
        // A 16-byte "fmt " chunk moves the offset from 12 to 36.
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
    // Two bytes per sample, so stereo gives 4096. The minimum of 1 matters when no WAV was read: a
    // unit of 0 would keep the loop below from ending.
    const size_t unit = 1024 * 2 * std::max<uint32_t>(channels, 1);
    std::vector<int> out;
    // A partial unit at the end is left out: 10000 stereo bytes give two units and 1808 unused
    // bytes.
    for (size_t offset = 0; offset + unit <= pcm.size(); offset += unit) {
        out.push_back(indexOf(reference.audio, md5(&pcm[offset], unit)));
    }
    return out;
}

}  // namespace e2e
}  // namespace android
