// AudioInputReader: the input reader of a recording's audio track (PCM and offload pipelines).
//
// Runs on its generator's "Reader Looper" (see InputReader). Owns a forward mode, which reads the track
// in order, and a backward mode, which reads it in chunks stepping towards the start of the file, each
// chunk read forward: after a seek or a switch to backward the first chunk covers the 300 ms before the
// target, every later one the 3 s before the previous chunk's start. Queue limit 32.
#pragma once

#include "inputreader/InputReader.h"

namespace android {

struct AudioInputReader : public InputReader {
    explicit AudioInputReader(const sp<IMediaSource>& source);

protected:
    ~AudioInputReader() override;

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
struct AudioInputReader::ForwardMode : public InputReader::Mode {
    ForwardMode(const sp<IMediaSource>& source, const char* name) : Mode(source, name) {}
    status_t read(sp<ABuffer>* out) override;
};

// Reads chunk by chunk towards the start. A chunk [start, end] is read forward from start and is
// complete with the first sample at or after end, which is still delivered (so the sample at a chunk
// boundary comes twice). The end of the file closes a chunk too. Reading ends once a chunk starts at its
// own end: a chunk that began at 0, or one whose first sample is not before its end.
struct AudioInputReader::BackwardMode : public InputReader::Mode {
    BackwardMode(const sp<IMediaSource>& source, const char* name);

    status_t seek(int64_t timeUs, ravlo_frame_type type) override;
    status_t read(sp<ABuffer>* out) override;
    void setTargetTime(int64_t timeUs) override;

private:
    static constexpr int64_t kFirstChunkUs = 300000;
    static constexpr int64_t kChunkUs = 3000000;

    void doInternalSeek(int64_t timeUs, ravlo_frame_type type);
    // The chunk of kChunkUs before the current one's start.
    void stepBack();

    int64_t& mChunkStartUs;  // the base working times
    int64_t& mChunkEndUs;
    bool mFirstSampleOfChunk = false;  // the next sample read tells where the chunk really starts
    bool mJustSeeked = false;          // the next sample does not complete the chunk
};

}  // namespace android
