// The video presentation modes, driven directly with explicit times: pacing to the clock and the vsync,
// the late bound, thinning, the fetch with its end statuses and direction filter, the one-frame modes and
// their stored frame, flushing.
#include <string>

#include <gtest/gtest.h>

#include <gui/DisplayTiming.h>
#include <gui/VideoFrameScheduler.h>

#include "renderer/VideoRenderer.h"
#include "video_renderer/RendererTestSupport.h"

using namespace android;
using namespace android::rtest;

namespace {

constexpr int64_t kNowUs = 9958332;  // the clock is anchored at media 0 here

class VideoModesTest : public ::testing::Test {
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
        setNow(kNowUs);
        mClock->updateAnchor(0, kNowUs, INT64_MAX);
    }
    void TearDown() override {
        ALooper::ClearNowUsForTest();
        mLooper->unregisterHandler(mGenerator->id());
        mLooper->stop();
    }

    static void setNow(int64_t nowUs) { ALooper::SetNowUsForTest(nowUs); }

    sp<VideoRenderer::ForwardMode> forward(int32_t frameRate = 30, uint64_t recordingMode = 0,
                                           bool withScheduler = true) {
        sp<VideoRenderer::ForwardMode> mode =
                new VideoRenderer::ForwardMode(mClock, mGenerator, withScheduler ? mScheduler : nullptr);
        mode->setFrameRate(frameRate);
        mode->setRecordingMode(recordingMode);
        return mode;
    }
    sp<VideoRenderer::BackwardMode> backward() { return new VideoRenderer::BackwardMode(mClock, mGenerator, mScheduler); }

    // The items posted back so far, after waiting for count of them.
    std::vector<ScriptedGenerator::Returned> returned(size_t count) {
        EXPECT_TRUE(mGenerator->waitReturned(count));
        runOn(mLooper, [] {});
        return mGenerator->returned();
    }

    sp<ALooper> mLooper;
    sp<ScriptedGenerator> mGenerator;
    sp<VideoFrameScheduler> mScheduler;
    sp<AClock> mClock;
};

TEST_F(VideoModesTest, ForwardAndBackwardPacing) {
    // The drain step is due two vsync periods (2 x 16666 us) before the frame's vsync; a frame more than
    // 500000 us away, or one the clock cannot place, is polled for every 10000 us and stays held.
    struct Case {
        int64_t timeUs;
        bool scheduler;
        float rate;
        status_t status;
        int64_t delayUs;  // -1: between one and two vsync periods short of the margin
    } cases[] = {
            {50001, true, 1.0f, OK, 16668},  // snapped to 50000 ahead
            {30001, true, 1.0f, OK, 0},
            {500000, true, 1.0f, OK, -1},
            {500001, true, 1.0f, VideoRenderer::kFrameHeld, 10000},
            {50001, false, 1.0f, OK, 50001},
            {-20000, false, 1.0f, OK, 0},  // already due
            {50001, true, 0.0f, VideoRenderer::kFrameHeld, 10000},  // the clock stopped
    };
    for (bool isBackward : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(isBackward ? "backward " : "forward ") + std::to_string(c.timeUs));
            setNow(kNowUs);
            mClock->setClockStrategy(isBackward ? AClock::kBackwardClock : AClock::kForwardClock);
            mClock->setStartingTimeMedia(isBackward ? 2000000 : -1);
            mClock->updateAnchor(isBackward ? 1000000 : 100000, kNowUs, isBackward ? 0 : INT64_MAX);
            mClock->setPlaybackRate(c.rate);
            sp<Renderer::Mode> mode;
            if (isBackward) {
                mode = new VideoRenderer::BackwardMode(mClock, mGenerator, c.scheduler ? mScheduler : nullptr);
            } else {
                mode = forward(30, 0, c.scheduler);
            }
            // Media time runs up from 100000 (a picture before 0 is never shown), backward down from
            // 1000000: the same distance ahead.
            const int64_t t = isBackward ? 1000000 - c.timeUs : 100000 + c.timeUs;
            mGenerator->queue(mGenerator->makeItem(t, isBackward ? -1 : 0));
            int64_t delayUs = -1;
            EXPECT_EQ(c.status, mode->postDrainOutput(&delayUs));
            if (c.delayUs < 0) {
                EXPECT_LE(delayUs, 500000 - 33332);
                EXPECT_GE(delayUs, 500000 - 33332 - 16667);
            } else {
                EXPECT_EQ(c.delayUs, delayUs);
            }
            ASSERT_NE(nullptr, mode->getOutputBuffer());  // held in every case
            mode->setOutputBuffer(nullptr);
        }
    }
    mClock->setClockStrategy(AClock::kForwardClock);
}

TEST_F(VideoModesTest, LateBoundDropsForwardAndSkipsBackward) {
    // A frame 40000 us late is still shown, one 40001 us late is not; both go back to the generator.
    for (int64_t lateUs : {40000, 40001}) {
        SCOPED_TRACE(lateUs);
        sp<VideoRenderer::ForwardMode> fm = forward();
        const int64_t t = 1000000;
        fm->setOutputBuffer(mGenerator->makeItem(t));
        setNow(kNowUs + t + lateUs);
        const size_t before = mGenerator->returned().size();
        EXPECT_EQ(OK, fm->drainOutput());
        EXPECT_EQ(nullptr, fm->getOutputBuffer());
        const ScriptedGenerator::Returned r = returned(before + 1).back();
        EXPECT_EQ(t, r.timeUs);
        ASSERT_TRUE(r.hasRender);
        EXPECT_EQ(lateUs <= 40000 ? 1 : 0, r.render);
        ASSERT_TRUE(r.hasTimestamp);
        EXPECT_NEAR((kNowUs + t) * 1000, r.timestampNs, 2000);  // the unsnapped due time
        EXPECT_EQ(lateUs <= 40000 ? t : 0, fm->getLastRenderMediaTime());
    }
    for (int64_t lateUs : {40000, 40001}) {
        SCOPED_TRACE(lateUs);
        sp<VideoRenderer::BackwardMode> bm = backward();
        const int64_t t = 1000000;
        bm->setOutputBuffer(mGenerator->makeItem(t, -1));
        setNow(kNowUs + t + lateUs);
        const size_t before = mGenerator->returned().size();
        EXPECT_EQ(OK, bm->drainOutput());  // no converter: nothing to draw with, the frame is passed
        const ScriptedGenerator::Returned r = returned(before + 1).back();
        EXPECT_TRUE(r.hasRender);
        EXPECT_EQ(1, r.render);
        EXPECT_FALSE(r.hasTimestamp);
        EXPECT_EQ(lateUs <= 40000 ? t : 0, bm->getLastRenderMediaTime());
    }
}

TEST_F(VideoModesTest, ThinningAboveNinetyFramesPerSecond) {
    struct Case {
        int32_t frameRate;
        float rate;
        uint64_t recordingMode;
        const char* pattern;  // S shown, D dropped; an L in the input makes that frame late
    } cases[] = {
            {240, 1.0f, 0, "SDDDSDDD"},
            {240, 0.5f, 0, "SDSDSDSD"},
            {30, 5.0f, 0, "SDDSDDSD"},  // 150: thirds
            {30, 3.0f, 0, "SSSSSSSS"},  // 90 exactly: not thinned
            {240, 1.0f, 1, "SSSSSSSS"},  // a slow-motion recording is never thinned
            {240, 1.0f, 0, "SDLSDDDS"},  // a late frame is dropped and restarts the cycle
            {240, 1.0f, 1, "SLSSSSSS"},  // late frames are dropped all the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " at " + std::to_string(c.frameRate) + " x " + std::to_string(c.rate));
        setNow(kNowUs);
        mClock->updateAnchor(0, kNowUs, INT64_MAX);
        mClock->setPlaybackRate(c.rate);
        sp<VideoRenderer::ForwardMode> fm = forward(c.frameRate, c.recordingMode);
        std::string shown;
        for (int i = 0; c.pattern[i] != '\0'; ++i) {
            const int64_t t = (i + 1) * 100000;
            const bool late = c.pattern[i] == 'L';
            setNow(kNowUs + static_cast<int64_t>(t / c.rate) + (late ? 50000 : 0));  // exactly due, or late
            fm->setOutputBuffer(mGenerator->makeItem(t));
            const int64_t before = fm->getLastRenderMediaTime();
            ASSERT_EQ(OK, fm->drainOutput());
            shown += fm->getLastRenderMediaTime() != before ? 'S' : 'D';
        }
        std::string expected = c.pattern;
        for (char& ch : expected) ch = ch == 'L' ? 'D' : ch;
        EXPECT_EQ(expected, shown);
    }
}

TEST_F(VideoModesTest, FetchEndsAndFiltersEveryMode) {
    // Every mode fetches the same way: nothing queued polls again; an item that comes with the end of the
    // stream or of the range goes straight back; items of the other direction never reach the mode.
    auto makeModes = [&] {
        std::vector<std::pair<sp<Renderer::Mode>, bool /* backward */>> modes;
        modes.emplace_back(forward(), false);
        modes.emplace_back(backward(), true);
        modes.emplace_back(new VideoRenderer::ForwardOneFrameMode(mClock, mGenerator), false);
        modes.emplace_back(new VideoRenderer::BackwardOneFrameMode(mClock, mGenerator), true);
        return modes;
    };
    for (auto& [mode, isBackward] : makeModes()) {
        SCOPED_TRACE(isBackward ? "backward" : "forward");
        int64_t delayUs = 0;
        EXPECT_EQ(WOULD_BLOCK, mode->postDrainOutput(&delayUs));
        EXPECT_EQ(10000, delayUs);
        EXPECT_EQ(nullptr, mode->getOutputBuffer());

        size_t before = mGenerator->returned().size();
        mGenerator->queueEos();
        EXPECT_EQ(ERROR_END_OF_STREAM, mode->postDrainOutput(&delayUs));
        EXPECT_EQ(nullptr, mode->getOutputBuffer());
        ScriptedGenerator::Returned r = returned(before + 1).back();
        EXPECT_TRUE(r.eos);
        EXPECT_FALSE(r.hasRender);  // released unshown
        EXPECT_EQ(ERROR_END_OF_STREAM, mode->postDrainOutput(&delayUs));
        mGenerator->seekTo(0, RAVLO_FRAME_CLOSEST_SYNC);  // a flush clears the end

        before = mGenerator->returned().size();
        mGenerator->endRange(mGenerator->makeItem(2100000));
        EXPECT_EQ(INFO_RANGE_MODE_END_OF_STREAM, mode->postDrainOutput(&delayUs));
        EXPECT_EQ(nullptr, mode->getOutputBuffer());
        r = returned(before + 1).back();
        EXPECT_EQ(2100000, r.timeUs);
        EXPECT_FALSE(r.hasRender);
        EXPECT_EQ(INFO_RANGE_MODE_END_OF_STREAM, mode->postDrainOutput(&delayUs));
        mGenerator->seekTo(0, RAVLO_FRAME_CLOSEST_SYNC);

        // A stale item of the other direction is dropped (a codec frame goes back unshown); the next one
        // of the mode's own direction is held.
        before = mGenerator->returned().size();
        mClock->updateAnchor(0, ALooper::GetNowUs(), INT64_MAX);
        mGenerator->queue(mGenerator->makeItem(100000, isBackward ? 3 : -1));
        mGenerator->queue(mGenerator->makeItem(200000, isBackward ? -1 : 3));
        mode->postDrainOutput(&delayUs);
        ASSERT_NE(nullptr, mode->getOutputBuffer());
        int64_t heldUs = 0;
        mode->getOutputBuffer()->findInt64("timeUs", &heldUs);
        EXPECT_EQ(200000, heldUs);
        r = returned(before + 1).back();
        EXPECT_EQ(100000, r.timeUs);
        EXPECT_FALSE(r.hasRender);
        mode->flush();
        mClock->updateAnchor(0, kNowUs, INT64_MAX);
    }
}

TEST_F(VideoModesTest, BackwardModesNeverAskTheCodecToRenderWithoutATime) {
    // A codec item handed to a backward mode (for instance by a switch the generator has not made yet) is
    // released, never posted with "render" and no "timestampNs"; copies are marked drawn.
    sp<VideoRenderer::BackwardOneFrameMode> bofm = new VideoRenderer::BackwardOneFrameMode(mClock, mGenerator);
    bofm->setOutputBuffer(mGenerator->makeItem(500000, 4));
    ASSERT_EQ(kOneFrameRendered, bofm->drainOutput());
    bofm->setOutputBuffer(mGenerator->makeItem(466666, -1));
    ASSERT_EQ(kOneFrameRendered, bofm->drainOutput());

    sp<VideoRenderer::BackwardMode> bm = backward();
    setNow(kNowUs + 433333);
    bm->setOutputBuffer(mGenerator->makeItem(433333, 5));
    ASSERT_EQ(OK, bm->drainOutput());

    const auto r = returned(3);
    ASSERT_EQ(3u, r.size());
    for (const auto& item : r) {
        SCOPED_TRACE(item.timeUs);
        EXPECT_FALSE(item.hasTimestamp);
        EXPECT_EQ(item.generation < 0, item.hasRender && item.render == 1);
    }
}

TEST_F(VideoModesTest, OneFrameModesShowAtOnceAndAnchorWhenAsked) {
    for (bool anchor : {false, true}) {
        SCOPED_TRACE(anchor);
        sp<AClock> clock = new AClock;
        sp<VideoRenderer::ForwardOneFrameMode> fofm = new VideoRenderer::ForwardOneFrameMode(clock, mGenerator);
        fofm->setVideoAsAnchor(anchor);
        mGenerator->queue(mGenerator->makeItem(10000000));  // ten seconds ahead of nothing
        int64_t delayUs = -1;
        ASSERT_EQ(OK, fofm->postDrainOutput(&delayUs));
        EXPECT_EQ(0, delayUs);
        setNow(kNowUs + 5000);
        const size_t before = mGenerator->returned().size();
        ASSERT_EQ(kOneFrameRendered, fofm->drainOutput());
        const ScriptedGenerator::Returned r = returned(before + 1).back();
        EXPECT_EQ(1, r.render);
        EXPECT_EQ((kNowUs + 5000) * 1000, r.timestampNs);
        EXPECT_EQ(10000000, fofm->getLastRenderMediaTime());

        int64_t mediaUs = -1;
        const status_t err = clock->getMediaTime(ALooper::GetNowUs(), &mediaUs, false);
        if (anchor) {
            EXPECT_EQ(OK, err);
            EXPECT_EQ(10000000, mediaUs);
        } else {
            EXPECT_EQ(NO_INIT, err);  // the starting time alone anchors nothing
        }
    }
    {
        // Backward: anchored with the floor 0, so the backward clock counts down.
        sp<AClock> clock = new AClock;
        clock->setClockStrategy(AClock::kBackwardClock);
        sp<VideoRenderer::BackwardOneFrameMode> bofm = new VideoRenderer::BackwardOneFrameMode(clock, mGenerator);
        bofm->setVideoAsAnchor(true);
        bofm->setOutputBuffer(mGenerator->makeItem(2000000, -1));
        setNow(kNowUs);
        ASSERT_EQ(kOneFrameRendered, bofm->drainOutput());
        int64_t mediaUs = -1;
        ASSERT_EQ(OK, clock->getMediaTime(kNowUs + 300000, &mediaUs, false));
        EXPECT_EQ(1700000, mediaUs);
    }
}

// A one-frame mode that does not drive the clock leaves it to the sound: its picture (here half a
// second after the sound, as a video an empty edit delays) sets no starting time that would hold the
// clock, forward or backward.
TEST_F(VideoModesTest, OneFrameModesLeaveTheClockToTheSound) {
    {
        sp<AClock> clock = new AClock;
        clock->setStartingTimeMedia(0);  // as the sound starts it
        clock->updateAnchor(0, kNowUs, INT64_MAX);
        sp<VideoRenderer::ForwardOneFrameMode> fofm = new VideoRenderer::ForwardOneFrameMode(clock, mGenerator);
        fofm->setOutputBuffer(mGenerator->makeItem(500000));
        ASSERT_EQ(kOneFrameRendered, fofm->drainOutput());
        int64_t mediaUs = -1;
        ASSERT_EQ(OK, clock->getMediaTime(kNowUs + 100000, &mediaUs, false));
        EXPECT_EQ(100000, mediaUs);
        int64_t realUs = -1;
        ASSERT_EQ(OK, clock->getRealTimeFor(533333, &realUs));
        EXPECT_EQ(kNowUs + 533333, realUs) << "the next picture is due at its own time";
    }
    {
        sp<AClock> clock = new AClock;
        clock->setClockStrategy(AClock::kBackwardClock);
        clock->setStartingTimeMedia(3000000);
        clock->updateAnchor(3000000, kNowUs, 0);
        sp<VideoRenderer::BackwardOneFrameMode> bofm = new VideoRenderer::BackwardOneFrameMode(clock, mGenerator);
        bofm->setOutputBuffer(mGenerator->makeItem(2000000, -1));
        ASSERT_EQ(kOneFrameRendered, bofm->drainOutput());
        int64_t mediaUs = -1;
        ASSERT_EQ(OK, clock->getMediaTime(kNowUs + 100000, &mediaUs, false));
        EXPECT_EQ(2900000, mediaUs);
    }
}

TEST_F(VideoModesTest, OneFrameModesKeepTheShownFrame) {
    sp<VideoRenderer::ForwardOneFrameMode> fofm = new VideoRenderer::ForwardOneFrameMode(mClock, mGenerator);
    sp<MediaCodecBuffer> out;
    EXPECT_EQ(UNKNOWN_ERROR, fofm->getStoredBuffer(out, 0));  // nothing stored yet

    sp<AMessage> item = mGenerator->makeItem(300000, 0, 64);
    sp<RefBase> obj;
    ASSERT_TRUE(item->findObject("buffer", &obj));
    sp<MediaCodecBuffer> source = static_cast<MediaCodecBuffer*>(obj.get());
    fofm->setOutputBuffer(item);
    ASSERT_EQ(kOneFrameRendered, fofm->drainOutput());

    // The native copy is deep: the source went back to the generator with the message.
    ASSERT_EQ(OK, fofm->getStoredBuffer(out, 0));
    ASSERT_NE(nullptr, out);
    EXPECT_NE(source.get(), out.get());
    ASSERT_EQ(source->size(), out->size());
    EXPECT_EQ(0, memcmp(source->data(), out->data(), out->size()));

    sp<MediaCodecBuffer> untouched = out;
    EXPECT_EQ(UNKNOWN_ERROR, fofm->getStoredBuffer(out, 1));  // RGBA needs the image library
    EXPECT_EQ(UNKNOWN_ERROR, fofm->getStoredBuffer(out, 2));
    EXPECT_EQ(untouched, out);

    fofm->flush();
    EXPECT_EQ(UNKNOWN_ERROR, fofm->getStoredBuffer(out, 0));
}

TEST_F(VideoModesTest, FlushReleasesForwardFramesAndDropsCopies) {
    sp<VideoRenderer::ForwardMode> fm = forward();
    fm->setOutputBuffer(mGenerator->makeItem(100000));
    fm->flush();
    sp<VideoRenderer::ForwardOneFrameMode> fofm = new VideoRenderer::ForwardOneFrameMode(mClock, mGenerator);
    fofm->setOutputBuffer(mGenerator->makeItem(133333));
    fofm->flush();
    sp<VideoRenderer::BackwardMode> bm = backward();
    bm->setOutputBuffer(mGenerator->makeItem(166666, -1));
    bm->flush();
    sp<VideoRenderer::BackwardOneFrameMode> bofm = new VideoRenderer::BackwardOneFrameMode(mClock, mGenerator);
    bofm->setOutputBuffer(mGenerator->makeItem(200000, -1));
    bofm->flush();

    const auto r = returned(2);
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(100000, r[0].timeUs);
    EXPECT_EQ(133333, r[1].timeUs);
    for (const auto& item : r) EXPECT_FALSE(item.hasRender);
    for (const sp<Renderer::Mode>& m : std::vector<sp<Renderer::Mode>>{fm, fofm, bm, bofm}) {
        EXPECT_EQ(nullptr, m->getOutputBuffer());
    }
}

}  // namespace
