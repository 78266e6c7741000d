// Backward play of the shared recordings through the real codec generator: every frame once, newest
// first, with the pixels of the forward decode; audio newest first with its samples reversed; the
// direction-switch sequence and its notifications; the bound on what backward play holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "outputgenerator/BufferCopies.h"
#include "ravlo/RavloErrors.h"
#include "reverse_range/ReverseTestSupport.h"

namespace android {
namespace reversetest {
namespace {

using Item = Pipeline::Item;

// Decreasing times, each a copy.
void expectBackwardCopies(const std::vector<Item>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(items[i].isCopy) << items[i].timeUs;
        // The comparison is strict, so an item that plays twice fails as well as one that is out
        // of order.
        if (i > 0) {
            EXPECT_LT(items[i].timeUs, items[i - 1].timeUs);
        }
    }
}

// Everything up to the end item; fails when there is none.
std::vector<Item> withoutEnd(std::vector<Item> items) {
    // These are EXPECT checks because ASSERT needs a function that returns void. The early return
    // below keeps back() off an empty vector.
    EXPECT_FALSE(items.empty());
    if (items.empty()) return items;
    EXPECT_TRUE(items.back().eos) << "the stream ends with its end item";
    EXPECT_EQ(ERROR_END_OF_STREAM, items.back().status);
    // A last item that is not the end item stays in the list, so the caller's comparison of times
    // still sees it.
    if (items.back().eos) items.pop_back();
    return items;
}

std::vector<int64_t> timesOf(const std::vector<Item>& items) {
    std::vector<int64_t> times;
    for (const Item& item : items) times.push_back(item.timeUs);
    return times;
}

// One recording played one way: surface chooses between output to a surface and output to memory.
// A null reference means that the recording's own hashes apply.
struct VideoCase {
    const char* fixture;
    bool surface;
    // Whose reference hashes: the rotated recording's are of rotated pictures, its stream is the reference's.
    const char* reference = nullptr;
};

class BackwardVideoTest : public ::testing::TestWithParam<VideoCase> {};

TEST_P(BackwardVideoTest, EveryFrameOnceNewestFirstWithTheForwardPixels) {
    const VideoCase& c = GetParam();
    Pipeline::Options options;
    options.surface = c.surface;
    Pipeline p(c.fixture, options);
    ASSERT_EQ(OK, p.open());
    // The frames shown, in presentation order: not those before the edit's start (negative times).
    std::vector<int64_t> times;
    for (int64_t t : p.sampleTimes()) {
        if (t >= 0) times.push_back(t);
    }
    // The hashes are in presentation order, and with B-frames samples are not stored in that
    // order. Sorting makes hash i belong to time i.
    std::sort(times.begin(), times.end());
    const std::vector<std::string> hashes = referenceHashes(c.reference ? c.reference : c.fixture, 0);
    // Has to stop the test when the counts differ, since the loop below indexes hashes by the
    // position in times.
    ASSERT_EQ(times.size(), hashes.size());
    std::map<int64_t, std::string> hashAt;
    for (size_t i = 0; i < times.size(); ++i) hashAt[times[i]] = hashes[i];

    p.start();
    ASSERT_EQ(OK, p.take().status);
    // Only the first frame has been taken, yet the switch names the last one. Backward play must
    // therefore start from the time given and not from where forward play stood.
    ASSERT_EQ(OK, p.generator()->setOutputGeneratorType(RAVLO_MODE_BACKWARD, times.back(), false));
    ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSetOutputTypeCompleted));

    // The limit leaves room for the end item and for some extra ones, so frames played twice turn
    // up in the list instead of being cut off.
    const std::vector<Item> items = withoutEnd(p.takeAll(times.size() + 10));
    expectBackwardCopies(items);
    EXPECT_EQ(std::vector<int64_t>(times.rbegin(), times.rend()), timesOf(items));
    size_t wrong = 0;
    // A time that the map does not know yields an empty hash and so counts as wrong. Counting
    // gives one message for the recording instead of one for each frame.
    for (const Item& item : items) wrong += item.md5 != hashAt[item.timeUs];
    EXPECT_EQ(0u, wrong) << "frames whose pixels differ from the forward decode";
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, BackwardVideoTest,
    ::testing::Values(VideoCase{"av_baseline.mp4", false}, VideoCase{"av_baseline.mp4", true},
                      VideoCase{"av_faststart.mp4", false}, VideoCase{"av_faststart.mp4", true},
                      VideoCase{"video_only.mp4", false}, VideoCase{"video_only.mp4", true},
                      VideoCase{"av_rotated90.mp4", false, "av_baseline.mp4"},
                      VideoCase{"av_rotated90.mp4", true, "av_baseline.mp4"},
                      VideoCase{"av_pasp.mp4", false}, VideoCase{"av_pasp.mp4", true},
                      VideoCase{"av_mono.mp4", false}, VideoCase{"av_mono.mp4", true},
                      VideoCase{"slowmo.mp4", false}, VideoCase{"fastfirst.mp4", true},
                      VideoCase{"superslow.mp4", false}, VideoCase{"av_main_bframes.mp4", false},
                      VideoCase{"av_main_bframes.mp4", true}, VideoCase{"av_640x360.mp4", false},
                      VideoCase{"av_640x360.mp4", true}, VideoCase{"trimmed_in_gop.mp4", false},
                      VideoCase{"trimmed_in_gop.mp4", true}, VideoCase{"video_delayed.mp4", true}),
    [](const ::testing::TestParamInfo<VideoCase>& info) {
        // Test names may hold only letters, digits and underscores, so the name is cut at the
        // first dot. The suffix keeps the two runs of one recording apart: av_baseline_memory and
        // av_baseline_surface.
        std::string name = info.param.fixture;
        name = name.substr(0, name.find('.'));
        return name + (info.param.surface ? "_surface" : "_memory");
    });

class BackwardAudioTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BackwardAudioTest, EveryBufferOnceNewestFirstWithItsFramesReversed) {
    Pipeline::Options options;
    options.audio = true;
    Pipeline p(GetParam(), options);
    ASSERT_EQ(OK, p.open());
    p.start();
    // Forward play runs to its end first, because its buffers are what the backward ones are
    // compared with below. The switch is therefore made from the end of the stream.
    const std::vector<Item> forward = withoutEnd(p.takeAll());
    int32_t channels = 0;
    ASSERT_TRUE(p.outputFormat()->findInt32("channel-count", &channels));
    ASSERT_FALSE(forward.empty());
    std::map<int64_t, std::vector<uint8_t>> pcmAt;
    for (const Item& item : forward) pcmAt[item.timeUs] = item.pcm;

    // Switched at the last buffer played forward, which is not played again.
    const int64_t lastUs = forward.back().timeUs;
    ASSERT_EQ(OK, p.generator()->setOutputGeneratorType(RAVLO_MODE_BACKWARD, lastUs, false));
    ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSetOutputTypeCompleted));
    const std::vector<Item> backward = withoutEnd(p.takeAll());
    expectBackwardCopies(backward);
    std::vector<int64_t> expected;
    for (auto it = forward.rbegin(); it != forward.rend(); ++it) {
        // Strictly earlier buffers only. The video test is different: there the frame at the
        // switch time is expected to play.
        if (it->timeUs < lastUs) expected.push_back(it->timeUs);
    }
    EXPECT_EQ(expected, timesOf(backward)) << "no buffer lost or repeated at a chunk boundary";

    // Decoding starts afresh at each chunk: a chunk's first buffer differs from the forward one, the
    // others only slightly (a sample out of place would be off by about the tone's amplitude).
    constexpr int kTolerance = 300;
    const size_t frameBytes = PcmFrameBytes(channels);
    size_t differing = 0;
    for (const Item& item : backward) {
        const std::vector<uint8_t>& pcm = pcmAt[item.timeUs];
        // Both loops below index the two buffers with the same frame count, so a difference in
        // size has to stop the test here.
        ASSERT_EQ(pcm.size(), item.pcm.size());
        const size_t frames = pcm.size() / frameBytes;
        int worst = 0;
        for (size_t k = 0; k < frames; ++k) {
            // Walks over the two-byte samples of a frame, one for each channel. The condition b +
            // 1 < frameBytes keeps both bytes of a sample inside the frame.
            for (size_t b = 0; b + 1 < frameBytes; b += 2) {
                // Frame k of the backward buffer mirrors frame frames - 1 - k of the forward one,
                // while the channel offset b is the same on both sides. With 1024 stereo frames, k
                // = 0 compares with the bytes from 4092 on.
                const uint8_t* f = &pcm[(frames - 1 - k) * frameBytes + b];
                const uint8_t* r = &item.pcm[k * frameBytes + b];
                // The low byte comes first. The cast to int16_t brings the sign back: bytes 0xFF
                // 0xFF make 65535, which becomes -1. The difference is taken as int, so it cannot
                // overflow.
                const int a = static_cast<int16_t>(f[0] | f[1] << 8), c = static_cast<int16_t>(r[0] | r[1] << 8);
                worst = std::max(worst, std::abs(a - c));
            }
        }
        // Adds one for a buffer however many of its samples are off, so the limit below is a
        // number of buffers.
        differing += worst > kTolerance;
    }
    EXPECT_LE(differing, 4u) << "of " << backward.size();

    // The forward decode is the reference decode, unit for unit (the codec cuts the priming one, as the
    // reference does).
    const bool audioOnly = std::string(GetParam()) == "audio_only.mp4";
    // The second argument is 0 where the sound is alone in the recording and 1 for the others,
    // whose video hashes are read with 0.
    const std::vector<std::string> reference = referenceHashes(GetParam(), audioOnly ? 0 : 1);
    ASSERT_EQ(forward.size(), reference.size());
    size_t unequal = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        unequal += md5Of(forward[i].pcm) != reference[i];
    }
    EXPECT_EQ(0u, unequal) << "forward units that differ from the reference decode";
    // Whole frames in reverse order: but for a few buffers (those a chunk starts with, and some near the
    // beeps) every sample equals the reversed reference one within rounding. A sample out of place by as
    // little as one frame is not within rounding.
    size_t same = 0;
    for (const Item& item : backward) {
        const std::vector<uint8_t>& pcm = pcmAt[item.timeUs];
        const size_t frames = pcm.size() / frameBytes;
        bool within = true;
        for (size_t k = 0; k < frames && within; ++k) {
            for (size_t b = 0; b + 1 < frameBytes && within; b += 2) {
                const uint8_t* f = &pcm[(frames - 1 - k) * frameBytes + b];
                const uint8_t* r = &item.pcm[k * frameBytes + b];
                // The limit of 2 is far tighter than kTolerance, which lets this pass notice a
                // shift by one frame. In exchange not every buffer has to meet it.
                within = std::abs(static_cast<int16_t>(f[0] | f[1] << 8) - static_cast<int16_t>(r[0] | r[1] << 8)) <= 2;
            }
        }
        same += within;
    }
    // At least three quarters, written as products to avoid the rounding of a division: of 62
    // buffers 47 must match, since 46 * 4 = 184 is less than 186.
    EXPECT_GE(same * 4, backward.size() * 3) << same << " of " << backward.size() << " within rounding";
}

INSTANTIATE_TEST_SUITE_P(Recordings, BackwardAudioTest,
                         ::testing::Values("av_baseline.mp4", "av_mono.mp4", "audio_only.mp4", "trimmed_in_gop.mp4",
                                           "aac_48000_stereo.mp4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

TEST(BackwardVideoFailuresTest, FailedCopiesAreSkippedNeverQueuedEmpty) {
    const std::vector<std::string> hashes = referenceHashes("av_baseline.mp4", 0);
    for (bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "range-wrapped" : "bare");
        // Made anew for each round, so the failures counted at the end belong to this round alone.
        sp<FailingExtractor> extractor = new FailingExtractor(7);
        Pipeline::Options options;
        options.surface = true;
        options.wrapInRange = wrapped;
        options.extractor = extractor;
        Pipeline p("av_baseline.mp4", options);
        ASSERT_EQ(OK, p.open());
        const std::vector<int64_t> times = p.sampleTimes();
        std::map<int64_t, std::string> hashAt;
        // Pairs times and hashes by position without sorting, which relies on the samples of this
        // recording being stored in presentation order.
        for (size_t i = 0; i < times.size(); ++i) hashAt[times[i]] = hashes[i];
        if (wrapped) {
            // Half a second is under the two-second limit, so the range generator makes copies of
            // its own here, and its failed ones must be skipped as well.
            ASSERT_EQ(OK, p.generator()->setPlaybackRange(true, 0, 500000));  // copies forward
        }

        p.start();
        std::vector<Item> forward;
        for (int i = 0; i < 16; ++i) forward.push_back(p.take());
        ASSERT_EQ(OK, p.generator()->setOutputGeneratorType(RAVLO_MODE_BACKWARD, forward.back().timeUs, false));
        ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSetOutputTypeCompleted));
        std::vector<Item> items;
        for (;;) {
            Item item = p.take();
            // An answer that has neither success nor a time holds no item and ends the loop at
            // once. An end item is left out of the list, and its status then ends the loop below.
            // The bare generator and the wrapped one end differently, so both ways out are needed.
            if (item.status != OK && item.timeUs < 0) break;
            if (!item.eos) items.push_back(item);
            if (item.status != OK) break;
        }
        expectBackwardCopies(items);
        ASSERT_FALSE(items.empty());
        // A failed copy must leave a gap. If it handed its place to a neighbour, a frame would
        // appear under a time whose hash is another one.
        for (const Item& item : items) EXPECT_EQ(hashAt[item.timeUs], item.md5) << item.timeUs;
        // Without at least one failure the test would pass while showing nothing about skipped
        // copies.
        EXPECT_GT(extractor->failures(), 0);
        const size_t shown = std::count_if(times.begin(), times.end(),
                                           [&](int64_t t) { return t <= forward.back().timeUs; });
        // Every missing frame needs a failed copy to account for it: with 16 frames to show and 3
        // failures, at least 13 must arrive. The sum may be larger, as a failure need not cost one
        // of these frames.
        EXPECT_GE(items.size() + extractor->failures(), shown) << "only frames whose copy failed are missing";
    }
}

// A backward seek past the end: the first run (video) or chunk (audio) reaches the end of the file
// before its target, and the next one begins with an earlier time.
// A backward seek of the sound: everything heard before the target, once, newest first, whatever the
// encoder delay (a copy cut inside a GOP starts its sound 0.37 s into its units).
TEST(BackwardSeekTest, SoundBeforeTheTargetPlaysOnceNewestFirst) {
    for (const char* name : {"av_baseline.mp4", "trimmed_in_gop.mp4"}) {
        SCOPED_TRACE(name);
        Pipeline::Options options;
        options.audio = true;
        Pipeline p(name, options);
        ASSERT_EQ(OK, p.open());
        p.start();
        const std::vector<Item> forward = withoutEnd(p.takeAll());
        // Index 50 is used as the target below. The margin makes sure that it exists and that
        // there is sound after it which must not play.
        ASSERT_GT(forward.size(), 60u);
        ASSERT_EQ(OK, p.generator()->setOutputGeneratorType(RAVLO_MODE_BACKWARD, forward.back().timeUs, true));
        ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSetOutputTypeCompleted));
        const int64_t targetUs = forward[50].timeUs;
        ASSERT_EQ(OK, p.generator()->seekTo(targetUs, RAVLO_FRAME_CLOSEST_SYNC));
        // A second wait, for a different notification: the switch and the seek each report their
        // own completion, and items are taken only after both.
        ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSeekCompleted));

        const std::vector<Item> items = withoutEnd(p.takeAll(forward.size() + 10));
        expectBackwardCopies(items);
        std::vector<int64_t> expected;
        // Counts from 49 down to 0. The test comes before the decrement, so the unsigned k ends
        // the loop at zero instead of wrapping round. The target buffer itself is not expected.
        for (size_t k = 50; k-- > 0;) expected.push_back(forward[k].timeUs);
        EXPECT_EQ(expected, timesOf(items));
    }
}

TEST(BackwardSeekTest, PastTheEndEveryItemStillPlaysOnce) {
    for (bool audio : {false, true}) {
        SCOPED_TRACE(audio ? "audio" : "video");
        Pipeline::Options options;
        options.audio = audio;
        Pipeline p("av_baseline.mp4", options);
        ASSERT_EQ(OK, p.open());
        const std::vector<int64_t> times = p.sampleTimes();
        p.start();
        ASSERT_EQ(OK, p.take().status);
        ASSERT_EQ(OK, p.generator()->setOutputGeneratorType(RAVLO_MODE_BACKWARD, times.back(), true));
        ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSetOutputTypeCompleted));
        // Half a second after the last sample time, so no item lies at the target and play has to
        // find the last one before it.
        ASSERT_EQ(OK, p.generator()->seekTo(times.back() + 500000, RAVLO_FRAME_CLOSEST_SYNC));
        ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSeekCompleted));

        const std::vector<Item> items = withoutEnd(p.takeAll(times.size() + 10));
        expectBackwardCopies(items);
        // Audio: the codec cuts the encoder delay, one unit: unit k + 1 is heard at unit k's time.
        const std::vector<int64_t> heard(times.begin(), audio ? times.end() - 1 : times.end());
        EXPECT_EQ(std::vector<int64_t>(heard.rbegin(), heard.rend()), timesOf(items));
    }
}

// --- The range generator around the real codec generator.

// Takes while the answer is OK (waiting through WOULD_BLOCK); *end gets the answer that stopped it.
std::vector<Item> takeRange(Pipeline& p, status_t* end) {
    std::vector<Item> items;
    // The only way out is an answer other than OK, so *end is set on every return. The item that
    // came with that answer is dropped.
    for (;;) {
        Item item = p.take();
        if (item.status != OK) {
            *end = item.status;
            return items;
        }
        items.push_back(item);
    }
}

TEST(RangePipelineTest, ShortRangeReplaysItsLastSecondWithTheForwardPixels) {
    const std::vector<std::string> hashes = referenceHashes("av_baseline.mp4", 0);
    for (bool surface : {false, true}) {
        SCOPED_TRACE(surface ? "surface" : "memory");
        Pipeline::Options options;
        options.surface = surface;
        options.wrapInRange = true;
        Pipeline p("av_baseline.mp4", options);
        ASSERT_EQ(OK, p.open());
        const std::vector<int64_t> times = p.sampleTimes();
        std::map<int64_t, std::string> hashAt;
        for (size_t i = 0; i < times.size(); ++i) hashAt[times[i]] = hashes[i];

        // 1.5 s long and so under the two-second limit: the range generator copies while it plays
        // forward.
        ASSERT_EQ(OK, p.generator()->setPlaybackRange(true, 1000000, 2500000));
        p.start();
        // Forward play checks only the end of the range, so frames before the start would play
        // too. The exact seek is what makes 1000000 the first time.
        ASSERT_EQ(OK, p.generator()->seekTo(1000000, RAVLO_FRAME_EXACT));
        ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSeekCompleted));
        status_t end = OK;
        const std::vector<Item> forward = takeRange(p, &end);
        EXPECT_EQ(INFO_RANGE_MODE_END_OF_STREAM, end);
        ASSERT_FALSE(forward.empty());
        EXPECT_EQ(1000000, forward.front().timeUs);
        EXPECT_EQ(2500000, forward.back().timeUs);

        ASSERT_EQ(OK, p.generator()->setOutputGeneratorType(RAVLO_MODE_BACKWARD, forward.back().timeUs, false));
        sp<AMessage> n = p.listener()->waitForWhat(OutputGenerator::kWhatSetOutputTypeCompleted);
        ASSERT_NE(nullptr, n);
        int64_t firstUs = 0;
        // The inner generator is sent to 2500000 - 1000000 = 1500000, but the listener has to hear
        // 2500000, the time at which the replay really starts. The second is added back before the
        // report goes on.
        EXPECT_TRUE(n->findInt64("actualFirstTimeUs", &firstUs) && firstUs == 2500000)
            << "reported at once, one second after the inner generator's new position";

        const std::vector<Item> replay = takeRange(p, &end);
        EXPECT_EQ(INFO_RANGE_MODE_END_OF_STREAM, end);
        std::vector<int64_t> expected;
        // The frame at 1500000 itself is outside the copied second, as the comparison is strict.
        for (auto it = forward.rbegin(); it != forward.rend() && it->timeUs > 1500000; ++it) {
            expected.push_back(it->timeUs);
        }
        EXPECT_EQ(expected, timesOf(replay));
        size_t wrong = 0;
        for (const Item& item : replay) {
            EXPECT_TRUE(item.isCopy);
            wrong += item.md5 != hashAt[item.timeUs];
        }
        EXPECT_EQ(0u, wrong);
    }
}

TEST(RangePipelineTest, ShortAudioRangeReplaysItsBuffersReversed) {
    Pipeline::Options options;
    options.audio = true;
    options.wrapInRange = true;
    Pipeline p("av_mono.mp4", options);
    ASSERT_EQ(OK, p.open());
    ASSERT_EQ(OK, p.generator()->setPlaybackRange(true, 1000000, 2000000));
    p.start();
    // A sync seek is enough here: nothing below depends on the first buffer lying exactly at the
    // start of the range.
    ASSERT_EQ(OK, p.generator()->seekTo(1000000, RAVLO_FRAME_CLOSEST_SYNC));
    ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSeekCompleted));
    status_t end = OK;
    const std::vector<Item> forward = takeRange(p, &end);
    ASSERT_FALSE(forward.empty());
    std::map<int64_t, std::vector<uint8_t>> pcmAt;
    for (const Item& item : forward) pcmAt[item.timeUs] = item.pcm;

    ASSERT_EQ(OK, p.generator()->setOutputGeneratorType(RAVLO_MODE_BACKWARD, forward.back().timeUs, false));
    ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSetOutputTypeCompleted));
    const std::vector<Item> replay = takeRange(p, &end);
    EXPECT_EQ(INFO_RANGE_MODE_END_OF_STREAM, end);
    ASSERT_FALSE(replay.empty());
    for (const Item& item : replay) {
        std::vector<uint8_t> pcm = pcmAt[item.timeUs];
        ASSERT_EQ(pcm.size(), item.pcm.size());
        std::vector<uint8_t> reversedPcm(pcm.size());
        for (size_t k = 0; k < pcm.size() / 2; ++k) {  // mono: 2-byte frames
            // Moves one frame at a time from the back of the source to the front of the result, so
            // the bytes 1 2 3 4 become 3 4 1 2.
            std::copy_n(pcm.end() - 2 * (k + 1), 2, reversedPcm.begin() + 2 * k);
        }
        // Exact equality, where the chunked backward play needs a tolerance: the copy is made from
        // the buffer that was played forward, with no second decode in between.
        EXPECT_EQ(reversedPcm, item.pcm) << item.timeUs;
    }
}

TEST(RangePipelineTest, LongRangeBackwardEndsAtTheFirstFrameBeforeItsStart) {
    Pipeline::Options options;
    options.wrapInRange = true;
    options.surface = true;
    Pipeline p("av_baseline.mp4", options);
    ASSERT_EQ(OK, p.open());
    // 2.5 s is over the limit for copies, so every item below is decoded backward by the inner
    // generator, and the range generator only checks the start.
    ASSERT_EQ(OK, p.generator()->setPlaybackRange(true, 1000000, 3500000));
    p.start();
    // Taken without a seek, so play begins before the start of the range. That is allowed going
    // forward, and the switch then jumps to the range end.
    ASSERT_EQ(OK, p.take().status);
    ASSERT_EQ(OK, p.generator()->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 3500000, false));
    ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSetOutputTypeCompleted));
    status_t end = OK;
    const std::vector<Item> items = takeRange(p, &end);
    EXPECT_EQ(INFO_RANGE_MODE_END_OF_STREAM, end);
    expectBackwardCopies(items);
    ASSERT_FALSE(items.empty());
    // Both bounds belong to the range: the frame at the end plays first and the one at the start
    // plays last.
    EXPECT_EQ(3500000, items.front().timeUs);
    EXPECT_EQ(1000000, items.back().timeUs);
    EXPECT_EQ(INFO_RANGE_MODE_END_OF_STREAM, p.take().status) << "sticky";
}

}  // namespace
}  // namespace reversetest
}  // namespace android
