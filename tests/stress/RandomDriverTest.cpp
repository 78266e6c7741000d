// A seeded random driver of the embedder's operations over the real pipeline: two threads call every
// RavloWrapper operation with valid and invalid arguments, in random order and timing, over the
// recordings, the virtual audio device and display surfaces; the listener sometimes calls back. Reset
// and destruction come at any moment. Each sequence is the life of one player; after it the process
// must be back to the threads and descriptors it had before. The listener's events are checked
// against the facade's states, and the answers against the states the driver knows for sure.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <shared_mutex>

#include <gtest/gtest.h>

#include <audio/AudioPlaybackRate.h>
#include <binder/Parcel.h>
#include <gui/DisplayConsumer.h>
#include <gui/VideoFrame.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <utils/String16.h>

#include "interface/RavloWrapper.h"
#include "stress/StressSupport.h"

using namespace android;
using namespace android::stress;

namespace {

constexpr int64_t kCallLimitMs = 20000;        // any single call
constexpr int64_t kTeardownLimitMs = 20000;    // destruction and the end of its threads
constexpr int64_t kSequenceWallMs = 2500;      // the driving part of one sequence

// Shared by all sequences of a run and counted from driver and event threads at once, hence the
// atomics. Only prepared decides anything, in the last check of runDriver; the rest is printed.
struct Totals {
    std::atomic<uint64_t> sequences{0};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> listenerCalls{0};
    std::atomic<uint64_t> refused{0};  // calls answering anything but OK (or false / null)
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> inits{0};
    std::atomic<uint64_t> prepared{0};
    std::atomic<uint64_t> resets{0};
    std::atomic<uint64_t> destructions{0};  // without a reset first
};

// call() picks the overload by the type of the answer. The bool one is needed: false passed as a
// status_t would be 0 and read as OK.
std::string describe(status_t err) { return err == OK ? "OK" : std::to_string(err); }
std::string describe(bool b) { return b ? "true" : "false"; }

// --- The facade's state as the events and the answers show it.
//
// The driver knows the state for sure only at the edges it makes itself: the facade is IDLE from
// construction and from each OK answer of reset until the next init (init and reset are serialised by
// mLifecycle, init alone, resets together). Everything else is checked where any interleaving agrees.
class Checker {
public:
    // Only beforeInit leaves kIdle and only an OK reset returns to it. In between, events move the
    // phase: track information to kPrepared, a MEDIA_PREPARED without it to kCutShort, MEDIA_ERROR
    // to kError.
    enum Phase { kIdle, kInitializing, kPrepared, kCutShort, kError };

    // Taken before mLock and held over the whole init or reset. mLock itself is never held during
    // a call into the player, so an event that arrives meanwhile can enter onEvent.
    std::shared_mutex mLifecycle;

    // Under mLifecycle (exclusive), before init: true when the facade is IDLE and init starts a session.
    bool beforeInit() {
        std::lock_guard<std::mutex> l(mLock);
        // Outside kIdle the init is expected to be refused, so the running session keeps its phase
        // and its seek counts.
        if (mPhase != kIdle) {
            return false;
        }
        // Set before the player's init is called: events of the new session may arrive before init
        // returns, and in kIdle they would be reported as violations.
        mPhase = kInitializing;
        // A session begun without a listener can miss its MEDIA_PREPARED and starts blind. It
        // stays blind until the next init, because a listener set later does not bring the lost
        // event back.
        mBlind = mListenerAbsent;
        ++mEpoch;
        mSeekRequests = 0;
        mSeekCompletions = 0;
        return true;
    }
    void afterInit(bool wasIdle, status_t err) {
        // In IDLE even a bad descriptor or length must be answered OK; its failure may show later
        // as MEDIA_ERROR. Outside IDLE only INVALID_OPERATION is right. The check takes no lock
        // here because violation() takes mLock itself.
        if (err != (wasIdle ? OK : INVALID_OPERATION)) {
            violation("init answered " + describe(err) + (wasIdle ? " in IDLE" : " outside IDLE"));
        }
    }
    // Under mLifecycle (shared).
    uint64_t beforeReset() {
        std::lock_guard<std::mutex> l(mLock);
        ++mResetsInFlight;
        // The ticket is this reset's number in order of beginning. If mResetsBegun has moved past
        // it at the end, a later reset began while this one ran.
        return ++mResetsBegun;
    }
    void afterReset(uint64_t ticket, status_t err) {
        std::lock_guard<std::mutex> l(mLock);
        --mResetsInFlight;
        if (err == OK) {
            // Judged when the session ends, over all its seeks. Fewer completions than requests
            // pass, since a reset can cut a seek short; more cannot be explained, because each
            // request is counted before its call.
            if (mSeekCompletions > mSeekRequests) {
                violation_l(std::to_string(mSeekCompletions) + " MEDIA_SEEK_COMPLETE for " +
                            std::to_string(mSeekRequests) + " seek requests");
            }
            mPhase = kIdle;
            ++mEpoch;
        } else if (err != INVALID_OPERATION) {
            violation_l("reset answered " + describe(err));
        } else if (mResetsInFlight == 0 && mResetsBegun == ticket) {
            violation_l("reset refused with no other reset around");
        }
    }

    // Non-zero when the facade is IDLE for sure now; idleThroughout(snapshot) after a call says
    // whether it stayed IDLE over the whole call.
    uint64_t idleSnapshot() {
        std::lock_guard<std::mutex> l(mLock);
        // The epoch tells one idle time from the next. From 1, an init makes it 2 and an OK reset
        // 3, so a caller that took 1 sees kIdle again but not its own epoch, and its answer is not
        // judged.
        return mPhase == kIdle ? mEpoch : 0;
    }
    bool idleThroughout(uint64_t snapshot) {
        std::lock_guard<std::mutex> l(mLock);
        return snapshot != 0 && mPhase == kIdle && mEpoch == snapshot;
    }

    // Events are lost while no listener is set: what follows a lost MEDIA_PREPARED is not checked
    // against it. Called before setListener, and after it with the answer.
    void listenerChanging(bool toNone) {
        std::lock_guard<std::mutex> l(mLock);
        // Marked before setListener(null) is called, as events can be lost from any moment of that
        // call on. The opposite mark waits until a listener is set, so the absence is taken rather
        // too long than too short.
        if (toNone) {
            mListenerAbsent = true;
            mBlind = true;
        }
    }
    void listenerChanged(bool toNone) {
        std::lock_guard<std::mutex> l(mLock);
        if (!toNone) {
            mListenerAbsent = false;
        }
    }

    // A seek (or region update, which may answer seeks) is asked for; refused(ticket) takes it back.
    uint64_t seekRequested() {
        std::lock_guard<std::mutex> l(mLock);
        // Counted before the call, because the completion may arrive before the call returns and
        // would otherwise look like one too many.
        ++mSeekRequests;
        return mEpoch;
    }
    void seekRefused(uint64_t epoch) {
        std::lock_guard<std::mutex> l(mLock);
        // Starting a session zeroes the counts. A request made in epoch 2 and refused in epoch 4
        // belongs to counts that are gone; taking it back would leave the new session at -1.
        if (epoch == mEpoch) {
            --mSeekRequests;
        }
    }

    void onEvent(int msg, int ext1, int ext2, const Parcel* obj) {
        std::lock_guard<std::mutex> l(mLock);
        // Counted and signalled before the checks, so that a waiting driver wakes for an event
        // that is a violation as well.
        ++mEvents;
        mEventCond.notify_all();
        const std::string what = "event (" + std::to_string(msg) + ", " + std::to_string(ext1) + ", " +
                                 std::to_string(ext2) + (obj != nullptr ? ", parcel)" : ")");
        // The phase becomes kIdle only after reset has answered OK, so events sent while the reset
        // runs are still judged by the old phase. Once it is kIdle, no event of any kind is
        // accepted.
        if (mPhase == kIdle) {
            violation_l(what + " while IDLE (before init or after reset returned)");
            return;
        }
        switch (msg) {
            case MEDIA_PREPARED:
                if (obj == nullptr) {
                    // Only a reset of a preparation sends it, to release a waiting embedder.
                    if (mPhase != kInitializing || mResetsInFlight == 0) {
                        violation_l(what + " without track information outside a reset of a preparation");
                    }
                    mPhase = kCutShort;
                } else if (mPhase != kInitializing) {
                    violation_l(what + " outside a preparation (phase " + std::to_string(mPhase) + ")");
                } else {
                    mPhase = kPrepared;
                }
                break;
            case MEDIA_ERROR:
                // Accepted in every phase but kIdle, as long as it carries a negative code.
                if (ext1 != MEDIA_ERROR_UNKNOWN || ext2 >= 0) {
                    violation_l(what + ": MEDIA_ERROR without an error code");
                }
                mPhase = kError;
                break;
            case MEDIA_SEEK_COMPLETE:
                ++mSeekCompletions;
                // If MEDIA_PREPARED was lost, the phase stays kInitializing although the player
                // went on, so in a blind session a completion here proves nothing wrong.
                if (mPhase == kInitializing && !mBlind) {
                    violation_l(what + " before MEDIA_PREPARED");
                }
                break;
            case MEDIA_PLAYBACK_COMPLETE:
                if (ext1 != RAVLO_PLAYBACK_DIRECTION_FORWARD && ext1 != RAVLO_PLAYBACK_DIRECTION_BACKWARD) {
                    violation_l(what + ": no direction");
                }
                if (mPhase == kInitializing && !mBlind) {
                    violation_l(what + " before MEDIA_PREPARED");
                }
                break;
            case MEDIA_SET_VIDEO_SIZE:
                if (ext1 < 0 || ext2 < 0) {
                    violation_l(what + ": negative size");
                }
                break;
            case MEDIA_INFO:
                if (ext1 != MEDIA_INFO_RENDERING_START && ext1 != MEDIA_INFO_SUPER_SLOW_REGIONS &&
                    ext1 != MEDIA_INFO_BGM_READY) {
                    violation_l(what + ": unknown information");
                }
                break;
            default:
                violation_l(what + ": unknown event");
        }
    }

    // Waits up to ms for an event after the ones seen so far.
    void waitForEvent(int64_t ms) {
        std::unique_lock<std::mutex> l(mLock);
        const uint64_t seen = mEvents;
        // Comparing with the count at entry keeps a spurious wakeup from ending the wait. Events
        // from before the call do not count, so without a new one the full time passes.
        mEventCond.wait_for(l, std::chrono::milliseconds(ms), [&] { return mEvents != seen; });
    }

    bool prepared() {
        std::lock_guard<std::mutex> l(mLock);
        return mPhase == kPrepared;
    }
    uint64_t events() {
        std::lock_guard<std::mutex> l(mLock);
        return mEvents;
    }

    void violation(const std::string& what) {
        std::lock_guard<std::mutex> l(mLock);
        violation_l(what);
    }
    std::vector<std::string> violations() {
        std::lock_guard<std::mutex> l(mLock);
        return mViolations;
    }

private:
    // For callers that already hold mLock, which is not recursive; the others go through
    // violation().
    void violation_l(const std::string& what) { mViolations.push_back(what); }

    std::mutex mLock;
    std::condition_variable mEventCond;
    Phase mPhase = kIdle;
    bool mListenerAbsent = true;
    bool mBlind = true;  // events of this session were lost
    // Starts at 1 because idleSnapshot uses 0 for "not idle".
    uint64_t mEpoch = 1;
    int mResetsInFlight = 0;
    uint64_t mResetsBegun = 0;
    int64_t mSeekRequests = 0;
    int64_t mSeekCompletions = 0;
    uint64_t mEvents = 0;
    std::vector<std::string> mViolations;
};

// What the calls of one sequence share.
struct Context {
    Totals* totals;
    CallLog* log;
    Watchdog* dog;
    std::shared_ptr<Checker> checker;
    uint64_t sequence;
    int64_t startMs;
    int pipeFds[2] = {-1, -1};

    std::mutex displayLock;
    std::vector<sp<DisplayConsumer>> displays;

    sp<IGraphicBufferProducer> newSurface() {
        sp<IGraphicBufferProducer> producer;
        sp<DisplayConsumer> display = DisplayConsumer::create(DisplayConsumer::Options(), &producer);
        std::lock_guard<std::mutex> l(displayLock);
        // The player gets only the producer, so the list keeps the consumer alive until run()
        // stops it after the player's destruction. The lock is needed because both drivers and the
        // listeners' callbacks make surfaces.
        displays.push_back(display);
        return producer;
    }

    // Runs one call under the watchdog and logs it with its answer.
    template <typename F>
    auto call(const std::string& who, const std::string& what, F f) -> decltype(f()) {
        // The line is made before the call, so its time is the start of the call, while log lines
        // stand in order of the answers. A call that never returns leaves no log line; only the
        // watchdog's step names it.
        const std::string line = "seq " + std::to_string(sequence) + " " + who + " +" +
                                 std::to_string(nowMs() - startMs) + "ms " + what;
        Watchdog::Step step(*dog, line, kCallLimitMs);
        auto result = f();
        ++totals->calls;
        if (!isSuccess(result)) {
            ++totals->refused;
        }
        log->add(line + " -> " + describe(result));
        return result;
    }

    void expect(bool ok, const std::string& what) {
        if (!ok) {
            // Kept in the checker instead of ending the sequence: the driving goes on, and run()
            // reports the violations after the threads have been joined.
            checker->violation("seq " + std::to_string(sequence) + ": " + what);
        }
    }

private:
    // The overload matters as in describe: false taken as a status_t would equal OK and count as a
    // success.
    static bool isSuccess(status_t err) { return err == OK; }
    static bool isSuccess(bool b) { return b; }
};

// The embedder's operations that involve no lifecycle step (init, reset) and no waiting on the
// driver's side; the two threads and the listener share them. onLooper: called on "Ravlo Looper",
// where the operations that wait for the engine must be refused.
void randomOperation(Context& c, const sp<RavloWrapper>& w, Rng& rng, const std::string& who, bool onLooper);

class Listener : public RavloWrapperListener {
public:
    Listener(Context* context, const char* name, uint64_t seed) : mContext(context), mName(name), mRng(seed) {}
    // Only a weak reference, because the sequence keeps its listeners until the player is gone:
    // with a strong one here, run() would wait for that end without success. Set before the
    // listener is handed to the player, so it needs no lock.
    void setWrapper(const wp<RavloWrapper>& wrapper) { mWrapper = wrapper; }

    void notify(int msg, int ext1, int ext2, const Parcel* obj) override {
        Context& c = *mContext;
        ++c.totals->events;
        if (msg == MEDIA_PREPARED && obj != nullptr) {
            ++c.totals->prepared;
        }
        // The checker sees the event before any callback is made, so the callback's idle snapshot
        // already rests on the phase this event led to.
        c.checker->onEvent(msg, ext1, ext2, obj);
        c.log->add("seq " + std::to_string(c.sequence) + " " + mName + " +" + std::to_string(nowMs() - c.startMs) +
                   "ms event (" + std::to_string(msg) + ", " + std::to_string(ext1) + ", " + std::to_string(ext2) +
                   ") on " + threadName());
        // Sometimes the listener calls back, as embedders do.
        uint64_t seed;
        {
            // Events may come on more than one thread, so the shared generator is locked, but only
            // to draw a seed. The operation then uses a generator of its own, and another event
            // can be handled while it runs.
            std::lock_guard<std::mutex> l(mRngLock);
            if (!mRng.chance(0.15)) {
                return;
            }
            seed = static_cast<uint64_t>(mRng.range(0, std::numeric_limits<int64_t>::max()));
        }
        // Fails once the player is on its way out. If it succeeds and a driver drops the player
        // meanwhile, this may be the last reference, and the player is then destroyed on the
        // event's thread when notify returns.
        sp<RavloWrapper> w = mWrapper.promote();
        if (w == nullptr) {
            return;
        }
        Rng rng(seed);
        ++c.totals->listenerCalls;
        randomOperation(c, w, rng, mName, threadName() == "Ravlo Looper");
    }

private:
    Context* const mContext;
    const std::string mName;
    std::mutex mRngLock;
    Rng mRng;
    wp<RavloWrapper> mWrapper;
};

// One of a few region texts, or a Parcel that holds none.
void fillRegionText(Rng& rng, Parcel* p) {
    static const std::vector<std::string> texts = {
            "1000:2000:2\n2500:3000:6\n", "500:1500:8\n2000:3000:3\n", "", "garbage", "1:2", "-5:10:2\n",
            "99999999999:1:2\n", "0:4000:2\n", "3000:1000:2\n"};
    // The texts mix well-formed regions with a negative start, a reversed region (3000 to 1000), a
    // number beyond 32 bits and lines that are no region. Two cases leave out the text altogether.
    switch (rng.range(0, 5)) {
        case 0:
            return;  // empty
        case 1:
            p->writeInt32(7);
            return;
        default:
            p->writeString16(String16(rng.pick(texts).c_str()));
    }
}

// A list of background music: counts that match the items or not, bad descriptors, odd windows.
// Returns the descriptors to close after the call.
std::vector<int> fillMusicList(Rng& rng, Parcel* p) {
    static const std::vector<std::string> files = {fixture("audio_only.mp4"), fixture("av_baseline.mp4"),
                                                   fixture("README.md"), fixture("av_mono.mp4")};
    std::vector<int> fds;
    const int count = static_cast<int>(rng.range(-1, 3));
    // Mostly as many items as announced, with a count of -1 written as no items. Otherwise the two
    // are independent: a count of 3 with one item makes the reader run off the end of the Parcel,
    // a count of 0 with two leaves data unread.
    const int items = rng.chance(0.8) ? std::max(count, 0) : static_cast<int>(rng.range(0, 2));
    p->writeInt32(count);
    for (int i = 0; i < items; ++i) {
        int fd = -1;
        if (rng.chance(0.9)) {
            fd = open(rng.pick(files).c_str(), O_RDONLY | O_CLOEXEC);
            // A failed open is recorded too, so the caller must check for -1 before closing. The
            // descriptors stay open until the call has seen the list.
            fds.push_back(fd);
        }
        p->writeFileDescriptor(fd);
        const int64_t length = fd >= 0 ? lseek(fd, 0, SEEK_END) : 0;
        p->writeInt64(rng.chance(0.9) ? 0 : rng.range(-10, 5000));
        p->writeInt64(rng.chance(0.8) ? length : rng.range(-1, length + 10));
        p->writeInt32(static_cast<int32_t>(rng.chance(0.5) ? 0 : rng.range(-100, 4000)));
        p->writeInt32(static_cast<int32_t>(rng.chance(0.5) ? -1 : rng.range(-100, 8000)));
    }
    return fds;
}

void randomOperation(Context& c, const sp<RavloWrapper>& w, Rng& rng, const std::string& who, bool onLooper) {
    // Taken before the call and compared after it. The other thread may start a session meanwhile,
    // so an answer is held against IDLE only when IDLE lasted from here to the comparison.
    const uint64_t idle = c.checker->idleSnapshot();
    auto stillIdle = [&] { return c.checker->idleThroughout(idle); };
    auto refusedWhenIdle = [&](status_t err, const std::string& what) {
        if (err != INVALID_OPERATION && stillIdle()) {
            c.expect(false, what + " answered " + describe(err) + " in IDLE");
        }
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    // These refusals are required in every state, so they need no idle snapshot. The other
    // callbacks on the looper take the common draw below, where the same operations can come up
    // too.
    if (onLooper && rng.chance(0.4)) {
        // The operations that wait for the engine are refused on its looper instead of hanging.
        switch (rng.range(0, 5)) {
            case 0:
                // Made without mLifecycle and without a ticket: a refused reset changes neither
                // the phase nor the epoch, so the checker need not know of it.
                c.expect(c.call(who, "reset on the looper", [&] { return w->reset(); }) == INVALID_OPERATION,
                         "reset on the looper not refused");
                return;
            case 1:
                c.expect(c.call(who, "setVideoSurfaceTexture on the looper",
                                [&] { return w->setVideoSurfaceTexture(nullptr, 0); }) == INVALID_OPERATION,
                         "setVideoSurfaceTexture on the looper not refused");
                return;
            case 2: {
                VideoFrame* frame = nullptr;
                c.call(who, "getCurrentFrame on the looper", [&] {
                    // call() logs the bool, and the frame comes out through the capture. It
                    // belongs to the caller, so it is deleted even when its presence is the
                    // violation.
                    frame = w->getCurrentFrame(0);
                    return frame != nullptr;
                });
                c.expect(frame == nullptr, "getCurrentFrame on the looper answered a frame");
                delete frame;
                return;
            }
            case 3:
                c.expect(c.call(who, "setPlaybackEffect on the looper",
                                [&] { return w->setPlaybackEffect(RAVLO_EFFECT_BOUNCE, 0); }) == INVALID_OPERATION,
                         "setPlaybackEffect on the looper not refused");
                return;
            case 4: {
                AudioPlaybackRate rate;
                c.expect(c.call(who, "getPlaybackSettings on the looper",
                                [&] { return w->getPlaybackSettings(&rate); }) == INVALID_OPERATION,
                         "getPlaybackSettings on the looper not refused");
                return;
            }
            default: {
                AudioPlaybackRate rate(2.0f);
                c.expect(c.call(who, "setPlaybackSettings on the looper",
                                [&] { return w->setPlaybackSettings(rate); }) == INVALID_OPERATION,
                         "setPlaybackSettings on the looper not refused");
                return;
            }
        }
    }

    // Weighted: playing, seeking and direction changes come most often.
    static const std::vector<std::pair<int, int>> weights = {
            {0, 10}, {1, 6}, {2, 10}, {3, 2}, {4, 2}, {5, 1}, {6, 3}, {7, 3}, {8, 1}, {9, 2}, {10, 2},
            {11, 2}, {12, 1}, {13, 2}, {14, 2}, {15, 1}, {16, 2}, {17, 4}, {18, 2}, {19, 2}, {20, 1}, {21, 2}};
    int total = 0;
    for (const auto& e : weights) {
        total += e.second;
    }
    // The weights add up to 63, and the draw walks down the table: 20 is past op 0 (20 - 10 = 10)
    // and op 1 (10 - 6 = 4), and 4 is below the 10 of op 2, so it seeks. A new operation needs
    // both a weight and a case: without a weight it never runs, without a case it lands in the
    // default.
    int draw = static_cast<int>(rng.range(0, total - 1));
    int op = 0;
    for (const auto& e : weights) {
        if (draw < e.second) {
            op = e.first;
            break;
        }
        draw -= e.second;
    }
    switch (op) {
        case 0:
            refusedWhenIdle(c.call(who, "start", [&] { return w->start(); }), "start");
            break;
        case 1:
            refusedWhenIdle(c.call(who, "pause", [&] { return w->pause(); }), "pause");
            break;
        case 2: {
            static const std::vector<int> badTypes = {-1, 5, 100, 101, 102};
            const bool valid = rng.chance(0.9);
            // Types 0 to 4 are the valid ones. The position is sometimes negative or far past the
            // end, and no particular answer is demanded for that.
            const int type = valid ? static_cast<int>(rng.range(0, 4)) : rng.pick(badTypes);
            const int msec = static_cast<int>(rng.chance(0.9) ? rng.range(0, 4500) : rng.range(-1000, 100000));
            const uint64_t ticket = c.checker->seekRequested();
            const status_t err = c.call(who, "seekTo(" + std::to_string(msec) + ", " + std::to_string(type) + ")",
                                        [&] { return w->seekTo(msec, static_cast<ravlo_seek_type>(type)); });
            if (err != OK) {
                c.checker->seekRefused(ticket);
            }
            // A bad type must give BAD_VALUE in every state, so the argument is judged before the
            // state. With a valid one INVALID_OPERATION is due in IDLE.
            if (!valid) {
                c.expect(err == BAD_VALUE, "seekTo with seek type " + std::to_string(type) + " not BAD_VALUE");
            } else {
                refusedWhenIdle(err, "seekTo");
            }
            break;
        }
        case 3: {
            Parcel text;
            fillRegionText(rng, &text);
            const int msec = static_cast<int>(rng.range(-100, 5000));
            // Taken as a seek request, since an accepted update may be followed by a completion;
            // without the ticket that completion would exceed the requests.
            const uint64_t ticket = c.checker->seekRequested();
            const status_t err = c.call(who, "updateRegionKVFData(" + std::to_string(msec) + ")",
                                        [&] { return w->updateRegionKVFData(msec, text); });
            if (err != OK) {
                c.checker->seekRefused(ticket);
            }
            refusedWhenIdle(err, "updateRegionKVFData");
            break;
        }
        case 4: {
            static const std::vector<int> indices = {0, 0, 0, 1, -1, 3};
            // Index 0 comes up in half of the draws; the others try a second surface and indices
            // out of place. The answer is not judged, but a hang is caught by the watchdog.
            const int index = rng.pick(indices);
            const bool none = rng.chance(0.2);
            sp<IGraphicBufferProducer> producer = none ? nullptr : c.newSurface();
            c.call(who, std::string("setVideoSurfaceTexture(") + (none ? "null" : "surface") + ", " +
                                std::to_string(index) + ")",
                   [&] { return w->setVideoSurfaceTexture(producer, index); });
            break;
        }
        case 5: {
            const int mode = static_cast<int>(rng.range(-1, 5));
            c.call(who, "setVideoScalingMode(" + std::to_string(mode) + ")", [&] { return w->setVideoScalingMode(mode); });
            break;
        }
        case 6: {
            const bool playing = c.call(who, "isPlaying", [&] { return w->isPlaying(); });
            // True is wrong only if the facade was IDLE all along; a start on the other thread can
            // make it right at any other time.
            c.expect(!playing || !stillIdle(), "isPlaying in IDLE");
            int msec = 0;
            if (rng.chance(0.1)) {
                c.expect(c.call(who, "getCurrentPosition(null)", [&] { return w->getCurrentPosition(nullptr); }) ==
                                 BAD_VALUE,
                         "getCurrentPosition(null) not BAD_VALUE");
            } else {
                c.call(who, "getCurrentPosition", [&] { return w->getCurrentPosition(&msec); });
            }
            break;
        }
        case 7: {
            int msec = 0;
            if (rng.chance(0.1)) {
                // The null pointer is judged before the state: BAD_VALUE is due even in IDLE,
                // where a valid pointer gives INVALID_OPERATION.
                c.expect(c.call(who, "getDuration(null)", [&] { return w->getDuration(nullptr); }) == BAD_VALUE,
                         "getDuration(null) not BAD_VALUE");
            } else {
                refusedWhenIdle(c.call(who, "getDuration", [&] { return w->getDuration(&msec); }), "getDuration");
            }
            break;
        }
        case 8: {
            Parcel request, reply;
            const int method = static_cast<int>(rng.range(0, 3));
            if (method > 0) {
                // Method 0 sends an empty request and method 3 the unknown number 77; 1 and 2 go
                // out as they are.
                request.writeInt32(method == 3 ? 77 : method);
                request.writeInt32(0);
            }
            // Writing leaves the position at the end, so without this the player would start
            // reading behind the data.
            request.setDataPosition(0);
            const bool noReply = rng.chance(0.2);
            c.call(who, "invoke(" + std::to_string(method) + (noReply ? ", null)" : ")"),
                   [&] { return w->invoke(request, noReply ? nullptr : &reply); });
            break;
        }
        case 9:
        case 10: {
            static const std::vector<int> keys = {KEY_PARAMETER_VIDEO_FRAME_RATE, HOVERING_TYPE,
                                                  KEY_PARAMETER_HDR_INDICATOR,    KEY_PARAMETER_HDR_ENABLE,
                                                  EXCLUDE_AUDIO_TRACK,            KEY_PARAMETER_FORCE_NORMAL_SPEED,
                                                  12345,                          -1};
            const int key = rng.pick(keys);
            if (op == 9) {
                Parcel request;
                // The value is drawn without regard to the key, so a key also meets a missing
                // value, a number where text is due, and the reverse.
                switch (rng.range(0, 3)) {
                    case 0:
                        break;
                    case 1:
                        request.writeInt32(static_cast<int32_t>(rng.range(-1, 2)));
                        break;
                    case 2:
                        request.writeCString(rng.chance(0.5) ? "1" : "0");
                        break;
                    default:
                        request.writeCString("x");
                }
                c.call(who, "setParameter(" + std::to_string(key) + ")", [&] { return w->setParameter(key, request); });
            } else {
                Parcel reply;
                const bool noReply = rng.chance(0.1);
                const status_t err = c.call(who, "getParameter(" + std::to_string(key) + (noReply ? ", null)" : ")"),
                                            [&] { return w->getParameter(key, noReply ? nullptr : &reply); });
                // Any error will do here, since the key may be unknown or the facade IDLE; only OK
                // without a place for the reply is wrong.
                c.expect(!noReply || err != OK, "getParameter(null) answered OK");
            }
            break;
        }
        case 11: {
            static const std::vector<size_t> indices = {0, 0, 1, 9};
            const size_t index = rng.pick(indices);
            VideoFrame* frame = nullptr;
            c.call(who, "getCurrentFrame(" + std::to_string(index) + ")", [&] {
                frame = w->getCurrentFrame(index);
                return frame != nullptr;
            });
            c.expect(frame == nullptr || !stillIdle(), "getCurrentFrame answered a frame in IDLE");
            delete frame;
            break;
        }
        case 12: {
            const int index = static_cast<int>(rng.range(-1, 1));
            // The edges are independent, so the rectangle can be reversed (left 300, right 20),
            // empty or partly negative. In IDLE even such a one must give INVALID_OPERATION: here
            // the state counts before the values.
            const int l = static_cast<int>(rng.range(-50, 400)), t = static_cast<int>(rng.range(-50, 300));
            const int r = static_cast<int>(rng.range(-50, 400)), b = static_cast<int>(rng.range(-50, 300));
            refusedWhenIdle(c.call(who,
                                   "setVideoCrop(" + std::to_string(index) + ", " + std::to_string(l) + ", " +
                                           std::to_string(t) + ", " + std::to_string(r) + ", " + std::to_string(b) +
                                           ")",
                                   [&] { return w->setVideoCrop(index, l, t, r, b); }),
                            "setVideoCrop");
            break;
        }
        case 13: {
            if (rng.chance(0.1)) {
                // On the looper the refusal of a wait comes first.
                const status_t err =
                        c.call(who, "getPlaybackSettings(null)", [&] { return w->getPlaybackSettings(nullptr); });
                c.expect(err == (onLooper ? INVALID_OPERATION : BAD_VALUE),
                         "getPlaybackSettings(null) answered " + describe(err));
            } else {
                AudioPlaybackRate rate;
                c.call(who, "getPlaybackSettings", [&] { return w->getPlaybackSettings(&rate); });
            }
            break;
        }
        case 14: {
            static const std::vector<float> speeds = {1.0f, 1.0f, 0.5f, 2.0f, 0.25f, 4.0f, 0.0f, -1.0f, 100.0f, nan};
            static const std::vector<float> pitches = {1.0f, 1.0f, 1.0f, 0.5f, 0.0f, nan};
            // Speeds and pitches include zero, negative, very large and NaN values. Which of them
            // are refused is left open; the call only has to return.
            AudioPlaybackRate rate(rng.pick(speeds), rng.pick(pitches));
            c.call(who, "setPlaybackSettings(" + std::to_string(rate.mSpeed) + ", " + std::to_string(rate.mPitch) + ")",
                   [&] { return w->setPlaybackSettings(rate); });
            break;
        }
        case 15: {
            static const std::vector<float> volumes = {0.0f, 0.5f, 1.0f, 1.0f, -1.0f, 2.0f, nan, inf};
            // NaN, infinity and values outside 0 to 1 are drawn as well, and in IDLE they too must
            // be answered with INVALID_OPERATION.
            const float l = rng.pick(volumes), r = rng.pick(volumes);
            refusedWhenIdle(c.call(who, "setVolume(" + std::to_string(l) + ", " + std::to_string(r) + ")",
                                   [&] { return w->setVolume(l, r); }),
                            "setVolume");
            break;
        }
        case 16: {
            const bool looping = rng.chance(0.5);
            refusedWhenIdle(c.call(who, std::string("setLooping(") + (looping ? "true)" : "false)"),
                                   [&] { return w->setLooping(looping); }),
                            "setLooping");
            c.call(who, "isLooping", [&] { return w->isLooping(); });
            break;
        }
        case 17: {
            static const std::vector<int> bad = {-1, 2, 99};
            const bool valid = rng.chance(0.9);
            const int direction = valid ? static_cast<int>(rng.range(0, 1)) : rng.pick(bad);
            const status_t err = c.call(who, "setPlaybackDirection(" + std::to_string(direction) + ")", [&] {
                return w->setPlaybackDirection(static_cast<ravlo_playback_direction>(direction));
            });
            if (!valid) {
                c.expect(err == BAD_VALUE, "setPlaybackDirection(" + std::to_string(direction) + ") not BAD_VALUE");
            } else {
                refusedWhenIdle(err, "setPlaybackDirection");
            }
            // The other thread may have set a direction in between, so the answer cannot be
            // compared with the one just set, only with the two possible values.
            const int now = w->getPlaybackDirection();
            c.expect(now == RAVLO_PLAYBACK_DIRECTION_FORWARD || now == RAVLO_PLAYBACK_DIRECTION_BACKWARD,
                     "getPlaybackDirection answered " + std::to_string(now));
            break;
        }
        case 18: {
            static const std::vector<int> bad = {-1, 4, 9};
            const bool valid = rng.chance(0.85);
            const int type = valid ? static_cast<int>(rng.range(0, 3)) : rng.pick(bad);
            const int msec = static_cast<int>(rng.range(-100, 4000));
            const status_t err =
                    c.call(who, "setPlaybackEffect(" + std::to_string(type) + ", " + std::to_string(msec) + ")",
                           [&] { return w->setPlaybackEffect(static_cast<ravlo_effect_type>(type), msec); });
            // Unlike getPlaybackSettings(null), a bad type is due BAD_VALUE on the looper too:
            // here the argument is judged before the wait is refused.
            if (!valid) {
                c.expect(err == BAD_VALUE, "setPlaybackEffect(" + std::to_string(type) + ") not BAD_VALUE");
            } else {
                refusedWhenIdle(err, "setPlaybackEffect");
            }
            const int effect = w->getPlaybackEffect();
            c.expect(effect >= RAVLO_EFFECT_NONE && effect <= RAVLO_EFFECT_BOUNCE,
                     "getPlaybackEffect answered " + std::to_string(effect));
            c.call(who, "isActiveEffectType", [&] { return w->isActiveEffectType(); });
            break;
        }
        case 19: {
            static const std::vector<int> edges = {-1, -1, 0, 500, 1500, 2200, 3000, 9999, -7};
            // Both ends come from one list, so the range can be reversed, empty (500 to 500), or
            // open at one side or both with -1.
            const int start = rng.pick(edges), end = rng.pick(edges);
            refusedWhenIdle(c.call(who, "setPlaybackRange(" + std::to_string(start) + ", " + std::to_string(end) + ")",
                                   [&] { return w->setPlaybackRange(start, end); }),
                            "setPlaybackRange");
            break;
        }
        case 20: {
            Parcel list;
            const std::vector<int> fds = fillMusicList(rng, &list);
            refusedWhenIdle(c.call(who, "setBackgroundMusic(" + std::to_string(fds.size()) + " files)",
                                   [&] { return w->setBackgroundMusic(list); }),
                            "setBackgroundMusic");
            // Closed whatever the answer was; a descriptor left open here would show up in the
            // census as one left behind by the player.
            for (int fd : fds) {
                if (fd >= 0) {
                    close(fd);
                }
            }
            break;
        }
        default:
            c.call(who, "getPlaybackDirection, getPlaybackEffect",
                   [&] { return w->getPlaybackDirection() >= 0 && w->getPlaybackEffect() >= 0; });
            break;
    }
}

// One player's life, driven from two threads.
class Sequence {
public:
    Sequence(Totals* totals, CallLog* log, Watchdog* dog, uint64_t index, uint64_t seed)
        : mSeed(seed), mRng(seed) {
        mContext.totals = totals;
        mContext.log = log;
        mContext.dog = dog;
        // A new checker for each sequence, so phase, epoch and violations start afresh with the
        // new player.
        mContext.checker = std::make_shared<Checker>();
        mContext.sequence = index;
        mContext.startMs = nowMs();
    }

    // Drives, destroys and checks; failures are reported through gtest.
    void run() {
        Context& c = mContext;
        ASSERT_EQ(0, pipe2(c.pipeFds, O_CLOEXEC));
        // Taken before the player, its surfaces and the driver threads exist, so whatever they
        // leave behind differs from it.
        const Census base = Census::take();

        sp<RavloWrapper> wrapper = new RavloWrapper;
        mWeak = wrapper;
        mListeners[0] = new Listener(&c, "listener A", mRng.range(0, 1 << 30));
        mListeners[1] = new Listener(&c, "listener B", mRng.range(0, 1 << 30));
        // Both listeners learn the player before either is set, because an event may call back at
        // once.
        for (const sp<Listener>& l : mListeners) {
            l->setWrapper(wrapper);
        }
        // One sequence in ten starts without a listener. The checker then keeps its initial
        // "absent" mark, and the events are lost until a driver sets one.
        if (mRng.chance(0.9)) {
            wrapper->setListener(mListeners[0]);
            c.checker->listenerChanged(false);
        }
        {
            std::lock_guard<std::mutex> l(mWrapperLock);
            mWrapper = wrapper;
        }
        // From here on mWrapper is the sequence's only lasting reference. With this one kept,
        // drop() on a driver thread could not end the player.
        wrapper.clear();

        const int64_t deadline = nowMs() + kSequenceWallMs;
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            // Seeds and numbers of operations are drawn before the threads run, so mRng stays with
            // the main thread and needs no lock. Each driver's choices follow from its own seed,
            // though the timing between the two still varies.
            const uint64_t seed = mRng.range(0, std::numeric_limits<int64_t>::max());
            const int ops = static_cast<int>(mRng.range(20, 200));
            threads.emplace_back([this, t, seed, ops, deadline] { drive(t, seed, ops, deadline); });
        }
        for (std::thread& t : threads) {
            t.join();
        }

        // The end: reset first or not, then the last reference goes.
        {
            // Null when a driver has already dropped the player. Otherwise w keeps it alive
            // through the reset and past drop(), up to the end of this block.
            sp<RavloWrapper> w = current();
            if (w != nullptr && mRng.chance(0.5)) {
                reset(w, "main");
            } else if (w != nullptr) {
                ++c.totals->destructions;
            }
            drop();
        }
        {
            Watchdog::Step step(*c.dog, "seq " + std::to_string(c.sequence) + " destruction", kTeardownLimitMs);
            // Other threads may still hold the player for a while, and displays, listeners and the
            // pipe must outlast it. Hence nothing below starts before promote() fails; the
            // watchdog ends a wait that does not.
            while (mWeak.promote() != nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        {
            std::lock_guard<std::mutex> l(c.displayLock);
            // Stopped only after the player can no longer draw to them, and before the census,
            // which would otherwise count what the displays hold.
            for (const sp<DisplayConsumer>& d : c.displays) {
                d->stop();
            }
            c.displays.clear();
        }
        mListeners[0].clear();
        mListeners[1].clear();
        // The write end stays open until now, so a read of the empty pipe meets neither data nor
        // an end of file while the player lives.
        close(c.pipeFds[0]);
        close(c.pipeFds[1]);

        const std::string left = Census::waitForBase(base, kTeardownLimitMs);
        EXPECT_EQ("", left) << "left over after the player's destruction; " << report();
        const std::vector<std::string> violations = c.checker->violations();
        // One broken rule often brings many violations, so only the first five are reported; they
        // stand in the order in which they were found.
        for (size_t i = 0; i < violations.size() && i < 5; ++i) {
            ADD_FAILURE() << violations[i] << "; " << report();
        }
        ++c.totals->sequences;
    }

    std::string report() const {
        // Sequence i of a run gets the run's seed plus i. Sequence 2 of seed 100 thus has 102, and
        // a run started with 102 has it as its first sequence.
        return "sequence " + std::to_string(mContext.sequence) + ", sequence seed " + std::to_string(mSeed) +
               " (RAVLO_STRESS_SEED=" + std::to_string(mSeed) + " RAVLO_STRESS_SECONDS=0 reruns it alone)";
    }

private:
    sp<RavloWrapper> current() {
        // Returns a strong reference, so a player dropped by the other thread lives until the
        // operation under way is over, and is then destroyed on the thread that lets go last.
        std::lock_guard<std::mutex> l(mWrapperLock);
        return mWrapper;
    }
    void drop() {
        // Declared outside the inner block, so it is released after the lock. The destructor can
        // take long, and under the lock it would hold up the other thread in current().
        sp<RavloWrapper> last;
        {
            std::lock_guard<std::mutex> l(mWrapperLock);
            last = mWrapper;
            mWrapper.clear();
        }
        // Dropped outside the lock: this may be the last reference.
    }

    void reset(const sp<RavloWrapper>& w, const std::string& who) {
        Checker& checker = *mContext.checker;
        // Shared, so that two resets can meet while init stays out. Held until afterReset has set
        // the phase: an init slipping in between would find the facade IDLE but the checker not.
        std::shared_lock<std::shared_mutex> lifecycle(checker.mLifecycle);
        const uint64_t ticket = checker.beforeReset();
        const status_t err = mContext.call(who, "reset", [&] { return w->reset(); });
        checker.afterReset(ticket, err);
        ++mContext.totals->resets;
    }

    // A recording, or an input that is not one; *closeAfter when the driver closes the descriptor once
    // init returned (the player keeps its own duplicates).
    int openInput(Rng& rng, int64_t* offset, int64_t* length, std::string* what, bool* closeAfter) {
        static const std::vector<std::string> recordings = {
                "av_baseline.mp4", "av_main_bframes.mp4", "av_faststart.mp4", "video_only.mp4",
                "audio_only.mp4",  "av_rotated90.mp4",    "av_mono.mp4",      "av_pasp.mp4",
                "slowmo.mp4",      "fastfirst.mp4",       "superslow.mp4"};
        *offset = 0;
        *closeAfter = true;
        // Three inputs in four are whole recordings. Of the other kinds, 10 has no case and also
        // leaves its recording unchanged.
        const int kind = rng.chance(0.75) ? 0 : static_cast<int>(rng.range(1, 10));
        std::string path = fixture(rng.pick(recordings));
        if (kind == 7) {
            path = fixture("README.md");
        } else if (kind == 8) {
            path = fixture("");
        } else if (kind == 9) {
            path = "/dev/zero";
        }
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const int64_t size = lseek(fd, 0, SEEK_END);
        // Duplicates of a descriptor share its position, so it is set back to the start after the
        // size was measured.
        lseek(fd, 0, SEEK_SET);
        *length = size;
        *what = path.substr(path.find_last_of('/') + 1);
        switch (kind) {
            case 1:
                *length = size / 2;
                *what += " (first half)";
                break;
            // Leaves out the first 4096 bytes and shortens the length to match, so the window
            // still ends with the file.
            case 2:
                *offset = 4096;
                *length = size - 4096;
                *what += " (from 4096)";
                break;
            // A length of zero or -1 with a good descriptor; init in IDLE must still answer OK.
            case 3:
                *length = rng.chance(0.5) ? 0 : -1;
                *what += " (length " + std::to_string(*length) + ")";
                break;
            case 4:
                *offset = -8;
                *what += " (offset -8)";
                break;
            case 5:
                // The recording is closed first, since fd is about to be overwritten and the
                // descriptor would be lost. The replacement was never opened here, so nobody may
                // close it afterwards.
                close(fd);
                fd = rng.chance(0.5) ? -1 : 1000000;
                *closeAfter = false;
                *what = "fd " + std::to_string(fd);
                break;
            case 6:
                close(fd);
                // The pipe belongs to the sequence and can serve several inits, so the driver must
                // not close it after init. The length promises 1048576 bytes that never come.
                fd = mContext.pipeFds[0];
                *closeAfter = false;
                *length = 1 << 20;
                *what = "an empty pipe";
                break;
            // A device has no size to measure, so the length is given outright: 10 << 20 is
            // 10485760 bytes of zeros.
            case 9:
                *length = 10 << 20;
                break;
            default:
                break;
        }
        return fd;
    }

    void init(const sp<RavloWrapper>& w, Rng& rng, const std::string& who) {
        Checker& checker = *mContext.checker;
        int64_t offset, length;
        std::string what;
        bool closeAfter;
        const int fd = openInput(rng, &offset, &length, &what, &closeAfter);
        status_t err;
        {
            // Exclusive from beforeInit to afterInit, so that no reset or second init changes the
            // state between the checker's look at it and the player's answer. Other operations go
            // on unhindered.
            std::unique_lock<std::shared_mutex> lifecycle(checker.mLifecycle);
            const bool idle = checker.beforeInit();
            err = mContext.call(who,
                                "init(" + what + ", " + std::to_string(offset) + ", " + std::to_string(length) + ")",
                                [&] { return w->init(fd, offset, length); });
            checker.afterInit(idle, err);
        }
        // Closed whether init succeeded or not, outside the lock. The invalid number and the pipe
        // are left alone.
        if (closeAfter && fd >= 0) {
            close(fd);
        }
        ++mContext.totals->inits;
    }

    void drive(int t, uint64_t seed, int ops, int64_t deadline) {
        Rng rng(seed);
        const std::string who = t == 0 ? "T0" : "T1";
        for (int i = 0; i < ops && nowMs() < deadline; ++i) {
            // Fetched anew for each operation and released after it, so a player dropped by the
            // other thread is not held beyond one round.
            sp<RavloWrapper> w = current();
            if (w == nullptr) {
                return;  // destroyed
            }
            // Timing: mostly back to back, sometimes a pause that lets playback run.
            const double gap = rng.range(0, 99);
            // Of 100 draws 50 go on at once, 35 wait up to 5 ms and 15 wait 5 to 60 ms.
            if (gap >= 85) {
                std::this_thread::sleep_for(std::chrono::milliseconds(rng.range(5, 60)));
            } else if (gap >= 50) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng.range(0, 5000)));
            }
            // Only shifts the odds and may be out of date by the time of the call, which is why
            // init and reset look at the state again under mLifecycle.
            const bool idle = mContext.checker->idleSnapshot() != 0;
            const int64_t draw = rng.range(0, 999);
            // The thresholds are per mille and cumulative. In IDLE init gets 30 %, so that
            // sessions start soon; otherwise 2.5 %, mostly to be refused. A draw of 40 is an init
            // in IDLE but a reset during a session.
            if (draw < (idle ? 300 : 25)) {
                if (rng.chance(0.3)) {
                    // A surface first, so that the video plays.
                    sp<IGraphicBufferProducer> producer = mContext.newSurface();
                    mContext.call(who, "setVideoSurfaceTexture(surface, 0)",
                                  [&] { return w->setVideoSurfaceTexture(producer, 0); });
                }
                init(w, rng, who);
            } else if (draw < (idle ? 320 : 60)) {
                reset(w, who);
            } else if (draw < (idle ? 322 : 64)) {
                mContext.log->add("seq " + std::to_string(mContext.sequence) + " " + who + " drops the player");
                ++mContext.totals->destructions;
                // The thread's own w still holds the player here, so it can end at the earliest
                // when this function returns. The other driver stops as soon as current() gives
                // null.
                drop();
                return;
            } else if (draw < (idle ? 340 : 130)) {
                mContext.checker->waitForEvent(rng.range(10, 400));
            } else if (draw < (idle ? 350 : 160)) {
                // Seven in ten set listener A, two B and one none. The explicit conversions give
                // the branches one common type with nullptr.
                const int which = static_cast<int>(rng.range(0, 9));
                sp<RavloWrapperListener> listener = which < 7   ? sp<RavloWrapperListener>(mListeners[0])
                                                    : which < 9 ? sp<RavloWrapperListener>(mListeners[1])
                                                                : nullptr;
                // The two marks enclose the call, and both are given the same flag: the first acts
                // only for null, the second only for a listener.
                mContext.checker->listenerChanging(listener == nullptr);
                mContext.call(who, std::string("setListener(") + (listener == nullptr ? "null)" : "listener)"),
                              [&] { return w->setListener(listener); });
                mContext.checker->listenerChanged(listener == nullptr);
            } else {
                randomOperation(mContext, w, rng, who, false);
            }
        }
    }

    const uint64_t mSeed;
    Rng mRng;
    Context mContext;
    std::mutex mWrapperLock;
    sp<RavloWrapper> mWrapper;  // null once dropped
    wp<RavloWrapper> mWeak;
    sp<Listener> mListeners[2];
};

// Runs sequences from seed on until the budget is spent (at least minSequences); prints the figures.
void runDriver(const Budget& budget, uint64_t minSequences) {
    if (getenv("RAVLO_LOG_LEVEL") == nullptr) {
        setMinLogPriority(ANDROID_LOG_FATAL);  // the refusals log plenty
    }
    Totals totals;
    CallLog log;
    // Atomic because the watchdog's callback may read it while the loop moves on. Like log and
    // budget it is declared before the watchdog, which refers to it.
    std::atomic<uint64_t> currentSeed{budget.seed};
    Watchdog dog([&] {
        return "seed " + std::to_string(budget.seed) + ", sequence seed " + std::to_string(currentSeed.load()) +
               "; the last calls:\n" + log.tail();
    });
    const int64_t start = nowMs();
    // minSequences holds even when the time is already spent. The time is looked at only between
    // sequences, so the last one always runs to its end.
    for (uint64_t i = 0; i < minSequences || nowMs() - start < budget.wallMs; ++i) {
        currentSeed = budget.seed + i;
        // Cleared so that a failure prints the calls of its own sequence; the totals go on
        // counting.
        log.clear();
        Sequence sequence(&totals, &log, &dog, i, budget.seed + i);
        sequence.run();
        // gtest keeps the failure for the whole test, so going on would blame every later sequence
        // too.
        if (::testing::Test::HasFailure()) {
            fprintf(stderr, "the last calls of the failing sequence:\n%s", log.tail().c_str());
            break;
        }
    }
    printf("random driver: %llu sequences, %llu calls (%llu from the listener, %llu refused or false), %llu "
           "events, %llu inits (%llu prepared), %llu resets, %llu destroyed without reset; seed %llu, %.1f s\n",
           (unsigned long long)totals.sequences, (unsigned long long)totals.calls,
           (unsigned long long)totals.listenerCalls, (unsigned long long)totals.refused,
           (unsigned long long)totals.events, (unsigned long long)totals.inits, (unsigned long long)totals.prepared,
           (unsigned long long)totals.resets, (unsigned long long)totals.destructions,
           (unsigned long long)budget.seed, (nowMs() - start) / 1000.0);
    // Guards against a driver that no longer gets any player to play. A single sequence may miss
    // MEDIA_PREPARED by chance, so it is exempt.
    if (minSequences > 1) {
        EXPECT_GT(totals.prepared.load(), 0u) << "no sequence reached MEDIA_PREPARED";
    }
}

TEST(RandomDriverTest, TwoThreadsDriveEveryOperationOverTheRealPipeline) {
    const Budget budget = Budget::fromEnvironment(4000, 20240601);
    // A long run is held by its time budget and needs only one sequence at least, which also lets
    // one seed be rerun alone; a short run makes three, so the check for MEDIA_PREPARED applies.
    runDriver(budget, budget.longRun ? 1 : 3);
}

}  // namespace
