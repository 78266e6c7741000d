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
        format->setRect("crop", 0, 0, kWidth - 1, kHeight - 1);
        mExtractor->setFormat(format);
        mPostProcess = new VideoCodecBufferPostProcess(
            new AMessage(MediaCodecOutputGeneratorImpl::kWhatNativeBufferReady, mGenerator), mExtractor);
    }

    void TearDown() override {
        mPostProcess.clear();
        mGenerator->stop();
    }

    // An output-buffer item of a decoded frame whose luma is all `shade`.
    sp<AMessage> frame(int64_t timeUs, uint8_t shade, bool withGraphicBuffer = true) {
        sp<AMessage> item = new AMessage(MediaCodecOutputGenerator::kWhatRenderBuffer, mGenerator);
        item->setInt64("timeUs", timeUs);
        item->setSize("buffer-ix", 3);
        item->setInt32("generation", 1);
        if (withGraphicBuffer) {
            sp<GraphicBuffer> gb = new GraphicBuffer(kWidth, kHeight, HAL_PIXEL_FORMAT_I420);
            void* p = nullptr;
            EXPECT_EQ(OK, gb->lock(GRALLOC_USAGE_SW_WRITE_OFTEN, &p));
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

TEST_F(PostProcessTest, FramesComeBackInArrivalOrderEachWithItsOwnCopy) {
    mPostProcess->prepare(0);
    mPostProcess->prepare(0);  // one looper: every frame still comes back once
    mPostProcess->execute();   // nothing waiting: nothing happens
    for (int i = 0; i < 3; ++i) mPostProcess->queueDecodedBuffer(frame(100000 * i, static_cast<uint8_t>(10 + i)));

    ASSERT_TRUE(mGenerator->waitForCount(3));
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
        EXPECT_NE(previous, obj.get());
        previous = obj.get();
        const std::vector<uint8_t> copy = bytesOf(item);
        ASSERT_GE(copy.size(), (size_t)align16(kWidth) * align16(kHeight));
        EXPECT_EQ(std::vector<uint8_t>(align16(kWidth) * align16(kHeight), static_cast<uint8_t>(10 + i)),
                  std::vector<uint8_t>(copy.begin(), copy.begin() + align16(kWidth) * align16(kHeight)));
    }
}

TEST_F(PostProcessTest, FlushHandsWaitingFramesBackUnconvertedAndStalesEarlierMessages) {
    mPostProcess->prepare(0);
    // Both queue messages run before the flush, their executes after it.
    mPostProcess->queueDecodedBuffer(frame(0, 1));
    mPostProcess->queueDecodedBuffer(frame(33333, 2));
    ASSERT_EQ(OK, mPostProcess->flush());

    ASSERT_TRUE(mGenerator->waitForCount(2));
    usleep(100000);
    std::vector<sp<AMessage>> back = mGenerator->messages();
    ASSERT_EQ(2u, back.size()) << "the executes posted before the flush did nothing";
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(static_cast<uint32_t>(MediaCodecOutputGenerator::kWhatRenderBuffer), back[i]->what());
        EXPECT_EQ(static_cast<int64_t>(33333 * i), timeOf(back[i]));
        EXPECT_FALSE(back[i]->contains("buffer"));
    }

    // After the flush the worker copies again.
    mPostProcess->queueDecodedBuffer(frame(66666, 3));
    ASSERT_TRUE(mGenerator->waitForCount(3));
    sp<AMessage> item;
    ASSERT_TRUE(mGenerator->messages()[2]->findMessage("post-processing", &item));
    EXPECT_TRUE(item->contains("buffer"));
}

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
