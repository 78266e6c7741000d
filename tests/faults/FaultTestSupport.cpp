/*
 * Plays a recording through the wrapper onto a consumer that can stall, and turns a hang during
 * teardown into an abort. FaultPlayer connects the consumer, the wrapper and the event log before
 * init, so that preparing already has a surface and a listener. Frames reach the consumer by
 * callback and go straight back unless it is stalled; its flag and frame count share one mutex.
 * Teardown runs under the watchdog and comes before the queue is abandoned. The remaining helpers
 * reset hooks and count open descriptors.
 */
#include "faults/FaultTestSupport.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <codec/MediaCodec.h>
#include <foundation/ALooper.h>
#include <gui/BufferQueue.h>
#include <media/FileSource.h>
#include <utils/Properties.h>

#include "support/MediaTestUtil.h"

namespace android {
namespace faults {

int64_t withinOrAbort(int timeoutMs, const std::string& what, const std::function<void()>& fn) {
    struct Done {
        std::mutex lock;
        std::condition_variable cond;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    const int64_t startUs = ALooper::GetNowUs();
    std::thread worker([done, fn] {
        fn();
        // Taken only once fn has returned: holding it during fn would keep the timed wait from
        // getting the lock back, and so from ever reporting the timeout.
        std::lock_guard<std::mutex> l(done->lock);
        done->done = true;
        done->cond.notify_all();
    });
    std::unique_lock<std::mutex> l(done->lock);
    if (!done->cond.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return done->done; })) {
        ADD_FAILURE() << what << " did not end within " << timeoutMs << " ms";
        fprintf(stderr, "watchdog: %s did not end within %d ms; aborting\n", what.c_str(), timeoutMs);
        fflush(stderr);
        abort();
    }
    l.unlock();
    worker.join();
    return (ALooper::GetNowUs() - startUs) / 1000;
}

sp<StallingConsumer> StallingConsumer::create(sp<IGraphicBufferProducer>* producer) {
    sp<IGraphicBufferConsumer> consumer;
    BufferQueue::createBufferQueue(producer, &consumer);
    sp<StallingConsumer> c = new StallingConsumer(consumer);
    // Connected here and not in the constructor, since an sp must already own the object when a
    // reference to it is handed out.
    consumer->consumerConnect(c, false);
    return c;
}

void StallingConsumer::onFrameAvailable(const BufferItem&) {
    std::lock_guard<std::mutex> l(mLock);
    if (!mStalled) drain_l();
}

// The caller holds mLock. Takes frames until acquireBuffer answers anything but OK, so three
// frames left from a stall add 3 to mTaken in one call.
void StallingConsumer::drain_l() {
    BufferItem item;
    while (mConsumer->acquireBuffer(&item, 0) == OK) {
        mConsumer->releaseBuffer(item.mSlot, item.mFrameNumber, nullptr);
        ++mTaken;
    }
}

void StallingConsumer::setStalled(bool stalled) {
    std::lock_guard<std::mutex> l(mLock);
    mStalled = stalled;
    // Frames queued during the stall have already had their callback. Without this drain a
    // producer that is out of buffers could queue nothing more, and no new callback would come to
    // free one.
    if (!stalled) drain_l();
}

void StallingConsumer::abandon() {
    std::lock_guard<std::mutex> l(mLock);
    mStalled = true;
    mConsumer->consumerDisconnect();
}

uint64_t StallingConsumer::framesTaken() const {
    std::lock_guard<std::mutex> l(mLock);
    return mTaken;
}

FaultPlayer::FaultPlayer(const char* fixture)
    : mRecording(e2e::Recording::bytes(test::readFile(e2e::sharedFixture(fixture)))) {
    sp<IGraphicBufferProducer> producer;
    mConsumer = StallingConsumer::create(&producer);
    mWrapper = new RavloWrapper;
    mEvents = new e2e::EventLog;
    mWrapper->setListener(mEvents);
    EXPECT_EQ(OK, mWrapper->setVideoSurfaceTexture(producer, 0));
}

FaultPlayer::~FaultPlayer() {
    teardown();
    mConsumer->abandon();
}

bool FaultPlayer::prepare() {
    EXPECT_EQ(OK, mWrapper->init(mRecording->fd(), 0, mRecording->length()));
    if (!mEvents->waitForAny({MEDIA_PREPARED, MEDIA_ERROR})) {
        return false;
    }
    // An error leaves the count at 0, and a second prepared event in the log also answers false.
    return mEvents->count(MEDIA_PREPARED) == 1;
}

void FaultPlayer::start() { EXPECT_EQ(OK, mWrapper->start()); }

int64_t FaultPlayer::teardown() {
    if (mTornDown) {
        return 0;
    }
    // Set before the work, so the destructor's call after a test's own teardown answers 0.
    mTornDown = true;
    sp<RavloWrapper> wrapper = mWrapper;
    // Leaves the local reference for the worker to drop, so the destructor runs under the watchdog
    // too unless a test still holds a reference. From here on wrapper() answers null.
    mWrapper.clear();
    return withinOrAbort(20000, "reset and destruction of the player", [&wrapper] {
        wrapper->reset();
        wrapper.clear();
    });
}

void clearPlatformSeams() {
    FileSource::SetReadHookForTest(nullptr);
    MediaCodec::SetCreationHookForTest(nullptr);
    AudioDevice::reset();
    property_set("vekmm.ravlo.enableoffload", "0");
}

int openDescriptorCount() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* e = readdir(dir)) {
        n += e->d_name[0] != '.';
    }
    closedir(dir);
    // With 0, 1 and 2 open the listing also shows the directory's 3: four entries, answer 3.
    return n - 1;  // the directory's own descriptor
}

int waitForDescriptorCount(int expected, int timeoutMs) {
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutMs * 1000LL;
    int n = openDescriptorCount();
    // A count of -1 from a failed listing ends the wait at once, as does one already below
    // expected. On a timeout the answer is still above it.
    while (n > expected && ALooper::GetNowUs() < deadlineUs) {
        usleep(10000);
        n = openDescriptorCount();
    }
    return n;
}

}  // namespace faults
}  // namespace android
