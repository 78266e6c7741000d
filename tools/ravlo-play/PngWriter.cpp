/*
 * Turns an RGBA picture upright and encodes it as a PNG through libavcodec. The pixels are copied,
 * rotated, into a frame that libavutil allocates, the encoder's packets are gathered in memory,
 * and the output file is opened only once the encoding has succeeded. A failure at any step sets
 * the error text and returns false; the codec context, frame and packet are held by smart
 * pointers, so each early return frees them.
 */
#include "PngWriter.h"

#include <cstdio>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace ravloplay {

namespace {

// The libav free functions take the address of a pointer and null it; here that is just the
// deleter's own copy.
struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

std::string avError(const char* what, int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof(text));
    return std::string(what) + ": " + text;
}

}  // namespace

bool writePng(const std::string& path, const uint8_t* rgba, int width, int height, int rowBytes, int rotation,
              std::string* error) {
    if (rgba == nullptr || width <= 0 || height <= 0 || rowBytes < width * 4) {
        *error = "no picture";
        return false;
    }
    // The % operator keeps the sign, so the second step brings negative angles into range: -90
    // becomes 270, and 450 becomes 90. An angle that is no multiple of 90 counts as 0.
    rotation = ((rotation % 360) + 360) % 360;
    if (rotation % 90 != 0) {
        rotation = 0;
    }
    const bool quarter = rotation == 90 || rotation == 270;
    const int outWidth = quarter ? height : width;
    const int outHeight = quarter ? width : height;

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (codec == nullptr) {
        *error = "no PNG encoder";
        return false;
    }
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(codec));
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (context == nullptr || frame == nullptr || packet == nullptr) {
        *error = "out of memory";
        return false;
    }
    context->width = outWidth;
    context->height = outHeight;
    context->pix_fmt = AV_PIX_FMT_RGBA;
    context->time_base = AVRational{1, 1};
    int err = avcodec_open2(context.get(), codec, nullptr);
    if (err < 0) {
        *error = avError("PNG encoder", err);
        return false;
    }
    // av_frame_get_buffer() sizes its allocation from these three fields, so they have to be set
    // before it.
    frame->format = AV_PIX_FMT_RGBA;
    frame->width = outWidth;
    frame->height = outHeight;
    if ((err = av_frame_get_buffer(frame.get(), 0)) < 0) {
        *error = avError("picture", err);
        return false;
    }
    // Output pixel (x, y) comes from the source pixel that the clockwise rotation moved there.
    for (int y = 0; y < outHeight; ++y) {
        // Rows are found through linesize, which alignment can make larger than outWidth * 4.
        uint8_t* out = frame->data[0] + static_cast<size_t>(y) * frame->linesize[0];
        for (int x = 0; x < outWidth; ++x) {
            int sx = x, sy = y;
            // A 4 x 2 picture turned by 90 gives 2 x 4, and output pixel (1, 3) comes from source
            // (3, 0): the top right corner ends up at the bottom right.
            if (rotation == 90) {
                sx = y;
                sy = height - 1 - x;
            } else if (rotation == 180) {
                sx = width - 1 - x;
                sy = height - 1 - y;
            } else if (rotation == 270) {
                sx = width - 1 - y;
                sy = x;
            }
            const uint8_t* in = rgba + static_cast<size_t>(sy) * rowBytes + static_cast<size_t>(sx) * 4;
            out[x * 4 + 0] = in[0];
            out[x * 4 + 1] = in[1];
            out[x * 4 + 2] = in[2];
            out[x * 4 + 3] = 255;  // the picture is opaque
        }
    }
    // The null frame tells the encoder that no more input comes. Without it, receiving would end
    // by asking for more input and not with AVERROR_EOF, which the check below requires.
    if ((err = avcodec_send_frame(context.get(), frame.get())) < 0 ||
        (err = avcodec_send_frame(context.get(), nullptr)) < 0) {
        *error = avError("PNG encoding", err);
        return false;
    }
    std::vector<uint8_t> bytes;
    while ((err = avcodec_receive_packet(context.get(), packet.get())) >= 0) {
        bytes.insert(bytes.end(), packet->data, packet->data + packet->size);
        av_packet_unref(packet.get());
    }
    if (err != AVERROR_EOF || bytes.empty()) {
        *error = avError("PNG encoding", err);
        return false;
    }
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot write " + path;
        return false;
    }
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose() stands first so that the file is closed after a short write too; its result counts
    // because buffered data may fail to be written only there.
    if (fclose(file) != 0 || !written) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace ravloplay
