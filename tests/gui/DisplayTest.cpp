// DisplayConsumer (the virtual display with its captures) and the displayed-picture conversion.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <gui/DisplayConsumer.h>
#include <gui/DisplayTiming.h>
#include <gui/Surface.h>

#include "gui/GuiTestUtil.h"

using namespace android;
using namespace android::guitest;

namespace {

// A scratch directory that is removed with all its contents at the end of the scope. Declared
// first in a test, it outlives the display and the streams that use its files.
struct TempDir {
    TempDir() {
        // A writable array, because mkdtemp puts the chosen name in place of the X's.
        char tmpl[] = "/tmp/ravlo-gui-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { (void)system(("rm -rf " + path).c_str()); }
    std::string path;
};

// The checks do not stop the test, so a surface comes back even when a step failed; the failure is
// still recorded.
sp<Surface> connectedSurface(const sp<IGraphicBufferProducer>& producer, int w, int h) {
    sp<Surface> s = new Surface(producer, true);
    EXPECT_EQ(0, native_window_api_connect(s.get(), NATIVE_WINDOW_API_MEDIA));
    EXPECT_EQ(0, native_window_set_buffers_dimensions(s.get(), w, h));
    EXPECT_EQ(0, native_window_set_buffers_format(s.get(), HAL_PIXEL_FORMAT_I420));
    return s;
}

// The picture of pattern seed over the crop of a w x h frame, untransformed, as tight I420.
std::vector<uint8_t> expectedI420(uint32_t seed, uint32_t left, uint32_t top, uint32_t w, uint32_t h) {
    // Y, Cb and Cr follow each other without row padding. Chroma sizes round up and the crop
    // offset is halved: 32 x 24 at (4, 2) gives 768 + 192 + 192 = 1152 bytes, with the first
    // chroma sample taken at (2, 1).
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) out.push_back(lumaAt(left + x, top + y, seed));
    for (uint32_t y = 0; y < (h + 1) / 2; ++y)
        for (uint32_t x = 0; x < (w + 1) / 2; ++x) out.push_back(cbAt(left / 2 + x, top / 2 + y, seed));
    for (uint32_t y = 0; y < (h + 1) / 2; ++y)
        for (uint32_t x = 0; x < (w + 1) / 2; ++x) out.push_back(crAt(left / 2 + x, top / 2 + y, seed));
    return out;
}

// Four buffers serve ten frames. Without vsync a frame must count as shown by the time
// queuePattern returns, as lastFrame is asked right after it with no wait.
TEST(DisplayConsumerTest, ShowsEachFrameAndKeepsTheShownOneOutOfReach) {
    DisplayConsumer::Options options;
    options.keepFrames = true;
    options.keepPixels = true;
    sp<IGraphicBufferProducer> producer;
    sp<DisplayConsumer> display = DisplayConsumer::create(options, &producer);
    sp<Surface> surface = connectedSurface(producer, 32, 16);
    ASSERT_EQ(0, native_window_set_buffer_count(surface.get(), 4));

    for (uint32_t i = 0; i < 10; ++i) {
        native_window_set_buffers_timestamp(surface.get(), 1000000LL * (i + 1));
        queuePattern(surface, i);
        FrameRecord last;
        ASSERT_TRUE(display->lastFrame(&last));
        // Frame numbers start at 1 while the pattern seeds start at 0, so seed 6 is frame number 7
        // and sits at index 6 of frames().
        EXPECT_EQ(i + 1, last.frameNumber);
        EXPECT_EQ(1000000LL * (i + 1), last.timestampNs);
        // While a frame is on screen, dequeue never hands out its buffer: the other 3 slots serve.
        std::set<ANativeWindowBuffer*> free;
        // All three are held at the same time, so they must be different buffers. The set would
        // shrink below 3 if one were handed out twice.
        for (int k = 0; k < 3; ++k) {
            ANativeWindowBuffer* anb = nullptr;
            ASSERT_EQ(OK, native_window_dequeue_buffer_and_wait(surface.get(), &anb));
            free.insert(anb);
        }
        // Cancelling gives the buffers back without queueing them, which is why the counters below
        // still read 10.
        for (ANativeWindowBuffer* anb : free) surface->cancelBuffer(anb, -1);
        EXPECT_EQ(3u, free.size());
    }
    const DisplayCounters c = display->counters();
    EXPECT_EQ(10u, c.queued);
    EXPECT_EQ(10u, c.shown);
    EXPECT_EQ(0u, c.dropped);
    const std::vector<FrameRecord> frames = display->frames();
    ASSERT_EQ(10u, frames.size());
    I420Image image;
    // Read after three more frames were queued, so the record has to hold the pixels of its own
    // frame and not those of a later one.
    ASSERT_TRUE(toDisplayedI420(frames[6].source(), frames[6].crop, frames[6].transform, &image));
    EXPECT_EQ(expectedI420(6, 0, 0, 32, 16), image.data);
    display->stop();
    ANativeWindowBuffer* anb = nullptr;
    // A producer that outlives the display gets an error here instead of waiting for a buffer.
    EXPECT_EQ(NO_INIT, native_window_dequeue_buffer_and_wait(surface.get(), &anb));  // the display is gone
}

// Three cropped frames go into the capture, then one of another size that must be counted as
// skipped. The file is then decoded by an external ffmpeg and compared byte for byte with the
// pattern, so the test needs that program on the path.
TEST(DisplayConsumerTest, Y4mCaptureReadsBackWithFfmpeg) {
    TempDir dir;
    DisplayConsumer::Options options;
    options.y4mPath = dir.path + "/frames.y4m";
    // Both numbers share the factor 2, so the header has to show 30000:1001.
    options.y4mRateNum = 60000;  // 29.97 fps, not reduced
    options.y4mRateDen = 2002;
    options.timestampLogPath = dir.path + "/frames.txt";
    sp<IGraphicBufferProducer> producer;
    sp<DisplayConsumer> display = DisplayConsumer::create(options, &producer);
    sp<Surface> surface = connectedSurface(producer, 40, 30);
    // Right and bottom are exclusive: 36 - 4 = 32 and 26 - 2 = 24.
    const android_native_rect_t crop = {4, 2, 36, 26};  // 32 x 24
    ASSERT_EQ(0, native_window_set_crop(surface.get(), &crop));
    for (uint32_t i = 0; i < 3; ++i) {
        native_window_set_buffers_timestamp(surface.get(), 5000000LL * i);
        queuePattern(surface, i);
    }
    // A Y4M stream states one picture size in its header, so a 64 x 64 picture cannot follow the
    // 32 x 24 ones.
    ASSERT_EQ(0, native_window_set_buffers_dimensions(surface.get(), 64, 64));
    ASSERT_EQ(0, native_window_set_crop(surface.get(), nullptr));
    queuePattern(surface, 9);  // another size: not written
    display->stop();
    EXPECT_EQ(3u, display->counters().y4mFrames);
    EXPECT_EQ(1u, display->counters().y4mSkipped);

    // The rate as a fraction; 4:2:0 sited as the decoded H.264 pictures are (as ffmpeg writes them).
    std::ifstream y4m(options.y4mPath, std::ios::binary);
    std::string header;
    std::getline(y4m, header);
    EXPECT_EQ("YUV4MPEG2 W32 H24 F30000:1001 Ip A1:1 C420mpeg2 XYSCSS=420MPEG2", header);

    const std::string raw = dir.path + "/frames.yuv";
    const std::string cmd = "ffmpeg -v error -y -i " + options.y4mPath + " -f rawvideo -pix_fmt yuv420p " + raw;
    ASSERT_EQ(0, system(cmd.c_str()));
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t frameBytes = 32 * 24 * 3 / 2;
    // Must stop the test on a mismatch: std::equal below reads 1152 bytes from each frame's offset
    // without checking the end of decoded. Three frames make 3456 bytes.
    ASSERT_EQ(3 * frameBytes, decoded.size());
    for (uint32_t i = 0; i < 3; ++i) {
        const std::vector<uint8_t> expected = expectedI420(i, 4, 2, 32, 24);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), decoded.begin() + i * frameBytes)) << i;
    }

    std::ifstream log(options.timestampLogPath);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(log, line)) lines.push_back(line);
    // One line per frame queued, the skipped one included. Index 1 is the second frame, with
    // timestamp 5000000 * 1, and index 3 is the 64 x 64 one.
    ASSERT_EQ(4u, lines.size());
    EXPECT_NE(std::string::npos, lines[1].find("frame=2 timestampNs=5000000 auto=0")) << lines[1];
    EXPECT_NE(std::string::npos, lines[1].find("crop=4,2,36,26")) << lines[1];
    EXPECT_NE(std::string::npos, lines[3].find("size=64x64")) << lines[3];
}

// Frames that fall due together compete for one vsync: of the three queued, the last is shown and
// the other two count as dropped.
TEST(DisplayConsumerTest, VsyncLatchesTheNewestDueFrameAndDropsTheRest) {
    DisplayTiming::reset();
    DisplayConsumer::Options options;
    options.vsync = true;
    options.keepFrames = true;
    sp<IGraphicBufferProducer> producer;
    sp<DisplayConsumer> display = DisplayConsumer::create(options, &producer);
    sp<Surface> surface = connectedSurface(producer, 16, 16);
    // Three frames due at the same moment, well after they are queued: one vsync shows the last of them.
    const nsecs_t due = systemTime() + 300000000;
    for (uint32_t i = 0; i < 3; ++i) {
        native_window_set_buffers_timestamp(surface.get(), due);
        queuePattern(surface, i);
    }
    ASSERT_TRUE(display->waitForFrames(1, 5000000));
    const DisplayCounters c = display->counters();
    EXPECT_EQ(3u, c.queued);
    EXPECT_EQ(1u, c.shown);
    EXPECT_EQ(2u, c.dropped);
    FrameRecord last;
    ASSERT_TRUE(display->lastFrame(&last));
    EXPECT_EQ(3u, last.frameNumber);
    EXPECT_GE(last.shownTimeNs, due);                               // not before it was due
    // The recorded time must be the exact vsync time, not a clock reading taken a little later.
    // With a period of 10 and a phase of 3, 23 would pass and 25 would not.
    EXPECT_EQ(0, (last.shownTimeNs - DisplayTiming::phaseNs()) % DisplayTiming::periodNs());  // at a vsync
    display->stop();
}

// Each luma value is its own position in the source, so a wrong mapping shows directly in the
// output. Chroma is never written, and only luma is compared.
TEST(DisplayedFrameTest, CropAndTransformsMapPixels) {
    // A 4 x 2 luma picture 0..7 (row-major); chroma 2 x 1.
    const uint32_t w = 4, h = 2;
    sp<GraphicBuffer> gb = new GraphicBuffer(w, h, HAL_PIXEL_FORMAT_I420);
    void* p = nullptr;
    ASSERT_EQ(OK, gb->lock(GRALLOC_USAGE_SW_WRITE_OFTEN, &p));
    uint8_t* base = static_cast<uint8_t*>(p);
    // Rows are placed by the buffer's stride, which may be wider than the picture.
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) base[y * gb->getStride() + x] = static_cast<uint8_t>(y * w + x);
    gb->unlock();

    // An all-zero crop stands for the whole picture. The crop is cut in source coordinates before
    // the transform: {1, 0, 3, 2} keeps 1 2 / 5 6, and turning that by 90 degrees clockwise gives
    // 5 1 / 6 2. Quarter turns swap width and height.
    const struct {
        uint32_t transform;
        android_native_rect_t crop;
        uint32_t outW, outH;
        std::vector<uint8_t> luma;
    } cases[] = {
            {0, {0, 0, 0, 0}, 4, 2, {0, 1, 2, 3, 4, 5, 6, 7}},
            {HAL_TRANSFORM_FLIP_H, {0, 0, 0, 0}, 4, 2, {3, 2, 1, 0, 7, 6, 5, 4}},
            {HAL_TRANSFORM_FLIP_V, {0, 0, 0, 0}, 4, 2, {4, 5, 6, 7, 0, 1, 2, 3}},
            {HAL_TRANSFORM_ROT_90, {0, 0, 0, 0}, 2, 4, {4, 0, 5, 1, 6, 2, 7, 3}},
            {HAL_TRANSFORM_ROT_180, {0, 0, 0, 0}, 4, 2, {7, 6, 5, 4, 3, 2, 1, 0}},
            {HAL_TRANSFORM_ROT_270, {0, 0, 0, 0}, 2, 4, {3, 7, 2, 6, 1, 5, 0, 4}},
            {0, {1, 0, 3, 2}, 2, 2, {1, 2, 5, 6}},
            {HAL_TRANSFORM_ROT_90, {1, 0, 3, 2}, 2, 2, {5, 1, 6, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "transform " << c.transform << " crop " << c.crop.left);
        I420Image image;
        ASSERT_TRUE(toDisplayedI420(PixelSource::of(gb), c.crop, c.transform, &image));
        EXPECT_EQ(c.outW, image.width);
        EXPECT_EQ(c.outH, image.height);
        EXPECT_EQ(c.luma, std::vector<uint8_t>(image.y(), image.y() + c.outW * c.outH));
    }

    PixelSource truncated = PixelSource::of(gb);
    // A 4 x 2 I420 picture takes at least 8 + 2 + 2 = 12 bytes, so 10 hold the luma but not all
    // the chroma, and the conversion has to refuse.
    truncated.size = 10;
    I420Image image;
    EXPECT_FALSE(toDisplayedI420(truncated, {0, 0, 0, 0}, 0, &image));
    PixelSource unknown = PixelSource::of(gb);
    // The pixels are intact here; the format value alone must lead to the refusal.
    unknown.format = 0x7777;
    EXPECT_FALSE(toDisplayedI420(unknown, {0, 0, 0, 0}, 0, &image));
}

}  // namespace
