// The engine's own message handling and lifecycle on "Ravlo Looper".
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include <foundation/ABuffer.h>
#include <foundation/MediaCodecBuffer.h>
#include <log/log_capture.h>

#include <audio/AudioPlaybackRate.h>
#include <gui/BufferQueue.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/VideoFrame.h>

#include "facade/FacadeTestSupport.h"

using namespace android;

namespace {

// A producer the engine can wrap in a Surface.
sp<IGraphicBufferProducer> newProducer() {
    // The consumer end is held only by this local, so that reference goes when the function
    // returns. Callers get the producer alone, which is enough for wrapping in a Surface and for
    // comparing identities.
    sp<IGraphicBufferProducer> producer;
    sp<IGraphicBufferConsumer> consumer;
    BufferQueue::createBufferQueue(&producer, &consumer);
    return producer;
}

// Runs an engine on a real looper thread with no facade around it. Tests reach the engine's
// private state through RavloTestPeer, mostly inside mRunner->run, so that the access happens on
// the thread that handles the engine's messages. Work queued on the looper is handled in order, so
// a run or a barrier after a request also waits for that request.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        mLooper = new ALooper;
        mLooper->setName("Ravlo Looper");
        // The first argument, false, gives the looper a thread of its own, so start returns here
        // and the test thread stays free to post and wait.
        ASSERT_EQ(OK, mLooper->start(false, true, -16));
        mEngine = new Ravlo(getpid());
        // An AMessage takes its looper from the handler it is addressed to, so the engine has to
        // be registered before a test posts anything to it.
        mLooper->registerHandler(mEngine);
        mRunner = LooperRunner::on(mLooper);
    }

    void TearDown() override {
        // The hook goes first because its function can hold this fixture, or references to locals
        // of a test body that has already returned. Only then does the looper stop and the fixture
        // give up its engine reference.
        RavloTestPeer::setMessageHook(mEngine, nullptr);
        mLooper->stop();
        mEngine.clear();
    }

    // Posts a message to the engine and waits until it has been handled.
    void send(uint32_t what, const std::function<void(const sp<AMessage>&)>& fill = nullptr) {
        sp<AMessage> msg = new AMessage(what, mEngine);
        if (fill) {
            fill(msg);
        }
        msg->post();
        // The barrier is queued behind the message just posted, so once it returns the handler has
        // run and its logs and stored fields can be checked.
        mRunner->barrier();
    }

    // Records and consumes the messages for which take answers true.
    void tap(std::function<bool(const sp<AMessage>&)> take) {
        RavloTestPeer::setMessageHook(mEngine, [this, take](const sp<AMessage>& msg) {
            // A refused message goes on to the engine and is not counted. The predicate runs
            // before the recording below, so a predicate that replies to the sender can release
            // the test thread before mTapped has grown; such tests need a barrier before reading
            // tapped().
            if (!take(msg)) {
                return false;
            }
            std::lock_guard<std::mutex> l(mTapLock);
            mTapped.push_back(msg->what());
            return true;
        });
    }
    size_t tapped() {
        // The hook appends on the looper thread while the test reads here on its own, hence the
        // lock on both sides.
        std::lock_guard<std::mutex> l(mTapLock);
        return mTapped.size();
    }

    sp<ALooper> mLooper;
    sp<Ravlo> mEngine;
    sp<LooperRunner> mRunner;
    std::mutex mTapLock;
    std::vector<uint32_t> mTapped;
};

// --- Dispatch.

TEST_F(EngineTest, EveryCodeReachesItsHandler) {
    // Initialised, so that the surface message takes its later road.
    mRunner->run([&] { RavloTestPeer::setInitialized(mEngine, true); });
    // Each row gives a message code, the keys its handler reads, and a piece of the log line that
    // shows the handler was reached. The rows share one engine and run in order, so reset stays
    // last: it takes the engine out of the initialised state set above.
    struct Case {
        uint32_t what;
        std::function<void(const sp<AMessage>&)> fill;
        const char* handler;
    } cases[] = {
            {Ravlo::kWhatInit, nullptr, "createMpeg4Extractor: no audio or video track"},
            {Ravlo::kWhatSetVideoSurface, [](const sp<AMessage>& m) { m->setObject("surface", nullptr); },
             "onSetVideoSurface"},
            {Ravlo::kWhatSeek,
             [](const sp<AMessage>& m) {
                 // Type 7 matches no kind of seek, so the message gets as far as the handler's
                 // choice of type and ends in its error line without any seek being started.
                 m->setInt64("seekTimeUs", 0);
                 m->setInt32("needNotify", 1);
                 m->setInt32("seekType", 7);
             },
             "failed to do Seek Action - there is no matching seek type"},
            {Ravlo::kWhatUpdateRegionKVFData,
             [](const sp<AMessage>& m) {
                 m->setString("kvfdata", "x");
                 m->setInt64("updatePositionUs", 0);
             },
             "onUpdateRegionKVFData - kvf (x)"},
            {Ravlo::kWhatSetVideoZoom,
             [](const sp<AMessage>& m) {
                 for (const char* edge : {"left", "right", "top", "bottom"}) {
                     m->setInt32(edge, 0);
                 }
             },
             "onSetVideoZoom"},
            {Ravlo::kWhatAudioNotify,
             [](const sp<AMessage>& m) {
                 m->setInt32("r-id", 0);
                 m->setInt32("what", Renderer::kWhatError);
             },
             "is not the audio renderer's"},
            {Ravlo::kWhatVideoNotify,
             [](const sp<AMessage>& m) {
                 m->setInt32("r-id", 0);
                 m->setInt32("what", Renderer::kWhatError);
             },
             "[VRNotify] renderer_id is not matched"},
            {Ravlo::kWhatSetPlaybackDirection, [](const sp<AMessage>& m) { m->setInt32("direction", 1); },
             "onSetPlaybackDirection"},
            {Ravlo::kWhatSetHDREnable, [](const sp<AMessage>& m) { m->setString("HDR-ENABLE", "x"); },
             "HDR-ENABlE value is wrong"},
            {Ravlo::kWhatEffectEvent, [](const sp<AMessage>& m) { m->setInt64("generation", 0); },
             "applyEffectEvent type (0)"},
            {Ravlo::kWhatSetDisableAudio, [](const sp<AMessage>& m) { m->setInt32("disableAudio", 0); },
             "onReplaceAudioRenderer"},
            {Ravlo::kWhatSetPlaybackRange,
             [](const sp<AMessage>& m) {
                 // -1 at both ends is also what the two range fields hold after a reset, so this
                 // row reaches the handler without asking for a real range.
                 m->setInt64("starttime", -1);
                 m->setInt64("endtime", -1);
             },
             "onSetPlaybackRange"},
            {Ravlo::kWhatSetBGM, [](const sp<AMessage>& m) { m->setInt32("size", 0); }, "kWhatSetBGM"},
            {Ravlo::kWhatStart, nullptr, "onStart"},
            {Ravlo::kWhatReset, nullptr, "onReset out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handler);
        // A fresh capture for each row keeps a line logged by an earlier message from satisfying
        // this row's check.
        ScopedLogCapture logs;
        send(c.what, c.fill);
        EXPECT_TRUE(logs.contains(c.handler, "Ravlo"));
    }

    // Handlers that only store what they are told.
    send(Ravlo::kWhatSetHDRIndicator, [](const sp<AMessage>& m) { m->setString("HDR-Indicator", "hdr10"); });
    send(Ravlo::kWhatSetHovering, [](const sp<AMessage>& m) { m->setInt32("hovering", 1); });
    mRunner->run([&] {
        // The table ended with a reset, and a reset leaves disableAudio false, as
        // ResetRestoresEveryDefaultAndKeepsWhatItKeeps checks. The true expected here therefore
        // has to come from the two messages sent after the table.
        const RavloTestPeer::Fields f = RavloTestPeer::snapshot(mEngine);
        EXPECT_STREQ("hdr10", f.hdrIndicator.c_str());
        EXPECT_EQ(1, f.hovering);
        EXPECT_TRUE(f.disableAudio);
    });

    // The synchronous ones answer their callers; without renderers the speed is only stored.
    ScopedLogCapture logs;
    AudioPlaybackRate rate;
    rate.mSpeed = 2.0f;
    EXPECT_EQ(OK, mEngine->setPlaybackSettings(rate));
    mRunner->run([&] { EXPECT_EQ(2.0f, RavloTestPeer::snapshot(mEngine).playbackSpeed); });
    EXPECT_EQ(OK, mEngine->getPlaybackSettings(&rate));
    // The same variable went in holding 2.0, so 1.0 shows that the getter wrote to it, and that
    // without renderers it does not answer with the stored speed.
    EXPECT_EQ(1.0f, rate.mSpeed);
    EXPECT_EQ(INVALID_OPERATION, mEngine->setPlaybackEffect(RAVLO_EFFECT_BOUNCE, 0));
    EXPECT_EQ(nullptr, mEngine->getCurrentFrame(0));
    for (const char* handler : {"onSetPlaybackEffect", "getCurrentFrame - can't find capture message"}) {
        EXPECT_TRUE(logs.contains(handler)) << handler;
    }

    // The engine's own small handlers.
    sp<AudioOutput> sink = new AudioOutput(1, getuid(), getpid(), nullptr);
    EXPECT_EQ(OK, mEngine->setAudioSink(sink));
    EXPECT_EQ(OK, mEngine->setLooping(true));
    mRunner->run([&] {
        EXPECT_TRUE(RavloTestPeer::snapshot(mEngine).hasSink);
        EXPECT_EQ(1, RavloTestPeer::looping(mEngine));
    });
}

using EngineDeathTest = EngineTest;

// A suite name ending in DeathTest makes gtest run it ahead of the other suites. The first loop
// covers codes without a handler; the later checks cover a handled code that arrives without a key
// it requires, or without a sender waiting for the answer.
TEST_F(EngineDeathTest, UnknownCodesAndMissingKeysAreFatal) {
    for (uint32_t what : {1u, 11u, 15u, 27u}) {
        // The abort comes from the looper thread, not from the statement itself, so the child
        // sleeps to give that thread time; a child still alive after 5 s fails the check. A plain
        // fork copies only the calling thread, so this relies on gtest's threadsafe style, where
        // the child runs the test again, SetUp included.
        EXPECT_DEATH(
                {
                    (new AMessage(what, mEngine))->post();
                    std::this_thread::sleep_for(std::chrono::seconds(5));
                },
                "onMessageReceived unhandled message " + std::to_string(what))
                << what;
    }
    // Code 11 once more, this time for the second half of the fatal output: the source file, a
    // line number matched by pattern so that edits there do not break the test, and the closing
    // text.
    EXPECT_DEATH(
            {
                (new AMessage(11, mEngine))->post();
                std::this_thread::sleep_for(std::chrono::seconds(5));
            },
            "ravlo/Ravlo\\.cpp:[0-9]+ Should not be here\\.");
    EXPECT_DEATH(
            {
                (new AMessage(Ravlo::kWhatSetAudioSink, mEngine))->post();
                std::this_thread::sleep_for(std::chrono::seconds(5));
            },
            "CHECK\\(msg->findObject\\(\"sink\", &obj\\)\\) failed\\.");
    // A plain post carries no reply token, which only postAndAwaitResponse supplies, so a handler
    // that must answer its caller stops at its first check.
    EXPECT_DEATH(
            {
                (new AMessage(Ravlo::kWhatSetPlaybackEffect, mEngine))->post();
                std::this_thread::sleep_for(std::chrono::seconds(5));
            },
            "CHECK\\(msg->senderAwaitsResponse\\(&replyID\\)\\) failed\\.");
}

// --- Lifecycle.

TEST_F(EngineTest, StartAndPauseBeforeInitialisationAreRecorded) {
    sp<MediaMonitor> monitor = new MediaMonitor;
    mRunner->run([&] { RavloTestPeer::setMonitor(mEngine, monitor); });
    const struct {
        status_t (Ravlo::*op)();
        int32_t want;
    } steps[] = {{&Ravlo::start, 2}, {&Ravlo::pause, 3}, {&Ravlo::start, 2}};
    // Each request replaces the one before: start leaves 2, pause 3, and the second start 2 again.
    // The run that reads the value is queued after the request, so it needs no separate barrier.
    for (const auto& step : steps) {
        ((*mEngine).*step.op)();
        mRunner->run([&] { EXPECT_EQ(step.want, RavloTestPeer::pendingPlayState(mEngine)); });
    }
    EXPECT_TRUE(monitor->getStatuses().empty());  // nothing started, nothing paused
}

TEST_F(EngineTest, PauseReportsToTheMonitorEachTimeAndResetOnce) {
    sp<MediaMonitor> monitor = new MediaMonitor;
    mRunner->run([&] {
        RavloTestPeer::setInitialized(mEngine, true);
        RavloTestPeer::setMonitor(mEngine, monitor);
    });
    // Traced through the monitor: each pause reports 2, also when already paused, start adds
    // nothing, and the reset reports 4, giving 2, 2, 4.
    mEngine->pause();
    mEngine->pause();
    mEngine->start();  // no pipeline to report the start of
    mEngine->resetAsync();
    mRunner->barrier();
    EXPECT_EQ((std::vector<int32_t>{2, 2, 4}), monitor->getStatuses());

    // An engine destroyed with a monitor reports it too.
    sp<MediaMonitor> other = new MediaMonitor;
    // This engine is never registered with a looper, so its monitor is set directly from the test
    // thread. Clearing the only reference held here runs the destructor at once, and the status
    // can be read on the next line.
    sp<Ravlo> engine = new Ravlo(getpid());
    RavloTestPeer::setMonitor(engine, other);
    engine.clear();
    EXPECT_EQ(std::vector<int32_t>{4}, other->getStatuses());
}

TEST_F(EngineTest, ResetRestoresEveryDefaultAndKeepsWhatItKeeps) {
    sp<AudioOutput> sink = new AudioOutput(1, getuid(), getpid(), nullptr);
    mEngine->setAudioSink(sink);
    int pipeFds[2];
    // The engine is handed the read end as its metadata descriptor and has to close it in the
    // reset. The write end has no use here and is closed straight away, so it cannot leak from the
    // test.
    ASSERT_EQ(0, pipe(pipeFds));
    close(pipeFds[1]);
    sp<ALooper> audioLooper = new ALooper, videoLooper = new ALooper;
    ASSERT_EQ(OK, audioLooper->start());
    ASSERT_EQ(OK, videoLooper->start());
    sp<Surface> kept = new Surface(newProducer(), true);
    sp<Surface> pending = new Surface(newProducer(), true);
    sp<MediaMonitor> monitor = new MediaMonitor;
    // Taken before anything is changed, so it shows a newly constructed engine. The looper thread
    // fills the local by reference, which works because run returns only after the function has
    // finished.
    const RavloTestPeer::Fields defaults = [&] {
        RavloTestPeer::Fields f;
        mRunner->run([&] { f = RavloTestPeer::snapshot(mEngine); });
        return f;
    }();
    // All of the setup happens in one visit to the looper thread, so no message can be handled
    // while the engine is half prepared, and the queued actions are still waiting when the reset
    // arrives.
    mRunner->run([&] {
        RavloTestPeer::scramble(mEngine);
        RavloTestPeer::setMetadataFd(mEngine, pipeFds[0]);
        RavloTestPeer::setClock(mEngine, new AClock);
        RavloTestPeer::setMonitor(mEngine, monitor);
        RavloTestPeer::setSurface(mEngine, kept);
        RavloTestPeer::addRecord(mEngine, Ravlo::RendererInfo::kAudio, audioLooper);
        RavloTestPeer::addRecord(mEngine, Ravlo::RendererInfo::kVideo, videoLooper);
        RavloTestPeer::addBGMItem(mEngine);
        RavloTestPeer::addSource(mEngine);
        // The surface change sits between two seeks. Reset therefore has to walk the whole queue
        // and treat each action by its kind: stopping at the first seek, or dropping everything,
        // would lose the new surface.
        RavloTestPeer::queueAction(mEngine, new Ravlo::SeekAction(1000, true, RAVLO_SEEK_EXACT, Ravlo::kTrackVideo));
        RavloTestPeer::queueAction(mEngine, new Ravlo::SetSurfaceAction(pending));
        RavloTestPeer::queueAction(mEngine, new Ravlo::SeekAction(1000, false, RAVLO_SEEK_FAST, Ravlo::kTrackAudio));
    });

    mEngine->resetAsync();
    RavloTestPeer::Fields f;
    mRunner->run([&] { f = RavloTestPeer::snapshot(mEngine); });

    EXPECT_STREQ(defaults.hdrIndicator.c_str(), f.hdrIndicator.c_str());
    EXPECT_EQ(1.0f, f.playbackSpeed);
    // The fields are compared as one vector so that a failure prints them all; expected and actual
    // values must stay in the same order. Not everything returns to zero: videoFrameRate and
    // hdrOffRequest go to -1 and videoScalingMode to 1.
    EXPECT_EQ((std::vector<int64_t>{0, 0, 0, 0, 0, -1, 0, -1, RAVLO_SEEK_NONE, 1, 0, 0, 0}),
              (std::vector<int64_t>{f.kvfMode, f.effectStep, f.videoRendererIdCounter, f.audioRendererIdCounter,
                                    f.hovering, f.videoFrameRate, f.looping, f.hdrOffRequest, f.seekTypeInFlight,
                                    f.videoScalingMode, f.audioRecordType, f.recordingMode, f.pendingPlayState}));
    EXPECT_EQ((std::vector<int64_t>{-1, -1, -1, -1, -1, -1, -1, 0}),
              (std::vector<int64_t>{f.durationUs, f.avgSyncIntervalUs, f.effectStartTimeUs, f.effectEndTimeUs,
                                    f.playbackRangeStartUs, f.playbackRangeEndUs, f.replaceAudioPositionUs,
                                    f.effectGeneration}));
    // videoSeekDone is the one flag that is true at rest, since no seek is in flight after a
    // reset; the other ten are false.
    EXPECT_EQ((std::vector<bool>{false, false, false, false, false, false, false, false, true, false, false}),
              (std::vector<bool>{f.initialized, f.disableAudio, f.effectActive, f.temporaryForward,
                                 f.audioReinitPending, f.regionUpdateInProgress, f.audioSeekAtStart,
                                 f.seekNeedNotify, f.videoSeekDone, f.orvaneRecording, f.forceNormalSpeed}));
    EXPECT_EQ(-1, f.metadataFd);
    // F_GETFD fails on a number that is not open, which makes it a probe for the close. It holds
    // only while nothing has opened a new descriptor that reuses the number.
    EXPECT_EQ(-1, fcntl(pipeFds[0], F_GETFD));  // closed
    EXPECT_FALSE(f.hasRegionInfo || f.hasClock || f.hasMonitor || f.hasPrimaryVideo || f.hasSecondaryVideo ||
                 f.hasAudio || f.hasFader);
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, f.playbackDirection);
    EXPECT_FALSE(f.directionNeedNotify);
    EXPECT_EQ(RAVLO_EFFECT_NONE, f.effectType);
    EXPECT_EQ(RAVLO_SEEK_NONE, f.lastSeekType);
    EXPECT_EQ(-1, f.lastSeekTargetUs);
    EXPECT_EQ(0, f.smartSeekState);
    EXPECT_FALSE(f.decoderBoostEnabled);

    // Kept: the caller's identity, the tracks, the sink. The music list went with the session. The
    // pending surface change was completed (its surface stands for the next initialisation) and the
    // pending seeks dropped.
    EXPECT_EQ(getpid(), f.pid);
    EXPECT_EQ(0u, f.bgmCount);
    EXPECT_EQ(1u, f.sourceCount);
    EXPECT_TRUE(f.hasSink);
    EXPECT_EQ(0u, f.deferredActionCount);
    mRunner->run([&] { EXPECT_EQ(pending.get(), RavloTestPeer::surface(mEngine).get()); });

    // The pipelines' loopers were stopped; the monitor heard of the reset.
    EXPECT_EQ(INVALID_OPERATION, audioLooper->stop());
    // Stopping a looper that is not running answers INVALID_OPERATION, so a second stop tells
    // whether the reset already did the first. OK here would mean the thread was still alive.
    EXPECT_EQ(INVALID_OPERATION, videoLooper->stop());
    EXPECT_EQ(std::vector<int32_t>{4}, monitor->getStatuses());
    // Starts at 0 so that the -1 below can only have been written by the call, which without a
    // clock fails but still sets its output.
    int64_t positionUs = 0;
    EXPECT_EQ(UNKNOWN_ERROR, mEngine->getCurrentPosition(&positionUs));
    EXPECT_EQ(-1, positionUs);
}

TEST_F(EngineTest, ConstructionAndResetLeaveEverySessionFieldAtItsDefault) {
    const std::vector<std::string> none;
    mRunner->run([&] {
        EXPECT_EQ(none, RavloTestPeer::sessionFieldsOffDefault(mEngine));
        // Moves the fields away first, then requires the list of changed fields to equal the full
        // list of names. Without that step, a field the peer forgot to change would pass the check
        // after the reset without having been reset at all.
        RavloTestPeer::moveSessionFieldsOffDefault(mEngine);
        EXPECT_EQ(RavloTestPeer::sessionFieldNames(), RavloTestPeer::sessionFieldsOffDefault(mEngine));
    });
    mEngine->resetAsync();
    mRunner->run([&] { EXPECT_EQ(none, RavloTestPeer::sessionFieldsOffDefault(mEngine)); });
}

TEST_F(EngineTest, MetadataDescriptorZeroIsClosedLikeAnyOther) {
    // Standard input belongs to the whole test process, so a copy is kept and put back at the end.
    // The assertion also establishes that descriptor 0 is in use, so pipe cannot hand out 0 and
    // closing pipeFds[0] below leaves the duplicate on 0 open.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    ASSERT_EQ(0, dup2(pipeFds[0], 0));
    close(pipeFds[0]);
    close(pipeFds[1]);
    mRunner->run([&] { RavloTestPeer::setMetadataFd(mEngine, 0); });
    mEngine->resetAsync();
    mRunner->barrier();
    // Zero is a valid descriptor and -1 means none. A reset that tested for a number above zero
    // would leave this one open.
    EXPECT_EQ(-1, fcntl(0, F_GETFD));
    dup2(savedStdin, 0);
    close(savedStdin);
}

TEST_F(EngineTest, InitOpensTheDescriptorAndRepeatedInitLeaksNothing) {
    ScopedLogCapture logs;
    EXPECT_NE(OK, mEngine->init(-1, 0, 100));
    mRunner->barrier();
    EXPECT_TRUE(logs.contains("failed to FileSource initCheck err"));
    EXPECT_FALSE(logs.contains("no playable track"));  // nothing posted

    TempFile file;
    // Counted after the temporary file is open, so its own descriptor is part of the baseline and
    // only what the engine holds shows up as a difference.
    const int before = countOpenFds();
    ASSERT_EQ(OK, mEngine->init(file.fd(), 0, file.length()));
    mRunner->barrier();
    EXPECT_TRUE(logs.contains("no playable track"));  // message 0 reached the engine and opened the file
    // Starts at 0 so that the -1 expected below has to come from the engine.
    int metadataFd = 0;
    mRunner->run([&] { metadataFd = RavloTestPeer::metadataFd(mEngine); });
    EXPECT_EQ(-1, metadataFd);               // consumed by the region-metadata reading
    EXPECT_EQ(before + 1, countOpenFds());  // the data source's duplicate

    // Each round may replace the data source's descriptor but not add one. A single descriptor
    // lost per round would end at before + 4 instead of before + 1.
    for (int i = 0; i < 3; ++i) {
        mEngine->resetAsync();
        mRunner->barrier();  // as the facade's reset waits for it
        ASSERT_EQ(OK, mEngine->init(file.fd(), 0, file.length()));
        mRunner->barrier();
    }
    EXPECT_EQ(before + 1, countOpenFds());
}

TEST_F(EngineTest, CurrentPositionFromTheClock) {
    int64_t us = 7;
    EXPECT_EQ(BAD_VALUE, mEngine->getCurrentPosition(nullptr));
    EXPECT_EQ(UNKNOWN_ERROR, mEngine->getCurrentPosition(&us));
    EXPECT_EQ(-1, us);

    sp<AClock> clock = new AClock;
    mRunner->run([&] { RavloTestPeer::setClock(mEngine, clock); });
    us = 7;
    // A clock without an anchor is a different failure from having no clock: the answer is NO_INIT
    // and the output keeps its old value, 7, where the missing clock wrote -1.
    EXPECT_EQ(NO_INIT, mEngine->getCurrentPosition(&us));
    EXPECT_EQ(7, us);

    ALooper::SetNowUsForTest(50000000);
    // Media time 5000000 is tied to real time 50000000. With the looper's time then set 100000 us
    // later, the position is 5000000 + 100000 = 5100000, free of any real delay in the test.
    clock->updateAnchor(5000000, 50000000, INT64_MAX);
    ALooper::SetNowUsForTest(50100000);
    EXPECT_EQ(OK, mEngine->getCurrentPosition(&us));
    // The replaced time is global to ALooper, so it is cleared before the last check, ahead of
    // anything that waits on real time.
    ALooper::ClearNowUsForTest();
    EXPECT_EQ(5100000, us);
}

TEST_F(EngineTest, CurrentPositionIsSafeWhileTheClockIsReplaced) {
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            int64_t us;
            mEngine->getCurrentPosition(&us);
        }
    });
    // Each round installs a clock on the looper thread and then posts a reset that drops it, while
    // the reader keeps asking from its own thread. No position is checked: the test passes if 200
    // rounds finish without a crash.
    for (int i = 0; i < 200; ++i) {
        mRunner->run([&] { RavloTestPeer::setClock(mEngine, new AClock); });
        mEngine->resetAsync();
    }
    stop = true;
    reader.join();
}

// --- Capture.

TEST_F(EngineTest, CurrentFrameIsCopiedFromTheCaptureOrRefused) {
    sp<AMessage> capture;
    // Stands in for the engine's capture handler and replies with whatever capture holds at that
    // moment. The lambda refers to the variable, so each case below only assigns it;
    // getCurrentFrame blocks until the reply, so the assignment and the read do not overlap.
    tap([&](const sp<AMessage>& msg) {
        if (msg->what() != Ravlo::kWhatGetCurrentFrame) {
            return false;
        }
        sp<AReplyToken> replyID;
        EXPECT_TRUE(msg->senderAwaitsResponse(&replyID));
        sp<AMessage> response = new AMessage;
        response->setMessage("capture", capture);
        response->postReply(replyID);
        return true;
    });
    auto rgba = [](int32_t w, int32_t h, size_t bytes) {
        sp<ABuffer> data = new ABuffer(bytes);
        data->setRange(0, bytes);
        for (size_t i = 0; i < bytes; ++i) {
            data->data()[i] = static_cast<uint8_t>(i);
        }
        sp<MediaCodecBuffer> buffer = new MediaCodecBuffer(nullptr, data);
        buffer->meta()->setInt32("cropWidth", w);
        // AMessage finds keys by exact spelling, and this one has a small h, unlike cropWidth;
        // writing cropHeight here would set a different key.
        buffer->meta()->setInt32("cropheight", h);
        buffer->meta()->setInt32("rotation", 90);
        sp<AMessage> c = new AMessage;
        c->setInt32("err", OK);
        c->setObject("buffer", buffer);
        return c;
    };

    capture = rgba(2, 3, 24);
    std::unique_ptr<VideoFrame> frame(mEngine->getCurrentFrame(0));
    ASSERT_NE(nullptr, frame);
    // Four bytes a pixel: a row is 2 * 4 = 8 bytes and three rows make 24. The rotation of 90 is
    // passed on as an angle only; the display size stays 2 by 3 and is not swapped.
    EXPECT_EQ((std::vector<uint32_t>{2, 3, 2, 3, 4, 8, 24, 0}),
              (std::vector<uint32_t>{frame->mWidth, frame->mHeight, frame->mDisplayWidth, frame->mDisplayHeight,
                                     frame->mBytesPerPixel, frame->mRowBytes, frame->mSize, frame->mIccSize}));
    EXPECT_EQ(90, frame->mRotationAngle);
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(i, frame->mData[i]);
    }

    sp<AMessage> failed = new AMessage;
    failed->setInt32("err", -5);
    sp<AMessage> noBuffer = new AMessage;
    noBuffer->setInt32("err", OK);
    // The first three rows fail before there are any pixels to look at. The others fail on size: 4
    // x 4 needs 64 bytes and has 16, and 100000 x 100000 x 4 is 40000000000, past 4294967295, so
    // the size has to be worked out in more than 32 bits. A negative width must be refused before
    // it is taken as unsigned.
    struct Case {
        sp<AMessage> capture;
        const char* log;
    } cases[] = {
            {nullptr, "getCurrentFrame - can't find capture message"},
            {failed, "getCurrentFrame err (-5)"},
            {noBuffer, "getCurrentFrame - can't find extracted video buffer"},
            {rgba(4, 4, 16), "does not fit"},                 // buffer shorter than the frame
            {rgba(100000, 100000, 16), "does not fit"},       // frame beyond 32 bits
            {rgba(-2, 3, 24), "does not fit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        capture = c.capture;
        ScopedLogCapture logs;
        EXPECT_EQ(nullptr, mEngine->getCurrentFrame(0));
        EXPECT_TRUE(logs.contains(c.log));
    }
}

// --- Requests refused before they are posted.

TEST_F(EngineTest, OutOfRangeRequestsAreRefusedWithoutPosting) {
    // The hook answers OK to any caller that waits, so an accepted request returns without the
    // engine acting on it. A refused request must fail in the caller's thread and leave no trace
    // in the tapped count.
    tap([](const sp<AMessage>& msg) {
        sp<AReplyToken> replyID;
        if (msg->senderAwaitsResponse(&replyID)) {
            sp<AMessage> response = new AMessage;
            response->setInt32("err", OK);
            response->postReply(replyID);
        }
        return msg->what() == Ravlo::kWhatSetPlaybackSettings || msg->what() == Ravlo::kWhatSetVideoZoom;
    });
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    // Both values may run from 0.01 to 20, ends included, and a speed of exactly 0 is accepted as
    // well. NaN needs care because every ordered comparison with it is false, so a check written
    // only as below the minimum or above the maximum would let it through.
    const struct {
        float speed, pitch;
        status_t want;
    } rates[] = {{20.5f, 1.0f, BAD_VALUE}, {0.005f, 1.0f, BAD_VALUE}, {-1.0f, 1.0f, BAD_VALUE},
                 {nan, 1.0f, BAD_VALUE},   {1.0f, 0.001f, BAD_VALUE}, {1.0f, 21.0f, BAD_VALUE},
                 {1.0f, nan, BAD_VALUE},   {0.0f, 1.0f, OK},          {20.0f, 0.01f, OK},
                 {inf, 1.0f, BAD_VALUE},   {-inf, 1.0f, BAD_VALUE},   {1.0f, inf, BAD_VALUE}};
    size_t posted = 0;
    for (const auto& r : rates) {
        SCOPED_TRACE(r.speed);
        EXPECT_EQ(r.want, mEngine->setPlaybackSettings(AudioPlaybackRate(r.speed, r.pitch)));
        posted += r.want == OK;
        mRunner->barrier();  // the hook answers before it records
        EXPECT_EQ(posted, tapped());
    }
    // One edge at a time is negative and the other three are valid, so each edge has to be checked
    // by itself. The count stays at the two accepted rates from above.
    for (int edge = 0; edge < 4; ++edge) {
        int e[4] = {1, 2, 3, 4};
        e[edge] = -1;
        EXPECT_EQ(INVALID_OPERATION, mEngine->setVideoZoom(0, e[0], e[1], e[2], e[3]));
    }
    mRunner->barrier();
    EXPECT_EQ(posted, tapped());
}

// --- With the facade: the engine's reports.

class EngineWithFacadeTest : public ::testing::Test {
protected:
    // Here the facade supplies both the engine and the looper; the fixture only borrows them
    // through the peer. The listener is set before any test calls init, so the first report cannot
    // be missed.
    void SetUp() override {
        mWrapper = new RavloWrapper;
        mEngine = RavloWrapperTestPeer::engine(mWrapper);
        mRunner = LooperRunner::on(RavloWrapperTestPeer::looper(mWrapper));
        mListener = new RecordingListener;
        mWrapper->setListener(mListener);
    }
    void TearDown() override { mWrapper.clear(); }

    TempFile mFile;
    sp<RavloWrapper> mWrapper;
    sp<Ravlo> mEngine;
    sp<LooperRunner> mRunner;
    sp<RecordingListener> mListener;
};

TEST_F(EngineWithFacadeTest, FailedOpeningIsReportedAndResetLeadsBackToIdle) {
    // Written by the listener on the looper thread and read by the test thread, hence atomic. It
    // starts as OK so that a callback that never ran would fail the INVALID_OPERATION check.
    std::atomic<status_t> resetOnLooper{OK};
    mListener->onNotify = [&](const RecordingListener::Event& e) {
        if (e.msg == MEDIA_ERROR) {
            resetOnLooper = mWrapper->reset();  // on "Ravlo Looper": refused, not a deadlock
        }
    };
    ASSERT_EQ(OK, mWrapper->init(mFile.fd(), 0, mFile.length()));
    ASSERT_TRUE(mListener->waitForCount(MEDIA_ERROR, 1));
    const RecordingListener::Event e = mListener->events()[0];
    EXPECT_EQ(MEDIA_ERROR_UNKNOWN, e.ext1);
    EXPECT_EQ(UNKNOWN_ERROR, e.ext2);  // not a recording
    EXPECT_EQ(INVALID_OPERATION, resetOnLooper);
    EXPECT_EQ(RAVLO_STATE_ERROR, RavloWrapperTestPeer::state(mWrapper));

    ScopedLogCapture logs;
    EXPECT_EQ(OK, mWrapper->reset());
    EXPECT_EQ(RAVLO_STATE_IDLE, RavloWrapperTestPeer::state(mWrapper));
    mRunner->barrier();  // the caller is released before the engine's last log line
    EXPECT_TRUE(logs.contains("onReset out"));
    EXPECT_TRUE(logs.contains("notifyResetComplete"));
}

TEST_F(EngineWithFacadeTest, SurfaceBeforeInitialisationIsStoredAndAnswered) {
    sp<IGraphicBufferProducer> producer = newProducer();
    EXPECT_EQ(OK, mWrapper->setVideoSurfaceTexture(producer, 0));
    mRunner->run([&] {
        sp<Surface> surface = RavloTestPeer::surface(mEngine);
        // An ASSERT leaves only the lambda, not the test, but that is enough to keep the next line
        // from going through a null surface.
        ASSERT_NE(nullptr, surface);
        EXPECT_EQ(producer.get(), surface->getIGraphicBufferProducer().get());
    });
    EXPECT_EQ(OK, mWrapper->setVideoSurfaceTexture(nullptr, 0));
    mRunner->run([&] { EXPECT_EQ(nullptr, RavloTestPeer::surface(mEngine)); });
}

TEST_F(EngineWithFacadeTest, ResetCompletesAPendingSurfaceChangeAndDropsPendingSeeks) {
    // An initialised engine queues the surface change behind a seek; the seek never completes.
    mRunner->run([&] {
        RavloTestPeer::setInitialized(mEngine, true);
        RavloTestPeer::queueAction(mEngine, new Ravlo::SeekAction(0, true, RAVLO_SEEK_EXACT, Ravlo::kTrackVideo));
    });
    // Takes the place of the engine's surface handler: it puts the change in the queue behind the
    // seek and returns true, so the engine's own handler does not see the message. The caller's
    // reply is then still owed.
    RavloTestPeer::setMessageHook(mEngine, [this](const sp<AMessage>& msg) {
        if (msg->what() != Ravlo::kWhatSetVideoSurface) {
            return false;
        }
        sp<RefBase> obj;
        EXPECT_TRUE(msg->findObject("surface", &obj));
        RavloTestPeer::queueAction(mEngine, new Ravlo::SetSurfaceAction(static_cast<Surface*>(obj.get())));
        return true;
    });
    sp<IGraphicBufferProducer> producer = newProducer();
    std::atomic<bool> surfaceDone{false};
    // The call waits for the engine's answer, which cannot come while the change is queued, so it
    // needs a thread of its own; made on the test thread it would block before the reset could be
    // issued.
    std::thread caller([&] {
        EXPECT_EQ(OK, mWrapper->setVideoSurfaceTexture(producer, 0));
        surfaceDone = true;
    });
    // Wait until the change is queued, then reset from the error the failed opening leaves.
    for (int i = 0; i < 300; ++i) {
        size_t n = 0;
        mRunner->run([&] { n = RavloTestPeer::deferredActionCount(mEngine); });
        // Two actions are the seek queued above and the surface change from the other thread. The
        // wait is bounded at 300 steps of 10 ms, about 3 s, so a change that never arrives cannot
        // hang the loop.
        if (n == 2) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(surfaceDone);
    mWrapper->init(mFile.fd(), 0, mFile.length());
    ASSERT_TRUE(mListener->waitForCount(MEDIA_ERROR, 1));
    EXPECT_EQ(OK, mWrapper->reset());
    // The thread can end only once its surface call has been answered. The join therefore depends
    // on the reset completing the queued change; had it been dropped like the seek, the test would
    // hang here.
    caller.join();
    EXPECT_TRUE(surfaceDone);
    mRunner->run([&] {
        EXPECT_EQ(0u, RavloTestPeer::deferredActionCount(mEngine));
        sp<Surface> surface = RavloTestPeer::surface(mEngine);
        ASSERT_NE(nullptr, surface);
        EXPECT_EQ(producer.get(), surface->getIGraphicBufferProducer().get());
    });
    // The dropped seek must also stay silent: the listener is not told of a completion for a seek
    // that was never carried out.
    EXPECT_EQ(0u, mListener->count(MEDIA_SEEK_COMPLETE));
}

}  // namespace
