// The Renderer base: initialisation, the base message table, the sync block, the translation of generator
// notifications into reports, the last-render-time query; and RendererFactory.
#include <gtest/gtest.h>

#include <gui/Surface.h>

#include "services/AudioOutput.h"
#include "renderer/RendererFactory.h"
#include "renderer/VideoRenderer.h"
#include "renderer/YUVRenderer.h"
#include "video_renderer/RendererTestSupport.h"

using namespace android;
using namespace android::rtest;

namespace {

// A renderer without modes that counts what the base hands it.
struct ProbeRenderer : public Renderer {
    ProbeRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock, const sp<AMessage>& notify,
                  const sp<AMessage>& format)
        : Renderer(generator, clock, notify, format) {
        mName = "Probe";
    }

    // mStarts has no lock, so this belongs on the renderer's looper; BaseHarness::starts() calls
    // it there.
    int starts() { return mStarts; }

protected:
    // The base's init() hands this result back to the caller, so a test picks success or failure
    // by setting mInitResult first.
    status_t onInit() override { return mInitResult; }
    // Subclasses keep mPaused.
    void onStart() override {
        // The base looks at mPaused when a sync block is cleared: left true, the renderer would
        // count as paused and would not be resumed.
        mPaused = false;
        // Counts resumes as well as explicit starts, since clearing a sync block on a playing
        // renderer ends up here again.
        ++mStarts;
    }
    void onPause() override { mPaused = true; }
    void onSeekTo(int64_t, ravlo_frame_type) override {}
    void onDrainOutput(const sp<AMessage>&) override {}
    void onPostDrainOutput(const sp<AMessage>&) override {}
    void onSetRendererMode(ravlo_mode_type) override {}
    void onSetPlaybackRange(bool, int64_t, int64_t) override {}

public:
    status_t mInitResult = OK;  // set before init
    int mStarts = 0;            // renderer looper; read after a barrier
};

// One ProbeRenderer on its own looper, between a scripted generator and an engine tap. Tests call
// it from their own thread and must wait for a report or go through runOn() before looking at what
// the looper did.
struct BaseHarness {
    BaseHarness() {
        looper = new ALooper;
        looper->setName("AudioRenderer");
        looper->start();
        tap = new EngineTap;
        // Comes before notifyMessage() below, because an AMessage takes its target's handler id
        // and looper when it is built.
        tap->attach();
        clock = new AClock;
        generator = new ScriptedGenerator;
        format = new AMessage;
        format->setString("mime", "audio/raw");
        renderer = new ProbeRenderer(generator, clock, tap->notifyMessage(), format);
        // Must happen before init(), which refuses a renderer that is on no looper.
        looper->registerHandler(renderer);
    }
    ~BaseHarness() {
        // The looper is stopped before the last reference goes, so no message is being handled
        // while the renderer is destroyed. The tap stops last and can take reports until then.
        looper->unregisterHandler(renderer->id());
        looper->stop();
        renderer.clear();
        tap->stop();
    }
    // The count is read behind every message already posted to the looper, so start() and
    // setSyncBlock() calls made earlier by the test are included. Capturing n by reference is fine
    // because runOn() blocks until the lambda has run.
    int starts() {
        int n = 0;
        runOn(looper, [&] { n = renderer->starts(); });
        return n;
    }

    sp<ALooper> looper;
    sp<EngineTap> tap;
    sp<AClock> clock;
    sp<ScriptedGenerator> generator;
    // Kept so that a test can check that a report carries this very object.
    sp<AMessage> format;
    sp<ProbeRenderer> renderer;
};

TEST(RendererBaseTest, InitReportsTheGeneratorsReadinessWithTheInputFormat) {
    for (status_t generatorResult : std::vector<status_t>{OK, -5}) {
        BaseHarness h;
        h.generator->setInitResult(generatorResult);
        // OK in both passes: the generator's own -5 does not come back from init(), only in the
        // "err" of the report.
        ASSERT_EQ(OK, h.renderer->init(false));
        sp<AMessage> report = h.tap->waitFor(Renderer::kWhatInitCompleted);
        ASSERT_NE(nullptr, report);
        // Start values that neither pass expects, so a field left unwritten cannot look right.
        int32_t err = 1, rid = -1;
        sp<AMessage> inputFormat;
        EXPECT_TRUE(report->findInt32("err", &err));
        EXPECT_EQ(generatorResult, err);
        EXPECT_TRUE(report->findMessage("input-format", &inputFormat));
        // Compares pointers: the report holds the same message, not a copy with equal content.
        EXPECT_EQ(h.format, inputFormat);
        EXPECT_EQ(EngineTap::kWhatVideoNotify, (int)report->what());  // the engine's own code and id
        EXPECT_TRUE(report->findInt32("r-id", &rid));
        // The default renderer id of EngineTap::notifyMessage().
        EXPECT_EQ(7, rid);
    }
}

TEST(RendererBaseTest, InitFailures) {
    {
        // onInit's error is returned and the generator is left alone: no readiness report follows.
        BaseHarness h;
        h.renderer->mInitResult = -7;
        EXPECT_EQ(-7, h.renderer->init(false));
        // Lets the looper finish what init() may have posted; the tap then gets another 200000 us
        // for a report that must not come.
        runOn(h.looper, [] {});
        EXPECT_EQ(nullptr, h.tap->waitFor(Renderer::kWhatInitCompleted, 0, 200000));
    }
    {
        // A renderer on no looper cannot answer; a second init is refused.
        BaseHarness h;
        h.looper->unregisterHandler(h.renderer->id());
        EXPECT_EQ(INVALID_OPERATION, h.renderer->init(false));
        // Registered again so that the harness destructor finds the renderer as it does in the
        // other blocks.
        h.looper->registerHandler(h.renderer);
    }
    {
        BaseHarness h;
        ASSERT_EQ(OK, h.renderer->init(false));
        EXPECT_EQ(INVALID_OPERATION, h.renderer->init(false));
    }
}

TEST(RendererBaseTest, OnlyTheFirstStartStartsTheGenerator) {
    BaseHarness h;
    ASSERT_EQ(OK, h.renderer->init(false));
    h.renderer->start();
    h.renderer->start();
    // onStart() runs for both calls. The barrier inside starts() also guarantees that the
    // generator's call list, read next, is complete.
    EXPECT_EQ(2, h.starts());
    EXPECT_EQ(1u, h.generator->calls("start").size());
}

TEST(RendererBaseTest, ClearingTheSyncBlockResumesOnlyAPlayingRenderer) {
    BaseHarness h;
    ASSERT_EQ(OK, h.renderer->init(false));

    // Never started counts as paused: clearing calls nothing; setting never does.
    h.renderer->setSyncBlock(true);
    h.renderer->setSyncBlock(false);
    EXPECT_EQ(0, h.starts());

    h.renderer->start();
    EXPECT_EQ(1, h.starts());
    h.renderer->setSyncBlock(true);
    EXPECT_EQ(1, h.starts());
    h.renderer->setSyncBlock(false);
    EXPECT_EQ(2, h.starts());
    h.renderer->setSyncBlock(false);  // even without a block set
    EXPECT_EQ(3, h.starts());
}

TEST(RendererBaseTest, GeneratorNotificationsBecomeReports) {
    BaseHarness h;
    ASSERT_EQ(OK, h.renderer->init(false));
    // Taken first so that the history compared at the end has a fixed first entry; each later
    // report is likewise awaited before the next notification is sent.
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatInitCompleted));

    h.generator->sendSeekCompleted(1234567);
    sp<AMessage> report = h.tap->waitFor(Renderer::kWhatSeekCompleted);
    ASSERT_NE(nullptr, report);
    int64_t actualUs = 0;
    EXPECT_TRUE(report->findInt64("actualSeekTimeUs", &actualUs));
    EXPECT_EQ(1234567, actualUs);

    h.generator->sendError(-32);
    report = h.tap->waitFor(Renderer::kWhatError);
    ASSERT_NE(nullptr, report);
    int32_t finalResult = 0;
    EXPECT_TRUE(report->findInt32("finalResult", &finalResult));
    EXPECT_EQ(-32, finalResult);

    h.generator->sendTypeCompleted(2000000);
    EXPECT_NE(nullptr, h.tap->waitFor(Renderer::kWhatSetRendererModeCompleted));

    // A format change reports nothing; unknown "what" values are ignored.
    h.generator->sendFormatChanged(new AMessage);
    h.generator->sendRaw(5);
    h.generator->sendRaw(-1);
    runOn(h.looper, [] {});
    // Compares the whole list, so an extra report fails the test as much as a missing or misplaced
    // one.
    EXPECT_EQ((std::vector<int32_t>{Renderer::kWhatInitCompleted, Renderer::kWhatSeekCompleted,
                                    Renderer::kWhatError, Renderer::kWhatSetRendererModeCompleted}),
              h.tap->history());
}

TEST(RendererBaseTest, LastRenderTimeWithoutAModeIsTheClocksMediaTime) {
    BaseHarness h;
    // 99 shows that the call really writes -1 and does not just return OK.
    int64_t timeUs = 99;
    ASSERT_EQ(OK, h.renderer->getLastRenderTime(&timeUs));
    EXPECT_EQ(-1, timeUs);  // the clock has no anchor

    h.clock->updateAnchor(5000000, ALooper::GetNowUs(), INT64_MAX);
    // Rate 0 freezes the clock, so the reading stays at the anchor however slowly the test runs;
    // the 1000 us tolerance covers the moment between the two calls.
    h.clock->setPlaybackRate(0);
    ASSERT_EQ(OK, h.renderer->getLastRenderTime(&timeUs));
    EXPECT_NEAR(5000000, timeUs, 1000);
}

TEST(RendererBaseTest, ReportsCarryTheirPayloadAndDelay) {
    // notifyEOS and notifyRangeModeEOS post later when asked to; the payloads are the engine's.
    struct Reporter : public ProbeRenderer {
        using ProbeRenderer::ProbeRenderer;
        // Runs on the renderer's looper once start() is handled. The delayed report is posted
        // first and the immediate one second, so arrival in the opposite order proves that the
        // delay is applied.
        void onStart() override {
            notifyEOS(ERROR_END_OF_STREAM, 100000);
            notifyRangeModeEOS(0);
        }
    };
    sp<ALooper> looper = new ALooper;
    looper->start();
    sp<EngineTap> tap = new EngineTap;
    tap->attach();
    sp<ScriptedGenerator> generator = new ScriptedGenerator;
    sp<Reporter> renderer = new Reporter(generator, new AClock, tap->notifyMessage(), new AMessage);
    looper->registerHandler(renderer);
    // Taken before start(), so the measured span includes the full 100000 us delay.
    const int64_t startUs = ALooper::GetNowUs();
    renderer->start();
    ASSERT_NE(nullptr, tap->waitFor(Renderer::kWhatPlaybackRangeEOS));
    sp<AMessage> eos = tap->waitFor(Renderer::kWhatEOS);
    ASSERT_NE(nullptr, eos);
    EXPECT_GE(ALooper::GetNowUs() - startUs, 100000);
    int32_t finalResult = 0;
    EXPECT_TRUE(eos->findInt32("finalResult", &finalResult));
    EXPECT_EQ(ERROR_END_OF_STREAM, finalResult);
    EXPECT_EQ((std::vector<int32_t>{Renderer::kWhatPlaybackRangeEOS, Renderer::kWhatEOS}), tap->history());
    looper->unregisterHandler(renderer->id());
    looper->stop();
    tap->stop();
}

TEST(RendererFactoryTest, BuildsTheRenderersThatExistAndNullForOtherTypes) {
    sp<ScriptedGenerator> generator = new ScriptedGenerator;
    sp<AMessage> format = new AMessage;
    sp<Renderer> video = RendererFactory::Create(generator, new AClock, new AMessage, format, RendererFactory::kVideo,
                                                 0, 1, nullptr, nullptr);
    ASSERT_NE(nullptr, video);
    // Checks the concrete class, as Create() returns only the base type.
    EXPECT_NE(nullptr, dynamic_cast<VideoRenderer*>(video.get()));

    sp<Renderer> yuv = RendererFactory::Create(generator, new AClock, new AMessage, format, RendererFactory::kYUV, 0,
                                               1, nullptr, nullptr);
    EXPECT_NE(nullptr, dynamic_cast<YUVRenderer*>(yuv.get()));

    for (int type : {4, -1}) {  // 0 builds an audio renderer, 2 the offload renderer
        EXPECT_EQ(nullptr, RendererFactory::Create(generator, new AClock, new AMessage, format,
                                                   static_cast<RendererFactory::RendererType>(type), 0, 1, nullptr,
                                                   nullptr))
                << "type " << type;
    }
}

}  // namespace
