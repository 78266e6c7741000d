// BGMInputReader: the input reader of a background-music pipeline.
//
// Runs on its generator's "Reader Looper" (see InputReader). Plays the first item of the engine's music
// list inside the item's window [mStartTimeUs, mEndTimeUs] and loops back to the window start at the
// window end or the end of the file. Seek positions are the recording's: with a playback range they are
// taken relative to the range start. Its times are the music file's, so its generator does not end the
// music at the range's edges: the picture's range end ends playback (and pauses the music). One reading mode whatever the direction: a type switch answers OK
// and changes nothing, so the music reads on forward. Queue limit 32. Shares the item's source with the
// engine's list.
#pragma once

#include <utils/Vector.h>

#include "inputreader/InputReader.h"
#include "ravlo/Ravlo.h"

namespace android {

struct BGMInputReader : public InputReader {
    // source: the first item's mSource.
    BGMInputReader(const Vector<sp<Ravlo::BGMInfo>>& list, const sp<IMediaSource>& source);

    // The music's times are its file's: a playback range cannot be measured on them.
    bool timesOnPlaybackTimeline() const override { return false; }
    // Seeks relative to the range, into the window: the units read after one lie elsewhere.
    bool seeksToUnitTimes() const override { return false; }

protected:
    ~BGMInputReader() override;

    void onSeek(const sp<AMessage>& msg) override;
    void onSetPlaybackRange(int64_t startUs, int64_t endUs) override;
    status_t onSetInputReaderType(ravlo_mode_type type, int64_t timeUs) override;
    status_t checkInputReaderType_l(ravlo_mode_type type, bool* needSwitch) override;

private:
    struct SingleMode;

    // --- Immutable after construction.
    sp<SingleMode> mSingleMode;  // also mCurrentMode
    Vector<sp<Ravlo::BGMInfo>> mBGMList;
    const int32_t mBGMIndex = 0;  // only the first item is played

    // --- Reader looper only.
    int64_t mRangeStartUs = -1;  // -1: no playback range
    int64_t mRangeEndUs = -1;
};

// Reads the window in a loop. Vorbis buffers carry 4 more bytes: the sample's valid-sample count (-1
// when unknown) in native byte order, as the platform's Vorbis decoder takes its input.
struct BGMInputReader::SingleMode : public InputReader::Mode {
    SingleMode(const sp<IMediaSource>& source, const sp<AMessage>& format);

    // A time outside the window restarts at the window start. A window that ends before it starts
    // has no end; a negative start is 0.
    status_t seek(int64_t timeUs, ravlo_frame_type type) override;
    status_t read(sp<ABuffer>* out) override;
    sp<ABuffer> mediaBufferToABuffer(MediaBuffer* buffer) override;
    void setHighLightRange(int64_t startUs, int64_t endUs);

private:
    void loop();

    int64_t& mHighLightStartUs;  // the base working times
    int64_t& mHighLightEndUs;
    const sp<AMessage> mFormat;
    const bool mIsVorbis;
};

}  // namespace android
