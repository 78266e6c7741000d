// The engine's direction changes, effects, ranges, region updates, audio-path rebuilds and music requests
// over tap renderers: what each renderer is asked, in what order, and what the facade and listener hear.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <log/log_capture.h>
#include <media/MPEG4Extractor.h>
#include <utils/String16.h>

#include "direction/DirectionTestSupport.h"
#include "support/Fixtures.h"

using namespace android;

namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr int32_t kStarted = DirectionHarness::kStarted;
constexpr int32_t kPaused = DirectionHarness::kPaused;
constexpr int32_t kPrepared = DirectionHarness::kPrepared;

std::string fixture(const char* name) { return test::fixturePath(name); }

// Time from a to b, negative when b came first. The cast drops fractions of a millisecond, one
// reason why the lower limits in the tests sit 10 ms below the nominal time.
int64_t msBetween(const DirectionTap::Speed& a, const DirectionTap::Speed& b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b.at - a.at).count();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// --- Direction.

TEST(DirectionEngineTest, SwitchBlocksBothRenderersUntilTheVideoSwitched) {
    DirectionHarness h;
    sp<DirectionTap> video = h.addVideoTap(kStarted);
    sp<DirectionTap> audio = h.addAudioTap(kStarted);
    // The video tap no longer confirms mode switches by itself, so the test decides through report
    // when each one is complete.
    video->reportModeSwitches(false);

    ASSERT_EQ(OK, h.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    h.settle();
    // "mode 1" asks for backward play and "sync 1" blocks the renderer; "sync 0" later lets it go.
    // Audio is blocked too, although only the video's switch is awaited.
    EXPECT_EQ((Strings{"mode 1", "sync 1"}), video->requests({"mode", "sync"}));
    EXPECT_EQ((Strings{"mode 1", "sync 1"}), audio->requests({"mode", "sync"}));
    // The engine takes on the new direction at once, before the video has confirmed it.
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, h.engineState().direction);

    // A request while the change is in flight waits in the facade until the video switched.
    ASSERT_EQ(OK, h.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_FORWARD));
    h.settle();
    // Still the single request of the first change: the forward request has not reached the
    // renderers.
    EXPECT_EQ(1u, video->count(Renderer::kWhatSetRendererMode));
    video->report(Renderer::kWhatSetRendererModeCompleted);
    h.settle();
    // The first completion does two things in this order: it unblocks both renderers for the
    // finished change, then starts the waiting one, which switches and blocks them again.
    const Strings expected{"mode 1", "sync 1", "sync 0", "mode 0", "sync 1"};
    EXPECT_EQ(expected, video->requests({"mode", "sync"}));
    EXPECT_EQ(expected, audio->requests({"mode", "sync"}));

    // Nothing waits any more, so this completion only unblocks.
    video->report(Renderer::kWhatSetRendererModeCompleted);
    h.settle();
    EXPECT_EQ("sync 0", video->requests({"sync"}).back());
    EXPECT_EQ("sync 0", audio->requests({"sync"}).back());
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, h.mWrapper->getPlaybackDirection());
}

TEST(DirectionEngineTest, RequestsThatSwitchNoRenderer) {
    DirectionHarness h;
    sp<DirectionTap> video = h.addVideoTap();

    ScopedLogCapture logs;
    // Calls the engine directly and not through the facade, so both requests arrive there without
    // waiting for each other.
    h.mEngine->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_FORWARD, true);  // the direction in force
    h.mEngine->setPlaybackDirection(static_cast<ravlo_playback_direction>(7), true);
    h.settle();
    EXPECT_TRUE(video->requests({"mode", "sync"}).empty());
    EXPECT_TRUE(logs.contains("onSetPlaybackDirection not defined direction (7)", "Ravlo"));
    // Requests that change nothing must report completion as well. The facade holds back later
    // requests until it hears of it, so a missing report would block direction changes for good.
    EXPECT_EQ(2u, logs.count("notifyDirectionComplete, current direction (0)", "RavloWrapper"));
}

TEST(DirectionEngineTest, WithoutVideoTheSwitchCompletesAtOnce) {
    DirectionHarness h;
    sp<DirectionTap> audio = h.addAudioTap(kStarted);
    ASSERT_EQ(OK, h.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    h.settle();
    // No "sync" appears: there is no video switch to wait for, so the audio renderer is never
    // blocked.
    EXPECT_EQ((Strings{"mode 1"}), audio->requests({"mode", "sync"}));
    // Completed: the next request goes straight to the engine.
    ASSERT_EQ(OK, h.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_FORWARD));
    h.settle();
    EXPECT_EQ((Strings{"mode 1", "mode 0"}), audio->requests({"mode", "sync"}));
}

// A fast seek in backward play turns the video forward for a while; a request made meanwhile is about
// the real direction and outlives the next exact seek.
TEST(DirectionEngineTest, RequestDuringTemporaryForwardPlayIsKept) {
    for (ravlo_playback_direction direction : {RAVLO_PLAYBACK_DIRECTION_FORWARD, RAVLO_PLAYBACK_DIRECTION_BACKWARD}) {
        SCOPED_TRACE(direction);
        DirectionHarness h;
        sp<DirectionTap> video = h.addVideoTap(kStarted);
        sp<DirectionTap> audio = h.addAudioTap(kStarted);
        // Sets only the flag that a fast seek in backward play would leave, without running such a
        // seek.
        h.onEngine([](const sp<Ravlo>& e) { RavloDirectionTestPeer::setTemporaryForward(e, true); });

        h.mEngine->setPlaybackDirection(direction, true);
        h.settle();
        // The direction's numeric value is the renderer mode: 0 for forward and 1 for backward.
        const std::string mode = "mode " + std::to_string(direction);
        // The forward case must send "mode 0" too. Without the flag, a request for the direction
        // in force sends nothing, as RequestsThatSwitchNoRenderer shows.
        EXPECT_EQ(Strings{mode}, video->requests({"mode"}));
        EXPECT_EQ(Strings{mode}, audio->requests({"mode"}));
        EXPECT_FALSE(h.engineState().temporaryForward);

        // An exact seek would undo a temporary forward play. Since the request has cleared the
        // flag, the seek must send no further mode and leave the direction alone.
        h.seek(1000000, false, RAVLO_SEEK_EXACT);
        ASSERT_TRUE(h.idle());
        h.settle();
        EXPECT_EQ(Strings{mode}, video->requests({"mode"}));
        EXPECT_EQ(direction, h.engineState().direction);
    }
}

// --- Effects.

TEST(DirectionEngineTest, RefusedEffectsAndNeedlessCancelsChangeNothing) {
    // Each case makes one request that must leave the engine as it was, checked by comparing its
    // state and the renderer requests before and after.
    struct Case {
        const char* name;
        int32_t recordingMode;
        bool running;  // a speed ramp runs already
        ravlo_effect_type type;
        int64_t startUs;
        status_t err;
    };
    // The harness plays 20 s by default. A start at 25 s lies beyond that, and a start at 19 s
    // leaves only 1 s of range, less than the 2.5 s an effect needs.
    const Case cases[] = {
            {"slow-motion recording", 1, false, RAVLO_EFFECT_SPEED_RAMP, 1000000, INVALID_OPERATION},
            {"fast-motion recording", 2, false, RAVLO_EFFECT_BOUNCE, 1000000, INVALID_OPERATION},
            {"start beyond the end", 0, false, RAVLO_EFFECT_SPEED_RAMP, 25000000, INVALID_OPERATION},
            {"range shortened below 2.5 s", 0, false, RAVLO_EFFECT_REVERSE_SPEED_RAMP, 19000000, INVALID_OPERATION},
            {"refused while one runs", 0, true, RAVLO_EFFECT_BOUNCE, 25000000, INVALID_OPERATION},
            {"cancel with no effect", 0, false, RAVLO_EFFECT_NONE, 0, OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectionHarness h;
        sp<DirectionTap> video = h.addVideoTap(kStarted);
        // A running effect plays without sound, so its case has no audio tap to check.
        sp<DirectionTap> audio = c.running ? nullptr : h.addAudioTap(kStarted);
        // The caller's own range, which a refused effect must neither clear nor replace.
        ASSERT_EQ(OK, h.mEngine->setPlaybackRange(2000000, 3000000));
        h.onEngine([&](const sp<Ravlo>& e) { RavloDirectionTestPeer::setRecordingMode(e, c.recordingMode); });
        if (c.running) {
            ASSERT_EQ(OK, h.mEngine->setPlaybackEffect(RAVLO_EFFECT_SPEED_RAMP, 5000000));
            ASSERT_TRUE(eventually([&] { return !video->speeds().empty(); }));  // its first step ran
        }
        h.settle();
        // Taken after settling, so that messages still on their way from the setup do not count as
        // changes made by the request.
        const RavloDirectionTestPeer::State before = h.engineState();
        video->clearRequests();

        EXPECT_EQ(c.err, h.mEngine->setPlaybackEffect(c.type, c.startUs));
        h.settle();
        const RavloDirectionTestPeer::State after = h.engineState();
        EXPECT_EQ(before.effectType, after.effectType);
        EXPECT_EQ(before.effectActive, after.effectActive);
        // An equal generation together with an equal active flag shows that the refusal neither
        // restarted nor stopped a ramp that was already running.
        EXPECT_EQ(before.effectGeneration, after.effectGeneration);
        EXPECT_EQ(before.effectStartUs, after.effectStartUs);
        EXPECT_EQ(before.effectEndUs, after.effectEndUs);
        EXPECT_EQ(2000000, after.rangeStartUs);
        EXPECT_EQ(3000000, after.rangeEndUs);
        EXPECT_TRUE(video->requests({"range", "seek", "mode"}).empty());
        if (audio != nullptr) {
            EXPECT_TRUE(after.hasAudio);
            // The one entry is the range set during the setup; a second entry would mean the
            // request had touched the audio renderer.
            EXPECT_EQ((std::vector<DirectionTap::Range>{{1, 2000000, 3000000}}), audio->ranges());
        }
    }
}

TEST(DirectionEngineTest, SpeedRampRowsRunAtTheirSpeedsAndTheRangeEndRestartsTheCycle) {
    DirectionHarness h;
    sp<DirectionTap> video = h.addVideoTap(kStarted);
    h.addAudioTap(kStarted);

    // No region data: a 6 s region, so the range is 10 s to 18 s.
    ASSERT_EQ(OK, h.mWrapper->setPlaybackEffect(RAVLO_EFFECT_SPEED_RAMP, 10000));
    EXPECT_EQ(RAVLO_EFFECT_SPEED_RAMP, h.mWrapper->getPlaybackEffect());
    ASSERT_TRUE(eventually([&] { return !video->speeds().empty(); }));
    const RavloDirectionTestPeer::State s = h.engineState();
    // The facade takes milliseconds, the engine works in microseconds. The end is 10 s + 2 s + 6 s
    // = 18 s, which fits in the 20 s duration.
    EXPECT_EQ(10000000, s.effectStartUs);
    EXPECT_EQ(18000000, s.effectEndUs);
    EXPECT_TRUE(s.effectActive);
    EXPECT_FALSE(s.hasAudio);  // effects play without sound
    h.settle();  // the speed is set at once, the range reaches the renderer through its looper
    // The old range is lifted before the seek, and the effect's range is set only once the
    // position lies inside it.
    EXPECT_EQ((Strings{"range off", "seek 10000000 1", "range 10000000 18000000"}),
              video->requests({"range", "seek"}));

    // 2x for 1.5 s, then 1x (for the 2 s between the ramps).
    ASSERT_TRUE(eventually([&] { return video->speeds().size() >= 2; }, 2500));
    std::vector<DirectionTap::Speed> speeds = video->speeds();
    EXPECT_EQ((std::vector<float>{2.0f, 1.0f}), video->speedValues());
    // The step is a timer, so it may come late but not early; the upper limit leaves room for a
    // busy machine.
    EXPECT_GE(msBetween(speeds[0], speeds[1]), 1490);
    EXPECT_LE(msBetween(speeds[0], speeds[1]), 1900);

    // The range end restarts the cycle at its start; the row still due from the old cycle is dropped.
    video->report(Renderer::kWhatPlaybackRangeEOS);
    ASSERT_TRUE(eventually([&] { return video->speeds().size() >= 4; }, 3500));
    // The old cycle's third row was due 3.5 s after its start. The new cycle began about 1.5 s in
    // and its second row came about 3 s in, so waiting 0.8 s more passes that moment while the new
    // cycle's own third row is still over a second away.
    sleepMs(800);  // past the old cycle's last row
    EXPECT_EQ((std::vector<float>{2.0f, 1.0f, 2.0f, 1.0f}), video->speedValues());
    // The restart seeks and sets the range again, but needs no "range off".
    EXPECT_EQ((Strings{"range off", "seek 10000000 1", "range 10000000 18000000", "seek 10000000 1",
                       "range 10000000 18000000"}),
              video->requests({"range", "seek"}));
}

// An audio path rebuilt during an effect ends it (its sound is back); a range end reached after that ends
// playback and no longer steps the effect, whichever renderer reports it last.
TEST(DirectionEngineTest, RangeEndAfterAnAudioRebuildDuringAnEffectEndsPlayback) {
    for (const bool audioLast : {false, true}) {
        SCOPED_TRACE(audioLast ? "audio last" : "video last");
        DirectionHarness h;
        sp<DirectionTap> video = h.addVideoTap(kStarted);
        h.addAudioTap(kStarted);
        ASSERT_EQ(OK, h.mWrapper->setPlaybackEffect(RAVLO_EFFECT_SPEED_RAMP, 10000));
        ASSERT_TRUE(eventually([&] { return !video->speeds().empty(); }));
        h.settle();
        ASSERT_FALSE(h.engineState().hasAudio);

        sp<DirectionTap> audio = h.addAudioTap(kStarted);
        h.onEngine([&](const sp<Ravlo>& e) { RavloDirectionTestPeer::armAudioRebuild(e, 12000000); });
        audio->report(Renderer::kWhatInitCompleted, [](const sp<AMessage>& m) { m->setInt32("err", OK); });
        h.settle();
        RavloDirectionTestPeer::State s = h.engineState();
        ASSERT_FALSE(s.effectActive);
        ASSERT_EQ(RAVLO_EFFECT_SPEED_RAMP, s.effectType);
        video->clearRequests();
        audio->clearRequests();

        (audioLast ? video : audio)->report(Renderer::kWhatPlaybackRangeEOS);
        h.settle();
        (audioLast ? audio : video)->report(Renderer::kWhatPlaybackRangeEOS);
        h.settle();
        EXPECT_EQ(1u, h.mListener->count(MEDIA_PLAYBACK_COMPLETE));
        EXPECT_TRUE(video->requests({"seek", "range", "mode"}).empty());
        EXPECT_TRUE(video->speedValues().empty());
        EXPECT_TRUE(audio->speedValues().empty());
        s = h.engineState();
        EXPECT_FALSE(s.effectActive);
    }
}

TEST(DirectionEngineTest, ReverseSpeedRampOverThreeSecondsStartsAtItsSecondRow) {
    DirectionHarness h;
    sp<DirectionTap> video = h.addVideoTap(kStarted);

    // 17 s + 2 s + 6 s is cut to the 20 s end: a 3 s range, played backward from its end.
    ASSERT_EQ(OK, h.mEngine->setPlaybackEffect(RAVLO_EFFECT_REVERSE_SPEED_RAMP, 17000000));
    ASSERT_TRUE(eventually([&] { return video->speeds().size() >= 2; }, 2500));
    // Backward play starts at the far edge, so the seek goes to 20 s and not to 17 s, after the
    // renderer has been turned around.
    EXPECT_EQ((Strings{"range off", "mode 1", "seek 20000000 1", "range 17000000 20000000"}),
              video->requests({"range", "seek", "mode"}));
    std::vector<DirectionTap::Speed> speeds = video->speeds();
    EXPECT_EQ((std::vector<float>{1.0f, 2.0f}), video->speedValues());
    // The 1x row lasts one second before 2x takes over.
    EXPECT_GE(msBetween(speeds[0], speeds[1]), 990);
    EXPECT_LE(msBetween(speeds[0], speeds[1]), 1400);

    // The last row's timer changes nothing; the range end restarts from the range's far edge.
    sleepMs(1100);
    EXPECT_EQ(2u, video->speeds().size());
    // The step count still moves on with the last timer, even though no speed is set for it.
    EXPECT_EQ(3, h.engineState().effectStep);
    video->report(Renderer::kWhatPlaybackRangeEOS);
    ASSERT_TRUE(eventually([&] { return video->speeds().size() >= 3; }));
    EXPECT_EQ("seek 20000000 1", video->requests({"seek"}).back());
    // The restart has put the count back; it must not run on past the rows of the cycle.
    EXPECT_LE(h.engineState().effectStep, 3);
}

TEST(DirectionEngineTest, BounceRunsTheFirstSecondBothWaysThenTheWholeRange) {
    // A 10 s duration leaves room for the full 4 s range, so nothing is cut short at the end.
    DirectionHarness h(10000000);
    sp<DirectionTap> video = h.addVideoTap(kStarted);

    // No region data: the range is 0.5 s + 3.5 s.
    ASSERT_EQ(OK, h.mEngine->setPlaybackEffect(RAVLO_EFFECT_BOUNCE, 0));
    ASSERT_TRUE(eventually([&] { return !video->speeds().empty(); }));
    h.settle();
    EXPECT_EQ(4000000, h.engineState().effectEndUs);
    // The effect covers 4 s, but the first steps stay within its first second: no mode request is
    // needed, as playback is forward already.
    Strings expected{"range off", "seek 0 1", "range 0 1000000"};
    EXPECT_EQ(expected, video->requests({"range", "seek", "mode"}));

    // Each range end runs the next step.
    for (const Strings& step : {Strings{"mode 1"}, Strings{"mode 0"}, Strings{"mode 1"},
                                Strings{"range 0 4000000", "mode 0"}, Strings{"seek 0 1", "range 0 1000000"}}) {
        video->report(Renderer::kWhatPlaybackRangeEOS);
        h.settle();
        // The expected list grows step by step and is compared whole, so a surplus request in any
        // step fails as well. The first three ends turn the direction within the short range, the
        // fourth opens the range to 4 s and plays forward, and the fifth starts over.
        expected.insert(expected.end(), step.begin(), step.end());
        EXPECT_EQ(expected, video->requests({"range", "seek", "mode"}));
    }

    // The timer of the first cycle went stale with its end; the second cycle's brings 1x 2.5 s on.
    ASSERT_TRUE(eventually([&] { return video->speeds().size() >= 3; }, 3500));
    std::vector<DirectionTap::Speed> speeds = video->speeds();
    // The first 2x belongs to the first cycle, the second 2x and the 1x to the second. The loop
    // above therefore has to finish within the first 2.5 s, before the first cycle's own 1x falls
    // due.
    EXPECT_EQ((std::vector<float>{2.0f, 2.0f, 1.0f}), video->speedValues());
    // Measured from the second cycle's start, which shows that its timer was set anew and not
    // carried over from the first.
    EXPECT_GE(msBetween(speeds[1], speeds[2]), 2490);
    EXPECT_LE(msBetween(speeds[1], speeds[2]), 2900);
}

// The end of an earlier range does not count for a new one: playback ends when every renderer has reached
// the new range's end.
TEST(DirectionEngineTest, ANewRangeWaitsForEveryRendererToReachItsEnd) {
    DirectionHarness h;
    sp<DirectionTap> video = h.addVideoTap(kStarted);
    sp<DirectionTap> audio = h.addAudioTap(kStarted);
    ASSERT_EQ(OK, h.mWrapper->setPlaybackRange(1000, 2000));
    h.settle();
    video->report(Renderer::kWhatPlaybackRangeEOS);
    audio->report(Renderer::kWhatPlaybackRangeEOS);
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_PLAYBACK_COMPLETE, 1));

    ASSERT_EQ(OK, h.mWrapper->setPlaybackRange(1000, 3000));
    ASSERT_EQ(OK, h.mWrapper->start());
    h.settle();
    for (const sp<DirectionTap>& first : {video, audio}) {
        SCOPED_TRACE(first == video ? "video first" : "audio first");
        const size_t before = h.mListener->count(MEDIA_PLAYBACK_COMPLETE);
        first->report(Renderer::kWhatPlaybackRangeEOS);
        h.settle();
        EXPECT_EQ(before, h.mListener->count(MEDIA_PLAYBACK_COMPLETE));
        (first == video ? audio : video)->report(Renderer::kWhatPlaybackRangeEOS);
        EXPECT_TRUE(h.mListener->waitForCount(MEDIA_PLAYBACK_COMPLETE, before + 1));
        ASSERT_EQ(OK, h.mWrapper->setPlaybackRange(1000, 3500));
        ASSERT_EQ(OK, h.mWrapper->start());
        h.settle();
    }
}

// The caller's range waits while an effect runs and comes back to every renderer when it ends; a range
// end after that is the end of playback, not an effect step.
TEST(DirectionEngineTest, CancelledEffectGivesTheCallersRangeBackToEveryRenderer) {
    DirectionHarness h;
    sp<DirectionTap> video = h.addVideoTap(kStarted);
    h.addAudioTap(kStarted);
    ASSERT_EQ(OK, h.mWrapper->setPlaybackRange(1000, 3000));
    ASSERT_EQ(OK, h.mWrapper->setPlaybackEffect(RAVLO_EFFECT_SPEED_RAMP, 5000));
    ASSERT_TRUE(eventually([&] { return !video->speeds().empty(); }));
    // Set while the effect runs, this range is only remembered; the list below still ends with the
    // effect's own range, 5 s to 5 + 2 + 6 = 13 s.
    ASSERT_EQ(OK, h.mWrapper->setPlaybackRange(1500, 2500));
    h.settle();
    EXPECT_EQ((Strings{"range 1000000 3000000", "range off", "range 5000000 13000000"}), video->requests({"range"}));

    ASSERT_EQ(OK, h.mWrapper->setPlaybackEffect(RAVLO_EFFECT_NONE, 0));
    h.settle();
    EXPECT_EQ(RAVLO_EFFECT_NONE, h.mWrapper->getPlaybackEffect());
    // The cancel lifts the effect's range and applies the latest range of the caller, 1.5 s to 2.5
    // s, not the one in force when the effect began.
    EXPECT_EQ((Strings{"range 1000000 3000000", "range off", "range 5000000 13000000", "range off",
                       "range 1500000 2500000"}),
              video->requests({"range"}));
    EXPECT_FALSE(h.engineState().effectActive);
    // The cancel itself sets the speed back to 1x, so the recording does not play on at the ramp's
    // 2x.
    EXPECT_EQ((std::vector<float>{2.0f, 1.0f}), video->speedValues());

    // Counted before the range end is reported: a seek after it would mean that the end was still
    // taken for an effect step.
    const size_t seeks = video->count(Renderer::kWhatSeek);
    video->report(Renderer::kWhatPlaybackRangeEOS);
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_PLAYBACK_COMPLETE, 1));
    EXPECT_EQ(seeks, video->count(Renderer::kWhatSeek));
    // The 2x row lasts 1.5 s, so 1.6 s is enough to see a timer that outlived its effect.
    sleepMs(1600);  // the cancelled effect's next row was due by now
    EXPECT_EQ(2u, video->speeds().size());
}

TEST(DirectionEngineTest, PlaybackRangeReachesEveryRenderer) {
    struct Case {
        int64_t startUs, endUs;
        DirectionTap::Range given;
    };
    // An end of -1 leaves the range open but still switched on, while -1 for both switches it off:
    // the first value goes from 1 to 0.
    const Case cases[] = {
            {1000000, 2000000, {1, 1000000, 2000000}},
            {1000000, -1, {1, 1000000, -1}},
            {-1, -1, {0, -1, -1}},
    };
    DirectionHarness h;
    sp<DirectionTap> video = h.addVideoTap();
    sp<DirectionTap> audio = h.addAudioTap();
    std::vector<DirectionTap::Range> expected;
    for (const Case& c : cases) {
        ASSERT_EQ(OK, h.mEngine->setPlaybackRange(c.startUs, c.endUs));
        expected.push_back(c.given);
    }
    h.settle();
    // Both renderers must get all three changes in the order of the calls, none skipped or merged.
    EXPECT_EQ(expected, video->ranges());
    EXPECT_EQ(expected, audio->ranges());
}

// --- Audio-path rebuild.

// The rebuilt audio renderer's initialisation: its direction and range, the clock anchor, the music
// report, its seek (through the seek queue, so after them; the audio's half follows the video's) and the
// play state, which only a player that was playing plays on in (started when its seek completes).
TEST(DirectionEngineTest, RebuiltAudioPathCompletesAtItsInitialisation) {
    struct Case {
        const char* name;
        int32_t state;  // of the video renderer; the rebuilt audio record takes it
        ravlo_playback_direction direction;
        bool effectEnded, music;
        int32_t regionUpdateFrom;  // the play state a region update started from; 0: none
        Strings audio, video;
        bool musicReady;
        bool startedMeanwhile = false;  // the caller started playback before the renderer was ready
        bool pausedMeanwhile = false;   // ... or paused it
    };
    const Case cases[] = {
            {"own sound, playing", kStarted, RAVLO_PLAYBACK_DIRECTION_FORWARD, false, false, 0,
             {"mode 0", "range 1000000 3000000", "seek 1500000 1", "start"}, {"anchor 0"}, false},
            {"own sound after an effect, paused, backward", kPaused, RAVLO_PLAYBACK_DIRECTION_BACKWARD, true, false, 0,
             {"mode 1", "range 1000000 3000000", "pause", "seek 1500000 1"},
             {"anchor 0", "range 1000000 3000000", "seek 1500000 1"}, false},
            {"own sound while prepared", kPrepared, RAVLO_PLAYBACK_DIRECTION_FORWARD, false, false, 0,
             {"mode 0", "range 1000000 3000000", "pause", "seek 1500000 1"}, {"anchor 0"}, false},
            {"music, backward: the video stays where it is, the music reads on forward", kStarted,
             RAVLO_PLAYBACK_DIRECTION_BACKWARD, false, true, 0, {"mode 0", "seek 1500000 1", "start"},
             {"last", "seek 2200000 1"}, true},
            {"region update from playing", kPaused, RAVLO_PLAYBACK_DIRECTION_FORWARD, false, false, kStarted,
             {"mode 0", "range 1000000 3000000", "start", "seek 1500000 1"}, {"anchor 0", "seek 1500000 1", "start"},
             false},
            {"region update from prepared", kPaused, RAVLO_PLAYBACK_DIRECTION_FORWARD, false, false, kPrepared,
             {"mode 0", "range 1000000 3000000", "seek 1500000 1"}, {"anchor 0", "seek 1500000 1"}, false},
            {"region update from prepared, started meanwhile", kPaused, RAVLO_PLAYBACK_DIRECTION_FORWARD, false,
             false, kPrepared, {"start", "mode 0", "range 1000000 3000000", "start", "seek 1500000 1"},
             {"start", "anchor 0", "seek 1500000 1", "start"}, false, true},
            {"region update from playing, paused meanwhile", kPaused, RAVLO_PLAYBACK_DIRECTION_FORWARD, false,
             false, kStarted, {"mode 0", "range 1000000 3000000", "seek 1500000 1"}, {"anchor 0", "seek 1500000 1"},
             false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectionHarness h;
        sp<DirectionTap> video = h.addVideoTap(c.state);
        sp<DirectionTap> audio = h.addAudioTap(c.state);
        video->setLastRenderTime(2200000);
        int musicFd = -1;
        if (c.music) {
            musicFd = open(fixture("audio_only.mp4").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(musicFd, 0);
        }
        h.onEngine([&](const sp<Ravlo>& e) {
            RavloTestPeer::setPlaybackRange(e, 1000000, 3000000);
            RavloSeekTestPeer::setDirection(e, c.direction);
            RavloDirectionTestPeer::armAudioRebuild(e, 1500000);
            if (c.effectEnded) {
                RavloDirectionTestPeer::setEffect(e, RAVLO_EFFECT_NONE, true);
            }
            if (c.music) {
                RavloDirectionTestPeer::addMusic(e, musicFd);
            }
            if (c.regionUpdateFrom != 0) {
                RavloDirectionTestPeer::setRegionUpdate(e, c.regionUpdateFrom);
            }
        });
        if (c.startedMeanwhile) {
            ASSERT_EQ(OK, h.mEngine->start());
            h.settle();
        }
        if (c.pausedMeanwhile) {
            ASSERT_EQ(OK, h.mEngine->pause());
            h.settle();
        }
        audio->report(Renderer::kWhatInitCompleted, [](const sp<AMessage>& m) { m->setInt32("err", OK); });
        h.settle();

        EXPECT_EQ(c.audio, audio->requests({"seek", "mode", "range", "start", "pause"}));
        EXPECT_EQ(c.video, video->requests({"seek", "anchor", "range", "start", "pause", "last"}));
        EXPECT_EQ(c.musicReady ? 1u : 0u, h.mListener->count(MEDIA_INFO));
        EXPECT_EQ(c.effectEnded ? std::vector<float>{1.0f} : std::vector<float>{}, audio->speedValues());
        const RavloDirectionTestPeer::State s = h.engineState();
        EXPECT_FALSE(s.audioReinitPending);
        EXPECT_FALSE(s.regionUpdateInProgress);
        EXPECT_FALSE(s.effectActive);
        EXPECT_EQ(-1, s.replaceAudioPositionUs);
    }
}

// A rebuilt path that becomes ready while a seek is under way: that seek moves the pipelines, the
// rebuild's own gives way to it; when it moves only the video, the audio follows to where the video
// arrived once it ends (music: to its window). The new audio plays only from its seek on.
TEST(DirectionEngineTest, RebuiltAudioPathGivesWayToTheSeekUnderWay) {
    struct Case {
        const char* name;
        ravlo_playback_direction direction;
        bool music;
        ravlo_seek_type type;
        Strings audio, video;
    };
    const Case cases[] = {
            {"music, backward, an exact seek", RAVLO_PLAYBACK_DIRECTION_BACKWARD, true, RAVLO_SEEK_EXACT,
             {"seek 3966666 1", "start"}, {"seek 4000000 1"}},
            {"own sound, a fast seek", RAVLO_PLAYBACK_DIRECTION_FORWARD, false, RAVLO_SEEK_FAST,
             {"seek 3966666 0", "start"}, {"seek 4000000 0"}},
            {"own sound, a fast video seek", RAVLO_PLAYBACK_DIRECTION_FORWARD, false, RAVLO_SEEK_VIDEO_FAST,
             {"seek 3966666 1", "start"}, {"seek 3999000 0"}},
            {"music, a fast video seek", RAVLO_PLAYBACK_DIRECTION_FORWARD, true, RAVLO_SEEK_VIDEO_FAST,
             {"seek 500000 1", "start"}, {"seek 3999000 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectionHarness h;
        sp<DirectionTap> video = h.addVideoTap(kStarted);
        sp<DirectionTap> audio = h.addAudioTap(kStarted);
        video->holdSeeks();
        int musicFd = -1;
        if (c.music) {
            musicFd = open(fixture("audio_only.mp4").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(musicFd, 0);
        }
        h.onEngine([&](const sp<Ravlo>& e) {
            RavloSeekTestPeer::setDirection(e, c.direction);
            if (c.music) {
                RavloDirectionTestPeer::addMusic(e, musicFd);
            }
        });
        h.seek(c.type == RAVLO_SEEK_VIDEO_FAST ? 3999000 : 4000000, true, c.type);
        h.settle();
        audio->clearRequests();
        h.onEngine([&](const sp<Ravlo>& e) { RavloDirectionTestPeer::armAudioRebuild(e, c.music ? 500000 : 1500000); });
        audio->report(Renderer::kWhatInitCompleted, [](const sp<AMessage>& m) { m->setInt32("err", OK); });
        h.settle();
        EXPECT_TRUE(audio->requests({"seek", "start"}).empty()) << "before the seek under way ended";
        video->setLastRenderTime(3966666);
        video->completeSeek(3966666);
        h.settle();

        EXPECT_EQ(c.audio, audio->requests({"seek", "start"}));
        EXPECT_EQ(c.video, video->requests({"seek"}));
        EXPECT_EQ(1u, h.seekCompletes());
        EXPECT_TRUE(h.idle());
    }
}

// A seek that waits behind another opens as soon as that one ends: the renderers stay held from the one
// to the other (and a paused-for-seek sound stays paused), so that nothing plays in between from where
// the first left them (a backward picture at its start would report its end and complete playback).
TEST(DirectionEngineTest, BackToBackSeeksKeepTheRenderersHeldBetweenThem) {
    DirectionHarness h;
    sp<DirectionTap> video = h.addVideoTap(kStarted);
    sp<DirectionTap> audio = h.addAudioTap(kStarted);
    video->holdSeeks();
    h.seek(1000000, true, RAVLO_SEEK_EXACT);
    h.seek(2000000, true, RAVLO_SEEK_EXACT);
    h.settle();
    video->completeSeek(1000000);
    h.settle();
    EXPECT_EQ((Strings{"sync 1", "seek 1000000 1", "sync 1", "seek 2000000 1"}), video->requests({"sync", "seek"}));
    EXPECT_EQ((Strings{"pause", "sync 1", "seek 1000000 1", "sync 1"}), audio->requests({"sync", "seek", "start", "pause"}));
    video->completeSeek(2000000);
    h.settle();
    EXPECT_EQ((Strings{"sync 1", "seek 1000000 1", "sync 1", "seek 2000000 1", "sync 0"}), video->requests({"sync", "seek"}));
    EXPECT_EQ((Strings{"pause", "sync 1", "seek 1000000 1", "sync 1", "seek 2000000 1", "sync 0", "start"}),
              audio->requests({"sync", "seek", "start", "pause"}));
    EXPECT_EQ(2u, h.seekCompletes());
    EXPECT_TRUE(h.idle());
}

// An offload tear-down while a seek waits for the offload renderer's audio half: that half can no
// longer report, so the seek ends where the video is, and the rebuilt PCM path, once ready, is sought on
// its own (queued behind the seek in flight, it would otherwise wait for good).
TEST(DirectionEngineTest, OffloadTearDownDuringASeekEndsItAndSeeksTheRebuiltPath) {
    DirectionHarness h(4000000);
    sp<DirectionTap> video = h.addVideoTap(kStarted);
    sp<DirectionTap> offload = h.addTap(Ravlo::RendererInfo::kOffloadAudio, kStarted);
    offload->holdSeeks();
    sp<IMediaExtractor> extractor = new MPEG4Extractor(new FileSource(fixture("audio_only.mp4").c_str()));
    ASSERT_EQ(1u, extractor->countTracks());
    sp<IMediaSource> source = extractor->getTrack(0);
    h.onEngine([&](const sp<Ravlo>& e) {
        RavloDirectionTestPeer::addTrack(e, Ravlo::kTrackAudio, source);
        RavloTestPeer::setClock(e, new AClock);
    });
    h.seek(2000000, true, RAVLO_SEEK_EXACT);
    h.settle();
    ASSERT_EQ(1u, offload->count(Renderer::kWhatSeek)) << "the audio half runs on the offload renderer";
    offload->report(Renderer::kWhatOffloadAudioTearDown, [](const sp<AMessage>& m) {
        m->setInt32("reason", Renderer::kDueToError);
        m->setInt64("positionUs", 2000000);
    });
    EXPECT_TRUE(eventually([&] { return h.seekCompletes() == 1; }));
    EXPECT_TRUE(eventually([&] {
        const RavloDirectionTestPeer::State s = h.engineState();
        const RavloSeekTestPeer::State seek = h.state();
        return s.hasAudio && !s.audioReinitPending && seek.seekTypeInFlight == RAVLO_SEEK_NONE && seek.actions == 0;
    })) << "the rebuilt path's seek completes";
    int32_t kind = -1;
    h.onEngine([&](const sp<Ravlo>& e) { kind = RavloTestPeer::audioRecord(e)->mKind; });
    EXPECT_EQ(Ravlo::RendererInfo::kAudio, kind);
}

// --- Region updates.

TEST(DirectionEngineTest, RegionUpdateRetimesTheRecordingAndKeepsThePlayState) {
    // The same update is made from three play states; only the state from before decides whether
    // playback starts again afterwards.
    struct Case {
        const char* name;
        int32_t state;
        Strings video;
    };
    // A playing video is paused for the update and restarted, a paused one needs neither, and a
    // prepared one is paused but not started.
    const Case cases[] = {
            {"playing", kStarted, {"pause", "anchor 1", "seek 1500000 1", "start"}},
            {"paused", kPaused, {"anchor 1", "seek 1500000 1"}},
            {"prepared", kPrepared, {"pause", "anchor 1", "seek 1500000 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectionHarness h(4625000);
        sp<DirectionTap> video = h.addVideoTap(c.state);
        // The recording's video track, as opening the file left it (its own slow-motion regions).
        sp<IMediaExtractor> extractor = new MPEG4Extractor(new FileSource(fixture("slowmo.mp4").c_str()));
        sp<IMediaSource> source;
        for (size_t i = 0; i < extractor->countTracks(); ++i) {
            const char* mime = nullptr;
            // The file may hold other tracks too, so the video track is found by its MIME type and
            // not by its index.
            if (extractor->getTrackMetaData(i, 0)->findCString(kKeyMIMEType, &mime) && !strncmp(mime, "video/", 6)) {
                source = extractor->getTrack(i);
            }
        }
        ASSERT_NE(nullptr, source.get());
        static const char kOwnText[] = "1000:2000:2\n2500:3000:6\n";
        source->setRegionData(kOwnText, 1);
        h.onEngine([&](const sp<Ravlo>& e) {
            // The engine and the source must begin with the same region text, since the update
            // replaces it in both.
            RavloDirectionTestPeer::setRegions(e, kOwnText);
            RavloDirectionTestPeer::addTrack(e, Ravlo::kTrackVideo, source);
        });

        // One slow region of 2 s at half speed: it plays for 4 s.
        Parcel text;
        text.writeString16(String16("1000:3000:2\n"));
        ASSERT_EQ(OK, h.mWrapper->updateRegionKVFData(1500, text));
        h.settle();
        EXPECT_EQ(c.video, video->requests({"seek", "anchor", "start", "pause"}));
        int durationMs = 0;
        ASSERT_EQ(OK, h.mWrapper->getDuration(&durationMs));
        // The region's 2 s of recording take 4 s at half speed, and the 2 s outside it play as
        // they are: 4 + 2 = 6 s.
        EXPECT_EQ(6000, durationMs);
        int64_t regionUs = 0;
        h.onEngine([&](const sp<Ravlo>& e) { regionUs = RavloDirectionTestPeer::calcRegionDuration(e, 2000000); });
        EXPECT_EQ(4000000, regionUs);
        // The flag must be cleared even though no audio path is rebuilt here, since there is no
        // audio renderer whose initialisation could finish the update.
        EXPECT_FALSE(h.engineState().regionUpdateInProgress);
        // The facade heard of it: a second update runs at once instead of waiting.
        ScopedLogCapture logs;
        // The capture has to exist before this call, because the line it looks for is logged while
        // the update starts.
        ASSERT_EQ(OK, h.mWrapper->updateRegionKVFData(1000, text));
        h.settle();
        EXPECT_TRUE(logs.contains("Updating at position 1000000 us", "RavloWrapper"));
    }
}

// --- Music requests.

Parcel& addMusicItem(Parcel& p, int fd, int64_t offset, int32_t startMs, int32_t endMs) {
    // The order and types of these five values are the format the facade reads, so a change here
    // has to be matched there. The parcel is returned so that calls can be nested to add several
    // items.
    p.writeFileDescriptor(fd);
    p.writeInt64(offset);
    p.writeInt64(-1);
    p.writeInt32(startMs);
    p.writeInt32(endMs);
    return p;
}

TEST(DirectionEngineTest, MusicListIsReadOnlyAsFarAsTheParcelHoldsIt) {
    const int fd = open(fixture("audio_only.mp4").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        const char* name;
        std::function<void(Parcel&)> fill;
        int32_t size;
    };
    const Case cases[] = {
            {"count above the items", [&](Parcel& p) {
                 // The count claims a million items while two follow. Reading has to stop where
                 // the parcel ends, keep the two, and not reserve memory by the claimed count.
                 p.writeInt32(1000000);
                 addMusicItem(p, fd, 0, 10000, 20000);
                 addMusicItem(p, fd, 0, 0, 5000);
             }, 2},
            {"a value where a descriptor belongs", [&](Parcel& p) {
                 // The second item starts with a plain integer. Nothing from there on can be
                 // trusted to line up, so only the first item is kept.
                 p.writeInt32(2);
                 addMusicItem(p, fd, 0, 10000, 20000);
                 p.writeInt32(5);
                 p.writeInt32(5);
             }, 1},
            {"an item cut short", [&](Parcel& p) {
                 // The item ends after its offset. It must not be passed on with the missing
                 // values read as zero.
                 p.writeInt32(1);
                 p.writeFileDescriptor(fd);
                 p.writeInt64(0);
             }, 0},
            {"the recording's own sound", [&](Parcel& p) { p.writeInt32(-1); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectionHarness h;
        std::mutex lock;
        sp<AMessage> posted;
        // Returning true keeps the message from the engine, so the descriptors in it stay open for
        // the checks below; other messages pass through.
        RavloTestPeer::setMessageHook(h.mEngine, [&](const sp<AMessage>& msg) {
            if (msg->what() != Ravlo::kWhatSetBGM) return false;
            std::lock_guard<std::mutex> l(lock);
            posted = msg;
            return true;
        });
        Parcel list;
        c.fill(list);
        ASSERT_EQ(OK, h.mWrapper->setBackgroundMusic(list));
        h.settle();
        // The hook refers to lock and posted, which are destroyed before the harness, so it has to
        // be removed while they still exist.
        RavloTestPeer::setMessageHook(h.mEngine, nullptr);
        std::lock_guard<std::mutex> l(lock);
        ASSERT_NE(nullptr, posted.get());
        int32_t size = 0;
        ASSERT_TRUE(posted->findInt32("size", &size));
        EXPECT_EQ(c.size, size);
        // A size of 0 or -1 skips the loop, as there are no items to look at.
        for (int32_t i = 0; i < size; ++i) {
            sp<AMessage> item;
            ASSERT_TRUE(posted->findMessage(("bgmData" + std::to_string(i)).c_str(), &item));
            int32_t dupFd = -1;
            int64_t startUs = 0;
            ASSERT_TRUE(item->findInt32("fd", &dupFd));
            ASSERT_TRUE(item->findInt64("starttime", &startUs));
            EXPECT_NE(fd, dupFd);
            EXPECT_EQ(0, fcntl(dupFd, F_GETFD) < 0);  // a descriptor of its own
            // The facade turns the start from milliseconds to microseconds: 10000 becomes 10000000
            // for the first item, and the second starts at 0.
            EXPECT_EQ(i == 0 ? 10000000 : 0, startUs);
            // The engine never received the message, so closing the duplicates falls to the test.
            close(dupFd);
        }
    }
    close(fd);
}

// Descriptors of music the engine does not play are closed: when audio is disabled, past an item whose
// file cannot be read, and at reset.
TEST(DirectionEngineTest, MusicDescriptorsAreClosedWhenNotPlayed) {
    const int fd = open(fixture("audio_only.mp4").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Round 0 sends music while audio is disabled, round 1 sends a list with an unreadable first
    // item, and round 2 resets the engine while it holds music.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        DirectionHarness h;
        // Counted after the harness is set up, so the descriptors it opens for itself are not
        // taken for leaked ones.
        const int baseline = openDescriptors();
        ScopedLogCapture logs;
        if (round == 0) {
            h.onEngine([](const sp<Ravlo>& e) { RavloTestPeer::setDisableAudio(e, true); });
            Parcel list;
            list.writeInt32(2);
            // Two items, so that closing only the first descriptor would still be noticed in the
            // count.
            addMusicItem(addMusicItem(list, fd, 0, 0, 1000), fd, 0, 0, 1000);
            ASSERT_EQ(OK, h.mWrapper->setBackgroundMusic(list));
            h.settle();
            EXPECT_TRUE(logs.contains("setBackgroundMusic is not applied because mDisableAudio is true", "Ravlo"));
        } else if (round == 1) {
            Parcel list;
            list.writeInt32(3);
            // The negative offset makes the first item unreadable. The two good items behind it
            // are not played either, so all three duplicates have to be closed.
            addMusicItem(addMusicItem(addMusicItem(list, fd, -5, 0, 1000), fd, 0, 0, 1000), fd, 0, 0, 1000);
            ASSERT_EQ(OK, h.mWrapper->setBackgroundMusic(list));
            h.settle();
            EXPECT_TRUE(logs.contains("failed to FileSource initCheck err(", "Ravlo"));
            EXPECT_EQ(0u, h.engineState().bgmCount);
        } else {
            // The engine gets a duplicate because the reset closes what it holds; fd itself is
            // still needed and is closed at the end.
            const int music = dup(fd);
            h.onEngine([&](const sp<Ravlo>& e) { RavloDirectionTestPeer::addMusic(e, music); });
            EXPECT_EQ(1u, h.engineState().bgmCount);
            ASSERT_EQ(OK, h.mWrapper->reset());  // also closes the engine's other descriptors
            EXPECT_EQ(0u, h.engineState().bgmCount);
            // Asking for the flags of a closed descriptor fails with -1, which shows that the
            // reset closed this very one.
            EXPECT_EQ(-1, fcntl(music, F_GETFD));
            continue;
        }
        EXPECT_EQ(baseline, openDescriptors());
    }
    close(fd);
}

}  // namespace
