// Passes graphic buffers between one producer and one consumer through a fixed table of slots
// guarded by a single mutex. A slot goes from free to dequeued, queued and acquired, then back to
// free; cancelling, disconnecting or dropping a late frame returns it early. The producer must
// connect before it dequeues or queues, and it waits, up to a timeout, when no slot is free.
// Producer and consumer objects are thin forwarders that share one core, which also keeps counters
// and a bounded history of queued frames. Once the consumer disconnects or is destroyed, the queue
// is abandoned for good.
#define LOG_TAG "BufferQueue"

#include <gui/BufferQueue.h>

#include <algorithm>
#include <deque>

#include <log/log.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

namespace android {

namespace {

// Bounds the history in mRecords; the oldest record goes first.
constexpr size_t kMaxRecords = 4096;

// A free slot may still hold its last buffer, so that a later dequeue with the same size, format
// and usage can take it without allocating.
struct Slot {
    enum State { FREE, DEQUEUED, QUEUED, ACQUIRED };
    State state = FREE;
    sp<GraphicBuffer> buffer;
};

class BufferQueueCore : public RefBase {
public:
    BufferQueueCore() = default;

    // --- Producer side.
    status_t requestBuffer(int slot, sp<GraphicBuffer>* buffer);
    status_t setBufferCount(int count);
    status_t dequeueBuffer(int* outSlot, sp<Fence>* fence, uint32_t w, uint32_t h, int format, uint64_t usage);
    status_t queueBuffer(int slot, const IGraphicBufferProducer::QueueBufferInput& input,
                         IGraphicBufferProducer::QueueBufferOutput* output);
    status_t cancelBuffer(int slot);
    int query(int what, int* value);
    status_t connect(int api, IGraphicBufferProducer::QueueBufferOutput* output);
    status_t disconnect(int api);

    // --- Consumer side.
    status_t acquireBuffer(BufferItem* item, nsecs_t presentWhen);
    status_t releaseBuffer(int slot, uint64_t frameNumber);
    status_t consumerConnect(const sp<ConsumerListener>& listener);
    status_t consumerDisconnect();
    status_t setDefaultBufferSize(uint32_t w, uint32_t h);
    status_t setDefaultBufferFormat(int format);
    void setDequeueTimeout(nsecs_t timeoutNs);
    int connectedApi() const;
    int bufferCount() const;
    size_t queuedCount() const;
    std::vector<QueueRecord> queueRecords() const;
    BufferQueueCounters counters() const;

private:
    // Methods ending in _l expect the caller to hold mLock.
    void fillOutput_l(IGraphicBufferProducer::QueueBufferOutput* output) const;
    QueueRecord* record_l(uint64_t frameNumber);
    void dropFront_l();
    bool validSlot(int slot) const { return slot >= 0 && slot < IGraphicBufferProducer::NUM_BUFFER_SLOTS; }

    mutable Mutex mLock;
    Condition mSlotFreed;  // dequeue waits here
    Slot mSlots[IGraphicBufferProducer::NUM_BUFFER_SLOTS];
    // Limits only which slots dequeueBuffer scans; a slot above a lowered count can still be
    // queued, cancelled or released.
    int mBufferCount = BufferQueue::kDefaultBufferCount;
    std::deque<BufferItem> mQueue;
    int mConnectedApi = 0;
    bool mAbandoned = false;
    // Weak, so the queue does not keep its listener alive; queueBuffer promotes it for each frame.
    wp<ConsumerListener> mListener;
    uint32_t mDefaultWidth = 1;
    uint32_t mDefaultHeight = 1;
    int mDefaultFormat = HAL_PIXEL_FORMAT_RGBA_8888;
    nsecs_t mDequeueTimeoutNs = BufferQueue::kDefaultDequeueTimeoutNs;
    // Number of the last queued frame; the first one gets 1, so 0 is never a queued frame's
    // number.
    uint64_t mFrameCounter = 0;
    std::deque<QueueRecord> mRecords;
    BufferQueueCounters mCounters;
};

// Hands out the buffer behind a slot the producer holds. It is meant to follow a dequeueBuffer
// that answered BUFFER_NEEDS_REALLOCATION, since the slot's buffer object has then been replaced.
status_t BufferQueueCore::requestBuffer(int slot, sp<GraphicBuffer>* buffer) {
    Mutex::Autolock l(mLock);
    if (mAbandoned) return NO_INIT;
    if (!validSlot(slot) || buffer == nullptr || mSlots[slot].state != Slot::DEQUEUED) return BAD_VALUE;
    *buffer = mSlots[slot].buffer;
    return OK;
}

status_t BufferQueueCore::setBufferCount(int count) {
    if (count < 1 || count > IGraphicBufferProducer::NUM_BUFFER_SLOTS) return BAD_VALUE;
    Mutex::Autolock l(mLock);
    if (mAbandoned) return NO_INIT;
    mBufferCount = count;
    // A higher count may make a free slot reachable, so waiting dequeues have to scan again.
    mSlotFreed.broadcast();
    return OK;
}

// Success is not always OK: the answer may carry the BUFFER_NEEDS_REALLOCATION flag. The lock is
// given up only while waiting, so the choice of a slot and its change to DEQUEUED are one step to
// other threads.
status_t BufferQueueCore::dequeueBuffer(int* outSlot, sp<Fence>* fence, uint32_t w, uint32_t h, int format,
                                        uint64_t usage) {
    if (outSlot == nullptr) return BAD_VALUE;
    Mutex::Autolock l(mLock);
    // One zero dimension replaces both: a request for 640 x 0 gets the default width as well as
    // the default height.
    if (w == 0 || h == 0) {
        w = mDefaultWidth;
        h = mDefaultHeight;
    }
    if (format == 0) format = mDefaultFormat;
    if (GraphicBuffer::AllocationSize(w, h, format) == 0) {
        ALOGE("dequeueBuffer: cannot allocate %ux%u format 0x%x", w, h, format);
        return BAD_VALUE;
    }
    // Fixed once, before the loop, so that wakeups which bring no usable slot do not lengthen the
    // total wait.
    const nsecs_t deadline = systemTime() + mDequeueTimeoutNs;
    while (true) {
        // Checked again after each wait, because a disconnect or an abandoned queue also wakes
        // this thread.
        if (mAbandoned || mConnectedApi == 0) return NO_INIT;
        int found = -1, empty = -1, reuse = -1;
        for (int i = 0; i < mBufferCount; ++i) {
            const Slot& s = mSlots[i];
            if (s.state != Slot::FREE) continue;
            if (s.buffer != nullptr && s.buffer->getWidth() == w && s.buffer->getHeight() == h &&
                s.buffer->getPixelFormat() == format && s.buffer->getUsage() == usage) {
                found = i;
                break;
            }
            if (s.buffer == nullptr && empty < 0) empty = i;
            if (reuse < 0) reuse = i;
        }
        // An exact match wins, then a slot without a buffer, then the first free slot, whose old
        // buffer is replaced. With slot 0 free at 320 x 240, slot 1 empty and slot 2 free at 640 x
        // 480 (same format and usage), a request for 640 x 480 takes slot 2 and one for 1280 x 720
        // takes slot 1.
        const int slot = found >= 0 ? found : empty >= 0 ? empty : reuse;
        if (slot >= 0) {
            Slot& s = mSlots[slot];
            status_t flags = 0;
            if (found < 0) {
                sp<GraphicBuffer> buffer = new GraphicBuffer(w, h, format, usage);
                // The slot is changed only after this check, so a failed allocation leaves it free
                // with whatever buffer it had.
                if (buffer->initCheck() != OK) return NO_MEMORY;
                s.buffer = buffer;
                flags |= IGraphicBufferProducer::BUFFER_NEEDS_REALLOCATION;
                ++mCounters.allocations;
            }
            s.state = Slot::DEQUEUED;
            ++mCounters.dequeued;
            *outSlot = slot;
            if (fence != nullptr) *fence = Fence::NO_FENCE;
            return flags;
        }
        // The clock is read after the scan, so even a timeout of 0 tries the slots once, and a
        // slot freed just at the deadline is still taken.
        const nsecs_t now = systemTime();
        if (now >= deadline) {
            ++mCounters.dequeueTimeouts;
            ALOGW("dequeueBuffer: no free slot of %d within %lld ms", mBufferCount,
                  static_cast<long long>(mDequeueTimeoutNs / 1000000));
            return TIMED_OUT;
        }
        mSlotFreed.waitRelative(mLock, deadline - now);
    }
}

// Moves a dequeued slot to the back of the queue and tells the consumer. The item copies
// everything the consumer needs, and the history record is written under the same lock, so frame
// numbers, queue order and records agree.
status_t BufferQueueCore::queueBuffer(int slot, const IGraphicBufferProducer::QueueBufferInput& input,
                                      IGraphicBufferProducer::QueueBufferOutput* output) {
    BufferItem item;
    sp<ConsumerListener> listener;
    {
        Mutex::Autolock l(mLock);
        if (mAbandoned || mConnectedApi == 0) return NO_INIT;
        if (!validSlot(slot) || mSlots[slot].state != Slot::DEQUEUED) {
            ALOGE("queueBuffer: slot %d is not dequeued", slot);
            return BAD_VALUE;
        }
        Slot& s = mSlots[slot];
        const nsecs_t now = systemTime();
        item.mGraphicBuffer = s.buffer;
        item.mSlot = slot;
        item.mFrameNumber = ++mFrameCounter;
        item.mIsAutoTimestamp = input.isAutoTimestamp;
        // An automatic timestamp is the queue time, the same reading that goes into mQueueTimeNs.
        item.mTimestamp = input.isAutoTimestamp ? now : input.timestamp;
        item.mQueueTimeNs = now;
        // The crop stays inside the buffer.
        android_native_rect_t c = input.crop;
        c.left = std::max(0, c.left);
        c.top = std::max(0, c.top);
        c.right = std::min<int32_t>(c.right, s.buffer->width);
        c.bottom = std::min<int32_t>(c.bottom, s.buffer->height);
        // A crop with no area left becomes all zeros. On a 640 x 480 buffer, (-8, 0, 700, 480) is
        // clamped to (0, 0, 640, 480), while (700, 0, 800, 480) ends with right 640 below left 700
        // and is zeroed.
        if (c.right <= c.left || c.bottom <= c.top) c = {0, 0, 0, 0};
        item.mCrop = c;
        item.mTransform = input.transform;
        item.mScalingMode = input.scalingMode;
        item.mApi = mConnectedApi;
        item.mProducerId = input.producerId;
        s.state = Slot::QUEUED;
        mQueue.push_back(item);
        ++mCounters.queued;

        QueueRecord r;
        r.frameNumber = item.mFrameNumber;
        r.producerId = item.mProducerId;
        r.api = item.mApi;
        r.queueTimeNs = now;
        r.timestampNs = item.mTimestamp;
        r.autoTimestamp = item.mIsAutoTimestamp;
        r.crop = item.mCrop;
        r.transform = item.mTransform;
        r.scalingMode = item.mScalingMode;
        r.width = s.buffer->getWidth();
        r.height = s.buffer->getHeight();
        r.format = s.buffer->getPixelFormat();
        mRecords.push_back(r);
        if (mRecords.size() > kMaxRecords) mRecords.pop_front();

        // Filled after the push, so numPendingBuffers counts this frame too.
        fillOutput_l(output);
        listener = mListener.promote();
    }
    // Called without mLock, so the listener may call straight back into the queue, for example to
    // acquire the frame. Another thread may have acquired or dropped it by then; item is a
    // separate copy and stays valid.
    if (listener != nullptr) listener->onFrameAvailable(item);
    return OK;
}

status_t BufferQueueCore::cancelBuffer(int slot) {
    Mutex::Autolock l(mLock);
    if (mAbandoned) return NO_INIT;
    if (!validSlot(slot) || mSlots[slot].state != Slot::DEQUEUED) return BAD_VALUE;
    mSlots[slot].state = Slot::FREE;
    // Never shown: its memory goes (a picture attached to it lives on with its other holders).
    mSlots[slot].buffer->releaseStorage();
    ++mCounters.cancelled;
    mSlotFreed.broadcast();
    return OK;
}

int BufferQueueCore::query(int what, int* value) {
    if (value == nullptr) return BAD_VALUE;
    Mutex::Autolock l(mLock);
    if (mAbandoned) return NO_INIT;
    switch (what) {
        case NATIVE_WINDOW_WIDTH:
        case NATIVE_WINDOW_DEFAULT_WIDTH: *value = static_cast<int>(mDefaultWidth); return OK;
        case NATIVE_WINDOW_HEIGHT:
        case NATIVE_WINDOW_DEFAULT_HEIGHT: *value = static_cast<int>(mDefaultHeight); return OK;
        case NATIVE_WINDOW_FORMAT: *value = mDefaultFormat; return OK;
        case NATIVE_WINDOW_MIN_UNDEQUEUED_BUFFERS: *value = 1; return OK;  // the one on screen
        case NATIVE_WINDOW_QUEUES_TO_WINDOW_COMPOSER: *value = 0; return OK;
        case NATIVE_WINDOW_TRANSFORM_HINT: *value = 0; return OK;
        default: return BAD_VALUE;
    }
}

// One producer API at a time: a second connect fails, even with the same api, until disconnect.
status_t BufferQueueCore::connect(int api, IGraphicBufferProducer::QueueBufferOutput* output) {
    if (api < NATIVE_WINDOW_API_EGL || api > NATIVE_WINDOW_API_CAMERA) return BAD_VALUE;
    Mutex::Autolock l(mLock);
    if (mAbandoned) return NO_INIT;
    if (mConnectedApi != 0) {
        ALOGW("connect(%d): already connected to API %d", api, mConnectedApi);
        return BAD_VALUE;
    }
    mConnectedApi = api;
    fillOutput_l(output);
    return OK;
}

status_t BufferQueueCore::disconnect(int api) {
    Mutex::Autolock l(mLock);
    if (mAbandoned) return NO_INIT;
    if (mConnectedApi == 0 || mConnectedApi != api) {
        ALOGW("disconnect(%d): connected API is %d", api, mConnectedApi);
        return BAD_VALUE;
    }
    mConnectedApi = 0;
    // Only slots the producer still holds are taken back. Queued and acquired frames stay, so the
    // consumer can go on to acquire and release them after the producer has left.
    for (Slot& s : mSlots) {
        if (s.state == Slot::DEQUEUED) {
            s.state = Slot::FREE;
            s.buffer->releaseStorage();
        }
    }
    // Wakes waiting dequeues, which now find no connected API and return NO_INIT.
    mSlotFreed.broadcast();
    return OK;
}

void BufferQueueCore::fillOutput_l(IGraphicBufferProducer::QueueBufferOutput* output) const {
    if (output == nullptr) return;
    output->width = mDefaultWidth;
    output->height = mDefaultHeight;
    output->transformHint = 0;
    output->numPendingBuffers = static_cast<uint32_t>(mQueue.size());
    output->nextFrameNumber = mFrameCounter + 1;
}

// Finds a record by position instead of searching: each queued frame adds exactly one record with
// the next number, so the numbers in mRecords have no gaps. After 5000 frames the history holds
// 905 to 5000; frame 1000 is at index 95, and frame 900 gives null because its record is gone.
QueueRecord* BufferQueueCore::record_l(uint64_t frameNumber) {
    if (mRecords.empty() || frameNumber < mRecords.front().frameNumber) return nullptr;
    const uint64_t index = frameNumber - mRecords.front().frameNumber;
    return index < mRecords.size() ? &mRecords[index] : nullptr;
}

// Discards the oldest queued frame and frees its slot. The queue must not be empty, and front
// refers into it, so the pop comes after the last use of front.
void BufferQueueCore::dropFront_l() {
    const BufferItem& front = mQueue.front();
    mSlots[front.mSlot].state = Slot::FREE;
    if (QueueRecord* r = record_l(front.mFrameNumber)) r->fate = QueueRecord::kDropped;
    ++mCounters.dropped;
    mQueue.pop_front();
    mSlotFreed.broadcast();
}

// With presentWhen 0 the oldest frame is taken whatever its timestamp, and nothing is dropped.
// Otherwise late frames are skipped in favour of the newest one that is due.
status_t BufferQueueCore::acquireBuffer(BufferItem* item, nsecs_t presentWhen) {
    if (item == nullptr) return BAD_VALUE;
    Mutex::Autolock l(mLock);
    if (mQueue.empty()) return IGraphicBufferConsumer::NO_BUFFER_AVAILABLE;
    if (presentWhen != 0) {
        // A timestamp more than one second past presentWhen counts as due, so that a frame stamped
        // on some unrelated clock does not hold up the queue.
        const auto due = [presentWhen](const BufferItem& b) {
            return b.mTimestamp <= presentWhen || b.mTimestamp > presentWhen + 1000000000LL;
        };
        while (mQueue.size() > 1 && due(mQueue[1])) dropFront_l();
        // The loop above drops the front only when the frame behind it is due. At presentWhen 100
        // ms, frames at 50, 90 and 120 ms lose the first and yield the second; a lone frame at 120
        // ms stays queued and gives PRESENT_LATER.
        if (!due(mQueue.front())) return IGraphicBufferConsumer::PRESENT_LATER;
    }
    *item = mQueue.front();
    mQueue.pop_front();
    mSlots[item->mSlot].state = Slot::ACQUIRED;
    if (QueueRecord* r = record_l(item->mFrameNumber)) r->fate = QueueRecord::kAcquired;
    ++mCounters.acquired;
    return OK;
}

// Works on an abandoned queue too, so a consumer can still give back what it acquired before
// disconnecting.
status_t BufferQueueCore::releaseBuffer(int slot, uint64_t frameNumber) {
    (void)frameNumber;
    Mutex::Autolock l(mLock);
    if (!validSlot(slot) || mSlots[slot].state != Slot::ACQUIRED) return BAD_VALUE;
    mSlots[slot].state = Slot::FREE;
    ++mCounters.released;
    mSlotFreed.broadcast();
    return OK;
}

status_t BufferQueueCore::consumerConnect(const sp<ConsumerListener>& listener) {
    Mutex::Autolock l(mLock);
    if (mAbandoned) return NO_INIT;
    mListener = listener;
    return OK;
}

// Nothing sets mAbandoned back, so the queue cannot be used again. Pending frames are discarded
// without counting as dropped, and waiting dequeues wake to return NO_INIT.
status_t BufferQueueCore::consumerDisconnect() {
    Mutex::Autolock l(mLock);
    mAbandoned = true;
    mListener.clear();
    mQueue.clear();
    mSlotFreed.broadcast();
    return OK;
}

status_t BufferQueueCore::setDefaultBufferSize(uint32_t w, uint32_t h) {
    if (w == 0 || h == 0) return BAD_VALUE;
    Mutex::Autolock l(mLock);
    mDefaultWidth = w;
    mDefaultHeight = h;
    return OK;
}

status_t BufferQueueCore::setDefaultBufferFormat(int format) {
    // The 16 x 16 size is only a probe: a size of 0 means the format cannot be allocated.
    if (GraphicBuffer::AllocationSize(16, 16, format) == 0) return BAD_VALUE;
    Mutex::Autolock l(mLock);
    mDefaultFormat = format;
    return OK;
}

// Applies to later dequeues, since one already waiting keeps its deadline. A negative timeout
// becomes 0, which means no waiting.
void BufferQueueCore::setDequeueTimeout(nsecs_t timeoutNs) {
    Mutex::Autolock l(mLock);
    mDequeueTimeoutNs = timeoutNs < 0 ? 0 : timeoutNs;
}

int BufferQueueCore::connectedApi() const {
    Mutex::Autolock l(mLock);
    return mConnectedApi;
}

int BufferQueueCore::bufferCount() const {
    Mutex::Autolock l(mLock);
    return mBufferCount;
}

size_t BufferQueueCore::queuedCount() const {
    Mutex::Autolock l(mLock);
    return mQueue.size();
}

std::vector<QueueRecord> BufferQueueCore::queueRecords() const {
    Mutex::Autolock l(mLock);
    return std::vector<QueueRecord>(mRecords.begin(), mRecords.end());
}

BufferQueueCounters BufferQueueCore::counters() const {
    Mutex::Autolock l(mLock);
    return mCounters;
}

// Forwards to the shared core and holds it strongly, so the core lives as long as either end does.
// The fence given to cancelBuffer is ignored.
class BufferQueueProducer : public IGraphicBufferProducer {
public:
    explicit BufferQueueProducer(const sp<BufferQueueCore>& core) : mCore(core) {}

    status_t requestBuffer(int slot, sp<GraphicBuffer>* buffer) override { return mCore->requestBuffer(slot, buffer); }
    status_t setBufferCount(int bufferCount) override { return mCore->setBufferCount(bufferCount); }
    status_t dequeueBuffer(int* slot, sp<Fence>* fence, uint32_t w, uint32_t h, int format, uint64_t usage) override {
        return mCore->dequeueBuffer(slot, fence, w, h, format, usage);
    }
    status_t queueBuffer(int slot, const QueueBufferInput& input, QueueBufferOutput* output) override {
        return mCore->queueBuffer(slot, input, output);
    }
    status_t cancelBuffer(int slot, const sp<Fence>&) override { return mCore->cancelBuffer(slot); }
    int query(int what, int* value) override { return mCore->query(what, value); }
    status_t connect(int api, QueueBufferOutput* output) override { return mCore->connect(api, output); }
    status_t disconnect(int api) override { return mCore->disconnect(api); }

private:
    const sp<BufferQueueCore> mCore;
};

// The consumer's end of the same core. The fence passed to releaseBuffer and the flag passed to
// consumerConnect are ignored.
class BufferQueueConsumer : public IGraphicBufferConsumer {
public:
    explicit BufferQueueConsumer(const sp<BufferQueueCore>& core) : mCore(core) {}

    status_t acquireBuffer(BufferItem* item, nsecs_t presentWhen) override {
        return mCore->acquireBuffer(item, presentWhen);
    }
    status_t releaseBuffer(int slot, uint64_t frameNumber, const sp<Fence>&) override {
        return mCore->releaseBuffer(slot, frameNumber);
    }
    status_t consumerConnect(const sp<ConsumerListener>& listener, bool) override {
        return mCore->consumerConnect(listener);
    }
    status_t consumerDisconnect() override { return mCore->consumerDisconnect(); }
    status_t setDefaultBufferSize(uint32_t w, uint32_t h) override { return mCore->setDefaultBufferSize(w, h); }
    status_t setDefaultBufferFormat(int format) override { return mCore->setDefaultBufferFormat(format); }
    void setDequeueTimeout(nsecs_t timeoutNs) override { mCore->setDequeueTimeout(timeoutNs); }
    int connectedApi() const override { return mCore->connectedApi(); }
    int bufferCount() const override { return mCore->bufferCount(); }
    size_t queuedCount() const override { return mCore->queuedCount(); }
    std::vector<QueueRecord> queueRecords() const override { return mCore->queueRecords(); }
    BufferQueueCounters counters() const override { return mCore->counters(); }

protected:
    // A consumer that goes away abandons the queue, so that no producer waits for it.
    ~BufferQueueConsumer() override { mCore->consumerDisconnect(); }

private:
    const sp<BufferQueueCore> mCore;
};

}  // namespace

void BufferQueue::createBufferQueue(sp<IGraphicBufferProducer>* outProducer, sp<IGraphicBufferConsumer>* outConsumer) {
    sp<BufferQueueCore> core = new BufferQueueCore();
    *outProducer = new BufferQueueProducer(core);
    *outConsumer = new BufferQueueConsumer(core);
}

}  // namespace android
