// PcmEdit: what of a decoded audio track its edit list keeps.
//
// The edit's media time is the encoder delay ("encoder-delay", samples): it is cut from the start of the
// sound, whole units or part of one. What the track's samples hold past the edit's end is the padding
// ("encoder-padding"): it is cut from the end, found by time ("durationUs", the end of the sound on the
// edit's timeline), so that it is cut also where the end of stream never reaches the codec (backward
// play reads runs and seeks back). Each unit's input time is its composition time plus the track's
// empty-edit delay ("edit-delay-us"); what is kept of it is stamped with the edit-timeline time of its
// first remaining sample: its input time minus the delay, so the sound starts at the empty-edit delay
// (0 without one). Pure arithmetic; a format without a delay and padding keeps everything unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include <foundation/AMessage.h>

namespace android {

class PcmEdit {
public:
    PcmEdit() = default;  // keeps every sample
    // From the configure format: "encoder-delay", "encoder-padding" (samples at "sample-rate"),
    // "durationUs", "edit-delay-us".
    explicit PcmEdit(const sp<AMessage>& format);

    struct Cut {
        size_t skipFrames = 0;  // sample frames cut from the unit's start
        size_t keepFrames = 0;  // then kept; 0: nothing of the unit is heard
        int64_t timeUs = 0;     // of the first kept frame
    };
    // A decoded unit of frames sample frames at sampleRate, queued with inputTimeUs.
    Cut apply(int64_t inputTimeUs, int32_t sampleRate, size_t frames) const;

    bool cutsAnything() const { return mDelay > 0 || mPadding > 0; }

private:
    int64_t mDelay = 0;       // samples at mRate
    int64_t mPadding = 0;     // samples at mRate
    int32_t mRate = 0;        // of the counts above; 0: the decoded rate
    int64_t mEndUs = -1;      // the end of the sound on the edit's timeline; -1 unknown
    int64_t mEditDelayUs = 0;
};

}  // namespace android
