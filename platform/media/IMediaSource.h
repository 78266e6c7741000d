// IMediaSource: one track of a media file, read access unit by access unit in decoding order.
//
// Every call is safe from any thread (one lock per source): the reader thread reads while another
// thread asks for the format, the sync sample of a seek or tells region data. The two vendor
// operations follow the standard ones.
#pragma once

#include <cstdint>

#include <media/MediaBuffer.h>
#include <media/MetaData.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

struct IMediaSource : public RefBase {
    struct ReadOptions {
        // How a seek picks the sample that the read starts at. Times are presentation times.
        enum SeekMode : int32_t {
            SEEK_PREVIOUS_SYNC = 0,  // the last sync sample at or before t; none: the first one
            SEEK_NEXT_SYNC = 1,      // the first sync sample at or after t; none: end of stream
            SEEK_CLOSEST_SYNC = 2,   // the nearer of those two; a tie takes the earlier
            SEEK_CLOSEST = 3,        // the sync sample at or before t (the caller decodes forward)
            SEEK_FRAME_INDEX = 4,    // t is a frame number in presentation order: its sync sample
        };

        ReadOptions() = default;
        void reset() { clearSeekTo(); }
        void setSeekTo(int64_t timeUs, SeekMode mode = SEEK_CLOSEST_SYNC) {
            mSeekTimeUs = timeUs;
            mSeekMode = mode;
            mHasSeek = true;
        }
        void clearSeekTo() {
            mHasSeek = false;
            mSeekTimeUs = 0;
            mSeekMode = SEEK_CLOSEST_SYNC;
        }
        bool getSeekTo(int64_t* timeUs, SeekMode* mode) const {
            *timeUs = mSeekTimeUs;
            *mode = mSeekMode;
            return mHasSeek;
        }

    private:
        bool mHasSeek = false;
        int64_t mSeekTimeUs = 0;
        SeekMode mSeekMode = SEEK_CLOSEST_SYNC;
    };

    // Once, before reading; the parameters are not used.
    virtual status_t start(MetaData* params = nullptr) = 0;
    virtual status_t stop() = 0;
    // A fresh copy of the track's keys; times on the current timeline.
    virtual sp<MetaData> getFormat() = 0;
    // OK with one access unit in *buffer (the caller releases it); ERROR_END_OF_STREAM after the last
    // one; ERROR_IO / ERROR_MALFORMED for data that cannot be read. A seek in options positions first.
    // Every buffer carries kKeyTime; sync samples carry kKeyIsSyncFrame.
    virtual status_t read(MediaBuffer** buffer, const ReadOptions* options = nullptr) = 0;

    // Vendor: region text and mode (0 none, or a super-slow recording forced to normal speed; 1 slow/fast
    // text; 3 super-slow text). From then on every time exchanged with the source lies on the playback
    // timeline of the engine's region table for that text and mode (RegionTimeMap): a super-slow text
    // keeps the file's own times, forced normal speed squeezes the file's slowed spans.
    virtual status_t setRegionData(const char* regionText, int32_t mode) = 0;
    // Vendor: the time of the sync sample that read() with these options would start at. The caller
    // presets *syncTimeUs to -1; on an error it is left untouched. The read position does not move.
    virtual status_t getSyncSampleTime(const ReadOptions* options, int64_t* syncTimeUs) = 0;

protected:
    IMediaSource() = default;
    ~IMediaSource() override = default;
};

}  // namespace android
