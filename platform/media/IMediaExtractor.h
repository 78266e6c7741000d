// IMediaExtractor: the tracks and the file-level metadata of a media file.
#pragma once

#include <cstddef>
#include <cstdint>

#include <media/IMediaSource.h>
#include <media/MetaData.h>
#include <utils/RefBase.h>

namespace android {

struct IMediaExtractor : public RefBase {
    virtual size_t countTracks() = 0;
    // A new, independent source on every call; null for an index out of range.
    virtual sp<IMediaSource> getTrack(size_t index) = 0;
    // Fresh copies (callers may change them); null for an index out of range / data not recognised.
    virtual sp<MetaData> getTrackMetaData(size_t index, uint32_t flags = 0) = 0;
    virtual sp<MetaData> getMetaData() = 0;

protected:
    IMediaExtractor() = default;
    ~IMediaExtractor() override = default;
};

}  // namespace android
