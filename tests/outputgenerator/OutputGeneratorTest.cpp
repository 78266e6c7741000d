// The generator framework: the take with its statuses, the watermark request, the message table, the
// synchronous calls and the notifications, over a generator whose queue the test fills itself.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <utils/Mutex.h>

#include "NotificationListener.h"
#include "inputreader/InputReader.h"
#include "outputgenerator/OutputGenerator.h"
#include "outputgenerator/OutputGeneratorFactory.h"

namespace android {
namespace {

// Records every handler operation; the test queues items as a decoding generator would.
struct QueueGenerator : public OutputGenerator {
    // The null argument leaves the base class without a listener until init() hands it the notify
    // message.
    QueueGenerator() : OutputGenerator(nullptr) { mName = "Queue"; }

    // Returned by onInit on the looper thread, so a test sets it before it calls init().
    status_t initResult = OK;

    // Arming the request along with the item is what allows a later take to post a request;
    // without it, takes after the first request would never ask again.
    void queue(const sp<AMessage>& item) {
        Mutex::Autolock autoLock(mOutputLock);
        mOutputBuffers.push_back(item);
        mOutputRequestArmed = true;
    }
    size_t queued() {
        Mutex::Autolock autoLock(mOutputLock);
        return mOutputBuffers.size();
    }
    void watermarks(size_t low, size_t high) { setWatermarks(low, high); }
    // Returns a copy made under the lock, because handlers may append on the looper thread while
    // the test thread compares.
    std::vector<std::string> calls() {
        Mutex::Autolock autoLock(mCallsLock);
        return mCalls;
    }
    size_t requests() { return mRequests.load(); }
    int32_t generation() const { return mGeneration; }

    // Run on the looper by kWhatStart: lets a test reach the protected notifications.
    std::function<void(QueueGenerator*)> onStartAction;
    // These forwarders are meant to be called from onStartAction, so that the notifications leave
    // from the looper thread as they would from a handler.
    void notifyErrorForTest(int32_t err) { notifyError(err); }
    void notifySeekForTest(int64_t t) { notifySeekCompleted(t); }
    void notifyFormatForTest(const sp<AMessage>& f) { notifyFormatChanged(f); }
    void notifyTypeForTest(int64_t t) { notifySetOutputTypeCompleted(t); }

protected:
    // The returned status is not the return value of init(); it reaches the listener as "err" in
    // kWhatInitCompleted.
    status_t onInit(bool softwareCodec) override {
        record(softwareCodec ? "init(sw)" : "init");
        return initResult;
    }
    void onStart() override {
        record("start");
        if (onStartAction) onStartAction(this);
    }
    void onPause() override { record("pause"); }
    // The type is written as its number, so a seek to 1500000 with RAVLO_FRAME_EXACT reads
    // "seek(1500000,1)".
    void onSeek(int64_t seekTimeUs, ravlo_frame_type type) override {
        record("seek(" + std::to_string(seekTimeUs) + "," + std::to_string(type) + ")");
    }
    void onReset() override { record("reset"); }
    // Clearing the items alone would not be enough: once the end of stream was taken, the stored
    // status answers every take, and only setting it back to OK makes an empty queue answer
    // WOULD_BLOCK again. The call is recorded before mOutputLock is taken, so the two locks are
    // never nested.
    void onFlush() override {
        record("flush");
        Mutex::Autolock autoLock(mOutputLock);
        mOutputBuffers.clear();
        mOutputStatus = OK;
    }
    // A message without a "key" string is recorded as plain "params", which keeps a lost entry
    // visible in the comparison.
    void onSetParameters(const sp<AMessage>& params) override {
        AString key;
        record(params->findString("key", &key) ? "params(" + std::string(key.c_str()) + ")" : "params");
    }
    // Only counts and queues nothing, so the number of items stays under the control of the test.
    void onRequestOutputBuffer() override { ++mRequests; }

private:
    void record(const std::string& call) {
        Mutex::Autolock autoLock(mCallsLock);
        mCalls.push_back(call);
    }

    // Guards mCalls alone; the item queue has its own mOutputLock in the base class.
    Mutex mCallsLock;
    std::vector<std::string> mCalls;
    // Raised on the looper thread and read from the test thread without a lock, hence atomic.
    std::atomic<size_t> mRequests{0};
};

// The "eos" entry is left out entirely unless asked for, so ordinary items carry nothing but their
// time.
sp<AMessage> item(int64_t timeUs, bool eos = false) {
    sp<AMessage> msg = new AMessage;
    msg->setInt64("timeUs", timeUs);
    if (eos) msg->setInt32("eos", 1);
    return msg;
}

class OutputGeneratorTest : public ::testing::Test {
protected:
    // The looper gets a thread of its own, so handlers run beside the test and their effects have
    // to be waited for. The generator is registered before any call, since its messages need a
    // looper to reach.
    void SetUp() override {
        mLooper = new ALooper;
        mLooper->setName("Generator Looper");
        mLooper->start(false, false, -16);
        mGenerator = new QueueGenerator;
        mLooper->registerHandler(mGenerator);
        mListener = NotificationListener::Create();
    }

    // The generator is unregistered before the looper stops, and the listener goes last because a
    // handler still running may notify it.
    void TearDown() override {
        mLooper->unregisterHandler(mGenerator->id());
        mLooper->stop();
        mListener->stop();
    }

    // An OK from init() says only that the request was accepted. Waiting for kWhatInitCompleted
    // makes sure onInit has run, so "init" is the first recorded call and nothing of it is left
    // pending.
    void init(bool softwareCodec = false) {
        ASSERT_EQ(OK, mGenerator->init(mListener->notifyMessage(), softwareCodec));
        ASSERT_NE(nullptr, mListener->waitFor(OutputGenerator::kWhatInitCompleted));
    }

    // Every message posted to the generator before this call has been handled when it returns.
    void drainLooper() { ASSERT_EQ(OK, mGenerator->seekTo(-1, RAVLO_FRAME_CLOSEST_SYNC)); }

    sp<ALooper> mLooper;
    sp<QueueGenerator> mGenerator;
    sp<NotificationListener> mListener;
};

TEST_F(OutputGeneratorTest, TakeAnswersItemsThenEndOfStreamUntilFlush) {
    init();
    sp<AMessage> got = new AMessage;  // a held reference is dropped by every take
    EXPECT_EQ(WOULD_BLOCK, mGenerator->getOutputBuffer(&got));
    EXPECT_EQ(nullptr, got);
    // Before any item is taken the output time is 0.
    EXPECT_EQ(0, mGenerator->getCurrentOutputTime());

    sp<AMessage> noTime = new AMessage;
    mGenerator->queue(item(100000));
    mGenerator->queue(noTime);
    mGenerator->queue(item(-5));
    mGenerator->queue(item(200000, true));

    EXPECT_EQ(OK, mGenerator->getOutputBuffer(&got));
    EXPECT_EQ(100000, mGenerator->getCurrentOutputTime());
    EXPECT_EQ(OK, mGenerator->getOutputBuffer(&got));
    EXPECT_EQ(noTime, got);
    EXPECT_EQ(OK, mGenerator->getOutputBuffer(&got));
    EXPECT_EQ(100000, mGenerator->getCurrentOutputTime()) << "no time and a negative time leave it";

    // The marked item comes together with ERROR_END_OF_STREAM instead of OK, so a caller has to
    // use the item before it stops. Later takes repeat the status with a null item.
    EXPECT_EQ(ERROR_END_OF_STREAM, mGenerator->getOutputBuffer(&got));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(200000, mGenerator->getCurrentOutputTime());
    EXPECT_EQ(ERROR_END_OF_STREAM, mGenerator->getOutputBuffer(&got));
    EXPECT_EQ(nullptr, got);
    EXPECT_EQ(ERROR_END_OF_STREAM, mGenerator->getOutputBuffer(&got));

    // The next line relies on reset() returning only after onFlush has cleared the stored end of
    // stream.
    ASSERT_EQ(OK, mGenerator->reset());  // flush, then reset
    EXPECT_EQ(WOULD_BLOCK, mGenerator->getOutputBuffer(&got));
}

TEST_F(OutputGeneratorTest, TakeAtLowWatermarkRequestsOncePerArming) {
    struct Case {
        size_t low, queued, expectedRequests;
    };
    // The comparison counts the item being taken. With low 2 and three items the takes meet 3, 2
    // and 1 queued, so the second is the first at or below the mark. With low 0 a take that finds
    // an item meets at least 1, so it never asks.
    const Case cases[] = {
        {0, 3, 0},  // never asks
        {1, 3, 1},  // the take of the last item
        {2, 3, 1},  // at the second take; the third finds the request already posted
        {5, 3, 1},  // at once
    };
    init();
    // The request counter is never set back, so each case is judged by its difference from this
    // value.
    size_t before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("low " + std::to_string(c.low));
        mGenerator->watermarks(c.low, 0);
        for (size_t i = 0; i < c.queued; ++i) mGenerator->queue(item(i * 1000));
        sp<AMessage> got;
        for (size_t i = 0; i < c.queued; ++i) ASSERT_EQ(OK, mGenerator->getOutputBuffer(&got));
        // Empty takes post nothing.
        EXPECT_EQ(WOULD_BLOCK, mGenerator->getOutputBuffer(&got));
        EXPECT_EQ(WOULD_BLOCK, mGenerator->getOutputBuffer(&got));
        // The take only posts the request; onRequestOutputBuffer runs on the looper, and the
        // counter is final for this case once the looper is drained.
        drainLooper();
        EXPECT_EQ(c.expectedRequests, mGenerator->requests() - before);
        before = mGenerator->requests();
    }

    // Queueing arms the request again.
    mGenerator->watermarks(1, 0);
    // The last case spent its arming on one request. This single item meets the mark of 1 and must
    // add exactly one more.
    mGenerator->queue(item(5000));
    sp<AMessage> got;
    ASSERT_EQ(OK, mGenerator->getOutputBuffer(&got));
    drainLooper();
    EXPECT_EQ(before + 1, mGenerator->requests());
}

TEST_F(OutputGeneratorTest, InitReportsOnInitResult) {
    // Each result gets a fresh generator. The software flag is true only for the failing pass, so
    // one loop covers both values of the flag and both outcomes.
    for (status_t result : {OK, INVALID_OPERATION}) {
        sp<QueueGenerator> generator = new QueueGenerator;
        mLooper->registerHandler(generator);
        generator->initResult = result;
        // Clears the notification of the previous pass, which the wait below could otherwise take
        // for this one.
        mListener->clear();
        // The call answers OK even when onInit is going to fail; the failure is seen only in the
        // "err" entry.
        ASSERT_EQ(OK, generator->init(mListener->notifyMessage(), result != OK));
        sp<AMessage> n = mListener->waitFor(OutputGenerator::kWhatInitCompleted);
        ASSERT_NE(nullptr, n);
        int32_t err = 1;
        ASSERT_TRUE(n->findInt32("err", &err));
        EXPECT_EQ(result, err);
        EXPECT_EQ(result == OK ? "init" : "init(sw)", generator->calls().at(0));
        mLooper->unregisterHandler(generator->id());
    }
}

TEST_F(OutputGeneratorTest, CallsReachTheirHandlersInOrder) {
    init();
    EXPECT_EQ(OK, mGenerator->start());
    EXPECT_EQ(OK, mGenerator->pause());
    sp<AMessage> params = new AMessage;
    params->setString("key", "operating-rate");
    EXPECT_EQ(OK, mGenerator->setParameters(params));
    // seekTo returns only after onSeek ran, so everything posted before has run too.
    EXPECT_EQ(OK, mGenerator->seekTo(1500000, RAVLO_FRAME_EXACT));
    EXPECT_EQ(OK, mGenerator->reset());
    // The single reset() accounts for the last two entries, because it flushes before it resets.
    const std::vector<std::string> expected = {"init",  "start",           "pause", "params(operating-rate)",
                                               "seek(1500000,1)", "flush", "reset"};
    EXPECT_EQ(expected, mGenerator->calls());
}

TEST_F(OutputGeneratorTest, OptionalOperationsAreRefused) {
    init();
    // The same range is refused with the flag false and accepted with it true further down.
    EXPECT_EQ(INVALID_OPERATION, mGenerator->setPlaybackRange(false, 0, 1000000));
    EXPECT_EQ(INVALID_OPERATION, mGenerator->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 0, false));
    EXPECT_EQ(INVALID_OPERATION, mGenerator->setVideoSurface(nullptr));
    sp<AMessage> format;
    EXPECT_EQ(INVALID_OPERATION, mGenerator->getOutputFormat(&format));
    EXPECT_EQ(nullptr, format);
    // An enabled range without a reader is accepted and goes nowhere.
    EXPECT_EQ(OK, mGenerator->setPlaybackRange(true, 0, 1000000));
    // Draining shows that the accepted range message was handled without tripping a check on the
    // looper.
    drainLooper();
}

TEST_F(OutputGeneratorTest, NotificationsCarryTheirKeys) {
    init();
    sp<AMessage> format = new AMessage;
    format->setString("mime", "audio/raw");
    // Written on the looper thread before the error is sent and read here only after that error
    // has arrived.
    int32_t generationBefore = -1;
    // The lambda refers to locals of this test, so they must stay alive until onStart has run; the
    // waits below hold the test until its notifications have come.
    mGenerator->onStartAction = [&](QueueGenerator* g) {
        generationBefore = g->generation();
        g->notifyFormatForTest(format);
        g->notifySeekForTest(1000000);
        g->notifyErrorForTest(ERROR_IO);
        g->notifyTypeForTest(4000000);
    };
    mGenerator->start();

    sp<AMessage> n = mListener->waitFor(OutputGenerator::kWhatFormatChanged);
    ASSERT_NE(nullptr, n);
    // The message code is the one the listener gave out, so the kind of notification that waitFor
    // looks for travels inside the message.
    EXPECT_EQ(NotificationListener::kWhatOutputGeneratorNotify, (int)n->what());
    sp<AMessage> got;
    ASSERT_TRUE(n->findMessage("format", &got));
    // The very same format object arrives, not a duplicate, so sender and receiver share it.
    EXPECT_EQ(format, got);

    int64_t t = 0;
    ASSERT_NE(nullptr, n = mListener->waitFor(OutputGenerator::kWhatSeekCompleted));
    ASSERT_TRUE(n->findInt64("actualSeekTimeUs", &t));
    EXPECT_EQ(1000000, t);

    ASSERT_NE(nullptr, n = mListener->waitFor(OutputGenerator::kWhatError));
    int32_t err = 0;
    ASSERT_TRUE(n->findInt32("err", &err));
    EXPECT_EQ(ERROR_IO, err);
    EXPECT_EQ(generationBefore + 1, mGenerator->generation()) << "an error notification raises the generation";

    // This one was sent after the error and still arrives, so raising the generation does not
    // silence later notifications.
    ASSERT_NE(nullptr, n = mListener->waitFor(OutputGenerator::kWhatSetOutputTypeCompleted));
    ASSERT_TRUE(n->findInt64("actualFirstTimeUs", &t));
    EXPECT_EQ(4000000, t);
}

TEST_F(OutputGeneratorTest, RendererTakesWhileGeneratorQueues) {
    init();
    constexpr int kItems = 2000;
    mGenerator->watermarks(1, 0);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        // The time of an item equals its index, so a plain counter can check order and loss. Item
        // 1999 carries the end of stream.
        for (int i = 0; i < kItems; ++i) mGenerator->queue(item(i, i == kItems - 1));
    });
    std::thread reader([&] {
        int64_t last = 0;
        // While items are taken, the output time must never step back; it starts at 0, which is
        // also the time of the first item.
        while (!done.load()) {
            const int64_t now = mGenerator->getCurrentOutputTime();
            EXPECT_GE(now, last);
            last = now;
        }
    });
    int64_t expected = 0;
    sp<AMessage> got;
    for (;;) {
        const status_t err = mGenerator->getOutputBuffer(&got);
        // An empty queue just means the producer is behind, so the loop tries again.
        if (err == WOULD_BLOCK) continue;
        ASSERT_NE(nullptr, got);
        int64_t t;
        ASSERT_TRUE(got->findInt64("timeUs", &t));
        // The time is checked before the end of stream is looked at, so the last item counts too
        // and the counter ends at 2000.
        ASSERT_EQ(expected++, t);
        if (err == ERROR_END_OF_STREAM) break;
        ASSERT_EQ(OK, err);
    }
    // The reader loops until it sees this flag, so it must be set before the reader is joined.
    done = true;
    producer.join();
    reader.join();
    EXPECT_EQ(kItems, expected);
    EXPECT_EQ(kItems - 1, mGenerator->getCurrentOutputTime());
}

TEST_F(OutputGeneratorTest, BrokenMessagesAbortWithTheirCheck) {
    struct Case {
        uint32_t what;
        const char* expected;
    };
    // Each message lacks what its handler needs first: the bare init has no "softwareCodec", and
    // the bare seek is posted without a sender waiting for a reply. The last code belongs to no
    // handler and ends in the default branch.
    const Case cases[] = {
        {OutputGenerator::kWhatInit, "CHECK\\(msg->findInt32\\(\"softwareCodec\", &softwareCodec\\)\\) failed"},
        {OutputGenerator::kWhatSeek, "CHECK\\(msg->senderAwaitsResponse\\(&replyID\\)\\) failed"},
        {OutputGenerator::kWhatSetParameters, "CHECK\\(msg->findMessage\\(\"params\", &params\\)\\) failed"},
        {OutputGenerator::kWhatSetPlaybackRange, "CHECK\\(msg->findInt64\\(\"startTimeUs\", &startTimeUs\\)\\)"},
        {'xxxx', "outputgenerator/OutputGenerator.cpp:[0-9]+ Should not be here."},
    };
    for (const Case& c : cases) {
        // The message is handled on the looper thread, so the statement sleeps to give that thread
        // time to abort; otherwise it could finish first and the test would see no death.
        EXPECT_DEATH(
            {
                (new AMessage(c.what, mGenerator))->post();
                sleep(5);
            },
            c.expected);
    }
}

}  // namespace
}  // namespace android

namespace android {
namespace {

TEST(OutputGeneratorFactoryTest, UnknownTypesMakeNothing) {
    // These numbers name no generator, and Create answers with null instead of aborting. The cast
    // is needed because an int does not convert to the enum by itself.
    for (int type : {6, -1, 100}) {
        EXPECT_EQ(nullptr, OutputGeneratorFactory::Create(nullptr, new AMessage,
                                                          static_cast<OutputGeneratorFactory::GeneratorType>(type),
                                                          nullptr, nullptr))
            << type;
    }
}

}  // namespace
}  // namespace android
