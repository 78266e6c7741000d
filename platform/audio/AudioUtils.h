// Audio format helpers of the media framework: MIME types and AAC profiles to audio formats, and the
// offload decision for a track.
#pragma once

#include <cstdint>

#include <audio/AudioTypes.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class MetaData;

// "audio/mp4a-latm" -> AUDIO_FORMAT_AAC, "audio/mpeg" -> AUDIO_FORMAT_MP3, "audio/raw" ->
// AUDIO_FORMAT_PCM_16_BIT (case-insensitive); any other: BAD_VALUE, format unchanged.
status_t mapMimeToAudioFormat(audio_format_t& format, const char* mime);

// AAC audio object type to the AAC sub format (1 MAIN, 2 LC, 3 SSR, 4 LTP, 5 HE_V1, 6 SCALABLE,
// 17 ERLC, 23 LD, 29 HE_V2, 39 ELD); any other: plain AUDIO_FORMAT_AAC.
void mapAACProfileToAudioFormat(audio_format_t& format, uint64_t eAacProfile);

// True when the device can play this track compressed: offload is enabled on the virtual device
// (AudioDevice::setOffloadSupported, off by default) and the track's MIME type maps to a compressed
// format the device decodes (AAC, MP3).
bool canOffloadStream(const sp<MetaData>& meta, bool hasVideo, bool isStreaming, audio_stream_type_t streamType);
// The same decision from the MIME type alone.
bool canOffloadMime(const char* mime);

}  // namespace android
