// IGraphicBufferProducer: the producer end of a buffer queue, as the embedder hands it to the player.
// A Surface wraps it into a window; producers never call it directly.
//
// Slots hold the queue's buffers. dequeueBuffer hands out a free slot (allocating or reallocating its
// buffer to the asked geometry), waiting a bounded time when none is free; queueBuffer passes the slot's
// buffer to the consumer with its timestamp, crop, transform and scaling mode; cancelBuffer returns it
// unshown. Every call but connect answers NO_INIT while no producer API is connected.
#pragma once

#include <cstdint>

#include <gui/ANativeWindow.h>
#include <gui/Fence.h>
#include <gui/GraphicBuffer.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/Timers.h>

namespace android {

class IGraphicBufferProducer : public RefBase {
public:
    enum {
        BUFFER_NEEDS_REALLOCATION = 0x1,  // dequeueBuffer: the slot's buffer is new; requestBuffer it
        RELEASE_ALL_BUFFERS = 0x2,
    };
    static constexpr int NUM_BUFFER_SLOTS = 64;

    struct QueueBufferInput {
        int64_t timestamp = 0;         // ns; with isAutoTimestamp the queue time is used
        bool isAutoTimestamp = true;
        android_native_rect_t crop = {0, 0, 0, 0};  // right/bottom exclusive; empty: the whole buffer
        int scalingMode = NATIVE_WINDOW_SCALING_MODE_FREEZE;
        uint32_t transform = 0;        // HAL_TRANSFORM_*
        sp<Fence> fence;
        uint64_t producerId = 0;       // the Surface that queued
    };

    struct QueueBufferOutput {
        uint32_t width = 0;            // default buffer size of the consumer
        uint32_t height = 0;
        uint32_t transformHint = 0;
        uint32_t numPendingBuffers = 0;  // queued, not yet taken by the consumer
        uint64_t nextFrameNumber = 0;
    };

    // The buffer of a dequeued slot.
    virtual status_t requestBuffer(int slot, sp<GraphicBuffer>* buffer) = 0;
    // Slots the queue may use (1 to NUM_BUFFER_SLOTS).
    virtual status_t setBufferCount(int bufferCount) = 0;
    // Width, height 0 and format 0 ask for the consumer's defaults. Answers a slot >= 0 with flags in the
    // result (BUFFER_NEEDS_REALLOCATION), NO_INIT when not connected, TIMED_OUT when no slot came free.
    virtual status_t dequeueBuffer(int* slot, sp<Fence>* fence, uint32_t width, uint32_t height, int format,
                                   uint64_t usage) = 0;
    virtual status_t queueBuffer(int slot, const QueueBufferInput& input, QueueBufferOutput* output) = 0;
    virtual status_t cancelBuffer(int slot, const sp<Fence>& fence) = 0;
    virtual int query(int what, int* value) = 0;
    // One API at a time: connecting while connected, or disconnecting another API, is BAD_VALUE.
    virtual status_t connect(int api, QueueBufferOutput* output) = 0;
    virtual status_t disconnect(int api) = 0;

protected:
    ~IGraphicBufferProducer() override = default;
};

}  // namespace android
