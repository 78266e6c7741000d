// The media clock of the offloaded path against the virtual device in real time: it follows what the
// hardware has played, from the first item's time and, after a seek, from the sought position.
#include <unistd.h>

#include <gtest/gtest.h>

#include "RendererTestSupport.h"

namespace android {
namespace offloadtest {
namespace {

constexpr int32_t kBitRate = 256000;  // 32000 bytes a second: half the track buffer plays in 512 ms
constexpr int64_t kToleranceUs = 40000;

// Media time the hardware has made heard since the track last started from the flushed state.
int64_t heardUs(const sp<VirtualAudioTrack>& track, int64_t nowUs) {
    AudioTimestamp ts;
    if (track->getTimestamp(ts) != OK) return -1;
    const int64_t atUs = static_cast<int64_t>(ts.mTime.tv_sec) * 1000000 + ts.mTime.tv_nsec / 1000;
    return static_cast<int64_t>(ts.mPosition) * 1000000 / 44100 + (nowUs - atUs);
}

void expectClockAt(Pipeline& p, int64_t startUs) {
    const int64_t nowUs = ALooper::GetNowUs();
    int64_t clockUs = -1;
    ASSERT_EQ(OK, p.clock->getMediaTime(nowUs, &clockUs, false));
    const int64_t heard = heardUs(p.track(), nowUs);
    ASSERT_GT(heard, 0);
    EXPECT_NEAR(startUs + heard, clockUs, kToleranceUs);
}

TEST(OffloadTiming, ClockFollowsTheHardware) {
    // 1000-byte units every 31250 us.
    sp<ScriptedSource> source =
        new ScriptedSource(ScriptedSource::Uniform(2000, 1000, 31250), ERROR_END_OF_STREAM);
    sp<AMessage> format = new AMessage;
    format->setString("mime", "audio/mp4a-latm");
    format->setInt32("sample-rate", 44100);
    format->setInt32("channel-count", 2);
    format->setInt32("bitrate", kBitRate);
    Pipeline p(source, format, false);

    p.renderer->start();
    usleep(800000);  // past the second fill, which re-anchors on what was heard
    expectClockAt(p, 0);
    EXPECT_EQ(1.0f, p.clock->getPlaybackRate());

    p.renderer->seekTo(10000000, RAVLO_FRAME_CLOSEST_SYNC);
    sp<AMessage> done = p.tap->waitFor(Renderer::kWhatSeekCompleted);
    ASSERT_NE(nullptr, done.get());
    int64_t actualUs = -1;
    EXPECT_TRUE(done->findInt64("actualSeekTimeUs", &actualUs));
    EXPECT_EQ(10000000, actualUs);
    usleep(800000);
    expectClockAt(p, 10000000);
    EXPECT_EQ(1.0f, p.clock->getPlaybackRate());
}

}  // namespace
}  // namespace offloadtest
}  // namespace android
