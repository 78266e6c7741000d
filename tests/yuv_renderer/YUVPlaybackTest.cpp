// A recording played by a YUV renderer that the renderer factory builds over the software-decoder
// generator, the renderer driving the clock: every frame drawn once, in order and for its time, forward
// and backward; steps and a seek while paused; a surface change while playing. Frames are told apart by
// the number the recordings paint into their pixels.
#include <numeric>

#include <gtest/gtest.h>

#include <gui/DisplayTiming.h>
#include <gui/GraphicBuffer.h>

#include "yuv_renderer/YUVTestSupport.h"

using namespace android;
using namespace android::rtest;
using namespace android::yuvtest;

namespace {

constexpr int kFrames = 120;            // 4 s at 30 frames per second
constexpr int64_t kEndWaitUs = 10000000;  // a generous bound for two seconds of play

std::vector<int> range(int from, int to) {  // from, from +- 1, ..., to
    std::vector<int> out;
    for (int n = from;; n += from <= to ? 1 : -1) {
        out.push_back(n);
        if (n == to) break;
    }
    return out;
}

// Nothing more is drawn for a while.
void expectStill(const Screen& screen, int64_t us = 300000) {
    const size_t n = screen.shown();
    EXPECT_FALSE(screen.waitShown(n + 1, us)) << "a frame was drawn while paused";
}

class YUVPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override { DisplayTiming::reset(); }
};

TEST_F(YUVPlaybackTest, ForwardDrawsEveryFrameOnceInOrderForItsTime) {
    FilePipeline p("av_baseline.mp4");
    p.host.renderer->setPlaybackSettings(2.0f);
    p.host.renderer->start();
    ASSERT_NE(nullptr, p.host.tap->waitFor(Renderer::kWhatEOS, 0, kEndWaitUs));

    const std::vector<FrameRecord> frames = p.screen.frames();
    EXPECT_EQ(paintedFrameNumbers(frames), range(0, kFrames - 1));
    ASSERT_EQ(size_t(kFrames), frames.size());
    // The first frame is drawn at once and anchors the clock; each later one for its due time, at
    // twice the speed.
    for (int n = 1; n < kFrames; ++n) {
        EXPECT_NEAR(frames[0].timestampNs + frameTimeUs(n) * 1000 / 2, frames[n].timestampNs, 1000000) << n;
    }
    EXPECT_EQ(1u, p.host.tap->count(Renderer::kWhatVideoRenderingStarted));
    EXPECT_EQ(NATIVE_WINDOW_API_MEDIA, p.screen.surface->getConnectedApi());
}

TEST_F(YUVPlaybackTest, BackwardFromTheLastFrameDrawsEveryFrameOnceNewestFirst) {
    FilePipeline p("av_baseline.mp4");
    // As the engine starts backward play at the end: the direction, then an exact seek to the last
    // frame, which is shown while paused. (The seek waits for the switch: the generator loses input fed
    // between two decoder flushes in a row.)
    p.host.renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    ASSERT_NE(nullptr, p.host.tap->waitFor(Renderer::kWhatSetRendererModeCompleted));
    p.host.renderer->seekTo(frameTimeUs(kFrames - 1), RAVLO_FRAME_EXACT);
    EXPECT_EQ(frameTimeUs(kFrames - 1), p.waitSeek(0));
    ASSERT_TRUE(p.screen.waitShown(1));
    expectStill(p.screen);

    p.host.renderer->setPlaybackSettings(2.0f);
    p.host.renderer->start();
    ASSERT_NE(nullptr, p.host.tap->waitFor(Renderer::kWhatEOS, 0, kEndWaitUs));

    const std::vector<FrameRecord> frames = p.screen.frames();
    EXPECT_EQ(paintedFrameNumbers(frames), range(kFrames - 1, 0));
    ASSERT_EQ(size_t(kFrames), frames.size());
    // Backward frames are drawn for the moment of drawing, which the clock paces: within a few vsyncs
    // of their due time.
    for (int n = 2; n < kFrames; ++n) {
        const int64_t dueNs = frames[1].timestampNs + (frameTimeUs(kFrames - 2) - frameTimeUs(kFrames - 1 - n)) * 1000 / 2;
        EXPECT_NEAR(dueNs, frames[n].timestampNs, 60000000) << n;
        EXPECT_GT(frames[n].timestampNs, frames[n - 1].timestampNs) << n;
    }
}

TEST_F(YUVPlaybackTest, StepsAndASeekWhilePausedShowTheirFrame) {
    FilePipeline p("av_baseline.mp4");
    size_t seeks = 0;
    auto expectShown = [&](int frame, int64_t reportedUs) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(reportedUs, p.waitSeek(seeks++));
        ASSERT_TRUE(p.screen.waitShown(seeks));
        EXPECT_EQ(frame, paintedFrameNumber(p.screen.frames().back()));
        expectStill(p.screen);
    };

    p.host.renderer->seekTo(frameTimeUs(30), RAVLO_FRAME_EXACT);
    expectShown(30, frameTimeUs(30));
    sp<AMessage> capture = p.host.capture();
    int32_t err = -1;
    sp<RefBase> rgba;
    ASSERT_TRUE(capture->findInt32("err", &err) && capture->findObject("buffer", &rgba));
    EXPECT_EQ(OK, err);
    ASSERT_NE(nullptr, rgba);
    EXPECT_EQ(size_t(320 * 240 * 4), static_cast<MediaCodecBuffer*>(rgba.get())->size());

    p.host.renderer->seekTo(0, RAVLO_FRAME_NEXT);
    expectShown(31, frameTimeUs(31));
    p.host.renderer->seekTo(0, RAVLO_FRAME_NEXT);
    expectShown(32, frameTimeUs(32));
    // One frame period and 15 ms before frame 32: frame 31 again.
    p.host.renderer->seekTo(0, RAVLO_FRAME_PREVIOUS);
    expectShown(31, frameTimeUs(31));

    p.host.renderer->seekTo(2000000, RAVLO_FRAME_EXACT);
    expectShown(60, 2000000);
    EXPECT_EQ(RAVLO_MODE_FORWARD_ONE_FRAME, p.host.mode());
    EXPECT_EQ(1u, p.host.tap->count(Renderer::kWhatVideoRenderingStarted));
}

TEST_F(YUVPlaybackTest, ASurfaceChangeWhilePlayingGoesOnInTheNewWindowTurnedAsBefore) {
    FilePipeline p("av_rotated90.mp4");
    p.host.renderer->start();
    ASSERT_TRUE(p.screen.waitShown(10));

    Screen next = Screen::make();
    p.host.renderer->setVideoSurface(next.surface);
    ASSERT_NE(nullptr, p.host.tap->waitFor(Renderer::kWhatSetVideoSurfaceCompleted));
    ASSERT_TRUE(next.waitShown(10));
    p.host.renderer->pause();
    p.host.barrier();

    EXPECT_EQ(0, p.screen.surface->getConnectedApi());
    EXPECT_EQ(NATIVE_WINDOW_API_MEDIA, next.surface->getConnectedApi());
    std::vector<int> numbers = paintedFrameNumbers(p.screen.frames());
    const std::vector<int> after = paintedFrameNumbers(next.frames());
    numbers.insert(numbers.end(), after.begin(), after.end());
    EXPECT_EQ(numbers, range(0, int(numbers.size()) - 1));  // none lost, none twice
    for (const Screen* s : {&p.screen, &next}) {
        for (const FrameRecord& f : s->frames()) {
            EXPECT_EQ(uint32_t(HAL_TRANSFORM_ROT_90), f.transform);
        }
    }
    EXPECT_EQ(2u, p.host.tap->count(Renderer::kWhatVideoRenderingStarted));
    next.display->stop();
}

}  // namespace
