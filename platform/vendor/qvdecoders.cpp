// Implements the AAC and H.264 decoder C interface on top of LibavDecoder. A create call checks
// the caller's record and returns a heap handle, AacDecoder or AvcDecoder, which the caller passes
// to the decode calls and finally to delete. A decode call reports at most one frame, as PCM or as
// plane pointers in the caller's records. Each qv function first goes through enter(), which logs
// the call in the process-wide StandIn and lets a test make it fail before it does anything else.
// gLiveDecoders counts the open handles of both kinds.
#define LOG_TAG "qvdecoders"
#include <vendor/qvdecoders.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <codec/LibavDecoder.h>
#include <log/log.h>

namespace android {

// Callers fill these records by byte offset, so a moved field must stop the build rather than
// shift data silently. The offsets count on 8-byte pointers.
static_assert(sizeof(QVAACD_INIT_DSC) == 32 && offsetof(QVAACD_INIT_DSC, sampleRate) == 20 &&
                      offsetof(QVAACD_INIT_DSC, channels) == 24,
              "QVAACD_INIT_DSC layout");
static_assert(sizeof(QVAACD_BITSTREAM) == 96 && offsetof(QVAACD_BITSTREAM, size) == 16 &&
                      offsetof(QVAACD_BITSTREAM, offset) == 20 && offsetof(QVAACD_BITSTREAM, tag) == 24,
              "QVAACD_BITSTREAM layout");
static_assert(sizeof(QVAACD_PCM) == 272 && offsetof(QVAACD_PCM, bytes) == 32 && offsetof(QVAACD_PCM, buffer) == 64,
              "QVAACD_PCM layout");
static_assert(sizeof(QVAACD_STATUS) == 32 && offsetof(QVAACD_STATUS, nch) == 16 && offsetof(QVAACD_STATUS, bits) == 20 &&
                      offsetof(QVAACD_STATUS, hz) == 24,
              "QVAACD_STATUS layout");
static_assert(sizeof(QV264D_BITSTREAM) == 96 && offsetof(QV264D_BITSTREAM, size) == 16 &&
                      offsetof(QV264D_BITSTREAM, tag) == 24,
              "QV264D_BITSTREAM layout");
static_assert(sizeof(QVCMN_IMGB) == 208 && offsetof(QVCMN_IMGB, h) == 16 && offsetof(QVCMN_IMGB, s) == 32 &&
                      offsetof(QVCMN_IMGB, a) == 64,
              "QVCMN_IMGB layout");
static_assert(sizeof(QV264D_CREATE_PARAM) == 16 && offsetof(QV264D_CREATE_PARAM, threads) == 8,
              "QV264D_CREATE_PARAM layout");
// The parts add up as 8 + 96 = 104 for the image, + 208 = 312 for the parameters, + 16 + 8
// reserved = 336 for the status, + 64 = 400 in all.
static_assert(sizeof(QVOMX264D_SW_HANDLE) == 400 && offsetof(QVOMX264D_SW_HANDLE, bitstream) == 8 &&
                      offsetof(QVOMX264D_SW_HANDLE, image) == 104 && offsetof(QVOMX264D_SW_HANDLE, param) == 312 &&
                      offsetof(QVOMX264D_SW_HANDLE, status) == 336,
              "QVOMX264D_SW_HANDLE layout");

namespace {

constexpr size_t kMaxCallLog = 4096;
// Parameter sets and other non-picture units wait for the next picture unit; more than this is garbage.
constexpr size_t kMaxPendingUnits = 1024 * 1024;

// Test state shared by both decoders and all threads; lock guards calls and failures.
struct StandIn {
    std::mutex lock;
    std::deque<std::string> calls;
    std::map<std::string, int32_t> failures;
};

StandIn& standIn() {
    // Allocated once and never deleted, so a thread still calling in while the process exits does
    // not meet a destroyed object.
    static StandIn* s = new StandIn;
    return *s;
}

std::atomic<int> gLiveDecoders(0);

// Records the call; true (with *result) when a test asked this call to fail.
bool enter(const char* function, int32_t* result) {
    StandIn& s = standIn();
    std::lock_guard<std::mutex> l(s.lock);
    s.calls.push_back(function);
    // The new entry is added first, so the 4097th call pushes out the oldest one.
    if (s.calls.size() > kMaxCallLog) s.calls.pop_front();
    auto it = s.failures.find(function);
    // *result is left untouched here, which is why callers set it to their OK value beforehand.
    if (it == s.failures.end()) return false;
    *result = it->second;
    // A requested failure works once: after failNextCall("qvaacd_decode", -2) the next decode
    // answers -2 and the one after it runs normally.
    s.failures.erase(it);
    return true;
}

// sampleRate and channels are those of the creation descriptor. A later qvaacd_decode_asi replaces
// the decoder but not these, and qvaacd_decode compares each frame with them.
struct AacDecoder {
    int32_t sampleRate;
    int32_t channels;
    std::unique_ptr<LibavDecoder> decoder;
};

struct AvcDecoder {
    std::unique_ptr<LibavDecoder> decoder;
    std::vector<uint8_t> pending;  // non-picture units, sent with the next picture unit
};

LibavDecoder* openAac(const std::vector<uint8_t>& config) {
    status_t err;
    // The status is dropped because callers only test for null and answer with their own code. The
    // caller takes ownership of the decoder.
    return LibavDecoder::Create(LibavDecoder::kAac, config, LibavDecoder::Options(), &err);
}

// The NAL unit type of a unit behind a 3- or 4-byte start code, or -1.
int nalType(const uint8_t* data, size_t size) {
    size_t header = 0;
    // The minimum sizes of 4 and 5 guarantee a byte behind the start code. For 00 00 00 01 65 the
    // header byte is 0x65, and 0x65 & 0x1f gives type 5; a bare start code gives -1.
    if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
        header = 3;
    } else if (size >= 5 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1) {
        header = 4;
    } else {
        return -1;
    }
    return data[header] & 0x1f;
}

}  // namespace

namespace qvstandin {

std::vector<std::string> callLog() {
    StandIn& s = standIn();
    std::lock_guard<std::mutex> l(s.lock);
    return std::vector<std::string>(s.calls.begin(), s.calls.end());
}

void clearCallLog() {
    StandIn& s = standIn();
    std::lock_guard<std::mutex> l(s.lock);
    s.calls.clear();
}

void failNextCall(const char* function, int32_t result) {
    StandIn& s = standIn();
    std::lock_guard<std::mutex> l(s.lock);
    // Asking again for the same function before it is called replaces the earlier result.
    s.failures[function] = result;
}

int liveDecoderCount() { return gLiveDecoders.load(); }

}  // namespace qvstandin
}  // namespace android

using namespace android;

// --- AAC.

int32_t qvaac_init(void) {
    int32_t result = QVAAC_OK;
    enter("qvaac_init", &result);
    return result;
}

void qvaac_deinit(void) {
    int32_t ignored;
    // The call returns nothing, but it still uses up a failure requested for it.
    enter("qvaac_deinit", &ignored);
}

void* qvaacd_create(void* initDsc, int32_t* err) {
    int32_t result = QVAAC_OK;
    if (enter("qvaacd_create", &result)) {
        if (err != nullptr) *err = result;
        return nullptr;
    }
    const QVAACD_INIT_DSC* dsc = static_cast<const QVAACD_INIT_DSC*>(initDsc);
    // Without err there is nowhere to report a result, so no decoder is made, even for a valid
    // descriptor.
    if (err == nullptr) return nullptr;
    if (dsc == nullptr || dsc->bitstreamFormat != QVAACD_BITSTREAM_RAW || dsc->pcmLayout != QVAACD_PCM_INTERLEAVED ||
        dsc->reserved0 != 0 || dsc->reserved1 != 0 || dsc->reserved2 != 0 || dsc->reserved3 != 0) {
        ALOGE("qvaacd_create: descriptor not accepted");
        *err = QVAAC_ERR_INVALID_ARG;
        return nullptr;
    }
    // Until qvaacd_decode_asi brings the stream's configuration, decode as AAC-LC of this rate and layout.
    const std::vector<uint8_t> config = makeAacLcConfig(dsc->sampleRate, dsc->channels);
    // An empty configuration means that no AAC-LC setup could be made from this rate and channel
    // count; it is refused in the same way as a decoder that does not open.
    LibavDecoder* decoder = config.empty() ? nullptr : openAac(config);
    if (decoder == nullptr) {
        ALOGE("qvaacd_create: %d Hz, %d channels not accepted", dsc->sampleRate, dsc->channels);
        *err = QVAAC_ERR_INVALID_ARG;
        return nullptr;
    }
    AacDecoder* h = new AacDecoder{dsc->sampleRate, dsc->channels, std::unique_ptr<LibavDecoder>(decoder)};
    gLiveDecoders++;
    *err = QVAAC_OK;
    return h;
}

int32_t qvaacd_decode_asi(void* handle, const uint8_t* asc, int32_t size) {
    int32_t result = QVAAC_OK;
    if (enter("qvaacd_decode_asi", &result)) return result;
    AacDecoder* h = static_cast<AacDecoder*>(handle);
    if (h == nullptr || asc == nullptr || size <= 0) return QVAAC_ERR_INVALID_ARG;
    // The new decoder is opened before the old one is given up, so a configuration that is refused
    // leaves the handle working as before. On success, whatever the old decoder still held goes
    // with it.
    LibavDecoder* decoder = openAac(std::vector<uint8_t>(asc, asc + size));
    if (decoder == nullptr) return QVAAC_ERR_STREAM;
    h->decoder.reset(decoder);
    return QVAAC_OK;
}

int32_t qvaacd_decode(void* handle, void* in, void* out, void* status) {
    int32_t result = QVAAC_OK;
    if (enter("qvaacd_decode", &result)) return result;
    AacDecoder* h = static_cast<AacDecoder*>(handle);
    QVAACD_BITSTREAM* bs = static_cast<QVAACD_BITSTREAM*>(in);
    QVAACD_PCM* pcm = static_cast<QVAACD_PCM*>(out);
    QVAACD_STATUS* st = static_cast<QVAACD_STATUS*>(status);
    if (h == nullptr || bs == nullptr || pcm == nullptr || st == nullptr || pcm->buffer == nullptr ||
        bs->tag != QVAACD_BITSTREAM_TAG || bs->offset != 0 || bs->size < 0 || (bs->size > 0 && bs->data == nullptr)) {
        return QVAAC_ERR_INVALID_ARG;
    }
    // Cleared once the arguments are accepted, so every later return without output leaves 0 in
    // both. After QVAAC_ERR_INVALID_ARG the records are unchanged.
    pcm->bytes = 0;
    st->frameDecoded = 0;
    if (bs->size == 0) return QVAAC_ERR_NOT_SUFF_BS;

    status_t err = h->decoder->sendPacket(bs->data, static_cast<size_t>(bs->size), 0);
    const AVFrame* frame = nullptr;
    if (err == WOULD_BLOCK) {
        // A frame from an earlier unit is still inside: it is dropped, this unit goes in.
        h->decoder->receiveFrame(&frame);
        // Sent once more only; if the decoder still will not take the unit, the call answers
        // QVAAC_ERR_STREAM.
        err = h->decoder->sendPacket(bs->data, static_cast<size_t>(bs->size), 0);
    }
    if (err != OK) return QVAAC_ERR_STREAM;
    err = h->decoder->receiveFrame(&frame);
    if (err == WOULD_BLOCK) return QVAAC_ERR_NOT_SUFF_BS;
    if (err != OK) return QVAAC_ERR_STREAM;
    // The caller set up its output for the creation values, so other audio must not reach it. A
    // handle created for 22050 Hz whose stream decodes at 44100 Hz ends here.
    if (frameSampleRate(frame) != h->sampleRate || frameChannelCount(frame) != h->channels) {
        ALOGE("qvaacd_decode: stream decodes at %d Hz, %d channels, created for %d Hz, %d channels",
              frameSampleRate(frame), frameChannelCount(frame), h->sampleRate, h->channels);
        return QVAAC_ERR_STREAM;
    }
    // The record carries no buffer size, so the caller must provide the full 32768 bytes. A usual
    // stereo frame of 1024 samples takes 1024 x 2 x 2 = 4096 of them.
    const size_t bytes = writePcm16(frame, pcm->buffer, QVAACD_MAX_PCM_BYTES);
    if (bytes == 0) return QVAAC_ERR_STREAM;
    pcm->bytes = static_cast<int32_t>(bytes);
    st->frameDecoded = 1;
    st->nch = h->channels;
    st->bits = 16;
    st->hz = h->sampleRate;
    return QVAAC_OK;
}

int32_t qvaacd_reset(void* handle) {
    int32_t result = QVAAC_OK;
    if (enter("qvaacd_reset", &result)) return result;
    AacDecoder* h = static_cast<AacDecoder*>(handle);
    if (h == nullptr) return QVAAC_ERR_INVALID_ARG;
    // The decoder object is kept, so a configuration given through qvaacd_decode_asi need not be
    // sent again. The pointer is never null: it is only ever replaced by a decoder that opened.
    h->decoder->flush();
    return QVAAC_OK;
}

int32_t qvaacd_delete(void* handle) {
    int32_t result = QVAAC_OK;
    // A failure requested by a test returns before the delete, so the handle stays valid, is still
    // counted and has to be deleted again.
    if (enter("qvaacd_delete", &result)) return result;
    AacDecoder* h = static_cast<AacDecoder*>(handle);
    if (h == nullptr) return QVAAC_ERR_INVALID_ARG;
    delete h;
    gLiveDecoders--;
    return QVAAC_OK;
}

// --- H.264.

int32_t qv264_init(void) {
    int32_t result = QV264_OK;
    enter("qv264_init", &result);
    return result;
}

void qv264_deinit(void) {
    int32_t ignored;
    enter("qv264_deinit", &ignored);
}

void* qv264d_create(void* params, int32_t* err) {
    int32_t result = QV264_OK;
    if (enter("qv264d_create", &result)) {
        if (err != nullptr) *err = result;
        return nullptr;
    }
    const QV264D_CREATE_PARAM* p = static_cast<const QV264D_CREATE_PARAM*>(params);
    if (err == nullptr) return nullptr;
    // threads is checked but not passed on to the decoder options.
    if (p == nullptr || p->mode != QV264D_MODE_FRAME || p->reserved0 != 0 || p->reserved1 != 0 || p->threads < 1) {
        ALOGE("qv264d_create: parameters not accepted");
        *err = QV264_ERR_INVALID_ARG;
        return nullptr;
    }
    LibavDecoder::Options options;
    // Needed so that a picture comes out in the same call as its slice instead of being held back
    // for reordering.
    options.lowDelay = true;
    status_t openErr;
    // Opened with an empty configuration: the parameter sets arrive in the stream through
    // qv264d_decode.
    LibavDecoder* decoder = LibavDecoder::Create(LibavDecoder::kAvc, std::vector<uint8_t>(), options, &openErr);
    if (decoder == nullptr) {
        *err = QV264_ERR_STREAM;
        return nullptr;
    }
    AvcDecoder* d = new AvcDecoder;
    d->decoder.reset(decoder);
    gLiveDecoders++;
    *err = QV264_OK;
    return d;
}

int32_t qv264d_decode(void* dec, void* in, QVCMN_IMGB* img, void* status) {
    int32_t result = QV264_OK;
    if (enter("qv264d_decode", &result)) return result;
    AvcDecoder* d = static_cast<AvcDecoder*>(dec);
    const QV264D_BITSTREAM* bs = static_cast<const QV264D_BITSTREAM*>(in);
    QV264D_STATUS* st = static_cast<QV264D_STATUS*>(status);
    if (d == nullptr || bs == nullptr || img == nullptr || st == nullptr || bs->tag != QV264D_BITSTREAM_TAG ||
        bs->offset != 0 || bs->size <= 0 || bs->data == nullptr) {
        return QV264_ERR_INVALID_ARG;
    }
    const size_t size = static_cast<size_t>(bs->size);
    const int type = nalType(bs->data, size);
    // Refused before anything is stored, so a unit without a start code does not disturb the
    // pending ones.
    if (type < 0) return QV264_ERR_STREAM;
    d->pending.insert(d->pending.end(), bs->data, bs->data + size);
    // Types 1 to 5 carry slice data. A sequence of types 7, 8 and 5 therefore takes three calls:
    // the first two only store their unit and answer QV264_OK, and the third sends all three as
    // one packet.
    if (type < 1 || type > 5) {
        // No picture in this unit: it goes to the decoder with the next slice.
        if (d->pending.size() > kMaxPendingUnits) {
            // Everything collected is dropped, not just the last unit, so the decoder needs its
            // parameter sets again afterwards.
            d->pending.clear();
            return QV264_ERR_STREAM;
        }
        return QV264_OK;
    }
    std::vector<uint8_t> unit;
    // The swap empties pending whatever the decoder answers, so these units are not sent a second
    // time with the next picture.
    unit.swap(d->pending);
    status_t err = d->decoder->sendPacket(unit.data(), unit.size(), 0);
    const AVFrame* frame = nullptr;
    if (err == WOULD_BLOCK) {
        // Makes room by taking out the picture that is still inside; it is not reported to the
        // caller.
        d->decoder->receiveFrame(&frame);
        err = d->decoder->sendPacket(unit.data(), unit.size(), 0);
    }
    if (err != OK) return QV264_ERR_STREAM;
    err = d->decoder->receiveFrame(&frame);
    // The unit was accepted but gave no picture. st->picture is not written on this path, so the
    // caller must have cleared it to tell this from a decoded picture.
    if (err == WOULD_BLOCK) return QV264_OK;
    if (err != OK) return QV264_ERR_STREAM;
    if (!isYuv420Frame(frame)) return QV264_ERR_STREAM;
    const YuvPlanes planes = framePlanes(frame);
    const int32_t w = frameWidth(frame), h = frameHeight(frame);
    img->w[0] = w;
    // Chroma sizes round up, so an odd luma size keeps its last column or row: 1079 rows of luma
    // have 540 rows of chroma.
    img->w[1] = img->w[2] = (w + 1) / 2;
    img->h[0] = h;
    img->h[1] = img->h[2] = (h + 1) / 2;
    img->s[0] = static_cast<int32_t>(planes.yStride);
    img->s[1] = img->s[2] = static_cast<int32_t>(planes.chromaStride);
    // These point into the decoder's own frame; nothing is copied. The caller must finish reading
    // before it uses or deletes this handle again.
    img->a[0] = planes.y;
    img->a[1] = planes.u;
    img->a[2] = planes.v;
    st->picture = 1;
    st->width = w;
    st->height = h;
    return QV264_OK;
}

int32_t qv264d_delete(void* dec) {
    int32_t result = QV264_OK;
    if (enter("qv264d_delete", &result)) return result;
    AvcDecoder* d = static_cast<AvcDecoder*>(dec);
    if (d == nullptr) return QV264_ERR_INVALID_ARG;
    // Also frees the pending units, so anything still waiting for a slice is never decoded.
    delete d;
    gLiveDecoders--;
    return QV264_OK;
}
