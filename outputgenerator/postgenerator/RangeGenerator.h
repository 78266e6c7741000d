// RangeGenerator: the wrapping generator that limits what the renderer receives to the playback range
// [start, end] set by the engine, and replays the end of a short range backward from copies.
//
// Forward, output after the end answers INFO_RANGE_MODE_END_OF_STREAM (-10103); backward, output before
// the start does; so does the inner generator's end of stream or error. The answer sticks until a seek,
// a range change or a direction switch. For ranges shorter than 2 s, forward output of the range's last
// second is kept as copies (one pass: a new pass replaces the copies from its first time on); a switch
// to backward at a time inside those copies replays them newest first, from the newest one at or before
// that time, instead of decoding backward (the inner generator is moved 1 s back and reports the switch
// at once), and the range ends after the oldest copy. A seek ends a replay.
//
// Threads: getOutputBuffer, seekTo, setPlaybackRange and setOutputGeneratorType run on the renderer's
// looper thread; mBackupLock guards the copies against the destructor. Lock order: mBackupLock, then the
// inner generator's queue lock (a backward take holds both), then the reader's.
#pragma once

#include <cstdint>
#include <vector>

#include <utils/Mutex.h>

#include "outputgenerator/postgenerator/PostGenerator.h"

namespace android {

class VekImageExtractor;

struct RangeGenerator : public PostGenerator {
    RangeGenerator(const sp<OutputGenerator>& inner, const sp<InputReader>& reader);

    status_t seekTo(int64_t seekTimeUs, ravlo_frame_type type) override;
    status_t setPlaybackRange(bool enable, int64_t startTimeUs, int64_t endTimeUs) override;
    status_t setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs, bool immediateNotify) override;
    // Disabled: the inner answer unchanged. Enabled: WOULD_BLOCK until the inner generator has an output
    // format; then OK with an item inside the range, or -10103.
    status_t getOutputBuffer(sp<AMessage>* buffer) override;

protected:
    ~RangeGenerator() override;

private:
    enum MediaType {
        kMediaUndecided = 0,
        kMediaVideo = 1,
        kMediaAudio = 2,
    };
    static constexpr int64_t kBackupWindowUs = 1000000;     // the copied end of the range
    static constexpr int64_t kMaxBackupRangeUs = 1999999;  // longer ranges keep no copies

    // From the inner output format; false while it has none.
    bool decideMediaType();
    // Forward item at timeUs inside the range: copied when it lies in the backup window.
    void backupBuffer(const sp<AMessage>& item, int64_t timeUs);
    // A copy that posting back leaves alone, or null when the data could not be copied.
    sp<AMessage> makeCopy(const sp<AMessage>& item, int64_t timeUs) const;
    status_t takeReplayCopy_l(sp<AMessage>* buffer);
    void dropCopies_l();

    // --- Renderer's looper thread only.
    bool mEnabled = false;
    bool mRangeEOS = false;  // the range was passed: every take answers -10103
    int64_t mStartTimeUs = -1;
    int64_t mEndTimeUs = -1;
    int32_t mMediaType = kMediaUndecided;
    size_t mFrameBytes = 0;              // audio: one PCM frame of all channels
    sp<VekImageExtractor> mConverter;    // video: the inner format's "converter"

    // --- Guarded by mBackupLock.
    Mutex mBackupLock;
    std::vector<sp<AMessage>> mBackupBuffers;  // the copies, in increasing time
    size_t mReplayIndex = 0;                   // the copy the replay hands out next (counting down)
    bool mReplaying = false;                   // a replay has begun: no copies until the range changes
    bool mReplayActive = false;                // backward takes come from the copies
};

}  // namespace android
