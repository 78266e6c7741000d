// What of a decoded unit the edit keeps, with explicit values: the encoder delay (whole units, part of
// one), the padding found by the edit's end, an empty-edit delay, a decoder rate other than the track's.
#include <gtest/gtest.h>

#include <codec/PcmEdit.h>

namespace android {
namespace {

struct Format {
    int32_t delay = -1, padding = -1, rate = -1;
    int64_t durationUs = -1, editDelayUs = -1;
};

sp<AMessage> toMessage(const Format& f) {
    sp<AMessage> m = new AMessage;
    if (f.delay >= 0) m->setInt32("encoder-delay", f.delay);
    if (f.padding >= 0) m->setInt32("encoder-padding", f.padding);
    if (f.rate >= 0) m->setInt32("sample-rate", f.rate);
    if (f.durationUs >= 0) m->setInt64("durationUs", f.durationUs);
    if (f.editDelayUs >= 0) m->setInt64("edit-delay-us", f.editDelayUs);
    return m;
}

// Unit n of 1024 frames at 44100 Hz, at its composition time.
int64_t unitUs(int64_t n) {
    return n * 1024 * 1000000 / 44100;
}

TEST(PcmEditTest, CutsTheDelayAndThePaddingOfEachUnit) {
    // Ten units; the edit keeps 9 * 1024 - 300 samples after a delay of one unit, so the padding is 300.
    const int64_t endUs = 8916 * 1000000LL / 44100;
    struct Case {
        const char* what;
        Format format;
        int64_t inputUs;
        int32_t decodedRate;
        size_t frames;
        size_t skip, keep;
        int64_t timeUs;
    } cases[] = {
            {"no delay, no padding", {}, 123456, 44100, 1024, 0, 1024, 123456},
            {"the priming unit", {1024, 0, 44100}, 0, 44100, 1024, 0, 0, 0},
            {"the first unit heard", {1024, 0, 44100}, unitUs(1), 44100, 1024, 0, 1024, 0},
            {"a later unit, at its first sample's time", {1024, 0, 44100}, unitUs(2), 44100, 1024, 0, 1024, unitUs(1)},
            {"a delay of two units and 64 samples: the second", {2112, 0, 44100}, unitUs(1), 44100, 1024, 0, 0, 0},
            {"... the third, cut inside", {2112, 0, 44100}, unitUs(2), 44100, 1024, 64, 960, 0},
            {"... the fourth", {2112, 0, 44100}, unitUs(3), 44100, 1024, 0, 1024, 960 * 1000000LL / 44100},
            {"the last unit loses the padding", {1024, 300, 44100, endUs}, unitUs(9), 44100, 1024, 0, 724,
             unitUs(8)},
            {"... also without an end of stream, so a unit after it is all padding", {1024, 300, 44100, endUs},
             unitUs(10), 44100, 1024, 0, 0, unitUs(9)},
            {"padding without a known end: kept", {1024, 300, 44100}, unitUs(9), 44100, 1024, 0, 1024, unitUs(8)},
            {"an empty edit: the priming unit", {1024, 0, 44100, -1, 500000}, 500000, 44100, 1024, 0, 0, 500000},
            {"... the first unit heard, at the empty edit's end", {1024, 0, 44100, -1, 500000}, 500000 + unitUs(1),
             44100, 1024, 0, 1024, 500000},
            {"a decoder at twice the track's rate (HE-AAC): the delay doubles", {1024, 0, 24000}, 0, 48000, 2048, 0,
             0, 0},
            {"... the next unit", {1024, 0, 24000}, 2048 * 1000000LL / 48000, 48000, 2048, 0, 2048, 0},
            {"a unit before the stream's start", {1024, 0, 44100}, -unitUs(3), 44100, 1024, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PcmEdit edit(toMessage(c.format));
        const PcmEdit::Cut cut = edit.apply(c.inputUs, c.decodedRate, c.frames);
        EXPECT_EQ(c.keep, cut.keepFrames);
        if (c.keep > 0) {
            EXPECT_EQ(c.skip, cut.skipFrames);
            EXPECT_EQ(c.timeUs, cut.timeUs);
        }
    }
}

}  // namespace
}  // namespace android
