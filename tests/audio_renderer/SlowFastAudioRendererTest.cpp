// The slow/fast-motion audio renderer over a scripted generator and the virtual audio device: speed,
// pitch and track volume changed when the device reaches a region boundary, the end of stream timed by
// what is still queued, and what it ignores.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <memory>

#include "audio_renderer/RendererHarness.h"
#include "audio_renderer/ScriptedGenerator.h"
#include "audio_renderer/TestUtil.h"
#include "renderer/SlowFastAudioRenderer.h"

namespace android {
namespace {

constexpr uint32_t kFrames = 1024;  // per buffer

struct SlowFastAudioRendererTest : public ::testing::Test {
    void install(const std::vector<ScriptedBuffer>& script, bool withClock = true, uint64_t recordingMode = 1) {
        generator = new ScriptedGenerator(script);
        const sp<AClock> clock = withClock ? h->clock : nullptr;
        ASSERT_EQ(OK, h->install([&](const sp<AMessage>& notify, const sp<AMessage>& format) -> sp<Renderer> {
            return new SlowFastAudioRenderer(generator, clock, notify, format, h->sink, recordingMode);
        }));
        ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatInitCompleted, kWaitUs));
    }

    void fresh() {
        h.reset();
        h.reset(new RendererHarness);
    }

    // The device's rate or volume changes, in order.
    std::vector<AudioTrackEvent> events(AudioTrackEvent::Kind kind) const {
        std::vector<AudioTrackEvent> out;
        for (const AudioTrackEvent& e : h->track()->events()) {
            if (e.kind == kind) out.push_back(e);
        }
        return out;
    }

    std::unique_ptr<RendererHarness> h{new RendererHarness};
    sp<ScriptedGenerator> generator;
};

// The frames that a duration takes at a speed: the bound on how far from its boundary a change lands.
uint64_t FramesIn(int64_t us, float speed) {
    return static_cast<uint64_t>(us * 44100 * speed / 1000000);
}

TEST(SlowFastPendingPlayOut, EachQueuedPartIsTimedAtTheSpeedItWillPlayAt) {
    typedef SlowFastAudioRenderer::RateSettingQueue Entry;
    auto entry = [](uint32_t position, float speed) {
        Entry e;
        e.mFramePosition = position;
        e.mRate = AudioPlaybackRate(speed, 1.0f);
        return e;
    };
    const float at1 = 1000.0f / 44100;  // ms per frame at speed 1.0
    struct Case {
        const char* name;
        uint32_t written, played;
        float msecsPerFrame, applied;
        List<Entry> schedule;
        int64_t expectedUs;
    };
    const Case cases[] = {
            {"nothing scheduled", 26050, 4000, at1, 1.0f, {}, 500000},
            {"3000 frames at 0.5 after 3000 at 1.0", 10000, 4000, at1, 1.0f, {entry(7000, 0.5f)}, 204081},
            {"back to 1.0 while at 0.5", 10000, 4000, 2 * at1, 0.5f, {entry(7000, 1.0f)}, 204081},
            {"two changes ahead", 10000, 4000, at1, 1.0f, {entry(6000, 0.5f), entry(8000, 2.0f)}, 45351 + 90702 + 22675},
            {"an entry the device has passed", 10000, 4000, at1, 1.0f, {entry(2000, 0.5f)}, 136054},
            {"everything played", 4000, 5000, at1, 1.0f, {entry(4500, 0.5f)}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(c.expectedUs,
                    SlowFastAudioRenderer::PendingPlayOutUs(c.written, c.played, c.msecsPerFrame, c.applied,
                                                            c.schedule),
                    3)
                << c.name;
    }
}

// Rate, pitch and track volume switch when the device reaches the first frame of a region, and back.
TEST_F(SlowFastAudioRendererTest, RegionBoundariesSwitchRatePitchAndVolume) {
    install(MakeSpeedScript({{20, 1.0f}, {20, 0.5f}, {8, 4.0f}, {12, 1.0f}}));
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 4 * kWaitUs));

    struct Change {
        uint64_t position;
        float speed, pitch, volume, speedBefore;
    };
    const Change expected[] = {
            {20 * kFrames, 0.5f, 0.5f, 0.2f, 1.0f},
            {40 * kFrames, 4.0f, 1.0f, 1.0f, 0.5f},
            {48 * kFrames, 1.0f, 1.0f, 1.0f, 4.0f},
    };
    const std::vector<AudioTrackEvent> rates = events(AudioTrackEvent::kPlaybackRate);
    ASSERT_EQ(3u, rates.size());
    const std::vector<AudioTrackEvent> all = h->track()->events();
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Change& c = expected[i];
        const double slack = static_cast<double>(FramesIn(kClockSlackUs, c.speedBefore));
        EXPECT_NEAR(static_cast<double>(c.position), static_cast<double>(rates[i].position), slack);
        EXPECT_FLOAT_EQ(c.speed, rates[i].speed);
        EXPECT_FLOAT_EQ(c.pitch, rates[i].pitch);
        // The volume is set with the rate: the last volume change at or before this rate change.
        const AudioTrackEvent* volume = LastEventAtOrBefore(all, AudioTrackEvent::kVolume, rates[i].timeUs);
        ASSERT_NE(nullptr, volume);
        EXPECT_FLOAT_EQ(c.volume, volume->left);
        EXPECT_GT(volume->timeUs, i == 0 ? 0 : rates[i - 1].timeUs);
    }
    EXPECT_EQ(60u * kFrames, h->playedFrames().size());
}

TEST_F(SlowFastAudioRendererTest, PitchAndVolumeFollowTheSpeed) {
    struct Case {
        float speed, pitch, volume;
    };
    for (const Case& c : {Case{0.4f, 0.35f, 0.2f}, Case{0.5f, 0.5f, 0.2f}, Case{0.25f, 0.35f, 0.2f},
                          Case{0.2f, 0.25f, 0.2f}, Case{2.0f, 1.0f, 1.0f}}) {
        SCOPED_TRACE(c.speed);
        fresh();
        AudioDevice::setFastMode(true);
        install(MakeSpeedScript({{4, c.speed}}));
        h->renderer->start();
        ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, kWaitUs));
        const AudioPlaybackRate rate = h->track()->getPlaybackRate();
        EXPECT_FLOAT_EQ(c.speed, rate.mSpeed);
        EXPECT_FLOAT_EQ(c.pitch, rate.mPitch);
        EXPECT_FLOAT_EQ(c.volume, h->track()->leftVolume());
    }
}

// A change the device refuses leaves the speed as it was; the following change back to that speed then
// changes nothing and must not hold back the ones after it.
TEST_F(SlowFastAudioRendererTest, ANoOpChangeDoesNotHoldBackLaterOnes) {
    // The last change comes well before the end is detected (the sink then holds the last 22050 frames).
    install(MakeSpeedScript({{4, 1.0f}, {4, 0.005f /* refused by the device */}, {4, 1.0f}, {30, 2.0f}}));
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 4 * kWaitUs));
    const std::vector<AudioTrackEvent> rates = events(AudioTrackEvent::kPlaybackRate);
    ASSERT_EQ(1u, rates.size());
    EXPECT_FLOAT_EQ(2.0f, rates[0].speed);
    EXPECT_NEAR(12.0 * kFrames, static_cast<double>(rates[0].position),
                static_cast<double>(FramesIn(kClockSlackUs, 1.0f)));
}

// The end waits for a change still ahead of the device, then comes when the audio still queued, played at
// the new speed, has been heard.
TEST_F(SlowFastAudioRendererTest, EndOfStreamWaitsForTheQueuedAudioAfterALastChange) {
    const size_t kBuffers = 40;
    install(MakeSpeedScript({{30, 1.0f}, {10, 0.5f}}));  // the last 10 buffers play in 464 ms
    h->renderer->start();
    EngineListener::Note eos;
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 4 * kWaitUs, &eos));
    ASSERT_FLOAT_EQ(0.5f, h->track()->getPlaybackRate().mSpeed);
    // Reported after the measured latency (taken at speed 1.0); heard once the device latency has played at 0.5.
    const int64_t latencyUs = AudioDevice::kDefaultLatencyMs * 1000;
    EXPECT_TRUE(ReportedAfterDry(eos.atUs, h->track(), kBuffers * kFrames, latencyUs - kEarlyUs,
                                 2 * latencyUs + kLateUs));
    EXPECT_EQ(kBuffers * kFrames, h->playedFrames().size());
}

// A device whose timestamps run ahead of its position yields a negative latency, which counts as none:
// the end is not put off by a wrapped value.
TEST_F(SlowFastAudioRendererTest, NegativeLatencyCountsAsNone) {
    const size_t kBuffers = 40;  // more than the sink holds: the end comes after the latency is measured
    install(MakeSpeedScript({{kBuffers, 1.0f}}));
    AudioTimestamp ahead;
    ahead.mPosition = 441000;  // ten seconds heard
    const int64_t nowUs = ALooper::GetNowUs();
    ahead.mTime.tv_sec = nowUs / 1000000;
    ahead.mTime.tv_nsec = (nowUs % 1000000) * 1000;
    h->track()->scriptTimestamp(OK, ahead);
    h->renderer->start();
    EngineListener::Note eos;
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs, &eos));
    EXPECT_TRUE(ReportedAfterDry(eos.atUs, h->track(), kBuffers * kFrames, -kEarlyUs, kLateUs));
}

// A seek puts the device back to normal at once; the first buffer after it, in a slow part, brings its
// speed back before it is written.
TEST_F(SlowFastAudioRendererTest, SeekIntoASlowPartRestoresItsSpeedBeforeTheFirstFrame) {
    const std::vector<ScriptedBuffer> script = MakeSpeedScript({{10, 1.0f}, {30, 0.25f}});
    install(script);
    h->renderer->start();
    ASSERT_TRUE(RendererHarness::waitUntil([&] { return h->track()->getPlaybackRate().mSpeed == 0.25f; },
                                           3 * kWaitUs));
    h->renderer->pause();
    h->renderer->seekTo(script[20].timeUs, RAVLO_FRAME_EXACT);
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSeekCompleted, kWaitUs));
    EXPECT_FLOAT_EQ(1.0f, h->track()->getPlaybackRate().mSpeed);
    EXPECT_FLOAT_EQ(1.0f, h->track()->leftVolume());

    const size_t ratesBefore = events(AudioTrackEvent::kPlaybackRate).size();
    const uint64_t writtenBefore = h->track()->counters().bytesWritten;
    h->renderer->start();
    ASSERT_TRUE(RendererHarness::waitUntil([&] { return h->track()->counters().bytesWritten > writtenBefore; },
                                           kWaitUs));
    const std::vector<AudioTrackEvent> rates = events(AudioTrackEvent::kPlaybackRate);
    ASSERT_GT(rates.size(), ratesBefore);
    EXPECT_FLOAT_EQ(0.25f, rates[ratesBefore].speed);
    EXPECT_EQ(0u, rates[ratesBefore].position) << "applied before the first frame after the seek played";
    EXPECT_FLOAT_EQ(0.2f, h->track()->leftVolume());
}

// A pause and resume inside a slow part keeps its lowered volume (starting the sink restores full volume).
TEST_F(SlowFastAudioRendererTest, ResumeInASlowPartKeepsItsVolume) {
    install(MakeSpeedScript({{30, 0.5f}}));
    h->renderer->start();
    ASSERT_TRUE(RendererHarness::waitUntil([&] { return h->track()->leftVolume() == 0.2f; }, kWaitUs));
    h->renderer->pause();
    usleep(50000);
    h->renderer->start();
    usleep(50000);
    EXPECT_FLOAT_EQ(0.2f, h->track()->leftVolume());
    EXPECT_FLOAT_EQ(0.5f, h->track()->getPlaybackRate().mSpeed);
}

// Forward only: direction requests and speed settings change nothing and complete nothing.
TEST_F(SlowFastAudioRendererTest, IgnoresDirectionAndSpeedRequests) {
    install(MakeSpeedScript({{20, 1.0f}}));
    // Backward and forward again: it plays forward as before, and no switch reaches the generator.
    h->renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    h->renderer->setRendererMode(RAVLO_MODE_FORWARD);
    EXPECT_EQ(OK, h->renderer->setPlaybackSettings(2.0f));
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs));
    EXPECT_TRUE(generator->typeRequests().empty());
    EXPECT_EQ(0u, h->listener->count(Renderer::kWhatSetRendererModeCompleted));
    EXPECT_FLOAT_EQ(1.0f, h->track()->getPlaybackRate().mSpeed);
    EXPECT_EQ(ExpectedFrames(0, 20 * kFrames), h->playedFrames());
}

// Backward play is silent: nothing is written, the clock (which the picture drives meanwhile) is left as
// it runs, seeks still complete and no end comes; forward again it plays and ends as usual.
TEST_F(SlowFastAudioRendererTest, BackwardPlayIsSilentAndLeavesTheClock) {
    install(MakeSpeedScript({{20, 1.0f}}));
    h->renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    h->clock->setClockStrategy(AClock::kBackwardClock);
    h->clock->setStartingTimeMedia(3000000);
    h->clock->updateAnchor(3000000, ALooper::GetNowUs(), 0);
    h->clock->setPlaybackRate(1.0f);
    h->renderer->start();
    h->renderer->seekTo(0, RAVLO_FRAME_EXACT);
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSeekCompleted, kWaitUs));
    h->renderer->start();
    usleep(300000);
    h->renderer->pause();
    h->renderer->start();
    usleep(100000);
    EXPECT_EQ(0u, h->listener->count(Renderer::kWhatEOS));
    EXPECT_EQ(0u, h->listener->count(Renderer::kWhatSetRendererModeCompleted));
    const int64_t clockUs = h->clockUs();
    EXPECT_GT(clockUs, 0);
    EXPECT_LT(clockUs, 3000000 - 300000);  // it ran backward meanwhile
    EXPECT_FLOAT_EQ(1.0f, h->clock->getPlaybackRate());
    EXPECT_TRUE(generator->typeRequests().empty());

    h->renderer->pause();
    h->renderer->setRendererMode(RAVLO_MODE_FORWARD);
    h->renderer->seekTo(0, RAVLO_FRAME_EXACT);
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSeekCompleted, kWaitUs));
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs));
    EXPECT_EQ(ExpectedFrames(0, 20 * kFrames), h->playedFrames());
}

// Background music of a slow-motion recording: no clock, changes applied by the first pass after them.
TEST_F(SlowFastAudioRendererTest, PlaysWithoutAClock) {
    install(MakeSpeedScript({{10, 1.0f}, {10, 0.5f}}), false /* withClock */);
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 4 * kWaitUs));
    EXPECT_FLOAT_EQ(0.5f, h->track()->getPlaybackRate().mSpeed);
    EXPECT_EQ(20u * kFrames, h->playedFrames().size());
}

}  // namespace
}  // namespace android
