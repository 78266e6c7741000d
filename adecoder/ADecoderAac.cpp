// Feeds AAC access units to a closed library and checks what comes back before it is handed on.
// createQvAacDecoder reads the track's configuration, compares it with the format's own fields and
// creates the library's handle; initDecoder uses it at the start and doDecode again after a
// corrupt frame. mQvAacHandle links these methods: it is null after a reset or a failed
// re-creation, and doDecode then refuses units. createOutputFormat has to come after initDecoder,
// because it publishes the members that the latter has read from the format.
#define LOG_TAG "ADecoderAac"

#include "adecoder/ADecoderAac.h"

#include <vendor/qvdecoders.h>

#include <log/log.h>

namespace android {

namespace {

// Bits of a byte string, most significant first; reads beyond the end fail.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool read(size_t pos, size_t count, uint32_t* value) const {
        // The result holds 32 bits, hence the first limit. A failed read leaves value as it was.
        if (count > 32 || pos + count > mSize * 8) {
            return false;
        }
        uint32_t v = 0;
        // Bits are numbered across bytes: in 12 10 hex, bits 0 to 4 are 00010, which gives 2, and
        // bits 5 to 8 are 0100, which gives 4.
        for (size_t i = pos; i < pos + count; ++i) {
            v = (v << 1) | ((mData[i / 8] >> (7 - i % 8)) & 1);
        }
        *value = v;
        return true;
    }

private:
    const uint8_t* mData;
    size_t mSize;
};

constexpr int32_t kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                    24000, 22050, 16000, 12000, 11025, 8000};

// Types above 30 arrive here already unescaped: 39 is stored as 31 in five bits and 7 in the next
// six.
bool isSupportedObjectType(uint32_t objectType) {
    switch (objectType) {
        case 2:   // AAC LC
        case 4:   // AAC LTP
        case 5:   // SBR
        case 23:  // ER AAC LD
        case 29:  // PS
        case 39:  // ER AAC ELD
            return true;
        default:
            return false;
    }
}

}  // namespace

ADecoderAac::ADecoderAac(const sp<AMessage>& format, const sp<AMessage>& notify) : ADecoder(format, notify) {
    mName = "QVAACD";
}

ADecoderAac::~ADecoderAac() {
    if (mQvAacHandle != nullptr) {
        deleteQvAacDecoder();
    }
}

status_t ADecoderAac::initDecoder() {
    const status_t err = createQvAacDecoder();
    // 0 means that setOutputBufferCount was not called; a count chosen by the owner is kept.
    if (mOutputBufferCount == 0) {
        mOutputBufferCount = kOutputBufferCount;
    }
    mOutputBufferSize = kOutputBufferSize;
    return err;
}

status_t ADecoderAac::createOutputFormat() {
    mOutputFormat->setInt32("sample-rate", mSampleRate);
    mOutputFormat->setInt32("channel-count", mChannelNum);
    mOutputFormat->setInt32("bits-format", mBitsFormat);
    return OK;
}

// The library's decoder is kept with the state it has; only the queue in ADecoder is emptied.
status_t ADecoderAac::flushDecoder() {
    return OK;
}

status_t ADecoderAac::resetDecoder() {
    deleteQvAacDecoder();
    return OK;
}

void ADecoderAac::deleteQvAacDecoder() {
    if (mQvAacHandle != nullptr) {
        qvaacd_delete(mQvAacHandle);
        mQvAacHandle = nullptr;
    }
    qvaac_deinit();
}

bool ADecoderAac::checkAacSpecificConfig(const uint8_t* data, size_t size, QVAACD_INIT_DSC* descriptor) const {
    if (data == nullptr || size < 2) {
        return false;
    }
    const BitReader bits(data, size);

    uint32_t objectType = 0;
    size_t pos = 5;
    bits.read(0, 5, &objectType);
    if (objectType == 31) {
        uint32_t escape;
        if (!bits.read(5, 6, &escape)) {
            return false;
        }
        objectType = 32 + escape;
        pos = 11;
    }
    if (!isSupportedObjectType(objectType)) {
        ALOGE("[%s] AacSpecificConfig this is unsupported profile in qvaacd. profile (%d) is not supported",
              mName.c_str(), objectType);
        ALOGE("[%s] AacSpecificConfig 0x (%02x %02x)", mName.c_str(), data[0], data[1]);
        return false;
    }

    uint32_t frequencyIndex;
    if (!bits.read(pos, 4, &frequencyIndex)) {
        return false;
    }
    pos += 4;

    uint32_t sampleRate = 0, channels = 0;
    // Five, four, 24 and four bits make 37, hence at least five bytes; with an escaped type the
    // reader's own limit asks for six.
    if (frequencyIndex == 15) {
        // An explicit 24-bit rate, then the channel configuration.
        if (size < 5 || !bits.read(pos, 24, &sampleRate) || !bits.read(pos + 24, 4, &channels)) {
            return false;
        }
    } else if (frequencyIndex < sizeof(kSampleRates) / sizeof(kSampleRates[0])) {
        sampleRate = kSampleRates[frequencyIndex];
        // For types up to 30 the channel field begins at bit 9, after five bits of type and four
        // of index. In 12 10 hex, bits 9 to 12 are 0010, so two channels.
        const bool read = objectType <= 30 ? bits.read(9, 4, &channels) : bits.read(16, 3, &channels);
        if (!read) {
            return false;
        }
        if (size >= 5 && channels == 0) {
            // Channels given by a program configuration element: its number of front channel elements.
            bits.read(26, 4, &channels);
        }
    } else {
        return false;
    }

    descriptor->sampleRate = static_cast<int32_t>(sampleRate);
    descriptor->channels = static_cast<int32_t>(channels);
    return true;
}

status_t ADecoderAac::createQvAacDecoder() {
    sp<ABuffer> csd;
    if (!mInputFormat->findBuffer("csd-0", &csd) || csd == nullptr) {
        ALOGW("[%s] can't find csd buffer", mName.c_str());
        return UNKNOWN_ERROR;
    }
    if (csd->size() == 0) {
        ALOGW("csd size is 0");
        return UNKNOWN_ERROR;
    }

    QVAACD_INIT_DSC descriptor{};
    if (!checkAacSpecificConfig(csd->data(), csd->size(), &descriptor)) {
        return UNKNOWN_ERROR;
    }

    // A field missing from the format leaves its member as it is, at first 44100 Hz, two channels
    // and 16 bits.
    mInputFormat->findInt32("sample-rate", &mSampleRate);
    mInputFormat->findInt32("channel-count", &mChannelNum);
    mInputFormat->findInt32("bits-format", &mBitsFormat);
    int32_t isAdts;
    if (mInputFormat->findInt32("is-adts", &isAdts)) {
        mIsAdts = isAdts != 0;
    }
    // The configuration and the format must agree: 12 10 hex passes with 44100 and 2, but not with
    // 48000.
    if (mSampleRate != descriptor.sampleRate || mChannelNum != descriptor.channels) {
        ALOGE("[%s] handleAacCodecSpecificData sampleRate and channelnum information are different", mName.c_str());
        return UNKNOWN_ERROR;
    }

    qvaac_init();
    descriptor.bitstreamFormat = QVAACD_BITSTREAM_RAW;
    descriptor.reserved0 = 0;
    descriptor.pcmLayout = QVAACD_PCM_INTERLEAVED;
    descriptor.reserved1 = 0;
    descriptor.reserved2 = 0;
    descriptor.reserved3 = 0;
    if (mBitsFormat != 16) {
        ALOGE("[%s] only 16-bit output is supported, bits-format (%d)", mName.c_str(), mBitsFormat);
        return UNKNOWN_ERROR;
    }

    int32_t err = 0;
    void* handle = qvaacd_create(&descriptor, &err);
    if (handle == nullptr || err != 0) {
        ALOGE("[%s] failed to qvaacd_create()", mName.c_str());
        if (handle != nullptr) {
            qvaacd_delete(handle);
        }
        return UNKNOWN_ERROR;
    }
    mQvAacHandle = handle;
    qvaacd_decode_asi(mQvAacHandle, csd->data(), static_cast<int32_t>(csd->size()));
    return OK;
}

status_t ADecoderAac::doDecode(const sp<ABuffer>& in, const sp<MediaCodecBuffer>& out) {
    const uint8_t* data = in->data();
    size_t size = in->size();

    if (mIsAdts && size > 0) {
        if (data[0] != 0xFF) {
            ALOGW("[%s] can't find adtsHeader", mName.c_str());
            return UNKNOWN_ERROR;
        }
        // 9 bytes with a CRC (protection absent = 0), else 7.
        const size_t header = (size > 1 && (data[1] & 0x01) == 0) ? 9 : 7;
        // FF F1 starts a seven-byte header and FF F0 a nine-byte one. A unit with nothing behind
        // its header is treated as empty.
        if (size <= header) {
            size = 0;
        } else {
            data += header;
            size -= header;
        }
    }
    if (size == 0) {
        ALOGW("[%s] inputBuffer size is zero", mName.c_str());
        // No error: the unit is used up and, as the range is still empty, ADecoder sends no output
        // for it.
        return OK;
    }
    // Happens after a failed re-creation; further non-empty units are then errors until the
    // decoder is reset and initialised again.
    if (mQvAacHandle == nullptr) {
        return UNKNOWN_ERROR;
    }
    // The library writes up to a whole output buffer and knows no capacity.
    if (out->capacity() < kOutputBufferSize) {
        ALOGE("[%s] output buffer of %zu bytes is too small", mName.c_str(), out->capacity());
        return UNKNOWN_ERROR;
    }

    QVAACD_BITSTREAM input{};
    QVAACD_PCM output{};
    QVAACD_STATUS status{};
    input.data = data;
    input.size = static_cast<int32_t>(size);
    input.offset = 0;
    input.tag = QVAACD_BITSTREAM_TAG;
    output.buffer = out->base();

    const int32_t result = qvaacd_decode(mQvAacHandle, &input, &output, &status);
    if (result == QVAAC_ERR_NOT_SUFF_BS) {
        ALOGI("[%s] failed to qvaacd_decode err (QVAAC_ERR_NOT_SUFF_BS)", mName.c_str());
        // Too little data in the unit is not an error either; nothing is kept here to join it with
        // the next one.
        return OK;
    }
    if (result != QVAAC_OK) {
        uint8_t head[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < 4 && i < size; ++i) {
            head[i] = data[i];
        }
        ALOGE("[%s] StreamCorrupt, failed to qvaacd_decode() err (%d), in data 0x (%02x %02x %02x %02x), length (%d)",
              mName.c_str(), result, head[0], head[1], head[2], head[3], static_cast<int32_t>(size));
        // A new decoder from the configuration; the old one goes first.
        qvaacd_reset(mQvAacHandle);
        deleteQvAacDecoder();
        // If this succeeds, only the corrupt frame is lost and the owner sees no error. If it
        // fails, the error goes to ADecoder and the handle stays null.
        return createQvAacDecoder();
    }

    // The output format was published with the configured values, so PCM of another shape would be
    // misread by the owner.
    if (status.hz != mSampleRate || status.nch != mChannelNum || status.bits != mBitsFormat) {
        ALOGE("[%s] decoded %d Hz, %d channels, %d bits; configured %d Hz, %d channels, %d bits", mName.c_str(),
              status.hz, status.nch, status.bits, mSampleRate, mChannelNum, mBitsFormat);
        return UNKNOWN_ERROR;
    }
    if (status.frameDecoded == 1) {
        if (output.bytes < 0 || static_cast<size_t>(output.bytes) > out->capacity()) {
            ALOGE("[%s] decoder reports %d bytes for a buffer of %zu", mName.c_str(), output.bytes, out->capacity());
            return UNKNOWN_ERROR;
        }
        out->setRange(0, static_cast<size_t>(output.bytes));
    }
    return OK;
}

}  // namespace android
