// The reader framework: queue bounds and refill, end of stream, seeks, type switches, stale reads, the
// message table. Driven through the track readers in forward mode over a scripted source.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <foundation/AMessage.h>
#include <log/log.h>
#include <log/log_capture.h>

#include "ScriptedSource.h"
#include "inputreader/AudioInputReader.h"
#include "inputreader/VideoInputReader.h"

namespace android {
namespace test {
namespace {

// Reader lines are many (every empty take logs); keep them off standard error unless asked for.
class QuietLog : public ::testing::Environment {
    void SetUp() override {
        if (getenv("RAVLO_LOG_LEVEL") == nullptr) setMinLogPriority(ANDROID_LOG_WARN);
    }
};
const auto* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLog);

struct ReaderKind {
    const char* name;
    std::function<sp<InputReader>(const sp<IMediaSource>&)> make;
    int limit;
    int64_t forwardLandingUs;  // where a switch to forward at 2550000 lands (sync samples every 1000000)
};

void PrintTo(const ReaderKind& c, std::ostream* os) {
    *os << c.name;
}

const ReaderKind kKinds[] = {
        {"Video", [](const sp<IMediaSource>& s) { return sp<InputReader>(new VideoInputReader(s)); }, 8, 2000000},
        {"Audio", [](const sp<IMediaSource>& s) { return sp<InputReader>(new AudioInputReader(s)); }, 32, 3000000},
};

void settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

class ReaderKindTest : public ::testing::TestWithParam<ReaderKind> {};

INSTANTIATE_TEST_SUITE_P(Readers, ReaderKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<ReaderKind>& info) { return info.param.name; });

// The queue fills to its limit, refills only when fewer than half remain, and then refills to the limit
// in one burst; samples come out in order.
TEST_P(ReaderKindTest, QueueFillsToItsLimitAndRefillsBelowHalf) {
    const int limit = GetParam().limit;
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(200, 1000, 10));
    ReaderHarness h(GetParam().make(source));
    EXPECT_EQ(1, source->startCount());
    settle();
    EXPECT_EQ(0, source->readCount()) << "reading waits for start";

    h.reader()->start();
    ASSERT_TRUE(source->waitForReadCount(limit));
    settle();
    EXPECT_EQ(limit, source->readCount());

    int next = 0;
    auto takeInOrder = [&](int n) {
        for (int i = 0; i < n; ++i) {
            sp<ABuffer> b;
            ASSERT_EQ(OK, h.reader()->getInputBuffer(&b)) << "take " << next;
            EXPECT_EQ(next * 1000, timeOf(b));
            EXPECT_EQ(next, indexOf(b));
            EXPECT_EQ(size_t(4 + next % 3), b->size());
            ++next;
        }
    };
    takeInOrder(limit / 2);  // half remain: no refill yet
    settle();
    EXPECT_EQ(limit, source->readCount());

    takeInOrder(1);  // below half: one burst back up to the limit
    ASSERT_TRUE(source->waitForReadCount(limit + limit / 2 + 1));
    settle();
    EXPECT_EQ(limit + limit / 2 + 1, source->readCount());
    takeInOrder(limit);
}

// The last samples are still delivered; afterwards the end repeats until a seek, which reads again.
TEST_P(ReaderKindTest, EndOfStreamRepeatsUntilASeek) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(5, 1000, 1));
    ReaderHarness h(GetParam().make(source));
    h.reader()->start();
    status_t final;
    EXPECT_EQ((std::vector<int64_t>{0, 1000, 2000, 3000, 4000}), timesOf(h.drain(&final)));
    EXPECT_EQ(ERROR_END_OF_STREAM, final);
    const int reads = source->readCount();
    for (int i = 0; i < 3; ++i) {
        sp<ABuffer> b = new ABuffer(1);
        EXPECT_EQ(ERROR_END_OF_STREAM, h.reader()->getInputBuffer(&b));
        EXPECT_EQ(nullptr, b.get()) << "the caller's buffer is released";
    }
    settle();
    EXPECT_EQ(reads, source->readCount()) << "nothing is read past the end";

    ASSERT_EQ(OK, h.reader()->seekTo(2000, RAVLO_FRAME_CLOSEST_SYNC));
    EXPECT_EQ((std::vector<int64_t>{2000, 3000, 4000}), timesOf(h.drain(&final)));
    EXPECT_EQ(ERROR_END_OF_STREAM, final);
}

// A read error other than the end ends reading the same way and is handed out once the queue is drained.
TEST_P(ReaderKindTest, ReadErrorEndsReadingAfterTheQueuedSamples) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(50, 1000, 1));
    source->failReadAt(3, ERROR_IO);
    ReaderHarness h(GetParam().make(source));
    h.reader()->start();
    status_t final;
    EXPECT_EQ((std::vector<int64_t>{0, 1000, 2000}), timesOf(h.drain(&final)));
    EXPECT_EQ(ERROR_IO, final);
    sp<ABuffer> b;
    EXPECT_EQ(ERROR_IO, h.reader()->getInputBuffer(&b));
}

// A negative seek time keeps the queue and seeks nothing, but clears the end and restarts reading.
TEST_P(ReaderKindTest, NegativeSeekKeepsTheQueueAndRestartsReading) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(3, 1000, 1));
    ReaderHarness h(GetParam().make(source));
    h.reader()->start();
    ASSERT_TRUE(source->waitForReadCount(4));  // three samples, then the end
    settle();
    ASSERT_EQ(4, source->readCount());

    ASSERT_EQ(OK, h.reader()->seekTo(-1, RAVLO_FRAME_EXACT));
    ASSERT_TRUE(source->waitForReadCount(5)) << "reading restarted";
    status_t final;
    EXPECT_EQ((std::vector<int64_t>{0, 1000, 2000}), timesOf(h.drain(&final)));
    EXPECT_EQ(ERROR_END_OF_STREAM, final);
}

// A seek or switch before start starts reading; a seek answers the post error when the reader cannot
// be reached.
TEST_P(ReaderKindTest, SeekBeforeStartReadsAndUnreachableReaderAnswersPostError) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(100, 1000, 10));
    {
        ReaderHarness h(GetParam().make(source));
        ASSERT_EQ(OK, h.reader()->seekTo(50000, RAVLO_FRAME_EXACT));
        sp<ABuffer> b;
        ASSERT_EQ(OK, h.take(&b));
        EXPECT_EQ(50000, timeOf(b));
    }
    sp<InputReader> unregistered = GetParam().make(source);
    EXPECT_EQ(-ENOENT, unregistered->seekTo(1000, RAVLO_FRAME_EXACT));
}

// Seek frame types: only RAVLO_FRAME_EXACT goes to the previous sync sample.
TEST_P(ReaderKindTest, SeekFrameTypesPickTheSyncSample) {
    // Sync samples at 0, 10000, 20000, ...; 13000 lies nearer to 10000, 17000 nearer to 20000.
    struct Case {
        ravlo_frame_type type;
        int64_t targetUs;
        int64_t expectedUs;
    };
    const Case cases[] = {
            {RAVLO_FRAME_EXACT, 17000, 10000},          {RAVLO_FRAME_CLOSEST_SYNC, 17000, 20000},
            {RAVLO_FRAME_CLOSEST_SYNC, 13000, 10000},   {RAVLO_FRAME_CONTINUE, 17000, 20000},
            {RAVLO_FRAME_NEXT, 17000, 20000},           {RAVLO_FRAME_PREVIOUS, 17000, 20000},
            {RAVLO_FRAME_CLOSEST_SYNC, 15000, 10000},  // a tie takes the earlier
    };
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(100, 1000, 10));
    ReaderHarness h(GetParam().make(source));
    h.reader()->start();
    for (const Case& c : cases) {
        ASSERT_EQ(OK, h.reader()->seekTo(c.targetUs, c.type));
        sp<ABuffer> b;
        ASSERT_EQ(OK, h.take(&b));
        EXPECT_EQ(c.expectedUs, timeOf(b)) << "type " << c.type << " target " << c.targetUs;
        ASSERT_EQ(OK, h.take(&b));
        EXPECT_EQ(c.expectedUs + 1000, timeOf(b)) << "reading goes on in order";
    }
}

// Never idle below the refill mark: a burst whose reads all would block, and takes that empty the queue
// while a burst runs, are followed by more reading without any further take.
TEST_P(ReaderKindTest, WouldBlockingReadsNeverLeaveTheReaderIdle) {
    const int limit = GetParam().limit;
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(500, 1000, 1));
    source->answerWouldBlock(3 * limit);  // three whole bursts deliver nothing
    ReaderHarness h(GetParam().make(source));
    h.reader()->start();
    ASSERT_TRUE(source->waitForReadCount(4 * limit)) << "the reader retried on its own";
    settle();
    sp<ABuffer> b;
    ASSERT_EQ(OK, h.reader()->getInputBuffer(&b));
    EXPECT_EQ(0, timeOf(b));

    // A burst that delivers a single sample, which the generator takes before the next burst.
    ASSERT_EQ(OK, h.reader()->seekTo(100000, RAVLO_FRAME_EXACT));
    ASSERT_EQ(OK, h.take(&b));
    EXPECT_EQ(100000, timeOf(b));
    source->answerWouldBlock(limit - 1);
    while (h.reader()->getInputBuffer(&b) == OK) {
    }
    const int64_t deadlineUs = ALooper::GetNowUs() + 2000000;
    while (source->wouldBlockLeft() > 0 && ALooper::GetNowUs() < deadlineUs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(0, source->wouldBlockLeft());
    // Two more reads: the first of them delivered (the second starts only once it is queued).
    ASSERT_TRUE(source->waitForReadCount(source->readsAtLastWouldBlock() + 2))
            << "reading resumed after the queue ran dry";
    EXPECT_EQ(OK, h.reader()->getInputBuffer(&b));
}

// A type switch the reader refuses changes nothing: the queue stays, in order, and reading goes on.
TEST_P(ReaderKindTest, RefusedTypeSwitchChangesNothing) {
    const int limit = GetParam().limit;
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(400, 1000, 10));
    ReaderHarness h(GetParam().make(source));
    h.reader()->start();
    ASSERT_TRUE(source->waitForReadCount(limit));

    ScopedLogCapture log;
    const int refused[] = {RAVLO_MODE_FORWARD, RAVLO_MODE_FORWARD_ONE_FRAME, RAVLO_MODE_BACKWARD_ONE_FRAME, -1, 7};
    for (int type : refused) {
        EXPECT_EQ(INVALID_OPERATION, h.reader()->setInputReaderType(static_cast<ravlo_mode_type>(type), 5000))
                << "type " << type;
    }
    const std::string tag = std::string(GetParam().name) + "InputReader";
    EXPECT_EQ(4u, log.count(std::string("[") + GetParam().name + "] onSetInputReaderType - unsupported mode",
                            tag.c_str()));

    int64_t expected = 0;
    for (int i = 0; i < 3 * limit; ++i, expected += 1000) {
        sp<ABuffer> b;
        ASSERT_EQ(OK, h.take(&b));
        ASSERT_EQ(expected, timeOf(b)) << "queue kept, reading went on";
    }

    // Once backward, backward again is refused just the same.
    ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, 200000));
    sp<ABuffer> first;
    ASSERT_EQ(OK, h.take(&first));
    EXPECT_EQ(INVALID_OPERATION, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, 100000));
    sp<ABuffer> b;
    ASSERT_EQ(OK, h.take(&b));
    EXPECT_EQ(indexOf(first) + 1, indexOf(b)) << "backward reading went on where it was";
}

// Switching type repositions in the new direction and clears the end of stream; forward resumes at the
// previous sync sample for video, at the closest one for audio.
TEST_P(ReaderKindTest, TypeSwitchRepositionsAndClearsTheEnd) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(121, 50000, 20));
    ReaderHarness h(GetParam().make(source));
    h.reader()->start();
    sp<ABuffer> b;
    ASSERT_EQ(OK, h.take(&b));

    ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, 1500000));
    status_t final;
    std::vector<int64_t> times = timesOf(h.drain(&final));
    EXPECT_EQ(ERROR_END_OF_STREAM, final);
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(0, *std::min_element(times.begin(), times.end())) << "backward reading reached the start";

    ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_FORWARD, 2550000));
    for (int64_t expected = GetParam().forwardLandingUs; expected < 4000000; expected += 50000) {
        ASSERT_EQ(OK, h.take(&b));
        ASSERT_EQ(expected, timeOf(b));
    }
}

// A read that finishes after a seek began is dropped: nothing read before the seek comes out after it.
TEST_P(ReaderKindTest, ReadFinishingAfterASeekIsDropped) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(400, 1000, 10));
    ReaderHarness h(GetParam().make(source));
    source->setGateClosed(true);
    h.reader()->start();
    ASSERT_TRUE(source->waitForReadAtGate());

    status_t seekResult = UNKNOWN_ERROR;
    std::thread seeker([&] { seekResult = h.reader()->seekTo(300000, RAVLO_FRAME_EXACT); });
    settle();  // the seek has stopped reading and waits for the looper, which is inside read()
    source->setGateClosed(false);
    seeker.join();
    ASSERT_EQ(OK, seekResult);
    for (int64_t expected = 300000; expected < 300000 + 20 * 1000; expected += 1000) {
        sp<ABuffer> b;
        ASSERT_EQ(OK, h.take(&b));
        ASSERT_EQ(expected, timeOf(b));
    }
}

// The generator starts its reader and seeks or switches it at once (as a rebuilt audio path does): a
// read that the start lets in before the request is handled never survives it.
TEST_P(ReaderKindTest, StartRacingASeekOrSwitchLeavesNoStaleSamples) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(1000, 1000, 100));
    for (int round = 0; round < 1000; ++round) {
        ReaderHarness h(GetParam().make(source));
        h.reader()->start();
        const bool seek = round % 2 == 0;
        if (seek) {
            ASSERT_EQ(OK, h.reader()->seekTo(500000, RAVLO_FRAME_EXACT));
        } else {
            // Backward from 550000: video runs from 400000, audio chunks from 200000 (closest sync
            // to 250000).
            ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, 550000));
        }
        sp<ABuffer> b;
        ASSERT_EQ(OK, h.take(&b));
        ASSERT_NE(0, timeOf(b)) << (seek ? "seek" : "switch") << ", round " << round;
    }
}

// The generator's thread takes and seeks while the reader reads ahead on its looper: after every seek
// the samples continue in order from the sync sample sought.
TEST_P(ReaderKindTest, SeeksWhileReadingNeverDeliverStaleSamples) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(2000, 1000, 10));
    ReaderHarness h(GetParam().make(source));
    h.reader()->start();
    std::mt19937 random(8);
    for (int round = 0; round < 40; ++round) {
        const int64_t targetUs = 10000 * int64_t(random() % 190);
        ASSERT_EQ(OK, h.reader()->seekTo(targetUs, RAVLO_FRAME_EXACT));
        const int takes = int(random() % 50);
        for (int i = 0; i < takes; ++i) {
            sp<ABuffer> b;
            ASSERT_EQ(OK, h.take(&b));
            ASSERT_EQ(targetUs + 1000 * i, timeOf(b)) << "round " << round;
        }
    }
}

// Start, pause and unknown codes: pause changes nothing and unknown codes are ignored.
TEST(InputReaderTest, PauseAndUnknownMessagesChangeNothing) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(100, 1000, 10));
    ReaderHarness h(new VideoInputReader(source));
    h.reader()->start();
    ASSERT_TRUE(source->waitForReadCount(8));
    h.reader()->pause();
    (new AMessage(99, h.reader()))->post();
    (new AMessage('abcd', h.reader()))->post();
    h.reader()->setPlaybackRange(1000, 5000);  // only the music reader uses the range
    for (int64_t expected = 0; expected < 30000; expected += 1000) {
        sp<ABuffer> b;
        ASSERT_EQ(OK, h.take(&b));
        ASSERT_EQ(expected, timeOf(b));
    }
}

// The source is started once, by init, and stopped on destruction only when it was started.
TEST(InputReaderTest, SourceStartsOnceAndStopsWithTheReader) {
    sp<ScriptedSource> started = new ScriptedSource(ScriptedSource::Frames(10, 1000, 1));
    {
        sp<InputReader> reader = new AudioInputReader(started);
        reader->init();
        reader->init();
        EXPECT_EQ(1, started->startCount());
        EXPECT_EQ(0, started->stopCount());
    }
    EXPECT_EQ(1, started->stopCount());

    sp<ScriptedSource> idle = new ScriptedSource(ScriptedSource::Frames(10, 1000, 1));
    { sp<InputReader> reader = new VideoInputReader(idle); }
    EXPECT_EQ(0, idle->startCount());
    EXPECT_EQ(0, idle->stopCount());
}

// Messages that lack what their sender always sets are broken invariants.
TEST(InputReaderDeathTest, MessagesWithoutTheirKeysAbort) {
    struct Case {
        uint32_t what;
        const char* text;
    };
    const Case cases[] = {
            {InputReader::kWhatSeek, "CHECK(msg->findInt64(\"seekTimeUs\", &seekTimeUs)) failed."},
            {InputReader::kWhatSetInputReaderType, "CHECK(msg->findInt32(\"type\", &type)) failed."},
            {InputReader::kWhatSetPlaybackRange, "CHECK(msg->findInt64(\"startTimeUs\", &startUs)) failed."},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
                {
                    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(10, 1000, 1));
                    ReaderHarness h(new VideoInputReader(source));
                    sp<AMessage> response;
                    (new AMessage(c.what, h.reader()))->postAndAwaitResponse(&response);
                },
                ::testing::HasSubstr(c.text));
    }
}

}  // namespace
}  // namespace test
}  // namespace android
