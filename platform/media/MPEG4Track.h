// Internal to the MP4 parser: a parsed track (immutable once built, shared by the extractor and every
// source of the track) and its media source.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <media/DataSource.h>
#include <media/IMediaSource.h>
#include <media/MetaData.h>
#include <media/RegionTimeMap.h>
#include <utils/Mutex.h>

namespace android {

struct MPEG4Sample {
    uint64_t mOffset;
    uint32_t mSize;
    bool mSync;
    int64_t mTimeUs;      // presentation time on the edit's timeline; negative before the edit's start
    int64_t mDurationUs;  // from the decoding-time table
};

struct MPEG4Track : public RefBase {
    enum Kind { kAvc, kHevc, kAac, kMp3 };

    Kind mKind = kAvc;
    bool mIsVideo = false;
    sp<MetaData> mMeta;              // track keys on the file's timeline
    int64_t mDurationUs = 0;
    int64_t mEditEndUs = -1;         // where the track's edit ends on its timeline (its duration); -1: no end
    uint32_t mNalLengthSize = 0;     // AVC/HEVC: 1, 2 or 4 (the length prefix of every NAL unit)
    std::vector<MPEG4Sample> mSamples;       // decoding order
    std::vector<uint32_t> mSyncSamples;      // indices into mSamples, in decoding order
    std::vector<uint32_t> mPresentationOrder;  // indices into mSamples, by presentation time
    size_t mPreRollCount = 0;        // samples before the edit's start (negative times), first in mPresentationOrder
};

class MPEG4Source : public IMediaSource {
public:
    MPEG4Source(const sp<DataSource>& source, const sp<MPEG4Track>& track);

    status_t start(MetaData* params = nullptr) override;
    status_t stop() override;
    sp<MetaData> getFormat() override;
    status_t read(MediaBuffer** buffer, const ReadOptions* options = nullptr) override;
    status_t setRegionData(const char* regionText, int32_t mode) override;
    status_t getSyncSampleTime(const ReadOptions* options, int64_t* syncTimeUs) override;

protected:
    ~MPEG4Source() override = default;

private:
    // --- Immutable after construction.
    const sp<DataSource> mDataSource;
    const sp<MPEG4Track> mTrack;
    off64_t mSourceSize = 0;
    // Audio: the encoder delay in us. A unit's sound is heard at its time minus this (the codec cuts
    // the delay), so the region maps place the sound, not the unit: unit time t plays at
    // map(t - delay) + delay. 0 for video.
    int64_t mSoundDelayUs = 0;
    // The track ends where its edit does: samples from mEndSample on (decoding order) are never read.
    // Video keeps, up to its last picture shown, the pictures after the end that earlier ones reference:
    // they are read with a negative time (decoded, never shown) and no seek lands on them. Audio ends at
    // the first unit whose sound begins after the end.
    size_t mEndSample = 0;
    size_t mShownEnd = 0;  // mPresentationOrder[mShownEnd...] are the pictures after the edit's end

    // --- The super-slow region text of the file's own region metadata, read at the first forced
    // normal speed; empty when it holds none.
    std::once_flag mFileRegionTextOnce;
    std::string mFileSuperSlowText;

    // --- Guarded by mLock (reader thread and the engine's thread).
    Mutex mLock;
    bool mStarted = false;
    size_t mNextSample = 0;  // decoding-order index of the next read
    RegionTimeMap mTimeMap;

    // The sample a seek of (timeUs, mode) starts at, by the rules of ReadOptions::SeekMode; -1 when
    // there is none (next sync sample past the end), BAD_VALUE in *err for an unknown mode.
    ssize_t findSeekSample_l(int64_t timeUs, ReadOptions::SeekMode mode, status_t* err) const;
    // The sample's time on the current timeline; false when the map drops it (audio of a slowed span
    // played at normal speed).
    bool playTimeUs_l(size_t index, int64_t* timeUs) const;
    // A time of this track (a video time, or an audio unit's time) on the current timeline.
    int64_t toPlayTimeUs_l(int64_t timeUs) const;
    // A picture after the edit's end, read only as a reference of earlier ones.
    bool decodeOnly(size_t index) const;
    // The sample's bytes as an access unit; an error (never an exception) when it cannot be had.
    status_t readSample_l(const MPEG4Sample& sample, MediaBuffer** out);
    status_t copySample_l(const MPEG4Sample& sample, MediaBuffer** out);
};

}  // namespace android
