// Audio types and constants of the platform: streams, formats, channel masks, output flags, sessions,
// attributes and the offload description handed to a compressed-offload track.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace android {

// Defines the value sets and plain structs that describe an audio stream, with small inline
// helpers to test and convert them. Formats and channel masks are bare uint32_t typedefs beside
// unnamed enums, so values combine with bit operations and the compiler does not check that a
// value belongs to its set. The helpers do such checks: a count becomes a mask, a mask is
// validated and can be counted again. The offload struct has a fixed binary layout that assertions
// guard, with AUDIO_INFO_INITIALIZER as its starting point.
typedef int32_t audio_io_handle_t;

// --- Stream types.
typedef enum {
    // Lies outside the real streams 0 to 10, so it must not be used as an array index.
    AUDIO_STREAM_DEFAULT = -1,
    AUDIO_STREAM_VOICE_CALL = 0,
    AUDIO_STREAM_SYSTEM = 1,
    AUDIO_STREAM_RING = 2,
    AUDIO_STREAM_MUSIC = 3,
    AUDIO_STREAM_ALARM = 4,
    AUDIO_STREAM_NOTIFICATION = 5,
    AUDIO_STREAM_BLUETOOTH_SCO = 6,
    AUDIO_STREAM_ENFORCED_AUDIBLE = 7,
    AUDIO_STREAM_DTMF = 8,
    AUDIO_STREAM_TTS = 9,
    AUDIO_STREAM_ACCESSIBILITY = 10,
    AUDIO_STREAM_CNT = 11,
} audio_stream_type_t;

// --- Formats: the main format in the top byte, a sub format (PCM sample type, AAC profile) below.
typedef uint32_t audio_format_t;
// PCM has main value 0, so a PCM format is just its sub value: PCM_16_BIT is 0x00000001. For AAC
// both parts show: AAC_LC is 0x04000000 | 0x2 = 0x04000002. Masking with AUDIO_FORMAT_MAIN_MASK
// gives the codec back whatever the profile.
enum : uint32_t {
    AUDIO_FORMAT_INVALID = 0xFFFFFFFFu,
    AUDIO_FORMAT_DEFAULT = 0,
    AUDIO_FORMAT_PCM = 0x00000000u,
    AUDIO_FORMAT_MP3 = 0x01000000u,
    AUDIO_FORMAT_AMR_NB = 0x02000000u,
    AUDIO_FORMAT_AMR_WB = 0x03000000u,
    AUDIO_FORMAT_AAC = 0x04000000u,
    AUDIO_FORMAT_VORBIS = 0x07000000u,
    AUDIO_FORMAT_OPUS = 0x08000000u,
    AUDIO_FORMAT_MAIN_MASK = 0xFF000000u,
    AUDIO_FORMAT_SUB_MASK = 0x00FFFFFFu,

    // The PCM sub values are plain numbers, not flags: 0x3 is 32 bit and not a mix of 0x1 and 0x2.
    // Compare them whole.
    AUDIO_FORMAT_PCM_16_BIT = AUDIO_FORMAT_PCM | 0x1u,
    AUDIO_FORMAT_PCM_8_BIT = AUDIO_FORMAT_PCM | 0x2u,
    AUDIO_FORMAT_PCM_32_BIT = AUDIO_FORMAT_PCM | 0x3u,
    AUDIO_FORMAT_PCM_8_24_BIT = AUDIO_FORMAT_PCM | 0x4u,
    AUDIO_FORMAT_PCM_FLOAT = AUDIO_FORMAT_PCM | 0x5u,
    AUDIO_FORMAT_PCM_24_BIT_PACKED = AUDIO_FORMAT_PCM | 0x6u,

    // Each AAC profile has a bit of its own, unlike the PCM sub values. These bare sub values
    // carry no codec; on their own their main byte is 0, which reads as PCM.
    AUDIO_FORMAT_AAC_SUB_MAIN = 0x1u,
    AUDIO_FORMAT_AAC_SUB_LC = 0x2u,
    AUDIO_FORMAT_AAC_SUB_SSR = 0x4u,
    AUDIO_FORMAT_AAC_SUB_LTP = 0x8u,
    AUDIO_FORMAT_AAC_SUB_HE_V1 = 0x10u,
    AUDIO_FORMAT_AAC_SUB_SCALABLE = 0x20u,
    AUDIO_FORMAT_AAC_SUB_ERLC = 0x40u,
    AUDIO_FORMAT_AAC_SUB_LD = 0x80u,
    AUDIO_FORMAT_AAC_SUB_HE_V2 = 0x100u,
    AUDIO_FORMAT_AAC_SUB_ELD = 0x200u,

    AUDIO_FORMAT_AAC_MAIN = AUDIO_FORMAT_AAC | AUDIO_FORMAT_AAC_SUB_MAIN,
    AUDIO_FORMAT_AAC_LC = AUDIO_FORMAT_AAC | AUDIO_FORMAT_AAC_SUB_LC,
    AUDIO_FORMAT_AAC_SSR = AUDIO_FORMAT_AAC | AUDIO_FORMAT_AAC_SUB_SSR,
    AUDIO_FORMAT_AAC_LTP = AUDIO_FORMAT_AAC | AUDIO_FORMAT_AAC_SUB_LTP,
    AUDIO_FORMAT_AAC_HE_V1 = AUDIO_FORMAT_AAC | AUDIO_FORMAT_AAC_SUB_HE_V1,
    AUDIO_FORMAT_AAC_SCALABLE = AUDIO_FORMAT_AAC | AUDIO_FORMAT_AAC_SUB_SCALABLE,
    AUDIO_FORMAT_AAC_ERLC = AUDIO_FORMAT_AAC | AUDIO_FORMAT_AAC_SUB_ERLC,
    AUDIO_FORMAT_AAC_LD = AUDIO_FORMAT_AAC | AUDIO_FORMAT_AAC_SUB_LD,
    AUDIO_FORMAT_AAC_HE_V2 = AUDIO_FORMAT_AAC | AUDIO_FORMAT_AAC_SUB_HE_V2,
    AUDIO_FORMAT_AAC_ELD = AUDIO_FORMAT_AAC | AUDIO_FORMAT_AAC_SUB_ELD,
};

// The main byte alone is not enough, because AUDIO_FORMAT_DEFAULT also has main byte 0; the second
// test keeps an unset format out. AUDIO_FORMAT_INVALID fails the first test, since its main byte
// is 0xFF.
static inline bool audio_is_linear_pcm(audio_format_t format) {
    return (format & AUDIO_FORMAT_MAIN_MASK) == AUDIO_FORMAT_PCM && format != AUDIO_FORMAT_DEFAULT;
}

// Bytes per sample of a linear PCM format; 0 for anything else.
static inline size_t audio_bytes_per_sample(audio_format_t format) {
    switch (format) {
        case AUDIO_FORMAT_PCM_8_BIT: return 1;
        case AUDIO_FORMAT_PCM_16_BIT: return 2;
        case AUDIO_FORMAT_PCM_24_BIT_PACKED: return 3;
        case AUDIO_FORMAT_PCM_32_BIT:
        case AUDIO_FORMAT_PCM_8_24_BIT:
        case AUDIO_FORMAT_PCM_FLOAT: return 4;
        // AUDIO_FORMAT_DEFAULT and the compressed formats land here, so check for 0 before
        // dividing by the result.
        default: return 0;
    }
}

// --- Channel masks (output positions).
typedef uint32_t audio_channel_mask_t;
enum : uint32_t {
    AUDIO_CHANNEL_NONE = 0x0u,
    // Uses the two top bits, both outside AUDIO_CHANNEL_OUT_ALL, so audio_is_output_channel()
    // refuses it.
    AUDIO_CHANNEL_INVALID = 0xC0000000u,

    AUDIO_CHANNEL_OUT_FRONT_LEFT = 0x1u,
    AUDIO_CHANNEL_OUT_FRONT_RIGHT = 0x2u,
    AUDIO_CHANNEL_OUT_FRONT_CENTER = 0x4u,
    AUDIO_CHANNEL_OUT_LOW_FREQUENCY = 0x8u,
    AUDIO_CHANNEL_OUT_BACK_LEFT = 0x10u,
    AUDIO_CHANNEL_OUT_BACK_RIGHT = 0x20u,
    AUDIO_CHANNEL_OUT_FRONT_LEFT_OF_CENTER = 0x40u,
    AUDIO_CHANNEL_OUT_FRONT_RIGHT_OF_CENTER = 0x80u,
    AUDIO_CHANNEL_OUT_BACK_CENTER = 0x100u,
    AUDIO_CHANNEL_OUT_SIDE_LEFT = 0x200u,
    AUDIO_CHANNEL_OUT_SIDE_RIGHT = 0x400u,
    AUDIO_CHANNEL_OUT_ALL = 0x3FFFFu,

    AUDIO_CHANNEL_OUT_MONO = AUDIO_CHANNEL_OUT_FRONT_LEFT,
    AUDIO_CHANNEL_OUT_STEREO = AUDIO_CHANNEL_OUT_FRONT_LEFT | AUDIO_CHANNEL_OUT_FRONT_RIGHT,
    AUDIO_CHANNEL_OUT_QUAD = AUDIO_CHANNEL_OUT_STEREO | AUDIO_CHANNEL_OUT_BACK_LEFT | AUDIO_CHANNEL_OUT_BACK_RIGHT,
    // Works out to 0x3F: quad 0x33 plus centre 0x4 and low frequency 0x8.
    AUDIO_CHANNEL_OUT_5POINT1 = AUDIO_CHANNEL_OUT_QUAD | AUDIO_CHANNEL_OUT_FRONT_CENTER |
                                AUDIO_CHANNEL_OUT_LOW_FREQUENCY,
    AUDIO_CHANNEL_OUT_7POINT1 = AUDIO_CHANNEL_OUT_5POINT1 | AUDIO_CHANNEL_OUT_SIDE_LEFT |
                                AUDIO_CHANNEL_OUT_SIDE_RIGHT,
};

// The standard output mask for a channel count: 0 for 0, AUDIO_CHANNEL_INVALID above 8.
static inline audio_channel_mask_t audio_channel_out_mask_from_count(uint32_t channelCount) {
    switch (channelCount) {
        case 0: return AUDIO_CHANNEL_NONE;
        case 1: return AUDIO_CHANNEL_OUT_MONO;
        case 2: return AUDIO_CHANNEL_OUT_STEREO;
        case 3: return AUDIO_CHANNEL_OUT_STEREO | AUDIO_CHANNEL_OUT_FRONT_CENTER;
        case 4: return AUDIO_CHANNEL_OUT_QUAD;
        case 5: return AUDIO_CHANNEL_OUT_QUAD | AUDIO_CHANNEL_OUT_FRONT_CENTER;
        case 6: return AUDIO_CHANNEL_OUT_5POINT1;
        // Seven channels add a back centre to 5.1, giving 0x13F, so this mask is not a subset of
        // the 7.1 mask 0x63F.
        case 7: return AUDIO_CHANNEL_OUT_5POINT1 | AUDIO_CHANNEL_OUT_BACK_CENTER;
        case 8: return AUDIO_CHANNEL_OUT_7POINT1;
        default: return AUDIO_CHANNEL_INVALID;
    }
}

// A mask is a valid output mask when it names 1 to 8 known positions.
static inline bool audio_is_output_channel(audio_channel_mask_t mask) {
    if (mask == AUDIO_CHANNEL_NONE || (mask & ~AUDIO_CHANNEL_OUT_ALL) != 0) return false;
    // The 18 allowed bits could name more than 8 positions, so the count is checked too: 0x3FFFF
    // passes the line above and fails here.
    return __builtin_popcount(mask) <= 8;
}

static inline uint32_t audio_channel_count_from_out_mask(audio_channel_mask_t mask) {
    // Bits outside the output positions are dropped before counting, so AUDIO_CHANNEL_INVALID
    // gives 0 and stereo 0x3 gives 2. A caller that sizes frames by the result must allow for 0.
    return static_cast<uint32_t>(__builtin_popcount(mask & AUDIO_CHANNEL_OUT_ALL));
}

// --- Output flags.
typedef uint32_t audio_output_flags_t;
enum : uint32_t {
    AUDIO_OUTPUT_FLAG_NONE = 0x0u,
    AUDIO_OUTPUT_FLAG_DIRECT = 0x1u,
    AUDIO_OUTPUT_FLAG_PRIMARY = 0x2u,
    AUDIO_OUTPUT_FLAG_FAST = 0x4u,
    AUDIO_OUTPUT_FLAG_DEEP_BUFFER = 0x8u,
    AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD = 0x10u,
    AUDIO_OUTPUT_FLAG_NON_BLOCKING = 0x20u,
    AUDIO_OUTPUT_FLAG_HW_AV_SYNC = 0x40u,
};

// --- Sessions and unique ids. A unique id keeps its use in the low bits.
typedef int32_t audio_session_t;
typedef int32_t audio_unique_id_t;
enum : int32_t {
    AUDIO_SESSION_OUTPUT_STAGE = -1,
    // Three names share 0: output mix, allocate and none. The value cannot tell them apart, so its
    // meaning depends on where it is passed.
    AUDIO_SESSION_OUTPUT_MIX = 0,
    AUDIO_SESSION_ALLOCATE = 0,
    AUDIO_SESSION_NONE = 0,
};
typedef enum {
    AUDIO_UNIQUE_ID_USE_UNSPECIFIED = 0,
    AUDIO_UNIQUE_ID_USE_SESSION = 1,
    AUDIO_UNIQUE_ID_USE_MODULE = 2,
    AUDIO_UNIQUE_ID_USE_EFFECT = 3,
    AUDIO_UNIQUE_ID_USE_PATCH = 4,
    AUDIO_UNIQUE_ID_USE_OUTPUT = 5,
    AUDIO_UNIQUE_ID_USE_INPUT = 6,
    AUDIO_UNIQUE_ID_USE_CLIENT = 7,
    AUDIO_UNIQUE_ID_USE_MAX = 8,
} audio_unique_id_use_t;
// AUDIO_UNIQUE_ID_USE_MAX is 8, so the three low bits hold each use: an id of 29 has 29 & 7 = 5,
// an output. A ninth use would not fit the mask.
enum : int32_t { AUDIO_UNIQUE_ID_USE_MASK = 0x7, AUDIO_UNIQUE_ID_ALLOCATE = 0 };

static constexpr uid_t AUDIO_UID_INVALID = static_cast<uid_t>(-1);

// --- Attributes (the system passes none; only their shape is needed).
typedef enum {
    AUDIO_CONTENT_TYPE_UNKNOWN = 0,
    AUDIO_CONTENT_TYPE_SPEECH = 1,
    AUDIO_CONTENT_TYPE_MUSIC = 2,
    AUDIO_CONTENT_TYPE_MOVIE = 3,
    AUDIO_CONTENT_TYPE_SONIFICATION = 4,
} audio_content_type_t;

typedef enum {
    AUDIO_USAGE_UNKNOWN = 0,
    AUDIO_USAGE_MEDIA = 1,
} audio_usage_t;

typedef enum { AUDIO_SOURCE_DEFAULT = 0 } audio_source_t;
typedef uint32_t audio_flags_mask_t;

#define AUDIO_ATTRIBUTES_TAGS_MAX_SIZE 256

typedef struct {
    audio_content_type_t content_type;
    audio_usage_t usage;
    audio_source_t source;
    audio_flags_mask_t flags;
    char tags[AUDIO_ATTRIBUTES_TAGS_MAX_SIZE];
} audio_attributes_t;

// The platform's rule for attributes: every usage the host knows plays on the music stream.
static inline audio_stream_type_t audio_attributes_to_stream_type(const audio_attributes_t*) {
    // The argument is unnamed and not read, so the result is the same for a null pointer.
    return AUDIO_STREAM_MUSIC;
}

// --- Time stretching.
typedef int32_t AudioTimestretchStretchMode;
typedef int32_t AudioTimestretchFallbackMode;
enum : int32_t {
    AUDIO_TIMESTRETCH_STRETCH_DEFAULT = 0,
    AUDIO_TIMESTRETCH_STRETCH_SPEECH = 1,
};
enum : int32_t {
    AUDIO_TIMESTRETCH_FALLBACK_CUT_REPEAT = -1,
    AUDIO_TIMESTRETCH_FALLBACK_DEFAULT = 0,
    AUDIO_TIMESTRETCH_FALLBACK_MUTE = 1,
    AUDIO_TIMESTRETCH_FALLBACK_FAIL = 2,
};

// --- Compressed offload description (48 bytes, fixed layout).
#define AUDIO_MAKE_OFFLOAD_INFO_VERSION(maj, min) ((((maj) & 0xff) << 8) | ((min) & 0xff))
// Major goes in the high byte and minor in the low one: 0.1 becomes 0x0001, and 1.2 would be
// 0x0102.
#define AUDIO_OFFLOAD_INFO_VERSION_0_1 AUDIO_MAKE_OFFLOAD_INFO_VERSION(0, 1)
#define AUDIO_OFFLOAD_INFO_VERSION_CURRENT AUDIO_OFFLOAD_INFO_VERSION_0_1

// Field order and types fix the layout. After the two bools at 32 and 33 come two padding bytes,
// so bit_width starts at 36; the 8 byte duration_us sits at 24 with no gap before it.
typedef struct {
    uint16_t version;             // AUDIO_OFFLOAD_INFO_VERSION_CURRENT
    uint16_t size;                // sizeof(audio_offload_info_t)
    uint32_t sample_rate;
    audio_channel_mask_t channel_mask;
    audio_format_t format;
    audio_stream_type_t stream_type;
    uint32_t bit_rate;            // bits per second; 0 or 0xFFFFFFFF when unknown
    int64_t duration_us;          // -1 when unknown
    bool has_video;
    bool is_streaming;
    uint32_t bit_width;
    uint32_t offload_buffer_size;
    int32_t usage;
} audio_offload_info_t;

static_assert(sizeof(audio_offload_info_t) == 48, "offload info is 48 bytes");
static_assert(offsetof(audio_offload_info_t, sample_rate) == 4, "layout");
static_assert(offsetof(audio_offload_info_t, stream_type) == 16, "layout");
static_assert(offsetof(audio_offload_info_t, bit_rate) == 20, "layout");
static_assert(offsetof(audio_offload_info_t, duration_us) == 24, "layout");
static_assert(offsetof(audio_offload_info_t, has_video) == 32, "layout");
static_assert(offsetof(audio_offload_info_t, is_streaming) == 33, "layout");
static_assert(offsetof(audio_offload_info_t, bit_width) == 36, "layout");
static_assert(offsetof(audio_offload_info_t, offload_buffer_size) == 40, "layout");
static_assert(offsetof(audio_offload_info_t, usage) == 44, "layout");

// The values are positional, so they must follow the order of the fields. Zero is a real value for
// some of them: stream_type 0 is the voice call stream and duration_us 0 is not the unknown value
// -1, so a caller sets those itself.
static const audio_offload_info_t AUDIO_INFO_INITIALIZER = {
    /* version */ AUDIO_OFFLOAD_INFO_VERSION_CURRENT,
    /* size */ sizeof(audio_offload_info_t),
    /* sample_rate */ 0,
    /* channel_mask */ 0,
    /* format */ AUDIO_FORMAT_DEFAULT,
    /* stream_type */ AUDIO_STREAM_VOICE_CALL,
    /* bit_rate */ 0,
    /* duration_us */ 0,
    /* has_video */ false,
    /* is_streaming */ false,
    /* bit_width */ 16,
    /* offload_buffer_size */ 0,
    /* usage */ 0,
};

}  // namespace android
