// MPEG4Extractor: our own parser of ISO base media files (MP4) as recordings hold them.
//
// Reads ftyp/moov (before or after mdat), every trak with tkhd, edts/elst, mdia/mdhd/hdlr and the
// sample table (stsd with avc1/avc3+avcC, hvc1/hev1+hvcC, mp4a+esds; stts, ctts, stss, stsc,
// stsz/stz2, stco/co64), and the vendor keys 'smrd', 'saut', 'srmd' from moov/udta. Unknown boxes
// are skipped. The file is parsed once, in the constructor; tracks that cannot be played (unknown
// codec, broken tables, zero timescale, no samples) are left out with a warning. When that is the
// file's first video or first audio track (the ones the player plays) and it has samples, the file is
// refused whole (no track, initCheck ERROR_UNSUPPORTED) instead of being played in part.
//
// Fragmented files (moov/mvex): every moof after the moov is read at opening (mfhd, traf with tfhd,
// tfdt and trun; trex gives the defaults) and its samples join the track's table, so that seeks and
// backward play reach every fragment; sidx and mfra are not needed for that and are skipped. A track
// whose fragments the parser cannot follow (a second sample description, a broken trun) is left out
// whole (and the file refused, as above), never played in part.
//
// Over data that is not MP4, or an MP4 without a readable moov: no track and null file metadata.
// Nothing is sized by what the file claims beyond what the file holds: moov and each moof are read
// into memory only up to kMaxMoovSize, sample counts are bounded by the file size and kMaxSampleCount,
// and the sample tables of all tracks together hold at most kFixedSampleBudget samples plus one per
// kMetadataBytesPerSample bytes of moov and moof read (a uniform sample size or one long run in a few
// bytes cannot expand into gigabytes); a track beyond that is left out. So the memory an opening
// takes is at most kMaxOpenBytesPerMetadataByte times the metadata read plus kFixedOpenBudgetBytes.
// Allocation failure while parsing leaves no track (initCheck NO_MEMORY), it never throws.
//
// Times stay in the player's range: conversions saturate; a track's duration that runs more than
// kMaxTimePastEndUs past the end of its samples is cut to that end; sample times more than
// kMaxTimePastEndUs past the track's duration are put there (so nothing is due long after the end);
// a track longer than kMaxDurationUs (what milliseconds in 32 bits hold) is left out.
#pragma once

#include <atomic>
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
    // A sample larger than this (what the platform codec takes as one access unit) fails to read.
    static constexpr uint32_t kMaxSampleSize = 32u << 20;
    static constexpr uint64_t kFixedSampleBudget = 1 << 20;
    static constexpr uint64_t kMetadataBytesPerSample = 4;
    static constexpr uint64_t kMaxOpenBytesPerMetadataByte = 40;
    static constexpr uint64_t kFixedOpenBudgetBytes = 160ull << 20;
    static constexpr int64_t kMaxTimePastEndUs = 1000000;
    static constexpr int64_t kMaxDurationUs = INT64_C(2147483647) * 1000;

    // abort, when given, is polled while parsing: once it is true the opening stops soon and leaves no
    // track (initCheck INVALID_OPERATION). It must outlive the constructor.
    explicit MPEG4Extractor(const sp<DataSource>& source, const std::atomic<bool>* abort = nullptr);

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

    status_t parse(const std::atomic<bool>* abort);
};

}  // namespace android
