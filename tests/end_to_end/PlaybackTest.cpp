// Recordings played from start to end over the real pipeline, in real time: every frame reaches the
// display once and in order, the sound is the reference decode, the end comes when the sound has been
// heard, pictures keep to the sound, and the pipelines are chosen as the file and the settings say.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <audio/AudioPlaybackRate.h>
#include <audio/AudioTimestamp.h>
#include <audio/VirtualAudioTrack.h>
#include <log/log_capture.h>
#include <utils/Properties.h>

#include "end_to_end/Playback.h"
#include "facade/FacadeTestSupport.h"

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
            // Region recordings: the sound inside the regions is the region's own.
            {sharedFixture("slowmo.mp4"), {}, kEveryFrame, kExactBeforeRegion, 1000, -1, false, ""},
            {sharedFixture("fastfirst.mp4"), {}, kEveryFrame, kExactBeforeRegion, 500, -1, false, ""},
            {sharedFixture("superslow.mp4"), {}, kInOrder, kExactBeforeRegion, 1000, -1, true, ""},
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
        // it were heard, would put the sound 21 to 46 ms behind).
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
            const double videoStartMs = reference.videoTimeUs.front() / 1000.0;
            if (videoStartMs > 0 && soundMs < videoStartMs + 500) {
                // A video that starts after the sound: its first pictures come early while the clock's
                // smoothing moves it from the first picture's time (where the video renderer starts it)
                // to the sound's, for up to half a second.
                continue;
            }
            EXPECT_NEAR(pictureMs, soundMs, periodMs) << "frame " << n;
            sumMs += pictureMs - soundMs;
            ++compared;
        }
        ASSERT_GT(compared, static_cast<int>(frames.size()) / 2);
        EXPECT_NEAR(0.0, sumMs / compared, 8.0) << "mean of picture minus sound over " << compared << " frames";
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
