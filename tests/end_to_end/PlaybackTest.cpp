// Recordings played from start to end over the real pipeline, in real time: every frame reaches the
// display once and in order, the sound is the reference decode, the end comes when the sound has been
// heard, pictures keep to the sound, and the pipelines are chosen as the file and the settings say.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <audio/AudioPlaybackRate.h>
#include <audio/AudioTimestamp.h>
#include <audio/VirtualAudioTrack.h>
#include <binder/Parcel.h>
#include <log/log_capture.h>
#include <utils/Properties.h>

#include "end_to_end/Playback.h"
#include "facade/FacadeTestSupport.h"
#include "support/MediaTestUtil.h"

using namespace android;
using namespace android::e2e;

namespace {

constexpr int kAllFrames = 120;
constexpr int kSoundUnits = 173;  // the reference's: the codec cuts the encoder's priming unit

enum VideoCheck { kEveryFrame, kInOrder, kNoVideo };
enum SoundCheck { kExact, kExactBeforeRegion, kNoSound };

// The reference index of every shown frame is 0, 1, 2, ... (kEveryFrame) or increases (kInOrder).
void expectFrames(VideoCheck check, const std::vector<int>& shown) {
    if (check == kNoVideo) {
        EXPECT_TRUE(shown.empty());
        return;
    }
    ASSERT_FALSE(shown.empty());
    for (size_t i = 0; i < shown.size(); ++i) {
        ASSERT_GE(shown[i], 0) << "frame " << i << " is no picture of the recording";
        if (i > 0) {
            ASSERT_LT(shown[i - 1], shown[i]) << "frame " << i << " out of order or shown twice";
        }
    }
    if (check == kEveryFrame) {
        EXPECT_EQ(static_cast<size_t>(kAllFrames), shown.size());
        EXPECT_EQ(0, shown.front());
        EXPECT_EQ(kAllFrames - 1, shown.back());
    }
}

// Unit k heard is reference unit k. kExactBeforeRegion: the units that end before regionStartMs are
// exact, the others keep their order.
void expectSound(SoundCheck check, const std::vector<int>& units, int regionStartMs) {
    if (check == kNoSound) {
        EXPECT_TRUE(units.empty());
        return;
    }
    ASSERT_FALSE(units.empty());
    int last = -1;
    for (size_t c = 0; c < units.size(); ++c) {
        // A margin of a tenth of a second: the region's handling may begin in the unit before it.
        const bool beforeRegion = (c + 1) * 1024 <= static_cast<size_t>(regionStartMs - 100) * 441 / 10;
        if (check == kExact || beforeRegion) {
            ASSERT_EQ(static_cast<int>(c), units[c]) << "sound unit " << c;
        }
        if (units[c] >= 0) {
            ASSERT_LT(last, units[c]) << "sound unit " << c << " out of order";
            last = units[c];
        }
    }
    if (check == kExact) {
        EXPECT_EQ(static_cast<size_t>(kSoundUnits), units.size());
    }
}

// A copy of av_baseline.mp4 whose sound never decodes: every AAC access unit overwritten with bytes the
// decoder refuses (corrupt), or every audio sample made empty (its size 0 in the sample table).
enum BrokenSound { kCorruptUnits, kEmptySamples };

std::string withBrokenSound(BrokenSound kind) {
    std::vector<uint8_t> file = test::readFile(sharedFixture("av_baseline.mp4"));
    int audio = -1;
    for (int trak = 0; trak < 2 && audio < 0; ++trak) {
        const int64_t hdlr = test::findBox(file, {"moov", "trak", "mdia", "hdlr"}, trak);
        if (hdlr >= 0 && std::string(reinterpret_cast<const char*>(&file[hdlr + 16]), 4) == "soun") audio = trak;
    }
    EXPECT_GE(audio, 0);
    const std::vector<std::string> stbl = {"moov", "trak", "mdia", "minf", "stbl"};
    auto box = [&](const char* name) {
        std::vector<std::string> path = stbl;
        path.push_back(name);
        const int64_t at = test::findBox(file, path, audio);
        EXPECT_GE(at, 0) << name;
        return static_cast<size_t>(at);
    };
    const size_t stsz = box("stsz"), stsc = box("stsc"), stco = box("stco");
    EXPECT_EQ(0u, test::getU32(file, stsz + 12));  // a size per sample
    const uint32_t samples = test::getU32(file, stsz + 16);
    if (kind == kEmptySamples) {
        for (uint32_t i = 0; i < samples; ++i) test::putU32(&file, stsz + 20 + 4 * i, 0);
    } else {
        // Walk the chunks: each holds the samples its stsc run says, one after the other.
        const uint32_t runs = test::getU32(file, stsc + 12), chunks = test::getU32(file, stco + 12);
        uint32_t sample = 0;
        for (uint32_t chunk = 1; chunk <= chunks; ++chunk) {
            uint32_t perChunk = 0;
            for (uint32_t r = 0; r < runs && test::getU32(file, stsc + 16 + 12 * r) <= chunk; ++r) {
                perChunk = test::getU32(file, stsc + 16 + 12 * r + 4);
            }
            size_t offset = test::getU32(file, stco + 16 + 4 * (chunk - 1));
            for (uint32_t k = 0; k < perChunk && sample < samples; ++k, ++sample) {
                const uint32_t size = test::getU32(file, stsz + 20 + 4 * sample);
                // A single channel element of an out-of-range configuration, then noise.
                for (uint32_t b = 0; b < size; ++b) file[offset + b] = b == 0 ? 0x1f : static_cast<uint8_t>(0xa5 ^ b);
                offset += size;
            }
        }
        EXPECT_EQ(samples, sample);
    }
    const std::string path = std::string("/tmp/ravlo-broken-sound-") + std::to_string(getpid()) +
                             (kind == kEmptySamples ? "-empty.mp4" : "-corrupt.mp4");
    FILE* out = fopen(path.c_str(), "wb");
    EXPECT_NE(nullptr, out);
    if (out != nullptr) {
        fwrite(file.data(), 1, file.size(), out);
        fclose(out);
    }
    return path;
}

// Sound that never decodes ends at once: the picture plays on, every frame in order, with itself as the
// clock's anchor, and the playback completes (forward and, after it, backward).
TEST(PlaybackTest, PicturePlaysOnWhenTheSoundNeverDecodes) {
    const Reference reference = Reference::of(sharedFixture("av_baseline.mp4"));
    for (BrokenSound kind : {kCorruptUnits, kEmptySamples}) {
        SCOPED_TRACE(kind == kCorruptUnits ? "corrupt units" : "empty samples");
        const std::string path = withBrokenSound(kind);
        {
            Playback playback(path);
            ASSERT_TRUE(playback.prepare());
            ASSERT_TRUE(playback.playToEnd(10000));
            std::vector<int> shown = playback.shownFrames(reference);
            expectFrames(kEveryFrame, shown);

            // Backward from the end, down to the first frame.
            const size_t before = shown.size();
            playback.events()->clear();
            ASSERT_EQ(OK, playback.wrapper()->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
            ASSERT_EQ(OK, playback.wrapper()->seekTo(4023, RAVLO_SEEK_EXACT));
            ASSERT_TRUE(playback.events()->waitFor(MEDIA_SEEK_COMPLETE));
            playback.events()->clear();
            ASSERT_TRUE(playback.playToEnd(10000));
            shown = playback.shownFrames(reference);
            ASSERT_GT(shown.size(), before + 100);
            EXPECT_EQ(0, shown.back());
            for (size_t i = before + 1; i < shown.size(); ++i) ASSERT_GT(shown[i - 1], shown[i]) << "frame " << i;
            EXPECT_EQ(0u, playback.events()->count(MEDIA_ERROR));
        }
        unlink(path.c_str());
    }
}

TEST(PlaybackTest, EveryRecordingPlaysToTheEnd) {
    struct Case {
        std::string path;
        PlaybackOptions options;
        VideoCheck video;
        SoundCheck sound;
        int regionStartMs;      // kExactBeforeRegion
        int durationMs;         // -1: not checked
        bool superSlowReport;
        std::string reference;  // the reference decode, when not the recording's own
    } cases[] = {
            {sharedFixture("av_baseline.mp4"), {}, kEveryFrame, kExact, 0, 4000, false, ""},
            {sharedFixture("av_main_bframes.mp4"), {}, kEveryFrame, kExact, 0, 4000, false, ""},
            {sharedFixture("av_faststart.mp4"), {}, kEveryFrame, kExact, 0, 4000, false, ""},
            {sharedFixture("av_rotated90.mp4"), {}, kEveryFrame, kExact, 0, 4000, false, ""},
            {sharedFixture("av_mono.mp4"), {}, kEveryFrame, kExact, 0, 4000, false, ""},
            {sharedFixture("av_pasp.mp4"), {}, kEveryFrame, kExact, 0, 4000, false, ""},
            {sharedFixture("audio_only.mp4"), {}, kNoVideo, kExact, 0, 4000, false, ""},
            {sharedFixture("video_only.mp4"), {}, kEveryFrame, kNoSound, 0, 4000, false, ""},
            {ownFixture("two_audio.mp4"), {}, kEveryFrame, kExact, 0, 4000, false, sharedFixture("av_baseline.mp4")},
            // Audio only without a surface; video only when audio is excluded (video drives the clock).
            {sharedFixture("av_baseline.mp4"), {false, false, true}, kNoVideo, kExact, 0, 4000, false, ""},
            {sharedFixture("av_baseline.mp4"), {true, true, true}, kEveryFrame, kNoSound, 0, 4000, false, ""},
            // Region recordings: the sound inside the regions is the region's own. A super-slow recording
            // plays the timeline it is stored on (its sound: SuperSlowRecordingPlaysTheTimelineItIsStoredOn).
            {sharedFixture("slowmo.mp4"), {}, kEveryFrame, kExactBeforeRegion, 1000, -1, false, ""},
            {sharedFixture("fastfirst.mp4"), {}, kEveryFrame, kExactBeforeRegion, 500, -1, false, ""},
            {sharedFixture("superslow.mp4"), {}, kEveryFrame, kExactBeforeRegion, 980, 4000, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.options.surface ? "" : ", no surface") + (c.options.excludeAudio ? ", no audio" : ""));
        const Reference reference = Reference::of(c.reference.empty() ? c.path : c.reference);
        Playback playback(c.path, c.options);
        ASSERT_TRUE(playback.prepare());
        int durationMs = 0;
        EXPECT_EQ(OK, playback.wrapper()->getDuration(&durationMs));
        if (c.durationMs >= 0) {
            EXPECT_EQ(c.durationMs, durationMs);
        }
        ASSERT_TRUE(playback.playToEnd());
        playback.finish();

        // The order of events.
        std::vector<std::pair<int, int>> want;
        if (c.superSlowReport) {
            want.emplace_back(MEDIA_INFO, MEDIA_INFO_SUPER_SLOW_REGIONS);
        }
        want.emplace_back(MEDIA_PREPARED, 0);
        if (c.video != kNoVideo) {
            want.emplace_back(MEDIA_INFO, MEDIA_INFO_RENDERING_START);
        }
        want.emplace_back(MEDIA_PLAYBACK_COMPLETE, RAVLO_PLAYBACK_DIRECTION_FORWARD);
        // The video size (its own road) comes once with the video pipeline's initialisation.
        std::vector<std::pair<int, int>> got;
        std::vector<std::pair<int, int>> sizes;
        for (const EventLog::Event& e : playback.events()->events()) {
            if (e.msg == MEDIA_SET_VIDEO_SIZE) {
                sizes.emplace_back(e.ext1, e.ext2);
                EXPECT_TRUE(std::find(got.begin(), got.end(), std::make_pair(int(MEDIA_INFO), int(MEDIA_INFO_RENDERING_START))) ==
                            got.end());
                continue;
            }
            got.emplace_back(e.msg, e.ext1);
        }
        EXPECT_EQ(want, got);
        if (c.video == kNoVideo) {
            EXPECT_TRUE(sizes.empty());
        } else {
            const bool rotated = c.path.find("rotated90") != std::string::npos;
            const bool pasp = c.path.find("pasp") != std::string::npos;
            EXPECT_EQ((std::vector<std::pair<int, int>>{{rotated ? 240 : pasp ? 426 : 320, rotated ? 320 : 240}}), sizes);
        }

        expectFrames(c.video, playback.shownFrames(reference));
        expectSound(c.sound, playback.soundUnits(reference), c.regionStartMs);
        if (c.sound != kNoSound) {
            uint32_t channels = 0;
            playback.sound(&channels);
            EXPECT_EQ(c.path.find("mono") != std::string::npos ? 1u : 2u, channels);
        }
    }
}

// Every recording with pictures, played backward from its end in real time: every frame reaches the
// display once, newest first, with the pixels of the reference decode.
class BackwardPlaybackTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BackwardPlaybackTest, EveryFrameOnceNewestFirstWithTheReferencePixels) {
    const std::string path = sharedFixture(GetParam());
    const Reference reference = Reference::of(path);
    ASSERT_EQ(static_cast<size_t>(kAllFrames), reference.video.size());
    Playback playback(path);
    ASSERT_TRUE(playback.prepare());
    int durationMs = 0;
    ASSERT_EQ(OK, playback.wrapper()->getDuration(&durationMs));
    ASSERT_EQ(OK, playback.wrapper()->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    ASSERT_EQ(OK, playback.wrapper()->seekTo(durationMs, RAVLO_SEEK_EXACT));
    ASSERT_TRUE(playback.events()->waitForAny({MEDIA_SEEK_COMPLETE, MEDIA_ERROR}));
    ASSERT_EQ(0u, playback.events()->count(MEDIA_ERROR));
    // The seek shows the last frame; playing goes on from it.
    std::vector<int> before;
    for (int i = 0; i < 200 && (before.empty() || before.back() != kAllFrames - 1); ++i) {
        usleep(10000);
        before = playback.shownFrames(reference);
    }
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(kAllFrames - 1, before.back());
    ASSERT_TRUE(playback.playToEnd());
    EventLog::Event complete;
    ASSERT_TRUE(playback.events()->waitFor(MEDIA_PLAYBACK_COMPLETE, &complete));
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, complete.ext1);
    playback.finish();

    const std::vector<int> shown = playback.shownFrames(reference);
    ASSERT_GE(shown.size(), before.size());
    std::vector<int> played(shown.begin() + static_cast<std::ptrdiff_t>(before.size()) - 1, shown.end());
    std::vector<int> expected;
    for (int n = kAllFrames - 1; n >= 0; --n) expected.push_back(n);
    EXPECT_EQ(expected, played);
}

INSTANTIATE_TEST_SUITE_P(Recordings, BackwardPlaybackTest,
                         ::testing::Values("av_baseline.mp4", "av_main_bframes.mp4", "av_faststart.mp4",
                                           "av_rotated90.mp4", "av_mono.mp4", "av_pasp.mp4", "video_only.mp4",
                                           "av_640x360.mp4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

// The presented position of the sound, sampled while it plays.
class SoundProbe {
public:
    void start() {
        mThread = std::thread([this] {
            while (!mStop) {
                sp<VirtualAudioTrack> track = AudioDevice::lastTrack();
                AudioTimestamp ts;
                if (track != nullptr && track->getTimestamp(ts) == OK) {
                    std::lock_guard<std::mutex> l(mLock);
                    mSamples.push_back({ts.mTime.tv_sec * 1000000LL + ts.mTime.tv_nsec / 1000, ts.mPosition});
                }
                usleep(1000);
            }
        });
    }
    void stop() {
        mStop = true;
        mThread.join();
    }
    // When frames had been heard: the first sample that saw them, else the time the last advancing
    // sample leads to at the sample rate (the pause that follows the end stops the device first).
    int64_t timeHeard(uint64_t frames, uint32_t sampleRate) const {
        const Sample* lastMove = nullptr;
        for (size_t i = 0; i < mSamples.size(); ++i) {
            if (mSamples[i].presented >= frames) {
                return mSamples[i].timeUs;
            }
            if (i > 0 && mSamples[i].presented > mSamples[i - 1].presented) {
                lastMove = &mSamples[i];
            }
        }
        if (lastMove == nullptr) {
            return -1;
        }
        return lastMove->timeUs + static_cast<int64_t>((frames - lastMove->presented) * 1000000 / sampleRate);
    }
    // Frames heard at timeUs (the last sample at or before it).
    int64_t heardAt(int64_t timeUs) const {
        int64_t heard = -1;
        for (const Sample& s : mSamples) {
            if (s.timeUs > timeUs) {
                break;
            }
            heard = s.presented;
        }
        return heard;
    }

    std::string debug() const {
        std::string out;
        for (size_t i = 0; i < mSamples.size(); i += std::max<size_t>(1, mSamples.size() / 20)) {
            out += std::to_string(mSamples[i].timeUs) + ":" + std::to_string(mSamples[i].presented) + " ";
        }
        if (!mSamples.empty()) out += "last " + std::to_string(mSamples.back().timeUs) + ":" + std::to_string(mSamples.back().presented);
        return out;
    }

private:
    struct Sample {
        int64_t timeUs;
        uint64_t presented;
    };
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::mutex mLock;
    std::vector<Sample> mSamples;
};

// The recordings' edit lists as common tools write them: the sound starts with the recording (no
// encoder delay heard, whatever the rate; nothing before the edit of a copy cut inside a GOP) and the
// pictures of a track delayed by an empty edit come that much after it.
TEST(PlaybackTest, TheEndComesWhenTheSoundIsHeardAndPicturesKeepToTheSound) {
    for (const char* name : {"av_baseline.mp4", "trimmed_in_gop.mp4", "video_delayed.mp4", "aac_22050_mono.mp4",
                             "aac_48000_stereo.mp4"}) {
        SCOPED_TRACE(name);
        const Reference reference = Reference::of(sharedFixture(name));
        ASSERT_GT(reference.sampleRate, 0u);
        Playback playback(sharedFixture(name));
        ASSERT_TRUE(playback.prepare());
        SoundProbe probe;
        probe.start();
        ASSERT_TRUE(playback.playToEnd());
        EventLog::Event complete;
        ASSERT_TRUE(playback.events()->waitFor(MEDIA_PLAYBACK_COMPLETE, &complete));
        usleep(50000);
        probe.stop();
        playback.finish();  // closes the capture

        uint32_t channels = 0;
        const std::vector<uint8_t> sound = playback.sound(&channels);
        ASSERT_GT(channels, 0u);
        EXPECT_EQ("", reference.compareSound(sound));
        const std::vector<FrameRecord> frames = playback.display()->frames();
        ASSERT_EQ(reference.video.size(), frames.size());
        const double periodMs = (reference.videoTimeUs.back() - reference.videoTimeUs.front()) / 1000.0 /
                                static_cast<double>(frames.size() - 1);
        const int64_t lastHeardUs = probe.timeHeard(sound.size() / (2 * channels), reference.sampleRate);
        ASSERT_GT(lastHeardUs, 0) << probe.debug();
        // The end comes when the sound has been heard, or after the last picture of a longer video.
        const int64_t lastPictureUs = frames.back().timestampNs / 1000;
        if (lastPictureUs < lastHeardUs) {
            EXPECT_NEAR(lastHeardUs, complete.timeUs, 40000);
        } else {
            EXPECT_NEAR(lastPictureUs, complete.timeUs, 70000);
        }
        const double soundEndMs = sound.size() / (2.0 * channels) * 1000.0 / reference.sampleRate;

        // A picture's timestamp (when it is to be seen) is when the sound of its own time is heard: each
        // within one frame period, on the mean within a few milliseconds (the encoder's priming unit, if
        // it were heard, would put the sound 21 to 46 ms behind), also the first pictures of a video
        // that an empty edit starts after the sound.
        double sumMs = 0;
        int compared = 0;
        for (size_t n = 0; n < frames.size(); ++n) {
            ASSERT_FALSE(frames[n].autoTimestamp) << "frame " << n;
            const int64_t shownUs = frames[n].timestampNs / 1000;
            const int64_t heard = probe.heardAt(shownUs);
            if (heard <= 0) {
                continue;  // before the sound began (the first picture shows at preparation)
            }
            const double soundMs = heard * 1000.0 / reference.sampleRate;
            const double pictureMs = reference.videoTimeUs[n] / 1000.0;
            if (pictureMs >= soundEndMs) {
                break;  // the pictures of a longer video
            }
            EXPECT_NEAR(pictureMs, soundMs, periodMs) << "frame " << n;
            sumMs += pictureMs - soundMs;
            ++compared;
        }
        ASSERT_GT(compared, static_cast<int>(frames.size()) / 2);
        EXPECT_NEAR(0.0, sumMs / compared, 8.0) << "mean of picture minus sound over " << compared << " frames";
    }
}

// Backward from the end, a picture's timestamp is when the reversed sound of its own time is heard: each
// within one frame period, on the mean within a few milliseconds. A reversed unit's first sample heard is
// its last (a clock anchored at the unit's start would put the pictures a unit, 23 or 46 ms, early), and
// a picture drawn ahead of its vsync carries its time (drawn with the automatic timestamp it would show
// two vsyncs early).
TEST(PlaybackTest, BackwardPicturesKeepToTheReversedSound) {
    for (const char* name : {"av_baseline.mp4", "aac_22050_mono.mp4"}) {
        SCOPED_TRACE(name);
        const Reference reference = Reference::of(sharedFixture(name));
        ASSERT_GT(reference.sampleRate, 0u);
        ASSERT_FALSE(reference.audio.empty());
        Playback playback(sharedFixture(name));
        ASSERT_TRUE(playback.prepare());
        int durationMs = 0;
        ASSERT_EQ(OK, playback.wrapper()->getDuration(&durationMs));
        ASSERT_EQ(OK, playback.wrapper()->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
        ASSERT_EQ(OK, playback.wrapper()->seekTo(durationMs, RAVLO_SEEK_EXACT));
        ASSERT_TRUE(playback.events()->waitForAny({MEDIA_SEEK_COMPLETE, MEDIA_ERROR}));
        ASSERT_EQ(0u, playback.events()->count(MEDIA_ERROR));
        SoundProbe probe;
        probe.start();
        ASSERT_TRUE(playback.playToEnd());
        usleep(50000);
        probe.stop();
        playback.finish();  // closes the capture

        // Where the reversed sound starts: each captured unit that is a reference unit reversed, sample
        // for sample (decoding starts afresh at each chunk read backward, so not all are), tells which
        // unit came first; all of them must agree.
        uint32_t channels = 0;
        const std::vector<uint8_t> sound = playback.sound(&channels);
        ASSERT_GT(channels, 0u);
        const size_t unitBytes = 1024 * 2 * channels;
        for (size_t bytes : reference.audioBytes) ASSERT_EQ(unitBytes, bytes);
        std::set<size_t> firstUnits;
        size_t matched = 0;
        for (size_t k = 0; (k + 1) * unitBytes <= sound.size(); ++k) {
            std::vector<uint8_t> reversed;
            for (size_t at = (k + 1) * unitBytes; at > k * unitBytes; at -= 2 * channels) {
                reversed.insert(reversed.end(), sound.begin() + static_cast<std::ptrdiff_t>(at - 2 * channels),
                                sound.begin() + static_cast<std::ptrdiff_t>(at));
            }
            const auto it = std::find(reference.audio.begin(), reference.audio.end(), test::md5Hex(reversed.data(), unitBytes));
            if (it != reference.audio.end()) {
                firstUnits.insert(static_cast<size_t>(it - reference.audio.begin()) + k);
                ++matched;
            }
        }
        ASSERT_GE(matched, 5u);
        ASSERT_EQ(1u, firstUnits.size()) << "units out of place";
        // The n-th frame heard is n frames before the end of the first unit.
        const double soundStartMs = (*firstUnits.begin() + 1) * 1024 * 1000.0 / reference.sampleRate;

        const std::vector<FrameRecord> frames = playback.display()->frames();
        const std::vector<int> shown = playback.shownFrames(reference);
        ASSERT_EQ(frames.size(), shown.size());
        const double periodMs = (reference.videoTimeUs.back() - reference.videoTimeUs.front()) / 1000.0 /
                                static_cast<double>(reference.videoTimeUs.size() - 1);
        double sumMs = 0;
        int compared = 0;
        for (size_t n = 0; n < frames.size(); ++n) {
            const int64_t shownUs = frames[n].timestampNs / 1000;
            const int64_t heard = probe.heardAt(shownUs);
            if (heard <= 0) {
                continue;  // before the sound began (the seek shows the last picture)
            }
            ASSERT_GE(shown[n], 0) << "frame " << n << " is no picture of the recording";
            EXPECT_FALSE(frames[n].autoTimestamp) << "frame " << n;
            const double soundMs = soundStartMs - heard * 1000.0 / reference.sampleRate;
            const double pictureMs = reference.videoTimeUs[static_cast<size_t>(shown[n])] / 1000.0;
            // Positive: the picture comes before its sound.
            EXPECT_NEAR(soundMs, pictureMs, periodMs) << "frame " << n << ", picture " << shown[n];
            sumMs += soundMs - pictureMs;
            ++compared;
        }
        ASSERT_GT(compared, static_cast<int>(reference.video.size()) / 2);
        EXPECT_NEAR(0.0, sumMs / compared, 8.0) << "mean of sound minus picture over " << compared << " frames";
    }
}

// After a seek to T the sound begins where the picture is: within half a unit of T, whatever the
// encoder delay (one unit, or the 0.37 s of a copy cut inside a GOP), and it is the sound the whole play
// has there; the position starts there and only moves on.
TEST(PlaybackTest, SoundAfterASeekBeginsAtTheTarget) {
    constexpr int kTargetMs = 1500;
    for (const char* name : {"av_baseline.mp4", "trimmed_in_gop.mp4"}) {
        SCOPED_TRACE(name);
        const Reference reference = Reference::of(sharedFixture(name));
        const double unitMs = 1024 * 1000.0 / reference.sampleRate;
        std::vector<uint8_t> whole;
        uint32_t channels = 0;
        {
            Playback playback(sharedFixture(name));
            ASSERT_TRUE(playback.prepare());
            ASSERT_TRUE(playback.playToEnd());
            playback.finish();
            whole = playback.sound(&channels);
            ASSERT_EQ("", reference.compareSound(whole));
        }

        Playback playback(sharedFixture(name));
        ASSERT_TRUE(playback.prepare());
        ASSERT_EQ(OK, playback.wrapper()->seekTo(kTargetMs, RAVLO_SEEK_EXACT));
        ASSERT_TRUE(playback.events()->waitFor(MEDIA_SEEK_COMPLETE));
        int seekedMs = -1;
        ASSERT_EQ(OK, playback.wrapper()->getCurrentPosition(&seekedMs));
        EXPECT_NEAR(kTargetMs, seekedMs, unitMs / 2 + 1);
        std::atomic<bool> done{false};
        std::thread positions([&] {
            while (!done) {
                int ms = -1;
                EXPECT_EQ(OK, playback.wrapper()->getCurrentPosition(&ms));
                EXPECT_GE(ms, seekedMs) << "the position stepped back";
                usleep(5000);
            }
        });
        const bool ended = playback.playToEnd();
        done = true;
        positions.join();
        ASSERT_TRUE(ended);
        playback.finish();

        const std::vector<uint8_t> sound = playback.sound();
        const size_t frameBytes = 2 * channels;
        ASSERT_GT(sound.size(), 0u);
        ASSERT_LT(sound.size(), whole.size());
        const size_t from = (whole.size() - sound.size()) / frameBytes;  // where in the whole play it begins
        EXPECT_NEAR(kTargetMs, from * 1000.0 / reference.sampleRate, unitMs / 2);
        // Decoding begins afresh at the seek, which shapes the coder's noise a little differently; a
        // sample out of place would be off by about the tone's amplitude.
        int worst = 0;
        for (size_t b = 0; b + 1 < sound.size(); b += 2) {
            const uint8_t* x = &sound[b];
            const uint8_t* y = &whole[from * frameBytes + b];
            worst = std::max(worst, std::abs(int16_t(x[0] | x[1] << 8) - int16_t(y[0] | y[1] << 8)));
        }
        EXPECT_LE(worst, 300);
    }
}

TEST(PlaybackTest, SpeedChangesHowLongTheRecordingPlays) {
    for (float speed : {2.0f, 0.5f}) {
        SCOPED_TRACE(speed);
        Playback playback(sharedFixture("av_baseline.mp4"));
        ASSERT_TRUE(playback.prepare());
        AudioPlaybackRate rate;
        rate.mSpeed = speed;
        ASSERT_EQ(OK, playback.wrapper()->setPlaybackSettings(rate));
        AudioPlaybackRate got;
        ASSERT_EQ(OK, playback.wrapper()->getPlaybackSettings(&got));
        EXPECT_EQ(0.0f, got.mSpeed);  // paused
        std::thread query([&] {
            usleep(500000);
            EXPECT_EQ(OK, playback.wrapper()->getPlaybackSettings(&got));
            EXPECT_EQ(speed, got.mSpeed);  // playing
        });
        ASSERT_TRUE(playback.playToEnd(30000));
        query.join();
        EventLog::Event complete;
        ASSERT_TRUE(playback.events()->waitFor(MEDIA_PLAYBACK_COMPLETE, &complete));
        EXPECT_NEAR(kSoundUnits * 1024 * 1000000.0 / 44100 / speed, complete.timeUs - playback.startUs(), 150000);
    }
}

// --- superslow.mp4 (tests/fixtures/README.md): the moment [1 s, 1.05 s] is stored slowed over [1 s, 2.6 s]
// of the file (code 9), the best region at normal speed over [3 s, 3.3 s] (code 1).

// A region as the audio generator mutes around it: within 20 ms of it, and inside it too when it plays
// at normal speed.
struct MutedRegion {
    int64_t startUs, endUs;
    bool normalSpeed;
};
const std::vector<MutedRegion> kStoredRegions = {{1000000, 2600000, false}, {3000000, 3300000, true}};
// Forced to normal speed, the moment lasts 50 ms and everything after it comes 1.55 s earlier.
const std::vector<MutedRegion> kForcedRegions = {{1000000, 1050000, true}, {1450000, 1750000, true}};
constexpr int64_t kSpanLostUs = 1550000;
// Forced, the sound of the moment is that of unit 45 only (heard from 1.022 s: a unit's sound comes one
// unit, the encoder delay, before its time): units 46 to 112 do not fit and are dropped.
constexpr int kFirstDroppedUnit = 46;
constexpr int kFirstUnitAfterSpan = 113;

int64_t aacUnitUs(int64_t n) {
    return n * 1024 * 1000000 / 44100;
}

bool mutedAt(const std::vector<MutedRegion>& regions, int64_t t) {
    for (const MutedRegion& r : regions) {
        if (t >= r.startUs && t <= r.endUs) {
            if (!r.normalSpeed) {
                return false;
            }
            break;
        }
    }
    for (const MutedRegion& r : regions) {
        if (t >= std::max<int64_t>(r.startUs - 20000, 0) && t <= r.endUs + 20000) {
            return true;
        }
    }
    return false;
}

// The captured sound of superslow.mp4, unit by unit: captured unit c (the codec cuts the encoder's
// priming unit) is heard at heardUs(c), the time its buffer carries; isFiles(c, data) tells whether data
// is the file's sound there. A unit the generator mutes there is silence, every other one the file's.
using UnitCheck = std::function<bool(int64_t c, const uint8_t* data, size_t bytes)>;
void expectMutedSound(const std::vector<uint8_t>& pcm, uint32_t channels, const std::vector<MutedRegion>& regions,
                      size_t units, const std::function<int64_t(int64_t)>& heardUs, const UnitCheck& isFiles,
                      size_t minSilent) {
    const size_t unitBytes = 1024 * 2 * std::max<uint32_t>(channels, 1);
    ASSERT_EQ(units, pcm.size() / unitBytes);
    size_t silent = 0;
    for (size_t c = 0; c < units; ++c) {
        const uint8_t* at = &pcm[c * unitBytes];
        const bool zeros = std::all_of(at, at + unitBytes, [](uint8_t b) { return b == 0; });
        const int64_t t = heardUs(c);
        if (mutedAt(regions, t)) {
            EXPECT_TRUE(zeros) << "unit " << c << " at " << t << " us is not silent";
        } else {
            EXPECT_TRUE(isFiles(c, at, unitBytes)) << "unit " << c << " at " << t << " us is not the file's sound";
        }
        silent += zeros;
    }
    EXPECT_GE(silent, minSilent) << "the region at normal speed is silent throughout";
}

// Played with its super-slow text, the recording plays the times it is stored on: every frame once,
// exactly, with the file's sound (silent where the generator mutes it), in the file's duration. Forced
// to normal speed, each slowed moment plays in its recorded time: the frames before and after it all,
// in order, without a stall, and the sound around them.
TEST(PlaybackTest, SuperSlowRecordingPlaysTheTimelineItIsStoredOn) {
    const Reference reference = Reference::of(sharedFixture("superslow.mp4"));
    std::vector<uint8_t> storedPcm;  // the super-slow play's sound
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced to normal speed" : "super-slow");
        Playback playback(sharedFixture("superslow.mp4"));
        Parcel force;
        force.writeInt32(forced ? 1 : 0);
        ASSERT_EQ(OK, playback.wrapper()->setParameter(KEY_PARAMETER_FORCE_NORMAL_SPEED, force));
        ASSERT_TRUE(playback.prepare());
        const int durationMs = forced ? 4000 - 1550 : 4000;
        int msec = 0;
        EXPECT_EQ(OK, playback.wrapper()->getDuration(&msec));
        EXPECT_EQ(durationMs, msec);
        ASSERT_TRUE(playback.playToEnd());
        EventLog::Event complete;
        ASSERT_TRUE(playback.events()->waitFor(MEDIA_PLAYBACK_COMPLETE, &complete));
        EXPECT_NEAR(durationMs * 1000 + AudioDevice::kDefaultLatencyMs * 1000, complete.timeUs - playback.startUs(),
                    150000);
        const std::vector<EventLog::Event> events = playback.events()->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(MEDIA_INFO_SUPER_SLOW_REGIONS, events[0].ext1) << "the region report comes first";
        playback.finish();

        // The shown frames with the time they were to be seen.
        const std::vector<int> shown = playback.shownFrames(reference);
        std::vector<int64_t> shownUs;
        for (const FrameRecord& r : playback.display()->frames()) {
            if (!r.dropped) {
                shownUs.push_back(r.timestampNs / 1000);
            }
        }
        ASSERT_EQ(shown.size(), shownUs.size());
        uint32_t channels = 0;
        const std::vector<uint8_t> pcm = playback.sound(&channels);
        if (!forced) {
            expectFrames(kEveryFrame, shown);
            // Captured unit c is the reference's unit c, heard at its own time.
            expectMutedSound(
                    pcm, channels, kStoredRegions, 173, aacUnitUs,
                    [&](int64_t c, const uint8_t* data, size_t bytes) {
                        return c < int64_t(reference.audio.size()) && test::md5Hex(data, bytes) == reference.audio[c];
                    },
                    14);
            storedPcm = pcm;
            continue;
        }
        expectFrames(kInOrder, shown);
        std::map<int, int64_t> at;
        for (size_t i = 0; i < shown.size(); ++i) {
            at[shown[i]] = shownUs[i];
            if (i > 0) {
                EXPECT_LT(shownUs[i] - shownUs[i - 1], 100000) << "stalled before frame " << shown[i];
            }
        }
        for (int n = 0; n < kAllFrames; ++n) {
            if (n < 30 || n >= 78) {
                EXPECT_EQ(1u, at.count(n)) << "frame " << n << " outside the moment is missing";
            }
        }
        // From the last frame before the moment (0.967 s) to the first after it (1.05 s).
        ASSERT_TRUE(at.count(29) && at.count(78));
        EXPECT_NEAR(1050000 - 966666, at[78] - at[29], 1000000 / 30);
        // The file's sound is the super-slow play's, outside its muted spans (checked above against the
        // reference): captured unit c is the super-slow play's unit c, or after the dropped units the one
        // those units' sound filled. Decoding on after them leaves the decoder's noise a little different.
        ASSERT_FALSE(storedPcm.empty());
        constexpr int64_t kDropped = kFirstUnitAfterSpan - kFirstDroppedUnit;
        const auto storedUnit = [](int64_t c) { return c < kFirstDroppedUnit - 1 ? c : c + kDropped; };
        expectMutedSound(
                pcm, channels, kForcedRegions, 173 - kDropped,
                [&](int64_t c) { return c < kFirstDroppedUnit - 1 ? aacUnitUs(c) : aacUnitUs(storedUnit(c)) - kSpanLostUs; },
                [&](int64_t c, const uint8_t* data, size_t bytes) {
                    const int64_t m = storedUnit(c);
                    if (size_t(m + 1) * bytes > storedPcm.size()) {
                        return false;
                    }
                    int worst = 0;
                    for (size_t i = 0; i + 1 < bytes; i += 2) {
                        const uint8_t* a = data + i;
                        const uint8_t* b = &storedPcm[m * bytes + i];
                        worst = std::max(worst, std::abs(int16_t(a[0] | a[1] << 8) - int16_t(b[0] | b[1] << 8)));
                    }
                    return worst <= 64;
                },
                14);
    }
}

// A region update keeps the region mode; playing goes on over the times that mode gives.
TEST(PlaybackTest, SuperSlowRegionUpdateKeepsTheTimeline) {
    const Reference reference = Reference::of(sharedFixture("superslow.mp4"));
    for (bool forced : {false, true}) {
        SCOPED_TRACE(forced ? "forced to normal speed" : "super-slow");
        Playback playback(sharedFixture("superslow.mp4"));
        Parcel force;
        force.writeInt32(forced ? 1 : 0);
        ASSERT_EQ(OK, playback.wrapper()->setParameter(KEY_PARAMETER_FORCE_NORMAL_SPEED, force));
        ASSERT_TRUE(playback.prepare());
        ASSERT_EQ(OK, playback.wrapper()->start());
        ASSERT_TRUE(playback.display()->waitForFrames(15, 10000000));
        // The best region is now the first one.
        Parcel text;
        text.writeString16(String16("1000:1050:2600:9\n1450:1750:1750:1\n1"));
        ASSERT_EQ(OK, playback.wrapper()->updateRegionKVFData(300, text));
        ASSERT_TRUE(playback.events()->waitForAny({MEDIA_PLAYBACK_COMPLETE, MEDIA_ERROR}, 20000));
        EXPECT_EQ(0u, playback.events()->count(MEDIA_ERROR));
        const int durationMs = forced ? 4000 - 1550 : 4000;
        int msec = 0;
        EXPECT_EQ(OK, playback.wrapper()->getDuration(&msec));
        EXPECT_EQ(durationMs, msec);
        playback.finish();

        // From the update's position on: every frame (super-slow), or every frame outside the moment.
        const std::vector<int> shown = playback.shownFrames(reference);
        size_t from = 1;
        while (from < shown.size() && shown[from] > shown[from - 1]) {
            ++from;
        }
        ASSERT_LT(from, shown.size()) << "the update did not go back to its position";
        const std::vector<int> after(shown.begin() + from, shown.end());
        EXPECT_EQ(9, after.front());
        expectFrames(kInOrder, after);
        for (int n = 9; n < kAllFrames; ++n) {
            if (!forced || n < 30 || n >= 78) {
                EXPECT_EQ(1, std::count(after.begin(), after.end(), n)) << "frame " << n;
            }
        }
    }
}

// A pause after the sound renderer met the end of its stream, while its last audio is still queued: at
// the start the clock runs again with that audio, so the picture plays on to its last frame and playback
// completes.
TEST(PlaybackTest, PauseWhileTheLastSoundIsQueuedPlaysOnToTheEnd) {
    for (const char* name : {"av_baseline.mp4", "slowmo.mp4"}) {
        SCOPED_TRACE(name);
        Playback playback(sharedFixture(name));
        ASSERT_TRUE(playback.prepare());
        ScopedLogCapture logs;
        ASSERT_EQ(OK, playback.wrapper()->start());
        bool ended = false;
        for (int i = 0; i < 5000 && !(ended = logs.contains("ERROR_END_OF_STREAM, post kWhatAudioEOS")); ++i) {
            usleep(2000);
        }
        ASSERT_TRUE(ended);
        ASSERT_EQ(OK, playback.wrapper()->pause());
        usleep(200000);
        EXPECT_EQ(0u, playback.events()->count(MEDIA_PLAYBACK_COMPLETE));
        ASSERT_EQ(OK, playback.wrapper()->start());
        ASSERT_TRUE(playback.events()->waitForAny({MEDIA_PLAYBACK_COMPLETE, MEDIA_ERROR}, 3000));
        EXPECT_EQ(0u, playback.events()->count(MEDIA_ERROR));
        const std::vector<int> shown = playback.shownFrames(Reference::of(sharedFixture(name)));
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(119, shown.back());
    }
}

// Hovering: no sound, and the picture plays at 0.6 of its speed, every frame once, in order.
TEST(PlaybackTest, HoveringPlaysThePictureAtSixTenthsOfItsSpeed) {
    Playback playback(sharedFixture("av_baseline.mp4"));
    Parcel hovering;
    hovering.writeInt32(1);
    hovering.setDataPosition(0);
    ASSERT_EQ(OK, playback.wrapper()->setParameter(HOVERING_TYPE, hovering));
    ASSERT_TRUE(playback.prepare());
    ASSERT_TRUE(playback.playToEnd(30000));
    EventLog::Event complete;
    ASSERT_TRUE(playback.events()->waitFor(MEDIA_PLAYBACK_COMPLETE, &complete));
    // The last frame is due 3967 ms of media after the first.
    EXPECT_NEAR(3966666 / 0.6, complete.timeUs - playback.startUs(), 250000);
    std::vector<int> expected(120);
    for (int i = 0; i < 120; ++i) expected[i] = i;
    EXPECT_EQ(expected, playback.shownFrames(Reference::of(sharedFixture("av_baseline.mp4"))));
    EXPECT_TRUE(playback.sound().empty());

    // Hovering off: played again from the start, at its own speed.
    Parcel off;
    off.writeInt32(0);
    off.setDataPosition(0);
    ASSERT_EQ(OK, playback.wrapper()->setParameter(HOVERING_TYPE, off));
    playback.events()->clear();
    ASSERT_EQ(OK, playback.wrapper()->seekTo(0, RAVLO_SEEK_EXACT));
    ASSERT_TRUE(playback.events()->waitFor(MEDIA_SEEK_COMPLETE));
    const int64_t againUs = ALooper::GetNowUs();
    ASSERT_EQ(OK, playback.wrapper()->start());
    ASSERT_TRUE(playback.events()->waitFor(MEDIA_PLAYBACK_COMPLETE, &complete, -1, 20000));
    EXPECT_NEAR(3966666, complete.timeUs - againUs, 250000);
}

// Offload is tried only when the property allows it, the device can take the track and the
// recording's kind allows it; otherwise the sound goes the PCM way.
TEST(PlaybackTest, OffloadIsChosenOnlyWhenEverythingAllowsIt) {
    struct Case {
        const char* name;
        std::string path;
        bool surface;
        const char* property;
        bool device;
        bool offload;
    } cases[] = {
            {"property off", sharedFixture("av_baseline.mp4"), true, "0", true, false},
            {"device cannot", sharedFixture("av_baseline.mp4"), true, "1", false, false},
            {"allowed", sharedFixture("av_baseline.mp4"), true, "1", true, true},
            {"slow motion with video", sharedFixture("slowmo.mp4"), true, "1", true, false},
            {"slow motion without video", sharedFixture("slowmo.mp4"), false, "1", true, true},
            {"audio only", sharedFixture("audio_only.mp4"), true, "1", true, true},
    };
    char saved[PROPERTY_VALUE_MAX];
    property_get("vekmm.ravlo.enableoffload", saved, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        property_set("vekmm.ravlo.enableoffload", c.property);
        AudioDevice::setOffloadSupported(c.device);
        PlaybackOptions options;
        options.surface = c.surface;
        Playback playback(c.path, options);
        const bool prepared = playback.prepare();
        int32_t kind = -1;
        sp<LooperRunner> runner = LooperRunner::on(RavloWrapperTestPeer::looper(playback.wrapper()));
        runner->run([&] {
            sp<Ravlo::RendererInfo> audio = RavloTestPeer::audioRecord(RavloWrapperTestPeer::engine(playback.wrapper()));
            kind = audio != nullptr ? audio->mKind : -1;
        });
        EXPECT_TRUE(prepared);
        EXPECT_EQ(c.offload ? Ravlo::RendererInfo::kOffloadAudio : Ravlo::RendererInfo::kAudio, kind);
        EXPECT_EQ(c.offload, AudioDevice::lastTrack() != nullptr && AudioDevice::lastTrack()->isOffload());
        playback.finish();
    }
    property_set("vekmm.ravlo.enableoffload", saved);
    AudioDevice::setOffloadSupported(false);
}

}  // namespace
