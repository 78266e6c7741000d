// The virtual device against the real monotonic clock. The device reads the same clock as the test, so
// each position is bounded exactly by clock readings taken around the calls: no tolerance can flake.
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <audio/AudioTrack.h>
#include <foundation/ALooper.h>

using namespace android;
using namespace std::chrono_literals;

namespace {

class AudioPacingTest : public ::testing::Test {
protected:
    void SetUp() override { AudioDevice::reset(); }
    void TearDown() override { AudioDevice::reset(); }

    static sp<AudioTrack> track(size_t frames) {
        sp<AudioTrack> t = new AudioTrack(AUDIO_STREAM_MUSIC, 48000, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_OUT_STEREO,
                                          frames, AUDIO_OUTPUT_FLAG_DEEP_BUFFER);
        std::vector<uint8_t> silence(frames * 4, 0);
        EXPECT_EQ(static_cast<ssize_t>(silence.size()), t->write(silence.data(), silence.size(), false));
        return t;
    }
};

TEST_F(AudioPacingTest, PositionFollowsTheClockAtSpeedOneAndTwo) {
    for (float speed : {1.0f, 2.0f}) {
        SCOPED_TRACE(speed);
        sp<AudioTrack> t = track(48000 * 3);
        ASSERT_EQ(OK, t->setPlaybackRate(AudioPlaybackRate(speed, 1.0f)));
        const int64_t before = ALooper::GetNowUs();
        ASSERT_EQ(OK, t->start());
        const int64_t started = ALooper::GetNowUs();
        std::this_thread::sleep_for(200ms);
        const int64_t queried = ALooper::GetNowUs();
        uint32_t position = 0;
        ASSERT_EQ(OK, t->getPosition(&position));
        const int64_t answered = ALooper::GetNowUs();
        const double framesPerUs = 48000.0 * speed / 1e6;
        EXPECT_GE(position, std::floor((queried - started) * framesPerUs) - 1);
        EXPECT_LE(position, std::ceil((answered - before) * framesPerUs) + 1);
        // And it is about 200 ms worth (the sleep may only overshoot).
        EXPECT_GE(position, static_cast<uint32_t>(0.2 * 48000 * speed) - 1);
    }
}

TEST_F(AudioPacingTest, TimestampWaitsForTheLatencyAfterStart) {
    AudioDevice::setLatencyMs(100);
    sp<AudioTrack> t = track(48000);
    const int64_t before = ALooper::GetNowUs();
    ASSERT_EQ(OK, t->start());
    const int64_t started = ALooper::GetNowUs();
    AudioTimestamp ts;
    const status_t first = t->getTimestamp(ts);
    if (ALooper::GetNowUs() - before < 100000) {
        EXPECT_EQ(WOULD_BLOCK, first);
    }
    std::this_thread::sleep_for(150ms);
    ASSERT_EQ(OK, t->getTimestamp(ts));
    const int64_t tsUs = ts.mTime.tv_sec * 1000000LL + ts.mTime.tv_nsec / 1000;
    // The frame heard at tsUs was played 100 ms (4800 frames) earlier.
    EXPECT_GE(ts.mPosition, std::floor((tsUs - started) * 0.048) - 4800 - 1);
    EXPECT_LE(ts.mPosition, std::ceil((tsUs - before) * 0.048) - 4800 + 1);
}

TEST_F(AudioPacingTest, BlockingWriteReturnsWhenTheDeviceMadeRoom) {
    sp<AudioTrack> t = track(4800);  // full: 100 ms queued
    std::vector<uint8_t> more(4800 * 4 * 2, 0);  // 200 ms more than fits
    const int64_t before = ALooper::GetNowUs();
    ASSERT_EQ(OK, t->start());
    ASSERT_EQ(static_cast<ssize_t>(more.size()), t->write(more.data(), more.size(), true));
    const int64_t took = ALooper::GetNowUs() - before;
    EXPECT_GE(took, 200000 - 100);  // the device cannot have taken 200 ms of audio sooner
    EXPECT_LT(took, 5000000);
}

}  // namespace
