// Sixteen players in one process at once, each on its own thread, display and recording (every
// recording has a picture size and a sound format of its own): they play, seek, step, turn, pause,
// loop, reset and are made anew for a bounded time. No player may see another's events or frames, every
// seek must complete, and the process must be back to its threads and descriptors at the end.
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <gui/DisplayConsumer.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "interface/RavloWrapper.h"
#include "stress/StressSupport.h"

using namespace android;
using namespace android::stress;

namespace {

constexpr int kPlayers = 16;
constexpr int64_t kWaitMs = 15000;       // for an event that must come (a loaded sanitizer build is slow)
constexpr int64_t kCallLimitMs = 30000;  // the watchdog's limit for any step

// What recording n holds (tests/stress/fixtures/make-players).
struct Format {
    int32_t width, height, sampleRate, channels;
    static Format of(int n) {
        static const int32_t rates[] = {44100, 48000, 32000, 22050};
        // Player 7, for instance, gets 96 + 112 = 208 by 64 + 32 = 96 pixels, 22050 Hz and two
        // channels. The width differs for each of the sixteen players (96 to 336), while rate and
        // channels repeat: players 1 and 5 both have 48000 Hz in stereo. The values must match the
        // recordings, or the listeners report their own tracks as foreign.
        return Format{96 + 16 * n, 64 + 16 * (n % 5), rates[n % 4], n % 3 == 0 ? 1 : 2};
    }
};

// One instance serves all the player threads, hence the atomics. It only feeds the closing
// printout; no check depends on it.
struct Totals {
    std::atomic<uint64_t> sessions{0};
    std::atomic<uint64_t> seeks{0};
    std::atomic<uint64_t> resets{0};
    std::atomic<uint64_t> recreated{0};
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> frames{0};
};

// One player's listener: keeps what the player must see and flags what belongs to another.
class Listener : public RavloWrapperListener {
public:
    explicit Listener(const Format& format) : mFormat(format) {}

    void notify(int msg, int ext1, int ext2, const Parcel* obj) override {
        std::lock_guard<std::mutex> l(mLock);
        ++mEvents;
        switch (msg) {
            case MEDIA_SET_VIDEO_SIZE:
                if (ext1 != mFormat.width || ext2 != mFormat.height) {
                    mForeign.push_back("video size " + std::to_string(ext1) + "x" + std::to_string(ext2));
                }
                break;
            case MEDIA_PREPARED:
                // checkTracks runs with mLock held and adds to mForeign directly; locking again
                // there would deadlock. An event without a parcel still counts as prepared, only
                // without a track check.
                if (obj != nullptr) {
                    checkTracks(*obj);
                }
                ++mPrepared;
                break;
            case MEDIA_SEEK_COMPLETE:
                ++mSeekCompletions;
                break;
            case MEDIA_ERROR:
                // An error is no cross-talk, but failures() reads this list, so it reaches the
                // report this way. mErrors is never set back: after one error every later waitFor
                // returns false at once.
                mForeign.push_back("MEDIA_ERROR " + std::to_string(ext2));
                ++mErrors;
                break;
            default:
                break;
        }
        mCond.notify_all();
    }

    // Waits until counter (one of the fields below, read under the lock) passes value.
    bool waitFor(const uint64_t Listener::*counter, uint64_t value) {
        std::unique_lock<std::mutex> l(mLock);
        // Callers read the counter before the call that causes the event, so an event that arrives
        // before that call returns still counts: with 4 completions before a seek, the fifth
        // satisfies the wait whenever it came. False means either a timeout or an error.
        return mCond.wait_for(l, std::chrono::milliseconds(kWaitMs),
                              [&] { return this->*counter > value || mErrors > 0; }) &&
               mErrors == 0;
    }
    uint64_t get(const uint64_t Listener::*counter) {
        std::lock_guard<std::mutex> l(mLock);
        return this->*counter;
    }
    std::vector<std::string> foreign() {
        std::lock_guard<std::mutex> l(mLock);
        return mForeign;
    }

    uint64_t mPrepared = 0;
    uint64_t mSeekCompletions = 0;
    uint64_t mErrors = 0;
    uint64_t mEvents = 0;

private:
    // The track information: count, then per track 2, the kind, the MIME type and the kind's values.
    void checkTracks(const Parcel& p) {
        p.setDataPosition(0);
        const int32_t count = p.readInt32();
        for (int32_t i = 0; i < count; ++i) {
            p.readInt32();
            const int32_t kind = p.readInt32();
            p.readString16();
            const int32_t a = p.readInt32(), b = p.readInt32();
            // A video track carries three values and any other kind two, so the frame rate must be
            // read, though unused, for the next track to start at its own first field.
            if (kind == 1) {
                p.readInt32();  // frame rate
                if (a != mFormat.width || b != mFormat.height) {
                    mForeign.push_back("video track " + std::to_string(a) + "x" + std::to_string(b));
                }
            } else if (a != mFormat.sampleRate || b != mFormat.channels) {
                mForeign.push_back("audio track " + std::to_string(a) + " Hz x" + std::to_string(b));
            }
        }
    }

    const Format mFormat;
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<std::string> mForeign;
};

// The main thread constructs the player and asks for failures(), the player's own thread executes
// run(). mFailures and mFramesShown have no lock, so failures() may be called only after that
// thread was joined.
class Player {
public:
    Player(int index, uint64_t seed, Totals* totals, CallLog* log, Watchdog* dog)
        : mIndex(index), mFormat(Format::of(index)), mRng(seed), mTotals(totals), mLog(log), mDog(dog) {
        char name[32];
        snprintf(name, sizeof(name), "player_%02d.mp4", index);
        mPath = ownFixture(name);
        DisplayConsumer::Options options;
        options.keepFrames = true;
        options.maxKeptFrames = 100000;
        mDisplay = DisplayConsumer::create(options, &mProducer);
        mListener = new Listener(mFormat);
    }

    // Plays until deadlineMs; failures go to the returned list.
    void run(int64_t deadlineMs) {
        // The deadline is looked at between sessions and between actions, not inside a wait, so a
        // player can run past it by the steps still under way.
        while (nowMs() < deadlineMs && mFailures.empty()) {
            session(deadlineMs);
        }
        // The last session may have ended by destroying the player, and then there is none to
        // reset.
        if (mPlayer != nullptr) {
            step("reset", [&] { return mPlayer->reset(); });
            destroy();
        }
        // The player is gone and the display stopped before the frames are read, so that a frame
        // still on its way does not arrive after the check.
        mDisplay->stop();
        checkFrames();
    }

    std::vector<std::string> failures() {
        std::vector<std::string> out = mFailures;
        for (const std::string& f : mListener->foreign()) {
            out.push_back("listener saw " + f);
        }
        // A player that did nothing would pass the other checks, so a run without a prepared event
        // or a shown frame is itself a failure.
        if (mListener->get(&Listener::mPrepared) == 0) {
            out.push_back("never prepared");
        }
        if (mFramesShown == 0) {
            out.push_back("no frame shown");
        }
        for (std::string& f : out) {
            f = "player " + std::to_string(mIndex) + ": " + f;
        }
        return out;
    }

private:
    template <typename F>
    status_t step(const std::string& what, F f) {
        const std::string line = "player " + std::to_string(mIndex) + " " + what;
        Watchdog::Step s(*mDog, line, kCallLimitMs);
        const status_t err = f();
        mLog->add(line + " -> " + std::to_string(err));
        // The shared log mixes the calls of all sixteen players; this one lets fail() show just
        // the calls that led to its failure.
        mOwnLog.add(line + " -> " + std::to_string(err));
        return err;
    }
    void fail(const std::string& what) { mFailures.push_back(what + "; its last calls:\n" + mOwnLog.tail()); }

    void destroy() {
        // Clearing mPlayer gives up only this reference, so the weak one watches for the real end.
        // promote() makes a strong reference for a moment: if that is the last one, the destructor
        // runs on this thread and the next round ends the loop. Only the watchdog limits the wait.
        wp<RavloWrapper> weak = mPlayer;
        mPlayer.clear();
        Watchdog::Step s(*mDog, "player " + std::to_string(mIndex) + " destruction", kCallLimitMs);
        while (weak.promote() != nullptr) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    void session(int64_t deadlineMs) {
        if (mPlayer == nullptr) {
            mPlayer = new RavloWrapper;
            mPlayer->setListener(mListener);
            // The surface stays across resets.
            step("setVideoSurfaceTexture", [&] { return mPlayer->setVideoSurfaceTexture(mProducer, 0); });
        }
        const int fd = open(mPath.c_str(), O_RDONLY | O_CLOEXEC);
        const int64_t length = lseek(fd, 0, SEEK_END);
        const uint64_t prepared = mListener->get(&Listener::mPrepared);
        // The answer is not looked at here: a refused init shows as a MEDIA_PREPARED that does not
        // come.
        step("init", [&] { return mPlayer->init(fd, 0, length); });
        close(fd);  // the player keeps its own duplicates
        if (!mListener->waitFor(&Listener::mPrepared, prepared)) {
            fail("no MEDIA_PREPARED");
            return;
        }
        ++mTotals->sessions;
        step("start", [&] { return mPlayer->start(); });

        const int actions = static_cast<int>(mRng.range(3, 12));
        for (int i = 0; i < actions && nowMs() < deadlineMs && mFailures.empty(); ++i) {
            act();
        }

        // Three sessions in ten end the player's life, and half of those skip the reset, so about
        // 15 in 100 end in a destruction without one. The others keep the player, which then goes
        // through init again.
        if (mRng.chance(0.3)) {
            ++mTotals->recreated;
            if (mRng.chance(0.5)) {
                step("reset", [&] { return mPlayer->reset(); });
            }
            destroy();
        } else {
            step("reset", [&] { return mPlayer->reset(); });
        }
        ++mTotals->resets;
    }

    void act() {
        switch (mRng.range(0, 6)) {
            case 0:
            case 1: {
                static const std::vector<int> types = {RAVLO_SEEK_VIDEO_FAST, RAVLO_SEEK_EXACT, RAVLO_SEEK_PREVIOUS_FRAME,
                                                       RAVLO_SEEK_NEXT_FRAME, RAVLO_SEEK_FAST};
                const int type = mRng.pick(types);
                const int msec = static_cast<int>(mRng.range(0, 2000));
                const uint64_t completions = mListener->get(&Listener::mSeekCompletions);
                // Only an accepted seek owes a completion; a refused one is neither counted nor
                // waited for. The wait follows at once, so a player does not ask for a second seek
                // while one is open.
                if (step("seekTo(" + std::to_string(msec) + ", " + std::to_string(type) + ")", [&] {
                        return mPlayer->seekTo(msec, static_cast<ravlo_seek_type>(type));
                    }) == OK) {
                    ++mTotals->seeks;
                    if (!mListener->waitFor(&Listener::mSeekCompletions, completions)) {
                        fail("seek to " + std::to_string(msec) + " (type " + std::to_string(type) +
                             ") did not complete");
                    }
                }
                break;
            }
            case 2:
                step(mPlayer->isPlaying() ? "pause" : "start",
                     [&] { return mPlayer->isPlaying() ? mPlayer->pause() : mPlayer->start(); });
                break;
            case 3: {
                const auto direction = mPlayer->getPlaybackDirection() == RAVLO_PLAYBACK_DIRECTION_FORWARD
                                               ? RAVLO_PLAYBACK_DIRECTION_BACKWARD
                                               : RAVLO_PLAYBACK_DIRECTION_FORWARD;
                step("setPlaybackDirection(" + std::to_string(direction) + ")",
                     [&] { return mPlayer->setPlaybackDirection(direction); });
                break;
            }
            case 4:
                step("setLooping", [&] { return mPlayer->setLooping(mRng.chance(0.5)); });
                break;
            default:
                std::this_thread::sleep_for(std::chrono::milliseconds(mRng.range(50, 300)));
                break;
        }
    }

    void checkFrames() {
        const std::vector<FrameRecord> frames = mDisplay->frames();
        mFramesShown = mDisplay->counters().shown;
        mTotals->frames += mFramesShown;
        size_t foreign = 0;
        for (const FrameRecord& f : frames) {
            if (!f.dropped && (f.width != static_cast<uint32_t>(mFormat.width) ||
                               f.height != static_cast<uint32_t>(mFormat.height))) {
                if (foreign++ == 0) {
                    fail("a frame of " + std::to_string(f.width) + "x" + std::to_string(f.height) + " on its display");
                }
            }
        }
    }

    const int mIndex;
    const Format mFormat;
    Rng mRng;
    Totals* const mTotals;
    CallLog* const mLog;
    Watchdog* const mDog;
    std::string mPath;
    sp<IGraphicBufferProducer> mProducer;
    sp<DisplayConsumer> mDisplay;
    sp<Listener> mListener;
    sp<RavloWrapper> mPlayer;
    std::vector<std::string> mFailures;
    CallLog mOwnLog{40};
    uint64_t mFramesShown = 0;
};

TEST(ManyPlayersTest, SixteenPlayersPlaySeekAndResetAtOnceWithoutCrossTalkOrLeaks) {
    if (getenv("RAVLO_LOG_LEVEL") == nullptr) {
        setMinLogPriority(ANDROID_LOG_FATAL);
    }
    const Budget budget = Budget::fromEnvironment(3000, 16016);
    CallLog log(400);
    // The callback reads budget and log by reference, so both are declared before the watchdog and
    // outlive it.
    Watchdog dog([&] { return "seed " + std::to_string(budget.seed) + "; the last calls:\n" + log.tail(); });
    Totals totals;
    // Taken after the watchdog exists and before any player: what the test itself holds belongs to
    // the base, and what the players leave behind does not.
    const Census base = Census::take();
    const int64_t start = nowMs();
    {
        // The inner block ends the players with their displays and listeners before the census is
        // compared; one scope further out they would still be alive then and count as left over.
        std::vector<std::unique_ptr<Player>> players;
        for (int i = 0; i < kPlayers; ++i) {
            // Runs with neighbouring seeds share no player seed: seed 10 gives 160 to 175, seed 11
            // gives 176 to 191.
            players.emplace_back(new Player(i, budget.seed * kPlayers + i, &totals, &log, &dog));
        }
        std::vector<std::thread> threads;
        const int64_t deadline = nowMs() + budget.wallMs;
        for (const auto& p : players) {
            threads.emplace_back([&p, deadline] { p->run(deadline); });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        for (const auto& p : players) {
            for (const std::string& f : p->failures()) {
                ADD_FAILURE() << f << " (seed " << budget.seed << ")";
            }
        }
    }
    EXPECT_EQ("", Census::waitForBase(base, kCallLimitMs)) << "left over after every player was destroyed";
    printf("many players: %d players, %llu sessions, %llu seeks, %llu resets, %llu made anew, %llu frames shown; "
           "seed %llu, %.1f s\n",
           kPlayers, (unsigned long long)totals.sessions, (unsigned long long)totals.seeks,
           (unsigned long long)totals.resets, (unsigned long long)totals.recreated, (unsigned long long)totals.frames,
           (unsigned long long)budget.seed, (nowMs() - start) / 1000.0);
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "the last calls:\n%s", log.tail().c_str());
    }
}

}  // namespace
