// The image library's stand-in on frames the host codec decoded onto a surface: CPU copies exact to the
// pixel, RGBA capture against ffmpeg's conversion, drawing on a window with the zoom crop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <codec/MediaCodec.h>
#include <gui/PixelStorage.h>
#include <vendor/VekImageExtractor.h>

#include "codec/CodecClient.h"
#include "codec/CodecTestSupport.h"

namespace android {
namespace codectest {
namespace {

// Zero-based index of the frame under test, so kFrame + 1 = 11 samples are fed and 11 outputs
// awaited. The same index picks its hash from the reference list.
constexpr size_t kFrame = 10;

// Runs a real decode up to the frame under test and leaves its graphic buffer in mFrame and the
// output format in mFormat. The tests then work on these two, while the codec stays alive until
// TearDown.
class VekImageTest : public ::testing::Test {
protected:
    // Decodes frames 0..kFrame of fixture onto a surface and keeps them all held.
    void decodeOntoSurface(const char* fixture) {
        ASSERT_TRUE(loadTrack(fixture, true, StreamForm::kFile, &mTrack));
        mLooper = new ALooper;
        mLooper->setName("MediaCodec_looper");
        mLooper->start();
        mSurface.reset(new TestSurface);
        mCodec = MediaCodec::CreateByType(mLooper, "video/avc", false);
        ASSERT_EQ(mCodec->configure(mTrack.format, mSurface->surface, nullptr, 0x1000), OK);
        CodecClient::Options options;
        // Outputs are not given back, so the codec cannot decode another picture into mFrame while
        // a test reads it.
        options.releaseOutputs = false;
        options.feedLimit = kFrame + 1;
        mClient = new CodecClient(mTrack, options);
        ASSERT_EQ(mClient->start(mCodec), OK);
        ASSERT_TRUE(mClient->waitFor([this] { return mClient->state().outputs.size() == kFrame + 1; }));
        const CodecClient::State st = mClient->snapshot();
        mFrame = st.outputs[kFrame].graphicBuffer;
        // The last format reported is the one that describes the frame under test, including
        // stride and slice height.
        mFormat = st.formats.back();
        ASSERT_NE(mFrame, nullptr);
    }

    // Each step copes with a member that was never set, because decoding may stop early and the
    // first test calls this itself before gtest does. The codec is released while its looper still
    // runs, since it needs the looper to handle its messages.
    void TearDown() override {
        if (mCodec != nullptr) {
            EXPECT_EQ(mCodec->release(), OK);
        }
        if (mClient != nullptr) mClient->shutdown();
        if (mLooper != nullptr) mLooper->stop();
        mSurface.reset();
    }

    Track mTrack;
    sp<ALooper> mLooper;
    std::unique_ptr<TestSurface> mSurface;
    sp<MediaCodec> mCodec;
    sp<CodecClient> mClient;
    sp<GraphicBuffer> mFrame;
    sp<AMessage> mFormat;
};

TEST_F(VekImageTest, CpuCopyOfAGraphicBufferIsExactInTheDecoderLayout) {
    struct Case {
        const char* fixture;
        const char* reference;
    };
    for (const Case& c : {Case{"av_baseline.mp4", "av_baseline.framemd5"}, Case{"avc_odd.mp4", "avc_odd.framemd5"}}) {
        SCOPED_TRACE(c.fixture);
        decodeOntoSurface(c.fixture);
        sp<VekImageExtractor> extractor = new VekImageExtractor;
        sp<MediaCodecBuffer> copy;
        // Without a format the extractor does not know the layout, so it refuses and leaves the
        // result null.
        EXPECT_EQ(extractor->extractNativeBufferFromGraphicBuffer(mFrame->getNativeBuffer(), copy), NO_INIT);
        EXPECT_EQ(copy, nullptr);
        ASSERT_EQ(extractor->setFormat(mFormat), OK);
        ASSERT_EQ(extractor->extractNativeBufferFromGraphicBuffer(mFrame->getNativeBuffer(), copy), OK);
        ASSERT_NE(copy, nullptr);

        int32_t width = 0, height = 0, stride = 0, sliceHeight = 0;
        ASSERT_TRUE(mFormat->findInt32("width", &width) && mFormat->findInt32("height", &height) &&
                    mFormat->findInt32("stride", &stride) && mFormat->findInt32("slice-height", &sliceHeight));
        // One full plane and two of a quarter of its size: with stride 320 and slice height 240
        // that would be 76800 + 2 x 19200 = 115200 bytes.
        EXPECT_EQ(copy->size(), static_cast<size_t>(stride) * sliceHeight * 3 / 2);
        EXPECT_EQ(md5OfI420Buffer(copy->data(), stride, sliceHeight, width, height), readFrameMd5(c.reference)[kFrame]);
        // What the picture leaves of each plane is zero (avc_odd has both a wider stride and taller planes).
        size_t nonZeroPadding = 0;
        const uint8_t* plane = copy->data();
        for (int i = 0; i < 3; ++i) {
            // Plane 0 is luma; planes 1 and 2 are chroma with half the stride and half the rows.
            const int s = i == 0 ? stride : stride / 2, rows = i == 0 ? sliceHeight : sliceHeight / 2;
            // The chroma picture size is rounded up: a width of 170 gives (170 + 1) / 2 = 85, and
            // a height of 100 gives 50.
            const int w = i == 0 ? width : (width + 1) / 2, h = i == 0 ? height : (height + 1) / 2;
            for (int y = 0; y < rows; ++y) {
                // In rows that hold picture data only the bytes right of it are looked at; rows
                // below the picture are checked from column 0.
                for (int x = (y < h ? w : 0); x < s; ++x) nonZeroPadding += plane[y * s + x] != 0;
            }
            plane += static_cast<size_t>(s) * rows;
        }
        EXPECT_EQ(nonZeroPadding, 0u);

        // The copy stays as it was: the codec may reuse the graphic buffer at once (a writer of memory the
        // copy shares takes other memory).
        const std::string before = md5Hex(copy->data(), copy->size());
        void* base = nullptr;
        ASSERT_EQ(mFrame->lock(GRALLOC_USAGE_SW_WRITE_OFTEN, &base), OK);
        // Overwrites the whole allocation, padding included, so a copy that still shared any of
        // this memory would change its hash.
        memset(base, 0x5a, mFrame->getAllocationSize());
        mFrame->unlock();
        EXPECT_EQ(md5Hex(copy->data(), copy->size()), before);

        // copy holds a valid buffer before this call. A failed extraction must clear it, so that a
        // caller cannot go on with the old picture.
        EXPECT_EQ(extractor->extractNativeBufferFromGraphicBuffer(nullptr, copy), BAD_VALUE);
        EXPECT_EQ(copy, nullptr);
        // The loop decodes a second fixture with the same members, so the first codec has to be
        // shut down here. Clearing the pointers also lets the TearDown that gtest runs at the end
        // find nothing left to stop.
        TearDown();
        mCodec.clear();
        mClient.clear();
        mLooper.clear();
    }
}

// Capture of a known frame matches ffmpeg's BT.601 conversion of the same frame within a tight tolerance,
// from the graphic buffer and from its CPU copy alike.
TEST_F(VekImageTest, RgbaCaptureMatchesTheReference) {
    decodeOntoSurface("av_baseline.mp4");
    const std::vector<uint8_t> reference = readFile(fixturePath("av_baseline.f10.rgba"));
    ASSERT_EQ(reference.size(), 320u * 240 * 4);

    // Works on a duplicate, so the rotation and the crop set later do not change mFormat.
    sp<AMessage> format = mFormat->dup();
    format->setInt32("rotation-degrees", 90);
    sp<VekImageExtractor> extractor = new VekImageExtractor;
    ASSERT_EQ(extractor->setFormat(format), OK);
    sp<MediaCodecBuffer> rgba, copy, fromCopy;
    ASSERT_EQ(extractor->extractRGBAFromGraphicBuffer(mFrame->getNativeBuffer(), rgba), OK);
    ASSERT_NE(rgba, nullptr);
    int32_t cropWidth = 0, cropHeight = 0, rotation = -1;
    // AMessage names are case-sensitive, so the lower-case h in "cropheight" has to stay exactly
    // as it is.
    ASSERT_TRUE(rgba->meta()->findInt32("cropWidth", &cropWidth) && rgba->meta()->findInt32("cropheight", &cropHeight) &&
                rgba->meta()->findInt32("rotation", &rotation));
    EXPECT_EQ(cropWidth, 320);
    EXPECT_EQ(cropHeight, 240);
    // The rotation is only passed on in the metadata: width and height are still 320 and 240, not
    // swapped, and the pixels are compared with the unrotated reference.
    EXPECT_EQ(rotation, 90);
    ASSERT_EQ(rgba->size(), reference.size());

    int maxDiff = 0;
    double sumDiff = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const int d = std::abs(static_cast<int>(rgba->data()[i]) - static_cast<int>(reference[i]));
        maxDiff = std::max(maxDiff, d);
        sumDiff += d;
    }
    EXPECT_LE(maxDiff, 6);  // rounding differs between conversion code paths; measured 3
    // Mean difference per byte over all 320 x 240 x 4 = 307200 bytes. It catches a slight shift of
    // the whole picture that the limit on a single byte would let through.
    EXPECT_LE(sumDiff / reference.size(), 1.0);

    ASSERT_EQ(extractor->extractNativeBufferFromGraphicBuffer(mFrame->getNativeBuffer(), copy), OK);
    ASSERT_EQ(extractor->extractRGBAFromNativeBuffer(copy->data(), fromCopy), OK);
    ASSERT_NE(fromCopy, nullptr);
    EXPECT_EQ(md5Hex(fromCopy->data(), fromCopy->size()), md5Hex(rgba->data(), rgba->size()));

    // A crop in the format limits the capture to it.
    format->setRect("crop", 8, 4, 167, 123);
    ASSERT_EQ(extractor->setFormat(format), OK);
    ASSERT_EQ(extractor->extractRGBAFromNativeBuffer(copy->data(), fromCopy), OK);
    ASSERT_TRUE(fromCopy->meta()->findInt32("cropWidth", &cropWidth) &&
                fromCopy->meta()->findInt32("cropheight", &cropHeight));
    // Both edges of the crop rectangle belong to it: 167 - 8 + 1 = 160 and 123 - 4 + 1 = 120.
    EXPECT_EQ(cropWidth, 160);
    EXPECT_EQ(cropHeight, 120);
    ASSERT_EQ(fromCopy->size(), 160u * 120 * 4);
    // The first cropped row starts at row 4, column 8 of the full capture: (4 x 320 + 8) x 4 =
    // byte 5152.
    EXPECT_EQ(memcmp(fromCopy->data(), rgba->data() + (4 * 320 + 8) * 4, 160 * 4), 0);
    // The last cropped row, 119, is row 4 + 119 = 123 of the full capture. Checking first and last
    // row together shows that the crop neither drifts nor uses the wrong stride.
    EXPECT_EQ(memcmp(fromCopy->data() + 119 * 160 * 4, rgba->data() + (123 * 320 + 8) * 4, 160 * 4), 0);

    EXPECT_EQ(extractor->extractRGBAFromNativeBuffer(nullptr, fromCopy), BAD_VALUE);
    EXPECT_EQ(fromCopy, nullptr);
}

TEST_F(VekImageTest, RendersACpuFrameOnTheWindowWithTheZoomCrop) {
    decodeOntoSurface("av_baseline.mp4");
    sp<VekImageExtractor> extractor = new VekImageExtractor;
    sp<MediaCodecBuffer> copy;
    TestSurface test(true);
    const sp<Surface>& window = test.surface;

    // Nothing to draw with, or on.
    static const uint8_t kSomeFrame[16] = {};
    EXPECT_NE(extractor->render(kSomeFrame), 0);
    ASSERT_EQ(extractor->setFormat(mFormat), OK);
    ASSERT_EQ(extractor->extractNativeBufferFromGraphicBuffer(mFrame->getNativeBuffer(), copy), OK);
    EXPECT_NE(extractor->render(copy->data()), 0);
    ASSERT_EQ(extractor->setNativeWindow(window), OK);
    EXPECT_NE(extractor->render(copy->data()), 0);  // the window is not connected
    EXPECT_EQ(window->getConnectedApi(), 0);

    ASSERT_EQ(native_window_api_connect(window.get(), NATIVE_WINDOW_API_MEDIA), 0);
    ASSERT_EQ(extractor->render(copy->data()), 0);
    struct CropCase {
        int left, right, top, bottom;
        android_native_rect_t expected;
    };
    const CropCase crops[] = {
        {10, 100, 20, 200, {10, 20, 100, 200}},
        {0, 1000, 0, 1000, {0, 0, 320, 240}},  // clamped to the picture
    };
    for (const CropCase& c : crops) {
        const android_native_rect_t rect = extractor->setCropSize(c.left, c.right, c.top, c.bottom);
        EXPECT_EQ(std::vector<int>({rect.left, rect.top, rect.right, rect.bottom}),
                  std::vector<int>({c.expected.left, c.expected.top, c.expected.right, c.expected.bottom}));
        ASSERT_EQ(extractor->render(copy->data()), 0);
        FrameRecord last;
        ASSERT_TRUE(test.display->lastFrame(&last));
        const android_native_rect_t queuedCrop = last.crop;
        EXPECT_EQ(std::vector<int>({queuedCrop.left, queuedCrop.top, queuedCrop.right, queuedCrop.bottom}),
                  std::vector<int>({rect.left, rect.top, rect.right, rect.bottom}));
    }
    const std::vector<FrameRecord> shown = test.display->frames();
    ASSERT_EQ(shown.size(), 3u);
    for (const auto& f : shown) {
        EXPECT_TRUE(f.autoTimestamp);
        EXPECT_EQ(md5OfI420Buffer(f.pixels.data(), f.stride, f.verticalStride, 320, 240),
                  readFrameMd5("av_baseline.framemd5")[kFrame]);
    }
    EXPECT_EQ(test.outstandingCount(), 0u);
    EXPECT_EQ(extractor->getCallLog().front(), "render");

    // A CPU frame that is a picture's memory in the window's layout is shown as it is, not copied.
    const sp<PixelStorage> own = PixelStorage::Allocate(copy->size(), false);
    memcpy(own->data(), copy->data(), copy->size());
    EXPECT_FALSE(own->isShared());
    ASSERT_EQ(extractor->render(own->data()), 0);
    EXPECT_TRUE(own->isShared()) << "the shown buffer holds it";
    FrameRecord last;
    ASSERT_TRUE(test.display->lastFrame(&last));
    EXPECT_EQ(md5OfI420Buffer(last.pixels.data(), last.stride, last.verticalStride, 320, 240),
              readFrameMd5("av_baseline.framemd5")[kFrame]);
}

}  // namespace
}  // namespace codectest
}  // namespace android
