// Wraps one libavcodec context for H.264 or AAC: units go in with sendPacket, frames come out of
// receiveFrame, and libavcodec's results are turned into status codes. H.264 pictures may be
// decoded straight into PixelStorage blocks, which framePictureStorage later recognises so that a
// picture can be passed on without a copy. The free functions convert H.264 configuration records
// and samples to start-code form, build AAC configurations, and read samples, planes and times out
// of decoded frames. Context, packet and frame live as long as the decoder object, except that an
// AAC flush replaces the context.
#define LOG_TAG "LibavDecoder"
#include <codec/LibavDecoder.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <log/log.h>

namespace android {

namespace {

const char* errorText(int averr, char* buf, size_t size) {
    av_strerror(averr, buf, size);
    return buf;
}

// libavcodec's own lines go to our log at debug level: what matters is reported by the callers.
void forwardLibavLog(void*, int level, const char* fmt, va_list args) {
    // In libavutil a higher level means a less important line, so this drops whatever is chattier
    // than a warning.
    if (level > AV_LOG_WARNING || !__android_log_is_loggable_prio(ANDROID_LOG_DEBUG)) return;
    char line[512];
    vsnprintf(line, sizeof(line), fmt, args);
    const size_t n = strlen(line);
    // The log ends its own lines, so a trailing newline is cut. Text beyond 511 characters was
    // already cut by vsnprintf.
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = 0;
    ALOGD("libav: %s", line);
}

// --- Pictures in PixelStorage blocks.

size_t alignTo16(size_t v) { return (v + 15) & ~size_t(15); }

// Called by libavutil when the last reference to the buffer goes. opaque is the storage itself,
// and the same pointer served as the id when the reference was taken.
void releasePicture(void* opaque, uint8_t*) { static_cast<PixelStorage*>(opaque)->decStrong(opaque); }

// get_buffer2: a 4:2:0 picture in the host layout of its display size when libavcodec's alignment
// rules allow it, else the decoder's own buffers.
int getPooledPicture(AVCodecContext* ctx, AVFrame* frame, int flags) {
    if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) {
        return avcodec_default_get_buffer2(ctx, frame, flags);
    }
    // Taken from the display size, not from the frame's possibly larger coded size: 1920 x 1080
    // gives a stride of 1920 and 1088 rows, which also holds a coded height of 1088.
    const size_t stride = alignTo16(static_cast<size_t>(ctx->width));
    const size_t rows = alignTo16(static_cast<size_t>(ctx->height));
    int alignedWidth = frame->width, alignedHeight = frame->height;
    int lineAlign[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(ctx, &alignedWidth, &alignedHeight, lineAlign);
    const size_t chromaStride = stride / 2;
    // The coded picture must fit in, each stride must meet the decoder's line alignment, and the
    // sizes of the Y and U planes must be multiples of 64 so that the planes behind them start as
    // aligned as the first. If a chroma line needs 64, a stride of 1920 passes (960 = 15 * 64)
    // while 1088 fails (544 = 8.5 * 64).
    const bool fits = frame->width > 0 && frame->height > 0 && static_cast<size_t>(frame->width) <= stride &&
                      static_cast<size_t>(frame->height) <= rows && lineAlign[0] > 0 && lineAlign[1] > 0 &&
                      lineAlign[2] > 0 && stride % static_cast<size_t>(lineAlign[0]) == 0 &&
                      chromaStride % static_cast<size_t>(lineAlign[1]) == 0 &&
                      chromaStride % static_cast<size_t>(lineAlign[2]) == 0 && (stride * rows) % 64 == 0 &&
                      (chromaStride * (rows / 2)) % 64 == 0;
    if (!fits) return avcodec_default_get_buffer2(ctx, frame, flags);

    // The decoder may read a few rows past its picture (its aligned height) and a little past a plane's
    // end: room after the last plane for as much.
    const size_t pictureSize = stride * rows * 3 / 2;
    // With 1088 rows and an aligned height of 1090 there are 2 extra rows, and at a stride of 1920
    // the slack becomes (2 + 2) * 1920 + 256 = 7936 bytes.
    const size_t extraRows = alignedHeight > 0 && static_cast<size_t>(alignedHeight) > rows
                                     ? static_cast<size_t>(alignedHeight) - rows
                                     : 0;
    const size_t slack = (extraRows + 2) * stride + 256;
    sp<PixelStorage> storage = PixelStorage::Allocate(pictureSize + slack, false);
    if (storage == nullptr) return AVERROR(ENOMEM);
    PixelStorage* raw = storage.get();
    raw->incStrong(raw);  // the decoder's reference, dropped by releasePicture
    frame->buf[0] = av_buffer_create(raw->data(), raw->size(), releasePicture, raw, 0);
    if (frame->buf[0] == nullptr) {
        // Without a buffer nobody would call releasePicture, so the reference taken for the
        // decoder is given back here.
        raw->decStrong(raw);
        return AVERROR(ENOMEM);
    }
    frame->data[0] = raw->data();
    frame->data[1] = frame->data[0] + stride * rows;
    frame->data[2] = frame->data[1] + chromaStride * (rows / 2);
    frame->linesize[0] = static_cast<int>(stride);
    frame->linesize[1] = frame->linesize[2] = static_cast<int>(chromaStride);
    frame->extended_data = frame->data;
    return 0;
}

// An open decoder context of kind over extradata; null with *err set when libavcodec refuses it.
AVCodecContext* openContext(LibavDecoder::Kind kind, const std::vector<uint8_t>& extradata,
                            const LibavDecoder::Options& options, status_t* err) {
    const bool avc = kind == LibavDecoder::kAvc;
    const AVCodec* codec = avcodec_find_decoder(avc ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC);
    if (codec == nullptr) {
        ALOGE("libavcodec has no %s decoder", avc ? "H.264" : "AAC");
        *err = NAME_NOT_FOUND;
        return nullptr;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (ctx == nullptr) {
        *err = NO_MEMORY;
        return nullptr;
    }
    // One thread: frame threads would add a unit of latency per thread, which a seek or a one-frame step
    // pays for; the pictures here are small enough for one core.
    ctx->thread_count = 1;
    // Packet times are in microseconds, the unit sendPacket's pts has.
    ctx->pkt_timebase = AVRational{1, 1000000};
    if (avc && options.lowDelay) ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avc && options.pooledPictures) ctx->get_buffer2 = getPooledPicture;
    if (!extradata.empty()) {
        // libavcodec may read past the end of the configuration and wants zeroed padding there.
        // The block has to come from libavutil's allocator because freeing the context frees it
        // too.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (ctx->extradata == nullptr) {
            avcodec_free_context(&ctx);
            *err = NO_MEMORY;
            return nullptr;
        }
        memcpy(ctx->extradata, extradata.data(), extradata.size());
        ctx->extradata_size = static_cast<int>(extradata.size());
    }
    const int r = avcodec_open2(ctx, codec, nullptr);
    if (r < 0) {
        char text[128];
        ALOGE("cannot open the %s decoder: %s", codec->name, errorText(r, text, sizeof(text)));
        avcodec_free_context(&ctx);
        *err = ERROR_MALFORMED;
        return nullptr;
    }
    *err = OK;
    return ctx;
}

}  // namespace

LibavDecoder* LibavDecoder::Create(Kind kind, const std::vector<uint8_t>& extradata, const Options& options,
                                   status_t* err) {
    // The log callback belongs to the whole process, not to one context, so it is set once, before
    // the first context is opened.
    static std::once_flag logOnce;
    std::call_once(logOnce, [] { av_log_set_callback(forwardLibavLog); });
    AVCodecContext* ctx = openContext(kind, extradata, options, err);
    return ctx == nullptr ? nullptr : new LibavDecoder(kind, ctx, extradata, options);
}

// Takes ownership of context. A packet or frame that could not be allocated is not noticed here:
// sendPacket and receiveFrame answer NO_MEMORY for it.
LibavDecoder::LibavDecoder(Kind kind, AVCodecContext* context, const std::vector<uint8_t>& extradata,
                           const Options& options)
    : mKind(kind),
      mExtradata(extradata),
      mOptions(options),
      mContext(context),
      mPacket(av_packet_alloc()),
      mFrame(av_frame_alloc()) {}

// Frames cloned by a caller hold references of their own to the picture buffers and outlive this.
LibavDecoder::~LibavDecoder() {
    av_frame_free(&mFrame);
    av_packet_free(&mPacket);
    avcodec_free_context(&mContext);
}

status_t LibavDecoder::sendPacket(const uint8_t* data, size_t size, int64_t pts) {
    if (mPacket == nullptr || mFrame == nullptr) return NO_MEMORY;
    // The upper bound leaves room for the padding that av_new_packet adds to an int size. An empty
    // packet is refused because libavcodec would take it for the end of the stream.
    if (size == 0 || size > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return ERROR_MALFORMED;
    if (av_new_packet(mPacket, static_cast<int>(size)) < 0) return NO_MEMORY;
    memcpy(mPacket->data, data, size);
    mPacket->pts = pts;
    mPacket->dts = AV_NOPTS_VALUE;
    const int r = avcodec_send_packet(mContext, mPacket);
    // The decoder holds its own reference to the data if it took the packet, so the packet can be
    // emptied for the next unit whatever the result was.
    av_packet_unref(mPacket);
    if (r == AVERROR(EAGAIN)) return WOULD_BLOCK;
    if (r < 0) {
        char text[128];
        ALOGW("%s decoder dropped a unit of %zu bytes: %s", mContext->codec->name, size,
              errorText(r, text, sizeof(text)));
        return r == AVERROR(ENOMEM) ? status_t(NO_MEMORY) : status_t(ERROR_MALFORMED);
    }
    return OK;
}

// A null packet puts the decoder into draining mode. AVERROR_EOF only says that it was already
// draining, so a second call is no error. Before more packets are accepted, flush is needed.
status_t LibavDecoder::sendEndOfStream() {
    const int r = avcodec_send_packet(mContext, nullptr);
    return (r < 0 && r != AVERROR_EOF) ? status_t(ERROR_MALFORMED) : status_t(OK);
}

status_t LibavDecoder::receiveFrame(const AVFrame** frame) {
    *frame = nullptr;
    if (mFrame == nullptr) return NO_MEMORY;
    // The one frame object is used again for each call, which ends the life of the picture or
    // sound handed out before. A caller that needs it longer clones it first.
    av_frame_unref(mFrame);
    const int r = avcodec_receive_frame(mContext, mFrame);
    if (r == AVERROR(EAGAIN)) return WOULD_BLOCK;
    if (r == AVERROR_EOF) return ERROR_END_OF_STREAM;
    if (r < 0) {
        char text[128];
        ALOGW("%s decoder lost a frame: %s", mContext->codec->name, errorText(r, text, sizeof(text)));
        return r == AVERROR(ENOMEM) ? status_t(NO_MEMORY) : status_t(ERROR_MALFORMED);
    }
    *frame = mFrame;
    return OK;
}

void LibavDecoder::flush() {
    av_frame_unref(mFrame);
    if (mKind == kAac) {
        // libavcodec's AAC flush keeps the state of its noise generator, so the same units decoded
        // after a flush would sound a little different from a fresh decode (and differ with how much
        // was decoded before): the decoder starts afresh instead.
        status_t err;
        // The new context is opened before the old one is freed: if that fails, the old one is
        // still there and gets the ordinary flush below.
        AVCodecContext* fresh = openContext(mKind, mExtradata, mOptions, &err);
        if (fresh != nullptr) {
            avcodec_free_context(&mContext);
            mContext = fresh;
            return;
        }
    }
    avcodec_flush_buffers(mContext);
}

// --- H.264 byte streams.

bool startsWithStartCode(const uint8_t* data, size_t size) {
    if (size >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 1) return true;
    return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

// A 4-byte start code is used for each unit, whatever form the unit had before.
static void appendNal(std::vector<uint8_t>* out, const uint8_t* nal, size_t size) {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    out->insert(out->end(), kStartCode, kStartCode + 4);
    out->insert(out->end(), nal, nal + size);
}

bool parseAvcC(const uint8_t* data, size_t size, std::vector<uint8_t>* annexB, int* nalLengthSize) {
    // version(1) profile(1) compatibility(1) level(1) 6 bits 1 + lengthSizeMinusOne(2) 3 bits 1 +
    // numSPS(5), then each SPS as 16-bit length + bytes, numPPS(8), each PPS likewise.
    if (size < 7 || data[0] != 1) return false;
    // A byte of 0xff gives 3 + 1 = 4. Lengths of 1, 2 and 4 bytes are valid; 3 is not.
    const int lengthSize = (data[4] & 3) + 1;
    if (lengthSize == 3) return false;
    std::vector<uint8_t> out;
    size_t pos = 5;
    // The first pass reads the SPS count from the low 5 bits (0xe1 is one set), the second reads
    // the PPS count from a whole byte. Bytes after the last PPS are ignored.
    for (int list = 0; list < 2; ++list) {
        if (pos >= size) return false;
        const size_t count = list == 0 ? (data[pos] & 0x1f) : data[pos];
        ++pos;
        for (size_t i = 0; i < count; ++i) {
            // pos does not exceed size at this point, so the unsigned difference cannot wrap.
            if (size - pos < 2) return false;
            const size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
            pos += 2;
            if (len == 0 || size - pos < len) return false;
            appendNal(&out, data + pos, len);
            pos += len;
        }
    }
    // The results are handed over only after the whole record was read; a malformed one leaves
    // both outputs as they were.
    annexB->swap(out);
    *nalLengthSize = lengthSize;
    return true;
}

// With 4-byte prefixes, 00 00 00 02 65 88 becomes 00 00 00 01 65 88. A zero length, or one that
// reaches past the end, fails the whole sample, as does empty input, and *out then keeps what it
// had.
bool lengthPrefixedToAnnexB(const uint8_t* data, size_t size, int nalLengthSize, std::vector<uint8_t>* out) {
    if (nalLengthSize != 1 && nalLengthSize != 2 && nalLengthSize != 4) return false;
    const size_t prefix = static_cast<size_t>(nalLengthSize);
    std::vector<uint8_t> result;
    // Exact for 4-byte prefixes, whose start codes are just as long. Shorter prefixes grow by 2 or
    // 3 bytes per unit, and the vector grows if the 16 spare bytes do not cover it.
    result.reserve(size + 16);
    size_t pos = 0;
    while (pos < size) {
        if (size - pos < prefix) return false;
        size_t len = 0;
        for (size_t i = 0; i < prefix; ++i) len = (len << 8) | data[pos + i];
        pos += prefix;
        if (len == 0 || size - pos < len) return false;
        appendNal(&result, data + pos, len);
        pos += len;
    }
    if (result.empty()) return false;
    out->swap(result);
    return true;
}

// The unit type is in the low 5 bits of the byte after the start code: 0x65 & 0x1f = 5. A 4-byte
// start code is found by its last three bytes, and a start code with nothing behind it is not
// looked at.
bool containsIdrSlice(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if ((data[i + 3] & 0x1f) == 5) return true;
            // Together with the loop's own step this goes on at the header byte just examined.
            i += 2;
        }
    }
    return false;
}

// --- AAC.

std::vector<uint8_t> makeAacLcConfig(int32_t sampleRate, int32_t channels) {
    static const int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    int index = -1;
    for (int i = 0; i < 12; ++i) {
        if (kRates[i] == sampleRate) index = i;
    }
    if (index < 0 || channels < 1 || channels > 7) return {};
    // object type 2 (5 bits), frequency index (4 bits), channel configuration (4 bits), 3 zero bits.
    const uint16_t bits = static_cast<uint16_t>((2 << 11) | (index << 7) | (channels << 3));
    // For 44100 Hz stereo the index is 4: 0x1000 | 0x200 | 0x10 = 0x1210, so the bytes are 12 10.
    return {static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits & 0xff)};
}

// --- Decoded frames.

int32_t frameSampleRate(const AVFrame* frame) { return frame->sample_rate; }
int32_t frameChannelCount(const AVFrame* frame) { return frame->ch_layout.nb_channels; }
int32_t frameSampleCount(const AVFrame* frame) { return frame->nb_samples; }

// 0.5 becomes 16384 and -1.0 becomes -32768, while 1.0 would be 32768 and is held at 32767.
static inline int16_t floatToPcm16(float f) {
    // Rounds to nearest and saturates, as libswresample converts float to 16 bits.
    const long v = lrintf(f * 32768.0f);
    return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
}

// Planar formats have one plane per channel, interleaved ones have everything in plane 0; both
// come out interleaved. 1024 stereo samples need 1024 * 2 * 2 = 4096 bytes, and with less room
// nothing is written.
size_t writePcm16(const AVFrame* frame, uint8_t* out, size_t capacityBytes) {
    const size_t channels = static_cast<size_t>(frame->ch_layout.nb_channels);
    const size_t samples = static_cast<size_t>(frame->nb_samples);
    if (channels == 0 || frame->nb_samples < 0) return 0;
    const size_t bytes = samples * channels * sizeof(int16_t);
    if (bytes > capacityBytes) return 0;
    int16_t* pcm = reinterpret_cast<int16_t*>(out);
    const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
    for (size_t s = 0; s < samples; ++s) {
        for (size_t c = 0; c < channels; ++c) {
            int16_t v;
            switch (format) {
                case AV_SAMPLE_FMT_FLTP:
                    // extended_data, unlike data, has a pointer for each channel even when there
                    // are more than data can hold.
                    v = floatToPcm16(reinterpret_cast<const float*>(frame->extended_data[c])[s]);
                    break;
                case AV_SAMPLE_FMT_FLT:
                    v = floatToPcm16(reinterpret_cast<const float*>(frame->extended_data[0])[s * channels + c]);
                    break;
                case AV_SAMPLE_FMT_S16P:
                    v = reinterpret_cast<const int16_t*>(frame->extended_data[c])[s];
                    break;
                case AV_SAMPLE_FMT_S16:
                    v = reinterpret_cast<const int16_t*>(frame->extended_data[0])[s * channels + c];
                    break;
                default:
                    // Reached at the first sample, so an unknown format leaves out untouched.
                    return 0;
            }
            pcm[s * channels + c] = v;
        }
    }
    return bytes;
}

// The J variant has full-range values but the same plane layout.
bool isYuv420Frame(const AVFrame* frame) {
    return frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P;
}
int32_t frameWidth(const AVFrame* frame) { return frame->width; }
int32_t frameHeight(const AVFrame* frame) { return frame->height; }
// A frame without a time counts as time 0 and not as the hugely negative constant, which a caller
// that drops negative times would discard.
int64_t framePts(const AVFrame* frame) { return frame->pts == AV_NOPTS_VALUE ? 0 : frame->pts; }
bool frameIsKey(const AVFrame* frame) { return frame->key_frame != 0; }

// Strides and plane distances must match exactly, since the receiver computes the plane positions
// from stride and rows alone. A negative line size turns into a huge unsigned value and fails the
// comparison. The strong reference returned keeps the picture after the frame is freed.
sp<PixelStorage> framePictureStorage(const AVFrame* frame, size_t stride, size_t rows) {
    if (!isYuv420Frame(frame) || frame->data[0] == nullptr) return nullptr;
    const size_t chromaStride = stride / 2;
    if (static_cast<size_t>(frame->linesize[0]) != stride || static_cast<size_t>(frame->linesize[1]) != chromaStride ||
        static_cast<size_t>(frame->linesize[2]) != chromaStride || frame->data[1] != frame->data[0] + stride * rows ||
        frame->data[2] != frame->data[1] + chromaStride * (rows / 2)) {
        return nullptr;
    }
    sp<PixelStorage> storage = PixelStorage::Find(frame->data[0]);
    if (storage == nullptr || storage->size() < stride * rows * 3 / 2) return nullptr;
    return storage;
}

// The pointers are borrowed from the frame and are good only while its buffers are held. A chroma
// step of 1 means that U and V are separate planes.
YuvPlanes framePlanes(const AVFrame* frame) {
    YuvPlanes p;
    p.y = frame->data[0];
    p.u = frame->data[1];
    p.v = frame->data[2];
    p.yStride = static_cast<size_t>(frame->linesize[0]);
    p.chromaStride = static_cast<size_t>(frame->linesize[1]);
    p.chromaStep = 1;
    return p;
}

}  // namespace android
