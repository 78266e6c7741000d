/*
 * Keeps one prepared player alive across many calls, together with a set of descriptors of
 * different kinds to feed it. The constructor opens the descriptors and prepares the recording;
 * ready() brings the player back when it has failed or been reset, and settle() waits until the
 * engine has no pending work. FuzzListener carries the result of init from the notifying thread to
 * the waiting one, while LooperProbe reads engine state on the engine's looper. Trouble in the
 * harness itself aborts the process, so callers have no error path.
 */
#include "fuzz/FacadeFuzzHarness.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>

#include "facade/FacadeTestSupport.h"
#include "interface/RavloWrapperListener.h"

namespace android {
namespace fuzz {

namespace {

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "facade fuzz harness: %s\n", what.c_str());
    abort();
}

}  // namespace

class FuzzListener : public RavloWrapperListener {
public:
    void notify(int msg, int /* ext1 */, int /* ext2 */, const Parcel* /* obj */) override {
        std::lock_guard<std::mutex> l(mLock);
        if (msg == MEDIA_PREPARED || msg == MEDIA_ERROR) {
            mOutcome = msg;
            mCond.notify_all();
        }
    }
    // Has to run before each init: an outcome left from the previous round would satisfy
    // waitForOutcome at once.
    void clear() {
        std::lock_guard<std::mutex> l(mLock);
        mOutcome = 0;
    }
    // MEDIA_PREPARED or MEDIA_ERROR, or 0 after timeoutMs.
    int waitForOutcome(int timeoutMs) {
        std::unique_lock<std::mutex> l(mLock);
        mCond.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return mOutcome != 0; });
        return mOutcome;
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    int mOutcome = 0;
};

// Runs a function on the engine's looper and waits for it.
class LooperProbe : public AHandler {
public:
    // Takes one caller at a time, since mFn is a single slot. The reply is posted after mFn
    // returns, so on success fn may capture the caller's locals by reference and its results are
    // ready to read.
    bool run(std::function<void()> fn) {
        mFn = std::move(fn);
        sp<AMessage> response;
        return (new AMessage(kWhatRun, this))->postAndAwaitResponse(&response) == OK;
    }

protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        mFn();
        sp<AReplyToken> replyID;
        if (msg->senderAwaitsResponse(&replyID)) (new AMessage)->postReply(replyID);
    }

private:
    enum { kWhatRun = 'run ' };
    std::function<void()> mFn;
};

FacadePlayer::FacadePlayer(const char* fixture) : mPath(std::string(RAVLO_FIXTURE_DIR) + "/" + fixture) {
    mFd = open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (mFd < 0) fail("cannot open " + mPath);
    mLength = lseek(mFd, 0, SEEK_END);
    const std::string music = std::string(RAVLO_FIXTURE_DIR) + "/audio_only.mp4";
    if (pipe2(mPipe, O_CLOEXEC) != 0) fail("no pipe");
    mMemoryFd = memfd_create("fuzz-music", MFD_CLOEXEC);
    // This list owns its descriptors, and the destructor closes them through it; the -1 entry is a
    // deliberately invalid one. The pipe's write end stays outside the list and open, so reading
    // the empty pipe blocks instead of reporting end of file.
    mDescriptors = {mFd, open(music.c_str(), O_RDONLY | O_CLOEXEC), open("/dev/null", O_RDONLY | O_CLOEXEC),
                    mPipe[0], open(RAVLO_FIXTURE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC), mMemoryFd, -1};
    mListener = new FuzzListener;
    prepare();
}

FacadePlayer::~FacadePlayer() {
    // The player goes before the display and the descriptors, because it may use both until its
    // reset and release are done.
    if (mWrapper != nullptr) {
        mWrapper->reset();
        mWrapper.clear();
    }
    mProbe.clear();
    if (mDisplay != nullptr) mDisplay->stop();
    for (int fd : mDescriptors) {
        if (fd >= 0) close(fd);
    }
    if (mPipe[1] >= 0) close(mPipe[1]);
}

void FacadePlayer::prepare() {
    if (mWrapper == nullptr) {
        mWrapper = new RavloWrapper;
        mWrapper->setListener(mListener);
        mProbe = new LooperProbe;
        RavloWrapperTestPeer::looper(mWrapper)->registerHandler(mProbe);
    }
    // Wrapper and display are made once and survive a reset; on later calls only the init below is
    // repeated.
    if (mDisplay == nullptr) {
        mDisplay = DisplayConsumer::create(DisplayConsumer::Options(), &mProducer);
        if (mWrapper->setVideoSurfaceTexture(mProducer, 0) != OK) fail("surface refused");
    }
    mListener->clear();
    if (mWrapper->init(mFd, 0, mLength) != OK) fail("init refused");
    const int outcome = mListener->waitForOutcome(10000);
    if (outcome != MEDIA_PREPARED) fail(outcome == 0 ? "not prepared after 10 s" : "the recording failed to open");
}

const sp<RavloWrapper>& FacadePlayer::ready() {
    // Other states pass through untouched, so a paused player stays paused for the next caller.
    // After a reset() the state is idle, and the recording is opened again from offset 0.
    const int32_t state = RavloWrapperTestPeer::state(mWrapper);
    if (state == RAVLO_STATE_ERROR || state == RAVLO_STATE_IDLE) {
        mWrapper->reset();
        prepare();
    }
    return mWrapper;
}

void FacadePlayer::settle() {
    const sp<Ravlo> engine = RavloWrapperTestPeer::engine(mWrapper);
    const int64_t deadlineUs = ALooper::GetNowUs() + 10000000;
    while (ALooper::GetNowUs() < deadlineUs) {
        bool busy = true;
        // The snapshot runs as a message on the looper, so it cannot interleave with the engine's
        // own handlers there. The wrapper's state is read separately, on the calling thread.
        if (!mProbe->run([&] {
                const RavloTestPeer::Fields f = RavloTestPeer::snapshot(engine);
                busy = f.audioReinitPending || f.regionUpdateInProgress || f.deferredActionCount > 0;
            })) {
            fail("the engine's looper does not answer");
        }
        if (!busy && RavloWrapperTestPeer::state(mWrapper) != RAVLO_STATE_INITIALIZING) return;
        usleep(2000);
    }
    fail("the engine has not settled after 10 s");
}

void FacadePlayer::setPlaying(uint8_t choice) {
    // Only the lowest bit counts: 3 starts, 4 pauses. A refusal by the wrapper is ignored.
    if (choice & 1) {
        mWrapper->start();
    } else {
        mWrapper->pause();
    }
}

void FacadePlayer::setMemoryFile(const std::string& bytes) {
    // A new file each time: the engine keeps duplicates of the old one while its music plays.
    const int fd = memfd_create("fuzz-music", MFD_CLOEXEC);
    if (fd < 0) fail("no memory file");
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        fail("memory file not written");
    }
    // The new file takes the old one's place in the list, so its index stays 5. mMemoryFd must
    // keep the old number until this search and the close are done.
    for (int& d : mDescriptors) {
        if (d == mMemoryFd) d = fd;
    }
    close(mMemoryFd);
    mMemoryFd = fd;
}

}  // namespace fuzz
}  // namespace android
