// The range generator over a scripted inner generator: the range end in both directions, the format
// gate, the copies of a short range's last second and their backward replay.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "outputgenerator/postgenerator/RangeGenerator.h"
#include "base/RavloErrors.h"
#include "reverse_range/ReverseTestSupport.h"

namespace android {
namespace reversetest {
namespace {

// Tests compare with this status rather than ERROR_END_OF_STREAM: an enabled range gives it for
// every kind of end, while a disabled one passes on the status of the inner generator.
constexpr status_t kRangeEnd = INFO_RANGE_MODE_END_OF_STREAM;

// Video frame times k * 33333.3 us.
int64_t frameTime(int k) {
    // Multiplying before dividing keeps the rounding from adding up: frames 30, 45 and 75 fall
    // exactly on 1000000, 1500000 and 2500000, and frame 76 on 2533333. The cast comes first so
    // that the product is 64 bits wide.
    return static_cast<int64_t>(k) * 100000 / 3;
}

class RangeGeneratorTest : public ::testing::Test {
protected:
    // Also called from inside tests that loop over cases: a new pair of generators starts without
    // queued items, copies or a sticky end from the case before. The video format is set here so
    // that the format gate is open by default.
    void SetUp() override {
        mInner = new FakeGenerator;
        mRange = new RangeGenerator(mInner, nullptr);
        useFormat(false);
    }

    // Audio and video formats share no key. The choice decides how copies are made: the bytes of a
    // video copy stay in order, those of an audio copy are reversed frame by frame.
    void useFormat(bool audio, int32_t channels = 2) {
        sp<AMessage> format = new AMessage;
        if (audio) {
            format->setInt32("sample-rate", 44100);
            format->setInt32("channel-count", channels);
        } else {
            format->setInt32("width", 320);
            format->setInt32("height", 240);
        }
        mInner->setFormat(format);
    }

    // An inner item at timeUs holding bytes (by default 8 bytes derived from the time).
    sp<AMessage> item(int64_t timeUs, std::vector<uint8_t> bytes = {}, bool eos = false) {
        // An empty vector means "use the default", so an item with a really empty buffer has to
        // have its buffer replaced afterwards. For 2500000 us the default bytes run from 196 to
        // 203 (2500 modulo 256), so neighbouring frames hold different bytes.
        if (bytes.empty()) {
            for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(timeUs / 1000 + i));
        }
        sp<AMessage> msg = new AMessage;
        msg->setInt64("timeUs", timeUs);
        msg->setObject("buffer", bufferOf(bytes));
        // These two values mark an inner item. Copies carry -1 and SIZE_MAX instead, which is how
        // the tests tell the two apart.
        msg->setInt32("generation", 3);
        msg->setSize("buffer-ix", 1);
        if (eos) msg->setInt32("eos", 1);
        return msg;
    }

    // Both ends are included: 30 to 76 queues 47 items.
    void queueFrames(int from, int to) {
        for (int k = from; k <= to; ++k) mInner->queue(item(frameTime(k)));
    }

    struct Take {
        status_t status;
        int64_t timeUs;
        sp<AMessage> msg;
    };
    Take take() {
        Take t;
        t.status = mRange->getOutputBuffer(&t.msg);
        t.timeUs = timeOf(t.msg);
        return t;
    }
    // Takes until a status other than OK and answers the times of the OK items; *last gets that status.
    std::vector<int64_t> takeWhileOk(status_t* last = nullptr, size_t max = 1000) {
        std::vector<int64_t> times;
        for (size_t i = 0; i < max; ++i) {
            Take t = take();
            if (t.status != OK) {
                if (last) *last = t.status;
                return times;
            }
            times.push_back(t.timeUs);
        }
        return times;
    }

    // Counts takes that reached the inner generator, so an unchanged count shows that an answer
    // came from the range generator's own state or its copies.
    size_t innerTakes() {
        size_t n = 0;
        for (const auto& c : mInner->calls()) n += c.name == "getOutputBuffer";
        return n;
    }

    // Later matches overwrite earlier ones. Without a match the default Call comes back, whose
    // empty name is what a test checks to show that a call was not made.
    FakeGenerator::Call lastCall(const char* name) {
        FakeGenerator::Call found;
        for (const auto& c : mInner->calls()) {
            if (c.name == name) found = c;
        }
        return found;
    }

    sp<FakeGenerator> mInner;
    sp<RangeGenerator> mRange;
};

TEST_F(RangeGeneratorTest, DisabledEveryAnswerIsTheInnerOne) {
    // With an enabled range a missing format would give WOULD_BLOCK, so the OK below also shows
    // that the format gate is off while disabled.
    mInner->setFormat(nullptr);
    mInner->queue(item(0));
    mInner->queue(item(0, {}, /*eos=*/true));
    mInner->setEmptyStatus(ERROR_END_OF_STREAM);
    EXPECT_EQ(OK, take().status);
    Take end = take();
    EXPECT_EQ(ERROR_END_OF_STREAM, end.status);
    // The end status does not replace the item: the message that carries the end flag is still
    // handed over.
    EXPECT_NE(nullptr, end.msg);
    EXPECT_EQ(ERROR_END_OF_STREAM, take().status);
    EXPECT_EQ("", lastCall("getOutputFormat").name) << "no format asked while disabled";
}

TEST_F(RangeGeneratorTest, WouldBlockUntilTheInnerGeneratorHasAFormat) {
    mInner->setFormat(nullptr);
    ASSERT_EQ(109, mRange->setPlaybackRange(true, 0, 5000000));
    queueFrames(0, 1);
    EXPECT_EQ(WOULD_BLOCK, take().status);
    EXPECT_EQ(WOULD_BLOCK, take().status);
    EXPECT_EQ(2u, mInner->queued()) << "nothing taken before the format";
    useFormat(false);
    EXPECT_EQ(OK, take().status);
}

TEST_F(RangeGeneratorTest, ForwardEndsAtTheFirstItemPastTheEndUntilClearedByASeekRangeOrSwitch) {
    mRange->setPlaybackRange(true, 1000000, 5000000);
    mInner->queue(item(500000));  // before the start: forward play checks only the end
    mInner->queue(item(5000000));
    mInner->queue(item(5033333));
    mInner->queue(item(5066666));
    status_t last = OK;
    // The end itself belongs to the range, so 5000000 plays. The item at 5033333 is taken and
    // swallowed to find the end, and 5066666 stays queued, which leaves something to take if the
    // end were not sticky.
    EXPECT_EQ((std::vector<int64_t>{500000, 5000000}), takeWhileOk(&last));
    EXPECT_EQ(kRangeEnd, last);
    const size_t takes = innerTakes();
    EXPECT_EQ(kRangeEnd, take().status);
    EXPECT_EQ(takes, innerTakes()) << "sticky: the inner generator is not asked";

    struct Clear {
        const char* name;
        std::function<void()> run;
    };
    // The lambdas reach mRange through the fixture at the time they run, so they act on the
    // generator that SetUp makes in the loop below and not on the one used above.
    const std::vector<Clear> clears = {
        {"seek", [&] { mRange->seekTo(0, RAVLO_FRAME_CLOSEST_SYNC); }},
        {"range", [&] { mRange->setPlaybackRange(true, 1000000, 6000000); }},
        {"switch", [&] { mRange->setOutputGeneratorType(RAVLO_MODE_FORWARD, 0, false); }},
    };
    for (const Clear& c : clears) {
        SCOPED_TRACE(c.name);
        SetUp();
        mRange->setPlaybackRange(true, 1000000, 5000000);
        // 6000000 is past the end and gets swallowed. 4000000 is inside the range but stays queued
        // behind the sticky end, so it can only arrive once the end has been cleared.
        mInner->queue(item(6000000));
        mInner->queue(item(4000000));
        EXPECT_EQ(kRangeEnd, take().status);
        EXPECT_EQ(kRangeEnd, take().status);
        c.run();
        EXPECT_EQ(OK, take().status) << "taken from the inner generator again";
    }
}

TEST_F(RangeGeneratorTest, EndOfFileOrErrorInsideTheRangeIsTheEndOfTheRange) {
    mRange->setPlaybackRange(true, 0, 5000000);
    mInner->queue(item(0, {}, /*eos=*/true));
    Take end = take();
    EXPECT_EQ(kRangeEnd, end.status);
    EXPECT_EQ(kRangeEnd, take().status);

    // The seek clears the sticky end. Without it the next answer would come from the flag and the
    // inner error would not be tried at all.
    mRange->seekTo(0, RAVLO_FRAME_EXACT);
    mInner->setEmptyStatus(UNKNOWN_ERROR);
    EXPECT_EQ(kRangeEnd, take().status);
}

TEST_F(RangeGeneratorTest, BackwardWithoutCopiesEndsAtTheFirstItemBeforeTheStart) {
    mRange->setPlaybackRange(true, 2000000, 9000000);
    EXPECT_EQ(110, mRange->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 9000000, false));
    FakeGenerator::Call call = lastCall("setOutputGeneratorType");
    EXPECT_EQ(9000000, call.b) << "a long range keeps no copies: time passed unchanged";
    EXPECT_EQ(0, call.c);
    // The start belongs to the range as the end does: 2000000 still plays and 1966666 ends it.
    mInner->queue(item(2033333));
    mInner->queue(item(2000000));
    mInner->queue(item(1966666));
    status_t last = OK;
    EXPECT_EQ((std::vector<int64_t>{2033333, 2000000}), takeWhileOk(&last));
    EXPECT_EQ(kRangeEnd, last);
}

TEST_F(RangeGeneratorTest, ShortRangeReplaysItsLastSecondNewestFirstAndThenEnds) {
    // [1000000, 2500000]: frames 30 (1000000) to 75 (2500000); the first one after is frame 76.
    mRange->setPlaybackRange(true, 1000000, 2500000);
    // Frame 76, at 2533333, is there only to trigger the end. The 46 frames from 30 to 75 are the
    // ones that play.
    queueFrames(30, 76);
    status_t last = OK;
    std::vector<int64_t> forward = takeWhileOk(&last);
    ASSERT_EQ(kRangeEnd, last);
    ASSERT_EQ(46u, forward.size());

    const size_t takes = innerTakes();
    EXPECT_EQ(110, mRange->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 2500000, false));
    FakeGenerator::Call call = lastCall("setOutputGeneratorType");
    EXPECT_EQ(RAVLO_MODE_BACKWARD, call.a);
    // One second is taken off the switch time: 2500000 - 1000000. The replay covers that second,
    // so the inner generator can carry on from where the copies stop.
    EXPECT_EQ(1500000, call.b) << "the inner generator goes one second back";
    EXPECT_EQ(1, call.c) << "and reports the switch at once";

    // Copies of frames after 1500000 (frame 45) up to the range end, newest first; each plays.
    std::vector<int64_t> expected;
    // Frame 45 lies exactly one second before the end and is left out, which makes 30 copies.
    for (int k = 75; k >= 46; --k) expected.push_back(frameTime(k));
    std::vector<int64_t> replay = takeWhileOk(&last);
    EXPECT_EQ(expected, replay);
    EXPECT_EQ(kRangeEnd, last);
    EXPECT_EQ(kRangeEnd, take().status);
    EXPECT_EQ(takes, innerTakes()) << "the replay asks the inner generator for nothing";

    // The copies release nothing when posted back: they have no target.
    Take t;
    // A second switch at the same time starts again at the newest copy, so a replay does not use
    // the copies up.
    mRange->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 2500000, false);
    t = take();
    ASSERT_EQ(OK, t.status);
    int32_t generation = 0;
    size_t index = 0;
    EXPECT_TRUE(t.msg->findInt32("generation", &generation) && generation == -1);
    EXPECT_TRUE(t.msg->findSize("buffer-ix", &index) && index == SIZE_MAX);
    // The default bytes depend only on the time, so an item built anew stands for the original
    // frame 75.
    EXPECT_EQ(bytesOf(item(frameTime(75))), bytesOf(t.msg));
    EXPECT_EQ(-ENOENT, t.msg->post());
}

TEST_F(RangeGeneratorTest, CopiesAreKeptOnlyForRangesShorterThanTwoSeconds) {
    struct Case {
        int64_t startUs;
        int64_t endUs;
        bool copied;
    };
    const std::vector<Case> cases = {
        {1000000, 2999999, true},   // 1999999 long
        {1000000, 3000000, false},  // 2000000 long
        {0, 500000, true},          // every item lies in the last second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endUs - c.startUs);
        SetUp();
        mRange->setPlaybackRange(true, c.startUs, c.endUs);
        for (int64_t t = c.startUs; t <= c.endUs; t += 100000) mInner->queue(item(t));
        std::vector<int64_t> forward = takeWhileOk();
        mRange->setOutputGeneratorType(RAVLO_MODE_BACKWARD, forward.back(), false);
        FakeGenerator::Call call = lastCall("setOutputGeneratorType");
        EXPECT_EQ(c.copied, call.c == 1);
        if (!c.copied) continue;
        std::vector<int64_t> replay = takeWhileOk();
        std::vector<int64_t> expected;
        // The window is measured from the end of the range and not from the last item. In the
        // first case it opens after 1999999, so the ten items from 2000000 to 2900000 are
        // replayed.
        for (auto it = forward.rbegin(); it != forward.rend() && *it > c.endUs - 1000000; ++it) {
            if (*it >= c.startUs) expected.push_back(*it);
        }
        EXPECT_EQ(expected, replay);
    }
}

TEST_F(RangeGeneratorTest, ReplayStaysInsideTheCopiedWindowAndASeekEndsIt) {
    mRange->setPlaybackRange(true, 1000000, 2500000);
    queueFrames(30, 75);
    takeWhileOk();

    // From inside the window: the replay starts at the newest copy at or before the switch time.
    mRange->setOutputGeneratorType(RAVLO_MODE_BACKWARD, frameTime(60), false);
    EXPECT_EQ(frameTime(60) - 1000000, lastCall("setOutputGeneratorType").b);
    EXPECT_EQ(frameTime(60), take().timeUs);
    EXPECT_EQ(frameTime(59), take().timeUs);

    // A seek ends it: what follows comes from the inner generator.
    mRange->seekTo(frameTime(50), RAVLO_FRAME_CLOSEST_SYNC);
    mInner->queue(item(frameTime(50)));
    Take t = take();
    EXPECT_EQ(OK, t.status);
    EXPECT_EQ(frameTime(50), t.timeUs);
    int32_t generation = 0;
    EXPECT_TRUE(t.msg->findInt32("generation", &generation) && generation == 3) << "an inner item, not a copy";

    // From outside the window (before its oldest copy): no replay, the time goes on unchanged.
    mRange->setOutputGeneratorType(RAVLO_MODE_FORWARD, frameTime(40), false);
    mRange->setOutputGeneratorType(RAVLO_MODE_BACKWARD, frameTime(40), false);
    FakeGenerator::Call call = lastCall("setOutputGeneratorType");
    EXPECT_EQ(frameTime(40), call.b);
    EXPECT_EQ(0, call.c);
    mInner->queue(item(frameTime(40)));
    EXPECT_EQ(frameTime(40), take().timeUs);
}

TEST_F(RangeGeneratorTest, RepeatedForwardPassesKeepOnePassOfCopies) {
    mRange->setPlaybackRange(true, 1000000, 2500000);
    for (int pass = 0; pass < 3; ++pass) {
        // The seek lifts the end left by the pass before. It must also keep copies from piling up:
        // three passes over the 30 frames of the window would otherwise leave 90.
        mRange->seekTo(1000000, RAVLO_FRAME_CLOSEST_SYNC);
        queueFrames(30, 76);
        takeWhileOk();
    }
    mRange->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 2500000, false);
    std::vector<int64_t> replay = takeWhileOk();
    EXPECT_EQ(30u, replay.size()) << "each frame of the window once";
    EXPECT_TRUE(std::is_sorted(replay.rbegin(), replay.rend()));
}

TEST_F(RangeGeneratorTest, CopiesThatCannotBeMadeAreSkipped) {
    mRange->setPlaybackRange(true, 0, 500000);
    mInner->queue(item(100000));
    sp<AMessage> empty = item(200000);
    // Set after item() has run, because item() fills an empty vector with default bytes.
    empty->setObject("buffer", bufferOf({}));
    mInner->queue(empty);
    mInner->queue(item(300000));
    // The item without bytes still plays forward; only its copy is missing from the replay.
    EXPECT_EQ(3u, takeWhileOk().size());
    mRange->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 300000, false);
    EXPECT_EQ((std::vector<int64_t>{300000, 100000}), takeWhileOk());
}

TEST_F(RangeGeneratorTest, AudioCopiesHoldTheirPcmInReverseFrameOrder) {
    struct Case {
        int32_t channels;
        size_t frameBytes;
    };
    for (const Case& c : std::vector<Case>{{2, 4}, {1, 2}}) {
        SCOPED_TRACE(c.channels);
        SetUp();
        useFormat(true, c.channels);
        mRange->setPlaybackRange(true, 0, 500000);
        std::vector<uint8_t> pcm(4096);
        // i * 7 alone repeats every 256 bytes. Adding i / 256 shifts each block by one, so byte 0
        // is 0 and byte 256 is 1, and blocks in the wrong place are noticed.
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 7 + i / 256);
        mInner->queue(item(100000, pcm));
        ASSERT_EQ(OK, take().status);
        mRange->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 100000, false);
        Take t = take();
        ASSERT_EQ(OK, t.status);
        const std::vector<uint8_t> copy = bytesOf(t.msg);
        ASSERT_EQ(pcm.size(), copy.size());
        const size_t frames = pcm.size() / c.frameBytes;
        bool same = true;
        for (size_t k = 0; k < frames && same; ++k) {
            // Whole frames change places while the bytes inside a frame keep their order. In
            // stereo, copy frame 0 must equal source bytes 4092 to 4095.
            same = std::equal(copy.begin() + k * c.frameBytes, copy.begin() + (k + 1) * c.frameBytes,
                              pcm.begin() + (frames - 1 - k) * c.frameBytes);
        }
        EXPECT_TRUE(same);
    }
}

TEST_F(RangeGeneratorTest, DisableDropsTheCopiesAndPassesTheInnerAnswerOn) {
    mRange->setPlaybackRange(true, 0, 500000);
    mInner->queue(item(100000));
    takeWhileOk();
    EXPECT_EQ(INVALID_OPERATION, mRange->setPlaybackRange(false, 0, 500000));
    // The same bounds as before, so only the disabling in between can have dropped the copies.
    mRange->setPlaybackRange(true, 0, 500000);
    mRange->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 100000, false);
    EXPECT_EQ(0, lastCall("setOutputGeneratorType").c) << "no copies left to replay";

    // New bounds drop the copies of the old ones too.
    mRange->setOutputGeneratorType(RAVLO_MODE_FORWARD, 0, false);
    mInner->queue(item(100000));
    takeWhileOk();
    // Only the start moves, and 100000 lies inside the new bounds too: the copy goes because the
    // bounds changed, not because it fell outside them.
    mRange->setPlaybackRange(true, 50000, 500000);
    mRange->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 100000, false);
    EXPECT_EQ(0, lastCall("setOutputGeneratorType").c);
}

}  // namespace
}  // namespace reversetest
}  // namespace android
