// The whole offloaded path over the virtual device: reader, pass-through generator, offload renderer,
// sink and the device's callback thread. What the device receives, the end of the stream, looping,
// reader errors, and pause, seek and start racing the callback.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "RendererTestSupport.h"

namespace android {
namespace offloadtest {
namespace {

constexpr int32_t kEOS = Renderer::kWhatEOS;
constexpr int32_t kError = Renderer::kWhatError;
constexpr int32_t kTearDown = Renderer::kWhatOffloadAudioTearDown;
constexpr int32_t kSeekCompleted = Renderer::kWhatSeekCompleted;

sp<AMessage> scriptedFormat(int32_t bitRate) {
    sp<AMessage> format = new AMessage;
    format->setString("mime", "audio/mp4a-latm");
    format->setInt32("sample-rate", 44100);
    format->setInt32("channel-count", 2);
    format->setInt32("bitrate", bitRate);
    return format;
}

int32_t finalResult(const sp<AMessage>& msg) {
    int32_t result = 0;
    EXPECT_TRUE(msg != nullptr && msg->findInt32("finalResult", &result));
    return result;
}

// The device receives exactly the recording's access units, in order, and the end of the stream comes
// back as 'rEos' once the track has drained. A seek to the start and a start (as looping does) play the
// whole stream again.
TEST(OffloadPipeline, RecordingPlaysThroughTheDevice) {
    const std::string expected = fixtureAudioBytes("av_baseline");
    ASSERT_FALSE(expected.empty());
    sp<AMessage> format;
    sp<IMediaSource> source = openFixtureAudio("av_baseline", &format);
    ASSERT_NE(nullptr, source.get());
    Pipeline p(source, format, true);

    p.renderer->start();
    ASSERT_EQ(ERROR_END_OF_STREAM, finalResult(p.tap->waitFor(kEOS)));
    EXPECT_EQ(expected.size(), p.captured().size());
    EXPECT_TRUE(p.captured() == expected) << "the device did not receive the access units in order";
    EXPECT_EQ(expected.size(), p.track()->counters().bytesWritten);

    p.renderer->pause();
    p.renderer->seekTo(0, RAVLO_FRAME_CLOSEST_SYNC);
    ASSERT_NE(nullptr, p.tap->waitFor(kSeekCompleted).get());
    p.renderer->start();
    ASSERT_EQ(ERROR_END_OF_STREAM, finalResult(p.tap->waitFor(kEOS, 2)));
    EXPECT_TRUE(p.captured() == expected + expected) << "the second run differs";
    EXPECT_EQ(0u, p.tap->count(kError));
    EXPECT_EQ(0u, p.tap->count(kTearDown));
    EXPECT_EQ(1u, p.tracks.tracksMade());
}

// A reader error ends the stream as the end does: what came before it is played (an aggregate still
// open goes with a read error but not with a discontinuity), 'rEos' follows with the normal end, no
// error is reported, and nothing keeps reading or filling afterwards.
TEST(OffloadPipeline, ReaderErrorEndsTheStreamCleanly) {
    struct Case {
        status_t status;
        size_t delivered;
    };
    for (const Case& c : {Case{ERROR_IO, 5}, Case{INFO_DISCONTINUITY, 6}}) {
        SCOPED_TRACE(c.status);
        std::vector<ScriptedSource::Unit> units = ScriptedSource::Uniform(5, 10000, 100000);
        units.push_back({500, 500000});
        sp<ScriptedSource> source = new ScriptedSource(units, c.status);
        Pipeline p(source, scriptedFormat(64000), true);

        p.renderer->start();
        ASSERT_EQ(ERROR_END_OF_STREAM, finalResult(p.tap->waitFor(kEOS)));
        EXPECT_TRUE(p.captured() == source->bytes(0, c.delivered));
        EXPECT_EQ(0u, p.tap->count(kError));

        const size_t reads = source->readCount();
        const uint32_t fills = p.track()->counters().moreDataCallbacks;
        usleep(100000);
        EXPECT_EQ(reads, source->readCount()) << "reading went on after the end";
        EXPECT_EQ(fills, p.track()->counters().moreDataCallbacks) << "the track kept asking after the stop";
        EXPECT_EQ(1u, p.tap->count(kEOS));
    }
}

// Pause, seek and start from another thread while the device's callback thread fills: nothing
// deadlocks, nothing tears down, and after a last seek and start the data flows again from there.
TEST(OffloadPipeline, ControlRacesTheCallback) {
    // 500-byte units every 4 ms: 1 Mbit/s, so the callback asks every 130 ms or so.
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Uniform(4000, 500, 4000), ERROR_END_OF_STREAM);
    Pipeline p(source, scriptedFormat(1000000), false);
    p.renderer->start();
    ASSERT_TRUE(pollUntil(kWaitUs, [&] { return p.captured().size() > 0; }));

    unsigned seed = 13;
    for (int i = 0; i < 40; ++i) {
        switch (rand_r(&seed) % 3) {
            case 0:
                p.renderer->pause();
                break;
            case 1:
                p.renderer->seekTo(static_cast<int64_t>(rand_r(&seed) % 15000) * 1000, RAVLO_FRAME_CLOSEST_SYNC);
                break;
            default:
                p.renderer->start();
                break;
        }
        usleep(rand_r(&seed) % 8000);
        if (i % 10 == 9) p.sync();
    }

    p.renderer->seekTo(2000000, RAVLO_FRAME_CLOSEST_SYNC);
    p.renderer->start();
    p.sync();
    const size_t before = p.captured().size();
    // Beyond one track buffer: the device has drained and refilled from the new position.
    ASSERT_TRUE(pollUntil(kWaitUs, [&] { return p.captured().size() >= before + 40000; }))
        << "no data after the last start";
    const std::string tail = p.captured().substr(before);
    const std::string fromSeek = source->bytes(500, 4000);
    EXPECT_NE(std::string::npos, fromSeek.find(tail.substr(tail.size() - 8000)))
        << "what plays is not the stream after the last seek";
    EXPECT_GE(p.tap->count(kSeekCompleted), 1u);
    EXPECT_EQ(0u, p.tap->count(kTearDown));
    EXPECT_EQ(0u, p.tap->count(kError));
}

}  // namespace
}  // namespace offloadtest
}  // namespace android
