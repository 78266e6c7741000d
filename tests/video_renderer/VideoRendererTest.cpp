// VideoRenderer's control over a scripted generator: the drain cycle in real time, the mode state
// machine, seeks and steps, end of stream and range, speed, surface change, capture and zoom.
#include <gtest/gtest.h>

#include <gui/DisplayConsumer.h>
#include <gui/Surface.h>
#include <gui/VideoFrameScheduler.h>
#include <vendor/VekImageExtractor.h>

#include "renderer/VideoRenderer.h"
#include "video_renderer/RendererTestSupport.h"

namespace android {

struct VideoRendererTestPeer {
    static int32_t mode(const sp<VideoRenderer>& r) { return r->mRendererMode; }
};

}  // namespace android

using namespace android;
using namespace android::rtest;

namespace {

constexpr int64_t kFrameUs = 33333;

sp<AMessage> videoFormat(int32_t frameRate) {
    sp<AMessage> format = new AMessage;
    format->setString("mime", "video/avc");
    format->setInt32("width", 320);
    format->setInt32("height", 240);
    if (frameRate != -1) {
        format->setInt32("frame-rate", frameRate);
    }
    return format;
}

struct VideoHarness : public VideoRendererHost {
    explicit VideoHarness(const sp<AMessage>& format = videoFormat(30)) {
        generator = new ScriptedGenerator;
        surface = newSurface(&display);
        attach(generator, format);
    }

    sp<Surface> newSurface(sp<DisplayConsumer>* out) { return VideoRendererHost::newSurface(out, true, false); }

    int32_t mode() {
        int32_t m = -1;
        runOn(looper, [&] { m = VideoRendererTestPeer::mode(renderer); });
        return m;
    }
    // Behind everything the renderer did so far, and the items it posted back.
    void barrier() {
        runOn(looper, [] {});
        runOn(generator->getLooper(), [] {});
    }

    // The items posted back, once count of them arrived.
    std::vector<ScriptedGenerator::Returned> returned(size_t count) {
        EXPECT_TRUE(generator->waitReturned(count)) << "waiting for " << count;
        return generator->returned();
    }
    // Nothing more comes back within a while.
    void expectNoMoreReturnedWithin(int64_t us) {
        const size_t n = generator->returned().size();
        EXPECT_FALSE(generator->waitReturned(n + 1, us));
    }

    sp<ScriptedGenerator> generator;
};

std::vector<int64_t> times(const std::vector<ScriptedGenerator::Returned>& items) {
    std::vector<int64_t> out;
    for (const auto& r : items) out.push_back(r.timeUs);
    return out;
}

TEST(VideoRendererTest, FirstStartShowsTheFirstFrameAtOnceThenPlaysOnTheClock) {
    VideoHarness h;
    h.generator->queueFrames({0, kFrameUs, 2 * kFrameUs, 3 * kFrameUs, 4 * kFrameUs, 5 * kFrameUs});
    h.barrier();
    h.expectNoMoreReturnedWithin(50000);  // nothing is drawn until a drain step is posted
    EXPECT_EQ(RAVLO_MODE_FORWARD_ONE_FRAME, h.mode());

    h.renderer->setVideoAsAnchor(true);
    const int64_t startUs = ALooper::GetNowUs();
    h.renderer->start();
    const auto r = h.returned(6);
    ASSERT_EQ(6u, r.size());
    EXPECT_EQ(times(r), (std::vector<int64_t>{0, kFrameUs, 2 * kFrameUs, 3 * kFrameUs, 4 * kFrameUs, 5 * kFrameUs}));

    // The first frame at once; it anchors the clock there.
    EXPECT_EQ(1, r[0].render);
    EXPECT_LT(r[0].returnedAtUs - startUs, 100000);
    const int64_t anchorRealUs = r[0].timestampNs / 1000;
    EXPECT_NE(nullptr, h.tap->waitFor(Renderer::kWhatVideoRenderingStarted));
    EXPECT_EQ(RAVLO_MODE_FORWARD, h.mode());

    // Then each at its time on the clock, never before two vsyncs ahead of it; a frame is dropped only
    // when it came more than 40 ms late.
    for (size_t i = 1; i < r.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(r[i].hasTimestamp);
        const int64_t dueUs = r[i].timestampNs / 1000;
        EXPECT_NEAR(anchorRealUs + r[i].timeUs, dueUs, 1000);
        EXPECT_GE(r[i].returnedAtUs, dueUs - 2 * 16666 - 17000);
        if (r[i].render == 0) {
            EXPECT_GT(r[i].returnedAtUs, dueUs + 40000);
        }
    }
    EXPECT_EQ(1u, h.tap->count(Renderer::kWhatVideoRenderingStarted));
}

TEST(VideoRendererTest, AFrameTooLateIsDroppedAndReleased) {
    VideoHarness h;
    // The engine's clock (another renderer's) is at 1 s already: 33333 is long overdue, 1100000 is not.
    h.clock->updateAnchor(1000000, ALooper::GetNowUs(), INT64_MAX);
    h.generator->queueFrames({0, kFrameUs, 1100000});
    h.renderer->start();
    const auto r = h.returned(3);
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(1, r[0].render);  // the first frame shows at once, whatever its time
    EXPECT_EQ(kFrameUs, r[1].timeUs);
    EXPECT_EQ(0, r[1].render);
    EXPECT_TRUE(r[1].hasTimestamp);
    EXPECT_EQ(1100000, r[2].timeUs);
    EXPECT_EQ(1, r[2].render);
    int64_t lastUs = -1;
    ASSERT_EQ(OK, h.renderer->getLastRenderTime(&lastUs));
    EXPECT_EQ(1100000, lastUs);
}

TEST(VideoRendererTest, PauseShowsTheNextFrameAtOnceAndKeepsIt) {
    VideoHarness h;
    h.renderer->setVideoAsAnchor(true);
    // The fifth frame is ten seconds away: continuous play holds it and polls.
    h.generator->queueFrames({0, kFrameUs, 2 * kFrameUs, 3 * kFrameUs, 10000000, 10000000 + kFrameUs});
    h.renderer->start();
    ASSERT_TRUE(h.generator->waitReturned(4));
    h.expectNoMoreReturnedWithin(100000);

    const int64_t pausedAtUs = ALooper::GetNowUs();
    h.renderer->pause();
    const auto r = h.returned(5);
    EXPECT_EQ(10000000, r[4].timeUs);  // the frame next in line, at once
    EXPECT_EQ(1, r[4].render);
    EXPECT_LT(r[4].returnedAtUs - pausedAtUs, 100000);
    h.expectNoMoreReturnedWithin(200000);
    EXPECT_EQ(RAVLO_MODE_FORWARD_ONE_FRAME, h.mode());
    EXPECT_EQ(0.0f, h.clock->getPlaybackRate());

    int64_t lastUs = -1;
    ASSERT_EQ(OK, h.renderer->getLastRenderTime(&lastUs));
    EXPECT_EQ(10000000, lastUs);
    // No mode change is reported for the switch to the one-frame twin.
    EXPECT_EQ(0u, h.tap->count(Renderer::kWhatSetRendererModeCompleted));
}

TEST(VideoRendererTest, NextFrameStepShowsExactlyTheNextFrame) {
    VideoHarness h;
    h.generator->queueFrames({0, kFrameUs, 2 * kFrameUs, 3 * kFrameUs});
    h.renderer->pause();  // a pause before any start shows the first frame
    ASSERT_EQ(0, h.returned(1).back().timeUs);

    for (int step = 1; step <= 2; ++step) {
        SCOPED_TRACE(step);
        h.renderer->seekTo(0, RAVLO_FRAME_NEXT);
        const auto r = h.returned(step + 1);
        EXPECT_EQ(step * kFrameUs, r.back().timeUs);
        EXPECT_EQ(1, r.back().render);
        EXPECT_EQ(step * kFrameUs, seekTimeOf(h.tap->waitFor(Renderer::kWhatSeekCompleted, step - 1)));
        h.expectNoMoreReturnedWithin(100000);
    }
    EXPECT_TRUE(h.generator->calls("seek").empty());  // the generator is not asked to seek
}

TEST(VideoRendererTest, PreviousFrameStepSeeksOnePeriodBackNeverBelowZero) {
    struct Case {
        int32_t frameRate;  // -1: the format has none
        int64_t shownUs;
        int64_t targetUs;
    } cases[] = {
            {30, 1000000, 951667},       // 1000000 - (33333 + 15000)
            {25, 1000000, 945000},
            {0, 1000000, 951667},        // a default period, never a division by zero
            {-1, 1000000, 951667},
            {30, 20000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frameRate) + " fps, shown " + std::to_string(c.shownUs));
        VideoHarness h(videoFormat(c.frameRate));
        h.generator->queueFrames({c.shownUs});
        h.renderer->pause();
        ASSERT_EQ(c.shownUs, h.returned(1).back().timeUs);

        h.renderer->seekTo(0, RAVLO_FRAME_PREVIOUS);
        ASSERT_TRUE(h.generator->waitCall("seek"));
        const auto seek = h.generator->calls("seek").front();
        EXPECT_EQ(c.targetUs, seek.a);
        EXPECT_EQ(RAVLO_FRAME_EXACT, seek.b);

        // The generator reaches the frame before and completes: it is shown, and reported.
        h.generator->queueFrames({c.targetUs + 15000});
        h.generator->sendSeekCompleted(c.targetUs + 15000);
        EXPECT_EQ(c.targetUs + 15000, h.returned(2).back().timeUs);
        EXPECT_EQ(c.targetUs + 15000, seekTimeOf(h.tap->waitFor(Renderer::kWhatSeekCompleted)));
    }
}

TEST(VideoRendererTest, SeekWhilePausedShowsTheTargetFrameAndStays) {
    VideoHarness h;
    h.renderer->seekTo(2000000, RAVLO_FRAME_EXACT);  // before any start
    ASSERT_TRUE(h.generator->waitCall("seek"));
    EXPECT_EQ(2000000, h.generator->calls("seek").front().a);
    EXPECT_EQ(RAVLO_FRAME_EXACT, h.generator->calls("seek").front().b);

    h.generator->queueFrames({2000000, 2000000 + kFrameUs});
    h.generator->sendSeekCompleted(2000000);
    const auto r = h.returned(1);
    EXPECT_EQ(2000000, r[0].timeUs);
    EXPECT_EQ(1, r[0].render);
    EXPECT_EQ(2000000, seekTimeOf(h.tap->waitFor(Renderer::kWhatSeekCompleted)));
    EXPECT_NE(nullptr, h.tap->waitFor(Renderer::kWhatVideoRenderingStarted));
    h.expectNoMoreReturnedWithin(200000);
    EXPECT_EQ(RAVLO_MODE_FORWARD_ONE_FRAME, h.mode());
}

TEST(VideoRendererTest, SeekWhilePlayingShowsTheFrameUnderTheSyncBlockAndResumesWhenLifted) {
    VideoHarness h;
    h.renderer->setVideoAsAnchor(true);
    h.generator->queueFrames({0, kFrameUs});
    h.renderer->start();
    ASSERT_TRUE(h.generator->waitReturned(2));

    h.renderer->setSyncBlock(true);
    h.renderer->seekTo(3000000, RAVLO_FRAME_CLOSEST_SYNC);
    ASSERT_TRUE(h.generator->waitCall("seek"));
    std::vector<int64_t> frames;
    for (int i = 0; i < 6; ++i) frames.push_back(3000000 + i * kFrameUs);
    h.generator->queueFrames(frames);
    h.generator->sendSeekCompleted(3000000);
    EXPECT_EQ(3000000, h.returned(3).back().timeUs);  // shown although blocked
    h.expectNoMoreReturnedWithin(150000);

    h.renderer->setSyncBlock(false);
    const auto r = h.returned(8);
    EXPECT_EQ(3000000 + 5 * kFrameUs, r.back().timeUs);
    EXPECT_EQ(RAVLO_MODE_FORWARD, h.mode());
}

TEST(VideoRendererTest, ModeSwitchSequence) {
    VideoHarness h;
    auto typeCalls = [&] { return h.generator->calls("type").size(); };
    auto modeReports = [&] { return h.tap->count(Renderer::kWhatSetRendererModeCompleted); };

    EXPECT_EQ(RAVLO_MODE_FORWARD_ONE_FRAME, h.mode());  // after init
    h.renderer->pause();
    EXPECT_EQ(RAVLO_MODE_FORWARD_ONE_FRAME, h.mode());
    EXPECT_EQ(0u, modeReports());

    // A change of direction tells the generator, with the last shown time; its completion is reported.
    h.renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    EXPECT_EQ(RAVLO_MODE_BACKWARD, h.mode());
    ASSERT_EQ(1u, typeCalls());
    EXPECT_EQ(RAVLO_MODE_BACKWARD, h.generator->calls("type")[0].a);
    EXPECT_EQ(0, h.generator->calls("type")[0].c);  // no immediate notification
    EXPECT_EQ(0u, modeReports());
    h.generator->sendTypeCompleted(1000000);
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatSetRendererModeCompleted));

    // The current mode again: reported at once, nothing else.
    h.renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatSetRendererModeCompleted, 1));
    EXPECT_EQ(1u, typeCalls());

    // A seek completion goes to the one-frame twin; its frame shows; a start returns to continuous play.
    h.generator->sendSeekCompleted(1000000);
    h.barrier();
    EXPECT_EQ(RAVLO_MODE_BACKWARD_ONE_FRAME, h.mode());
    h.generator->queue(h.generator->makeItem(1000000, -1));
    ASSERT_EQ(1000000, h.returned(1).back().timeUs);
    h.barrier();
    EXPECT_EQ(RAVLO_MODE_BACKWARD_ONE_FRAME, h.mode());  // paused: stays on the frame
    h.renderer->start();
    EXPECT_EQ(RAVLO_MODE_BACKWARD, h.mode());
    h.renderer->pause();
    EXPECT_EQ(RAVLO_MODE_BACKWARD_ONE_FRAME, h.mode());
    h.renderer->start();
    EXPECT_EQ(RAVLO_MODE_BACKWARD, h.mode());
    EXPECT_EQ(1u, typeCalls());  // twins never tell the generator

    // Forward again from continuous backward play.
    h.renderer->setRendererMode(RAVLO_MODE_FORWARD);
    EXPECT_EQ(RAVLO_MODE_FORWARD, h.mode());
    ASSERT_EQ(2u, typeCalls());
    EXPECT_EQ(RAVLO_MODE_FORWARD, h.generator->calls("type")[1].a);
    EXPECT_EQ(1000000, h.generator->calls("type")[1].b);
    EXPECT_EQ(2u, modeReports());
}

TEST(VideoRendererTest, AnEngineRequestBetweenTwinsIsAnsweredAtOnce) {
    // After a next-frame step out of backward play the renderer is forward while the engine still plays
    // backward; the engine's later request for forward needs no generator switch but still completes.
    VideoHarness h;
    h.renderer->pause();
    h.renderer->setRendererMode(RAVLO_MODE_FORWARD);  // 2 to 0
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatSetRendererModeCompleted));
    EXPECT_EQ(RAVLO_MODE_FORWARD, h.mode());
    EXPECT_TRUE(h.generator->calls("type").empty());
}

TEST(VideoRendererTest, NextFrameStepOutOfBackwardPlayStartsForwardAfterTheShownFrame) {
    VideoHarness h;
    h.renderer->setVideoAsAnchor(true);
    h.renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    h.generator->sendTypeCompleted(1000000);  // anchors the backward clock at 1 s
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatSetRendererModeCompleted));
    h.generator->queue(h.generator->makeItem(1000000, -1));
    h.generator->queue(h.generator->makeItem(600000, -1));  // held, due in 400 ms
    h.renderer->start();
    ASSERT_EQ(1000000, h.returned(1).back().timeUs);
    h.barrier();

    h.renderer->seekTo(0, RAVLO_FRAME_NEXT);
    ASSERT_TRUE(h.generator->waitCall("type", 2));
    const auto type = h.generator->calls("type")[1];
    EXPECT_EQ(RAVLO_MODE_FORWARD, type.a);
    EXPECT_EQ(1000001, type.b);  // after the frame on screen, so that the step shows the next one

    h.generator->queueFrames({1000000 + kFrameUs, 1000000 + 2 * kFrameUs});
    const auto r = h.returned(2);
    EXPECT_EQ(1000000 + kFrameUs, r.back().timeUs);
    EXPECT_EQ(1, r.back().render);
    EXPECT_TRUE(r.back().hasTimestamp);
    EXPECT_EQ(1000000 + kFrameUs, seekTimeOf(h.tap->waitFor(Renderer::kWhatSeekCompleted)));
    h.expectNoMoreReturnedWithin(100000);
    // The backward copy was never handed to the forward one-frame mode.
    for (const auto& item : h.generator->returned()) {
        EXPECT_FALSE(item.generation == -1 && item.hasTimestamp) << item.timeUs;
    }
}

TEST(VideoRendererTest, EndOfStreamAndOfRangeAreReportedAndTheirItemsGoBack) {
    for (bool range : {false, true}) {
        SCOPED_TRACE(range ? "range" : "stream");
        VideoHarness h;
        h.renderer->setVideoAsAnchor(true);
        h.generator->queueFrames({0, kFrameUs});
        if (range) {
            h.generator->endRange(h.generator->makeItem(2 * kFrameUs));
        } else {
            h.generator->queueEos();
        }
        h.renderer->start();
        const int32_t what = range ? Renderer::kWhatPlaybackRangeEOS : Renderer::kWhatEOS;
        sp<AMessage> report = h.tap->waitFor(what);
        ASSERT_NE(nullptr, report);
        if (!range) {
            int32_t finalResult = 0;
            EXPECT_TRUE(report->findInt32("finalResult", &finalResult));
            EXPECT_EQ(ERROR_END_OF_STREAM, finalResult);
        }
        const auto r = h.returned(3);
        ASSERT_EQ(3u, r.size());
        EXPECT_FALSE(r[2].hasRender);  // released unshown
        EXPECT_EQ(range ? 2 * kFrameUs : 0, r[2].timeUs);

        // After the end a pause shows nothing more, and nothing is reported twice.
        h.renderer->pause();
        h.barrier();
        h.expectNoMoreReturnedWithin(100000);
        EXPECT_EQ(1u, h.tap->count(what));
    }
}

TEST(VideoRendererTest, NextFrameStepAtTheEndStillCompletes) {
    VideoHarness h;
    h.generator->queueFrames({0});
    h.renderer->pause();
    ASSERT_TRUE(h.generator->waitReturned(1));
    h.generator->queueEos();
    h.renderer->seekTo(0, RAVLO_FRAME_NEXT);
    EXPECT_EQ(0, seekTimeOf(h.tap->waitFor(Renderer::kWhatSeekCompleted)));
    EXPECT_NE(nullptr, h.tap->waitFor(Renderer::kWhatEOS));
}

TEST(VideoRendererTest, SpeedReachesTheSchedulerAndTheCodecsOperatingRate) {
    struct Case {
        int32_t frameRate;
        bool anchor;
        float speed;
        bool schedulerInit;
        float operatingRate;  // 0: none sent
    } cases[] = {
            {30, true, 2.0f, true, 60.0f},  // the anchor has stored the speed already
            {30, false, 2.0f, true, 60.0f},
            {30, true, 0.25f, false, 7.5f},  // 15 per second or less: the rate, no new scheduler rate
            {-1, true, 2.0f, false, 0.0f},   // a track without a frame rate: neither
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frameRate) + " fps x " + std::to_string(c.speed));
        VideoHarness h(videoFormat(c.frameRate));
        if (c.anchor) h.renderer->setVideoAsAnchor(true);
        h.barrier();
        VideoFrameScheduler::clearInitLog();
        // As the engine does it: the playback settings first, then the scheduler.
        h.renderer->setPlaybackSettings(c.speed);
        h.renderer->updateVideoScheduler(c.speed);
        h.renderer->updateVideoScheduler(c.speed);  // the same speed again changes nothing
        h.barrier();
        const std::vector<float> inits = VideoFrameScheduler::initLog();
        EXPECT_EQ(c.schedulerInit ? std::vector<float>{c.frameRate * c.speed} : std::vector<float>{}, inits);
        const auto params = h.generator->calls("params");
        if (c.operatingRate == 0.0f) {
            EXPECT_TRUE(params.empty());
        } else {
            ASSERT_EQ(1u, params.size());
            float rate = 0;
            EXPECT_TRUE(params[0].params->findFloat("operating-rate", &rate));
            EXPECT_EQ(c.operatingRate, rate);
        }
    }
}

TEST(VideoRendererTest, TheAnchorsClockTakesTheSpeedOnlyWhilePlaying) {
    VideoHarness h;
    h.renderer->setVideoAsAnchor(true);
    h.generator->queueFrames({0});
    h.renderer->pause();
    ASSERT_TRUE(h.generator->waitReturned(1));
    EXPECT_EQ(0.0f, h.clock->getPlaybackRate());
    h.renderer->setPlaybackSettings(2.0f);
    h.barrier();
    EXPECT_EQ(0.0f, h.clock->getPlaybackRate());  // a paused clock stays stopped
    h.renderer->start();
    h.barrier();
    EXPECT_EQ(2.0f, h.clock->getPlaybackRate());
    h.renderer->setPlaybackSettings(0.5f);
    h.barrier();
    EXPECT_EQ(0.5f, h.clock->getPlaybackRate());

    // A direction change while paused leaves the new strategy stopped too, and a start runs it.
    h.renderer->pause();
    h.renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    h.generator->sendTypeCompleted(500000);  // anchors the backward clock
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatSetRendererModeCompleted));
    int64_t before = -1, after = -1;
    ASSERT_EQ(OK, h.clock->getMediaTime(ALooper::GetNowUs(), &before, false));
    usleep(50000);
    ASSERT_EQ(OK, h.clock->getMediaTime(ALooper::GetNowUs(), &after, false));
    EXPECT_EQ(before, after);
    h.renderer->start();
    h.barrier();
    EXPECT_EQ(0.5f, h.clock->getPlaybackRate());
}

TEST(VideoRendererTest, SurfaceChangeReportsAndRestartsTheRenderingStart) {
    VideoHarness h;
    h.renderer->setVideoAsAnchor(true);
    h.generator->queueFrames({0, kFrameUs, 2 * kFrameUs});
    h.renderer->start();
    ASSERT_TRUE(h.generator->waitReturned(3));
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatVideoRenderingStarted));

    sp<DisplayConsumer> other;
    sp<Surface> next = h.newSurface(&other);
    h.renderer->setVideoSurface(next);
    sp<AMessage> done = h.tap->waitFor(Renderer::kWhatSetVideoSurfaceCompleted);
    ASSERT_NE(nullptr, done);
    int32_t err = -1;
    EXPECT_TRUE(done->findInt32("err", &err));
    EXPECT_EQ(OK, err);
    EXPECT_EQ(1u, h.generator->calls("surface").size());

    // The engine's re-show seek: the frame there shows and rendering start is reported again.
    h.renderer->setSyncBlock(true);
    h.renderer->seekTo(2 * kFrameUs, RAVLO_FRAME_CLOSEST_SYNC);
    ASSERT_TRUE(h.generator->waitCall("seek"));
    h.generator->queueFrames({2 * kFrameUs, 3 * kFrameUs, 4 * kFrameUs});
    h.generator->sendSeekCompleted(2 * kFrameUs);
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatVideoRenderingStarted, 1));
    h.renderer->setSyncBlock(false);
    EXPECT_EQ(4 * kFrameUs, h.returned(6).back().timeUs);

    // A refused surface is reported with the generator's error.
    h.generator->setSurfaceResult(NO_INIT);
    h.renderer->setVideoSurface(nullptr);
    done = h.tap->waitFor(Renderer::kWhatSetVideoSurfaceCompleted, 1);
    ASSERT_NE(nullptr, done);
    EXPECT_TRUE(done->findInt32("err", &err));
    EXPECT_EQ(NO_INIT, err);
}

TEST(VideoRendererTest, CaptureAndZoomWorkOnTheFrameOnScreen) {
    VideoHarness h;
    const int32_t w = 64, hgt = 48;
    sp<VekImageExtractor> converter = new VekImageExtractor;
    sp<AMessage> outputFormat = new AMessage;
    outputFormat->setString("mime", "video/raw");
    outputFormat->setInt32("width", w);
    outputFormat->setInt32("height", hgt);
    outputFormat->setInt32("stride", w);
    outputFormat->setInt32("slice-height", hgt);
    outputFormat->setInt32("color-format", 19);
    outputFormat->setRect("crop", 0, 0, w - 1, hgt - 1);
    converter->setFormat(outputFormat);
    converter->setNativeWindow(h.surface);

    // Zoom without a converter does nothing.
    h.renderer->setVideoZoom(8, 40, 4, 36);
    h.barrier();
    EXPECT_EQ(0, h.surface->getCrop().right);

    outputFormat->setObject("converter", converter);
    h.generator->sendFormatChanged(outputFormat);

    // Playing: nothing to capture.
    h.renderer->setVideoAsAnchor(true);
    h.generator->queue(h.generator->makeItem(0, 0, w * hgt * 3 / 2));
    h.renderer->start();
    ASSERT_TRUE(h.generator->waitReturned(1));
    h.barrier();
    sp<AMessage> capture;
    ASSERT_EQ(OK, h.renderer->getCurrentFrame(&capture));
    ASSERT_NE(nullptr, capture);
    int32_t err = 0;
    sp<RefBase> obj;
    EXPECT_TRUE(capture->findInt32("err", &err));
    EXPECT_EQ(UNKNOWN_ERROR, err);
    EXPECT_TRUE(capture->findObject("buffer", &obj));
    EXPECT_EQ(nullptr, obj);

    // Paused on a frame: its RGBA.
    h.renderer->pause();
    h.barrier();
    h.generator->queue(h.generator->makeItem(kFrameUs, 0, w * hgt * 3 / 2));
    ASSERT_TRUE(h.generator->waitReturned(2));
    h.barrier();
    ASSERT_EQ(OK, h.renderer->getCurrentFrame(&capture));
    EXPECT_TRUE(capture->findInt32("err", &err));
    EXPECT_EQ(OK, err);
    ASSERT_TRUE(capture->findObject("buffer", &obj));
    ASSERT_NE(nullptr, obj);
    EXPECT_EQ(size_t(w * hgt * 4), static_cast<MediaCodecBuffer*>(obj.get())->size());

    // Zoom while paused: the window's crop, and the paused picture drawn again with it.
    const uint64_t shownBefore = h.display->counters().shown;
    h.renderer->setVideoZoom(8, 40, 4, 36);
    h.barrier();
    const android_native_rect_t crop = h.surface->getCrop();
    EXPECT_EQ(8, crop.left);
    EXPECT_EQ(4, crop.top);
    EXPECT_EQ(40, crop.right);
    EXPECT_EQ(36, crop.bottom);
    EXPECT_EQ(shownBefore + 1, h.display->counters().shown);
}

}  // namespace
