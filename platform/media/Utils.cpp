// Converts a track's metadata into a new message in one pass: the mime type first, then size,
// times, plain integers and last the codec configuration. The two box parsers walk their record
// through a ByteReader, and appendNal reframes each length-prefixed unit behind a start code into
// a byte vector that toBuffer copies into an ABuffer. The caller's pointer is assigned only after
// every step has succeeded.
#define LOG_TAG "MediaUtils"
#include <media/Utils.h>

#include <strings.h>

#include <vector>

#include <foundation/ABuffer.h>
#include <log/log.h>
#include <media/ByteReader.h>

namespace android {

namespace {

void appendNal(std::vector<uint8_t>* out, const uint8_t* nal, size_t size) {
    // The start code replaces the 16-bit length the unit had in its box, so a 10-byte unit takes
    // 14 bytes in *out.
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    out->insert(out->end(), kStartCode, kStartCode + 4);
    out->insert(out->end(), nal, nal + size);
}

sp<ABuffer> toBuffer(const std::vector<uint8_t>& bytes) {
    sp<ABuffer> buffer = new ABuffer(bytes.size());
    // An empty vector may have a null data(), which memcpy must not be given.
    if (!bytes.empty()) memcpy(buffer->data(), bytes.data(), bytes.size());
    return buffer;
}

// avcC: SPS units into *sps, PPS units into *pps, in Annex B form.
bool parseAvcc(ByteReader r, std::vector<uint8_t>* sps, std::vector<uint8_t>* pps) {
    uint8_t version, count;
    // Only version 1 is read. The four bytes skipped are profile, compatibility, level and the NAL
    // length size.
    if (!r.u8(&version) || version != 1 || !r.skip(4) || !r.u8(&count)) return false;
    for (int list = 0; list < 2; ++list) {
        std::vector<uint8_t>* out = list == 0 ? sps : pps;
        // The PPS count sits behind the last SPS, so it can be read only once the first pass has
        // consumed that list.
        if (list == 1 && !r.u8(&count)) return false;
        // The SPS count shares its byte with three reserved bits: 0xe1 means one unit. The PPS
        // count uses the whole byte.
        const int n = list == 0 ? (count & 0x1f) : count;
        for (int i = 0; i < n; ++i) {
            uint16_t length;
            ByteReader nal;
            if (!r.u16(&length) || !r.sub(length, &nal)) return false;
            appendNal(out, nal.current(), nal.remaining());
        }
    }
    // Each list fills its own csd buffer, so a record lacking either one is refused.
    return !sps->empty() && !pps->empty();
}

// hvcC: every parameter-set unit, in Annex B form.
bool parseHvcc(ByteReader r, std::vector<uint8_t>* out) {
    uint8_t arrays;
    // The 22 bytes of fixed fields before the array count are not needed here.
    if (!r.skip(22) || !r.u8(&arrays)) return false;
    for (uint8_t a = 0; a < arrays; ++a) {
        uint16_t n;
        // The skipped byte carries the array's unit type; units of all types go to *out in the
        // order stored.
        if (!r.skip(1) || !r.u16(&n)) return false;
        for (uint16_t i = 0; i < n; ++i) {
            uint16_t length;
            ByteReader nal;
            if (!r.u16(&length) || !r.sub(length, &nal)) return false;
            appendNal(out, nal.current(), nal.remaining());
        }
    }
    return !out->empty();
}

}  // namespace

status_t convertMetaDataToMessage(const sp<MetaData>& meta, sp<AMessage>* format) {
    const char* mime;
    if (meta == nullptr || format == nullptr || !meta->findCString(kKeyMIMEType, &mime)) {
        ALOGE("convertMetaDataToMessage: no mime");
        return BAD_VALUE;
    }
    sp<AMessage> msg = new AMessage;
    msg->setString("mime", mime);

    const bool isVideo = strncasecmp(mime, "video/", 6) == 0;
    int32_t width, height;
    // Width and height are set only as a pair. A track that is not video may lack them and goes on
    // without either.
    if (meta->findInt32(kKeyWidth, &width) && meta->findInt32(kKeyHeight, &height)) {
        msg->setInt32("width", width);
        msg->setInt32("height", height);
    } else if (isVideo) {
        ALOGE("convertMetaDataToMessage: video track %s without a size", mime);
        return BAD_VALUE;
    }

    int64_t durationUs;
    if (meta->findInt64(kKeyDuration, &durationUs)) msg->setInt64("durationUs", durationUs);
    // Host key: where an audio track's sound starts, for the codec's cut of the encoder delay.
    int64_t editDelayUs;
    if (meta->findInt64(kKeyEditDelayUs, &editDelayUs)) msg->setInt64("edit-delay-us", editDelayUs);

    static const struct {
        uint32_t key;
        const char* name;
    } kInt32Keys[] = {
            {kKeyRotation, "rotation-degrees"},   {kKeySARWidth, "sar-width"},
            {kKeySARHeight, "sar-height"},        {kKeyFrameRate, "frame-rate"},
            {kKeySampleRate, "sample-rate"},      {kKeyChannelCount, "channel-count"},
            {kKeyChannelMask, "channel-mask"},    {kKeyBitRate, "bitrate"},
            {kKeyMaxInputSize, "max-input-size"}, {kKeyAACProfile, "aac-profile"},
            {kKeyEncoderDelay, "encoder-delay"},  {kKeyEncoderPadding, "encoder-padding"},
    };
    for (const auto& k : kInt32Keys) {
        int32_t value;
        // The lookup's result guards value, which stays uninitialised when the key is absent.
        if (meta->findInt32(k.key, &value)) msg->setInt32(k.name, value);
    }

    uint32_t type;
    const void* data;
    size_t size;
    // The first configuration found wins, in the order avcC, hvcC, AudioSpecificConfig. A
    // malformed one ends the conversion rather than trying the next.
    if (meta->findData(kKeyAVCC, &type, &data, &size)) {
        std::vector<uint8_t> sps, pps;
        if (!parseAvcc(ByteReader(static_cast<const uint8_t*>(data), size), &sps, &pps)) {
            ALOGE("convertMetaDataToMessage: malformed avcC");
            return BAD_VALUE;
        }
        msg->setBuffer("csd-0", toBuffer(sps));
        msg->setBuffer("csd-1", toBuffer(pps));
    } else if (meta->findData(kKeyHVCC, &type, &data, &size)) {
        std::vector<uint8_t> units;
        if (!parseHvcc(ByteReader(static_cast<const uint8_t*>(data), size), &units)) {
            ALOGE("convertMetaDataToMessage: malformed hvcC");
            return BAD_VALUE;
        }
        msg->setBuffer("csd-0", toBuffer(units));
    } else if (meta->findData(kKeyAudioSpecificConfig, &type, &data, &size)) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        // These bytes are copied as they are, without parsing or a start code.
        msg->setBuffer("csd-0", toBuffer(std::vector<uint8_t>(bytes, bytes + size)));
    }
    *format = msg;
    return OK;
}

}  // namespace android
