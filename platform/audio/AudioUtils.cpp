// Maps MIME types and AAC object types to audio formats by searching small constant tables, and
// decides from the MIME type whether a track may be offloaded. canOffloadStream() pulls the type
// out of the metadata and hands it to canOffloadMime(), which uses mapMimeToAudioFormat() and then
// asks the device.
#define LOG_TAG "AudioUtils"

#include <audio/AudioUtils.h>

#include <strings.h>

#include <audio/AudioDevice.h>
#include <log/log.h>
#include <media/MetaData.h>

namespace android {

status_t mapMimeToAudioFormat(audio_format_t& format, const char* mime) {
    static const struct {
        const char* mime;
        audio_format_t format;
    } kTable[] = {
            {"audio/mp4a-latm", AUDIO_FORMAT_AAC},
            {"audio/mpeg", AUDIO_FORMAT_MP3},
            {"audio/raw", AUDIO_FORMAT_PCM_16_BIT},
    };
    if (mime == nullptr) return BAD_VALUE;
    for (const auto& entry : kTable) {
        if (strcasecmp(mime, entry.mime) == 0) {
            format = entry.format;
            return OK;
        }
    }
    return BAD_VALUE;
}

void mapAACProfileToAudioFormat(audio_format_t& format, uint64_t eAacProfile) {
    static const struct {
        uint64_t objectType;
        audio_format_t format;
    } kTable[] = {
            {1, AUDIO_FORMAT_AAC_MAIN},  {2, AUDIO_FORMAT_AAC_LC},     {3, AUDIO_FORMAT_AAC_SSR},
            {4, AUDIO_FORMAT_AAC_LTP},   {5, AUDIO_FORMAT_AAC_HE_V1},  {6, AUDIO_FORMAT_AAC_SCALABLE},
            {17, AUDIO_FORMAT_AAC_ERLC}, {23, AUDIO_FORMAT_AAC_LD},    {29, AUDIO_FORMAT_AAC_HE_V2},
            {39, AUDIO_FORMAT_AAC_ELD},
    };
    for (const auto& entry : kTable) {
        if (entry.objectType == eAacProfile) {
            format = entry.format;
            return;
        }
    }
    format = AUDIO_FORMAT_AAC;
}

bool canOffloadMime(const char* mime) {
    audio_format_t format = AUDIO_FORMAT_INVALID;
    // The table also holds audio/raw, which maps to 16 bit PCM; the second test refuses it, as
    // there is nothing to decode.
    if (mapMimeToAudioFormat(format, mime) != OK || audio_is_linear_pcm(format)) return false;
    return AudioDevice::offloadSupported();
}

// hasVideo, isStreaming and streamType go to the log line alone and do not affect the answer. Null
// metadata or metadata without a MIME type gives false.
bool canOffloadStream(const sp<MetaData>& meta, bool hasVideo, bool isStreaming, audio_stream_type_t streamType) {
    const char* mime = nullptr;
    if (meta == nullptr || !meta->findCString(kKeyMIMEType, &mime)) return false;
    const bool can = canOffloadMime(mime);
    ALOGV("canOffloadStream(%s, video %d, streaming %d, stream %d): %d", mime ? mime : "?", hasVideo, isStreaming,
          streamType, can);
    return can;
}

}  // namespace android
