// Conversion of track metadata into the format message that codecs, generators and renderers read.
#pragma once

#include <foundation/AMessage.h>
#include <media/MetaData.h>

namespace android {

// Fills *format with "mime", "durationUs", "width"/"height", "rotation-degrees", "sar-width"/
// "sar-height", "frame-rate", "sample-rate", "channel-count", "channel-mask", "bitrate",
// "max-input-size", "aac-profile", "encoder-delay", "encoder-padding", the host key "edit-delay-us"
// (int64, the track's empty-edit delay, when it has one) and the codec configuration:
// "csd-0"/"csd-1" (AVC: SPS and PPS, each behind 00 00 00 01; HEVC: "csd-0" with VPS, SPS and PPS;
// AAC: "csd-0" the AudioSpecificConfig). Keys absent from meta are absent from the message.
// BAD_VALUE (and *format untouched) without "mime", for a video track without a size, or for a codec
// configuration that cannot be read.
status_t convertMetaDataToMessage(const sp<MetaData>& meta, sp<AMessage>* format);

}  // namespace android
