/*
 * Builds what the YUV renderer suites run on: a virtual display with its surface, a renderer on
 * its own looper, and optionally a recording decoded into it. A test either hands YUVHost::build a
 * generator of its own or lets FilePipeline make one from a file; both end in the same build call.
 * Reports from the renderer reach the tap, and drawn frames reach the display, where the pixel
 * helpers read them back. Build has to come before capture, which uses the renderer without a null
 * check.
 */
#include "yuv_renderer/YUVTestSupport.h"

#include <cstring>

#include <gui/DisplayedFrame.h>
#include <media/FileSource.h>
#include <media/MPEG4Extractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>

#include "inputreader/InputReaderFactory.h"
#include "outputgenerator/OutputGeneratorFactory.h"
#include "services/AudioOutput.h"
#include "support/Fixtures.h"

namespace android {
namespace yuvtest {

// A frame rate of -1 or a rotation of 0 leaves the key out altogether, so the renderer meets a
// format without it.
sp<AMessage> yuvFormat(int32_t frameRate, int32_t rotation) {
    sp<AMessage> format = new AMessage;
    format->setString("mime", "video/raw");
    format->setInt32("width", kWidth);
    format->setInt32("height", kHeight);
    format->setInt32("stride", kWidth);
    format->setInt32("slice-height", kHeight);
    format->setInt32("color-format", 19);
    // Right and bottom are inclusive: 0 to 31 and 0 to 15 for the 32 x 16 picture.
    format->setRect("crop", 0, 0, kWidth - 1, kHeight - 1);
    if (frameRate != -1) {
        format->setInt32("frame-rate", frameRate);
    }
    if (rotation != 0) {
        format->setInt32("rotation-degrees", rotation);
    }
    return format;
}

// The consumer comes first because creating it fills in the producer that the surface wraps. With
// keepPixels false the pixel helpers answer -1 for its frames.
Screen Screen::make(bool keepPixels) {
    DisplayConsumer::Options options;
    options.keepFrames = true;
    options.keepPixels = keepPixels;
    Screen s;
    sp<IGraphicBufferProducer> producer;
    s.display = DisplayConsumer::create(options, &producer);
    s.surface = new Surface(producer, true);
    return s;
}

namespace {

// The picture as queued, before its transform.
bool untransformed(const FrameRecord& frame, I420Image* image) {
    // Rotation 0 is passed instead of the frame's own transform, so a turned window still has its
    // pixels read where they were painted; the crop does apply.
    return !frame.pixels.empty() && toDisplayedI420(frame.source(), frame.crop, 0, image);
}

}  // namespace

int lumaOf(const FrameRecord& frame) {
    I420Image image;
    // -1 cannot be mistaken for a luma, which lies in 0 to 255.
    return untransformed(frame, &image) ? image.y()[0] : -1;
}

int paintedFrameNumber(const FrameRecord& frame) {
    // 16 blocks of 20 pixels in the bottom 16 rows; block i is white when bit i is set.
    I420Image image;
    if (!untransformed(frame, &image) || image.width < 320 || image.height < 240) {
        return -1;
    }
    // Row 232 is the middle of rows 224 to 239, clear of the block edges when the picture is 240
    // high.
    const uint8_t* row = image.y() + size_t(232) * image.width;
    int n = 0;
    for (int i = 0; i < 16; ++i) {
        // Samples the middle of each block, columns 10, 30, up to 310. White blocks 0 and 2 alone
        // give 1 + 4 = 5.
        if (row[i * 20 + 10] > 128) {
            n |= 1 << i;
        }
    }
    return n;
}

std::vector<int> paintedFrameNumbers(const std::vector<FrameRecord>& frames) {
    std::vector<int> numbers;
    for (const FrameRecord& f : frames) {
        // An unreadable frame keeps its place as -1, so the result lines up with the frames by
        // index.
        numbers.push_back(paintedFrameNumber(f));
    }
    return numbers;
}

// ---------------------------------------------------------------------------------------------------
// YUVHost

YUVHost::YUVHost() {
    looper = new ALooper;
    looper->setName("VideoRenderer");
    looper->start(false, false, -16);
    tap = new rtest::EngineTap;
    tap->attach();
    clock = new AClock;
}

YUVHost::~YUVHost() {
    // The renderer is null if build never ran or its cast failed.
    if (renderer != nullptr) {
        looper->unregisterHandler(renderer->id());
    }
    looper->stop();
    // Dropped only once the looper has stopped, and before the tap stops.
    renderer.clear();  // resets the generator
    tap->stop();
}

void YUVHost::build(const sp<OutputGenerator>& generator, const sp<AMessage>& format, const sp<Surface>& surface,
                    uint64_t recordingMode) {
    sp<Renderer> r = RendererFactory::Create(generator, clock, tap->notifyMessage(), format, RendererFactory::kYUV,
                                             0, recordingMode, nullptr, surface);
    // Gives null if the factory made another kind of renderer, which the next check reports.
    renderer = dynamic_cast<YUVRenderer*>(r.get());
    ASSERT_NE(nullptr, renderer);
    looper->registerHandler(renderer);
    ASSERT_EQ(OK, renderer->init(true));
    // init only starts the work; its outcome arrives as a report, so build returns with the
    // renderer ready for requests.
    sp<AMessage> done = tap->waitFor(Renderer::kWhatInitCompleted);
    int32_t err = -1;
    ASSERT_TRUE(done != nullptr && done->findInt32("err", &err));
    ASSERT_EQ(OK, err);
}

sp<AMessage> YUVHost::capture() {
    sp<AMessage> reply;
    // Checks only that the request was answered; whether a picture was captured is in the reply's
    // "err", left to the caller.
    EXPECT_EQ(OK, renderer->getCurrentFrame(&reply));
    return reply;
}

// ---------------------------------------------------------------------------------------------------
// FilePipeline

FilePipeline::FilePipeline(const std::string& fixture, bool keepPixels) : screen(Screen::make(keepPixels)) {
    const std::string path = test::fixturePath(fixture);
    sp<DataSource> file = new FileSource(path.c_str());
    if (file->initCheck() != OK) {
        ADD_FAILURE() << "cannot open " << path;
        return;
    }
    sp<MPEG4Extractor> extractor = new MPEG4Extractor(file);
    sp<IMediaSource> source;
    // Ends at the first video track, as a set source stops the loop.
    for (size_t i = 0; i < extractor->countTracks() && source == nullptr; ++i) {
        const char* mime;
        if (extractor->getTrackMetaData(i)->findCString(kKeyMIMEType, &mime) && !strncmp(mime, "video/", 6)) {
            source = extractor->getTrack(i);
        }
    }
    if (source == nullptr) {
        ADD_FAILURE() << "no video track in " << path;
        return;
    }
    EXPECT_EQ(OK, convertMetaDataToMessage(source->getFormat(), &format));
    sp<InputReader> reader = InputReaderFactory::Create(source, InputReaderFactory::kVideo);
    sp<OutputGenerator> generator =
            OutputGeneratorFactory::Create(reader, format, OutputGeneratorFactory::kADecoderVideo, nullptr, nullptr);
    if (generator == nullptr) {
        ADD_FAILURE() << "no software-decoder generator";
        return;
    }
    host.build(generator, format, screen.surface);
    // No audio: the video renderer drives the clock.
    host.renderer->setVideoAsAnchor(true);
    host.barrier();  // setPlaybackSettings reads the flag on the caller's thread
}

}  // namespace yuvtest
}  // namespace android
