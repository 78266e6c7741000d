#define LOG_TAG "AClockTest"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <foundation/ALooper.h>
#include <log/log.h>
#include <log/log_capture.h>

#include "services/AClock.h"

using namespace android;

namespace {

// A real time far from 0, so that an anchor at R counts as anchored.
constexpr int64_t R = 10000000000LL;

// Operations that read the clock themselves (anchoring, rate changes, due times) see the test time.
class AClockTest : public ::testing::Test {
protected:
    void SetUp() override { setNow(R); }
    // The pinned time is set through static calls and would outlive the fixture, so it is dropped
    // after each test.
    void TearDown() override { ALooper::ClearNowUsForTest(); }

    static void setNow(int64_t nowUs) { ALooper::SetNowUsForTest(nowUs); }

    // Returns -12345 if the call fails without writing, so a failed status also shows up as a
    // wrong value in the caller's comparison.
    int64_t mediaAt(int64_t realUs, bool allowPastMaxTime = false) {
        int64_t mediaUs = -12345;
        EXPECT_EQ(OK, mClock->getMediaTime(realUs, &mediaUs, allowPastMaxTime));
        return mediaUs;
    }

    // The answer depends on the pinned time as well as the anchor: the clock takes its media time
    // at now and adds the remaining media distance divided by the rate.
    int64_t realFor(int64_t mediaUs) {
        int64_t realUs = -12345;
        EXPECT_EQ(OK, mClock->getRealTimeFor(mediaUs, &realUs));
        return realUs;
    }

    sp<AClock> mClock = new AClock();
};

TEST_F(AClockTest, AnswersNoInitUntilAnchoredAndAfterClearAnchor) {
    int64_t out = 77;
    EXPECT_EQ(NO_INIT, mClock->getMediaTime(R, &out, false));
    EXPECT_EQ(NO_INIT, mClock->getRealTimeFor(1000, &out));
    EXPECT_EQ(77, out);  // not written
    // The clock is still unanchored here, so BAD_VALUE rather than NO_INIT shows that a null
    // output pointer is reported first.
    EXPECT_EQ(BAD_VALUE, mClock->getMediaTime(R, nullptr, false));
    EXPECT_EQ(BAD_VALUE, mClock->getRealTimeFor(1000, nullptr));

    mClock->updateAnchor(1000000, R, INT64_MAX);
    EXPECT_EQ(1000000, mediaAt(R));
    mClock->clearAnchor();
    {
        ScopedLogCapture capture;
        EXPECT_EQ(NO_INIT, mClock->getMediaTime(R, &out, false));
        EXPECT_TRUE(capture.contains("[ForwardClock] getMediaTime_l - mAnchorTimeRealUs is '-1'", "AClock"));
    }
    EXPECT_EQ(NO_INIT, mClock->getRealTimeFor(1000, &out));
}

TEST_F(AClockTest, ForwardRunsAtTheRateAndARateChangeKeepsTheElapsedTime) {
    mClock->updateAnchor(1000000, R, INT64_MAX);
    EXPECT_EQ(1500000, mediaAt(R + 500000));
    EXPECT_EQ(R + 500000, realFor(1500000));
    EXPECT_EQ(R - 1000000, realFor(0));  // already due

    setNow(R + 500000);
    // Changing the rate first re-anchors at now: the 500000 us already played at rate 1 give
    // 1500000, and the new rate counts from there. At R + 600000 that makes 1500000 + 100000 * 2 =
    // 1700000.
    mClock->setPlaybackRate(2.0f);
    EXPECT_FLOAT_EQ(2.0f, mClock->getPlaybackRate());
    EXPECT_EQ(1700000, mediaAt(R + 600000));
    setNow(R + 600000);
    // Now is R + 600000 with media at 1700000; the remaining 200000 us take 100000 us of real time
    // at rate 2.
    EXPECT_EQ(R + 700000, realFor(1900000));

    // The anchor is projected to now with the rate and stored at now, whatever real time it was given.
    setNow(R + 1000000);
    mClock->clearAnchor();
    // Clearing the anchor keeps the rate of 2, so the 100000 us between the given real time and
    // now add 200000 to the 3000000 anchor.
    mClock->updateAnchor(3000000, R + 900000, INT64_MAX);
    EXPECT_EQ(3200000, mediaAt(R + 1000000));
    EXPECT_EQ(3400000, mediaAt(R + 1100000));
}

TEST_F(AClockTest, ForwardMaximumIsACeilingThatDueTimesIgnore) {
    mClock->updateAnchor(1000000, R, 2000000);
    // Unbounded, the clock would be at 1000000 + 1500000 = 2500000; the maximum holds it at
    // 2000000 unless the caller allows going past it.
    EXPECT_EQ(2000000, mediaAt(R + 1500000));
    EXPECT_EQ(2500000, mediaAt(R + 1500000, true));
    EXPECT_EQ(R + 1500000, realFor(2500000));
    // A maximum of -1 keeps the one set before; updateMaxTimeMedia replaces it unconditionally.
    mClock->updateAnchor(1000000, R, -1);
    EXPECT_EQ(2000000, mediaAt(R + 1500000));
    mClock->updateMaxTimeMedia(2200000);
    EXPECT_EQ(2200000, mediaAt(R + 1500000));
}

TEST_F(AClockTest, ForwardStartingTimeIsAFloor) {
    {
        ScopedLogCapture capture;
        mClock->setStartingTimeMedia(3000000);
        EXPECT_TRUE(capture.contains("setStartingTimeMedia startingTimeMediaUs 3000000 us (3.00 secs)", "AClock"));
    }
    mClock->updateAnchor(2500000, R, INT64_MAX);
    // The raw value is 2500000 + 200000 = 2700000, below the floor. It meets the floor at R +
    // 500000 and moves beyond it afterwards.
    EXPECT_EQ(3000000, mediaAt(R + 200000));
    EXPECT_EQ(3000000, mediaAt(R + 500000));
    EXPECT_EQ(3200000, mediaAt(R + 700000));
    // Due times count from the floored media time.
    EXPECT_EQ(R + 100000, realFor(3100000));
}

TEST_F(AClockTest, BackwardCountsDownBetweenItsStartingTimeAndItsFloor) {
    EXPECT_EQ(OK, mClock->setClockStrategy(AClock::kBackwardClock));
    // With the default maximum the backward clock reports only its starting time (0 while that is -1).
    mClock->updateAnchor(5000000, R, INT64_MAX);
    EXPECT_EQ(0, mediaAt(R + 1000000));
    mClock->setStartingTimeMedia(5000000);
    EXPECT_EQ(5000000, mediaAt(R + 1000000));

    // For a backward clock the maximum argument is the lower bound of the countdown, so 0 lets it
    // run down to zero.
    mClock->updateAnchor(5000000, R, 0);
    EXPECT_EQ(5000000, mediaAt(R));
    EXPECT_EQ(4000000, mediaAt(R + 1000000));
    EXPECT_EQ(0, mediaAt(R + 6000000));
    EXPECT_EQ(R + 2000000, realFor(3000000));
    // The starting time is a ceiling: an earlier real time does not count up past it.
    EXPECT_EQ(5000000, mediaAt(R - 1000000));

    mClock->updateAnchor(5000000, R, 2000000);
    EXPECT_EQ(2000000, mediaAt(R + 4000000));
    // The raw countdown is 5000000 - 4000000 = 1000000; allowing past the maximum lifts the lower
    // bound of 2000000.
    EXPECT_EQ(1000000, mediaAt(R + 4000000, true));

    setNow(R + 1000000);
    // The countdown is re-anchored at 4000000, then loses 500000 per second of real time. At R +
    // 2000000 it stands at 3500000, and the 500000 left to reach 3000000 take another 1000000 us.
    mClock->setPlaybackRate(0.5f);
    EXPECT_EQ(3500000, mediaAt(R + 2000000));
    setNow(R + 2000000);
    EXPECT_EQ(R + 3000000, realFor(3000000));
}

// Each case anchors a fresh clock, lets it run for 200000 us, then offers a second anchor at
// exactly now, so no projection blurs the gap. Gaps up to and including the minimum are ignored,
// gaps from the threshold upwards replace the anchor, and those between move it by the maximum
// correction times the rate, towards the new anchor.
TEST_F(AClockTest, SmoothingIgnoresNudgesOrReplacesByTheGap) {
    struct Case {
        const char* name;
        float rate;
        int64_t gapUs;       // new anchor minus the running clock, at now
        int64_t expectedUs;  // the running clock's change at now
    };
    const Case cases[] = {
            {"small gap ignored", 1.0f, 50000, 0},
            {"gap of the minimum ignored", 1.0f, 80000, 0},
            {"gap above the minimum nudged", 1.0f, 100000, 30000},
            {"gap behind nudged back", 1.0f, -100000, -30000},
            {"nudge scaled by the rate", 2.0f, 100000, 60000},
            {"gap of the threshold replaces", 1.0f, 500000, 500000},
            {"gap past the threshold replaces", 1.0f, 600000, 600000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setNow(R);
        sp<AClock> clock = new AClock();
        clock->setPlaybackRate(c.rate);
        // Setting the thresholds before the first anchor does not smooth it, because there is no
        // running clock to compare with yet.
        clock->setThresholdMinMaxCorrection(500000, 80000, 30000);
        clock->updateAnchor(1000000, R, INT64_MAX);
        setNow(R + 200000);
        int64_t before = 0;
        ASSERT_EQ(OK, clock->getMediaTime(R + 200000, &before, false));
        ScopedLogCapture capture;
        clock->updateAnchor(before + c.gapUs, R + 200000, INT64_MAX);
        int64_t after = 0;
        ASSERT_EQ(OK, clock->getMediaTime(R + 200000, &after, false));
        EXPECT_EQ(c.expectedUs, after - before);
        // The clock keeps running at its rate from there.
        int64_t later = 0;
        ASSERT_EQ(OK, clock->getMediaTime(R + 300000, &later, false));
        EXPECT_EQ(static_cast<int64_t>(100000 * c.rate), later - after);
        // A change equal to the whole gap means the anchor was replaced; any other nonzero change
        // is a nudge. The two paths log different messages, and ignored gaps have no message
        // checked.
        if (c.expectedUs == c.gapUs) {
            EXPECT_TRUE(capture.contains("updateClock out of threshold, gapTime (" +
                                         std::to_string(c.gapUs / 1000) + ") ms, thresholdTime (500) ms"));
        } else if (c.expectedUs != 0) {
            EXPECT_TRUE(capture.contains("updateClock correction (" + std::to_string(c.expectedUs / 1000) +
                                         ") ms  gapTime (" + std::to_string(c.gapUs / 1000) + ") ms"));
        }
    }
}

TEST_F(AClockTest, SmoothingIsOffBelowOneAndSkipsAClearedClock) {
    // Default threshold -1: every anchor replaces.
    mClock->updateAnchor(1000000, R, INT64_MAX);
    mClock->updateAnchor(1010000, R, INT64_MAX);
    EXPECT_EQ(1010000, mediaAt(R));

    mClock->setThresholdMinMaxCorrection(500000, 80000, 30000);
    mClock->updateAnchor(1020000, R, INT64_MAX);
    EXPECT_EQ(1010000, mediaAt(R));  // smoothing: ignored
    mClock->clearAnchor();
    mClock->updateAnchor(1020000, R, INT64_MAX);
    EXPECT_EQ(1020000, mediaAt(R));  // a cleared clock is anchored directly

    // Only the threshold changes when min and max are -1.
    {
        ScopedLogCapture capture;
        mClock->setThresholdMinMaxCorrection(1000000, -1, -1);
        EXPECT_TRUE(capture.contains("setThreshold thresholdTime (1000) ms, mMinClockModificationTime (80) ms, "
                                     "mMaxCorrectionTime (30) ms",
                                     "AClock"));
    }
    mClock->updateAnchor(1620000, R, INT64_MAX);
    EXPECT_EQ(1050000, mediaAt(R));  // 600000 is inside the new threshold: one nudge of 30000
    // A threshold of 0 turns smoothing off, so the next anchor is taken whole although its gap of
    // 570000 would otherwise get a nudge.
    mClock->setThresholdMinMaxCorrection(0, -1, -1);
    mClock->updateAnchor(1620000, R, INT64_MAX);
    EXPECT_EQ(1620000, mediaAt(R));
}

TEST_F(AClockTest, NegativeAnchorsAreRejectedAndChangeNothing) {
    mClock->updateAnchor(1000000, R, 5000000);
    {
        ScopedLogCapture capture;
        mClock->updateAnchor(-1, R, 10);
        mClock->updateAnchor(1000, -5, 10);
        EXPECT_EQ(2u, capture.count("reject anchor time since it is negative.", "AClock"));
        // Projected to now the anchor would be negative: the maximum given with it is not taken either.
        mClock->updateAnchor(100000, R + 200000, 10);
        EXPECT_TRUE(capture.contains("[ForwardClock] reject anchor time since it leads to negative media time"));
    }
    EXPECT_EQ(1000000, mediaAt(R));
    EXPECT_EQ(5000000, mediaAt(R + 9000000));

    mClock->setClockStrategy(AClock::kBackwardClock);
    ScopedLogCapture capture;
    // Counting down for the 200000 us since the given real time also leads to -100000. This
    // strategy had no anchor before, so it stays unanchored after the refusal.
    mClock->updateAnchor(100000, R - 200000, 0);
    EXPECT_TRUE(capture.contains("[BackwardClock] reject anchor time since it leads to negative media time"));
    int64_t out = 0;
    EXPECT_EQ(NO_INIT, mClock->getMediaTime(R, &out, false));
}

TEST_F(AClockTest, RateZeroFreezesAndNegativeRatesAbort) {
    mClock->updateAnchor(1000000, R, INT64_MAX);
    setNow(R + 100000);
    mClock->setPlaybackRate(0.0f);
    EXPECT_EQ(1100000, mediaAt(R + 100000));
    EXPECT_EQ(1100000, mediaAt(R + 900000));
    int64_t out = 0;
    // A frozen clock never reaches a later media time, so there is no due time to give, although
    // the media time itself is still answered.
    EXPECT_EQ(NO_INIT, mClock->getRealTimeFor(1200000, &out));
    setNow(R + 900000);
    mClock->setPlaybackRate(1.0f);
    EXPECT_EQ(1200000, mediaAt(R + 1000000));

    // The death test runs its statement in a child process, so the rate of the clock in this
    // process is untouched.
    EXPECT_DEATH(mClock->setPlaybackRate(-1.0f), "CHECK_GE\\( rate,0\\.0\\) failed: -1 vs\\. 0");

    // A rate change whose re-anchored media time would be negative anchors at 0 instead.
    mClock->setClockStrategy(AClock::kBackwardClock);
    mClock->setStartingTimeMedia(1000000);
    mClock->updateAnchor(100000, R + 900000, 0);
    setNow(R + 1500000);
    ScopedLogCapture capture;
    // Setting the rate it already has still re-anchors: 100000 - 600000 = -500000, which is raised
    // to 0.
    mClock->setPlaybackRate(1.0f);
    EXPECT_TRUE(capture.contains("[BackwardClock] setPlaybackRate rate (1.000000)"));
    EXPECT_TRUE(capture.contains("[BackwardClock] setPlaybackRate anchor time should not be negative, set to 0."));
    // Passing the maximum is allowed here because the lower bound of 0 would otherwise hide a
    // negative anchor.
    EXPECT_EQ(0, mediaAt(R + 1500000, true));
}

TEST_F(AClockTest, StrategiesKeepTheirOwnState) {
    mClock->setPlaybackRate(2.0f);
    mClock->updateAnchor(1000000, R, INT64_MAX);
    EXPECT_EQ(OK, mClock->setClockStrategy(AClock::kBackwardClock));
    int64_t out = 0;
    // The forward anchor and rate do not carry over: the backward clock starts unanchored at rate
    // 1.
    EXPECT_EQ(NO_INIT, mClock->getMediaTime(R, &out, false));
    EXPECT_FLOAT_EQ(1.0f, mClock->getPlaybackRate());
    mClock->setStartingTimeMedia(800000);
    mClock->updateAnchor(800000, R, 0);
    EXPECT_EQ(700000, mediaAt(R + 100000));

    // An unknown strategy changes nothing.
    EXPECT_EQ(OK, mClock->setClockStrategy(static_cast<AClock::Strategy>(7)));
    EXPECT_EQ(700000, mediaAt(R + 100000));

    EXPECT_EQ(OK, mClock->setClockStrategy(AClock::kForwardClock));
    EXPECT_FLOAT_EQ(2.0f, mClock->getPlaybackRate());
    // The forward clock kept its anchor and its rate of 2 while the other strategy was in use:
    // 1000000 + 100000 * 2.
    EXPECT_EQ(1200000, mediaAt(R + 100000));
}

// Readers on several threads and an anchoring writer, on the real clock: the lock serialises them.
TEST(AClockThreadTest, ReadersAndAnAnchoringWriterShareTheLock) {
    ALooper::ClearNowUsForTest();
    // The unanchored answers log at info level: keep them off standard error.
    const int savedPrio = getMinLogPriority();
    setMinLogPriority(ANDROID_LOG_WARN);
    sp<AClock> clock = new AClock();
    const int64_t startUs = ALooper::GetNowUs();
    std::atomic<bool> done{false};
    std::atomic<int> answers{0};

    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        // The lambda captures locals by reference, which holds because all threads are joined
        // before the test returns.
        readers.emplace_back([&] {
            while (!done.load()) {
                int64_t mediaUs = -1;
                const status_t err = clock->getMediaTime(ALooper::GetNowUs(), &mediaUs, false);
                // NO_INIT is a normal answer here: the writer clears the anchor now and then, and
                // due times are also refused while the rate is 0.
                EXPECT_TRUE(err == OK || err == NO_INIT) << err;
                if (err == OK) {
                    EXPECT_GE(mediaUs, 0);
                    answers.fetch_add(1);
                }
                int64_t realUs = 0;
                const status_t due = clock->getRealTimeFor(mediaUs + 10000, &realUs);
                EXPECT_TRUE(due == OK || due == NO_INIT) << due;
                (void)clock->getPlaybackRate();
            }
        });
    }
    std::thread writer([&] {
        // Runs for at least 200 ms and beyond that until a reader has had one successful answer,
        // so the final count cannot be zero just because the readers started late.
        for (int i = 0; ALooper::GetNowUs() - startUs < 200000 || answers.load() == 0; ++i) {
            const int64_t nowUs = ALooper::GetNowUs();
            clock->updateAnchor(nowUs - startUs, nowUs, INT64_MAX);
            // Alternates between running and frozen: rate 1 at i = 0, 100, 200 and rate 0 at i =
            // 50, 150, 250.
            if (i % 50 == 0) clock->setPlaybackRate(i % 100 == 0 ? 1.0f : 0.0f);
            if (i % 200 == 0) clock->setThresholdMinMaxCorrection(500000, 80000, -1);
            // The next pass anchors again, so readers meet an unanchored clock only briefly.
            if (i % 300 == 0) clock->clearAnchor();
            if (i % 400 == 0) clock->setStartingTimeMedia(nowUs - startUs);
        }
        // Readers loop until this flag is set, so it must be stored before they are joined.
        done.store(true);
    });
    writer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_GT(answers.load(), 0);
    // The log priority is shared by the whole process, so later tests need the saved value back.
    setMinLogPriority(savedPrio);
}

}  // namespace
