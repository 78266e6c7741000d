// VideoInputReader: the input reader of a recording's video track.
//
// Runs on its generator's "Reader Looper" (see InputReader). Owns a forward mode, which reads the track
// in decoding order, and a backward mode, which reads it in runs stepping towards the start of the file:
// each run starts on a sync sample (found through the source's getSyncSampleTime), is read in decoding
// order and ends with the frame at which the run after it in time began, so that the generator can
// decode a run and hand it out newest first. Queue limit 8.
#pragma once

#include "inputreader/InputReader.h"

namespace android {

struct VideoInputReader : public InputReader {
    explicit VideoInputReader(const sp<IMediaSource>& source);

protected:
    ~VideoInputReader() override;

    status_t onSetInputReaderType(ravlo_mode_type type, int64_t timeUs) override;
    status_t checkInputReaderType_l(ravlo_mode_type type, bool* needSwitch) override;

private:
    struct ForwardMode;
    struct BackwardMode;

    // --- Immutable after construction; both read the reader's source.
    sp<BackwardMode> mBackwardMode;
    sp<ForwardMode> mForwardMode;
};

// Reads the track in order; seeks as the base mode does.
struct VideoInputReader::ForwardMode : public InputReader::Mode {
    ForwardMode(const sp<IMediaSource>& source, const char* name) : Mode(source, name) {}
    status_t read(sp<ABuffer>* out) override;
};

// Reads run by run towards the start of the file. A run begins at a sync sample S before its end T and
// reaches the frame with exactly the time T; frames decoded right after that one but shown before it
// (B-frames) still belong to the run, which is complete at the first later frame (not delivered). The
// next run ends at S, so the frame at S is delivered twice: first in its own run, then as the last
// frame of the run before it in time. A run that reaches the end of the file without meeting T is closed
// there. Backward play ends once no sync sample lies before the next run's end.
struct VideoInputReader::BackwardMode : public InputReader::Mode {
    BackwardMode(const sp<IMediaSource>& source, const char* name);

    // Positions at the sync sample at or after timeUs, which then forms a run by itself (or, when the
    // source cannot tell, at the sync sample before it, in a run that ends at timeUs). The frame type is
    // ignored.
    status_t seek(int64_t timeUs, ravlo_frame_type type) override;
    status_t read(sp<ABuffer>* out) override;
    // timeUs: the last frame shown; the first run ends there.
    void setTargetTime(int64_t timeUs) override;

private:
    enum {
        kSeekStateNormal = 0,
        kSeekStatePreviousSync = 1,  // the last seek used the previous sync sample
        kSeekStateNextSync = 2,      // the last seek used the next sync sample
    };
    // A run ends at T; its start is probed at T - kRunProbeUs, and a run shorter than kMinRunUs is
    // extended to the sync sample before.
    static constexpr int64_t kRunProbeUs = 33000;
    static constexpr int64_t kMinRunUs = 200000;

    int64_t& mLastRenderMediaTimeUs;  // end of the next run (the base target time); -1 once at the start
    bool mNeedSeek = true;            // the next read first positions at the start of a new run
    int32_t mSeekState = kSeekStateNormal;
    int64_t mRunStartTimeUs = -1;     // first frame of the current run (a sync sample)
    bool mRunEndMet = false;          // the frame at the run's end was read; frames shown before it follow

    // The next run ends where this one began.
    void closeRun();
};

}  // namespace android
