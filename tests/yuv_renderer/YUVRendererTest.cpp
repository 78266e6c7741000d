// The YUV renderer's control over a scripted generator: the window it connects and lets go, rotation
// across surface changes, a renderer without a surface, the scheduler's rate, drawing on the clock,
// capture and zoom, a step out of backward play.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <gui/DisplayTiming.h>
#include <gui/GraphicBuffer.h>
#include <gui/VideoFrameScheduler.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <vendor/VekImageExtractor.h>

#include "yuv_renderer/YUVTestSupport.h"

using namespace android;
using namespace android::rtest;
using namespace android::yuvtest;

namespace {

constexpr int64_t kFrameUs = 33333;

struct Harness {
    explicit Harness(const sp<AMessage>& format = yuvFormat(), bool withSurface = true) {
        DisplayTiming::reset();
        generator = new ScriptedGenerator;
        if (withSurface) {
            screen = Screen::make();
        }
        host.build(generator, format, screen.surface);
        generator->sendFormatChanged(format);  // the layout of the frames, as a decoder reports it
    }
    ~Harness() {
        if (screen.display != nullptr) {
            screen.display->stop();
        }
    }

    void queueFrames(const std::vector<int64_t>& timesUs, int32_t generation = 0) {
        for (int64_t t : timesUs) generator->queue(generator->makeItem(t, generation, kFrameBytes));
    }
    // Behind everything the renderer did so far, and the items it posted back.
    void barrier() {
        host.barrier();
        runOn(generator->getLooper(), [] {});
    }
    std::vector<ScriptedGenerator::Returned> returned(size_t count) {
        EXPECT_TRUE(generator->waitReturned(count)) << "waiting for " << count;
        return generator->returned();
    }

    Screen screen;
    sp<ScriptedGenerator> generator;
    YUVHost host;
};

// The drawn frames' lumas: the scripted items carry (timeUs / 1000) & 0xff.
std::vector<int> lumas(const std::vector<FrameRecord>& frames) {
    std::vector<int> out;
    for (const FrameRecord& f : frames) out.push_back(lumaOf(f));
    return out;
}

TEST(YUVRendererTest, TheSchedulerTakesTheTracksOwnRateFrom15Up) {
    const struct {
        int32_t frameRate;
        float expected;
    } cases[] = {{240, 240.0f}, {120, 120.0f}, {30, 30.0f}, {15, 15.0f}, {14, -1.0f}, {-1, -1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frameRate);
        VideoFrameScheduler::clearInitLog();
        sp<YUVRenderer> r = new YUVRenderer(new ScriptedGenerator, new AClock, new AMessage, yuvFormat(c.frameRate),
                                            nullptr, 0);
        EXPECT_EQ(std::vector<float>{c.expected}, VideoFrameScheduler::initLog());
    }
}

TEST(YUVRendererTest, TheWindowIsConnectedForMediaUseAndAFailedConnectLeftAlone) {
    // A window connected for media use already (by a renderer or codec before this one) stays connected
    // as it is, with no disconnect after the failed connect, and frames are still drawn into it; a
    // connection the renderer made is undone when it goes.
    for (bool preconnected : {false, true}) {
        SCOPED_TRACE(preconnected ? "connected already" : "not connected");
        Screen screen = Screen::make();
        if (preconnected) {
            ASSERT_EQ(0, native_window_api_connect(screen.surface.get(), NATIVE_WINDOW_API_MEDIA));
        }
        {
            ScopedLogCapture log(ANDROID_LOG_WARN);
            sp<ScriptedGenerator> generator = new ScriptedGenerator;
            YUVHost host;
            host.build(generator, yuvFormat(), screen.surface);
            generator->sendFormatChanged(yuvFormat());
            EXPECT_EQ(NATIVE_WINDOW_API_MEDIA, screen.surface->getConnectedApi());
            EXPECT_EQ(preconnected,
                      log.contains("[YUV] native_window_api_disconnect returned an error: Invalid argument (-22)",
                                   "YUVRenderer"));

            generator->queue(generator->makeItem(0, 0, kFrameBytes));
            host.renderer->pause();  // shows the frame next in line
            EXPECT_TRUE(screen.waitShown(1));
            EXPECT_EQ(NATIVE_WINDOW_API_MEDIA, screen.surface->getConnectedApi());
        }
        EXPECT_EQ(preconnected ? NATIVE_WINDOW_API_MEDIA : 0, screen.surface->getConnectedApi());
        screen.display->stop();
    }
}

TEST(YUVRendererTest, ASurfaceChangeConnectsTheNewWindowAndKeepsTheRotation) {
    Harness h(yuvFormat(30, 90));
    h.queueFrames({0, kFrameUs, 2 * kFrameUs});
    h.host.renderer->pause();
    ASSERT_TRUE(h.screen.waitShown(1));
    EXPECT_EQ(uint32_t(HAL_TRANSFORM_ROT_90), h.screen.frames().back().transform);
    EXPECT_NE(nullptr, h.host.tap->waitFor(Renderer::kWhatVideoRenderingStarted));

    Screen next = Screen::make();
    h.host.renderer->setVideoSurface(next.surface);
    sp<AMessage> done = h.host.tap->waitFor(Renderer::kWhatSetVideoSurfaceCompleted);
    int32_t err = -1;
    ASSERT_TRUE(done != nullptr && done->findInt32("err", &err));
    EXPECT_EQ(OK, err);
    EXPECT_EQ(NATIVE_WINDOW_API_MEDIA, next.surface->getConnectedApi());
    EXPECT_EQ(0, h.screen.surface->getConnectedApi());

    // The next frame goes to the new window, turned as before, and reports rendering started again.
    h.host.renderer->pause();  // a further pause shows the next frame
    ASSERT_TRUE(next.waitShown(1));
    EXPECT_EQ(uint32_t(HAL_TRANSFORM_ROT_90), next.frames().back().transform);
    EXPECT_EQ(kFrameUs / 1000, lumaOf(next.frames().back()));
    EXPECT_NE(nullptr, h.host.tap->waitFor(Renderer::kWhatVideoRenderingStarted, 1));
    EXPECT_EQ(1u, h.screen.shown());

    // Without a surface frames are taken and go back undrawn.
    h.host.renderer->setVideoSurface(nullptr);
    EXPECT_NE(nullptr, h.host.tap->waitFor(Renderer::kWhatSetVideoSurfaceCompleted, 1));
    EXPECT_EQ(0, next.surface->getConnectedApi());
    h.host.renderer->pause();
    h.returned(3);
    h.barrier();
    EXPECT_EQ(1u, next.shown());
    next.display->stop();
}

TEST(YUVRendererTest, WithoutASurfaceStartSeekAndModeRequestsAreRefusedUntilOneIsSet) {
    Harness h(yuvFormat(), false /* withSurface */);
    h.queueFrames({0, kFrameUs});
    {
        ScopedLogCapture log(ANDROID_LOG_ERROR);
        h.host.renderer->start();
        h.host.renderer->seekTo(1000000, RAVLO_FRAME_EXACT);
        h.host.renderer->setRendererMode(RAVLO_MODE_BACKWARD);
        for (size_t i = 0; i < 3; ++i) {
            sp<AMessage> report = h.host.tap->waitFor(Renderer::kWhatError, i);
            int32_t err = 0;
            ASSERT_TRUE(report != nullptr && report->findInt32("finalResult", &err)) << i;
            EXPECT_EQ(INVALID_OPERATION, err);
        }
        h.barrier();
        EXPECT_TRUE(log.contains("[YUV] start refused: no surface to draw into"));
    }
    EXPECT_TRUE(h.generator->calls("seek").empty());
    EXPECT_TRUE(h.generator->calls("type").empty());
    EXPECT_TRUE(h.generator->returned().empty());
    sp<AMessage> capture = h.host.capture();
    int32_t err = 0;
    ASSERT_TRUE(capture != nullptr && capture->findInt32("err", &err));
    EXPECT_EQ(UNKNOWN_ERROR, err);

    // A surface brings the modes: the renderer plays from there.
    h.screen = Screen::make();
    h.host.renderer->setVideoSurface(h.screen.surface);
    EXPECT_NE(nullptr, h.host.tap->waitFor(Renderer::kWhatSetVideoSurfaceCompleted));
    h.host.renderer->setVideoAsAnchor(true);
    h.host.renderer->start();
    ASSERT_TRUE(h.screen.waitShown(2));
    EXPECT_EQ(lumas(h.screen.frames()), (std::vector<int>{0, kFrameUs / 1000}));
    EXPECT_EQ(NATIVE_WINDOW_API_MEDIA, h.screen.surface->getConnectedApi());
    EXPECT_EQ(3u, h.host.tap->count(Renderer::kWhatError));
}

TEST(YUVRendererTest, PlaysOnTheClockAndCapturesAndZoomsOnlyWhatAOneFrameModeShows) {
    Harness h;
    // The format a decoder with an image extractor reports.
    sp<VekImageExtractor> converter = new VekImageExtractor;
    sp<AMessage> format = yuvFormat();
    ASSERT_EQ(OK, converter->setFormat(format));
    format->setObject("converter", converter);
    h.generator->sendFormatChanged(format);

    h.queueFrames({0, kFrameUs, 2 * kFrameUs, 3 * kFrameUs, 4 * kFrameUs});
    h.host.renderer->setVideoAsAnchor(true);
    h.host.renderer->start();

    // The first frame at once (it anchors the clock), then each for its time on the clock; every item
    // goes back as it came.
    ASSERT_TRUE(h.screen.waitShown(5));
    const std::vector<FrameRecord> frames = h.screen.frames();
    EXPECT_EQ(lumas(frames), (std::vector<int>{0, 33, 66, 99, 133}));
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_NEAR(frames[0].timestampNs + int64_t(i) * kFrameUs * 1000, frames[i].timestampNs, 1000000) << i;
    }
    for (const ScriptedGenerator::Returned& r : h.returned(5)) {
        EXPECT_FALSE(r.hasRender);
        EXPECT_FALSE(r.hasTimestamp);
    }
    EXPECT_EQ(RAVLO_MODE_FORWARD, h.host.mode());

    // Capture in continuous play answers an error.
    sp<AMessage> capture = h.host.capture();
    int32_t err = 0;
    sp<RefBase> obj;
    ASSERT_TRUE(capture->findInt32("err", &err) && capture->findObject("buffer", &obj));
    EXPECT_EQ(UNKNOWN_ERROR, err);
    EXPECT_EQ(nullptr, obj);

    // Paused, the frame next in line is shown at once and captured in RGBA.
    h.queueFrames({5 * kFrameUs});
    h.host.renderer->pause();
    ASSERT_TRUE(h.screen.waitShown(6));
    EXPECT_EQ(RAVLO_MODE_FORWARD_ONE_FRAME, h.host.mode());
    capture = h.host.capture();
    ASSERT_TRUE(capture->findInt32("err", &err) && capture->findObject("buffer", &obj));
    EXPECT_EQ(OK, err);
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(size_t(kWidth * kHeight * 4), static_cast<MediaCodecBuffer*>(obj.get())->size());

    // A zoom while paused crops the window and draws the paused picture again.
    h.host.renderer->setVideoZoom(0, 15, 0, 7);
    ASSERT_TRUE(h.screen.waitShown(7));
    const FrameRecord redrawn = h.screen.frames().back();
    EXPECT_EQ(166, lumaOf(redrawn));
    EXPECT_EQ(h.screen.surface->getCrop().right, redrawn.crop.right);
    EXPECT_NE(0, redrawn.crop.right);
}

// The frame a pause kept is no longer on screen once play goes on: a capture at the next pause, before
// that pause has shown its frame, answered the picture of the earlier pause.
TEST(YUVRendererTest, ACaptureAfterPlayingOnNeverAnswersTheFrameOfAnEarlierPause) {
    Harness h;
    sp<VekImageExtractor> converter = new VekImageExtractor;
    sp<AMessage> format = yuvFormat();
    ASSERT_EQ(OK, converter->setFormat(format));
    format->setObject("converter", converter);
    h.generator->sendFormatChanged(format);
    const auto captured = [&h](sp<MediaCodecBuffer>* out) {
        const sp<AMessage> reply = h.host.capture();
        int32_t err = OK;
        sp<RefBase> obj;
        EXPECT_TRUE(reply->findInt32("err", &err) && reply->findObject("buffer", &obj));
        *out = static_cast<MediaCodecBuffer*>(obj.get());
        return err;
    };

    h.queueFrames({0});
    h.host.renderer->pause();
    ASSERT_TRUE(h.screen.waitShown(1));
    sp<MediaCodecBuffer> first;
    ASSERT_EQ(OK, captured(&first));

    h.host.renderer->setVideoAsAnchor(true);
    h.host.renderer->start();
    h.queueFrames({kFrameUs, 2 * kFrameUs});
    ASSERT_TRUE(h.screen.waitShown(3));
    h.host.renderer->pause();  // nothing in line yet: the pause shows nothing so far
    h.barrier();
    sp<MediaCodecBuffer> stale;
    EXPECT_EQ(UNKNOWN_ERROR, captured(&stale));
    EXPECT_EQ(nullptr, stale);

    h.queueFrames({3 * kFrameUs});
    ASSERT_TRUE(h.screen.waitShown(4));
    h.barrier();
    sp<MediaCodecBuffer> shown;
    ASSERT_EQ(OK, captured(&shown));
    ASSERT_EQ(first->size(), shown->size());
    EXPECT_NE(0, memcmp(first->data(), shown->data(), first->size())) << "the frame on screen, not the first";
}

// The anchor's clock that nobody runs (the sound ended without being heard) starts at the picture: a
// renderer that plays on such a clock and becomes the anchor goes on from the frame on screen.
TEST(YUVRendererTest, BecomingTheAnchorWhilePlayingStartsAnIdleClockAtThePicture) {
    Harness h;
    h.queueFrames({0, kFrameUs, 2 * kFrameUs});
    h.host.renderer->start();
    ASSERT_TRUE(h.screen.waitShown(1));  // the first at once; the next wait for a clock
    EXPECT_FALSE(h.screen.waitShown(2, 200000));
    h.host.renderer->setVideoAsAnchor(true);
    ASSERT_TRUE(h.screen.waitShown(3));
    EXPECT_EQ(lumas(h.screen.frames()), (std::vector<int>{0, 33, 66}));
    int64_t mediaUs = -1;
    EXPECT_EQ(OK, h.host.clock->getMediaTime(ALooper::GetNowUs(), &mediaUs, false));
    EXPECT_GE(mediaUs, 0);  // from the picture on screen
}

TEST(YUVRendererTest, ANextFrameStepOutOfBackwardPlayShowsTheFrameAfterTheOneOnScreen) {
    Harness h;
    h.host.renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    ASSERT_TRUE(h.generator->waitCall("type"));
    EXPECT_EQ(RAVLO_MODE_BACKWARD, h.generator->calls("type")[0].a);

    // Paused backward: the next copy is shown at once by the one-frame twin.
    h.queueFrames({2 * kFrameUs, kFrameUs}, -1);
    h.host.renderer->pause();
    ASSERT_TRUE(h.screen.waitShown(1));
    EXPECT_EQ(RAVLO_MODE_BACKWARD_ONE_FRAME, h.host.mode());

    // The step turns the generator forward just after the frame on screen; the copy that was next in
    // line is not shown; the first forward frame is, and completes the step.
    h.host.renderer->seekTo(0, RAVLO_FRAME_NEXT);
    ASSERT_TRUE(h.generator->waitCall("type", 2));
    const ScriptedGenerator::Call forward = h.generator->calls("type")[1];
    EXPECT_EQ(RAVLO_MODE_FORWARD, forward.a);
    EXPECT_EQ(2 * kFrameUs + 1, forward.b);
    h.queueFrames({3 * kFrameUs});
    EXPECT_EQ(3 * kFrameUs, seekTimeOf(h.host.tap->waitFor(Renderer::kWhatSeekCompleted)));
    ASSERT_TRUE(h.screen.waitShown(2));
    EXPECT_EQ(lumas(h.screen.frames()), (std::vector<int>{66, 99}));
    EXPECT_EQ(RAVLO_MODE_FORWARD_ONE_FRAME, h.host.mode());
}

}  // namespace
