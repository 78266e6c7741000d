/* The maker's closed software decoders (AAC: qvaac/qvaacd, H.264: qv264/qv264d), as the host offers
 * them: a C interface over libavcodec with the records laid out byte for byte as the callers fill them.
 *
 * AAC (AAC-LC only): one raw access unit per qvaacd_decode call, decoded into interleaved signed 16-bit
 * PCM in the caller's buffer (32768 bytes are assumed). The stream must decode at the rate and channel
 * count of the creation descriptor; a stream that does not (HE-AAC doubles its rate) answers
 * QVAAC_ERR_STREAM like a corrupt one.
 * H.264: one NAL unit per qv264d_decode call, starting with the start code 00 00 01 (a trailing zero of
 * the next 4-byte start code is allowed). Parameter sets, SEI and other non-picture units give no
 * picture; the call with the slice of a single-slice picture returns it at once in the image record
 * (its planes stay valid until the next call on that decoder). No reordering: pictures come out in
 * decoding order, so B-frame and multi-slice streams are outside this decoder.
 *
 * Every function is safe to call from any thread for different handles; one handle is used by one
 * thread at a time. */
#ifndef RAVLO_PLATFORM_VENDOR_QVDECODERS_H
#define RAVLO_PLATFORM_VENDOR_QVDECODERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- Results. */
#define QVAAC_OK 0
#define QVAAC_ERR_INVALID_ARG (-1)   /* a record holds what the decoder does not accept */
#define QVAAC_ERR_STREAM (-2)        /* corrupt or unsupported stream; no output */
#define QVAAC_ERR_NOT_SUFF_BS (-9)   /* more data needed: the unit is consumed, no output */

#define QV264_OK 0
#define QV264_ERR_INVALID_ARG (-1)
#define QV264_ERR_STREAM (-2)

/* --- Fixed values the callers put into the records. */
#define QVAACD_BITSTREAM_RAW 1       /* QVAACD_INIT_DSC.bitstreamFormat */
#define QVAACD_PCM_INTERLEAVED 2     /* QVAACD_INIT_DSC.pcmLayout */
#define QVAACD_BITSTREAM_TAG 306     /* QVAACD_BITSTREAM.tag */
#define QV264D_MODE_FRAME 1          /* QV264D_CREATE_PARAM.mode */
#define QV264D_BITSTREAM_TAG 104     /* QV264D_BITSTREAM.tag */
#define QVAACD_MAX_PCM_BYTES 32768

/* AAC creation descriptor (32 bytes). */
typedef struct QVAACD_INIT_DSC {
    int32_t bitstreamFormat; /* +0  QVAACD_BITSTREAM_RAW */
    int32_t reserved0;       /* +4  0 */
    int32_t pcmLayout;       /* +8  QVAACD_PCM_INTERLEAVED */
    int32_t reserved1;       /* +12 0 */
    int32_t reserved2;       /* +16 0 */
    int32_t sampleRate;      /* +20 */
    int32_t channels;        /* +24 */
    int32_t reserved3;       /* +28 0 */
} QVAACD_INIT_DSC;

/* AAC input descriptor (96 bytes). */
typedef struct QVAACD_BITSTREAM {
    const uint8_t* data;     /* +0  the access unit's first byte */
    uint8_t reserved0[8];    /* +8 */
    int32_t size;            /* +16 byte count */
    int32_t offset;          /* +20 0 */
    int32_t tag;             /* +24 QVAACD_BITSTREAM_TAG */
    uint8_t reserved1[68];   /* +28 */
} QVAACD_BITSTREAM;

/* AAC output descriptor (272 bytes). */
typedef struct QVAACD_PCM {
    uint8_t reserved0[32];   /* +0 */
    int32_t bytes;           /* +32 bytes produced (written by the decoder) */
    uint8_t reserved1[28];   /* +36 */
    uint8_t* buffer;         /* +64 the output buffer (QVAACD_MAX_PCM_BYTES) */
    uint8_t reserved2[200];  /* +72 */
} QVAACD_PCM;

/* AAC status (32 bytes), written by every successful qvaacd_decode. */
typedef struct QVAACD_STATUS {
    int32_t frameDecoded;    /* +0  1 when a frame was produced */
    int32_t reserved0[3];    /* +4 */
    int32_t nch;             /* +16 channels */
    int32_t bits;            /* +20 bits per sample (16) */
    int32_t hz;              /* +24 sampling rate */
    int32_t reserved1;       /* +28 */
} QVAACD_STATUS;

/* H.264 input descriptor (96 bytes). */
typedef struct QV264D_BITSTREAM {
    const uint8_t* data;     /* +0  the NAL unit's first byte (its start code) */
    uint8_t reserved0[8];    /* +8 */
    int32_t size;            /* +16 byte count */
    int32_t offset;          /* +20 0 */
    int32_t tag;             /* +24 QV264D_BITSTREAM_TAG */
    uint8_t reserved1[68];   /* +28 */
} QV264D_BITSTREAM;

/* A decoded picture (208 bytes, read by the caller): planes Y, U, V. */
typedef struct QVCMN_IMGB {
    int32_t w[3];            /* +0  bytes per row */
    int32_t reserved0;       /* +12 */
    int32_t h[3];            /* +16 rows */
    int32_t reserved1;       /* +28 */
    int32_t s[3];            /* +32 source stride */
    int32_t reserved2[5];    /* +44 */
    void* a[3];              /* +64 plane pointers */
    uint8_t reserved3[120];  /* +88 */
} QVCMN_IMGB;

/* H.264 creation parameters (16 bytes). */
typedef struct QV264D_CREATE_PARAM {
    int32_t mode;            /* +0  QV264D_MODE_FRAME */
    int32_t reserved0;       /* +4  0 */
    int32_t threads;         /* +8  decoding threads (at least 1; the host decodes on the caller's thread) */
    int32_t reserved1;       /* +12 0 */
} QV264D_CREATE_PARAM;

/* H.264 status (64 bytes). */
typedef struct QV264D_STATUS {
    int32_t picture;         /* +0  non-zero when a picture was produced (the caller clears it) */
    int32_t width;           /* +4 */
    int32_t height;          /* +8 */
    uint8_t reserved[52];    /* +12 */
} QV264D_STATUS;

/* The H.264 caller's record (400 bytes). */
typedef struct QVOMX264D_SW_HANDLE {
    void* decoder;               /* +0   from qv264d_create */
    QV264D_BITSTREAM bitstream;  /* +8 */
    QVCMN_IMGB image;            /* +104 */
    QV264D_CREATE_PARAM param;   /* +312 */
    uint8_t reserved[8];         /* +328 */
    QV264D_STATUS status;        /* +336 */
} QVOMX264D_SW_HANDLE;

int32_t qvaac_init(void);
void qvaac_deinit(void);
/* A decoder for the descriptor's rate and channel count; null with *err < 0 when refused. */
void* qvaacd_create(void* initDsc, int32_t* err);
/* Configures the decoder with an AudioSpecificConfig. */
int32_t qvaacd_decode_asi(void* h, const uint8_t* asc, int32_t size);
/* in: QVAACD_BITSTREAM, out: QVAACD_PCM, status: QVAACD_STATUS. */
int32_t qvaacd_decode(void* h, void* in, void* out, void* status);
/* Forgets the stream state; the handle stays usable. */
int32_t qvaacd_reset(void* h);
int32_t qvaacd_delete(void* h);

int32_t qv264_init(void);
void qv264_deinit(void);
/* params: QV264D_CREATE_PARAM. Null with *err < 0 when refused. */
void* qv264d_create(void* params, int32_t* err);
/* in: QV264D_BITSTREAM, status: QV264D_STATUS. */
int32_t qv264d_decode(void* dec, void* in, QVCMN_IMGB* img, void* status);
int32_t qv264d_delete(void* dec);

#ifdef __cplusplus
}  /* extern "C" */

#include <string>
#include <vector>

namespace android {
namespace qvstandin {

/* Test seams. Every call of a qv* function, by name ("qvaacd_decode", ...), oldest first; the newest
 * 4096 are kept. */
std::vector<std::string> callLog();
void clearCallLog();
/* The next call of that function answers result and does nothing else (a create answers null and sets
 * *err = result). */
void failNextCall(const char* function, int32_t result);
/* Decoders created and not yet deleted. */
int liveDecoderCount();

}  // namespace qvstandin
}  // namespace android
#endif

#endif /* RAVLO_PLATFORM_VENDOR_QVDECODERS_H */
