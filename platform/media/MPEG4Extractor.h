// MPEG4Extractor: our own parser of ISO base media files (MP4) as recordings hold them.
//
// Reads ftyp/moov (before or after mdat), every trak with tkhd, edts/elst, mdia/mdhd/hdlr and the
// sample table (stsd with avc1/avc3+avcC, hvc1/hev1+hvcC, mp4a+esds; stts, ctts, stss, stsc,
// stsz/stz2, stco/co64), and the vendor keys 'smrd', 'saut', 'srmd' from moov/udta. Unknown boxes
// are skipped. The file is parsed once, in the constructor; tracks that cannot be played (unknown
// codec, broken tables, zero timescale, no samples) are left out with a warning.
//
// Over data that is not MP4, or an MP4 without a readable moov: no track and null file metadata.
// Nothing is sized by what the file claims beyond what the file holds: moov is read into memory only
// up to kMaxMoovSize, sample counts are bounded by the file size and kMaxSampleCount.
#pragma once

#include <functional>
#include <vector>

#include <media/DataSource.h>
#include <media/MediaExtractor.h>

namespace android {

struct MPEG4Track;

class MPEG4Extractor : public MediaExtractor {
public:
    static constexpr size_t kMaxMoovSize = 64 * 1024 * 1024;
    static constexpr size_t kMaxSampleCount = 1 << 24;

    explicit MPEG4Extractor(const sp<DataSource>& source);

    // OK once a moov with at least one track was read; else why not.
    status_t initCheck() const { return mInitCheck; }

    size_t countTracks() override;
    sp<IMediaSource> getTrack(size_t index) override;
    sp<MetaData> getTrackMetaData(size_t index, uint32_t flags = 0) override;
    sp<MetaData> getMetaData() override;

    // Test seam: when set, what getTrackMetaData (a copy) and getTrack answer for a track goes through
    // the hook first, with the other pointer null; the hook may change or clear it. Off by default.
    typedef std::function<void(size_t index, sp<MetaData>* meta, sp<IMediaSource>* source)> TrackHook;
    static void SetTrackHookForTest(TrackHook hook);

protected:
    ~MPEG4Extractor() override;

private:
    const sp<DataSource> mDataSource;
    status_t mInitCheck = NO_INIT;
    std::vector<sp<MPEG4Track>> mTracks;
    sp<MetaData> mFileMeta;  // null when nothing was recognised

    status_t parse();
};

}  // namespace android
