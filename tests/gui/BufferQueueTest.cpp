// Surface over the buffer queue, seen from a consumer the test drives itself.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <gui/BufferQueue.h>
#include <gui/Surface.h>

#include "gui/GuiTestUtil.h"

using namespace android;
using namespace android::guitest;

namespace {

// Plays both ends of one buffer queue: a Surface produces, and the test itself acquires and
// releases on the consumer side, so no frame moves until the test says so. Each test gets a fresh
// queue whose window has a size and a format but no connection, which the test has to make before
// it can dequeue. A frame then goes through dequeue, queue, acquire and release, with results,
// counters and records checked along the way. Helper threads appear only where a dequeue has to
// block while the test thread unblocks it.
class BufferQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        BufferQueue::createBufferQueue(&mProducer, &mConsumer);
        mSurface = new Surface(mProducer, true);
        ASSERT_EQ(OK, native_window_set_buffers_dimensions(mSurface.get(), 64, 48));
        ASSERT_EQ(OK, native_window_set_buffers_format(mSurface.get(), HAL_PIXEL_FORMAT_I420));
    }

    sp<IGraphicBufferProducer> mProducer;
    sp<IGraphicBufferConsumer> mConsumer;
    sp<Surface> mSurface;
};

TEST_F(BufferQueueTest, ConnectionAndWindowOperations) {
    ANativeWindowBuffer* anb = nullptr;
    EXPECT_EQ(NO_INIT, native_window_dequeue_buffer_and_wait(mSurface.get(), &anb));

    // Scaling mode, crop and transform are taken before a connection (the engine sets them anytime).
    const struct {
        int mode;
        int result;
    } modes[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, -EINVAL}, {-1, -EINVAL}};
    for (const auto& m : modes) EXPECT_EQ(m.result, mSurface->perform(NATIVE_WINDOW_SET_SCALING_MODE, m.mode)) << m.mode;
    // Mode 3 was the last one accepted before 4 and -1 were refused, so reading it back shows that
    // a refused mode leaves the current one in place.
    EXPECT_EQ(NATIVE_WINDOW_SCALING_MODE_NO_SCALE_CROP, mSurface->getScalingMode());
    const android_native_rect_t inverted = {10, 10, 5, 20};
    EXPECT_EQ(-EINVAL, native_window_set_crop(mSurface.get(), &inverted));
    // Transforms combine the bits 1, 2 and 4, so 7 is the largest and 8 the first value out of
    // range.
    EXPECT_EQ(-EINVAL, native_window_set_buffers_transform(mSurface.get(), 8));
    EXPECT_EQ(-EINVAL, mSurface->perform(99));

    EXPECT_EQ(0, native_window_api_connect(mSurface.get(), NATIVE_WINDOW_API_MEDIA));
    EXPECT_EQ(-EINVAL, native_window_api_connect(mSurface.get(), NATIVE_WINDOW_API_MEDIA));
    EXPECT_EQ(NATIVE_WINDOW_API_MEDIA, mConsumer->connectedApi());
    // Another window over the same producer shares the connection: it may dequeue, not connect again.
    sp<Surface> other = new Surface(mProducer);
    EXPECT_EQ(-EINVAL, native_window_api_connect(other.get(), NATIVE_WINDOW_API_CPU));
    ASSERT_EQ(OK, native_window_dequeue_buffer_and_wait(other.get(), &anb));
    EXPECT_EQ(OK, other->cancelBuffer(anb, -1));

    // A disconnect has to name the connected API. The refused one leaves the connection alone, or
    // the matching disconnect after it would fail.
    EXPECT_EQ(-EINVAL, native_window_api_disconnect(mSurface.get(), NATIVE_WINDOW_API_CPU));
    EXPECT_EQ(0, native_window_api_disconnect(mSurface.get(), NATIVE_WINDOW_API_MEDIA));
    EXPECT_EQ(-EINVAL, native_window_api_disconnect(mSurface.get(), NATIVE_WINDOW_API_MEDIA));
    EXPECT_EQ(0, mConsumer->connectedApi());
    EXPECT_EQ(0, native_window_api_connect(mSurface.get(), NATIVE_WINDOW_API_MEDIA));  // again after release

    int value = 0;
    EXPECT_EQ(OK, mSurface->query(NATIVE_WINDOW_MIN_UNDEQUEUED_BUFFERS, &value));
    EXPECT_EQ(1, value);
    EXPECT_EQ(OK, mSurface->query(NATIVE_WINDOW_WIDTH, &value));
    EXPECT_EQ(64, value);
}

// Queues all four frames before acquiring the first. The window's crop, transform and scaling mode
// are overwritten on each turn, so the right values come out only if each frame took its own copy
// when it was queued.
TEST_F(BufferQueueTest, QueuedFramesReachTheConsumerInOrderWithTheirState) {
    ASSERT_EQ(0, native_window_api_connect(mSurface.get(), NATIVE_WINDOW_API_MEDIA));
    const struct {
        int64_t timestampNs;  // NATIVE_WINDOW_TIMESTAMP_AUTO for the queue time
        android_native_rect_t crop;
        int transform;
        int scaling;
    } frames[] = {
            {1000000000, {0, 0, 0, 0}, 0, 1},
            {NATIVE_WINDOW_TIMESTAMP_AUTO, {8, 4, 40, 36}, HAL_TRANSFORM_ROT_90, 1},
            {1033333333, {0, 0, 64, 48}, HAL_TRANSFORM_ROT_180, 2},
            {1066666666, {60, 40, 100, 100}, 0, 3},  // overhangs the buffer: cut to it
    };
    const nsecs_t before = systemTime();
    for (size_t i = 0; i < 4; ++i) {
        native_window_set_crop(mSurface.get(), &frames[i].crop);
        native_window_set_buffers_transform(mSurface.get(), frames[i].transform);
        native_window_set_scaling_mode(mSurface.get(), frames[i].scaling);
        // The automatic frame sets nothing and has to come out with its queue time, so the
        // 1000000000 given to the frame before it must not carry over.
        if (frames[i].timestampNs != NATIVE_WINDOW_TIMESTAMP_AUTO) {
            native_window_set_buffers_timestamp(mSurface.get(), frames[i].timestampNs);
        }
        queuePattern(mSurface, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(4u, mConsumer->queuedCount());
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        BufferItem item;
        ASSERT_EQ(OK, mConsumer->acquireBuffer(&item, 0));
        EXPECT_EQ(i + 1, item.mFrameNumber);
        EXPECT_EQ(mSurface->getId(), item.mProducerId);
        EXPECT_EQ(NATIVE_WINDOW_API_MEDIA, item.mApi);
        if (frames[i].timestampNs == NATIVE_WINDOW_TIMESTAMP_AUTO) {
            EXPECT_TRUE(item.mIsAutoTimestamp);
            EXPECT_EQ(item.mQueueTimeNs, item.mTimestamp);
            EXPECT_GE(item.mTimestamp, before);
        } else {
            EXPECT_FALSE(item.mIsAutoTimestamp);
            EXPECT_EQ(frames[i].timestampNs, item.mTimestamp);
        }
        // Only frame 3 changes on the way: right 100 becomes 64 and bottom 100 becomes 48, which
        // leaves 4 x 8 pixels. The empty crop of frame 0 stays empty and isn't widened to the
        // whole buffer.
        const android_native_rect_t expected = i == 3 ? android_native_rect_t{60, 40, 64, 48}
                                               : i == 0 ? android_native_rect_t{0, 0, 0, 0}
                                                        : frames[i].crop;
        EXPECT_EQ(expected.left, item.mCrop.left);
        EXPECT_EQ(expected.top, item.mCrop.top);
        EXPECT_EQ(expected.right, item.mCrop.right);
        EXPECT_EQ(expected.bottom, item.mCrop.bottom);
        EXPECT_EQ(uint32_t(frames[i].transform), item.mTransform);
        EXPECT_EQ(frames[i].scaling, item.mScalingMode);
        ASSERT_NE(nullptr, item.mGraphicBuffer);
        EXPECT_EQ(64u, item.mGraphicBuffer->getWidth());
        EXPECT_EQ(HAL_PIXEL_FORMAT_I420, item.mGraphicBuffer->getPixelFormat());
        void* p = nullptr;
        ASSERT_EQ(OK, item.mGraphicBuffer->lock(GRALLOC_USAGE_SW_READ_OFTEN, &p));
        const uint8_t* y = static_cast<const uint8_t*>(p);
        // Checks the pixel at x 5, y 7. The row offset uses the stride, since rows can be padded
        // beyond the width.
        EXPECT_EQ(lumaAt(5, 7, i), y[7 * item.mGraphicBuffer->getStride() + 5]);
        item.mGraphicBuffer->unlock();
        EXPECT_EQ(OK, mConsumer->releaseBuffer(item.mSlot, item.mFrameNumber, Fence::NO_FENCE));
    }
    BufferItem none;
    EXPECT_EQ(IGraphicBufferConsumer::NO_BUFFER_AVAILABLE, mConsumer->acquireBuffer(&none, 0));

    const std::vector<QueueRecord> records = mConsumer->queueRecords();
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(QueueRecord::kAcquired, records[3].fate);
    EXPECT_EQ(3, records[3].scalingMode);
    EXPECT_EQ(1066666666, records[3].timestampNs);
    EXPECT_EQ(4u, mConsumer->counters().released);
}

TEST_F(BufferQueueTest, ConsumerHoldingEveryBufferStallsTheProducer) {
    ASSERT_EQ(0, native_window_api_connect(mSurface.get(), NATIVE_WINDOW_API_MEDIA));
    ASSERT_EQ(OK, native_window_set_buffer_count(mSurface.get(), 3));
    mConsumer->setDequeueTimeout(50000000);  // 50 ms
    std::vector<BufferItem> held;
    // Each frame is acquired but not released, so after three turns the consumer holds all three
    // buffers and no slot is left to dequeue.
    for (uint32_t i = 0; i < 3; ++i) {
        queuePattern(mSurface, i);
        BufferItem item;
        ASSERT_EQ(OK, mConsumer->acquireBuffer(&item, 0));
        held.push_back(item);
    }
    ANativeWindowBuffer* anb = nullptr;
    const nsecs_t before = systemTime();
    EXPECT_EQ(TIMED_OUT, native_window_dequeue_buffer_and_wait(mSurface.get(), &anb));
    EXPECT_GE(systemTime() - before, 50000000);
    EXPECT_EQ(1u, mConsumer->counters().dequeueTimeouts);

    // A producer waiting for a slot gets the one the consumer returns.
    mConsumer->setDequeueTimeout(10000000000LL);
    // 1 is neither OK nor one of the negative error codes, so it means that the call hasn't
    // returned. The result is atomic because it is read while the thread runs; anb is read only
    // after the join.
    std::atomic<int> result(1);
    std::thread producer([&] { result = native_window_dequeue_buffer_and_wait(mSurface.get(), &anb); });
    // Gives the thread time to block in the dequeue. A late start can't fail the test, as the
    // result is then still 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(1, result.load());  // still waiting
    EXPECT_EQ(OK, mConsumer->releaseBuffer(held[1].mSlot, held[1].mFrameNumber, Fence::NO_FENCE));
    producer.join();
    ASSERT_EQ(OK, result.load());
    EXPECT_EQ(held[1].mGraphicBuffer->getNativeBuffer(), anb);  // the returned buffer, reused
    // Cancelled: back to the free slots, never seen by the consumer.
    EXPECT_EQ(OK, mSurface->cancelBuffer(anb, -1));
    EXPECT_EQ(0u, mConsumer->queuedCount());
    EXPECT_EQ(1u, mConsumer->counters().cancelled);

    // Disconnecting frees what the producer had dequeued; an abandoned queue refuses producers.
    ASSERT_EQ(OK, native_window_dequeue_buffer_and_wait(mSurface.get(), &anb));
    ASSERT_EQ(0, native_window_api_disconnect(mSurface.get(), NATIVE_WINDOW_API_MEDIA));
    ASSERT_EQ(0, native_window_api_connect(mSurface.get(), NATIVE_WINDOW_API_MEDIA));
    mConsumer->setDequeueTimeout(0);
    // held[0] and held[2] are still with the consumer, so this dequeue depends on the slot that
    // the disconnect took back from the producer.
    ASSERT_EQ(OK, native_window_dequeue_buffer_and_wait(mSurface.get(), &anb));
    std::thread waiter([&] {
        // Two buffers are held and the third is dequeued as anb, so this dequeue has to block. The
        // long timeout makes sure that it is the consumer's disconnect that ends the wait, not the
        // clock.
        mConsumer->setDequeueTimeout(10000000000LL);
        ANativeWindowBuffer* none = nullptr;
        result = native_window_dequeue_buffer_and_wait(mSurface.get(), &none);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    mConsumer->consumerDisconnect();
    waiter.join();
    // The result still held OK from the earlier thread, so NO_INIT can only have come from the
    // waiter.
    EXPECT_EQ(NO_INIT, result.load());
    EXPECT_EQ(NO_INIT, mSurface->queueBuffer(anb, -1));
}

TEST_F(BufferQueueTest, DequeueReallocatesForANewGeometry) {
    ASSERT_EQ(0, native_window_api_connect(mSurface.get(), NATIVE_WINDOW_API_MEDIA));
    ANativeWindowBuffer* a = nullptr;
    ASSERT_EQ(OK, native_window_dequeue_buffer_and_wait(mSurface.get(), &a));
    ASSERT_EQ(OK, mSurface->cancelBuffer(a, -1));
    ANativeWindowBuffer* b = nullptr;
    ASSERT_EQ(OK, native_window_dequeue_buffer_and_wait(mSurface.get(), &b));
    EXPECT_EQ(a, b);  // same geometry: the slot's buffer is reused
    ASSERT_EQ(OK, mSurface->cancelBuffer(b, -1));
    ASSERT_EQ(OK, native_window_set_buffers_dimensions(mSurface.get(), 33, 17));
    ASSERT_EQ(OK, native_window_dequeue_buffer_and_wait(mSurface.get(), &b));
    EXPECT_EQ(33, b->width);
    EXPECT_EQ(17, b->height);
    // The stride is 33 rounded up to the next multiple of 16, hence 48.
    EXPECT_EQ(48, b->stride);
    // Three dequeues but two allocations: one for 64 x 48, used twice, and one for 33 x 17.
    EXPECT_EQ(2u, mConsumer->counters().allocations);
    EXPECT_EQ(OK, mSurface->cancelBuffer(b, -1));
    EXPECT_EQ(BAD_VALUE, mSurface->queueBuffer(b, -1));  // not dequeued any more
}

}  // namespace
