// The YUV presentation modes, driven directly with explicit times over a scripted generator and a real
// software renderer on a virtual display: what is drawn, with which render time, what goes back to the
// generator, thinning, the fetch's end statuses and direction filter, the one-frame modes' stored frame.
#include <string>

#include <gtest/gtest.h>

#include <gui/DisplayTiming.h>
#include <gui/SoftwareRenderer.h>
#include <gui/VideoFrameScheduler.h>
#include <vendor/VekImageExtractor.h>

#include "yuv_renderer/YUVTestSupport.h"

using namespace android;
using namespace android::rtest;
using namespace android::yuvtest;

namespace {

constexpr int64_t kNowUs = 9958332;  // the clock is anchored at media 0 here

class YUVModesTest : public ::testing::Test {
protected:
    void SetUp() override {
        DisplayTiming::reset();
        mLooper = new ALooper;
        mLooper->setName("Generator Looper");
        mLooper->start();
        mGenerator = new ScriptedGenerator;
        mLooper->registerHandler(mGenerator);
        mScheduler = new VideoFrameScheduler;
        mClock = new AClock;
        mScreen = Screen::make();
        ASSERT_EQ(0, native_window_api_connect(mScreen.surface.get(), NATIVE_WINDOW_API_MEDIA));
        mRenderer.reset(new SoftwareRenderer(mScreen.surface, 0));
        mFormat = yuvFormat();
        setNow(kNowUs);
        mClock->updateAnchor(0, kNowUs, INT64_MAX);
    }
    void TearDown() override {
        ALooper::ClearNowUsForTest();
        mRenderer.reset();
        mLooper->unregisterHandler(mGenerator->id());
        mLooper->stop();
        mScreen.display->stop();
    }

    static void setNow(int64_t nowUs) { ALooper::SetNowUsForTest(nowUs); }

    // A decoder frame (generation 0) or a reverse copy (-1), filled with (timeUs / 1000) & 0xff.
    sp<AMessage> frame(int64_t timeUs, int32_t generation = 0) {
        return mGenerator->makeItem(timeUs, generation, kFrameBytes);
    }
    // A reverse copy as the software-decoder generator makes it: no code, no target.
    static sp<AMessage> bareCopy(int64_t timeUs) {
        sp<AMessage> copy = new AMessage;
        copy->setInt64("timeUs", timeUs);
        copy->setObject("buffer", new MediaCodecBuffer(nullptr, new ABuffer(kFrameBytes)));
        return copy;
    }

    template <typename M, typename... Args>
    sp<M> make(Args... args) {
        sp<M> mode = new M(mClock, mGenerator, args..., mRenderer.get());
        mode->setOutputFormat(mFormat);
        return mode;
    }
    sp<YUVRenderer::ForwardMode> forward(int32_t frameRate = 30, uint64_t recordingMode = 0,
                                         bool withScheduler = true) {
        sp<YUVRenderer::ForwardMode> mode =
                make<YUVRenderer::ForwardMode>(withScheduler ? mScheduler : sp<VideoFrameScheduler>());
        mode->setFrameRate(frameRate);
        mode->setRecordingMode(recordingMode);
        return mode;
    }
    sp<YUVRenderer::BackwardMode> backward() { return make<YUVRenderer::BackwardMode>(mScheduler); }

    // The items posted back so far, once count of them arrived.
    std::vector<ScriptedGenerator::Returned> returned(size_t count) {
        EXPECT_TRUE(mGenerator->waitReturned(count)) << "waiting for " << count;
        runOn(mLooper, [] {});
        return mGenerator->returned();
    }

    sp<ALooper> mLooper;
    sp<ScriptedGenerator> mGenerator;
    sp<VideoFrameScheduler> mScheduler;
    sp<AClock> mClock;
    Screen mScreen;
    std::unique_ptr<SoftwareRenderer> mRenderer;
    sp<AMessage> mFormat;
};

TEST_F(YUVModesTest, LateBoundAndRenderTimes) {
    // A frame 40000 us late is drawn, one 40001 us late is not; both go back unchanged (no "render", no
    // "timestampNs"), and only the drawn one moves the last render time. Forward frames are drawn for
    // their due time, backward ones for the time of drawing.
    struct Case {
        bool isBackward;
        int64_t lateUs;
    } cases[] = {{false, 40000}, {false, 40001}, {true, 40000}, {true, 40001}};
    const int64_t t = 1000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.isBackward ? "backward " : "forward ") + std::to_string(c.lateUs));
        sp<YUVRenderer::YUVMode> mode;
        if (c.isBackward) {
            mode = backward();
        } else {
            mode = forward();
        }
        mode->setLastRenderMediaTime(7);
        mode->setOutputBuffer(frame(t, c.isBackward ? -1 : 0));
        setNow(kNowUs + t + c.lateUs);
        const size_t shownBefore = mScreen.shown();
        const size_t returnedBefore = mGenerator->returned().size();

        EXPECT_EQ(OK, mode->drainOutput());
        EXPECT_EQ(nullptr, mode->getOutputBuffer());
        const bool drawn = c.lateUs <= 40000;
        ASSERT_EQ(shownBefore + (drawn ? 1 : 0), mScreen.shown());
        if (drawn) {
            const FrameRecord shown = mScreen.frames().back();
            EXPECT_EQ(1000 & 0xff, lumaOf(shown));
            EXPECT_EQ((kNowUs + t + (c.isBackward ? c.lateUs : 0)) * 1000, shown.timestampNs);
        }
        EXPECT_EQ(drawn ? t : 7, mode->getLastRenderMediaTime());
        const ScriptedGenerator::Returned r = returned(returnedBefore + 1).back();
        EXPECT_EQ(t, r.timeUs);
        EXPECT_FALSE(r.hasRender);
        EXPECT_FALSE(r.hasTimestamp);
    }
}

TEST_F(YUVModesTest, HighEffectiveRatesAreThinned) {
    // Frames that arrive in time; '1' drawn, '0' posted back undrawn. A late frame (marked) restarts
    // the cycle.
    struct Case {
        int32_t frameRate;
        float rate;
        uint64_t recordingMode;
        int lateAt;  // index of a frame 50 ms late, -1 for none
        const char* drawn;
    } cases[] = {
            {240, 1.0f, 0, -1, "10001000"},  // cycle 4
            {160, 1.0f, 0, -1, "10010010"},  // cycle 3
            {120, 1.0f, 0, -1, "10101010"},  // cycle 2
            {30, 4.0f, 0, -1, "10101010"},   // 120 effective
            {90, 1.0f, 0, -1, "11111111"},   // 90 is not thinned
            {240, 1.0f, 1, -1, "11111111"},  // a slow-motion recording never is
            {240, 1.0f, 0, 2, "10010001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frameRate) + " fps x " + std::to_string(c.rate) + ", recording mode " +
                     std::to_string(c.recordingMode));
        setNow(kNowUs);
        mClock->setPlaybackRate(c.rate);
        mClock->updateAnchor(0, kNowUs, INT64_MAX);
        sp<YUVRenderer::ForwardMode> fm = forward(c.frameRate, c.recordingMode);
        std::string drawn;
        for (int i = 0; i < 8; ++i) {
            const int64_t t = 1000000 + i * 1000000 / c.frameRate;
            int64_t dueUs;
            ASSERT_EQ(OK, mClock->getRealTimeFor(t, &dueUs));
            setNow(dueUs + (i == c.lateAt ? 50000 : 0));
            fm->setOutputBuffer(frame(t));
            const size_t before = mScreen.shown();
            ASSERT_EQ(OK, fm->drainOutput());
            drawn += mScreen.shown() > before ? '1' : '0';
        }
        EXPECT_EQ(c.drawn, drawn);
        returned(0);
    }
    mClock->setPlaybackRate(1.0f);
}

TEST_F(YUVModesTest, TimedFetchPacesToTheVsync) {
    // The drain step is due two vsync periods (2 x 16666 us) before the frame's vsync; a frame more than
    // 500000 us away, or one the clock cannot place, is polled for every 10000 us and stays held.
    struct Case {
        int64_t timeUs;
        bool scheduler;
        float rate;
        status_t status;
        int64_t delayUs;
    } cases[] = {
            {50001, true, 1.0f, OK, 16668},  // snapped to 50000 ahead
            {30001, true, 1.0f, OK, 0},
            {500001, true, 1.0f, YUVRenderer::kFrameHeld, 10000},
            {50001, false, 1.0f, OK, 50001},
            {50001, true, 0.0f, YUVRenderer::kFrameHeld, 10000},  // the clock stopped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeUs);
        setNow(kNowUs);
        mClock->updateAnchor(0, kNowUs, INT64_MAX);
        mClock->setPlaybackRate(c.rate);
        sp<YUVRenderer::ForwardMode> fm = forward(30, 0, c.scheduler);
        mGenerator->queue(frame(c.timeUs));
        int64_t delayUs = -1;
        EXPECT_EQ(c.status, fm->postDrainOutput(&delayUs));
        EXPECT_EQ(c.delayUs, delayUs);
        ASSERT_NE(nullptr, fm->getOutputBuffer());
        fm->setOutputBuffer(nullptr);
    }
    mClock->setPlaybackRate(1.0f);
}

TEST_F(YUVModesTest, FetchHandsBackEndItemsAndItemsOfTheOtherDirection) {
    sp<YUVRenderer::ForwardMode> fm = forward();
    sp<YUVRenderer::BackwardOneFrameMode> bofm = make<YUVRenderer::BackwardOneFrameMode>();
    int64_t delayUs = -1;

    // The item that comes with the end of the range or of the stream goes straight back.
    mGenerator->endRange(frame(100000));
    EXPECT_EQ(INFO_RANGE_MODE_END_OF_STREAM, bofm->postDrainOutput(&delayUs));
    EXPECT_EQ(10000, delayUs);
    EXPECT_EQ(nullptr, bofm->getOutputBuffer());
    EXPECT_EQ(100000, returned(1).back().timeUs);
    mGenerator->seekTo(0, RAVLO_FRAME_EXACT);  // ends the range

    mGenerator->queueEos(200000);
    EXPECT_EQ(ERROR_END_OF_STREAM, fm->postDrainOutput(&delayUs));
    EXPECT_EQ(nullptr, fm->getOutputBuffer());
    EXPECT_TRUE(returned(2).back().eos);
    mGenerator->seekTo(0, RAVLO_FRAME_EXACT);

    // Forward play skips reverse copies (both kinds); backward play hands decoder frames back unshown.
    mGenerator->queue(frame(300000, -1));
    mGenerator->queue(bareCopy(310000));
    mGenerator->queue(frame(320000));
    EXPECT_EQ(OK, fm->postDrainOutput(&delayUs));
    ASSERT_NE(nullptr, fm->getOutputBuffer());
    int64_t held = -1;
    fm->getOutputBuffer()->findInt64("timeUs", &held);
    EXPECT_EQ(320000, held);
    EXPECT_EQ(300000, returned(3).back().timeUs);

    mGenerator->queue(frame(400000));
    mGenerator->queue(bareCopy(410000));
    EXPECT_EQ(OK, bofm->postDrainOutput(&delayUs));
    EXPECT_EQ(0, delayUs);
    ASSERT_NE(nullptr, bofm->getOutputBuffer());
    bofm->getOutputBuffer()->findInt64("timeUs", &held);
    EXPECT_EQ(410000, held);
    EXPECT_EQ(400000, returned(4).back().timeUs);
}

// A picture with a negative time (decoded before the recording's start) is never shown in any mode: it
// goes back at once and the next one is held (backward play would otherwise wait for it forever).
TEST_F(YUVModesTest, FetchHandsBackPicturesBeforeTheStart) {
    sp<YUVRenderer::BackwardMode> bm = backward();
    sp<YUVRenderer::ForwardOneFrameMode> fofm = make<YUVRenderer::ForwardOneFrameMode>();
    int64_t delayUs = -1;
    int64_t held = -1;

    mGenerator->queue(frame(-139810000000, -1));
    mGenerator->queue(frame(-33333, -1));
    mGenerator->queue(frame(100000, -1));
    bm->postDrainOutput(&delayUs);
    ASSERT_NE(nullptr, bm->getOutputBuffer());
    bm->getOutputBuffer()->findInt64("timeUs", &held);
    EXPECT_EQ(100000, held);
    std::vector<ScriptedGenerator::Returned> back = returned(2);
    EXPECT_EQ(-139810000000, back[0].timeUs);
    EXPECT_EQ(-33333, back[1].timeUs);

    mGenerator->queue(frame(-66666));
    mGenerator->queue(frame(0));
    EXPECT_EQ(OK, fofm->postDrainOutput(&delayUs));
    ASSERT_NE(nullptr, fofm->getOutputBuffer());
    fofm->getOutputBuffer()->findInt64("timeUs", &held);
    EXPECT_EQ(0, held);
    EXPECT_EQ(-66666, returned(3).back().timeUs);
}

TEST_F(YUVModesTest, OneFrameModesDrawAtOnceAnchorAndKeepTheFrame) {
    sp<VekImageExtractor> converter = new VekImageExtractor;
    ASSERT_EQ(OK, converter->setFormat(mFormat));
    sp<AMessage> withConverter = mFormat->dup();
    withConverter->setObject("converter", converter);

    for (bool isBackward : {false, true}) {
        SCOPED_TRACE(isBackward ? "backward" : "forward");
        sp<YUVRenderer::YUVMode> mode;
        if (isBackward) {
            mode = make<YUVRenderer::BackwardOneFrameMode>();
        } else {
            mode = make<YUVRenderer::ForwardOneFrameMode>();
        }
        mode->setOutputFormat(withConverter);
        mode->setVideoAsAnchor(true);
        mClock->setClockStrategy(isBackward ? AClock::kBackwardClock : AClock::kForwardClock);

        // A frame far ahead of the clock is drawn at once, for now, and anchors the clock at its time.
        const int64_t t = 5000000;
        mode->setOutputBuffer(frame(t, isBackward ? -1 : 0));
        setNow(kNowUs + 1000);
        const size_t shownBefore = mScreen.shown();
        EXPECT_EQ(kOneFrameRendered, mode->drainOutput());
        ASSERT_EQ(shownBefore + 1, mScreen.shown());
        EXPECT_EQ((kNowUs + 1000) * 1000, mScreen.frames().back().timestampNs);
        EXPECT_EQ(t, mode->getLastRenderMediaTime());
        int64_t mediaUs = -1;
        EXPECT_EQ(OK, mClock->getMediaTime(kNowUs + 1000, &mediaUs, false));
        EXPECT_EQ(t, mediaUs);

        // The shown frame is kept: as it is, and in RGBA for capture; nothing else is asked for.
        sp<MediaCodecBuffer> stored, rgba, none;
        ASSERT_EQ(OK, mode->getStoredBuffer(stored, 0));
        ASSERT_EQ(kFrameBytes, stored->size());
        EXPECT_EQ(5000 & 0xff, stored->data()[0]);
        ASSERT_EQ(OK, mode->getStoredBuffer(rgba, 1));
        EXPECT_EQ(size_t(kWidth * kHeight * 4), rgba->size());
        EXPECT_EQ(UNKNOWN_ERROR, mode->getStoredBuffer(none, 2));
        EXPECT_EQ(nullptr, none);

        // A flush lets the next held frame go (a decoder frame back to the generator, a copy nowhere)
        // and keeps the stored one.
        const size_t returnedBefore = returned(0).size();
        mode->setOutputBuffer(frame(t + 33333, isBackward ? -1 : 0));
        mode->flush();
        EXPECT_EQ(nullptr, mode->getOutputBuffer());
        runOn(mLooper, [] {});
        EXPECT_EQ(returnedBefore + (isBackward ? 0 : 1), mGenerator->returned().size());
        sp<MediaCodecBuffer> after;
        ASSERT_EQ(OK, mode->getStoredBuffer(after, 1));
        EXPECT_EQ(0, memcmp(rgba->data(), after->data(), rgba->size()));

        // Without a window, and for a message without a buffer, nothing is drawn, but the frame still
        // counts as shown: stored (or nothing stored), anchored, kOneFrameRendered.
        mode->setRenderer(nullptr);
        mode->setOutputBuffer(frame(6000000, isBackward ? -1 : 0));
        EXPECT_EQ(kOneFrameRendered, mode->drainOutput());
        ASSERT_EQ(OK, mode->getStoredBuffer(stored, 0));
        EXPECT_EQ(6000 & 0xff, stored->data()[0]);
        mode->setRenderer(mRenderer.get());
        mode->setOutputBuffer(mGenerator->makeItem(7000000, isBackward ? -1 : 0, 0));
        EXPECT_EQ(kOneFrameRendered, mode->drainOutput());
        EXPECT_EQ(UNKNOWN_ERROR, mode->getStoredBuffer(stored, 0));
        EXPECT_EQ(OK, mClock->getMediaTime(ALooper::GetNowUs(), &mediaUs, false));
        EXPECT_EQ(7000000, mediaUs);
        EXPECT_EQ(shownBefore + 1, mScreen.shown());

        // Nothing held: an error.
        EXPECT_EQ(UNKNOWN_ERROR, mode->drainOutput());
    }
    mClock->setClockStrategy(AClock::kForwardClock);
}

// A one-frame mode that does not drive the clock leaves it to the sound: its picture (here far from
// where the sound runs the clock, as a video an empty edit delays) sets no starting time that would hold
// the clock, forward or backward.
TEST_F(YUVModesTest, OneFrameModesLeaveTheClockToTheSound) {
    struct Case {
        bool isBackward;
        int64_t soundUs;    // where the sound anchored the clock, at kNowUs
        int64_t pictureUs;  // the picture shown
        int64_t laterUs;    // the clock 100 ms later
    } cases[] = {{false, 0, 500000, 100000}, {true, 3000000, 2000000, 2900000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.isBackward ? "backward" : "forward");
        sp<AClock> clock = new AClock;
        clock->setClockStrategy(c.isBackward ? AClock::kBackwardClock : AClock::kForwardClock);
        clock->setStartingTimeMedia(c.soundUs);  // as the sound starts it
        clock->updateAnchor(c.soundUs, kNowUs, c.isBackward ? 0 : INT64_MAX);
        sp<YUVRenderer::YUVMode> mode;
        if (c.isBackward) {
            mode = new YUVRenderer::BackwardOneFrameMode(clock, mGenerator, mRenderer.get());
        } else {
            mode = new YUVRenderer::ForwardOneFrameMode(clock, mGenerator, mRenderer.get());
        }
        mode->setOutputFormat(mFormat);
        mode->setOutputBuffer(frame(c.pictureUs, c.isBackward ? -1 : 0));
        ASSERT_EQ(kOneFrameRendered, mode->drainOutput());
        int64_t mediaUs = -1;
        ASSERT_EQ(OK, clock->getMediaTime(kNowUs + 100000, &mediaUs, false));
        EXPECT_EQ(c.laterUs, mediaUs);
    }
}

TEST_F(YUVModesTest, AFormatWithoutConverterKeepsTheConverter) {
    sp<YUVRenderer::ForwardOneFrameMode> mode = make<YUVRenderer::ForwardOneFrameMode>();
    sp<VekImageExtractor> converter = new VekImageExtractor;
    sp<AMessage> first = mFormat->dup();
    first->setObject("converter", converter);
    mode->setOutputFormat(first);
    sp<AMessage> second = yuvFormat(60);
    mode->setOutputFormat(second);
    EXPECT_EQ(second, mode->outputFormat());
    EXPECT_EQ(converter, mode->converter());

    // Capture needs a converter.
    sp<YUVRenderer::ForwardOneFrameMode> bare = make<YUVRenderer::ForwardOneFrameMode>();
    bare->setOutputBuffer(frame(0));
    EXPECT_EQ(kOneFrameRendered, bare->drainOutput());
    sp<MediaCodecBuffer> out;
    EXPECT_EQ(UNKNOWN_ERROR, bare->getStoredBuffer(out, 1));
    EXPECT_EQ(OK, bare->getStoredBuffer(out, 0));
}

}  // namespace
