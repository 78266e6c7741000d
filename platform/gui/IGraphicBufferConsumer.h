// IGraphicBufferConsumer: the consumer end of a buffer queue, owned by the embedder or a test (or a
// DisplayConsumer, which shows frames and captures them).
//
// acquireBuffer takes the oldest queued buffer; the consumer owns it until releaseBuffer returns it to
// the free slots, so a consumer that holds every buffer stalls the producer (dequeue waits, then fails).
// The listener hears of each queued frame on the producer's thread, with no queue lock held.
#pragma once

#include <cstdint>
#include <vector>

#include <gui/GraphicBuffer.h>
#include <gui/IGraphicBufferProducer.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/Timers.h>

namespace android {

// One queued frame.
struct BufferItem {
    sp<GraphicBuffer> mGraphicBuffer;
    int mSlot = -1;
    uint64_t mFrameNumber = 0;     // 1, 2, ... in queue order
    int64_t mTimestamp = 0;        // ns: the producer's, or the queue time when automatic
    bool mIsAutoTimestamp = true;
    nsecs_t mQueueTimeNs = 0;      // monotonic
    android_native_rect_t mCrop = {0, 0, 0, 0};
    uint32_t mTransform = 0;
    int mScalingMode = 0;
    int mApi = 0;                  // the API connected when it was queued
    uint64_t mProducerId = 0;      // the Surface that queued it
};

// What the queue keeps of every frame ever queued (pixels excepted), for tests.
struct QueueRecord {
    enum Fate { kPending, kAcquired, kDropped };
    uint64_t frameNumber = 0;
    uint64_t producerId = 0;
    int api = 0;
    nsecs_t queueTimeNs = 0;
    int64_t timestampNs = 0;
    bool autoTimestamp = true;
    android_native_rect_t crop = {0, 0, 0, 0};
    uint32_t transform = 0;
    int scalingMode = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int format = 0;
    Fate fate = kPending;
};

struct BufferQueueCounters {
    uint64_t dequeued = 0;
    uint64_t queued = 0;
    uint64_t cancelled = 0;
    uint64_t acquired = 0;
    uint64_t released = 0;
    uint64_t dropped = 0;          // superseded at acquire, never shown
    uint64_t allocations = 0;
    uint64_t dequeueTimeouts = 0;
};

class ConsumerListener : public RefBase {
public:
    virtual void onFrameAvailable(const BufferItem& item) = 0;

protected:
    ~ConsumerListener() override = default;
};

class IGraphicBufferConsumer : public RefBase {
public:
    enum {
        NO_BUFFER_AVAILABLE = 1,  // nothing queued
        PRESENT_LATER = 2,        // the front buffer's timestamp is after presentWhen
    };

    // presentWhen 0 takes the oldest queued buffer. Otherwise (a display latching at presentWhen, ns):
    // queued buffers due by then that a later due one supersedes are dropped (released unshown) and the
    // newest due one is taken; a front buffer due later answers PRESENT_LATER. A timestamp more than a
    // second after presentWhen counts as due (a producer's clock gone astray must not stall the queue).
    virtual status_t acquireBuffer(BufferItem* item, nsecs_t presentWhen) = 0;
    virtual status_t releaseBuffer(int slot, uint64_t frameNumber, const sp<Fence>& releaseFence) = 0;
    // The listener is held weakly: its owner keeps it alive.
    virtual status_t consumerConnect(const sp<ConsumerListener>& listener, bool controlledByApp) = 0;
    // The queue is abandoned: producers get NO_INIT from then on.
    virtual status_t consumerDisconnect() = 0;
    virtual status_t setDefaultBufferSize(uint32_t width, uint32_t height) = 0;
    virtual status_t setDefaultBufferFormat(int format) = 0;

    // --- Host seams.
    // How long dequeueBuffer waits for a free slot (default 1 s).
    virtual void setDequeueTimeout(nsecs_t timeoutNs) = 0;
    virtual int connectedApi() const = 0;           // 0 when none
    virtual int bufferCount() const = 0;
    virtual size_t queuedCount() const = 0;         // queued, not acquired
    virtual std::vector<QueueRecord> queueRecords() const = 0;  // the last 4096 frames
    virtual BufferQueueCounters counters() const = 0;

protected:
    ~IGraphicBufferConsumer() override = default;
};

}  // namespace android
