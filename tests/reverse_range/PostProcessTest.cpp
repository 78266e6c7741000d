// The video post-processor: CPU copies made on its own looper, one at a time in arrival order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <gui/GraphicBuffer.h>
#include <vendor/VekImageExtractor.h>

#include "outputgenerator/MediaCodecOutputGeneratorImpl.h"
#include "outputgenerator/VideoCodecBufferPostProcess.h"
#include "reverse_range/ReverseTestSupport.h"

namespace android {
namespace reversetest {
namespace {

constexpr uint32_t kWidth = 32;
constexpr uint32_t kHeight = 16;

// The recorder plays the generator and is the target of both the reply message and the frame
// items. Copied frames and frames handed back raw thus land in one list, in the order they were
// posted, and what() tells them apart.
class PostProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        mGenerator = Recorder::Create("GeneratorStandIn");
        mExtractor = new VekImageExtractor;
        sp<AMessage> format = new AMessage;
        format->setInt32("width", kWidth);
        format->setInt32("height", kHeight);
        format->setInt32("stride", align16(kWidth));
        format->setInt32("slice-height", align16(kHeight));
        format->setInt32("color-format", 19);
        // The right and bottom edges are inclusive, hence the minus one: 32 by 16 gives 0, 0, 31,
        // 15.
        format->setRect("crop", 0, 0, kWidth - 1, kHeight - 1);
        mExtractor->setFormat(format);
        // This message is the template for replies: a finished frame comes back under its what,
        // with the original item nested as "post-processing".
        mPostProcess = new VideoCodecBufferPostProcess(
            new AMessage(MediaCodecOutputGeneratorImpl::kWhatNativeBufferReady, mGenerator), mExtractor);
    }

    void TearDown() override {
        // The post-processor is let go before the recorder it answers to is stopped.
        mPostProcess.clear();
        mGenerator->stop();
    }

    // An output-buffer item of a decoded frame whose luma is all `shade`.
    sp<AMessage> frame(int64_t timeUs, uint8_t shade, bool withGraphicBuffer = true, uint32_t width = kWidth,
                       uint32_t height = kHeight) {
        // The item is itself a message aimed at the recorder. Posting it as it stands is how a
        // frame returns without conversion, and it then shows up as kWhatRenderBuffer.
        sp<AMessage> item = new AMessage(MediaCodecOutputGenerator::kWhatRenderBuffer, mGenerator);
        item->setInt64("timeUs", timeUs);
        item->setSize("buffer-ix", 3);
        item->setInt32("generation", 1);
        if (withGraphicBuffer) {
            sp<GraphicBuffer> gb = new GraphicBuffer(width, height, HAL_PIXEL_FORMAT_I420);
            void* p = nullptr;
            EXPECT_EQ(OK, gb->lock(GRALLOC_USAGE_SW_WRITE_OFTEN, &p));
            // Fills the whole allocation, chroma and padding included, so the test needs no
            // knowledge of the plane layout. The unlock afterwards ends the CPU write before the
            // worker reads the buffer.
            memset(p, shade, gb->getAllocationSize());
            gb->unlock();
            item->setObject("graphic-buffer", gb);
        }
        return item;
    }

    sp<Recorder> mGenerator;
    sp<VekImageExtractor> mExtractor;
    sp<VideoCodecBufferPostProcess> mPostProcess;
};

// Small frames with times 0, 100000 and 200000 and shades 10, 11 and 12: a copy attached to the
// wrong item would show as a mismatch of time and shade.
TEST_F(PostProcessTest, FramesComeBackInArrivalOrderEachWithItsOwnCopy) {
    mPostProcess->prepare(0);
    mPostProcess->prepare(0);  // one looper: every frame still comes back once
    mPostProcess->execute();   // nothing waiting: nothing happens
    for (int i = 0; i < 3; ++i) mPostProcess->queueDecodedBuffer(frame(100000 * i, static_cast<uint8_t>(10 + i)));

    ASSERT_TRUE(mGenerator->waitForCount(3));
    // Waiting on after the third message gives a surplus one the time to arrive, for instance from
    // a second looper. Only then does the exact count below mean anything.
    usleep(50000);
    std::vector<sp<AMessage>> back = mGenerator->messages();
    ASSERT_EQ(3u, back.size());
    const void* previous = nullptr;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<uint32_t>(MediaCodecOutputGeneratorImpl::kWhatNativeBufferReady), back[i]->what());
        sp<AMessage> item;
        ASSERT_TRUE(back[i]->findMessage("post-processing", &item));
        EXPECT_EQ(100000 * i, timeOf(item));
        sp<RefBase> obj;
        ASSERT_TRUE(item->findObject("buffer", &obj));
        ASSERT_NE(nullptr, obj.get());
        // The messages in back still hold the earlier buffers, so an address cannot have been
        // reused. A different pointer really is a different buffer.
        EXPECT_NE(previous, obj.get());
        previous = obj.get();
        const std::vector<uint8_t> copy = bytesOf(item);
        // The copy may be longer, as chroma follows the luma. Only the leading luma bytes are
        // compared with the shade.
        ASSERT_GE(copy.size(), (size_t)align16(kWidth) * align16(kHeight));
        EXPECT_EQ(std::vector<uint8_t>(align16(kWidth) * align16(kHeight), static_cast<uint8_t>(10 + i)),
                  std::vector<uint8_t>(copy.begin(), copy.begin() + align16(kWidth) * align16(kHeight)));
    }
}

// Whatever the timing, the result must be a run of converted frames followed by a run of raw ones.
// If four were copied before the flush, messages 0 to 3 are replies and 4 to 19 are the items
// themselves. The test also holds when either run is empty.
TEST_F(PostProcessTest, FlushHandsWaitingFramesBackUnconvertedAndStalesEarlierMessages) {
    mPostProcess->prepare(0);
    // Large frames, so that some still wait when the flush arrives; which ones is up to the scheduler.
    constexpr int kFrames = 20;
    for (int i = 0; i < kFrames; ++i) mPostProcess->queueDecodedBuffer(frame(33333 * i, 1, true, 1280, 720));
    ASSERT_EQ(OK, mPostProcess->flush());

    ASSERT_TRUE(mGenerator->waitForCount(kFrames));
    // Leaves time for an execute message posted before the flush. If it still ran, it would add a
    // message beyond the twenty.
    usleep(100000);
    std::vector<sp<AMessage>> back = mGenerator->messages();
    ASSERT_EQ(static_cast<size_t>(kFrames), back.size()) << "each frame back once: no execute ran after the flush";
    bool flushedSeen = false;
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(i);
        // A raw frame is the message itself. For a converted one this is replaced by the nested
        // item, so the time check at the end of the loop serves both kinds.
        sp<AMessage> item = back[i];
        const bool converted = back[i]->what() == MediaCodecOutputGeneratorImpl::kWhatNativeBufferReady;
        if (converted) {
            EXPECT_FALSE(flushedSeen) << "copies only before the flush";
            ASSERT_TRUE(back[i]->findMessage("post-processing", &item));
            EXPECT_TRUE(item->contains("buffer"));
        } else {
            flushedSeen = true;
            EXPECT_EQ(static_cast<uint32_t>(MediaCodecOutputGenerator::kWhatRenderBuffer), item->what());
            EXPECT_FALSE(item->contains("buffer")) << "handed back unconverted";
        }
        EXPECT_EQ(33333 * i, timeOf(item)) << "in arrival order";
    }

    // After the flush the worker copies again.
    mPostProcess->queueDecodedBuffer(frame(66666, 3));
    ASSERT_TRUE(mGenerator->waitForCount(kFrames + 1));
    sp<AMessage> item;
    // The first twenty messages take indexes 0 to 19, so index kFrames is the frame queued after
    // the flush.
    ASSERT_TRUE(mGenerator->messages()[kFrames]->findMessage("post-processing", &item));
    EXPECT_TRUE(item->contains("buffer"));
}

// Without a graphic buffer there is nothing to copy from. The item must return all the same, in
// the usual reply, because the missing "buffer" is the only sign of failure and a dropped item
// would never reach the generator again.
TEST_F(PostProcessTest, FailedCopyComesBackWithoutBuffer) {
    mPostProcess->prepare(0);
    mPostProcess->queueDecodedBuffer(frame(0, 1, /*withGraphicBuffer=*/false));
    ASSERT_TRUE(mGenerator->waitForCount(1));
    sp<AMessage> item;
    ASSERT_TRUE(mGenerator->messages()[0]->findMessage("post-processing", &item));
    EXPECT_FALSE(item->contains("buffer"));
}

}  // namespace
}  // namespace reversetest
}  // namespace android
