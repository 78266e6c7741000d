// The faults the random driver found, each replayed on its own over the real pipeline.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <binder/Parcel.h>
#include <gui/DisplayConsumer.h>
#include <gui/DisplayedFrame.h>
#include <gui/VideoFrame.h>
#include <utils/String16.h>
#include <log/log.h>
#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <log/log_capture.h>
#include <monitor/MediaMonitor.h>

#include "end_to_end/EndToEndSupport.h"
#include "interface/RavloWrapper.h"
#include "outputgenerator/OutputGenerator.h"
#include "ravlo/AClock.h"
#include "ravlo/Ravlo.h"
#include "renderer/Renderer.h"
#include "stress/StressSupport.h"

using namespace android;
using namespace android::e2e;
using android::stress::Watchdog;

namespace {

// Polls pred until it holds or timeoutMs have passed.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class RegressionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv("RAVLO_LOG_LEVEL") == nullptr) {
            setMinLogPriority(ANDROID_LOG_FATAL);
        }
        mDisplay = newDisplay(&mProducer);
        mPlayer = new RavloWrapper;
        mPlayer->setListener(mEvents);
    }
    void TearDown() override {
        mPlayer->reset();
        mPlayer.clear();
        for (const sp<DisplayConsumer>& d : mDisplays) {
            d->stop();
        }
    }

    sp<DisplayConsumer> newDisplay(sp<IGraphicBufferProducer>* producer) {
        sp<DisplayConsumer> d = DisplayConsumer::create(DisplayConsumer::Options(), producer);
        mDisplays.push_back(d);
        return d;
    }

    void prepare(const std::string& path) {
        ASSERT_EQ(OK, mPlayer->setVideoSurfaceTexture(mProducer, 0));
        mRecording = Recording::file(path);
        ASSERT_EQ(OK, mPlayer->init(mRecording->fd(), 0, mRecording->length()));
        ASSERT_TRUE(mEvents->waitFor(MEDIA_PREPARED));
    }

    // Seeks and waits for its MEDIA_SEEK_COMPLETE.
    bool seekAndWait(int msec, ravlo_seek_type type) {
        mEvents->clear();
        EXPECT_EQ(OK, mPlayer->seekTo(msec, type));
        return mEvents->waitFor(MEDIA_SEEK_COMPLETE, nullptr, -1, 3000);
    }

    Watchdog mDog{[] { return std::string("a call of the regression test"); }};
    // Replaces the sound with audio_only.mp4 in the window [startMs, endMs] and waits until it plays.
    void playMusic(int startMs, int endMs) {
        mMusic = Recording::file(sharedFixture("audio_only.mp4"));
        Parcel list;
        list.writeInt32(1);
        list.writeFileDescriptor(mMusic->fd());
        list.writeInt64(0);
        list.writeInt64(mMusic->length());
        list.writeInt32(startMs);
        list.writeInt32(endMs);
        mEvents->clear();
        ASSERT_EQ(OK, mPlayer->setBackgroundMusic(list));
        ASSERT_TRUE(mEvents->waitFor(MEDIA_INFO, nullptr, MEDIA_INFO_BGM_READY));
    }

    sp<EventLog> mEvents = new EventLog;
    sp<IGraphicBufferProducer> mProducer;
    sp<DisplayConsumer> mDisplay;
    std::vector<sp<DisplayConsumer>> mDisplays;
    sp<RavloWrapper> mPlayer;
    std::unique_ptr<Recording> mRecording;
    std::unique_ptr<Recording> mMusic;
};

// A frame step right after preparation waited for a frame from a generator that only a start starts.
TEST_F(RegressionTest, FrameStepBeforeTheFirstStartShowsTheFirstFrames) {
    prepare(sharedFixture("av_baseline.mp4"));
    for (int step = 0; step < 3; ++step) {
        ASSERT_TRUE(seekAndWait(0, RAVLO_SEEK_NEXT_FRAME)) << "step " << step;
    }
    EXPECT_TRUE(mDisplay->waitForFrames(3, 1000000)) << mDisplay->counters().shown;
    int msec = -1;
    EXPECT_EQ(OK, mPlayer->getCurrentPosition(&msec));
    EXPECT_NEAR(67, msec, 1);  // the third frame
}

// Once the surface was taken away from a running video pipeline its generator has no codec: a seek
// never completed, so every later seek waited behind it and the next surface change blocked forever.
TEST_F(RegressionTest, SeeksAndStepsCompleteWithoutSurfaceAndANewSurfaceShowsFramesAgain) {
    const struct {
        bool playing;
        ravlo_seek_type type;
    } cases[] = {{false, RAVLO_SEEK_EXACT},      {true, RAVLO_SEEK_EXACT},      {false, RAVLO_SEEK_VIDEO_FAST},
                 {true, RAVLO_SEEK_FAST},        {false, RAVLO_SEEK_NEXT_FRAME}, {false, RAVLO_SEEK_PREVIOUS_FRAME}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.playing ? "playing" : "paused") + ", seek type " + std::to_string(c.type));
        mPlayer->reset();
        mEvents->clear();
        prepare(sharedFixture("av_baseline.mp4"));
        if (c.playing) {
            ASSERT_EQ(OK, mPlayer->start());
            ASSERT_TRUE(mDisplay->waitForFrames(3, 2000000));
        }
        ASSERT_EQ(OK, mPlayer->setVideoSurfaceTexture(nullptr, 0));
        EXPECT_TRUE(seekAndWait(1000, c.type));
        EXPECT_TRUE(seekAndWait(2000, RAVLO_SEEK_EXACT));  // not queued behind a seek that never ends

        sp<IGraphicBufferProducer> producer;
        sp<DisplayConsumer> display = newDisplay(&producer);
        {
            Watchdog::Step step(mDog, "setVideoSurfaceTexture after the seeks without surface", 10000);
            EXPECT_EQ(OK, mPlayer->setVideoSurfaceTexture(producer, 0));
        }
        ASSERT_EQ(OK, mPlayer->start());
        EXPECT_TRUE(display->waitForFrames(3, 2000000)) << display->counters().shown;
    }
}

// A surface change re-shows the frame reached with a seek of its own; a surface taken away while that
// seek was under way left the generator without a codec, the seek never completed, the caller's seek
// waited behind it and the next surface change blocked for ever (a recording without sound; with sound
// the audio half ended the seek).
TEST_F(RegressionTest, SurfaceTakenAwayDuringItsReShowSeekLeavesSeeksAndSurfaceChangesWorking) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        mPlayer->reset();
        mEvents->clear();
        prepare(sharedFixture("video_only.mp4"));
        sp<IGraphicBufferProducer> second, third;
        newDisplay(&second);
        sp<DisplayConsumer> display = newDisplay(&third);
        Watchdog::Step step(mDog, "surface changes and a seek without sound", 10000);
        ASSERT_EQ(OK, mPlayer->setVideoSurfaceTexture(second, 0));
        ASSERT_EQ(OK, mPlayer->setVideoSurfaceTexture(nullptr, 0));
        ASSERT_EQ(OK, mPlayer->seekTo(1330, RAVLO_SEEK_FAST));
        ASSERT_EQ(OK, mPlayer->setVideoSurfaceTexture(third, 0));
        EXPECT_TRUE(mEvents->waitFor(MEDIA_SEEK_COMPLETE, nullptr, -1, 3000));
        EXPECT_TRUE(seekAndWait(2000, RAVLO_SEEK_EXACT));
        ASSERT_EQ(OK, mPlayer->start());
        EXPECT_TRUE(display->waitForFrames(3, 2000000)) << display->counters().shown;
    }
}

// Without a surface the video generator has no codec: a direction change made then, or under way when
// the surface went, waited for a first output that never came. The engine never heard the change end,
// so the renderers stayed sync-blocked (the picture's clock and the sound stood still) and every later
// direction change stayed queued behind it.
TEST_F(RegressionTest, DirectionChangeWithoutSurfaceCompletesAndANewSurfacePlaysThatWay) {
    const auto backward = RAVLO_PLAYBACK_DIRECTION_BACKWARD, forward = RAVLO_PLAYBACK_DIRECTION_FORWARD;
    enum Order { kNeverStarted, kPlaying, kTurnedAsTheSurfaceWent };
    for (const char* name : {"video_only.mp4", "av_baseline.mp4"}) {
        for (Order order : {kNeverStarted, kPlaying, kTurnedAsTheSurfaceWent}) {
            SCOPED_TRACE(std::string(name) + ", case " + std::to_string(order));
            mPlayer->reset();
            mEvents->clear();
            prepare(sharedFixture(name));
            if (order != kNeverStarted) {
                const uint64_t shown = mDisplay->counters().shown;
                ASSERT_EQ(OK, mPlayer->start());
                ASSERT_TRUE(mDisplay->waitForFrames(shown + 3, 2000000));
            }
            Watchdog::Step step(mDog, "direction changes without a surface", 15000);
            if (order == kTurnedAsTheSurfaceWent) {
                ASSERT_EQ(OK, mPlayer->setPlaybackDirection(backward));
                ASSERT_EQ(OK, mPlayer->setVideoSurfaceTexture(nullptr, 0));
            } else {
                ASSERT_EQ(OK, mPlayer->setVideoSurfaceTexture(nullptr, 0));
                ASSERT_EQ(OK, mPlayer->setPlaybackDirection(backward));
            }
            // Queued behind the first change: it runs only once that one has completed.
            ASSERT_EQ(OK, mPlayer->setPlaybackDirection(forward));
            EXPECT_TRUE(waitUntil([&] { return mPlayer->getPlaybackDirection() == forward; }, 3000))
                    << "the first change never completed";
            if (order != kNeverStarted) {
                // Playing on without a picture: the clock runs forward again.
                int before = -1, after = -1;
                ASSERT_EQ(OK, mPlayer->getCurrentPosition(&before));
                usleep(500000);
                ASSERT_EQ(OK, mPlayer->getCurrentPosition(&after));
                EXPECT_GT(after, before + 250);
                ASSERT_EQ(OK, mPlayer->pause());
            }

            // A new surface shows the picture again, in the direction last asked for.
            ASSERT_EQ(OK, mPlayer->setPlaybackDirection(backward));
            sp<IGraphicBufferProducer> producer;
            sp<DisplayConsumer> display = newDisplay(&producer);
            ASSERT_EQ(OK, mPlayer->setVideoSurfaceTexture(producer, 0));
            EXPECT_TRUE(seekAndWait(3000, RAVLO_SEEK_EXACT));
            ASSERT_EQ(OK, mPlayer->start());
            EXPECT_TRUE(display->waitForFrames(10, 2000000)) << display->counters().shown;
            usleep(600000);
            int msec = -1;
            ASSERT_EQ(OK, mPlayer->getCurrentPosition(&msec));
            EXPECT_LT(msec, 2750);
        }
    }
}

// Backward frames are copied through the image extractor of the codec that decoded them, which learns
// their layout from its first frame. A turn backward before that first frame made the copier with the
// extractor of the time; a surface change then brought a new codec and extractor, but the copier kept
// the old one, which never learnt a layout: every copy failed and backward play showed nothing.
TEST_F(RegressionTest, TurnBeforeTheFirstFrameThenASurfaceChangePlaysBackward) {
    for (const char* name : {"video_only.mp4", "av_baseline.mp4"}) {
        SCOPED_TRACE(name);
        mPlayer->reset();
        mEvents->clear();
        prepare(sharedFixture(name));
        ASSERT_EQ(OK, mPlayer->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
        sp<IGraphicBufferProducer> producer;
        sp<DisplayConsumer> display = newDisplay(&producer);
        Watchdog::Step step(mDog, "a surface change after a turn backward", 10000);
        ASSERT_EQ(OK, mPlayer->setVideoSurfaceTexture(producer, 0));
        EXPECT_TRUE(seekAndWait(3000, RAVLO_SEEK_EXACT));
        ASSERT_EQ(OK, mPlayer->start());
        EXPECT_TRUE(display->waitForFrames(20, 3000000)) << display->counters().shown;
        int msec = -1;
        ASSERT_EQ(OK, mPlayer->getCurrentPosition(&msec));
        EXPECT_LT(msec, 2750);
    }
}

// A listener that holds the engine's looper at one event until it is let go (or for a second at most),
// as a listener does whose embedder's thread wakes at an event and acts on the player meanwhile.
class HoldingListener : public RavloWrapperListener {
public:
    explicit HoldingListener(int heldMsg) : mHeldMsg(heldMsg) {}
    void notify(int msg, int ext1, int ext2, const Parcel* obj) override {
        mEvents->notify(msg, ext1, ext2, obj);
        if (msg != mHeldMsg) return;
        std::unique_lock<std::mutex> l(mLock);
        mHeld = true;
        mCond.notify_all();
        mCond.wait_for(l, std::chrono::seconds(1), [&] { return mReleased; });
    }
    bool waitUntilHeld() {
        std::unique_lock<std::mutex> l(mLock);
        return mCond.wait_for(l, std::chrono::seconds(10), [&] { return mHeld; });
    }
    void release() {
        std::lock_guard<std::mutex> l(mLock);
        mReleased = true;
        mCond.notify_all();
    }

    const sp<EventLog> mEvents = new EventLog;

private:
    const int mHeldMsg;
    std::mutex mLock;
    std::condition_variable mCond;
    bool mHeld = false, mReleased = false;
};

// The embedder let a player go while the engine was telling it an event: the engine's hold on the
// facade made its looper the last owner, so the player was torn down there, after the embedder's
// release had returned, beside the next player on the same surface; its codec's disconnect took the new
// codec's connection (no frame came, the seek never completed), and a teardown that blocked kept its
// threads and descriptor for good. Letting a player go now tears it down before the release returns.
TEST_F(RegressionTest, PlayerLetGoDuringAnEventIsGoneBeforeTheNextOnItsSurface) {
    const android::stress::Census base = android::stress::Census::take();
    {
        sp<HoldingListener> held = new HoldingListener(MEDIA_SEEK_COMPLETE);
        sp<RavloWrapper> first = new RavloWrapper;
        first->setListener(held);
        ASSERT_EQ(OK, first->setVideoSurfaceTexture(mProducer, 0));
        std::unique_ptr<Recording> recording = Recording::file(sharedFixture("av_baseline.mp4"));
        ASSERT_EQ(OK, first->init(recording->fd(), 0, recording->length()));
        ASSERT_TRUE(held->mEvents->waitFor(MEDIA_PREPARED));
        ASSERT_EQ(OK, first->start());
        ASSERT_EQ(OK, first->seekTo(500, RAVLO_SEEK_EXACT));
        ASSERT_TRUE(held->waitUntilHeld());
        {
            Watchdog::Step step(mDog, "letting a player go during an event", 10000);
            first.clear();
        }
        // The next player on the surface plays and seeks.
        prepare(sharedFixture("av_baseline.mp4"));
        held->release();
        ASSERT_EQ(OK, mPlayer->start());
        EXPECT_TRUE(seekAndWait(1000, RAVLO_SEEK_FAST));
        const uint64_t shown = mDisplay->counters().shown;
        EXPECT_TRUE(mDisplay->waitForFrames(shown + 3, 2000000)) << mDisplay->counters().shown;
    }
    mPlayer->reset();
    mPlayer.clear();
    mPlayer = new RavloWrapper;  // for TearDown
    mPlayer->setListener(mEvents);
    mRecording.reset();
    EXPECT_EQ("", android::stress::Census::waitForBase(base, 5000)) << "left over after both players went";
}

// Stands for a renderer's generator: it answers the renderer's last call (a generator's reset, made by
// the renderer's destructor) after letting go of a reference to the renderer's looper that it held (as
// a post to the renderer in flight holds one).
class GeneratorStandIn : public AHandler {
public:
    enum { kWhatReset = 'rset' };
    void hold(const sp<ALooper>& looper) { mHeld = looper; }

protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        mHeld.clear();
        sp<AReplyToken> replyID;
        if (msg->senderAwaitsResponse(&replyID)) {
            (new AMessage)->postReply(replyID);
        }
    }

private:
    sp<ALooper> mHeld;
};

// A renderer whose thread is busy with one message until it is let go, and whose destructor resets its
// generator.
class BusyRenderer : public Renderer {
public:
    enum { kWhatBusy = 'busy' };
    BusyRenderer(const sp<GeneratorStandIn>& generator, std::shared_ptr<std::atomic<bool>> gone)
        : Renderer(sp<OutputGenerator>(), nullptr, new AMessage, nullptr), mGenerator(generator), mGone(gone) {}
    ~BusyRenderer() override {
        sp<AMessage> response;
        (new AMessage(GeneratorStandIn::kWhatReset, mGenerator))->postAndAwaitResponse(&response);
        *mGone = true;
    }
    void waitUntilBusy() {
        std::unique_lock<std::mutex> l(mLock);
        mCond.wait(l, [&] { return mBusy; });
    }
    void letGo() {
        std::lock_guard<std::mutex> l(mLock);
        mLetGo = true;
        mCond.notify_all();
    }

protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        if (msg->what() != kWhatBusy) return;
        std::unique_lock<std::mutex> l(mLock);
        mBusy = true;
        mCond.notify_all();
        mCond.wait(l, [&] { return mLetGo; });
    }
    status_t onInit() override { return OK; }
    void onStart() override {}
    void onPause() override {}
    void onSeekTo(int64_t, ravlo_frame_type) override {}
    void onDrainOutput(const sp<AMessage>&) override {}
    void onPostDrainOutput(const sp<AMessage>&) override {}
    void onSetRendererMode(ravlo_mode_type) override {}
    void onSetPlaybackRange(bool, int64_t, int64_t) override {}

private:
    const sp<GeneratorStandIn> mGenerator;
    const std::shared_ptr<std::atomic<bool>> mGone;
    std::mutex mLock;
    std::condition_variable mCond;
    bool mBusy = false, mLetGo = false;
};

// A renderer record let go while the renderer's thread was busy and a post to the renderer was in flight
// on its generator's thread: the renderer went on its own thread and waited there for its generator,
// whose thread, dropping the looper's last reference, stopped the looper and waited for the renderer's
// thread. Both waited for good, and the pipeline's threads and descriptor outlived the player (seen
// with many players under ThreadSanitizer). The record now stops its looper itself.
TEST(RendererRecordTest, RecordLetGoWhileItsGeneratorPostsToItEndsEveryThread) {
    sp<ALooper> generatorLooper = new ALooper;
    generatorLooper->setName("Generator Looper");
    ASSERT_EQ(OK, generatorLooper->start());
    sp<GeneratorStandIn> generator = new GeneratorStandIn;
    generatorLooper->registerHandler(generator);
    sp<ALooper> rendererLooper = new ALooper;
    rendererLooper->setName("AudioRenderer");
    ASSERT_EQ(OK, rendererLooper->start());
    auto gone = std::make_shared<std::atomic<bool>>(false);
    sp<BusyRenderer> renderer = new BusyRenderer(generator, gone);
    rendererLooper->registerHandler(renderer);

    sp<Ravlo::RendererInfo> record = new Ravlo::RendererInfo;
    record->mRendererLooper = rendererLooper;
    record->mRenderer = renderer;
    generator->hold(rendererLooper);
    (new AMessage(BusyRenderer::kWhatBusy, renderer))->post();
    renderer->waitUntilBusy();
    BusyRenderer* const busy = renderer.get();
    renderer.clear();
    rendererLooper.clear();
    std::thread letGo([busy] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        busy->letGo();
    });
    record.clear();  // as the engine lets a pipeline go
    letGo.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!*gone && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(*gone) << "the renderer's destruction waits for good";
    if (!*gone) {
        new sp<ALooper>(generatorLooper);  // its thread waits for good: never joined
        return;
    }
    generatorLooper->stop();
}

// A frame step in backward play switches the generator forward, and that switch's completion unblocked
// the renderer, which went back to backward play before the frame came; a direction change queued
// behind the step took the renderer out of its one-frame mode the same way. The step never completed.
TEST_F(RegressionTest, FrameStepsAmongDirectionChangesComplete) {
    const auto backward = RAVLO_PLAYBACK_DIRECTION_BACKWARD, forward = RAVLO_PLAYBACK_DIRECTION_FORWARD;
    const struct {
        const char* name;
        bool pauseBetween;
        int settleMs;  // of play before the turn and after it (0: the step follows at once)
    } cases[] = {{"playing backward", false, 300}, {"turned twice while playing", false, 0},
                 {"turned twice around a pause", true, 0}};
    for (const auto& c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            mPlayer->reset();
            mEvents->clear();
            prepare(android::stress::ownFixture("player_00.mp4"));
            ASSERT_EQ(OK, mPlayer->start());
            usleep(c.settleMs * 1000);
            ASSERT_EQ(OK, mPlayer->setPlaybackDirection(backward));
            if (c.settleMs > 0) {
                usleep(c.settleMs * 1000);
                ASSERT_TRUE(seekAndWait(1400, RAVLO_SEEK_EXACT));
            } else {
                if (c.pauseBetween) {
                    ASSERT_EQ(OK, mPlayer->pause());
                }
                ASSERT_EQ(OK, mPlayer->setPlaybackDirection(forward));  // queued behind the first change
            }
            EXPECT_TRUE(seekAndWait(0, RAVLO_SEEK_NEXT_FRAME));
            EXPECT_TRUE(seekAndWait(0, RAVLO_SEEK_NEXT_FRAME));
        }
    }
}

// A surface change drops the frames in line and decodes again only after its re-show seek, which waits
// for the frame step in flight: a step still waiting for its frame (here after a turn to backward at the
// first frame, where nothing comes) waited for ever, and so did the surface change.
TEST_F(RegressionTest, SurfaceChangeWhileAFrameStepWaitsEndsTheStep) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        mPlayer->reset();
        mEvents->clear();
        prepare(sharedFixture("av_baseline.mp4"));
        ASSERT_EQ(OK, mPlayer->seekTo(0, RAVLO_SEEK_NEXT_FRAME));
        ASSERT_EQ(OK, mPlayer->setPlaybackRange(0, 3000));
        ASSERT_EQ(OK, mPlayer->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
        for (int change = 0; change < 2; ++change) {
            sp<IGraphicBufferProducer> producer;
            newDisplay(&producer);
            Watchdog::Step step(mDog, "setVideoSurfaceTexture while a frame step waits", 10000);
            EXPECT_EQ(OK, mPlayer->setVideoSurfaceTexture(producer, 0));
        }
        EXPECT_TRUE(mEvents->waitFor(MEDIA_SEEK_COMPLETE, nullptr, -1, 3000));
        EXPECT_TRUE(seekAndWait(2000, RAVLO_SEEK_EXACT));
    }
}

// An effect takes the sound down; one that came while a region update was rebuilding the sound took
// down the path whose initialisation completes the update, and the update then held every later seek
// and surface change for ever. Now the update ends without sound.
TEST_F(RegressionTest, EffectDuringARegionUpdateLeavesSeeksAndSurfaceChangesWorking) {
    prepare(sharedFixture("av_baseline.mp4"));
    ASSERT_EQ(OK, mPlayer->start());
    Parcel text;
    text.writeString16(String16("1000:2000:2\n"));
    ASSERT_EQ(OK, mPlayer->updateRegionKVFData(1225, text));
    const status_t err = mPlayer->setPlaybackEffect(RAVLO_EFFECT_SPEED_RAMP, 727);
    sp<IGraphicBufferProducer> producer;
    newDisplay(&producer);
    {
        Watchdog::Step step(mDog, "setVideoSurfaceTexture after an effect during a region update", 10000);
        EXPECT_EQ(OK, mPlayer->setVideoSurfaceTexture(producer, 0));
    }
    if (err == OK) {
        ASSERT_EQ(OK, mPlayer->setPlaybackEffect(RAVLO_EFFECT_NONE, 0));
    }
    EXPECT_TRUE(seekAndWait(2000, RAVLO_SEEK_EXACT));
}

// The engine duplicates every music descriptor when the request is made and closes the duplicates it
// does not play when it reads the request; requests still queued when the player went were dropped
// unread, and their duplicates stayed open.
TEST_F(RegressionTest, MusicRequestsDroppedWithThePlayerCloseTheirDescriptors) {
    prepare(sharedFixture("av_baseline.mp4"));
    ASSERT_EQ(OK, mPlayer->start());
    mMusic = Recording::file(sharedFixture("audio_only.mp4"));
    mRecording.reset();
    const android::stress::Census base = android::stress::Census::take();
    for (int i = 0; i < 20; ++i) {
        Parcel list;
        list.writeInt32(1);
        list.writeFileDescriptor(mMusic->fd());
        list.writeInt64(0);
        list.writeInt64(mMusic->length());
        list.writeInt32(0);
        list.writeInt32(-1);
        ASSERT_EQ(OK, mPlayer->setBackgroundMusic(list));
    }
    mPlayer.clear();  // most of the requests are still queued
    mPlayer = new RavloWrapper;  // for TearDown
    EXPECT_EQ("", android::stress::Census::waitForBase(base, 5000)) << "open after the player went";
}

// Every player makes a media monitor at its preparation; the monitor took a weak reference to itself
// in its constructor, and a monitor made on another thread before the creator's first strong reference
// replaced it, dropping the only reference and deleting it (use after free with players preparing at
// once; the sanitizer builds report it).
TEST(MediaMonitorRegressionTest, MonitorsMadeOnManyThreadsAtOnceLive) {
    std::vector<std::thread> threads;
    std::atomic<int> alive{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&alive] {
            for (int i = 0; i < 500; ++i) {
                sp<MediaMonitor> monitor = new MediaMonitor;
                monitor->updateStatus(MediaMonitor::STATUS_FIRST_START);
                alive += monitor->getStatuses().size() == 1;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(8 * 500, alive.load());
    MediaMonitor::clearHistory();
}

// The painted frame number of av_baseline.mp4: 16 blocks of 20 px in the bottom rows, block i white
// when bit i is set; from a capture (RGBA) and from the shown picture (luma).
int frameNumberOf(const VideoFrame& capture) {
    int n = 0;
    for (int i = 0; i < 16; ++i) {
        n |= (capture.mData[232 * capture.mRowBytes + (i * 20 + 10) * 4] > 128) << i;
    }
    return n;
}
int frameNumberOf(const FrameRecord& shown) {
    const PixelSource source = shown.source();
    int n = 0;
    for (int i = 0; i < 16; ++i) {
        n |= (source.data[232 * source.stride + i * 20 + 10] > 128) << i;
    }
    return n;
}

// A paused renderer kept the graphic buffer of the frame it showed for capture; playing on handed the
// buffer back to the codec, so a capture at the next pause, before a new frame was shown, read a buffer
// the codec was decoding into (a data race, and the picture of another frame).
TEST_F(RegressionTest, CaptureAfterPlayingOnNeverReadsABufferTheCodecReuses) {
    sp<IGraphicBufferProducer> producer;
    DisplayConsumer::Options options;
    options.keepFrames = true;
    options.keepPixels = true;
    options.maxKeptFrames = 4;
    sp<DisplayConsumer> display = DisplayConsumer::create(options, &producer);
    mDisplays.push_back(display);
    mProducer = producer;
    prepare(sharedFixture("av_baseline.mp4"));
    ASSERT_TRUE(seekAndWait(500, RAVLO_SEEK_EXACT));  // shown paused, kept for capture
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(OK, mPlayer->start());
        usleep(300000);
        ASSERT_EQ(OK, mPlayer->pause());
        std::unique_ptr<VideoFrame> capture(mPlayer->getCurrentFrame(0));
        FrameRecord shown;
        ASSERT_TRUE(display->lastFrame(&shown));
        if (capture != nullptr) {  // none until the pause has shown its frame
            EXPECT_EQ(frameNumberOf(shown), frameNumberOf(*capture));
        }
        usleep(100000);  // the pause has shown its frame
        capture.reset(mPlayer->getCurrentFrame(0));
        ASSERT_NE(nullptr, capture);
        ASSERT_TRUE(display->lastFrame(&shown));
        EXPECT_EQ(frameNumberOf(shown), frameNumberOf(*capture));
    }
}

// A music window is the embedder's: one that ended before it started (an end of -1 among them) made
// the music reader loop on the window's first sample as fast as it could.
TEST_F(RegressionTest, MusicWindowsThatEndBeforeTheyStartPlayTheMusicOn) {
    const struct {
        int startMs, endMs;
    } windows[] = {{0, -1}, {3235, 500}};
    for (const auto& window : windows) {
        SCOPED_TRACE("window " + std::to_string(window.startMs) + " to " + std::to_string(window.endMs));
        mPlayer->reset();
        mEvents->clear();
        prepare(sharedFixture("av_baseline.mp4"));
        ASSERT_EQ(OK, mPlayer->start());
        playMusic(window.startMs, window.endMs);
        ScopedLogCapture log;
        const uint64_t playedBefore = AudioDevice::totals().framesPlayed;
        usleep(500000);
        EXPECT_LT(log.count("change seektime"), 10u);
        EXPECT_GT(AudioDevice::totals().framesPlayed, playedBefore + 44100 / 10);
    }
}

// Music reads forward whatever the direction; its generator was turned backward with the video and
// waited for reverse runs that never came, so a seek outside the window never completed.
TEST_F(RegressionTest, MusicStaysForwardInBackwardPlaySoSeeksOutsideItsWindowComplete) {
    prepare(sharedFixture("av_baseline.mp4"));
    ASSERT_EQ(OK, mPlayer->start());
    playMusic(3235, -1);
    ASSERT_EQ(OK, mPlayer->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
    for (ravlo_seek_type type : {RAVLO_SEEK_EXACT, RAVLO_SEEK_FAST}) {
        EXPECT_TRUE(seekAndWait(1000, type)) << "seek type " << type;
    }
    const uint64_t playedBefore = AudioDevice::totals().framesPlayed;
    usleep(300000);
    EXPECT_GT(AudioDevice::totals().framesPlayed, playedBefore);
}

// A seek past a range's end, then at once a turn backward: the turn replays the range's copies and its
// generators decode nothing until the next seek, so the seek under way never completed, and a surface
// change queued behind it waited for good.
TEST_F(RegressionTest, SeekPastARangeThenATurnBackwardCompletes) {
    for (const char* name : {"video_only.mp4", "av_baseline.mp4"}) {
        for (bool paused : {false, true}) {
            SCOPED_TRACE(std::string(name) + (paused ? ", paused" : ", playing"));
            mPlayer->reset();
            mEvents->clear();
            prepare(sharedFixture(name));
            ASSERT_EQ(OK, mPlayer->setPlaybackRange(-1, 500));
            const uint64_t shown = mDisplay->counters().shown;
            ASSERT_EQ(OK, mPlayer->start());
            ASSERT_TRUE(mDisplay->waitForFrames(shown + 3, 2000000));
            mEvents->clear();
            ASSERT_EQ(OK, mPlayer->seekTo(2900, RAVLO_SEEK_EXACT));
            if (paused) {
                ASSERT_EQ(OK, mPlayer->pause());
            }
            ASSERT_EQ(OK, mPlayer->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
            ASSERT_TRUE(mEvents->waitFor(MEDIA_SEEK_COMPLETE, nullptr, -1, 3000));

            Watchdog::Step step(mDog, "a surface change after the seek", 15000);
            sp<IGraphicBufferProducer> producer;
            newDisplay(&producer);
            ASSERT_EQ(OK, mPlayer->setVideoSurfaceTexture(producer, 0));
            EXPECT_TRUE(seekAndWait(400, RAVLO_SEEK_EXACT));
        }
    }
}

}  // namespace
