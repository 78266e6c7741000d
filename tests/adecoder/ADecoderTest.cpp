// The software decoder framework over a scripted decoder: input queue limit, output pool accounting,
// units without output, decode errors, end of stream, flush, reset and buffer returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <foundation/MediaCodecBuffer.h>
#include <log/log_capture.h>

#include "adecoder/ADecoder.h"
#include "adecoder/DecoderTestSupport.h"

namespace android {
namespace {

using adtest::Collector;
using adtest::whatOf;

// Decodes a unit by its first byte: 'N' gives no output, 'E' fails, anything else is copied out.
struct ScriptedDecoder : public ADecoder {
    // The name set here becomes the "[Scripted]" prefix that the log checks look for.
    explicit ScriptedDecoder(const sp<AMessage>& notify) : ADecoder(new AMessage, notify) { mName = "Scripted"; }

    // Atomic because the hooks can run on the looper's thread while the test thread reads the
    // counts.
    std::atomic<int> flushes{0};
    std::atomic<int> resets{0};

protected:
    status_t initDecoder() override {
        // Keeps a count chosen earlier through setOutputBufferCount. The default of 10 is the pool
        // size that the tests below count on when they hold 7 or 10 outputs.
        if (mOutputBufferCount == 0) mOutputBufferCount = 10;
        mOutputBufferSize = 64;
        return OK;
    }
    status_t createOutputFormat() override {
        mOutputFormat->setInt32("scripted", 1);
        return OK;
    }
    // The letters are capitals, so texts such as "new0" are ordinary units. Returning OK with out
    // left as it came is what "no output" means to the framework.
    status_t doDecode(const sp<ABuffer>& in, const sp<MediaCodecBuffer>& out) override {
        // The size check comes first, so an empty unit is never read.
        if (in->size() > 0 && in->data()[0] == 'E') return UNKNOWN_ERROR;
        if (in->size() > 0 && in->data()[0] == 'N') return OK;
        // Limits the copy to the 64 bytes of an output buffer; a longer unit would be cut.
        const size_t n = std::min(in->size(), out->capacity());
        memcpy(out->base(), in->data(), n);
        // The range tells the receiver how much is valid; expectOutput builds its text from this
        // size.
        out->setRange(0, n);
        return OK;
    }
    status_t flushDecoder() override {
        ++flushes;
        return OK;
    }
    status_t resetDecoder() override {
        ++resets;
        return OK;
    }
};

// The time goes in as metadata and comes back in the output message, where the tests compare it.
sp<ABuffer> unit(const std::string& text, int64_t timeUs) {
    sp<ABuffer> b = ABuffer::CreateAsCopy(text.data(), text.size());
    b->meta()->setInt64("timeUs", timeUs);
    return b;
}

class ADecoderTest : public ::testing::Test {
protected:
    // The decoder works through messages, so it is registered with a running looper before a test
    // uses it. The thread that decodes is therefore not the one that runs the test.
    void SetUp() override {
        mCollector = new Collector;
        mDecoder = new ScriptedDecoder(mCollector->notifyMessage());
        mLooper = new ALooper;
        mLooper->setName("ADAudio");
        mLooper->start();
        mLooper->registerHandler(mDecoder);
    }
    void TearDown() override {
        // The handler leaves the looper before it stops, using the id that registration gave it.
        mLooper->unregisterHandler(mDecoder->id());
        mLooper->stop();
    }

    // For units that must be accepted; tests that expect a refusal call queueInputBuffer
    // themselves.
    void queue(const std::string& text, int64_t timeUs) {
        ASSERT_EQ(mDecoder->queueInputBuffer(unit(text, timeUs), false, OK), OK) << text;
    }
    // The next notification must be an output of text: its message (null when it is not).
    sp<AMessage> expectOutput(const std::string& text) {
        sp<AMessage> n = mCollector->next();
        // Skips one format announcement in the whole test. A second one would fail the check for a
        // decoded buffer below.
        if (n != nullptr && whatOf(n) == ADecoder::kWhatDecoderOutputFormatChanged && !mFormatSeen) {
            mFormatSeen = true;  // once, just before the first output
            n = mCollector->next();
        }
        EXPECT_NE(n, nullptr) << "no output for " << text;
        if (n == nullptr) return nullptr;
        sp<AMessage> out;
        EXPECT_EQ(whatOf(n), ADecoder::kWhatDecodedBuffer) << text;
        if (!n->findMessage("buffer", &out) || out == nullptr) return nullptr;
        // The nested message is also the way back: posting it returns the buffer to the decoder's
        // pool.
        EXPECT_EQ(out->what(), static_cast<uint32_t>(ADecoder::kWhatDecodedBufferDone));
        sp<RefBase> obj;
        EXPECT_TRUE(out->findObject("buffer", &obj));
        sp<MediaCodecBuffer> b = static_cast<MediaCodecBuffer*>(obj.get());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b->data()), b->size()), text);
        // Until the caller posts this message the buffer counts as taken. Letting the message go
        // without posting it does not free the buffer.
        return out;
    }
    void expectNext(int32_t what) {
        sp<AMessage> n = mCollector->next();
        ASSERT_NE(n, nullptr) << "waiting for " << what;
        EXPECT_EQ(whatOf(n), what);
    }
    // Nothing arrives for a while.
    void expectQuiet() {
        // Waits for a limited time, so silence can end the wait. The text for a failure is built
        // only when the check fails, so whatOf does not run on the null that is expected.
        sp<AMessage> n = mCollector->next(150);
        EXPECT_EQ(n, nullptr) << "unexpected notification " << whatOf(n);
    }
    // Holds outputs for the given units (decoded in order).
    std::vector<sp<AMessage>> decodeAndHold(const std::string& prefix, int count) {
        std::vector<sp<AMessage>> held;
        for (int i = 0; i < count; ++i) queue(prefix + std::to_string(i), i);
        for (int i = 0; i < count; ++i) held.push_back(expectOutput(prefix + std::to_string(i)));
        return held;
    }

    // Belongs to the fixture and not to the decoder, so a reset does not clear it.
    bool mFormatSeen = false;
    sp<Collector> mCollector;
    sp<ScriptedDecoder> mDecoder;
    sp<ALooper> mLooper;
};

TEST_F(ADecoderTest, OutputBufferCountOnlyInRangeAndBeforeInit) {
    struct Case {
        size_t n;
        status_t expected;
    };
    // Both limits are included in the accepted range, 10 to 100; 9 and 101 are the nearest values
    // outside. Each case takes a new decoder that has not been initialised.
    for (const Case& c : {Case{9, UNKNOWN_ERROR}, Case{101, UNKNOWN_ERROR}, Case{10, OK}, Case{100, OK}}) {
        sp<ScriptedDecoder> d = new ScriptedDecoder(mCollector->notifyMessage());
        EXPECT_EQ(d->setOutputBufferCount(c.n), c.expected) << c.n;
    }
    ScopedLogCapture logs;
    ASSERT_EQ(mDecoder->init(), OK);
    // After init the count can no longer change, even to a value inside the range.
    EXPECT_EQ(mDecoder->setOutputBufferCount(20), UNKNOWN_ERROR);
    EXPECT_TRUE(logs.contains("[Scripted] called setOutputBufferCount in wrong state (1)"));
}

TEST_F(ADecoderTest, RequestsInTheWrongStateAreRefused) {
    ScopedLogCapture logs;
    // Neither request may be taken before init; both return an error and log the state they found.
    EXPECT_EQ(mDecoder->queueInputBuffer(unit("a", 0), false, OK), UNKNOWN_ERROR);
    EXPECT_EQ(mDecoder->flush(), UNKNOWN_ERROR);
    EXPECT_TRUE(logs.contains("[Scripted] called queueInputBuffer in wrong state (0)"));
    EXPECT_TRUE(logs.contains("[Scripted] called flush in wrong state (0)"));
    ASSERT_EQ(mDecoder->init(), OK);
    EXPECT_EQ(mDecoder->init(), UNKNOWN_ERROR);  // a running decoder is not created again
}

TEST_F(ADecoderTest, FormatGoesOnceBeforeTheFirstOutputAndUnitsWithoutOutputSendNothing) {
    ASSERT_EQ(mDecoder->init(), OK);
    queue("N", 0);
    queue("a", 1);
    queue("N", 2);
    queue("b", 3);
    // Read directly instead of through expectOutput, because the content of the announcement is
    // checked here.
    sp<AMessage> n = mCollector->next();
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(whatOf(n), ADecoder::kWhatDecoderOutputFormatChanged);
    sp<AMessage> format;
    ASSERT_TRUE(n->findMessage("format", &format));
    // Compares pointers: the announcement carries the same object that getOutputFormat returns.
    EXPECT_EQ(format, mDecoder->getOutputFormat());
    sp<AMessage> a = expectOutput("a");
    sp<AMessage> b = expectOutput("b");
    // Confirms that the two "N" units sent nothing, not even an empty buffer.
    expectQuiet();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    int64_t timeUs;
    int32_t ia, ib;
    ASSERT_TRUE(b->findInt64("timeUs", &timeUs));
    // The time belongs to the fourth unit and is not shifted by the units that gave no output.
    EXPECT_EQ(timeUs, 3);
    // The unit without output left its buffer free: the two outputs took the first two.
    ASSERT_TRUE(a->findInt32("buffer-index", &ia));
    ASSERT_TRUE(b->findInt32("buffer-index", &ib));
    EXPECT_EQ(ia, 0);
    EXPECT_EQ(ib, 1);
}

TEST_F(ADecoderTest, APassDecodesOnlyIntoFreeBuffersAndTheRestWaitsForReturns) {
    ASSERT_EQ(mDecoder->init(), OK);
    std::vector<sp<AMessage>> held = decodeAndHold("h", 7);  // 3 of the 10 buffers stay free

    // Five units meet three free buffers, so u0 to u2 decode and u3 and u4 stay queued.
    for (int i = 0; i < 5; ++i) queue("u" + std::to_string(i), 100 + i);
    std::vector<sp<AMessage>> outs;
    for (int i = 0; i < 3; ++i) outs.push_back(expectOutput("u" + std::to_string(i)));
    expectQuiet();

    // Each returned buffer lets the next waiting unit through.
    for (int i = 3; i < 5; ++i) {
        ASSERT_NE(outs[i - 3], nullptr);
        // Returning the buffer of u0 releases u3, and returning that of u1 releases u4; the order
        // of the waiting units is kept.
        outs[i - 3]->post();
        sp<AMessage> out = expectOutput("u" + std::to_string(i));
        ASSERT_NE(out, nullptr);
        int64_t timeUs;
        ASSERT_TRUE(out->findInt64("timeUs", &timeUs));
        EXPECT_EQ(timeUs, 100 + i);
    }
    // Both waiting units are through, and further returns have nothing left to release.
    expectQuiet();
}

TEST_F(ADecoderTest, InputQueueHoldsFiftyUnits) {
    ASSERT_EQ(mDecoder->init(), OK);
    std::vector<sp<AMessage>> held = decodeAndHold("h", 10);  // the whole pool: nothing more decodes
    for (int i = 0; i < 50; ++i) queue("q" + std::to_string(i), i);
    // A full queue is not an error state: the caller is told to try again, and the units already
    // queued are kept.
    EXPECT_EQ(mDecoder->queueInputBuffer(unit("q50", 50), false, OK), WOULD_BLOCK);

    held[0]->post();
    // Waiting for this output makes sure that q0 has left the queue. That leaves 49 units, so q50
    // is accepted as the fiftieth and q51 is refused.
    expectOutput("q0");
    queue("q50", 50);  // room for one again
    EXPECT_EQ(mDecoder->queueInputBuffer(unit("q51", 51), false, OK), WOULD_BLOCK);
}

TEST_F(ADecoderTest, EndOfStreamFollowsTheQueuedUnitsAndIsReportedOnce) {
    ASSERT_EQ(mDecoder->init(), OK);
    queue("a", 0);
    // The end travels through the same queue as the data, with a null buffer, so it cannot
    // overtake the unit before it.
    ASSERT_EQ(mDecoder->queueInputBuffer(nullptr, true, ERROR_END_OF_STREAM), OK);
    sp<AMessage> a = expectOutput("a");

    sp<AMessage> n = mCollector->next();
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(whatOf(n), ADecoder::kWhatDecodedBuffer);
    sp<AMessage> end;
    ASSERT_TRUE(n->findMessage("buffer", &end));
    int32_t eos = 0;
    EXPECT_TRUE(end->findInt32("eos", &eos));
    EXPECT_EQ(eos, 1);
    // The final message holds the end mark and nothing else, so a receiver must look for "eos"
    // before it asks for a buffer.
    EXPECT_EQ(end->countEntries(), 1u);
    EXPECT_EQ(end->post(), -ENOENT);  // addressed to nobody

    // The notification of the end comes second, after the marked buffer message.
    n = mCollector->next();
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(whatOf(n), ADecoder::kWhatDecoderEOS);
    int32_t finalResult = 0;
    EXPECT_TRUE(n->findInt32("finalResult", &finalResult));
    EXPECT_EQ(finalResult, ERROR_END_OF_STREAM);

    // Returns after the end schedule no more passes.
    ASSERT_NE(a, nullptr);
    a->post();
    expectQuiet();
}

TEST_F(ADecoderTest, EndOfStreamOnAnIdleDecoderIsReportedAtOnce) {
    ASSERT_EQ(mDecoder->init(), OK);
    // A different final result is passed through unchanged, which shows that the code is not fixed
    // to the normal end of stream.
    ASSERT_EQ(mDecoder->queueInputBuffer(nullptr, true, ERROR_IO), OK);
    expectNext(ADecoder::kWhatDecodedBuffer);
    sp<AMessage> n = mCollector->next();
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(whatOf(n), ADecoder::kWhatDecoderEOS);
    int32_t finalResult = 0;
    EXPECT_TRUE(n->findInt32("finalResult", &finalResult));
    EXPECT_EQ(finalResult, ERROR_IO);
    expectQuiet();
}

// A flush has to wait for the outputs still held outside, since the decoder cannot take them back
// by itself. Queued input is discarded, not decoded once buffers become free.
TEST_F(ADecoderTest, FlushDropsTheInputAndCompletesWhenEveryBufferIsBack) {
    ASSERT_EQ(mDecoder->init(), OK);
    std::vector<sp<AMessage>> held = decodeAndHold("h", 10);
    queue("dropped0", 10);
    queue("dropped1", 11);

    ScopedLogCapture logs;
    ASSERT_EQ(mDecoder->flush(), OK);
    EXPECT_EQ(mDecoder->flush(), OK);  // harmless while flushing
    EXPECT_TRUE(logs.contains("[Scripted] called flush in FLUSHING state"));
    // Input is refused during the flush, so units from after it cannot mix with those being
    // dropped.
    EXPECT_EQ(mDecoder->queueInputBuffer(unit("x", 0), false, OK), UNKNOWN_ERROR);

    for (int i = 0; i < 9; ++i) held[i]->post();
    expectQuiet();  // neither the flush completion nor the dropped units
    // The decoder's own flush hook has not run yet either; it waits for the last buffer along with
    // the notification.
    EXPECT_EQ(mDecoder->flushes, 0);
    held[9]->post();
    expectNext(ADecoder::kWhatDecoderFlushCompleted);
    // Read after the completion has arrived, so the hook has already run. The second flush call
    // added neither a count nor another notification.
    EXPECT_EQ(mDecoder->flushes, 1);

    // The decoder takes input again without a new init.
    queue("after", 20);
    expectOutput("after");
    expectQuiet();
}

TEST_F(ADecoderTest, FlushWithEveryBufferFreeCompletesAtOnce) {
    ASSERT_EQ(mDecoder->init(), OK);
    ASSERT_EQ(mDecoder->flush(), OK);
    // No buffer is outside, so no return is needed to trigger the completion.
    expectNext(ADecoder::kWhatDecoderFlushCompleted);
    // A second flush after the first completed is a new flush.
    ASSERT_EQ(mDecoder->flush(), OK);
    expectNext(ADecoder::kWhatDecoderFlushCompleted);
    EXPECT_EQ(mDecoder->flushes, 2);
}

TEST_F(ADecoderTest, ADecodeErrorIsReportedAndTheQueuedUnitsStillDecode) {
    ASSERT_EQ(mDecoder->init(), OK);
    // Queued while the owner holds the pool, so that one pass meets all three.
    std::vector<sp<AMessage>> held = decodeAndHold("h", 10);
    ScopedLogCapture logs;
    queue("a", 0);
    queue("E", 1);
    queue("b", 2);
    for (const auto& m : held) m->post();
    // The three results arrive in queue order. The failed unit gives only the error and does not
    // hold back the one behind it.
    expectOutput("a");
    expectNext(ADecoder::kWhatDecoderError);
    expectOutput("b");
    EXPECT_TRUE(logs.contains("[Scripted] notifyError"));
    // Units queued before the error are still decoded, but new ones are refused from here on.
    EXPECT_EQ(mDecoder->queueInputBuffer(unit("c", 3), false, OK), UNKNOWN_ERROR);
    EXPECT_TRUE(logs.contains("[Scripted] called queueInputBuffer in wrong state (5)"));
}

TEST_F(ADecoderTest, ABufferFromBeforeAResetIsMatchedByItsObject) {
    ASSERT_EQ(mDecoder->init(), OK);
    std::vector<sp<AMessage>> old = decodeAndHold("old", 1);
    // The reset does not wait for the buffer still held, and its hook has run by the time the call
    // returns.
    ASSERT_EQ(mDecoder->reset(), OK);
    EXPECT_EQ(mDecoder->resets, 1);
    // Allowed again because the reset took the decoder out of its running state; a new pool is
    // made.
    ASSERT_EQ(mDecoder->init(), OK);
    std::vector<sp<AMessage>> now = decodeAndHold("new", 1);
    ASSERT_NE(old[0], nullptr);
    ASSERT_NE(now[0], nullptr);
    // The starting values differ on purpose: if either message lacked the index, the comparison
    // below would fail.
    int32_t oldIndex = -1, newIndex = -2;
    old[0]->findInt32("buffer-index", &oldIndex);
    now[0]->findInt32("buffer-index", &newIndex);
    ASSERT_EQ(oldIndex, newIndex);

    ASSERT_EQ(mDecoder->flush(), OK);
    // If returns were matched by index alone, this one would count for the new buffer and the
    // flush would complete while that buffer is still outside.
    old[0]->post();  // the same index, a buffer of the freed pool
    expectQuiet();   // the flush still waits for the new pool's buffer
    now[0]->post();
    expectNext(ADecoder::kWhatDecoderFlushCompleted);
}

}  // namespace
}  // namespace android
