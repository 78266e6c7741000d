// Helpers of the fault suites: a recording played through the facade over the real pipeline, onto a
// consumer that can stop taking buffers and the virtual audio device; a watchdog that turns a hang into
// a failure; the platform's test seams put back to their defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gui/IGraphicBufferConsumer.h>
#include <gui/IGraphicBufferProducer.h>

#include "end_to_end/EndToEndSupport.h"
#include "interface/RavloWrapper.h"

namespace android {
namespace faults {

// Runs fn on a thread of its own; when it has not returned after timeoutMs the test fails and the
// process aborts (a thread stuck in the player cannot be taken back). Answers the milliseconds taken.
int64_t withinOrAbort(int timeoutMs, const std::string& what, const std::function<void()>& fn);

// The consumer end of the player's surface: takes every frame at once and gives it back, unless it is
// told to stall (frames stay queued, so the producer runs out of buffers) or to abandon the queue.
class StallingConsumer : public ConsumerListener {
public:
    static sp<StallingConsumer> create(sp<IGraphicBufferProducer>* producer);

    void onFrameAvailable(const BufferItem& item) override;
    // Stalled: nothing is taken. Resumed: what waits is taken at once.
    void setStalled(bool stalled);
    void abandon();
    uint64_t framesTaken() const;

private:
    explicit StallingConsumer(const sp<IGraphicBufferConsumer>& consumer) : mConsumer(consumer) {}
    void drain_l();

    const sp<IGraphicBufferConsumer> mConsumer;
    mutable std::mutex mLock;
    bool mStalled = false;
    uint64_t mTaken = 0;
};

// A copy of a recording (so that a test may cut it) played through a RavloWrapper on a StallingConsumer
// and the virtual audio device, in real time.
class FaultPlayer {
public:
    explicit FaultPlayer(const char* fixture);
    ~FaultPlayer();

    // init; true once MEDIA_PREPARED arrived (false at MEDIA_ERROR or after 10 s).
    bool prepare();
    void start();
    // reset, then the wrapper's destruction; under a watchdog of 20 s. Answers the milliseconds both
    // took together. Only the first call does anything.
    int64_t teardown();

    const sp<RavloWrapper>& wrapper() const { return mWrapper; }
    e2e::EventLog& events() const { return *mEvents; }
    StallingConsumer& consumer() const { return *mConsumer; }
    int fd() const { return mRecording->fd(); }
    int64_t length() const { return mRecording->length(); }

private:
    std::unique_ptr<e2e::Recording> mRecording;
    sp<RavloWrapper> mWrapper;
    sp<e2e::EventLog> mEvents;
    sp<StallingConsumer> mConsumer;
    bool mTornDown = false;
};

// Every test seam of the host layer this folder uses, back to its default.
void clearPlatformSeams();

// Descriptors open in this process.
int openDescriptorCount();
// Waits up to timeoutMs for the count to come down to expected (threads of a destroyed player may
// still be dropping their last references); answers the count then.
int waitForDescriptorCount(int expected, int timeoutMs = 3000);

}  // namespace faults
}  // namespace android
