// Direction, effects, ranges, background music and region updates over the real pipeline and the
// recordings, read back from the frames on the virtual display and the sound the virtual device played.
#include <algorithm>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <audio/VirtualAudioTrack.h>
#include <binder/Parcel.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <utils/Properties.h>
#include <utils/String16.h>

#include "direction/PlaybackSupport.h"

using namespace android;

namespace {

constexpr int kFrames = 120;  // every recording: 30 fps, 4 s

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Frames shown from index `from` on.
std::vector<int> numbersFrom(const std::vector<Player::Frame>& frames, size_t from = 0) {
    std::vector<int> out;
    for (size_t i = from; i < frames.size(); ++i) out.push_back(frames[i].number);
    return out;
}

// Media frames advanced per second of real time over the shown frames in [fromUs, toUs).
double frameRate(const std::vector<Player::Frame>& frames, int64_t fromUs, int64_t toUs) {
    const Player::Frame* first = nullptr;
    const Player::Frame* last = nullptr;
    for (const Player::Frame& f : frames) {
        if (f.shownUs < fromUs || f.shownUs >= toUs) continue;
        if (first == nullptr) first = &f;
        last = &f;
    }
    if (first == nullptr || last == first) return 0;
    return std::abs(last->number - first->number) * 1e6 / double(last->shownUs - first->shownUs);
}

int64_t nowUs() { return ALooper::GetNowUs(); }

// --- Direction.

TEST(DirectionPlaybackTest, BackwardPlayShowsEveryFrameOnceNewestFirstWithReversedSound) {
    // A super-slow recording plays backward over the times it is stored on, as forward.
    for (const char* name : {"av_baseline.mp4", "superslow.mp4"}) {
        SCOPED_TRACE(name);
        Player p(name);
        ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
        ASSERT_TRUE(p.seekAndWait(4000, RAVLO_SEEK_EXACT));
        ASSERT_TRUE(eventually([&] { return p.shown() == kFrames - 1; })) << p.shown();
        const size_t start = p.frames().size() - 1;
        ASSERT_EQ(OK, p.mWrapper->start());
        EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, p.waitForCompletion());

        std::vector<int> expected;
        for (int n = kFrames - 1; n >= 0; --n) expected.push_back(n);
        EXPECT_EQ(expected, numbersFrom(p.frames(), start));
        if (std::string(name) != "av_baseline.mp4") {
            continue;  // the super-slow sound is muted around its regions
        }

        // Backward, each second's beep is heard at its end (forward: at its start), a second apart.
        const Wav sound = p.capture(1);
        const std::vector<double> beeps = sound.beeps();
        ASSERT_GE(beeps.size(), 3u) << sound.seconds() << " s captured";
        for (size_t i = 0; i < beeps.size(); ++i) {
            EXPECT_GT(withinSecond(beeps[i]), 0.75) << beeps[i];
            if (i > 0) {
                EXPECT_NEAR(1.0, beeps[i] - beeps[i - 1], 0.03);
            }
        }
    }
}

TEST(DirectionPlaybackTest, DirectionSwitchesWhilePlayingAndWhilePaused) {
    ScopedLogCapture log(ANDROID_LOG_INFO);
    auto switchesDone = [&] { return log.count("notifyDirectionComplete", "RavloWrapper"); };
    Player p("av_baseline.mp4");
    ASSERT_EQ(OK, p.mWrapper->start());
    ASSERT_TRUE(eventually([&] { return p.shown() >= 45; }));
    const size_t switched = p.frames().size();
    ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, p.waitForCompletion());
    // Frames already on their way still come forward; from the turn on, newest first down to the start.
    std::vector<int> shown = numbersFrom(p.frames(), switched);
    std::string text;
    for (int x : shown) text += std::to_string(x) + " ";
    const auto turn = std::max_element(shown.begin(), shown.end());
    ASSERT_NE(shown.end(), turn);
    EXPECT_TRUE(std::is_sorted(shown.begin(), turn)) << text;
    std::vector<int> back(turn, shown.end());
    back.erase(std::unique(back.begin(), back.end()), back.end());  // the turn's frame may show twice
    ASSERT_GT(back.size(), 30u) << text;
    EXPECT_TRUE(std::adjacent_find(back.begin(), back.end(), std::less_equal<int>()) == back.end()) << text;
    EXPECT_EQ(0, back.back());

    // Paused in the middle, turned forward, played to the end.
    ASSERT_TRUE(p.seekAndWait(2000, RAVLO_SEEK_EXACT));
    ASSERT_TRUE(eventually([&] { return p.shown() == 60; })) << p.shown();
    const size_t before = switchesDone();
    ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_FORWARD));
    ASSERT_TRUE(eventually([&] { return switchesDone() > before; }));
    const size_t resumed = p.frames().size();
    ASSERT_EQ(OK, p.mWrapper->start());
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, p.waitForCompletion());
    std::vector<int> forward = numbersFrom(p.frames(), resumed);
    ASSERT_GT(forward.size(), 30u);
    EXPECT_TRUE(std::is_sorted(forward.begin(), forward.end()));
    EXPECT_LE(forward.front(), 62);
    EXPECT_EQ(kFrames - 1, forward.back());
}

// Slow- and fast-motion recordings: their audio renderer plays forward only. Backward the picture plays
// on its own clock with the sound silent and ends the playback; forward again the sound comes back where
// the picture is. Also in a range, and looping.
class ForwardOnlySoundTest : public ::testing::TestWithParam<const char*> {};

// Strictly decreasing from first to last.
::testing::AssertionResult descending(const std::vector<int>& shown, int first, int last) {
    std::string text;
    for (int x : shown) text += std::to_string(x) + " ";
    if (shown.size() < 2 || shown.front() != first || shown.back() != last ||
        std::adjacent_find(shown.begin(), shown.end(), std::less_equal<int>()) != shown.end()) {
        return ::testing::AssertionFailure() << "expected " << first << " down to " << last << ": " << text;
    }
    return ::testing::AssertionSuccess();
}

TEST_P(ForwardOnlySoundTest, BackwardPlaysThePictureSilentlyAndForwardBringsTheSoundBack) {
    Player p(GetParam());
    int durationMs = 0;
    ASSERT_EQ(OK, p.mWrapper->getDuration(&durationMs));
    ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    ASSERT_TRUE(p.seekAndWait(durationMs, RAVLO_SEEK_EXACT));
    ASSERT_TRUE(eventually([&] { return p.shown() == kFrames - 1; })) << p.shown();
    size_t from = p.frames().size() - 1;
    ASSERT_EQ(OK, p.mWrapper->start());
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, p.waitForCompletion(3 * durationMs));
    std::vector<int> backward = numbersFrom(p.frames(), from);
    // Frames of a fast part may come too close together to be shown each.
    EXPECT_TRUE(descending(backward, kFrames - 1, 0));
    EXPECT_GE(backward.size(), 90u);
    const Wav silent = p.capture(1);
    EXPECT_LT(silent.rms(0, silent.samples.size()), 50.0) << silent.seconds() << " s captured";

    // Forward from the middle: the sound plays with the picture to the end.
    ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_FORWARD));
    ASSERT_TRUE(p.seekAndWait(durationMs / 2, RAVLO_SEEK_EXACT));
    from = p.frames().size();
    ASSERT_EQ(OK, p.mWrapper->start());
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, p.waitForCompletion(3 * durationMs));
    const std::vector<int> forward = numbersFrom(p.frames(), from);
    ASSERT_FALSE(forward.empty());
    EXPECT_TRUE(std::is_sorted(forward.begin(), forward.end()));
    EXPECT_EQ(kFrames - 1, forward.back());
    const Wav sound = p.capture(1);
    EXPECT_GT(sound.rms(0, sound.samples.size()), 500.0) << sound.seconds() << " s captured";

    // Backward in a range, looping: each pass down to the range start (the wrapper begins the next one
    // at the range end again), the last one ending the playback.
    ASSERT_EQ(OK, p.mWrapper->setPlaybackRange(1000, 2000));
    ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    ASSERT_TRUE(p.seekAndWait(2000, RAVLO_SEEK_EXACT));
    sleepMs(100);
    const int rangeEndFrame = p.shown();
    ASSERT_EQ(OK, p.mWrapper->setLooping(true));
    from = p.frames().size();
    ASSERT_EQ(OK, p.mWrapper->start());
    // The passes: runs of the frames shown, split where a frame comes after a lower one.
    auto passes = [&] {
        std::vector<std::vector<int>> out;
        for (int n : numbersFrom(p.frames(), from)) {
            if (out.empty() || n > out.back().back()) out.emplace_back();
            out.back().push_back(n);
        }
        return out;
    };
    ASSERT_TRUE(eventually(
            [&] {
                const std::vector<std::vector<int>> done = passes();
                return done.size() >= 2 && done[1].back() <= done[0].back();
            },
            3 * durationMs));
    ASSERT_EQ(OK, p.mWrapper->setLooping(false));
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, p.waitForCompletion(3 * durationMs));
    const std::vector<std::vector<int>> looped = passes();
    ASSERT_GE(looped.size(), 2u);
    for (const std::vector<int>& pass : looped) {
        EXPECT_TRUE(descending(pass, pass.front(), looped[0].back()));
    }
    EXPECT_GE(looped[0].size(), 5u);
    EXPECT_NEAR(rangeEndFrame, looped[1].front(), 1);  // from the range end
    const Wav after = p.capture(1);
    EXPECT_NEAR(sound.seconds(), after.seconds(), 0.2);  // nothing more was heard
}

// Turned forward while playing backward silently: the sound joins the picture where it stands and plays
// with it to the end.
TEST(DirectionPlaybackTest, ForwardAgainWhilePlayingBringsTheSoundBackWhereThePictureIs) {
    Player p("slowmo.mp4");
    int durationMs = 0;
    ASSERT_EQ(OK, p.mWrapper->getDuration(&durationMs));
    ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    ASSERT_TRUE(p.seekAndWait(durationMs, RAVLO_SEEK_EXACT));
    ASSERT_EQ(OK, p.mWrapper->start());
    ASSERT_TRUE(eventually([&] { return p.shown() >= 0 && p.shown() <= 70; }, 4000)) << p.shown();
    const size_t from = p.frames().size();
    const int turnedMs = p.positionMs();
    ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_FORWARD));
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, p.waitForCompletion(3 * durationMs));
    std::vector<int> forward = numbersFrom(p.frames(), from);
    const auto low = std::min_element(forward.begin(), forward.end());
    ASSERT_NE(forward.end(), low);
    forward.erase(forward.begin(), low);  // frames still on their way backward
    EXPECT_TRUE(std::is_sorted(forward.begin(), forward.end()));
    EXPECT_EQ(kFrames - 1, forward.back());
    // What was heard is the rest of the sound from the picture at the turn (4.02 s of it in the file,
    // whatever the speed of its parts).
    const Wav sound = p.capture(1);
    EXPECT_NEAR(4.02 - forward.front() / 30.0, sound.seconds(), 0.2)
            << "frame " << forward.front() << ", " << turnedMs << " ms at the turn";
    EXPECT_GT(sound.rms(0, sound.samples.size()), 500.0);
}

INSTANTIATE_TEST_SUITE_P(Recordings, ForwardOnlySoundTest, ::testing::Values("slowmo.mp4", "fastfirst.mp4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

// --- Range.

TEST(DirectionPlaybackTest, RangeLimitsForwardAndBackwardPlay) {
    Player p("av_baseline.mp4");
    ASSERT_EQ(OK, p.mWrapper->setPlaybackRange(1000, 2000));
    // Played from one edge of the range: the frames shown until the completion, in that direction.
    auto playFrom = [&](int msec, ravlo_playback_direction direction) {
        EXPECT_TRUE(p.seekAndWait(msec, RAVLO_SEEK_EXACT));
        const size_t from = p.frames().size();
        EXPECT_EQ(OK, p.mWrapper->start());
        EXPECT_EQ(direction, p.waitForCompletion());
        return numbersFrom(p.frames(), from);
    };
    std::vector<int> forward = playFrom(1000, RAVLO_PLAYBACK_DIRECTION_FORWARD);
    ASSERT_FALSE(forward.empty());
    EXPECT_GE(forward.front(), 30);
    EXPECT_NEAR(60, forward.back(), 2);
    sleepMs(300);
    EXPECT_NEAR(60, p.shown(), 2);  // it stays at the range end

    ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    std::vector<int> backward = playFrom(2000, RAVLO_PLAYBACK_DIRECTION_BACKWARD);
    ASSERT_FALSE(backward.empty());
    EXPECT_LE(backward.front(), 60);
    EXPECT_NEAR(30, backward.back(), 2);
}

// Looping in a range: every pass plays the range again from its edge, never what lies outside it (each
// pass used to start at the file's start, or at its end backward). The edges are no sync samples, and
// the range lasts 1.5 s, so that the beeps of whole seconds come a pass apart (one a pass, at 2 s).
TEST(DirectionPlaybackTest, LoopingInARangeReplaysOnlyTheRange) {
    constexpr int kFirst = 33, kLast = 78;  // the frames at 1.1 s and 2.6 s
    for (const ravlo_playback_direction direction :
         {RAVLO_PLAYBACK_DIRECTION_FORWARD, RAVLO_PLAYBACK_DIRECTION_BACKWARD}) {
        const bool backward = direction == RAVLO_PLAYBACK_DIRECTION_BACKWARD;
        SCOPED_TRACE(backward ? "backward" : "forward");
        Player p("av_baseline.mp4");
        ASSERT_EQ(OK, p.mWrapper->setPlaybackRange(1100, 2600));
        if (backward) {
            ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(direction));
        }
        ASSERT_TRUE(p.seekAndWait(backward ? 2600 : 1100, RAVLO_SEEK_EXACT));
        ASSERT_TRUE(eventually([&] { return p.shown() == (backward ? kLast : kFirst); })) << p.shown();
        ASSERT_EQ(OK, p.mWrapper->setLooping(true));
        const size_t from = p.frames().size();
        ASSERT_EQ(OK, p.mWrapper->start());
        // Three passes: the first frame comes back twice.
        const int edge = backward ? kLast : kFirst;
        auto passes = [&] {
            const std::vector<int> shown = numbersFrom(p.frames(), from);
            return std::count(shown.begin(), shown.end(), edge);
        };
        EXPECT_TRUE(eventually([&] { return passes() >= 2; }, 8000)) << passes();
        ASSERT_EQ(OK, p.mWrapper->pause());
        EXPECT_EQ(0u, p.mListener->count(MEDIA_PLAYBACK_COMPLETE));

        const std::vector<int> shown = numbersFrom(p.frames(), from);
        std::string text;
        for (int n : shown) text += std::to_string(n) + " ";
        for (size_t i = 0; i < shown.size(); ++i) {
            ASSERT_TRUE(shown[i] >= kFirst && shown[i] <= kLast) << "at " << i << ": " << text;
            // In playing order within a pass; a new pass starts at the edge.
            if (i > 0 && shown[i] != edge) {
                EXPECT_EQ(shown[i - 1] + (backward ? -1 : 1), shown[i]) << "at " << i << ": " << text;
            }
        }
        const std::vector<double> beeps = p.capture(1).beeps();
        ASSERT_GE(beeps.size(), 2u);
        for (size_t i = 1; i < beeps.size(); ++i) {
            EXPECT_NEAR(1.5, beeps[i] - beeps[i - 1], 0.15) << "beep " << i;
        }
    }
}

// --- Effects.

TEST(DirectionPlaybackTest, SpeedRampPlaysItsRowsWithoutSoundAndTheSoundReturnsAfterIt) {
    Player p("av_baseline.mp4");
    ASSERT_EQ(OK, p.mWrapper->start());
    ASSERT_TRUE(eventually([&] { return p.shown() >= 5; }));
    const int64_t startedUs = nowUs();
    // No region data: the range is 0 to the end of the recording; 3 s of it at 2x, then 1x.
    ASSERT_EQ(OK, p.mWrapper->setPlaybackEffect(RAVLO_EFFECT_SPEED_RAMP, 0));
    ASSERT_EQ(RAVLO_EFFECT_SPEED_RAMP, p.mWrapper->getPlaybackEffect());
    ASSERT_TRUE(eventually([&] {
        std::vector<Player::Frame> f = p.frames();
        return !f.empty() && f.back().shownUs > startedUs && f.back().number < 5;
    }));
    const int64_t rampUs = nowUs();
    sleepMs(2300);
    const std::vector<Player::Frame> frames = p.frames();
    EXPECT_NEAR(60, frameRate(frames, rampUs + 200000, rampUs + 1300000), 8);
    EXPECT_NEAR(30, frameRate(frames, rampUs + 1700000, rampUs + 2300000), 5);
    EXPECT_EQ(nullptr, AudioDevice::lastTrack().get());  // no sound while the effect runs

    // The range end starts the next cycle at the range start.
    ASSERT_TRUE(eventually([&] {
        std::vector<Player::Frame> f = p.frames();
        return !f.empty() && f.back().shownUs > rampUs + 2000000 && f.back().number < 10;
    }));
    sleepMs(300);

    // Cancelled: the recording's own sound comes back, at 1x.
    ASSERT_EQ(OK, p.mWrapper->setPlaybackEffect(RAVLO_EFFECT_NONE, 0));
    ASSERT_TRUE(eventually([&] { return p.capture(2).seconds() > 0.5; }, 4000));
    AudioPlaybackRate rate;
    ASSERT_EQ(OK, p.mWrapper->getPlaybackSettings(&rate));
    EXPECT_EQ(1.0f, rate.mSpeed);
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, p.waitForCompletion());
    EXPECT_GT(p.capture(2).seconds(), 2.0);
}

TEST(DirectionPlaybackTest, EffectsAreRefusedOnSlowMotionRecordings) {
    Player p("slowmo.mp4");
    EXPECT_EQ(INVALID_OPERATION, p.mWrapper->setPlaybackEffect(RAVLO_EFFECT_BOUNCE, 0));
    EXPECT_EQ(RAVLO_EFFECT_NONE, p.mWrapper->getPlaybackEffect());
}

TEST(DirectionPlaybackTest, BouncePlaysTheFirstSecondBothWaysThenTheRange) {
    Player p("av_baseline.mp4");
    ASSERT_EQ(OK, p.mWrapper->setPlaybackEffect(RAVLO_EFFECT_BOUNCE, 0));
    const size_t from = p.frames().size();
    ASSERT_EQ(OK, p.mWrapper->start());
    // Forward to 1 s, back to the start, forward, back, at 2x; then the whole range forward.
    ASSERT_TRUE(eventually([&] { return p.shown() >= 45; }, 6000)) << p.shown();
    const std::vector<Player::Frame> frames = p.frames();
    std::vector<int> n = numbersFrom(frames, from);
    std::vector<size_t> turns;  // where the heading changed, as indices into n
    int heading = 0;
    for (size_t i = 1; i < n.size(); ++i) {
        const int step = n[i] > n[i - 1] ? 1 : n[i] < n[i - 1] ? -1 : 0;
        if (step != 0 && heading != 0 && step != heading) turns.push_back(i - 1);
        if (step != 0) heading = step;
    }
    std::string all;
    for (int x : n) all += std::to_string(x) + " ";
    ASSERT_GE(turns.size(), 4u) << all;
    for (size_t i = 0; i < 4; ++i) {
        if (i % 2 == 0) {
            EXPECT_NEAR(30, n[turns[i]], 2) << all;
        } else {
            // Backward the loop replays the copies of its forward pass, which lack the frames shown
            // before its range reached the renderer (the step sets it once the seek to the start is done).
            EXPECT_LE(n[turns[i]], 5) << all;
        }
    }
    EXPECT_LE(*std::max_element(n.begin(), n.begin() + turns[3]), 31) << all;
    // The first leg from its fourth frame on (the seek's frame may have come before the start).
    ASSERT_GT(turns[0], 10u) << all;
    EXPECT_NEAR(60, frameRate(frames, frames[from + 3].shownUs, frames[from + turns[0]].shownUs + 1), 10) << all;
}

// --- Audio path rebuilt.

// Audio excluded and included again before the first start: the rebuilt sound waits for the start like
// everything else, then plays with the picture from the start.
TEST(DirectionPlaybackTest, AudioRebuiltWhilePreparedWaitsForTheStart) {
    Player p("av_baseline.mp4");
    sp<VirtualAudioTrack> first = AudioDevice::lastTrack();
    ASSERT_NE(nullptr, first.get());
    Parcel exclude;
    exclude.writeInt32(1);
    ASSERT_EQ(OK, p.mWrapper->setParameter(EXCLUDE_AUDIO_TRACK, exclude));
    Parcel include;
    include.writeInt32(0);
    ASSERT_EQ(OK, p.mWrapper->setParameter(EXCLUDE_AUDIO_TRACK, include));
    ASSERT_TRUE(eventually([&] { return AudioDevice::lastTrack() != first; }));
    sp<VirtualAudioTrack> rebuilt = AudioDevice::lastTrack();
    sleepMs(500);
    EXPECT_EQ(0u, rebuilt->playedFrames());
    EXPECT_LE(p.frames().size(), 1u);
    EXPECT_FALSE(p.mWrapper->isPlaying());

    ASSERT_EQ(OK, p.mWrapper->start());
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, p.waitForCompletion());
    EXPECT_EQ(kFrames - 1, p.shown());
    // The recording's own beeps, at the start of each second heard.
    const std::vector<double> beeps = Wav::read(rebuilt->capturePath()).beeps();
    ASSERT_GE(beeps.size(), 3u);
    for (double b : beeps) {
        EXPECT_NEAR(0.05, withinSecond(b + 0.5) - 0.5, 0.1) << b;
    }
}

// --- Background music.

// A music list of one file in the windows given ({start, end} ms each); the first one plays.
status_t setMusic(const sp<RavloWrapper>& player, const char* name,
                  const std::vector<std::pair<int32_t, int32_t>>& windows) {
    Parcel list;
    list.writeInt32(static_cast<int32_t>(windows.size()));
    for (const auto& w : windows) {
        list.writeFileDescriptor(open(fixturePath(name).c_str(), O_RDONLY | O_CLOEXEC), true);
        list.writeInt64(0);
        list.writeInt64(-1);
        list.writeInt32(w.first);
        list.writeInt32(w.second);
    }
    return player->setBackgroundMusic(list);
}

status_t setOwnSound(const sp<RavloWrapper>& player) {
    Parcel list;
    list.writeInt32(0);
    return player->setBackgroundMusic(list);
}

// The volume events of a track, in order.
std::vector<float> volumes(const sp<VirtualAudioTrack>& track) {
    std::vector<float> out;
    for (const AudioTrackEvent& e : track->events()) {
        if (e.kind == AudioTrackEvent::kVolume) out.push_back(e.left);
    }
    return out;
}

TEST(DirectionPlaybackTest, MusicReplacesTheSoundAndFadesInAndOut) {
    Player p("av_baseline.mp4");
    // The music is the same tone from 500 ms on (the first item's window; the second one is not played):
    // its beeps come half a second off the recording's.
    ASSERT_EQ(OK, setMusic(p.mWrapper, "audio_only.mp4", {{500, 4000}, {0, 4000}}));
    ASSERT_TRUE(eventually([&] { return p.mListener->count(MEDIA_INFO) >= 1; }));
    sp<VirtualAudioTrack> music = AudioDevice::lastTrack();
    ASSERT_NE(nullptr, music.get());
    // Set while prepared, the music waits for the start like everything else.
    sleepMs(300);
    EXPECT_EQ(0u, music->playedFrames());
    EXPECT_LE(p.frames().size(), 1u);
    ASSERT_EQ(OK, p.mWrapper->start());
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, p.waitForCompletion());

    // Video drove the clock: the frames came at 30 per second.
    EXPECT_NEAR(30, frameRate(p.frames(), 0, INT64_MAX), 3);
    // 0 up to 1 in steps of a tenth, then down to 0 before the end.
    std::vector<float> v = volumes(music);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(1.0f, *std::max_element(v.begin(), v.end()));
    for (float f : v) {
        EXPECT_GE(f, 0.0f);
        EXPECT_LE(f, 1.0f);
    }
    // The last steps of the fade-out: the end of the recording comes with its last step or two.
    ASSERT_GE(v.size(), 4u);
    EXPECT_LE(v.back(), 0.2f);
    EXPECT_LT(v[v.size() - 1], v[v.size() - 2]);
    EXPECT_LT(v[v.size() - 2], v[v.size() - 3]);
    const Wav sound = Wav::read(music->capturePath());
    ASSERT_GT(sound.seconds(), 3.0);
    const size_t tenth = sound.rate / 10;
    // Fading in, and out: the last tenth of a second lies within the fade's last two steps.
    EXPECT_LT(sound.rms(0, tenth), 0.3 * sound.rms(2 * sound.rate, tenth));
    EXPECT_LT(sound.rms(sound.samples.size() - tenth, tenth), 0.3 * sound.rms(2 * sound.rate, tenth));
    // The music's beeps, half a second off the recording's own (which fall at the start of each second).
    const std::vector<double> beeps = sound.beeps();
    ASSERT_GE(beeps.size(), 3u);
    for (double b : beeps) {
        EXPECT_NEAR(0.6, withinSecond(b), 0.15) << b;
    }
}

// The music plays the window of the first item that has sound: a later item's window does not move it,
// and an item without an audio track is passed over.
TEST(DirectionPlaybackTest, MusicStartsAtTheWindowOfTheFirstItemWithSound) {
    struct Item {
        const char* file;
        int32_t startMs, endMs;
    };
    const std::vector<std::vector<Item>> lists = {
            {{"audio_only.mp4", 500, 4000}, {"audio_only.mp4", 1000, 4000}},
            {{"video_only.mp4", 0, 4000}, {"audio_only.mp4", 500, 4000}, {"audio_only.mp4", 1000, 4000}},
    };
    for (const std::vector<Item>& items : lists) {
        SCOPED_TRACE(items[0].file);
        Player p("av_baseline.mp4");
        Parcel list;
        list.writeInt32(static_cast<int32_t>(items.size()));
        for (const Item& item : items) {
            list.writeFileDescriptor(open(fixturePath(item.file).c_str(), O_RDONLY | O_CLOEXEC), true);
            list.writeInt64(0);
            list.writeInt64(-1);
            list.writeInt32(item.startMs);
            list.writeInt32(item.endMs);
        }
        ASSERT_EQ(OK, p.mWrapper->setBackgroundMusic(list));
        ASSERT_TRUE(eventually([&] { return p.mListener->count(MEDIA_INFO) >= 1; }));
        sp<VirtualAudioTrack> music = AudioDevice::lastTrack();
        ASSERT_NE(nullptr, music.get());
        ASSERT_EQ(OK, p.mWrapper->start());
        EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, p.waitForCompletion());
        // Media 500 ms on: the beeps (each second of media) come half a second into each second heard.
        const std::vector<double> beeps = Wav::read(music->capturePath()).beeps();
        ASSERT_GE(beeps.size(), 3u);
        for (double b : beeps) {
            EXPECT_NEAR(0.6, withinSecond(b), 0.15) << b;
        }
    }
}

// A seek to where the music's window does not reach: the music plays on from its window, to the end.
TEST(DirectionPlaybackTest, MusicPlaysOnAfterASeekPastItsWindow) {
    Player p("av_baseline.mp4");
    ASSERT_EQ(OK, setMusic(p.mWrapper, "audio_only.mp4", {{500, 1500}}));
    ASSERT_TRUE(eventually([&] { return p.mListener->count(MEDIA_INFO) >= 1; }));
    sp<VirtualAudioTrack> music = AudioDevice::lastTrack();
    ASSERT_NE(nullptr, music.get());
    ASSERT_EQ(OK, p.mWrapper->start());
    ASSERT_TRUE(eventually([&] { return p.shown() >= 10; }));
    ASSERT_TRUE(p.seekAndWait(2000, RAVLO_SEEK_EXACT));
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, p.waitForCompletion());
    // Two seconds of music after the seek, besides what played before it.
    EXPECT_GT(Wav::read(music->capturePath()).seconds(), 2.0);
}

TEST(DirectionPlaybackTest, OwnSoundComesBackWhereTheVideoIsWithTheCallersVolume) {
    Player p("av_baseline.mp4");
    ASSERT_EQ(OK, p.mWrapper->setVolume(0.5f, 0.5f));
    ASSERT_EQ(OK, setMusic(p.mWrapper, "audio_only.mp4", {{500, 4000}}));
    ASSERT_TRUE(eventually([&] { return p.mListener->count(MEDIA_INFO) >= 1; }));
    sp<VirtualAudioTrack> music = AudioDevice::lastTrack();
    ASSERT_EQ(OK, p.mWrapper->start());
    ASSERT_TRUE(eventually([&] { return p.shown() >= 45; }));
    const int switchMs = p.positionMs();
    ASSERT_EQ(OK, setOwnSound(p.mWrapper));
    ASSERT_TRUE(eventually([&] { return AudioDevice::lastTrack() != music; }));
    sp<VirtualAudioTrack> own = AudioDevice::lastTrack();
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, p.waitForCompletion());

    EXPECT_FLOAT_EQ(0.5f, own->leftVolume());
    const Wav sound = Wav::read(own->capturePath());
    ASSERT_GT(sound.seconds(), 1.0);
    // Its beeps fall on the recording's seconds, counted from where the video was (the position read a
    // little before the switch: a beep may come just before a second's start).
    for (double b : sound.beeps()) {
        EXPECT_NEAR(0.05, withinSecond(b + switchMs / 1000.0 + 0.5) - 0.5, 0.12) << b << " after " << switchMs << " ms";
    }
}

TEST(DirectionPlaybackTest, OffloadTearDownRebuildsThePcmPathWhereItWas) {
    Player p("audio_only.mp4", true /* offload */);
    sp<VirtualAudioTrack> offload = AudioDevice::lastTrack();
    ASSERT_NE(nullptr, offload.get());
    ASSERT_TRUE(offload->isOffload());
    ASSERT_EQ(OK, p.mWrapper->start());
    ASSERT_TRUE(eventually([&] { return p.positionMs() >= 1200; }));
    const int torn = p.positionMs();
    offload->injectTearDown();
    ASSERT_TRUE(eventually([&] { return AudioDevice::lastTrack() != offload; }));
    sp<VirtualAudioTrack> pcm = AudioDevice::lastTrack();
    EXPECT_FALSE(pcm->isOffload());
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, p.waitForCompletion());

    const Wav sound = Wav::read(pcm->capturePath());
    EXPECT_NEAR(4.0 - torn / 1000.0, sound.seconds(), 0.3);
    for (double b : sound.beeps()) {
        EXPECT_NEAR(0.05, withinSecond(b + torn / 1000.0 + 0.5) - 0.5, 0.12) << b << " after " << torn << " ms";
    }
}

// Offloaded sound cannot play backward: the direction change hands it over to the PCM path, which plays
// backward like a recording without offload, whether the change comes before the seek to the end or
// while playing forward.
TEST(DirectionPlaybackTest, BackwardPlayWithOffloadHandsTheSoundToThePcmPath) {
    {
        Player p("av_baseline.mp4", true /* offload */);
        sp<VirtualAudioTrack> offload = AudioDevice::lastTrack();
        ASSERT_NE(nullptr, offload.get());
        ASSERT_TRUE(offload->isOffload());
        ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
        ASSERT_TRUE(p.seekAndWait(4000, RAVLO_SEEK_EXACT));
        ASSERT_TRUE(eventually([&] { return p.shown() == kFrames - 1; })) << p.shown();
        size_t from = p.frames().size() - 1;
        ASSERT_EQ(OK, p.mWrapper->start());
        EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, p.waitForCompletion());
        std::vector<int> expected;
        for (int n = kFrames - 1; n >= 0; --n) expected.push_back(n);
        EXPECT_EQ(expected, numbersFrom(p.frames(), from));
        sp<VirtualAudioTrack> pcm = AudioDevice::lastTrack();
        ASSERT_FALSE(pcm->isOffload());
        const Wav sound = Wav::read(pcm->capturePath());
        const std::vector<double> beeps = sound.beeps();
        ASSERT_GE(beeps.size(), 3u) << sound.seconds() << " s captured";
        for (double b : beeps) EXPECT_GT(withinSecond(b), 0.75) << b;  // heard backward: at each second's end
    }
    // A new player: forward with offload, then backward while playing, down to the start.
    Player q("av_baseline.mp4", true /* offload */);
    sp<VirtualAudioTrack> offload = AudioDevice::lastTrack();
    ASSERT_TRUE(offload->isOffload());
    ASSERT_EQ(OK, q.mWrapper->start());
    ASSERT_TRUE(eventually([&] { return q.shown() >= 60; }));
    const size_t from = q.frames().size();
    ASSERT_EQ(OK, q.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, q.waitForCompletion());
    const std::vector<int> shown = numbersFrom(q.frames(), from);
    const auto turn = std::max_element(shown.begin(), shown.end());
    ASSERT_NE(shown.end(), turn);
    std::vector<int> back(turn, shown.end());
    back.erase(std::unique(back.begin(), back.end()), back.end());
    EXPECT_GT(back.size(), 40u);
    EXPECT_TRUE(std::adjacent_find(back.begin(), back.end(), std::less_equal<int>()) == back.end());
    EXPECT_EQ(0, back.back());
    sp<VirtualAudioTrack> pcm = AudioDevice::lastTrack();
    ASSERT_FALSE(pcm->isOffload());
    EXPECT_GE(Wav::read(pcm->capturePath()).beeps().size(), 1u);
}

// Music asked for just before a direction change, a range or a seek, none waiting for the music to be
// ready (as an embedder does): the music renderer's readiness used to seek the video on its own, beside
// the caller's seek, so that backward play showed one frame and ended at once. The picture plays as
// without music, and the music plays along.
TEST(DirectionPlaybackTest, MusicPlaysAlongBackwardPlayRangesAndSeeksAsWithoutIt) {
    const auto backward = RAVLO_PLAYBACK_DIRECTION_BACKWARD, forward = RAVLO_PLAYBACK_DIRECTION_FORWARD;
    const struct {
        const char* name;
        ravlo_playback_direction direction;
        int rangeStartMs, rangeEndMs;  // -1: none
        int seekMs;
        int first, last;  // the frames shown from the seek on, in playing order
    } cases[] = {
            {"backward from the end", backward, -1, -1, 4000, kFrames - 1, 0},
            {"backward in a range", backward, 1000, 3000, 3000, 90, 30},
            {"forward in a range", forward, 1000, 3000, 1000, 30, 90},
            {"forward after a seek", forward, -1, -1, 2000, 60, kFrames - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Player p("av_baseline.mp4");
        const size_t tracksBefore = AudioDevice::totals().tracksCreated;
        ASSERT_EQ(OK, setMusic(p.mWrapper, "audio_only.mp4", {{0, 4000}}));
        if (c.rangeStartMs >= 0) {
            ASSERT_EQ(OK, p.mWrapper->setPlaybackRange(c.rangeStartMs, c.rangeEndMs));
        }
        if (c.direction == backward) {
            ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(backward));
        }
        ASSERT_TRUE(p.seekAndWait(c.seekMs, RAVLO_SEEK_EXACT));
        ASSERT_TRUE(eventually([&] { return p.mListener->count(MEDIA_INFO) >= 1; }));
        ASSERT_TRUE(eventually([&] { return std::abs(p.shown() - c.first) <= 1; })) << p.shown();
        const size_t from = p.frames().size() - 1;
        ASSERT_EQ(OK, p.mWrapper->start());
        EXPECT_EQ(c.direction, p.waitForCompletion());

        const std::vector<int> shown = numbersFrom(p.frames(), from);
        std::string text;
        for (int n : shown) text += std::to_string(n) + " ";
        ASSERT_GE(shown.size(), 2u) << text;
        EXPECT_NEAR(c.first, shown.front(), 1) << text;
        EXPECT_NEAR(c.last, shown.back(), 2) << text;
        // Every frame between, once, in playing order.
        const int step = c.first < c.last ? 1 : -1;
        for (size_t i = 1; i < shown.size(); ++i) {
            EXPECT_EQ(shown[i - 1] + step, shown[i]) << "at " << i << ": " << text;
        }
        // At the pace of the clock the video drives, with the music heard meanwhile.
        EXPECT_NEAR(30, frameRate(p.frames(), p.frames()[from].shownUs, INT64_MAX), 3);
        EXPECT_GT(AudioDevice::totals().tracksCreated, tracksBefore);
        sp<VirtualAudioTrack> music = AudioDevice::lastTrack();
        ASSERT_NE(nullptr, music.get());
        // For as long as the picture plays (in a range too: the music's times are not the range's).
        const double musicSecs = music->playedFrames() / 44100.0;
        EXPECT_NEAR(std::abs(c.last - c.first) / 30.0, musicSecs, 0.25);
    }
}

// --- Region update.

TEST(DirectionPlaybackTest, RegionUpdateRetimesPictureAndSoundAndPlaysOn) {
    Player p("slowmo.mp4");
    ASSERT_EQ(OK, p.mWrapper->start());
    ASSERT_TRUE(eventually([&] { return p.shown() >= 10; }));
    // From 1 s to 1.5 s at half speed, and nothing else slowed: the recording (the 4 s of its tracks'
    // edits) lasts half a second longer.
    Parcel text;
    text.writeString16(String16("1000:1500:2\n"));
    ASSERT_EQ(OK, p.mWrapper->updateRegionKVFData(300, text));
    ASSERT_TRUE(eventually([&] {
        int msec = 0;
        return p.mWrapper->getDuration(&msec) == OK && std::abs(msec - 4500) <= 10;
    }));
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, p.waitForCompletion());
    EXPECT_TRUE(p.mListener->count(MEDIA_ERROR) == 0);

    const std::vector<Player::Frame> f = p.frames();
    int64_t at30 = -1, at45 = -1, at60 = -1;
    for (const Player::Frame& x : f) {
        if (x.number == 30 && at30 < 0) at30 = x.shownUs;
        if (x.number == 45 && at45 < 0) at45 = x.shownUs;
        if (x.number == 60 && at60 < 0) at60 = x.shownUs;
    }
    ASSERT_TRUE(at30 > 0 && at45 > 0 && at60 > 0);
    EXPECT_NEAR(1000000, at45 - at30, 120000);  // the slow region
    EXPECT_NEAR(500000, at60 - at45, 120000);   // normal speed after it

    // The sound of the region played at half speed too, and at full speed after it.
    sp<VirtualAudioTrack> track = AudioDevice::lastTrack();
    ASSERT_NE(nullptr, track.get());
    std::vector<float> speeds;
    for (const AudioTrackEvent& e : track->events()) {
        if (e.kind == AudioTrackEvent::kPlaybackRate) speeds.push_back(e.speed);
    }
    ASSERT_FALSE(speeds.empty());
    EXPECT_NE(speeds.end(), std::find(speeds.begin(), speeds.end(), 0.5f));
    EXPECT_EQ(1.0f, speeds.back());
}

}  // namespace
