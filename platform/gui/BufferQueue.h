// BufferQueue: an in-process queue of graphic buffers between producers (through a Surface) and one
// consumer. Thread-safe; the consumer's listener is called with no lock held.
//
// Slot states: FREE -dequeue-> DEQUEUED -queue-> QUEUED -acquire-> ACQUIRED -release-> FREE;
// DEQUEUED -cancel-> FREE; QUEUED -superseded at acquire-> FREE (dropped). Buffers are made on dequeue
// (the slot's buffer is reused when it has the asked geometry), their memory at first use; a buffer
// cancelled unshown lets go of its memory. Disconnecting the producer frees the slots it still had
// dequeued; queued and acquired ones stay with the consumer.
#pragma once

#include <gui/IGraphicBufferConsumer.h>
#include <gui/IGraphicBufferProducer.h>

namespace android {

class BufferQueue {
public:
    static constexpr int kDefaultBufferCount = 24;
    static constexpr nsecs_t kDefaultDequeueTimeoutNs = 1000000000;

    static void createBufferQueue(sp<IGraphicBufferProducer>* outProducer, sp<IGraphicBufferConsumer>* outConsumer);
};

}  // namespace android
