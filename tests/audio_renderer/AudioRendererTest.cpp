// The PCM audio renderer over a scripted generator and the virtual audio device: what reaches the device,
// when the engine hears of the end, how the clock follows the device, pause, seek, direction, speed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include <log/log_capture.h>

#include "audio_renderer/RendererHarness.h"
#include "audio_renderer/ScriptedGenerator.h"
#include "audio_renderer/TestUtil.h"
#include "base/RavloErrors.h"
#include "renderer/AudioRenderer.h"

namespace android {
namespace {

struct AudioRendererTest : public ::testing::Test {
    // Builds the renderer over a generator serving script; withClock false stands for background music.
    void install(const std::vector<ScriptedBuffer>& script, bool withClock = true, bool feedAtStart = true) {
        generator = new ScriptedGenerator(script, feedAtStart);
        const sp<AClock> clock = withClock ? h->clock : nullptr;
        ASSERT_EQ(OK, h->install([&](const sp<AMessage>& notify, const sp<AMessage>& format) -> sp<Renderer> {
            return new AudioRenderer(generator, clock, notify, format, h->sink);
        }));
        ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatInitCompleted, kWaitUs));
    }

    AudioRenderer* renderer() const { return static_cast<AudioRenderer*>(h->renderer.get()); }

    // A new harness for the next case of a table.
    void fresh() {
        h.reset();
        h.reset(new RendererHarness);
    }

    std::unique_ptr<RendererHarness> h{new RendererHarness};
    sp<ScriptedGenerator> generator;
};

TEST_F(AudioRendererTest, ForwardPlaysEveryFrameOnceAndReportsTheEndWhenItIsHeard) {
    const size_t kBuffers = 40;  // 929 ms
    install(MakePcmScript(kBuffers));
    h->renderer->start();

    EngineListener::Note eos;
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs, &eos));
    int32_t finalResult = 0;
    EXPECT_TRUE(eos.msg->findInt32("finalResult", &finalResult));
    EXPECT_EQ(ERROR_END_OF_STREAM, finalResult);

    // The device ran dry at its last frame; the end is reported once that frame has been heard.
    const int64_t latencyUs = AudioDevice::kDefaultLatencyMs * 1000;
    EXPECT_TRUE(ReportedAfterDry(eos.atUs, h->track(), kBuffers * 1024, latencyUs - kEarlyUs, latencyUs + kLateUs));

    usleep(100000);
    EXPECT_EQ(1u, h->listener->count(Renderer::kWhatEOS));
    EXPECT_EQ(0u, h->listener->count(Renderer::kWhatError));
    // Releases are messages to the generator's looper: they arrive shortly after.
    EXPECT_TRUE(RendererHarness::waitUntil([&] { return generator->outstanding() == 0; }, kWaitUs));
    EXPECT_EQ(0u, generator->doubleReleases());
    EXPECT_EQ(ExpectedFrames(0, kBuffers * 1024), h->playedFrames());
}

TEST_F(AudioRendererTest, BackwardPlaysTheReversedBuffersInDecreasingTime) {
    const size_t kBuffers = 30;
    const std::vector<ScriptedBuffer> script = MakePcmScript(kBuffers);
    install(script);
    const int64_t topUs = script[kBuffers - 1].timeUs;

    h->renderer->seekTo(topUs, RAVLO_FRAME_EXACT);
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSeekCompleted, kWaitUs));
    h->renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSetRendererModeCompleted, kWaitUs));
    // Paused after a seek with no clock anchor: the generator is aimed at the seek position.
    ASSERT_EQ(1u, generator->typeRequests().size());
    EXPECT_EQ(RAVLO_MODE_BACKWARD, generator->typeRequests()[0].mode);
    EXPECT_EQ(topUs, generator->typeRequests()[0].timeUs);

    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs));
    EXPECT_EQ(ExpectedFramesBackward(kBuffers * 1024), h->playedFrames());
}

// The clock against what the device has really played, both ways, with buffers of 23 and 93 ms: the
// clock starts when the first frame is heard; backward a buffer's time is its first sample, which plays
// last (a clock anchored there would run a buffer behind the sound).
TEST_F(AudioRendererTest, ClockFollowsWhatTheDeviceHasPlayed) {
    struct Case {
        bool backward;
        size_t framesPerBuffer;
        size_t buffers;  // of 1393 ms in all
    };
    for (const Case& c : {Case{false, 1024, 60}, Case{true, 1024, 60}, Case{false, 4096, 15}, Case{true, 4096, 15}}) {
        const bool backward = c.backward;
        SCOPED_TRACE(std::string(backward ? "backward" : "forward") + ", " + std::to_string(c.framesPerBuffer));
        fresh();
        AudioDevice::setLatencyMs(100);  // a clock started before the sound is heard would run 100 ms early
        const size_t kBuffers = c.buffers;
        const std::vector<ScriptedBuffer> script = MakePcmScript(kBuffers, c.framesPerBuffer);
        install(script);
        const int64_t bufferUs = script[1].timeUs;
        int64_t firstHeardUs = 0;  // media time of the first sample played
        if (backward) {
            h->renderer->seekTo(script[kBuffers - 1].timeUs, RAVLO_FRAME_EXACT);
            ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSeekCompleted, kWaitUs));
            h->renderer->setRendererMode(RAVLO_MODE_BACKWARD);
            ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSetRendererModeCompleted, kWaitUs));
            firstHeardUs = script[kBuffers - 1].timeUs + bufferUs;
        }
        h->renderer->start();
        ASSERT_TRUE(RendererHarness::waitUntil([&] { return h->playedOutUs() > 300000; }, 3 * kWaitUs));
        for (int i = 0; i < 12; ++i) {
            const int64_t playedUs = h->playedOutUs();
            const int64_t clockUs = h->clockUs();
            const int64_t heardUs = backward ? firstHeardUs - playedUs : playedUs;
            EXPECT_NEAR(heardUs, clockUs, kClockSlackUs) << "at " << playedUs;
            usleep(50000);
        }
        ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs));
    }
}

TEST_F(AudioRendererTest, PauseAndResumeLeaveNoGapAndNoRepeat) {
    const size_t kBuffers = 40;
    install(MakePcmScript(kBuffers));
    h->renderer->start();
    ASSERT_TRUE(RendererHarness::waitUntil([&] { return h->playedOutUs() > 300000; }, 3 * kWaitUs));

    h->renderer->pause();
    ASSERT_TRUE(RendererHarness::waitUntil([&] { return h->track()->state() == VirtualAudioTrack::STATE_PAUSED; },
                                           kWaitUs));
    const int64_t atPauseUs = h->clockUs();
    const uint64_t framesAtPause = h->track()->playedFrames();
    usleep(300000);
    EXPECT_NEAR(atPauseUs, h->clockUs(), 1000) << "the clock stands still while paused";
    EXPECT_EQ(framesAtPause, h->track()->playedFrames());
    EXPECT_EQ(0u, h->listener->count(Renderer::kWhatEOS));

    const int64_t resumedUs = ALooper::GetNowUs();
    h->renderer->start();
    usleep(150000);
    EXPECT_NEAR(atPauseUs + (ALooper::GetNowUs() - resumedUs), h->clockUs(), kClockSlackUs)
            << "the clock goes on from where it stood";

    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs));
    EXPECT_TRUE(OnlyUnderrunIsAtTheEnd(h->track(), kBuffers * 1024));
    EXPECT_EQ(ExpectedFrames(0, kBuffers * 1024), h->playedFrames());
}

// The end was detected (everything written) and the audio still queued is paused with the sink: after the
// resume the end comes once that audio has played, the paused time not counted.
TEST_F(AudioRendererTest, EndOfStreamAlreadyDetectedSurvivesAPause) {
    const size_t kBuffers = 60;  // 1393 ms: the end is detected with 250 to 500 ms still queued
    const int64_t totalUs = kBuffers * 1024 * 1000000LL / 44100;
    install(MakePcmScript(kBuffers));
    h->renderer->start();
    ASSERT_TRUE(RendererHarness::waitUntil([&] { return generator->queueEmpty(); }, 3 * kWaitUs));
    h->renderer->pause();
    ASSERT_TRUE(RendererHarness::waitUntil([&] { return h->track()->state() == VirtualAudioTrack::STATE_PAUSED; },
                                           kWaitUs));
    const int64_t remainingUs = totalUs - h->playedOutUs();
    ASSERT_GT(remainingUs, 150000);

    EXPECT_FALSE(h->listener->waitFor(Renderer::kWhatEOS, remainingUs + 200000)) << "reported while paused";

    const int64_t resumedUs = ALooper::GetNowUs();
    h->renderer->start();
    EngineListener::Note eos;
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs, &eos));
    EXPECT_GE(eos.atUs - resumedUs, remainingUs - kEarlyUs);
    EXPECT_LE(eos.atUs - resumedUs, remainingUs + kLateUs);
    EXPECT_EQ(1u, h->listener->count(Renderer::kWhatEOS));
    EXPECT_TRUE(OnlyUnderrunIsAtTheEnd(h->track(), kBuffers * 1024));
    EXPECT_EQ(ExpectedFrames(0, kBuffers * 1024), h->playedFrames());
}

// The speed goes to the device and the clock, and the time still queued at the end becomes real time at
// that speed.
TEST_F(AudioRendererTest, PlaybackSpeedSetsTheDeviceRateAndTimesTheEnd) {
    for (const float speed : {2.0f, 0.5f}) {
        SCOPED_TRACE(speed);
        fresh();
        const size_t kBuffers = 30;
        install(MakePcmScript(kBuffers));
        AudioPlaybackRate rate;
        EXPECT_EQ(OK, renderer()->getPlaybackSettings(&rate));
        EXPECT_EQ(0.0f, rate.mSpeed) << "paused";

        ASSERT_EQ(OK, renderer()->setPlaybackSettings(speed));
        EXPECT_EQ(speed, h->track()->getPlaybackRate().mSpeed);
        h->renderer->start();
        ASSERT_TRUE(RendererHarness::waitUntil([&] { return h->clock->getPlaybackRate() == speed; }, kWaitUs));
        EXPECT_EQ(OK, renderer()->getPlaybackSettings(&rate));
        EXPECT_EQ(speed, rate.mSpeed);

        EngineListener::Note eos;
        ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 4 * kWaitUs, &eos));
        // The device hears a frame its latency in frames after taking it; at this speed that is shorter
        // or longer in real time.
        const int64_t heardAfterUs = static_cast<int64_t>(AudioDevice::kDefaultLatencyMs * 1000 / speed);
        EXPECT_TRUE(ReportedAfterDry(eos.atUs, h->track(), kBuffers * 1024, heardAfterUs - kEarlyUs,
                                     heardAfterUs + kLateUs));
        EXPECT_EQ(ExpectedFrames(0, kBuffers * 1024), h->playedFrames());
    }
}

// Short and failing sink writes keep the message and its offset; a tail shorter than one frame is
// dropped with a warning.
TEST_F(AudioRendererTest, PartialAndFailedWritesLoseNothing) {
    AudioDevice::setFastMode(true);
    std::vector<ScriptedBuffer> script = MakePcmScript(20);
    script[7].pcm.push_back(0xAB);
    script[7].pcm.push_back(0xCD);  // 4098 bytes
    install(script);
    h->track()->scriptWriteResult(-EPIPE);
    ScopedLogCapture log;
    h->renderer->start();
    usleep(50000);
    EXPECT_EQ(0u, h->track()->counters().bytesWritten);
    h->track()->scriptWriteResult(1000);  // 250 frames a write

    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs));
    EXPECT_EQ(1u, log.count("Corrupted audio buffer has fractional frames, discarding (2) bytes"));
    // Releases are messages to the generator's looper: they arrive shortly after.
    EXPECT_TRUE(RendererHarness::waitUntil([&] { return generator->outstanding() == 0; }, kWaitUs));
    EXPECT_EQ(ExpectedFrames(0, 20 * 1024), h->playedFrames());
}

// A seek flushes the sink, the generator and the clock, and drops an end of stream already posted.
TEST_F(AudioRendererTest, SeekPlaysFromTheTargetAndDropsAnEndAlreadyPosted) {
    const size_t kBuffers = 60;
    const std::vector<ScriptedBuffer> script = MakePcmScript(kBuffers);
    install(script);
    h->renderer->start();
    ASSERT_TRUE(RendererHarness::waitUntil([&] { return generator->queueEmpty(); }, 3 * kWaitUs));
    h->renderer->pause();
    const int64_t targetUs = 500000;
    h->renderer->seekTo(targetUs, RAVLO_FRAME_EXACT);
    EngineListener::Note seek;
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSeekCompleted, kWaitUs, &seek));
    const size_t first = 21;  // the buffer holding 500000 us
    int64_t actualUs = -1;
    EXPECT_TRUE(seek.msg->findInt64("actualSeekTimeUs", &actualUs));
    EXPECT_EQ(script[first].timeUs, actualUs);
    EXPECT_EQ(std::vector<int64_t>{targetUs}, generator->seeks());
    EXPECT_EQ(-1, h->clockUs()) << "the anchor is cleared";

    const uint64_t playedBeforeSeek = h->track()->counters().unitsPlayed;
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs));
    usleep(100000);
    EXPECT_EQ(1u, h->listener->count(Renderer::kWhatEOS));
    // Releases are messages to the generator's looper: they arrive shortly after.
    EXPECT_TRUE(RendererHarness::waitUntil([&] { return generator->outstanding() == 0; }, kWaitUs));
    EXPECT_EQ(0u, generator->doubleReleases());

    std::vector<uint32_t> expected = ExpectedFrames(0, static_cast<uint32_t>(playedBeforeSeek));
    const std::vector<uint32_t> rest = ExpectedFrames(first * 1024, (kBuffers - first) * 1024);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(expected, h->playedFrames());
}

// Where a direction change aims the generator, by what the renderer knows.
TEST_F(AudioRendererTest, DirectionChangeAimsTheGeneratorAtTheKnownPosition) {
    struct Case {
        const char* name;
        int64_t seekUs;  // -1: no seek before the change
        int64_t expectedUs;
    };
    // A seek reaches the start of the buffer holding its target (487619 us for 500000 us).
    for (const Case& c : {Case{"nothing written, no seek", -1, 0}, Case{"paused after a seek", 500000, 487619}}) {
        SCOPED_TRACE(c.name);
        fresh();
        install(MakePcmScript(40));
        if (c.seekUs >= 0) {
            h->renderer->seekTo(c.seekUs, RAVLO_FRAME_EXACT);
            ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSeekCompleted, kWaitUs));
        }
        h->renderer->setRendererMode(RAVLO_MODE_FORWARD);  // the current mode: nothing happens
        h->renderer->setRendererMode(RAVLO_MODE_BACKWARD);
        ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSetRendererModeCompleted, kWaitUs));
        ASSERT_EQ(1u, generator->typeRequests().size());
        EXPECT_EQ(RAVLO_MODE_BACKWARD, generator->typeRequests()[0].mode);
        EXPECT_EQ(c.expectedUs, generator->typeRequests()[0].timeUs);
        EXPECT_EQ(1u, h->listener->count(Renderer::kWhatSetRendererModeCompleted));
    }
}

// While playing, the change starts from the clock's position and the new direction plays from there.
TEST_F(AudioRendererTest, DirectionChangeWhilePlayingContinuesBackwardFromTheClock) {
    const size_t kBuffers = 40;
    const std::vector<ScriptedBuffer> script = MakePcmScript(kBuffers);
    install(script);
    h->renderer->start();
    ASSERT_TRUE(RendererHarness::waitUntil([&] { return h->playedOutUs() > 400000; }, 3 * kWaitUs));

    h->renderer->setSyncBlock(true);
    const int64_t clockUs = h->clockUs();
    h->renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSetRendererModeCompleted, kWaitUs));
    ASSERT_EQ(1u, generator->typeRequests().size());
    const int64_t switchUs = generator->typeRequests()[0].timeUs;
    EXPECT_NEAR(clockUs, switchUs, 30000);
    h->renderer->setSyncBlock(false);

    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs));
    // After the forward part the device plays, reversed, everything from the buffer at the switch down to 0.
    const std::vector<uint32_t> played = h->playedFrames();
    size_t topBuffer = 0;
    while (topBuffer + 1 < kBuffers && script[topBuffer + 1].timeUs <= switchUs) ++topBuffer;
    const std::vector<uint32_t> tail = ExpectedFramesBackward((topBuffer + 1) * 1024);
    ASSERT_GE(played.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), played.end() - tail.size()));
    const size_t forward = played.size() - tail.size();
    EXPECT_EQ(ExpectedFrames(0, static_cast<uint32_t>(forward)),
              std::vector<uint32_t>(played.begin(), played.begin() + forward));
}

TEST_F(AudioRendererTest, BackgroundMusicPlaysWithoutAClockAndIgnoresSpeed) {
    const size_t kBuffers = 20;
    install(MakePcmScript(kBuffers), false /* withClock */);
    EXPECT_EQ(OK, renderer()->setPlaybackSettings(2.0f));
    EXPECT_EQ(1.0f, h->track()->getPlaybackRate().mSpeed);
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 3 * kWaitUs));
    EXPECT_EQ(ExpectedFrames(0, kBuffers * 1024), h->playedFrames());
}

TEST_F(AudioRendererTest, RangeEndIsReportedWhenTheLastFrameInsideIsHeard) {
    const size_t kBuffers = 40;
    install(MakePcmScript(kBuffers));
    h->renderer->setPlaybackRange(true, 0, 500000);
    h->renderer->start();
    EngineListener::Note end;
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatPlaybackRangeEOS, 3 * kWaitUs, &end));
    const size_t inside = 22;  // buffers starting at or before 500000 us
    const int64_t latencyUs = AudioDevice::kDefaultLatencyMs * 1000;
    EXPECT_TRUE(ReportedAfterDry(end.atUs, h->track(), inside * 1024, latencyUs - kEarlyUs, latencyUs + kLateUs));
    EXPECT_EQ(0u, h->listener->count(Renderer::kWhatEOS));
    EXPECT_EQ(ExpectedFrames(0, inside * 1024), h->playedFrames());
}

TEST_F(AudioRendererTest, GeneratorErrorIsReportedOnceAndEndsTheDrain) {
    install(MakePcmScript(10));
    generator->failWith(-EIO);
    h->renderer->start();
    EngineListener::Note error;
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatError, kWaitUs, &error));
    int32_t finalResult = 0;
    EXPECT_TRUE(error.msg->findInt32("finalResult", &finalResult));
    EXPECT_EQ(-EIO, finalResult);
    usleep(100000);
    EXPECT_EQ(1u, h->listener->count(Renderer::kWhatError));
}

}  // namespace
}  // namespace android
