// The facade's state machine, driven as the engine drives it: EngineTap takes the engine's messages and
// the test calls the notify operations in place of a running pipeline.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <log/log_capture.h>
#include <utils/String16.h>

#include "facade/FacadeTestSupport.h"

#include <audio/AudioPlaybackRate.h>
#include <gui/VideoFrame.h>

using namespace android;

namespace {

// One-letter names keep the state table below short. RequestInState compares them with plain
// numbers, and an Outcome uses -1 for an unchanged state, so these values must stay distinct from
// -1.
constexpr int32_t I = RAVLO_STATE_IDLE;
constexpr int32_t N = RAVLO_STATE_INITIALIZING;
constexpr int32_t P = RAVLO_STATE_PREPARED;
constexpr int32_t S = RAVLO_STATE_STARTED;
constexpr int32_t U = RAVLO_STATE_PAUSED;
constexpr int32_t E = RAVLO_STATE_ERROR;
constexpr int32_t R = RAVLO_STATE_RESET_IN_PROGRESS;

// The keys of an engine seek message, {seekTimeUs, needNotify, seekType}; -2 for a missing one.
std::vector<int64_t> seekOf(const sp<AMessage>& msg) {
    // A find call leaves its variable alone when the key is absent, so -2 survives into the
    // result. -1 would be a poor marker here, since other messages carry it as a real value.
    int64_t us = -2;
    int32_t needNotify = -2, type = -2;
    msg->findInt64("seekTimeUs", &us);
    msg->findInt32("needNotify", &needNotify);
    msg->findInt32("seekType", &type);
    return {us, needNotify, type};
}

// The caller owns the returned parcel, and the tests put it into a unique_ptr at once. The read
// position is left behind the text, so updateRegionKVFData has to find the string without help
// from the caller.
Parcel* regionParcel(const char* text) {
    Parcel* p = new Parcel;
    p->writeString16(String16(text));
    return p;
}

// Each test gets a fresh facade in IDLE with a tap and a recording listener attached. Requests are
// posted to the engine's looper, so a test runs mRunner->barrier() before it counts messages.
// Listener events arrive within the notify call and can be checked straight away. Requests that
// wait for the engine's answer need no barrier either.
class WrapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        mWrapper = new RavloWrapper;
        // The tap goes on before the first request, so init and all that follows is recorded and
        // answered by it instead of being carried out by the engine.
        mTap.reset(new EngineTap(mWrapper));
        mRunner = LooperRunner::on(RavloWrapperTestPeer::looper(mWrapper));
        mListener = new RecordingListener;
        mWrapper->setListener(mListener);
        // A single zero is enough content: the tests ask just whether MEDIA_PREPARED carried a
        // parcel, not what is in it.
        mTrackInfo.writeInt32(0);
    }

    void TearDown() override {
        // This comes first. A thread still blocked in reset uses mWrapper, and destroying a
        // joinable std::thread ends the process.
        endReset();
        // The test's reference goes while the tap is still in place, so messages still queued do
        // not pass to the engine for want of a tap.
        mWrapper.clear();
        mTap.reset();
    }

    int32_t state() { return RavloWrapperTestPeer::state(mWrapper); }

    // Brings the fresh facade to s, then forgets what it took to get there.
    void toState(int32_t s) {
        // The steps are cumulative: each if takes the facade one stage further along IDLE,
        // INITIALIZING, PREPARED, STARTED, PAUSED, and stops where s is reached. The facade has to
        // be in IDLE on entry, as after SetUp or a finished reset. A failing ASSERT_ returns from
        // this helper, which is why it returns void.
        if (s != I) {
            ASSERT_EQ(OK, mWrapper->init(mFile.fd(), 0, mFile.length()));
        }
        // Every state but IDLE and INITIALIZING lies beyond preparation. The call stands in for
        // the engine, since the tap does not complete an init by itself.
        if (s == P || s == S || s == U || s == E || s == R) {
            mWrapper->notifyInitCompleted(OK, &mTrackInfo);
        }
        if (s == S || s == U || s == R) {
            ASSERT_EQ(OK, mWrapper->start());
        }
        // RESET_IN_PROGRESS is entered from PAUSED, so s == R goes through start and pause as
        // well.
        if (s == U || s == R) {
            ASSERT_EQ(OK, mWrapper->pause());
        }
        // ERROR is entered from PREPARED by a reported error, not by a failed init.
        // LateInitCompletionIsIgnored takes that other way.
        if (s == E) {
            mWrapper->notifyListener(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, -5, nullptr);
        }
        if (s == R) {
            startBlockedReset();
        }
        ASSERT_EQ(s, state());
        // Messages posted on the way may still be queued on the looper. Without the barrier they
        // would be recorded after the clear and counted as the test's own.
        mRunner->barrier();
        mTap->clear();
        mListener->clear();
    }

    // A reset that waits until endReset.
    void startBlockedReset() {
        // The tap has to be told before reset posts its message, otherwise it could answer at once
        // and the reset would not block.
        mTap->configure([](EngineTap::State& st) { st.answerReset = false; });
        mResetDone = false;
        // reset blocks its caller, so it gets a thread of its own. The result is stored before the
        // flag, so whoever sees mResetDone true can also read the final mResetResult.
        mResetThread = std::thread([this] {
            mResetResult = mWrapper->reset();
            mResetDone = true;
        });
        // By the time the tap has seen the message the facade is in RESET_IN_PROGRESS; callers
        // rely on this and check the state right after.
        ASSERT_TRUE(mTap->waitFor(Ravlo::kWhatReset));
    }

    void endReset() {
        // Not joinable means that no reset was started or that the test has joined it already, so
        // TearDown can call this after every test.
        if (!mResetThread.joinable()) {
            return;
        }
        // notifyResetComplete is fatal in a state such as STARTED, so it is sent just when the
        // reset is still waiting. If the test has completed the reset itself, the join below is
        // all that is left.
        if (state() == R) {
            mWrapper->notifyResetComplete();
        }
        mResetThread.join();
        // Later resets on the same facade are answered by the tap again and do not block.
        mTap->configure([](EngineTap::State& st) { st.answerReset = true; });
    }

    // Runs fn on "Ravlo Looper", as the engine would call.
    void onEngineLooper(std::function<void()> fn) { mRunner->run(std::move(fn)); }

    // Gives init a descriptor that can be opened and a length to go with it.
    TempFile mFile;
    Parcel mTrackInfo;
    sp<RavloWrapper> mWrapper;
    std::unique_ptr<EngineTap> mTap;
    sp<LooperRunner> mRunner;
    sp<RecordingListener> mListener;
    std::thread mResetThread;
    // Atomic because the test reads it while the reset thread may be writing it.
    std::atomic<bool> mResetDone{false};
    // Starts as an error, so that OK can come from nothing but a reset that returned OK.
    std::atomic<status_t> mResetResult{UNKNOWN_ERROR};
};

// --- The state table: every request in every state.

enum Request {
    kInit,
    kStart,
    kPause,
    kReset,
    kSeek,
    kRegion,
    kSurface,
    kDuration,
    kFrame,
    kCrop,
    kVolume,
    kLooping,
    kDirection,
    kEffect,
    kRange,
    kBackgroundMusic,
    kSetParameter,
    kGetParameter,
    kInvoke,
    kPosition,
    kGetSettings,
    kSetSettings,
    kScalingMode,
    kListener,
    kIsLooping,
};

const char* requestName(Request r) {
    // Indexed by the Request value, so the order must follow the enum: kRegion is 5 and "region"
    // is the sixth entry. A new request needs an entry in the same place. The strings become part
    // of test names, which gtest limits to letters, digits and underscores.
    static const char* names[] = {"init",      "start",  "pause",     "reset",   "seekTo",       "region",
                                  "surface",   "duration", "frame",   "crop",    "volume",       "looping",
                                  "direction", "effect", "range",     "bgm",     "setParameter", "getParameter",
                                  "invoke",    "position", "getSettings", "setSettings", "scalingMode",
                                  "listener",  "isLooping"};
    return names[r];
}

constexpr status_t kAnyStatus = 1;  // the status is the engine's, not the facade's

// What one request should do in one state. The last two fields have defaults, so rows that say
// nothing about the log give three values.
struct Outcome {
    status_t status;
    int message;         // the engine message posted, -1 none
    int32_t stateAfter;  // -1: unchanged
    // When set, the log is checked both ways: the text must appear if refused is true and must be
    // absent if it is false.
    const char* refusalLog = nullptr;
    bool refused = false;
};

// The model the facade is measured against, written apart from the facade's own code. It gives the
// outcome for a facade that toState has just brought to s, with no seek, effect or surface change
// under way; those cases have tests of their own further down.
Outcome expected(Request r, int32_t s) {
    // The states with a prepared session that is neither failed nor being torn down.
    const bool active = s == P || s == S || s == U;
    // Covers the requests that need a prepared session and leave the state as it is. A message of
    // -1 marks a request the facade serves without the engine, such as setVolume; when refused,
    // nothing is posted whatever message was given.
    auto activeOnly = [&](int message, const char* log) {
        return active ? Outcome{OK, message, -1, log, false} : Outcome{INVALID_OPERATION, -1, -1, log, true};
    };
    switch (r) {
        case kInit:
            // init ends in INITIALIZING, not PREPARED: going further takes notifyInitCompleted,
            // which RequestInState does not call after the request.
            return s == I ? Outcome{OK, Ravlo::kWhatInit, N} : Outcome{INVALID_OPERATION, -1, -1};
        case kStart:
            if (s == P || s == U) return {OK, Ravlo::kWhatStart, S};
            // A start while started succeeds but posts nothing, so the engine is not started
            // twice.
            if (s == S) return {OK, -1, -1};
            return {INVALID_OPERATION, -1, -1};
        case kPause:
            if (s == S) return {OK, Ravlo::kWhatPause, U};
            // Pausing what does not play is accepted without a message, and PREPARED stays
            // PREPARED instead of turning into PAUSED.
            if (s == P || s == U) return {OK, -1, -1};
            return {INVALID_OPERATION, -1, -1};
        case kReset:
            // Nothing to tear down in IDLE, so the engine is not asked. From INITIALIZING and
            // ERROR a reset does go through, as it does from the active states.
            if (s == I) return {OK, -1, -1};
            if (s == R) return {INVALID_OPERATION, -1, -1};
            // The tap answers the reset, and reset returns after that, so the state seen
            // afterwards is already IDLE.
            return {OK, Ravlo::kWhatReset, I};
        case kSeek:
            return activeOnly(Ravlo::kWhatSeek, "Attempt to perform seekTo in wrong state");
        case kRegion:
            return activeOnly(Ravlo::kWhatUpdateRegionKVFData, "Attempt to update region in wrong state");
        case kSurface:
            // A surface may be set before there is a file and even after an error. It is refused
            // just while an init or a reset is running.
            return (s == N || s == R) ? Outcome{INVALID_OPERATION, -1, -1} : Outcome{OK, Ravlo::kWhatSetVideoSurface, -1};
        case kDuration:
            return activeOnly(-1, "Attempt to call getDuration in wrong state");
        case kFrame: {
            Outcome o = activeOnly(Ravlo::kWhatGetCurrentFrame, "Attempt to perform getCurrentFrame in wrong state");
            // perform can report a missing frame as UNKNOWN_ERROR but cannot tell why it is
            // missing. A refusal is therefore recognised by the log and the absent message, not by
            // the status.
            o.status = kAnyStatus;
            return o;
        }
        case kCrop:
            return activeOnly(Ravlo::kWhatSetVideoZoom, "Attempt to perform setVideoCrop in wrong state");
        case kVolume:
            return activeOnly(-1, "Attempt to perform setVolume in wrong state");
        case kLooping:
            return activeOnly(Ravlo::kWhatSetLooping, "Attempt to perform setLooping in wrong state");
        case kDirection:
            return activeOnly(Ravlo::kWhatSetPlaybackDirection, "Attempt to perform setPlaybackDirection in wrong state");
        case kEffect:
            return activeOnly(Ravlo::kWhatSetPlaybackEffect, "Attempt to perform setPlaybackEffect in wrong state");
        case kRange:
            return activeOnly(Ravlo::kWhatSetPlaybackRange, "Attempt to perform setPlaybackRange in wrong state");
        case kBackgroundMusic:
            return activeOnly(Ravlo::kWhatSetBGM, "Attempt to perform setBackgroundMusic in wrong state");
        case kSetParameter:
            // ERROR is the one state that refuses. In the six others, IDLE and RESET_IN_PROGRESS
            // included, the message is posted and the error text must not be logged.
            return s == E ? Outcome{INVALID_OPERATION, -1, -1, "setParameter called in error state", true}
                          : Outcome{OK, Ravlo::kWhatSetHovering, -1, "setParameter called in error state", false};
        case kGetParameter:
            // Unlike setParameter, this is answered without a message to the engine.
            return s == E ? Outcome{INVALID_OPERATION, -1, -1, "getParameter called in error state", true}
                          : Outcome{OK, -1, -1, "getParameter called in error state", false};
        case kInvoke:
            return s == E ? Outcome{INVALID_OPERATION, -1, -1, "invoke called in error state", true}
                          : Outcome{OK, -1, -1, "invoke called in error state", false};
        case kPosition:
            // A position can be asked for in every state, even with no file; perform expects 0
            // from it here.
            return {OK, -1, -1};
        case kGetSettings:
            // Asked of the engine in every state, ERROR included; the answer comes from the tap.
            return {OK, Ravlo::kWhatGetPlaybackSettings, -1};
        case kSetSettings:
            return {OK, Ravlo::kWhatSetPlaybackSettings, -1};
        // Applied to the surface by the engine itself (none here), in any state.
        case kScalingMode:
        case kListener:
        case kIsLooping:
            return {OK, -1, -1};
    }
    // Every enumerator returns above. A new one without a case would end here with a zeroed
    // Outcome, whose message 0 differs from the -1 that means none.
    return {};
}

class StateTableTest : public WrapperTest, public ::testing::WithParamInterface<std::tuple<int32_t, Request>> {
protected:
    // Issues one request with valid arguments, so that a refusal can come from the state alone,
    // and reduces the result to a status. Values handed back through pointers are checked on the
    // spot.
    status_t perform(Request r) {
        Parcel parcel;
        parcel.writeInt32(0);
        // Writing moved the position past the value; it goes back to the start so that a reader
        // finds the zero.
        parcel.setDataPosition(0);
        switch (r) {
            case kInit: return mWrapper->init(mFile.fd(), 0, mFile.length());
            case kStart: return mWrapper->start();
            case kPause: return mWrapper->pause();
            case kReset: return mWrapper->reset();
            case kSeek: return mWrapper->seekTo(1000, RAVLO_SEEK_EXACT);
            case kRegion: {
                std::unique_ptr<Parcel> text(regionParcel("0,1000,1,2"));
                return mWrapper->updateRegionKVFData(1000, *text);
            }
            case kSurface: return mWrapper->setVideoSurfaceTexture(nullptr, 0);
            case kDuration: {
                // -7 is neither a valid duration nor the expected 0, so the check below proves
                // that the facade wrote the result even when it refused.
                int msec = -7;
                status_t err = mWrapper->getDuration(&msec);
                EXPECT_EQ(0, msec);  // no duration known, or refused
                return err;
            }
            case kFrame: {
                // The frame belongs to the caller, so the unique_ptr frees it.
                std::unique_ptr<VideoFrame> frame(mWrapper->getCurrentFrame(0));
                return frame != nullptr ? OK : UNKNOWN_ERROR;
            }
            case kCrop: return mWrapper->setVideoCrop(0, 1, 2, 3, 4);
            case kVolume: return mWrapper->setVolume(0.5f, 0.5f);
            case kLooping: return mWrapper->setLooping(true);
            case kDirection: return mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD);
            case kEffect: return mWrapper->setPlaybackEffect(RAVLO_EFFECT_SPEED_RAMP, 0);
            case kRange: return mWrapper->setPlaybackRange(0, 1000);
            case kBackgroundMusic: return mWrapper->setBackgroundMusic(parcel);
            case kSetParameter: return mWrapper->setParameter(HOVERING_TYPE, parcel);
            case kGetParameter: {
                Parcel reply;
                return mWrapper->getParameter(HOVERING_TYPE, &reply);
            }
            case kInvoke: {
                Parcel request, reply;
                // The first word selects the method and the second is its argument. InvokeMethods
                // below covers other methods and a request without words.
                request.writeInt32(2);
                request.writeInt32(0);
                request.setDataPosition(0);
                return mWrapper->invoke(request, &reply);
            }
            case kPosition: {
                int msec = -7;
                // toState has made no seek and there is no clock, so the last known position is 0
                // in all seven states.
                status_t err = mWrapper->getCurrentPosition(&msec);
                EXPECT_EQ(0, msec);
                return err;
            }
            case kGetSettings: {
                AudioPlaybackRate rate;
                return mWrapper->getPlaybackSettings(&rate);
            }
            case kSetSettings: return mWrapper->setPlaybackSettings(AudioPlaybackRate(1.5f, 1.0f, 0, 0));
            case kScalingMode: return mWrapper->setVideoScalingMode(2);
            case kListener: {
                // Another listener, then the test's again: both taken in every state.
                sp<RecordingListener> other = new RecordingListener;
                const status_t err = mWrapper->setListener(other);
                EXPECT_EQ(OK, mWrapper->setListener(mListener));
                return err;
            }
            case kIsLooping: {
                // The flag the last accepted setLooping left, whatever the state now.
                const bool before = mWrapper->isLooping();
                // toState does not turn looping on, so the flag must read false in each state.
                EXPECT_FALSE(before);
                return before ? UNKNOWN_ERROR : OK;
            }
        }
        return UNKNOWN_ERROR;
    }
};

// Runs 7 states by 25 requests, 175 cases. For start in PREPARED, expected gives OK, kWhatStart
// and STARTED; the tap must then hold that one message and the state must have moved. For start in
// ERROR it gives INVALID_OPERATION, no message and an unchanged state.
TEST_P(StateTableTest, RequestInState) {
    const int32_t s = std::get<0>(GetParam());
    const Request r = std::get<1>(GetParam());
    toState(s);
    const Outcome want = expected(r, s);

    // Opened after toState, so that lines logged on the way to s are not taken for a refusal of r.
    ScopedLogCapture logs;
    const status_t err = perform(r);
    // Lets the looper take up what the request posted; without it a message still in the queue
    // would pass for none.
    mRunner->barrier();

    if (want.status != kAnyStatus) {
        EXPECT_EQ(want.status, err);
    }
    const std::vector<uint32_t> codes = mTap->codes();
    if (want.message < 0) {
        EXPECT_TRUE(codes.empty()) << "first message " << (codes.empty() ? -1 : (int)codes[0]);
    } else {
        // Comparing the whole list also catches a second message posted beside the expected one.
        EXPECT_EQ(std::vector<uint32_t>{static_cast<uint32_t>(want.message)}, codes);
    }
    EXPECT_EQ(want.stateAfter < 0 ? s : want.stateAfter, state());
    if (want.refusalLog != nullptr) {
        EXPECT_EQ(want.refused, logs.contains(want.refusalLog)) << want.refusalLog;
    }
    // isPlaying has to agree with the state after every request, not just after start and pause.
    EXPECT_EQ(state() == S, mWrapper->isPlaying());
}

INSTANTIATE_TEST_SUITE_P(
        AllStates, StateTableTest,
        ::testing::Combine(::testing::Values(I, N, P, S, U, E, R),
                           ::testing::Values(kInit, kStart, kPause, kReset, kSeek, kRegion, kSurface, kDuration,
                                             kFrame, kCrop, kVolume, kLooping, kDirection, kEffect, kRange,
                                             kBackgroundMusic, kSetParameter, kGetParameter, kInvoke, kPosition,
                                             kGetSettings, kSetSettings, kScalingMode, kListener, kIsLooping)),
        [](const ::testing::TestParamInfo<std::tuple<int32_t, Request>>& info) {
            // Gives names such as Prepared_seekTo instead of a running number, so a failure names
            // its state and request. The names must be unique, which holds as each state and
            // request has its own text.
            const int32_t s = std::get<0>(info.param);
            const char* state = s == I ? "Idle" : s == N ? "Initializing" : s == P ? "Prepared" : s == S ? "Started"
                              : s == U ? "Paused" : s == E ? "Error" : "ResetInProgress";
            return std::string(state) + "_" + requestName(std::get<1>(info.param));
        });

// --- Initialisation.

TEST_F(WrapperTest, InitCompletionPreparesOrFails) {
    toState(N);
    // The completion is called directly on the test's thread; state and event are final when it
    // returns, so no barrier is needed.
    mWrapper->notifyInitCompleted(OK, &mTrackInfo);
    EXPECT_EQ(P, state());
    ASSERT_EQ(1u, mListener->count(MEDIA_PREPARED));
    EXPECT_TRUE(mListener->events()[0].hasParcel);

    // A failed initialisation.
    sp<RavloWrapper> other = new RavloWrapper;
    // mTap watches mWrapper alone, so a second facade needs a tap of its own before its first
    // request.
    EngineTap tap(other);
    sp<RecordingListener> listener = new RecordingListener;
    other->setListener(listener);
    ASSERT_EQ(OK, other->init(mFile.fd(), 0, mFile.length()));
    // The engine's status travels through unchanged: -5 arrives as ext2 of the error event, with
    // MEDIA_ERROR_UNKNOWN as ext1.
    other->notifyInitCompleted(-5, nullptr);
    EXPECT_EQ(E, RavloWrapperTestPeer::state(other));
    ASSERT_EQ(1u, listener->events().size());
    EXPECT_EQ(MEDIA_ERROR, listener->events()[0].msg);
    EXPECT_EQ(MEDIA_ERROR_UNKNOWN, listener->events()[0].ext1);
    EXPECT_EQ(-5, listener->events()[0].ext2);
}

TEST_F(WrapperTest, InitRefusedByTheEngineIsReportedThroughTheListener) {
    // A descriptor that cannot be opened: the engine refuses at once and posts nothing.
    EXPECT_EQ(OK, mWrapper->init(-1, 0, 100));
    mRunner->barrier();
    EXPECT_EQ(E, state());
    EXPECT_EQ(0u, mTap->count(Ravlo::kWhatInit));
    ASSERT_EQ(1u, mListener->events().size());
    EXPECT_EQ(MEDIA_ERROR, mListener->events()[0].msg);
    // The exact status is the engine's choice; the test asks just that it is not OK.
    EXPECT_NE(OK, mListener->events()[0].ext2);
}

TEST_F(WrapperTest, LateInitCompletionIsIgnored) {
    // IDLE and ERROR are two of the three states in which a late completion is ignored;
    // RESET_IN_PROGRESS is tested with the resets. In STARTED it is fatal, as the death test
    // shows.
    for (int32_t s : {I, E}) {
        SCOPED_TRACE(s);
        sp<RavloWrapper> w = new RavloWrapper;
        EngineTap tap(w);
        sp<RecordingListener> listener = new RecordingListener;
        w->setListener(listener);
        if (s == E) {
            w->init(mFile.fd(), 0, mFile.length());
            w->notifyInitCompleted(-5, nullptr);
            // Drops the MEDIA_ERROR of the failed init, so that the empty list below speaks for
            // the late completion alone.
            listener->clear();
        }
        w->notifyInitCompleted(OK, &mTrackInfo);
        EXPECT_EQ(s, RavloWrapperTestPeer::state(w));
        EXPECT_TRUE(listener->events().empty());
    }
}

// --- Seeks.

TEST_F(WrapperTest, SeekPositionsAreClampedAndConverted) {
    toState(U);
    // Ten seconds in microseconds, the upper bound that the cases below are clamped to.
    mWrapper->notifyDuration(10000000);
    // Positions go in as milliseconds and reach the engine as microseconds. -5 becomes 0, and
    // 12000 becomes the duration of 10000000. RAVLO_SEEK_VIDEO_FAST at 10000, exactly the
    // duration, stops one millisecond short at 9999000 and logs the same message.
    struct Case {
        int msec;
        ravlo_seek_type type;
        int64_t wantUs;
        const char* log;
    } cases[] = {
            {-5, RAVLO_SEEK_EXACT, 0, "Attempt to seek to invalid position: -5"},
            {1234, RAVLO_SEEK_FAST, 1234000, nullptr},
            {12000, RAVLO_SEEK_EXACT, 10000000, "Attempt to seek to past end of file"},
            {10000, RAVLO_SEEK_VIDEO_FAST, 9999000, "Attempt to seek to past end of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msec);
        mTap->clear();
        ScopedLogCapture logs;
        ASSERT_EQ(OK, mWrapper->seekTo(c.msec, c.type));
        mRunner->barrier();
        std::vector<sp<AMessage>> seeks = mTap->messages(Ravlo::kWhatSeek);
        ASSERT_EQ(1u, seeks.size());
        // needNotify is 1 for a seek the embedder asked for: the listener is to hear of its
        // completion. The seeks of a loop carry 0.
        EXPECT_EQ((std::vector<int64_t>{c.wantUs, 1, c.type}), seekOf(seeks[0]));
        if (c.log != nullptr) {
            EXPECT_TRUE(logs.contains(c.log));
        }
        // Paused: the position is the seek target, without asking the engine.
        int msec;
        EXPECT_EQ(OK, mWrapper->getCurrentPosition(&msec));
        // The facade rounds to the nearest millisecond, so 9999000 reads as 9999 and 10000000 as
        // 10000.
        EXPECT_EQ(static_cast<int>((c.wantUs + 500) / 1000), msec);
        // Ends the seek in flight. Otherwise the next case would be queued and the tap would see
        // no message.
        mWrapper->notifySeekComplete(c.wantUs);
    }
}

TEST_F(WrapperTest, SeekTypesOutsideThePublicOnesAreBadValues) {
    toState(S);
    // The cast lets values through that the enum does not offer, as a caller with a plain integer
    // might pass them.
    for (int type : {-1, 5, 100, 101, 102}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(BAD_VALUE, mWrapper->seekTo(1000, static_cast<ravlo_seek_type>(type)));
    }
    mRunner->barrier();
    EXPECT_EQ(0u, mTap->count(Ravlo::kWhatSeek));
    // The seek that follows is not queued behind anything.
    EXPECT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
    mRunner->barrier();
    EXPECT_EQ(1u, mTap->count(Ravlo::kWhatSeek));
}

TEST_F(WrapperTest, SeeksQueueOneDeepAndTheLatestWins) {
    toState(S);
    // The first seek goes out, the second is queued, and the third takes the second's place. The
    // 2000 ms seek is therefore never sent and gets no event of its own.
    ASSERT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
    ASSERT_EQ(OK, mWrapper->seekTo(2000, RAVLO_SEEK_EXACT));
    ASSERT_EQ(OK, mWrapper->seekTo(3000, RAVLO_SEEK_FAST));
    mRunner->barrier();
    ASSERT_EQ(1u, mTap->count(Ravlo::kWhatSeek));

    // The engine may land beside the target, here at 990000 for 1000000. A completion ends the
    // seek in flight whatever position it reports, and then sends the queued one.
    mWrapper->notifySeekComplete(990000);
    mRunner->barrier();
    std::vector<sp<AMessage>> seeks = mTap->messages(Ravlo::kWhatSeek);
    ASSERT_EQ(2u, seeks.size());
    EXPECT_EQ((std::vector<int64_t>{3000000, 1, RAVLO_SEEK_FAST}), seekOf(seeks[1]));
    EXPECT_EQ(1u, mListener->count(MEDIA_SEEK_COMPLETE));

    mWrapper->notifySeekComplete(2980000);
    mRunner->barrier();
    EXPECT_EQ(2u, mTap->count(Ravlo::kWhatSeek));
    // Three requests give two events, one for each seek that reached the engine.
    EXPECT_EQ(2u, mListener->count(MEDIA_SEEK_COMPLETE));

    // Nothing in flight: the next seek goes to the engine at once.
    ASSERT_EQ(OK, mWrapper->seekTo(500, RAVLO_SEEK_EXACT));
    mRunner->barrier();
    EXPECT_EQ(3u, mTap->count(Ravlo::kWhatSeek));
}

TEST_F(WrapperTest, QueuedSeekEqualToTheOneInFlightIsDropped) {
    toState(S);
    ASSERT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
    // Queued like any other seek: the comparison with the one in flight is made when that one
    // completes.
    ASSERT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
    ScopedLogCapture logs;
    mWrapper->notifySeekComplete(1000000);
    mRunner->barrier();
    EXPECT_TRUE(logs.contains("pending seek time and current seek time are same"));
    EXPECT_EQ(1u, mTap->count(Ravlo::kWhatSeek));
    EXPECT_EQ(1u, mListener->count(MEDIA_SEEK_COMPLETE));
    // A same time with another type is not the same seek.
    ASSERT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
    ASSERT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_FAST));
    mWrapper->notifySeekComplete(1000000);
    mRunner->barrier();
    // One seek from the first half, then the exact one and the fast one queued behind it, which
    // goes out because its type differs.
    EXPECT_EQ(3u, mTap->count(Ravlo::kWhatSeek));
}

TEST_F(WrapperTest, CurrentFrameIsRefusedWhileASeekIsInFlight) {
    toState(U);
    // The tap does not complete seeks, so this one stays in flight until the test ends.
    ASSERT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
    ScopedLogCapture logs;
    // Refused at once with a null frame instead of waiting for the seek, and the engine is not
    // asked.
    EXPECT_EQ(nullptr, mWrapper->getCurrentFrame(0));
    mRunner->barrier();
    EXPECT_TRUE(logs.contains("Seek in progress, do not getCurrentFrame"));
    EXPECT_EQ(0u, mTap->count(Ravlo::kWhatGetCurrentFrame));
}

// --- Effects and refusals.

TEST_F(WrapperTest, ActiveEffectRefusesSeeksAndDirectionChanges) {
    toState(S);
    // The start is given in milliseconds and sent in microseconds: 2000 becomes 2000000.
    ASSERT_EQ(OK, mWrapper->setPlaybackEffect(RAVLO_EFFECT_BOUNCE, 2000));
    mRunner->barrier();
    std::vector<sp<AMessage>> effects = mTap->messages(Ravlo::kWhatSetPlaybackEffect);
    ASSERT_EQ(1u, effects.size());
    int32_t type;
    int64_t startUs;
    ASSERT_TRUE(effects[0]->findInt32("effecttype", &type));
    ASSERT_TRUE(effects[0]->findInt64("startTimeUs", &startUs));
    EXPECT_EQ(RAVLO_EFFECT_BOUNCE, type);
    EXPECT_EQ(2000000, startUs);
    EXPECT_EQ(RAVLO_EFFECT_BOUNCE, mWrapper->getPlaybackEffect());
    EXPECT_TRUE(mWrapper->isActiveEffectType());

    ScopedLogCapture logs;
    // Both requests would be accepted in STARTED; the active effect alone is the reason for
    // refusing them.
    EXPECT_EQ(INVALID_OPERATION, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
    EXPECT_EQ(INVALID_OPERATION, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    mRunner->barrier();
    EXPECT_TRUE(logs.contains("Denied seek, because of active effect type"));
    EXPECT_TRUE(logs.contains("Denied direction, because of active effect type"));
    EXPECT_EQ(0u, mTap->count(Ravlo::kWhatSeek));
    EXPECT_EQ(0u, mTap->count(Ravlo::kWhatSetPlaybackDirection));
    // No seek is left in flight: capture is not refused for a seek.
    mWrapper->getCurrentFrame(0);
    mRunner->barrier();
    EXPECT_EQ(1u, mTap->count(Ravlo::kWhatGetCurrentFrame));

    // Cancelling the effect lets seeks through again.
    ASSERT_EQ(OK, mWrapper->setPlaybackEffect(RAVLO_EFFECT_NONE, 0));
    // No barrier is needed before this check, because setPlaybackEffect returns after the engine
    // has answered.
    EXPECT_FALSE(mWrapper->isActiveEffectType());
    EXPECT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
}

TEST_F(WrapperTest, EffectRefusedByTheEngineIsReportedAndLeavesTheTypeAlone) {
    toState(S);
    // The tap will answer the effect request with this status, and the facade has to pass it on to
    // the caller.
    mTap->configure([](EngineTap::State& st) { st.effectErr = INVALID_OPERATION; });
    EXPECT_EQ(INVALID_OPERATION, mWrapper->setPlaybackEffect(RAVLO_EFFECT_SPEED_RAMP, -50));
    // The type is taken over when the engine accepts, not when the request is made. Had it been
    // kept, the seek at the end of this test would be denied.
    EXPECT_EQ(RAVLO_EFFECT_NONE, mWrapper->getPlaybackEffect());
    std::vector<sp<AMessage>> effects = mTap->messages(Ravlo::kWhatSetPlaybackEffect);
    ASSERT_EQ(1u, effects.size());
    int64_t startUs;
    ASSERT_TRUE(effects[0]->findInt64("startTimeUs", &startUs));
    EXPECT_EQ(0, startUs);  // a negative start is clamped
    EXPECT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
}

TEST_F(WrapperTest, BadDirectionAndEffectValues) {
    // A valid value is refused in IDLE with INVALID_OPERATION. BAD_VALUE in both states shows that
    // the value is checked before the state.
    for (int32_t s : {I, S}) {
        SCOPED_TRACE(s);
        sp<RavloWrapper> w = new RavloWrapper;
        EngineTap tap(w);
        if (s == S) {
            w->init(mFile.fd(), 0, mFile.length());
            w->notifyInitCompleted(OK, &mTrackInfo);
            w->start();
            // The tap answers them: the engine must not take init up once the tap has gone.
            ASSERT_TRUE(tap.waitFor(Ravlo::kWhatStart));
        }
        for (int v : {-1, 2, 100}) {
            EXPECT_EQ(BAD_VALUE, w->setPlaybackDirection(static_cast<ravlo_playback_direction>(v))) << v;
        }
        for (int v : {-1, 4, 100}) {
            EXPECT_EQ(BAD_VALUE, w->setPlaybackEffect(static_cast<ravlo_effect_type>(v), 0)) << v;
        }
        // The refused values must leave the stored direction and effect as they were at the start.
        EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, w->getPlaybackDirection());
        EXPECT_EQ(RAVLO_EFFECT_NONE, w->getPlaybackEffect());
    }
}

// --- Direction changes and region updates.

TEST_F(WrapperTest, DirectionChangesQueueOneDeep) {
    toState(S);
    // Asking for the current direction with no change in flight succeeds without a message.
    ASSERT_EQ(OK, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_FORWARD));  // already forward
    mRunner->barrier();
    EXPECT_EQ(0u, mTap->count(Ravlo::kWhatSetPlaybackDirection));

    ASSERT_EQ(OK, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    // The getter gives the direction asked for, before the engine has reported the change
    // complete.
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, mWrapper->getPlaybackDirection());
    // With a change in flight even the same direction is queued; the completion below finds it
    // equal and drops it.
    ASSERT_EQ(OK, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    mRunner->barrier();
    ASSERT_EQ(1u, mTap->count(Ravlo::kWhatSetPlaybackDirection));
    int32_t direction, needNotify;
    sp<AMessage> first = mTap->messages(Ravlo::kWhatSetPlaybackDirection)[0];
    ASSERT_TRUE(first->findInt32("direction", &direction));
    ASSERT_TRUE(first->findInt32("needNotify", &needNotify));
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, direction);
    EXPECT_EQ(1, needNotify);

    // The same direction queued behind itself ends with the change.
    mWrapper->notifyDirectionComplete(RAVLO_PLAYBACK_DIRECTION_BACKWARD);
    mRunner->barrier();
    EXPECT_EQ(1u, mTap->count(Ravlo::kWhatSetPlaybackDirection));

    // Forward, then backward, then forward again while the first is in flight: the latest wins.
    ASSERT_EQ(OK, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_FORWARD));
    ASSERT_EQ(OK, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    ASSERT_EQ(OK, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_FORWARD));
    mWrapper->notifyDirectionComplete(RAVLO_PLAYBACK_DIRECTION_FORWARD);
    mRunner->barrier();
    // One change from before and the forward one. The backward request was replaced while queued,
    // and the forward request that replaced it equals the change just completed, so neither was
    // sent.
    EXPECT_EQ(2u, mTap->count(Ravlo::kWhatSetPlaybackDirection));
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, mWrapper->getPlaybackDirection());

    ASSERT_EQ(OK, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    ASSERT_EQ(OK, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_FORWARD));
    mWrapper->notifyDirectionComplete(RAVLO_PLAYBACK_DIRECTION_BACKWARD);
    mRunner->barrier();
    std::vector<sp<AMessage>> changes = mTap->messages(Ravlo::kWhatSetPlaybackDirection);
    // Backward is the third change and forward, queued behind it, the fourth. They differ, so the
    // completion sends the queued one.
    ASSERT_EQ(4u, changes.size());
    ASSERT_TRUE(changes[3]->findInt32("direction", &direction));
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, direction);
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, mWrapper->getPlaybackDirection());
    // Ends the fourth change with nothing queued, so the backward request that follows goes out at
    // once as the fifth.
    mWrapper->notifyDirectionComplete(RAVLO_PLAYBACK_DIRECTION_FORWARD);
    ASSERT_EQ(OK, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    mRunner->barrier();
    EXPECT_EQ(5u, mTap->count(Ravlo::kWhatSetPlaybackDirection));
}

TEST_F(WrapperTest, RegionUpdatesQueueOneDeep) {
    toState(S);
    std::unique_ptr<Parcel> a(regionParcel("region-a")), b(regionParcel("region-b")), c(regionParcel("region-c"));
    // Same scheme as for seeks: a is sent, b is queued, and c replaces b before a is done.
    ASSERT_EQ(OK, mWrapper->updateRegionKVFData(1000, *a));
    ASSERT_EQ(OK, mWrapper->updateRegionKVFData(2000, *b));
    ASSERT_EQ(OK, mWrapper->updateRegionKVFData(3000, *c));
    mRunner->barrier();
    std::vector<sp<AMessage>> updates = mTap->messages(Ravlo::kWhatUpdateRegionKVFData);
    ASSERT_EQ(1u, updates.size());
    AString text;
    int64_t us;
    ASSERT_TRUE(updates[0]->findString("kvfdata", &text));
    ASSERT_TRUE(updates[0]->findInt64("updatePositionUs", &us));
    EXPECT_STREQ("region-a", text.c_str());
    EXPECT_EQ(1000000, us);

    // The completion of a sends c. The text and the position must both be those of c, as they are
    // queued as a pair.
    mWrapper->notifyRegionUpdated(1000000);
    mRunner->barrier();
    updates = mTap->messages(Ravlo::kWhatUpdateRegionKVFData);
    ASSERT_EQ(2u, updates.size());
    ASSERT_TRUE(updates[1]->findString("kvfdata", &text));
    ASSERT_TRUE(updates[1]->findInt64("updatePositionUs", &us));
    EXPECT_STREQ("region-c", text.c_str());
    EXPECT_EQ(3000000, us);

    mWrapper->notifyRegionUpdated(3000000);
    mRunner->barrier();
    EXPECT_EQ(2u, mTap->count(Ravlo::kWhatUpdateRegionKVFData));
    EXPECT_TRUE(mListener->events().empty());  // a region update has no event of its own
}

TEST_F(WrapperTest, RegionUpdateAnswersTheSeeksItOvertakes) {
    toState(S);
    // One seek is in flight and one queued when the region update arrives.
    ASSERT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
    ASSERT_EQ(OK, mWrapper->seekTo(2000, RAVLO_SEEK_EXACT));
    std::unique_ptr<Parcel> text(regionParcel("r"));
    ASSERT_EQ(OK, mWrapper->updateRegionKVFData(500, *text));
    // One event answers both seeks, and it is raised within updateRegionKVFData itself.
    EXPECT_EQ(1u, mListener->count(MEDIA_SEEK_COMPLETE));
    // Both seeks are forgotten: the next seek goes out at once.
    ASSERT_EQ(OK, mWrapper->seekTo(4000, RAVLO_SEEK_EXACT));
    mRunner->barrier();
    // The seeks to 1000 and 4000. The queued one to 2000 was dropped and does not follow later.
    EXPECT_EQ(2u, mTap->count(Ravlo::kWhatSeek));
    // The old seek's completion still produces its event.
    mWrapper->notifySeekComplete(1000000);
    EXPECT_EQ(2u, mListener->count(MEDIA_SEEK_COMPLETE));
}

// --- End of playback and errors.

TEST_F(WrapperTest, PlaybackCompletePausesOrLoops) {
    toState(S);
    // The loops below need a known duration: it is where a backward pass starts and the limit for
    // the range edges.
    mWrapper->notifyDuration(8000000);
    // ext1 is the direction of the pass that ended. Looping is off, so the facade pauses itself
    // and passes the event on.
    onEngineLooper([&] { mWrapper->notifyListener(MEDIA_PLAYBACK_COMPLETE, 1, 0, nullptr); });
    mRunner->barrier();  // the pause reaches the engine's looper after the notification returns
    EXPECT_EQ(U, state());
    EXPECT_EQ(std::vector<uint32_t>{Ravlo::kWhatPause}, mTap->codes());
    ASSERT_EQ(1u, mListener->events().size());
    EXPECT_EQ(MEDIA_PLAYBACK_COMPLETE, mListener->events()[0].msg);
    EXPECT_EQ(1, mListener->events()[0].ext1);

    ASSERT_EQ(OK, mWrapper->start());
    ASSERT_EQ(OK, mWrapper->setLooping(true));
    EXPECT_TRUE(mWrapper->isLooping());
    mRunner->barrier();  // the start above is recorded before the cases clear the tap
    // In a range a pass starts at its edge, exactly; an edge that is none, or past the end, is the
    // file's own edge.
    constexpr int kNone = -2;  // no range given
    // Direction 1 starts again at the end and direction 0 at the start. With the range 1100 to
    // 2600 that is 2600000 or 1100000, exact. An end of 9000 lies past the 8000 ms file, so the
    // seek goes to 8000000, fast. Direction 7 is neither: no seek, but still a start.
    struct Case {
        int direction;
        int rangeStartMs, rangeEndMs;
        int64_t wantSeekUs;  // -1: no seek
        ravlo_seek_type wantType;
    } cases[] = {{1, kNone, kNone, 8000000, RAVLO_SEEK_FAST}, {0, kNone, kNone, 0, RAVLO_SEEK_FAST},
                 {7, kNone, kNone, -1, RAVLO_SEEK_FAST},      {1, 1100, 2600, 2600000, RAVLO_SEEK_EXACT},
                 {0, 1100, 2600, 1100000, RAVLO_SEEK_EXACT}, {1, 0, 9000, 8000000, RAVLO_SEEK_FAST},
                 {0, 0, 9000, 0, RAVLO_SEEK_FAST},            {1, -1, 3000, 3000000, RAVLO_SEEK_EXACT},
                 {0, -1, 3000, 0, RAVLO_SEEK_FAST},           {1, 500, -1, 8000000, RAVLO_SEEK_FAST}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << ", range " << c.rangeStartMs << " to "
                                        << c.rangeEndMs);
        // A range stays set once given, so the cases without one have to come first in the table.
        if (c.rangeStartMs != kNone) {
            ASSERT_EQ(OK, mWrapper->setPlaybackRange(c.rangeStartMs, c.rangeEndMs));
            mRunner->barrier();
        }
        mTap->clear();
        mListener->clear();
        onEngineLooper([&] { mWrapper->notifyListener(MEDIA_PLAYBACK_COMPLETE, c.direction, 0, nullptr); });
        mRunner->barrier();
        EXPECT_EQ(S, state());
        // A loop is not the end of playback for the embedder: the listener hears neither the
        // completion nor the seek.
        EXPECT_TRUE(mListener->events().empty());
        std::vector<sp<AMessage>> seeks = mTap->messages(Ravlo::kWhatSeek);
        ASSERT_EQ(c.wantSeekUs < 0 ? 0u : 1u, seeks.size());
        if (c.wantSeekUs >= 0) {
            // needNotify is 0 because nobody asked for this seek.
            EXPECT_EQ((std::vector<int64_t>{c.wantSeekUs, 0, c.wantType}), seekOf(seeks[0]));
        }
        EXPECT_EQ(1u, mTap->count(Ravlo::kWhatStart));
    }

    // Looping off changes only the facade's flag.
    mTap->clear();
    ASSERT_EQ(OK, mWrapper->setLooping(false));
    mRunner->barrier();
    EXPECT_FALSE(mWrapper->isLooping());
    EXPECT_EQ(0u, mTap->count(Ravlo::kWhatSetLooping));
    onEngineLooper([&] { mWrapper->notifyListener(MEDIA_PLAYBACK_COMPLETE, 0, 0, nullptr); });
    // The state changes within the notification, so it can be read here without a barrier; just
    // the pause message comes later.
    EXPECT_EQ(U, state());
}

TEST_F(WrapperTest, OnlyResetLeadsOutOfError) {
    toState(S);
    onEngineLooper([&] { mWrapper->notifyListener(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, -1004, nullptr); });
    EXPECT_EQ(E, state());
    ASSERT_EQ(1u, mListener->count(MEDIA_ERROR));
    // The engine's own error code reaches the listener unchanged as ext2.
    EXPECT_EQ(-1004, mListener->events()[0].ext2);

    // Playback complete in ERROR: still ERROR, no pause, no loop.
    ASSERT_EQ(INVALID_OPERATION, mWrapper->setLooping(true));
    onEngineLooper([&] { mWrapper->notifyListener(MEDIA_PLAYBACK_COMPLETE, 0, 0, nullptr); });
    mRunner->barrier();
    EXPECT_EQ(E, state());
    EXPECT_TRUE(mTap->codes().empty());
    EXPECT_EQ(INVALID_OPERATION, mWrapper->start());

    ASSERT_EQ(OK, mWrapper->reset());
    EXPECT_EQ(I, state());
}

// --- Reset.

TEST_F(WrapperTest, ResetBlocksUntilTheEngineHasTornDown) {
    toState(S);
    startBlockedReset();
    EXPECT_EQ(R, state());
    // Gives a reset that fails to wait the time to return. A slow machine cannot make the check
    // below fail wrongly; it can at most hide an early return.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(mResetDone);

    // Events of the session being torn down change nothing and post nothing.
    onEngineLooper([&] {
        mWrapper->notifyListener(MEDIA_PLAYBACK_COMPLETE, 0, 0, nullptr);
        mWrapper->notifyListener(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, -5, nullptr);
    });
    EXPECT_EQ(R, state());
    // The reset is still the one message: no pause for the completed playback, no start for a
    // loop.
    EXPECT_EQ(std::vector<uint32_t>{Ravlo::kWhatReset}, mTap->codes());
    EXPECT_TRUE(mListener->events().empty());
    // A second reset is refused and posts nothing.
    EXPECT_EQ(INVALID_OPERATION, mWrapper->reset());
    EXPECT_EQ(1u, mTap->count(Ravlo::kWhatReset));

    onEngineLooper([&] { mWrapper->notifyResetComplete(); });
    // Joined here, so endReset finds nothing left to do in TearDown.
    mResetThread.join();
    EXPECT_EQ(OK, mResetResult);
    EXPECT_EQ(I, state());
}

TEST_F(WrapperTest, ResetReturnsEveryRequestRecordToItsStart) {
    toState(S);
    // Gives each record a value that differs from its initial one, so that a record the reset
    // forgets shows up below.
    mWrapper->notifyDuration(9000000);
    ASSERT_EQ(OK, mWrapper->setPlaybackRange(1000, 2000));
    ASSERT_EQ(OK, mWrapper->setLooping(true));
    ASSERT_EQ(OK, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    ASSERT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
    ASSERT_EQ(OK, mWrapper->seekTo(2000, RAVLO_SEEK_EXACT));
    std::unique_ptr<Parcel> text(regionParcel("r"));
    ASSERT_EQ(OK, mWrapper->updateRegionKVFData(3000, *text));
    // The effect comes last: once it is active, the facade refuses seeks and direction changes.
    ASSERT_EQ(OK, mWrapper->setPlaybackEffect(RAVLO_EFFECT_SPEED_RAMP, 0));
    // The seek, direction and region requests are still uncompleted here. The reset has to forget
    // them, because no completion will come for them.
    ASSERT_EQ(OK, mWrapper->reset());
    EXPECT_EQ(I, state());
    EXPECT_FALSE(mWrapper->isLooping());
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, mWrapper->getPlaybackDirection());
    EXPECT_EQ(RAVLO_EFFECT_NONE, mWrapper->getPlaybackEffect());

    // The next session starts from nothing: no duration, nothing in flight, nothing queued.
    toState(S);
    int msec = -1;
    EXPECT_EQ(OK, mWrapper->getDuration(&msec));
    EXPECT_EQ(0, msec);
    ASSERT_EQ(OK, mWrapper->seekTo(1000, RAVLO_SEEK_EXACT));
    ASSERT_EQ(OK, mWrapper->updateRegionKVFData(1000, *text));
    ASSERT_EQ(OK, mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    mRunner->barrier();
    // One message for each of the three requests shows that none was queued behind something left
    // from the old session.
    EXPECT_EQ(1u, mTap->count(Ravlo::kWhatSeek));
    EXPECT_EQ(1u, mTap->count(Ravlo::kWhatUpdateRegionKVFData));
    EXPECT_EQ(1u, mTap->count(Ravlo::kWhatSetPlaybackDirection));
    // The old session's queued seek is gone: completing the new one starts nothing.
    mWrapper->notifySeekComplete(1000000);
    mRunner->barrier();
    EXPECT_EQ(1u, mTap->count(Ravlo::kWhatSeek));
    // Nor its range: a loop starts again at the file's start.
    ASSERT_EQ(OK, mWrapper->setLooping(true));
    mRunner->barrier();
    mTap->clear();
    onEngineLooper([&] { mWrapper->notifyListener(MEDIA_PLAYBACK_COMPLETE, 0, 0, nullptr); });
    mRunner->barrier();
    const std::vector<sp<AMessage>> seeks = mTap->messages(Ravlo::kWhatSeek);
    ASSERT_EQ(1u, seeks.size());
    // With the old range of 1000 to 2000 this would be an exact seek to 1000000.
    EXPECT_EQ((std::vector<int64_t>{0, 0, RAVLO_SEEK_FAST}), seekOf(seeks[0]));
}

TEST_F(WrapperTest, ResetDuringInitialisationReleasesAWaitingEmbedderFirst) {
    toState(N);
    mTap->configure([](EngineTap::State& st) { st.answerReset = false; });
    // The initial values differ from those expected, so the checks fail if the callback did not
    // run.
    std::atomic<int32_t> stateSeen{-1};
    std::atomic<status_t> startSeen{OK};
    // Runs on the reset thread, inside reset. As it calls back into the facade, the listener must
    // be notified without a lock that start would need.
    mListener->onNotify = [&](const RecordingListener::Event& e) {
        if (e.msg == MEDIA_PREPARED) {
            stateSeen = state();
            startSeen = mWrapper->start();  // the embedder reacts to preparation
        }
    };
    mResetThread = std::thread([this] { mResetResult = mWrapper->reset(); });
    ASSERT_TRUE(mTap->waitFor(Ravlo::kWhatReset));
    // The event was there before the reset message reached the tap, so an embedder waiting for
    // preparation is released first. It carries no track info, which tells it from a real
    // preparation.
    ASSERT_EQ(1u, mListener->count(MEDIA_PREPARED));
    EXPECT_FALSE(mListener->events()[0].hasParcel);
    // The state has already changed when the listener runs, so the start it attempts is refused
    // and posts nothing.
    EXPECT_EQ(R, stateSeen);
    EXPECT_EQ(INVALID_OPERATION, startSeen);
    EXPECT_EQ(0u, mTap->count(Ravlo::kWhatStart));

    // The engine's late init completion, during and after the reset, is ignored.
    mWrapper->notifyInitCompleted(OK, &mTrackInfo);
    EXPECT_EQ(R, state());
    mWrapper->notifyResetComplete();
    mResetThread.join();
    // The second late completion meets IDLE instead of RESET_IN_PROGRESS and must not prepare a
    // facade that has been reset.
    mWrapper->notifyInitCompleted(OK, &mTrackInfo);
    EXPECT_EQ(I, state());
    EXPECT_EQ(1u, mListener->events().size());
}

// --- Surface changes.

TEST_F(WrapperTest, SurfaceChangeBlocksUntilAnsweredAndOneIsInFlight) {
    toState(P);
    // Leaves the caller waiting until the test sends notifySetSurfaceComplete itself.
    mTap->configure([](EngineTap::State& st) { st.answerSurface = false; });
    std::atomic<status_t> result{UNKNOWN_ERROR};
    std::atomic<bool> done{false};
    std::thread caller([&] {
        result = mWrapper->setVideoSurfaceTexture(nullptr, 3);
        done = true;
    });
    ASSERT_TRUE(mTap->waitFor(Ravlo::kWhatSetVideoSurface));
    int32_t index;
    ASSERT_TRUE(mTap->messages(Ravlo::kWhatSetVideoSurface)[0]->findInt32("index", &index));
    EXPECT_EQ(3, index);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The caller must still be waiting: the message has been seen, but no answer has been given.
    EXPECT_FALSE(done);
    // Other requests run meanwhile; a second surface change is refused.
    EXPECT_EQ(OK, mWrapper->start());
    // Refused at once instead of queued, unlike a second seek or region update.
    EXPECT_EQ(INVALID_OPERATION, mWrapper->setVideoSurfaceTexture(nullptr, 4));

    // Sent from the engine's looper, as in real use, with the index of the request it answers.
    onEngineLooper([&] { mWrapper->notifySetSurfaceComplete(3); });
    caller.join();
    EXPECT_EQ(OK, result);
}

TEST_F(WrapperTest, ResetReleasesAWaitingSurfaceChange) {
    toState(S);
    mTap->configure([](EngineTap::State& st) { st.answerSurface = false; });
    std::atomic<status_t> result{UNKNOWN_ERROR};
    std::thread caller([&] { result = mWrapper->setVideoSurfaceTexture(nullptr, 0); });
    ASSERT_TRUE(mTap->waitFor(Ravlo::kWhatSetVideoSurface));
    // The tap still answers resets, so this returns. On the way it has to wake the surface caller,
    // whose own answer does not come.
    ASSERT_EQ(OK, mWrapper->reset());
    caller.join();
    // The released caller gets OK, not an error, although the engine did not answer.
    EXPECT_EQ(OK, result);
    // A surface change after the reset is accepted.
    mTap->configure([](EngineTap::State& st) { st.answerSurface = true; });
    // The facade is in IDLE, where a surface is allowed. A change still marked as in progress
    // would have this one refused.
    EXPECT_EQ(OK, mWrapper->setVideoSurfaceTexture(nullptr, 0));
}

// --- The listener on "Ravlo Looper".

TEST_F(WrapperTest, ListenerCallingBackOnTheEngineLooperIsNeverBlocked) {
    toState(S);
    // Zeroed at the start, which reads as OK and false. The INVALID_OPERATION checks would
    // therefore fail if the callback did not run.
    struct Result {
        status_t reset, surface, effect, getSettings, setSettings, seek, pause;
        bool frameNull;
    } got{};
    mListener->onNotify = [&](const RecordingListener::Event& e) {
        // The requests below may raise events themselves; the filter keeps the callback from
        // running its list again.
        if (e.msg != MEDIA_INFO) {
            return;
        }
        AudioPlaybackRate rate;
        // This and the five requests after it wait for an answer that is delivered on this very
        // looper. Waiting here would block the thread that has to deliver it, so the facade must
        // refuse instead.
        got.reset = mWrapper->reset();
        got.surface = mWrapper->setVideoSurfaceTexture(nullptr, 0);
        got.effect = mWrapper->setPlaybackEffect(RAVLO_EFFECT_BOUNCE, 0);
        got.getSettings = mWrapper->getPlaybackSettings(&rate);
        got.setSettings = mWrapper->setPlaybackSettings(rate);
        std::unique_ptr<VideoFrame> frame(mWrapper->getCurrentFrame(0));
        got.frameNull = frame == nullptr;
        // Requests that do not wait are served.
        got.seek = mWrapper->seekTo(1000, RAVLO_SEEK_EXACT);
        got.pause = mWrapper->pause();
    };
    ScopedLogCapture logs;
    onEngineLooper([&] { mWrapper->notifyListener(MEDIA_INFO, MEDIA_INFO_RENDERING_START, 0, nullptr); });
    // The seek and the pause were posted from the looper itself and are handled after the callback
    // returns.
    mRunner->barrier();
    EXPECT_EQ(INVALID_OPERATION, got.reset);
    EXPECT_EQ(INVALID_OPERATION, got.surface);
    EXPECT_EQ(INVALID_OPERATION, got.effect);
    EXPECT_EQ(INVALID_OPERATION, got.getSettings);
    EXPECT_EQ(INVALID_OPERATION, got.setSettings);
    EXPECT_TRUE(got.frameNull);
    EXPECT_EQ(OK, got.seek);
    EXPECT_EQ(OK, got.pause);
    for (const char* op : {"reset", "setVideoSurfaceTexture", "setPlaybackEffect", "getPlaybackSettings",
                           "setPlaybackSettings", "getCurrentFrame"}) {
        EXPECT_TRUE(logs.contains(std::string(op) + " refused")) << op;
    }
    EXPECT_EQ(U, state());
    // The two that do not wait arrive in the order they were made, and none of the refused six has
    // posted anything.
    EXPECT_EQ((std::vector<uint32_t>{Ravlo::kWhatSeek, Ravlo::kWhatPause}), mTap->codes());
    EXPECT_EQ(RAVLO_EFFECT_NONE, mWrapper->getPlaybackEffect());
}

// --- Small operations.

TEST_F(WrapperTest, PositionAndDuration) {
    // In IDLE, getDuration with a valid pointer gives INVALID_OPERATION, so BAD_VALUE shows that
    // the pointer is checked first.
    EXPECT_EQ(BAD_VALUE, mWrapper->getCurrentPosition(nullptr));
    EXPECT_EQ(BAD_VALUE, mWrapper->getDuration(nullptr));
    int msec = -1;
    EXPECT_EQ(INVALID_OPERATION, mWrapper->getDuration(&msec));
    // The result is set to 0 even when the call is refused.
    EXPECT_EQ(0, msec);

    toState(P);
    EXPECT_EQ(OK, mWrapper->getDuration(&msec));
    EXPECT_EQ(0, msec);  // unknown: (-1 + 500) / 1000
    // Just below the rounding edge: (10000499 + 500) / 1000 is 10000. One microsecond more gives
    // 10001000 / 1000, which is 10001.
    mWrapper->notifyDuration(10000499);
    EXPECT_EQ(OK, mWrapper->getDuration(&msec));
    EXPECT_EQ(10000, msec);
    mWrapper->notifyDuration(10000500);
    EXPECT_EQ(OK, mWrapper->getDuration(&msec));
    EXPECT_EQ(10001, msec);

    // Playing without a clock: the engine cannot answer and the last known position stands.
    ASSERT_EQ(OK, mWrapper->seekTo(2500, RAVLO_SEEK_EXACT));
    // 2499600 rounds to 2500, where cutting off would give 2499.
    mWrapper->notifySeekComplete(2499600);
    ASSERT_EQ(OK, mWrapper->start());
    EXPECT_EQ(OK, mWrapper->getCurrentPosition(&msec));
    EXPECT_EQ(2500, msec);
}

TEST_F(WrapperTest, InvokeMethods) {
    toState(P);
    Parcel reply;
    // The first word is the method. 1 and 2 are known, 3 is not and gives INVALID_OPERATION, and a
    // request without words gives NOT_ENOUGH_DATA.
    struct Case {
        std::vector<int32_t> words;
        status_t want;
    } cases[] = {{{1, 0}, OK}, {{2, 7}, OK}, {{3}, INVALID_OPERATION}, {{}, NOT_ENOUGH_DATA}};
    for (const Case& c : cases) {
        Parcel request;
        for (int32_t w : c.words) {
            request.writeInt32(w);
        }
        request.setDataPosition(0);
        EXPECT_EQ(c.want, mWrapper->invoke(request, &reply)) << (c.words.empty() ? -1 : c.words[0]);
    }
    // The same reply went through all four calls, so neither the successful nor the failing ones
    // write to it.
    EXPECT_EQ(0u, reply.dataSize());
    Parcel request;
    request.writeInt32(1);
    request.setDataPosition(0);
    // A known method is refused when there is nowhere to put the reply.
    EXPECT_EQ(BAD_VALUE, mWrapper->invoke(request, nullptr));
    EXPECT_EQ(BAD_VALUE, mWrapper->getParameter(HOVERING_TYPE, nullptr));
    EXPECT_EQ(BAD_VALUE, mWrapper->getPlaybackSettings(nullptr));
}

TEST_F(WrapperTest, RangeEdgesAndCropReachTheEngine) {
    toState(S);
    // Each edge is converted by itself. A negative one means none and is sent as -1: -5 becomes
    // -1, not -5000, while the end of 3000 beside it still becomes 3000000.
    struct Case {
        int startMsec, endMsec;
        int64_t startUs, endUs;
    } cases[] = {{1000, 2500, 1000000, 2500000}, {-1, -1, -1, -1}, {-5, 3000, -1, 3000000}};
    for (const Case& c : cases) {
        mTap->clear();
        ASSERT_EQ(OK, mWrapper->setPlaybackRange(c.startMsec, c.endMsec));
        mRunner->barrier();
        std::vector<sp<AMessage>> ranges = mTap->messages(Ravlo::kWhatSetPlaybackRange);
        ASSERT_EQ(1u, ranges.size());
        int64_t start, end;
        ASSERT_TRUE(ranges[0]->findInt64("starttime", &start));
        ASSERT_TRUE(ranges[0]->findInt64("endtime", &end));
        EXPECT_EQ(c.startUs, start);
        EXPECT_EQ(c.endUs, end);
    }

    mTap->clear();
    EXPECT_EQ(OK, mWrapper->setVideoCrop(9, 10, 20, 30, 40));
    // Same call with a negative left edge: refused although the state allows a crop, and not
    // posted, so the count below stays at 1.
    EXPECT_EQ(INVALID_OPERATION, mWrapper->setVideoCrop(0, -1, 20, 30, 40));
    mRunner->barrier();
    std::vector<sp<AMessage>> zooms = mTap->messages(Ravlo::kWhatSetVideoZoom);
    ASSERT_EQ(1u, zooms.size());
    int32_t l, t, r, b;
    ASSERT_TRUE(zooms[0]->findInt32("left", &l));
    ASSERT_TRUE(zooms[0]->findInt32("top", &t));
    ASSERT_TRUE(zooms[0]->findInt32("right", &r));
    ASSERT_TRUE(zooms[0]->findInt32("bottom", &b));
    // The four edges must arrive unscaled and in their places; distinct numbers would show up two
    // that were swapped.
    EXPECT_EQ((std::vector<int32_t>{10, 20, 30, 40}), (std::vector<int32_t>{l, t, r, b}));
}

// --- Broken invariants of the engine protocol.

using WrapperDeathTest = WrapperTest;

// A completion that answers no request means that engine and facade disagree, and the facade ends
// the process. EXPECT_DEATH runs its statement in a child process, so mWrapper is unharmed here
// and the test can go on with it.
TEST_F(WrapperDeathTest, CompletionsOutsideTheirProtocolAreFatal) {
    // No surface change has been requested on this fresh facade. The pattern leaves the line
    // number open but fixes the text of the check.
    EXPECT_DEATH(mWrapper->notifySetSurfaceComplete(0),
                 "interface/RavloWrapper\\.cpp:[0-9]+ CHECK\\(mSetSurfaceInProgress\\) failed\\.");
    toState(S);
    // The message carries the number of the state the facade was in, here that of STARTED.
    EXPECT_DEATH(mWrapper->notifyResetComplete(), "notifyResetComplete wrong state 8");
    // Beyond INITIALIZING a completion is tolerated in the three states named in the check, where
    // a late one can arrive; STARTED is not among them.
    EXPECT_DEATH(mWrapper->notifyInitCompleted(OK, nullptr),
                 "interface/RavloWrapper\\.cpp:[0-9]+ CHECK\\(mState == RAVLO_STATE_RESET_IN_PROGRESS \\|\\| "
                 "mState == RAVLO_STATE_IDLE \\|\\| mState == RAVLO_STATE_ERROR\\) failed\\.");
}

// --- Threads: readers beside the engine's reports.

TEST_F(WrapperTest, ConcurrentReadersAndReports) {
    // Three readers poll the facade while this thread makes requests and the looper reports. The
    // values read are not checked: the point is that nothing crashes or locks up and that the
    // state comes out right.
    toState(S);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                int msec;
                mWrapper->isPlaying();
                mWrapper->getPlaybackDirection();
                mWrapper->isActiveEffectType();
                mWrapper->getCurrentPosition(&msec);
                mWrapper->getDuration(&msec);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // i is captured by value, so the lambda keeps its number whatever the loop does. The first
        // round reports a seek complete when none was made, which the facade has to bear.
        onEngineLooper([&, i] {
            mWrapper->notifyDuration(1000000 + i);
            mWrapper->notifySeekComplete(i);
        });
        // The completion of the next round ends this seek. The target stays below 200 ms, well
        // inside the duration of about one second, so it is not clamped.
        mWrapper->seekTo(i, RAVLO_SEEK_FAST);
        mWrapper->pause();
        // Each round ends with a start, which is why STARTED is expected at the end however the
        // threads interleave.
        mWrapper->start();
    }
    // Must come before the joins, since the readers run until they see it.
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(S, state());
}

}  // namespace
