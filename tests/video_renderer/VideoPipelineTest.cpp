// VideoRenderer over the real pipeline: a recording's video track through the reader, the codec generator
// in its range wrapper and the host codec onto a recording display. Frame numbers are painted into the
// pictures, and every decoded picture has a reference hash.
#include <strings.h>

#include <set>

#include <gtest/gtest.h>

#include <codec/MediaCodec.h>
#include <foundation/ADebug.h>
#include <gui/DisplayConsumer.h>
#include <gui/DisplayedFrame.h>
#include <gui/Surface.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <media/DataSource.h>
#include <media/FileSource.h>
#include <media/IMediaExtractor.h>
#include <media/MediaExtractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>

#include "inputreader/VideoInputReader.h"
#include "outputgenerator/MediaCodecOutputGeneratorImpl.h"
#include "services/ARegionInfo.h"
#include "outputgenerator/postgenerator/RangeGenerator.h"
#include "renderer/VideoRenderer.h"
#include "support/Fixtures.h"
#include "video_renderer/RendererTestSupport.h"

using namespace android;
using namespace android::rtest;

namespace {

constexpr const char* kFixture = "video_only.mp4";  // 320x240, 30 fps, 120 frames, a sync frame every 15

int64_t frameTimeUs(int n) { return static_cast<int64_t>(n) * 1000000 / 30; }

// A picture on the display: its painted frame number and the hash of what it shows.
struct Shown {
    int number = -1;
    int64_t timestampNs = 0;
    bool autoTimestamp = true;
    android_native_rect_t crop = {0, 0, 0, 0};
    std::string md5;
};

// Bit i of the number is a white block at x = i * 20 + 10 of luma row 232.
int paintedNumber(const uint8_t* row, int bytesPerPixel) {
    int n = 0;
    for (int i = 0; i < 16; ++i) {
        if (row[(i * 20 + 10) * bytesPerPixel] > 128) n |= 1 << i;
    }
    return n;
}

std::vector<Shown> shownFrames(const sp<DisplayConsumer>& display) {
    std::vector<Shown> out;
    for (const FrameRecord& r : display->frames()) {
        Shown s;
        s.timestampNs = r.timestampNs;
        s.autoTimestamp = r.autoTimestamp;
        s.crop = r.crop;
        I420Image image;
        // The whole picture, whatever crop a zoom applied.
        if (toDisplayedI420(r.source(), {0, 0, 0, 0}, 0, &image) && image.width == 320 && image.height == 240) {
            s.number = paintedNumber(image.y() + 232 * image.width, 1);
            s.md5 = test::md5Hex(image.data);
        }
        out.push_back(s);
    }
    return out;
}

// The codec generator, with its codec reachable from the test (read on the generator's looper).
struct ProbedImpl : public MediaCodecOutputGeneratorImpl {
    using MediaCodecOutputGeneratorImpl::MediaCodecOutputGeneratorImpl;
    enum { kWhatCodec = 'tCdc' };

    sp<MediaCodec> codec() {
        sp<AMessage> response;
        if ((new AMessage(kWhatCodec, this))->postAndAwaitResponse(&response) != OK) return nullptr;
        sp<RefBase> obj;
        response->findObject("codec", &obj);
        return static_cast<MediaCodec*>(obj.get());
    }

protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        if (msg->what() != kWhatCodec) {
            MediaCodecOutputGeneratorImpl::onMessageReceived(msg);
            return;
        }
        sp<AReplyToken> token;
        CHECK(msg->senderAwaitsResponse(&token));
        sp<AMessage> response = new AMessage;
        response->setObject("codec", mCodec);
        response->postReply(token);
    }
};

struct PipelineHarness : public VideoRendererHost {
    PipelineHarness() {
        sp<DataSource> data = new FileSource(test::fixturePath(kFixture).c_str());
        sp<IMediaExtractor> extractor = MediaExtractor::Create(data);
        EXPECT_NE(nullptr, extractor);
        for (size_t i = 0; extractor != nullptr && i < extractor->countTracks(); ++i) {
            sp<MetaData> meta = extractor->getTrackMetaData(i);
            const char* mime = nullptr;
            if (meta != nullptr && meta->findCString(kKeyMIMEType, &mime) && strncasecmp(mime, "video/", 6) == 0) {
                source = extractor->getTrack(i);
                EXPECT_EQ(OK, convertMetaDataToMessage(meta, &format));
                break;
            }
        }
        EXPECT_NE(nullptr, source);

        surface = newSurface(&display);
        // What the factory builds for video on a surface.
        reader = new VideoInputReader(source);
        impl = new ProbedImpl(reader, format, surface, false, nullptr);
        attach(new RangeGenerator(impl, reader), format);
    }

    // A recording display and its surface, left for the codec to connect.
    sp<Surface> newSurface(sp<DisplayConsumer>* out) { return VideoRendererHost::newSurface(out, false, true); }

    bool waitShown(const sp<DisplayConsumer>& d, uint64_t count, int64_t timeoutUs = 5000000) {
        return d->waitForFrames(count, timeoutUs);
    }
    // The display settles: nothing new within quietUs.
    uint64_t settle(const sp<DisplayConsumer>& d, int64_t quietUs = 150000) {
        uint64_t n = d->counters().shown;
        while (d->waitForFrames(n + 1, quietUs)) n = d->counters().shown;
        return n;
    }
    void barrier() { runOn(looper, [] {}); }

    sp<IMediaSource> source;
    sp<AMessage> format;
    sp<InputReader> reader;
    sp<ProbedImpl> impl;
};

// The "videoTS" of every late-frame line of a mode ("[FM]" or "[BM]"), as frame numbers.
std::set<int> lateFrames(const ScopedLogCapture& logs, const char* tag) {
    std::set<int> out;
    for (const LogLine& line : logs.lines()) {
        if (line.message.find(tag) == std::string::npos) continue;
        const size_t at = line.message.find("videoTS ");
        if (line.message.find("video late by") == std::string::npos || at == std::string::npos) continue;
        const int64_t timeUs = std::stoll(line.message.substr(at + 8));
        out.insert(static_cast<int>((timeUs * 30 + 999999) / 1000000));
    }
    return out;
}

TEST(VideoPipelineTest, ForwardPlayShowsEveryFrameInOrderAtItsClockTime) {
    PipelineHarness h;
    const std::vector<std::string> reference = test::referenceHashes(kFixture);
    ASSERT_EQ(120u, reference.size());
    ScopedLogCapture logs(ANDROID_LOG_INFO);

    h.renderer->setVideoAsAnchor(true);
    h.renderer->start();
    ASSERT_TRUE(h.waitShown(h.display, 30));
    h.renderer->pause();
    h.settle(h.display);

    const std::vector<Shown> shown = shownFrames(h.display);
    ASSERT_GE(shown.size(), 30u);
    EXPECT_EQ(0, shown[0].number);
    // In order, pixel exact; a frame is missing only when it came late.
    const std::set<int> late = lateFrames(logs, "[FM]");
    const int64_t anchorUs = shown[0].timestampNs / 1000;  // the first frame anchors the clock
    for (size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(i);
        const int n = shown[i].number;
        ASSERT_GE(n, 0);
        ASSERT_LT(n, 120);
        EXPECT_EQ(reference[n], shown[i].md5);
        EXPECT_FALSE(shown[i].autoTimestamp);
        if (i == 0) continue;
        ASSERT_GT(n, shown[i - 1].number);
        for (int skipped = shown[i - 1].number + 1; skipped < n; ++skipped) {
            EXPECT_TRUE(late.count(skipped)) << "frame " << skipped << " missing without being late";
        }
        if (i + 1 < shown.size()) {  // the last one is the pause's, shown at once
            EXPECT_NEAR(anchorUs + frameTimeUs(n), shown[i].timestampNs / 1000, 1000);
        }
    }
}

// Four times 30 fps is more than the display is given: of every two frames in time the first is shown.
TEST(VideoPipelineTest, AtFourTimesItsSpeedEveryOtherFrameIsShown) {
    PipelineHarness h;
    const std::vector<std::string> reference = test::referenceHashes(kFixture);
    ASSERT_EQ(120u, reference.size());
    h.renderer->setVideoAsAnchor(true);
    h.barrier();  // the speed goes to the renderer driving the clock
    ASSERT_EQ(OK, h.renderer->setPlaybackSettings(4.0f));
    h.renderer->start();
    ASSERT_TRUE(h.waitShown(h.display, 20));
    h.settle(h.display, 500000);  // to the end

    const std::vector<Shown> shown = shownFrames(h.display);
    ASSERT_GE(shown.size(), 30u);
    EXPECT_LE(shown.size(), 62u);
    // After the first (shown at once at the start), never two neighbours: the one after a shown frame is
    // left out, a late one too.
    for (size_t i = 1; i < shown.size(); ++i) {
        SCOPED_TRACE(i);
        const int n = shown[i].number;
        ASSERT_GE(n, 0);
        ASSERT_LT(n, 120);
        EXPECT_EQ(reference[n], shown[i].md5);
        if (i >= 2) {
            EXPECT_GE(n, shown[i - 1].number + 2);
        }
    }
}

TEST(VideoPipelineTest, BackwardPlayShowsEveryFrameInDecreasingOrderPixelExact) {
    PipelineHarness h;
    const std::vector<std::string> reference = test::referenceHashes(kFixture);
    h.renderer->setVideoAsAnchor(true);

    // The engine's way into backward play: a seek while paused, the direction change, a start; then
    // three runs of the reverse ordering (frames 45 to 30, 29 to 15, 14 to 0) to the start of the file.
    h.renderer->seekTo(frameTimeUs(45), RAVLO_FRAME_EXACT);
    ASSERT_EQ(frameTimeUs(45), seekTimeOf(h.tap->waitFor(Renderer::kWhatSeekCompleted)));
    ASSERT_TRUE(h.waitShown(h.display, 1));
    ScopedLogCapture logs(ANDROID_LOG_INFO);
    h.renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatSetRendererModeCompleted));
    h.renderer->start();
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatEOS, 0, 8000000));
    h.settle(h.display);

    std::vector<Shown> shown = shownFrames(h.display);
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(45, shown[0].number);  // the seek's frame
    shown.erase(shown.begin());
    EXPECT_EQ(0, shown.back().number);
    // Strictly decreasing, pixel exact, and every frame from 45 down either shown or logged late.
    const std::set<int> late = lateFrames(logs, "[BM]");
    for (size_t i = 0; i < shown.size(); ++i) {
        SCOPED_TRACE(i);
        const int n = shown[i].number;
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 45);
        EXPECT_EQ(reference[n], shown[i].md5);
        const int previous = i == 0 ? 46 : shown[i - 1].number;
        ASSERT_LT(n, previous);
        for (int skipped = n + 1; skipped < previous; ++skipped) {
            EXPECT_TRUE(late.count(skipped)) << "frame " << skipped << " missing without being late";
        }
    }
}

TEST(VideoPipelineTest, PauseStepsSeekAndCaptureShowTheRightFrames) {
    PipelineHarness h;
    const std::vector<std::string> reference = test::referenceHashes(kFixture);
    h.renderer->setVideoAsAnchor(true);
    h.renderer->start();
    ASSERT_TRUE(h.waitShown(h.display, 10));
    h.renderer->pause();
    uint64_t count = h.settle(h.display);
    const int paused = shownFrames(h.display).back().number;
    EXPECT_EQ(count, h.settle(h.display, 200000));  // pause keeps one frame

    // Capture: the RGBA of the frame on screen.
    sp<AMessage> capture;
    ASSERT_EQ(OK, h.renderer->getCurrentFrame(&capture));
    int32_t err = -1, cropWidth = 0, cropHeight = 0;
    sp<RefBase> obj;
    ASSERT_TRUE(capture->findInt32("err", &err));
    ASSERT_EQ(OK, err);
    ASSERT_TRUE(capture->findObject("buffer", &obj) && obj != nullptr);
    sp<MediaCodecBuffer> rgba = static_cast<MediaCodecBuffer*>(obj.get());
    ASSERT_TRUE(rgba->meta()->findInt32("cropWidth", &cropWidth));
    ASSERT_TRUE(rgba->meta()->findInt32("cropheight", &cropHeight));
    ASSERT_EQ(320, cropWidth);
    ASSERT_EQ(240, cropHeight);
    EXPECT_EQ(paused, paintedNumber(rgba->data() + 232 * 320 * 4, 4));

    // Next frame, then previous frame: each shows exactly its frame and reports where it is.
    struct Step {
        ravlo_frame_type type;
        int frame;
    } steps[] = {{RAVLO_FRAME_NEXT, paused + 1}, {RAVLO_FRAME_NEXT, paused + 2}, {RAVLO_FRAME_PREVIOUS, paused + 1}};
    size_t reports = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.frame);
        h.renderer->seekTo(0, s.type);
        EXPECT_EQ(frameTimeUs(s.frame), seekTimeOf(h.tap->waitFor(Renderer::kWhatSeekCompleted, reports++)));
        count = h.settle(h.display);
        const Shown last = shownFrames(h.display).back();
        EXPECT_EQ(s.frame, last.number);
        EXPECT_EQ(reference[s.frame], last.md5);
    }

    // A seek while paused shows the target frame and stays there.
    h.renderer->seekTo(frameTimeUs(60), RAVLO_FRAME_EXACT);
    EXPECT_EQ(frameTimeUs(60), seekTimeOf(h.tap->waitFor(Renderer::kWhatSeekCompleted, reports++)));
    const uint64_t before = count;
    count = h.settle(h.display, 200000);
    EXPECT_EQ(before + 1, count);
    EXPECT_EQ(60, shownFrames(h.display).back().number);
}

TEST(VideoPipelineTest, ZoomCropsTheWindowAndRedrawsThePausedFrame) {
    PipelineHarness h;
    h.renderer->setVideoAsAnchor(true);
    h.renderer->start();
    ASSERT_TRUE(h.waitShown(h.display, 3));
    h.renderer->pause();
    h.settle(h.display);
    const uint64_t before = h.display->counters().shown;
    const int paused = shownFrames(h.display).back().number;

    h.renderer->setVideoZoom(40, 200, 20, 140);  // left, right, top, bottom
    h.barrier();
    const android_native_rect_t crop = h.surface->getCrop();
    EXPECT_EQ(40, crop.left);
    EXPECT_EQ(20, crop.top);
    EXPECT_EQ(200, crop.right);
    EXPECT_EQ(140, crop.bottom);
    ASSERT_TRUE(h.waitShown(h.display, before + 1));
    const Shown redrawn = shownFrames(h.display).back();
    EXPECT_EQ(paused, redrawn.number);
    EXPECT_EQ(40, redrawn.crop.left);
    EXPECT_EQ(140, redrawn.crop.bottom);

    // Frames played after it keep the crop.
    h.renderer->start();
    ASSERT_TRUE(h.waitShown(h.display, before + 5));
    EXPECT_EQ(200, shownFrames(h.display).back().crop.right);
}

TEST(VideoPipelineTest, FramesFlowToANewSurfaceAfterTheReshowSeek) {
    PipelineHarness h;
    h.renderer->setVideoAsAnchor(true);
    h.renderer->start();
    ASSERT_TRUE(h.waitShown(h.display, 10));

    sp<DisplayConsumer> second;
    sp<Surface> next = h.newSurface(&second);
    h.renderer->setVideoSurface(next);
    sp<AMessage> done = h.tap->waitFor(Renderer::kWhatSetVideoSurfaceCompleted);
    ASSERT_NE(nullptr, done);
    int32_t err = -1;
    ASSERT_TRUE(done->findInt32("err", &err));
    ASSERT_EQ(OK, err);

    // What the engine does next: block, seek to where the picture was, unblock.
    int64_t positionUs = -1;
    ASSERT_EQ(OK, h.renderer->getLastRenderTime(&positionUs));
    h.renderer->setSyncBlock(true);
    h.renderer->seekTo(positionUs, RAVLO_FRAME_CLOSEST_SYNC);
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatSeekCompleted));
    h.renderer->setSyncBlock(false);
    ASSERT_TRUE(h.waitShown(second, 10));
    EXPECT_NE(nullptr, h.tap->waitFor(Renderer::kWhatVideoRenderingStarted, 1));

    const std::vector<Shown> shown = shownFrames(second);
    for (size_t i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i].number, shown[i - 1].number);
    EXPECT_LE(std::abs(frameTimeUs(shown[0].number) - positionUs), 500000);
}

TEST(VideoPipelineTest, TheEndOfStreamLeavesNoCodecBufferHeld) {
    PipelineHarness h;
    h.renderer->setVideoAsAnchor(true);
    h.renderer->seekTo(frameTimeUs(110), RAVLO_FRAME_EXACT);
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatSeekCompleted));
    ScopedLogCapture logs(ANDROID_LOG_INFO);
    h.renderer->start();
    ASSERT_NE(nullptr, h.tap->waitFor(Renderer::kWhatEOS));
    h.settle(h.display);  // the codec queues the last frames after the renderer handed them back
    const int last = shownFrames(h.display).back().number;
    EXPECT_TRUE(last == 119 || lateFrames(logs, "[FM]").count(119)) << last;

    // The end item went back with the last frames: the codec owns every buffer again, before any flush.
    sp<MediaCodec> codec = h.impl->codec();
    ASSERT_NE(nullptr, codec);
    const int64_t deadlineUs = realNowUs() + 2000000;
    while (codec->clientOwnedOutputCount() != 0 && realNowUs() < deadlineUs) usleep(5000);
    EXPECT_EQ(0u, codec->clientOwnedOutputCount());
}

}  // namespace
