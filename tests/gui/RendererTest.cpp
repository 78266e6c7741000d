// SoftwareRenderer, VideoFrameScheduler, VideoFrame and the media monitor.
#include <algorithm>

#include <gtest/gtest.h>

#include <foundation/AMessage.h>
#include <gui/BufferQueue.h>
#include <gui/DisplayTiming.h>
#include <gui/DisplayedFrame.h>
#include <gui/SoftwareRenderer.h>
#include <gui/Surface.h>
#include <gui/VideoFrame.h>
#include <gui/VideoFrameScheduler.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <monitor/MediaMonitor.h>

#include "gui/GuiTestUtil.h"

using namespace android;
using namespace android::guitest;

namespace {

// The format carries no crop. Tests that need one, or that need a different color format, change
// the returned message.
sp<AMessage> yuvFormat(int32_t w, int32_t h, int32_t stride, int32_t slice) {
    sp<AMessage> f = new AMessage;
    f->setInt32("color-format", SoftwareRenderer::COLOR_FormatYUV420Planar);
    f->setInt32("width", w);
    f->setInt32("height", h);
    f->setInt32("stride", stride);
    f->setInt32("slice-height", slice);
    return f;
}

// Fixture that puts a renderer's window on the producer end of a fresh buffer queue, while the
// test plays the consumer and inspects what arrives. The window is connected here because a
// renderer on an unconnected one refuses its frames, as the end of RefusesWhatItCannotDraw shows.
class SoftwareRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        BufferQueue::createBufferQueue(&mProducer, &mConsumer);
        mSurface = new Surface(mProducer, true);
        ASSERT_EQ(0, native_window_api_connect(mSurface.get(), NATIVE_WINDOW_API_MEDIA));
    }

    // The expectation is not fatal: if the acquire fails, the test goes on with a default-built
    // item.
    BufferItem acquire() {
        BufferItem item;
        EXPECT_EQ(OK, mConsumer->acquireBuffer(&item, 0));
        return item;
    }

    sp<IGraphicBufferProducer> mProducer;
    sp<IGraphicBufferConsumer> mConsumer;
    sp<Surface> mSurface;
};

TEST_F(SoftwareRendererTest, DrawsTheCroppedFrameWithRotationAndTimestamp) {
    SoftwareRenderer renderer(mSurface, 90);
    sp<AMessage> format = yuvFormat(40, 30, 48, 32);
    format->setRect("crop", 2, 4, 33, 27);  // inclusive: 32 x 24
    // Stride 48 and slice height 32 both exceed the 40 x 30 picture, so code that took width for
    // stride, or height for slice height, would read padding or the wrong plane. The frame holds
    // 48 * 32 luma bytes and two chroma planes of 24 * 16, 2304 bytes in all.
    const std::vector<uint8_t> frame = codecFrame(40, 30, 48, 32, 5);
    EXPECT_TRUE(renderer.render(frame.data(), frame.size(), 1000, 123456789, nullptr, format).empty());
    ASSERT_EQ(1u, mConsumer->queuedCount());
    BufferItem item = acquire();
    EXPECT_EQ(123456789, item.mTimestamp);
    EXPECT_FALSE(item.mIsAutoTimestamp);
    // The rotation travels as the item's transform; the pixels are not turned, so the buffer keeps
    // the crop's 32 x 24 rather than 24 x 32.
    EXPECT_EQ(uint32_t(HAL_TRANSFORM_ROT_90), item.mTransform);
    EXPECT_EQ(32u, item.mGraphicBuffer->getWidth());
    EXPECT_EQ(24u, item.mGraphicBuffer->getHeight());
    I420Image image;
    // Transform 0 is passed instead of the item's own, so the pixels can be compared in the
    // source's orientation.
    ASSERT_TRUE(toDisplayedI420(PixelSource::of(item.mGraphicBuffer), item.mCrop, 0, &image));
    // First and last pixel of each axis pin the crop's origin and extent. Output (0, 0) is source
    // (2, 4): 2 + 3 * 4 + 7 * 5 = 49. Chroma is half size, so its origin is (1, 2) and its last
    // sample (16, 13), where cr is 200 - 16 - 13 - 5 = 166.
    EXPECT_EQ(lumaAt(2, 4, 5), image.y()[0]);
    EXPECT_EQ(lumaAt(2 + 31, 4 + 23, 5), image.y()[23 * 32 + 31]);
    EXPECT_EQ(cbAt(1, 2, 5), image.u()[0]);
    EXPECT_EQ(crAt(1 + 15, 2 + 11, 5), image.v()[11 * 16 + 15]);
    // The slot goes back to the queue before the next frame is drawn.
    mConsumer->releaseBuffer(item.mSlot, item.mFrameNumber, Fence::NO_FENCE);

    // Without a crop the whole picture is drawn; the buffers follow the new size.
    sp<AMessage> full = yuvFormat(40, 30, 48, 32);
    EXPECT_TRUE(renderer.render(frame.data(), frame.size(), 2000, 5, nullptr, full).empty());
    item = acquire();
    EXPECT_EQ(40u, item.mGraphicBuffer->getWidth());
    EXPECT_EQ(30u, item.mGraphicBuffer->getHeight());
    EXPECT_EQ(2u, renderer.framesRendered());
}

TEST_F(SoftwareRendererTest, RefusesWhatItCannotDraw) {
    ScopedLogCapture log(ANDROID_LOG_ERROR);
    SoftwareRenderer renderer(mSurface, 0);
    const std::vector<uint8_t> frame = codecFrame(16, 16, 16, 16, 1);
    sp<AMessage> ok = yuvFormat(16, 16, 16, 16);
    sp<AMessage> nv12 = yuvFormat(16, 16, 16, 16);
    nv12->setInt32("color-format", 21);
    sp<AMessage> badCrop = yuvFormat(16, 16, 16, 16);
    // Edges are inclusive, so a picture 16 wide ends at column 15. The bottom edge, 15, is still
    // valid, which leaves the right edge as the sole reason to refuse.
    badCrop->setRect("crop", 0, 0, 16, 15);  // right edge outside
    sp<AMessage> noWidth = new AMessage;
    noWidth->setInt32("color-format", 19);
    const struct {
        const char* name;
        sp<AMessage> format;
        size_t size;
    } cases[] = {
            {"no format", nullptr, frame.size()},  {"short frame", ok, frame.size() - 1},
            {"unknown color format", nv12, frame.size()}, {"crop outside", badCrop, frame.size()},
            {"no size", noWidth, frame.size()},
    };
    // The data pointer is the same full 384-byte frame each time; the short case merely declares
    // 383, so the refusal has to come from the size check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        renderer.render(frame.data(), c.size, 0, 0, nullptr, c.format);
        EXPECT_EQ(0u, mConsumer->queuedCount());
    }
    // One refusal and one error line per case. Both are checked before the unconnected window
    // below, which has its own counter and may log too.
    EXPECT_EQ(5u, renderer.framesRefused());
    EXPECT_EQ(5u, log.lines().size());

    // A window nobody connected refuses the buffer: nothing drawn, no crash.
    sp<IGraphicBufferProducer> p2;
    sp<IGraphicBufferConsumer> c2;
    BufferQueue::createBufferQueue(&p2, &c2);
    SoftwareRenderer unconnected(new Surface(p2), 0);
    unconnected.render(frame.data(), frame.size(), 0, 0, nullptr, ok);
    EXPECT_EQ(0u, c2->queuedCount());
    EXPECT_EQ(1u, unconnected.framesRefused());
}

TEST(VideoFrameSchedulerTest, SnapsToTheLatestVsyncMidpoint) {
    const nsecs_t P = 16666666;
    // The expected value is the largest phase + P / 2 + k * P not after t. For t = 3 * P =
    // 49999998 that is 41666665, since the next midpoint, 58333331, is later. For t = -8333334 the
    // division must round down: k = -2 gives -24999999, while truncating toward zero gives k = -1
    // and -8333333, which is after t.
    const struct {
        nsecs_t phase;
        nsecs_t t;
        nsecs_t expected;
    } cases[] = {
            {0, P / 2, P / 2},                  // exactly on a midpoint
            {0, P / 2 - 1, P / 2 - P},          // just before it: the previous one
            {0, 100 * P + P / 2 + 5, 100 * P + P / 2},
            {0, 3 * P, 2 * P + P / 2},          // on a vsync: the midpoint before it
            {1000, P / 2 + 1000, P / 2 + 1000},  // the phase moves the grid
            {1000, P / 2 + 999, P / 2 + 1000 - P},
            {0, -P / 2 - 1, -P / 2 - P},         // also before the clock's origin
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.phase << " " << c.t);
        DisplayTiming::setVsync(P, c.phase);
        sp<VideoFrameScheduler> s = new VideoFrameScheduler();
        s->init(30.0f);
        EXPECT_EQ(c.expected, s->schedule(c.t));
        EXPECT_EQ(P, s->getVsyncPeriod());
    }
    DisplayTiming::setVsync(8333333, 0);
    // The init log is shared by all schedulers, so the init(30.0f) calls of the loop above would
    // otherwise precede the two expected entries.
    VideoFrameScheduler::clearInitLog();
    sp<VideoFrameScheduler> s = new VideoFrameScheduler();
    s->init(-1.0f);
    s->init(120.0f);
    s->restart();
    EXPECT_EQ(8333333, s->getVsyncPeriod());  // init and restart keep the period
    EXPECT_FLOAT_EQ(120.0f, s->getFrameRate());
    EXPECT_EQ((std::vector<float>{-1.0f, 120.0f}), VideoFrameScheduler::initLog());
    // The vsync grid is static state; resetting it keeps this test's period from reaching later
    // tests.
    DisplayTiming::reset();
}

TEST(VideoFrameTest, OwnsItsDataAndCopiesDeep) {
    // Allocated on the heap so that it can be destroyed while the copy lives on. Rows are 4 * 4 =
    // 16 bytes and there are two, so index 31 below is the last byte.
    VideoFrame* frame = new VideoFrame(4, 2, 4, 2, 90, 4);
    EXPECT_EQ(16u, frame->mRowBytes);
    EXPECT_EQ(32u, frame->mSize);
    frame->mData[31] = 7;
    VideoFrame copy(*frame);
    delete frame;
    // Read after the source is gone: a copy that shared the pointer would now refer to freed
    // memory and free it a second time.
    ASSERT_NE(nullptr, copy.mData);
    EXPECT_EQ(7, copy.mData[31]);
    EXPECT_EQ(90, copy.mRotationAngle);
    VideoFrame empty;
    EXPECT_EQ(nullptr, empty.mData);
}

TEST(MediaMonitorTest, RecordsWhatItIsToldBeyondItsLife) {
    // History is static and outlives each monitor; clearing it lets the checks below index from 0.
    MediaMonitor::clearHistory();
    int32_t id;
    {
        sp<MediaMonitor> m = new MediaMonitor();
        // Kept outside the block because the history is compared with it once the monitor is gone.
        id = m->id();
        EXPECT_EQ(m, MediaMonitor::lastInstance());
        sp<AMessage> info = new AMessage;
        info->setInt32("pid", 42);
        info->setString("mime", "video/mp4");
        info->setInt64("duration", 3000000);
        m->setMediaInfo(info);
        info->setInt32("pid", 1);  // the monitor kept its own copy
        m->updateStatus(MediaMonitor::STATUS_FIRST_START);
        m->updateStatus(MediaMonitor::STATUS_PAUSE);
        m->updateStatus(MediaMonitor::STATUS_RESET);
        EXPECT_EQ((std::vector<int32_t>{1, 2, 4}), m->getStatuses());
        int32_t pid = 0;
        ASSERT_NE(nullptr, m->getMediaInfo());
        EXPECT_TRUE(m->getMediaInfo()->findInt32("pid", &pid));
        EXPECT_EQ(42, pid);
    }
    // The block held the last reference, so this also shows that lastInstance does not keep a
    // monitor alive.
    EXPECT_EQ(nullptr, MediaMonitor::lastInstance());
    const std::vector<MediaMonitor::Event> h = MediaMonitor::history();
    // One info event followed by three statuses. The monitor's own getStatuses listed just the
    // three.
    ASSERT_EQ(4u, h.size());
    EXPECT_TRUE(h[0].isInfo);
    EXPECT_EQ(id, h[0].monitorId);
    EXPECT_FALSE(h[3].isInfo);
    EXPECT_EQ(4, h[3].status);
}

// The records of the monitors and of the scheduler's init calls keep the newest only: a long life of
// players must not grow them.
TEST(HostRecordsTest, KeepOnlyTheNewest) {
    MediaMonitor::clearHistory();
    VideoFrameScheduler::clearInitLog();
    // Taking the larger bound plus 100 overflows both records, whichever limit is higher.
    const size_t n = std::max(MediaMonitor::kMaxRecords, VideoFrameScheduler::kMaxInitLog) + 100;
    sp<MediaMonitor> m = new MediaMonitor();
    sp<VideoFrameScheduler> s = new VideoFrameScheduler();
    for (size_t i = 0; i < n; ++i) {
        // Each entry's value is its index, so a last value of n - 1 proves that the oldest entries
        // were dropped and not the newest.
        m->updateStatus(static_cast<int32_t>(i));
        s->init(static_cast<float>(i));
    }
    const std::vector<int32_t> statuses = m->getStatuses();
    ASSERT_EQ(MediaMonitor::kMaxRecords, statuses.size());
    EXPECT_EQ(static_cast<int32_t>(n - 1), statuses.back());
    const std::vector<MediaMonitor::Event> h = MediaMonitor::history();
    ASSERT_EQ(MediaMonitor::kMaxRecords, h.size());
    EXPECT_EQ(static_cast<int32_t>(n - 1), h.back().status);
    const std::vector<float> inits = VideoFrameScheduler::initLog();
    ASSERT_EQ(VideoFrameScheduler::kMaxInitLog, inits.size());
    EXPECT_EQ(static_cast<float>(n - 1), inits.back());
    MediaMonitor::clearHistory();
    VideoFrameScheduler::clearInitLog();
}

}  // namespace
