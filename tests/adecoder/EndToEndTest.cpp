// A recording played to its end through the software types, forward and backward: both tracks read and
// decoded by the software-decoder generators the generator factory builds (types 3 and 4), presented by
// the renderers the renderer factory builds for them (the PCM audio renderer onto the player's sink over
// the virtual audio device, the YUV renderer onto a virtual display), sharing the player's clock, which
// the audio renderer drives. Frames are told apart by the number the recording paints into them; the
// sound is what the device played, against the decoder's forward output.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <media/FileSource.h>
#include <media/MPEG4Extractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>

#include "adecoder/GeneratorPipeline.h"
#include "audio_renderer/RendererHarness.h"
#include "inputreader/InputReaderFactory.h"
#include "outputgenerator/OutputGeneratorFactory.h"
#include "renderer/RendererFactory.h"
#include "yuv_renderer/YUVTestSupport.h"

namespace android {
namespace {

constexpr int kFrames = 120;                // av_baseline: 4 s of video at 30 frames per second
constexpr size_t kUnitFrames = 1024;        // PCM frames per AAC access unit
constexpr int64_t kEndWaitUs = 10000000;    // generous for two seconds of play at twice the speed

int64_t frameTimeUs(int n) {
    return int64_t(n) * 1000000 / 30;
}

// The recording's two tracks under the software-decoder generators and their renderers.
class SoftwarePlayback {
public:
    SoftwarePlayback() : mScreen(yuvtest::Screen::make()) {}

    ~SoftwarePlayback() { mScreen.display->stop(); }

    void open(const std::string& fixture) {
        sp<DataSource> file = new FileSource(adtest::fixturePath(fixture).c_str());
        ASSERT_EQ(file->initCheck(), OK);
        sp<MPEG4Extractor> extractor = new MPEG4Extractor(file);
        sp<IMediaSource> video, audio;
        sp<AMessage> videoFormat, audioFormat;
        for (size_t i = 0; i < extractor->countTracks(); ++i) {
            const sp<MetaData> meta = extractor->getTrackMetaData(i);
            const char* mime;
            ASSERT_TRUE(meta->findCString(kKeyMIMEType, &mime));
            const bool isVideo = !strncmp(mime, "video/", 6);
            (isVideo ? video : audio) = extractor->getTrack(i);
            ASSERT_EQ(convertMetaDataToMessage((isVideo ? video : audio)->getFormat(),
                                               isVideo ? &videoFormat : &audioFormat),
                      OK);
        }
        ASSERT_NE(video, nullptr);
        ASSERT_NE(audio, nullptr);

        sp<OutputGenerator> audioGenerator = OutputGeneratorFactory::Create(
                InputReaderFactory::Create(audio, InputReaderFactory::kAudio), audioFormat,
                OutputGeneratorFactory::kADecoderAudio, nullptr, nullptr);
        ASSERT_NE(audioGenerator, nullptr);
        ASSERT_EQ(mAudio.install(
                          [&](const sp<AMessage>& notify, const sp<AMessage>& format) {
                              return RendererFactory::Create(audioGenerator, mAudio.clock, notify, format,
                                                             RendererFactory::kAudio, 0, 0, mAudio.sink, nullptr);
                          },
                          audioFormat),
                  OK);
        ASSERT_TRUE(mAudio.listener->waitFor(Renderer::kWhatInitCompleted, rtest::kWaitUs));

        sp<OutputGenerator> videoGenerator = OutputGeneratorFactory::Create(
                InputReaderFactory::Create(video, InputReaderFactory::kVideo), videoFormat,
                OutputGeneratorFactory::kADecoderVideo, nullptr, nullptr);
        ASSERT_NE(videoGenerator, nullptr);
        mVideo.clock = mAudio.clock;  // the audio renderer drives it
        mVideo.build(videoGenerator, videoFormat, mScreen.surface);
    }

    const sp<Renderer>& audio() const { return mAudio.renderer; }
    sp<Renderer> video() const { return mVideo.renderer; }

    void setSpeed(float speed) {
        ASSERT_EQ(audio()->setPlaybackSettings(speed), OK);
        video()->updateVideoScheduler(speed);
    }
    void start() {
        audio()->start();
        video()->start();
    }
    // Both renderers report the end of the stream.
    bool waitForEnd() {
        return mAudio.listener->waitFor(Renderer::kWhatEOS, kEndWaitUs) &&
               mVideo.tap->waitFor(Renderer::kWhatEOS, 0, kEndWaitUs) != nullptr;
    }
    bool waitForAudio(int32_t what) { return mAudio.listener->waitFor(what, rtest::kWaitUs); }
    bool waitForVideo(int32_t what) { return mVideo.tap->waitFor(what) != nullptr; }

    std::vector<int> shownFrames() const { return yuvtest::paintedFrameNumbers(mScreen.frames()); }
    // Every PCM frame (4 bytes) the device played; closes the sink.
    std::vector<uint32_t> playedFrames() { return mAudio.playedFrames(); }

private:
    yuvtest::Screen mScreen;
    RendererHarness mAudio;  // the device knobs, the sink, the clock and the audio renderer
    yuvtest::YUVHost mVideo;  // last: torn down first
};

// from, from +- 1, ..., to.
std::vector<int> countFrom(int from, int to) {
    std::vector<int> out;
    for (int n = from;; n += from <= to ? 1 : -1) {
        out.push_back(n);
        if (n == to) break;
    }
    return out;
}

// The decoder's forward output of the recording's audio: PCM by access unit, oldest first.
std::vector<std::vector<uint8_t>> forwardPcm(const std::string& fixture) {
    adtest::GeneratorPipeline::Options options;
    options.audio = true;
    adtest::GeneratorPipeline p(fixture, options);
    std::vector<std::vector<uint8_t>> units;
    if (p.open() != OK) return units;
    p.start();
    for (const adtest::GeneratorPipeline::Item& i : p.takeAll()) {
        if (!i.eos) units.push_back(i.bytes);
    }
    return units;
}

// The units of played whose PCM frames, played in reverse order, are unit `newest`, newest - 1, ... of
// forward within tolerance (80% of the samples within 64), as the backward generator test compares them.
size_t unitsLikeForwardReversed(const std::vector<uint32_t>& played, const std::vector<std::vector<uint8_t>>& forward,
                                size_t newest) {
    size_t like = 0;
    for (size_t k = 0; (k + 1) * kUnitFrames <= played.size() && k <= newest; ++k) {
        const std::vector<uint8_t>& unit = forward[newest - k];
        if (unit.size() != kUnitFrames * 4) continue;
        size_t close = 0;
        for (size_t f = 0; f < kUnitFrames; ++f) {
            uint32_t expected;
            memcpy(&expected, &unit[(kUnitFrames - 1 - f) * 4], 4);
            const uint32_t got = played[k * kUnitFrames + f];
            close += std::abs(int16_t(expected & 0xffff) - int16_t(got & 0xffff)) <= 64;
            close += std::abs(int16_t(expected >> 16) - int16_t(got >> 16)) <= 64;
        }
        like += close >= kUnitFrames * 2 * 80 / 100;
    }
    return like;
}

TEST(EndToEndTest, ForwardPlaysEveryFrameInOrderAndTheReferenceSound) {
    const std::vector<std::string> reference = adtest::referenceHashes("av_baseline.framemd5", 1);
    SoftwarePlayback p;
    ASSERT_NO_FATAL_FAILURE(p.open("av_baseline.mp4"));
    p.setSpeed(2.0f);
    p.start();
    ASSERT_TRUE(p.waitForEnd());

    EXPECT_EQ(p.shownFrames(), countFrom(0, kFrames - 1));
    // Every access unit once, sample for sample the reference decode (which leaves out the priming one).
    const std::vector<uint32_t> played = p.playedFrames();
    std::vector<std::string> hashes;
    for (size_t i = kUnitFrames; i + kUnitFrames <= played.size(); i += kUnitFrames) {
        hashes.push_back(adtest::md5Hex(reinterpret_cast<const uint8_t*>(&played[i]), kUnitFrames * 4));
    }
    EXPECT_EQ(played.size(), (reference.size() + 1) * kUnitFrames);
    EXPECT_EQ(hashes, reference);
}

TEST(EndToEndTest, BackwardFromTheEndPlaysEveryFrameInOrderAndTheSoundReversed) {
    const std::vector<std::vector<uint8_t>> forward = forwardPcm("av_baseline.mp4");
    ASSERT_EQ(forward.size(), 174u);
    SoftwarePlayback p;
    ASSERT_NO_FATAL_FAILURE(p.open("av_baseline.mp4"));
    // As the engine starts backward play at the end: the direction, then at once an exact seek to the
    // last frame, which is shown while paused.
    const int64_t lastUs = frameTimeUs(kFrames - 1);
    p.audio()->setRendererMode(RAVLO_MODE_BACKWARD);
    p.video()->setRendererMode(RAVLO_MODE_BACKWARD);
    p.video()->seekTo(lastUs, RAVLO_FRAME_EXACT);
    p.audio()->seekTo(lastUs, RAVLO_FRAME_EXACT);
    ASSERT_TRUE(p.waitForVideo(Renderer::kWhatSetRendererModeCompleted));
    ASSERT_TRUE(p.waitForVideo(Renderer::kWhatSeekCompleted));
    ASSERT_TRUE(p.waitForAudio(Renderer::kWhatSeekCompleted));

    p.setSpeed(2.0f);
    p.start();
    ASSERT_TRUE(p.waitForEnd());

    EXPECT_EQ(p.shownFrames(), countFrom(kFrames - 1, 0));
    // Every access unit from the one at the seek's time down, newest first, its frames reversed; a few
    // are decoded after another chunk and differ (see the backward generator test).
    const size_t newest = static_cast<size_t>(lastUs * 44100 / 1000000 / kUnitFrames);
    const std::vector<uint32_t> played = p.playedFrames();
    EXPECT_EQ(played.size(), (newest + 1) * kUnitFrames);
    EXPECT_GE(unitsLikeForwardReversed(played, forward, newest) + 3, newest + 1);
}

}  // namespace
}  // namespace android
