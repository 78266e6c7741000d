// The audio renderers over the real pipeline (reader, platform codec, generator) of the shared
// recordings: what the device plays against the reference decode, forward and backward, and the
// slow-motion recording's region boundaries on the device.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <codec/MediaCodec.h>

extern "C" {
#include <libavutil/md5.h>
}

#include "audio_renderer/FixturePipeline.h"
#include "audio_renderer/RendererHarness.h"
#include "audio_renderer/TestUtil.h"
#include "renderer/AudioRenderer.h"
#include "renderer/RendererFactory.h"
#include "renderer/SlowFastAudioRenderer.h"

namespace android {
namespace {

// Media time of access unit n of the recordings, and of unit n of the reference decode (the file's unit
// n + 1: the codec cuts the priming unit 0); a seek resolves on the times the sound is heard at.
int64_t UnitTimeUs(int64_t n) {
    return n * 1024 * 1000000 / 44100;
}

// The largest difference between two 16-bit stereo frames' samples.
int FrameDifference(uint32_t a, uint32_t b) {
    const int l = std::abs(static_cast<int16_t>(a & 0xffff) - static_cast<int16_t>(b & 0xffff));
    const int r = std::abs(static_cast<int16_t>(a >> 16) - static_cast<int16_t>(b >> 16));
    return std::max(l, r);
}

struct FixtureAudioTest : public ::testing::Test {
    // The renderer comes from the factory with the file's record type and recording mode, as the engine
    // builds it.
    void install(const char* fixture, const char* regionText = nullptr) {
        ASSERT_TRUE(OpenFixtureAudio(fixture, &audio, regionText, regionText != nullptr ? 1 : 0)) << fixture;
        ASSERT_EQ(OK, h->install(
                              [&](const sp<AMessage>& notify, const sp<AMessage>& format) {
                                  return RendererFactory::Create(audio.generator, h->clock, notify, format,
                                                                 RendererFactory::kAudio, audio.recordType,
                                                                 audio.recordingMode, h->sink, nullptr);
                              },
                              audio.format));
        ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatInitCompleted, kWaitUs));
    }

    void fresh() {
        h.reset();
        h.reset(new RendererHarness);
        audio = FixtureAudio();
    }

    std::unique_ptr<RendererHarness> h{new RendererHarness};
    FixtureAudio audio;
};

// Every access unit once, sample for sample the reference decode, across a pause; the end reported when
// the last sample is heard.
TEST_F(FixtureAudioTest, ForwardPlaysTheReferenceDecodeAcrossAPause) {
    install("av_baseline.mp4");
    ASSERT_NE(nullptr, dynamic_cast<AudioRenderer*>(h->renderer.get()));
    const std::vector<std::string> reference = ReferenceAudioHashes("av_baseline.mp4");
    ASSERT_EQ(173u, reference.size());

    h->renderer->start();
    ASSERT_TRUE(RendererHarness::waitUntil([&] { return h->playedOutUs() > 1500000; }, 3 * kWaitUs));
    h->renderer->pause();
    usleep(200000);
    h->renderer->start();

    EngineListener::Note eos;
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 4 * kWaitUs, &eos));
    const uint64_t total = 173 * 1024;
    const int64_t latencyUs = AudioDevice::kDefaultLatencyMs * 1000;
    EXPECT_TRUE(ReportedAfterDry(eos.atUs, h->track(), total, latencyUs - kEarlyUs, latencyUs + kLateUs));
    EXPECT_TRUE(OnlyUnderrunIsAtTheEnd(h->track(), total));

    // The codec leaves out the encoder's priming samples (the first unit), as the reference does.
    EXPECT_EQ(reference, UnitHashes(h->playedFrames()));
    EXPECT_EQ(total, h->playedFrames().size());
}

// From the end down to the start: the units in decreasing time, each one's samples reversed. Decoding
// starts afresh at each chunk the generator reads backward, so a chunk's first unit differs from the
// forward decode and the others only slightly; a unit out of place would be off by the tone's amplitude.
TEST_F(FixtureAudioTest, BackwardPlaysTheForwardDecodeReversed) {
    AudioDevice::setFastMode(true);
    install("av_baseline.mp4");
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 4 * kWaitUs));
    const std::vector<uint32_t> forward = h->playedFrames();
    ASSERT_EQ(173u * 1024, forward.size());

    fresh();
    AudioDevice::setFastMode(true);
    install("av_baseline.mp4");
    // Backward from the last unit heard, reference unit 172 (a seek lands on the sound heard nearest its
    // target), which counts as shown and is not played again.
    h->renderer->seekTo(UnitTimeUs(172), RAVLO_FRAME_EXACT);
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSeekCompleted, kWaitUs));
    h->renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSetRendererModeCompleted, kWaitUs));
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 4 * kWaitUs));
    const std::vector<uint32_t> backward = h->playedFrames();
    ASSERT_EQ(172u * 1024, backward.size());

    constexpr int kTolerance = 300;
    size_t differing = 0;
    for (size_t k = 0; k < 172; ++k) {
        const size_t unit = 171 - k;  // the k-th unit played backward
        int worst = 0;
        for (size_t f = 0; f < 1024; ++f) {
            worst = std::max(worst, FrameDifference(forward[unit * 1024 + 1023 - f], backward[k * 1024 + f]));
        }
        differing += worst > kTolerance;
    }
    EXPECT_LE(differing, 6u) << "units unlike the forward decode, of 172";
}

// The 16-bit samples of what the device played (two to each 32-bit word the harness reads).
std::vector<int16_t> Samples(const std::vector<uint32_t>& words) {
    std::vector<int16_t> out;
    for (uint32_t w : words) {
        out.push_back(static_cast<int16_t>(w & 0xffff));
        out.push_back(static_cast<int16_t>(w >> 16));
    }
    return out;
}

// Mono: a frame is one sample. Backward, each unit is the reference decode's with its frames in reverse
// order, every sample within rounding of it but for a few units (those a chunk starts with, some near
// the beeps); a sample out of place by one frame is not within rounding.
TEST_F(FixtureAudioTest, BackwardMonoReversesTheReferenceDecodeByWholeFrames) {
    AudioDevice::setFastMode(true);
    install("av_mono.mp4");
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 4 * kWaitUs));
    const std::vector<int16_t> forward = Samples(h->playedFrames());
    ASSERT_EQ(173u * 1024, forward.size());
    // The forward decode is the reference decode (the codec cuts the priming unit, as the reference does).
    const std::vector<std::string> reference = ReferenceAudioHashes("av_mono.mp4");
    ASSERT_EQ(173u, reference.size());
    for (size_t unit = 0; unit < 173; ++unit) {
        uint8_t digest[16];
        av_md5_sum(digest, reinterpret_cast<const uint8_t*>(&forward[unit * 1024]), 1024 * 2);
        char hex[33];
        for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(reference[unit], hex) << unit;
    }

    // Backward from the last unit heard, which counts as shown and is not played again.
    fresh();
    AudioDevice::setFastMode(true);
    install("av_mono.mp4");
    h->renderer->seekTo(UnitTimeUs(172), RAVLO_FRAME_EXACT);
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSeekCompleted, kWaitUs));
    h->renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatSetRendererModeCompleted, kWaitUs));
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 4 * kWaitUs));
    const std::vector<int16_t> backward = Samples(h->playedFrames());
    ASSERT_EQ(172u * 1024, backward.size());

    size_t same = 0;
    for (size_t k = 0; k < 172; ++k) {
        const size_t unit = 171 - k;  // the k-th unit played backward
        bool within = true;
        for (size_t f = 0; f < 1024 && within; ++f) {
            within = std::abs(forward[unit * 1024 + 1023 - f] - backward[k * 1024 + f]) <= 2;
        }
        same += within;
    }
    EXPECT_GE(same * 4, 172u * 3) << same << " of 172 units within rounding of the reversed reference";
}

// slowmo.mp4: [1 s, 2 s) of the file plays at half speed, [2.5 s, 3 s) at four times (on the playback
// timeline [1 s, 3 s) and [3.5 s, 3.625 s)). The device switches at each boundary and back.
TEST_F(FixtureAudioTest, SlowMotionRecordingSwitchesTheDeviceAtItsRegions) {
    // The region text the recording holds (its SlowMotion_Data entry).
    install("slowmo.mp4", "1000:2000:2\n2500:3000:6\n");
    ASSERT_NE(nullptr, dynamic_cast<SlowFastAudioRenderer*>(h->renderer.get()));
    h->renderer->start();
    ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatEOS, 6 * kWaitUs));

    struct Change {
        double fileSeconds;  // where on the file's own timeline (in frames of the track)
        float speed, pitch, speedBefore;
    };
    const Change expected[] = {{1.0, 0.5f, 0.5f, 1.0f}, {2.0, 1.0f, 1.0f, 0.5f}, {2.5, 4.0f, 1.0f, 1.0f},
                               {3.0, 1.0f, 1.0f, 4.0f}};
    const std::vector<AudioTrackEvent> events = h->track()->events();
    std::vector<AudioTrackEvent> rates;
    for (const AudioTrackEvent& e : events) {
        if (e.kind == AudioTrackEvent::kPlaybackRate) rates.push_back(e);
    }
    ASSERT_EQ(4u, rates.size());
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Change& c = expected[i];
        // The change lands within an access unit of the boundary, plus what the device plays meanwhile.
        const double slack = 1024 + static_cast<double>(kClockSlackUs) * 44.1 * c.speedBefore;
        EXPECT_NEAR(c.fileSeconds * 44100, static_cast<double>(rates[i].position), slack);
        EXPECT_FLOAT_EQ(c.speed, rates[i].speed);
        EXPECT_FLOAT_EQ(c.pitch, rates[i].pitch);
        const AudioTrackEvent* volume = LastEventAtOrBefore(events, AudioTrackEvent::kVolume, rates[i].timeUs);
        ASSERT_NE(nullptr, volume);
        EXPECT_FLOAT_EQ(c.speed < 1.0f ? 0.2f : 1.0f, volume->left);
    }
    EXPECT_EQ(173u * 1024, h->playedFrames().size());
}

// The first item past a range's end comes with the end of the range and is not played: it goes back to
// the generator, so that the codec has its buffer again. Once the rest of the stream has been taken and
// handed back, the client holds no codec buffer at all.
TEST_F(FixtureAudioTest, TheRangeEndLeavesNoCodecBufferHeld) {
    struct Case {
        const char* fixture;
        const char* regionText;
    };
    const Case cases[] = {{"av_baseline.mp4", nullptr}, {"slowmo.mp4", "1000:2000:2\n2500:3000:6\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        fresh();
        std::mutex codecLock;
        sp<MediaCodec> codec;
        MediaCodec::SetCreationHookForTest([&](const sp<MediaCodec>& created) {
            std::lock_guard<std::mutex> l(codecLock);
            codec = created;
        });
        AudioDevice::setFastMode(true);
        install(c.fixture, c.regionText);
        MediaCodec::SetCreationHookForTest(nullptr);
        std::unique_lock<std::mutex> l(codecLock);
        ASSERT_NE(nullptr, codec);
        l.unlock();

        h->renderer->setPlaybackRange(true, 0, 1000000);
        h->renderer->start();
        ASSERT_TRUE(h->listener->waitFor(Renderer::kWhatPlaybackRangeEOS, 4 * kWaitUs));

        // The renderer has stopped draining: this thread is the generator's only client now, and takes the
        // rest of the stream past the range.
        audio.generator->setPlaybackRange(false, -1, -1);
        const int64_t deadlineUs = ALooper::GetNowUs() + 4 * kWaitUs;
        bool ended = false;
        while (!ended && ALooper::GetNowUs() < deadlineUs) {
            sp<AMessage> item;
            const status_t err = audio.generator->getOutputBuffer(&item);
            if (item != nullptr) item->post();
            if (err == WOULD_BLOCK) usleep(2000);
            ended = err == ERROR_END_OF_STREAM;
        }
        ASSERT_TRUE(ended);
        EXPECT_TRUE(RendererHarness::waitUntil([&] { return codec->clientOwnedOutputCount() == 0; }, kWaitUs))
                << codec->clientOwnedOutputCount() << " output buffers held";
    }
}

}  // namespace
}  // namespace android
