#include <codec/PcmEdit.h>

#include <algorithm>

namespace android {

namespace {

// a / b rounded toward minus infinity (b > 0).
__int128 floorDiv(__int128 a, __int128 b) {
    __int128 q = a / b;
    if (a % b != 0 && a < 0) --q;
    return q;
}

int64_t clampTo(__int128 v, int64_t lo, int64_t hi) {
    return static_cast<int64_t>(std::min<__int128>(std::max<__int128>(v, lo), hi));
}

}  // namespace

PcmEdit::PcmEdit(const sp<AMessage>& format) {
    if (format == nullptr) return;
    int32_t delay = 0, padding = 0, rate = 0;
    format->findInt32("encoder-delay", &delay);
    format->findInt32("encoder-padding", &padding);
    format->findInt32("sample-rate", &rate);
    mDelay = std::max(delay, 0);
    mPadding = std::max(padding, 0);
    mRate = std::max(rate, 0);
    int64_t durationUs = -1, editDelayUs = 0;
    if (format->findInt64("durationUs", &durationUs) && durationUs >= 0) mEndUs = durationUs;
    if (format->findInt64("edit-delay-us", &editDelayUs) && editDelayUs > 0) mEditDelayUs = editDelayUs;
}

PcmEdit::Cut PcmEdit::apply(int64_t inputTimeUs, int32_t sampleRate, size_t frames) const {
    Cut cut;
    cut.keepFrames = frames;
    cut.timeUs = inputTimeUs;
    if (!cutsAnything() || sampleRate <= 0) return cut;
    // The counts are at the track's rate; the decoder may put out another (a doubled HE-AAC rate).
    const int32_t countRate = mRate > 0 ? mRate : sampleRate;
    const __int128 delay = static_cast<__int128>(mDelay) * sampleRate / countRate;
    const __int128 n = static_cast<__int128>(frames);

    // The unit's first sample, counted from the first sample of the track's media.
    const __int128 first =
            floorDiv((static_cast<__int128>(inputTimeUs) - mEditDelayUs) * sampleRate + 500000, 1000000);
    const int64_t skip = clampTo(delay - first, 0, static_cast<int64_t>(frames));
    int64_t end = static_cast<int64_t>(frames);
    if (mPadding > 0 && mEndUs >= 0) {
        // One past the last sample heard: the delay, then the sound up to the edit's end (a time rounded
        // down to the microsecond: a microsecond more finds its sample).
        const __int128 last =
                delay + floorDiv((static_cast<__int128>(mEndUs) - mEditDelayUs + 1) * sampleRate, 1000000);
        end = clampTo(last - first, 0, static_cast<int64_t>(n));
    }
    cut.skipFrames = static_cast<size_t>(skip);
    cut.keepFrames = end > skip ? static_cast<size_t>(end - skip) : 0;
    // The first sample kept, on the edit's timeline: the delay's end is at the empty-edit delay.
    cut.timeUs = mEditDelayUs + clampTo(floorDiv((first + skip - delay) * 1000000, sampleRate), INT64_MIN / 2,
                                        INT64_MAX / 2);
    return cut;
}

}  // namespace android
