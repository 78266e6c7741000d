// The player's PNG writer: decoded back with libavcodec, every pixel where it belongs.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "ravlo-play/PngWriter.h"

namespace {

// Rows are packed without padding, so pixel (x, y) starts at byte (y * width + x) * 4.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// If the file can't be opened, the result is a 0 x 0 picture, which the caller's size checks then
// reject.
Picture decodePng(const std::string& path) {
    Picture p;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(nullptr, f);
    if (f == nullptr) {
        return p;
    }
    // Reads up to 1 MiB, then trims the vector to the bytes fread delivered.
    std::vector<uint8_t> bytes(1 << 20);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    EXPECT_EQ(0, avcodec_open2(c, codec, nullptr));
    AVPacket* packet = av_packet_alloc();
    packet->data = bytes.data();
    packet->size = static_cast<int>(bytes.size());
    AVFrame* frame = av_frame_alloc();
    EXPECT_EQ(0, avcodec_send_packet(c, packet));
    EXPECT_EQ(0, avcodec_receive_frame(c, frame));
    EXPECT_EQ(AV_PIX_FMT_RGBA, frame->format);
    p.width = frame->width;
    p.height = frame->height;
    for (int y = 0; y < p.height; ++y) {
        // linesize may exceed width * 4 because decoders pad rows, so each row is located by
        // linesize but just its pixels are copied: 12 bytes for a width of 3.
        const uint8_t* row = frame->data[0] + y * frame->linesize[0];
        p.rgba.insert(p.rgba.end(), row, row + p.width * 4);
    }
    av_frame_free(&frame);
    // The packet merely borrowed the vector's memory, so the pointer is dropped before the packet
    // is freed.
    packet->data = nullptr;
    packet->size = 0;
    av_packet_free(&packet);
    avcodec_free_context(&c);
    return p;
}

TEST(PngWriterTest, WritesTheUprightPicture) {
    // 3 x 2 pixels, each with its own colour; rows padded to 16 bytes.
    const int w = 3, h = 2, rowBytes = 16;
    // Pixels fill 12 of the 16 bytes in a row. A writer that ignored rowBytes would start the
    // second row at byte 12 and show the 0xEE filler.
    std::vector<uint8_t> src(rowBytes * h, 0xEE);
    // Pixel (2, 1) is 12, 21, 2, 7. The alpha of 7 makes it visible that the writer replaces it.
    auto colour = [](int x, int y) { return std::vector<uint8_t>{uint8_t(10 + x), uint8_t(20 + y), uint8_t(x * y), 7}; };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::vector<uint8_t> c = colour(x, y);
            std::copy(c.begin(), c.end(), src.begin() + y * rowBytes + x * 4);
        }
    }
    // For each rotation: where the source pixel (x, y) lands, clockwise.
    const struct {
        // Quarter turns swap width and height. At 90 degrees the source's top left pixel (0, 0)
        // lands at (1, 0), the top right.
        int rotation, width, height;
        int (*outX)(int x, int y);
        int (*outY)(int x, int y);
    } cases[] = {
            {0, 3, 2, [](int x, int) { return x; }, [](int, int y) { return y; }},
            {90, 2, 3, [](int, int y) { return 1 - y; }, [](int x, int) { return x; }},
            {180, 3, 2, [](int x, int) { return 2 - x; }, [](int, int y) { return 1 - y; }},
            {270, 2, 3, [](int, int y) { return y; }, [](int x, int) { return 2 - x; }},
    };
    // The process id keeps test runs in parallel from sharing a file.
    const std::string path = std::string("/tmp/ravlo-png-") + std::to_string(getpid()) + ".png";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotation);
        std::string error;
        ASSERT_TRUE(ravloplay::writePng(path, src.data(), w, h, rowBytes, c.rotation, &error)) << error;
        const Picture p = decodePng(path);
        // Fatal checks, because the pixel offsets below are valid only for the expected size.
        ASSERT_EQ(c.width, p.width);
        ASSERT_EQ(c.height, p.height);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::vector<uint8_t> expected = colour(x, y);
                expected[3] = 255;  // written opaque
                // For 90 degrees, source (2, 1) lands at (0, 2) in a picture 2 wide: (2 * 2 + 0) *
                // 4 = 16.
                const size_t at = (c.outY(x, y) * p.width + c.outX(x, y)) * 4;
                EXPECT_EQ(expected, std::vector<uint8_t>(p.rgba.begin() + at, p.rgba.begin() + at + 4))
                        << x << "," << y;
            }
        }
    }
    unlink(path.c_str());

    std::string error;
    // Three RGBA pixels need 12 bytes per row, but 8 are declared.
    EXPECT_FALSE(ravloplay::writePng(path, src.data(), w, h, 8, 0, &error));  // rows too short
    // The picture arguments are valid here, so the missing directory is what makes the call fail.
    EXPECT_FALSE(ravloplay::writePng("/nonexistent-dir/x.png", src.data(), w, h, rowBytes, 0, &error));
    EXPECT_NE(std::string::npos, error.find("cannot write"));
}

}  // namespace
