// The reverse ordering on scripted decoder output: runs handed out newest first, run boundaries, the
// end of stream, and what the copies carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "outputgenerator/BufferCopies.h"
#include "outputgenerator/MediaCodecOutputGeneratorImpl.h"
#include "reverse_range/ReverseTestSupport.h"

namespace android {
namespace reversetest {
namespace {

using BackwardMode = MediaCodecOutputGeneratorImpl::BackwardMode;

// INT64_MIN cannot clash with a frame time, so one list can hold both times and end markers.
constexpr int64_t kEnd = INT64_MIN;  // an end-of-stream output (its own time is given apart)
// Any value other than -1 will do: copies carry -1, and the tests tell decoded items from copies
// by it.
constexpr int32_t kGeneration = 7;

// Video frame times 500000 + k * 33333.3 as the recordings have them.
std::vector<int64_t> frames(int64_t fromUs, int count) {
    // Multiplying before dividing keeps the rounding error from adding up: k = 1 gives 33333, k =
    // 2 gives 66666 and k = 15 exactly 500000. So frames(500000, 16) ends precisely at 1000000,
    // the target most cases use.
    std::vector<int64_t> times;
    for (int k = 0; k < count; ++k) times.push_back(fromUs + k * 100000 / 3);
    return times;
}

std::vector<int64_t> concat(std::initializer_list<std::vector<int64_t>> parts) {
    std::vector<int64_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Without the first element.
std::vector<int64_t> tail(const std::vector<int64_t>& v) {
    return std::vector<int64_t>(v.begin() + 1, v.end());
}

// Takes its argument by value, so the caller's list keeps its order.
std::vector<int64_t> reversed(std::vector<int64_t> v) {
    std::reverse(v.begin(), v.end());
    return v;
}

// Feeds one strategy as the generator's post step does and keeps its queue.
class Ordering {
public:
    Ordering(bool audio, int64_t targetUs) : mRecorder(Recorder::Create()), mAudio(audio) {
        // The strategy and the items fed to it share one recorder, which therefore receives the
        // decoded items the strategy sends back.
        mMode = new BackwardMode(new AMessage(MediaCodecOutputGenerator::kWhatRenderBuffer, mRecorder), audio);
        mMode->setTargetTime(targetUs);
    }
    // Runs before the members are destroyed, so the recorder is stopped while the strategy and the
    // queue still exist.
    ~Ordering() { mRecorder->stop(); }

    // An output at timeUs (kEnd: the end of stream, at endTimeUs).
    status_t output(int64_t timeUs, int64_t endTimeUs = 0, const sp<AMessage>& extra = nullptr) {
        const bool eos = timeUs == kEnd;
        const int64_t t = eos ? endTimeUs : timeUs;
        sp<AMessage> item = new AMessage(MediaCodecOutputGenerator::kWhatRenderBuffer, mRecorder);
        item->setInt64("timeUs", t);
        // Indices count up from 0 in feeding order, which lets a test match the n-th message that
        // came back with the n-th output.
        item->setSize("buffer-ix", mPosted++);
        item->setInt32("generation", kGeneration);
        std::vector<uint8_t> bytes(8);
        // The bytes depend on the time, so copies of different outputs can be told apart. For
        // 533333 the first byte is 533 modulo 256 = 21, then 22, 23 and so on.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(t / 1000 + i);
        item->setObject("buffer", bufferOf(bytes));
        if (eos) item->setInt32("eos", 1);
        // Merged last, so a test can add keys such as "graphic-buffer" to the item before the
        // strategy sees it.
        if (extra != nullptr) item->extend(extra);
        // OK means the queue is ready to be announced to the consumer; INVALID_OPERATION means it
        // is not, even if items were queued.
        return mMode->processOutputBuffer(item, &mQueue, eos);
    }

    // Feeds the times in order and keeps one answer per output; endTimeUs matters only for kEnd
    // entries.
    std::vector<status_t> outputs(const std::vector<int64_t>& times, int64_t endTimeUs = 0) {
        std::vector<status_t> answers;
        for (int64_t t : times) answers.push_back(output(t, endTimeUs));
        return answers;
    }

    // Queue times, the end item as kEnd.
    std::vector<int64_t> queueTimes() const {
        // An end item is recognised by its "eos" key, not by its time, so its place in the queue
        // can be checked whatever time it was given.
        std::vector<int64_t> times;
        for (const sp<AMessage>& m : mQueue) times.push_back(m->contains("eos") ? kEnd : timeOf(m));
        return times;
    }

    // Returns a reference to the live queue, so its contents change with the next output that
    // closes a run.
    const List<sp<AMessage>>& queue() const { return mQueue; }
    const sp<BackwardMode>& mode() const { return mMode; }
    const sp<Recorder>& recorder() const { return mRecorder; }
    size_t posted() const { return mPosted; }

private:
    sp<Recorder> mRecorder;
    const bool mAudio;
    sp<BackwardMode> mMode;
    List<sp<AMessage>> mQueue;
    size_t mPosted = 0;
};

// One scripted decoder run. The outputs come in decoding order, rising within a run and jumping
// back between runs; expected is the whole queue at the end.
struct RunCase {
    const char* name;
    bool audio;
    int64_t targetUs;
    std::vector<int64_t> outputs;
    int64_t endTimeUs;  // time of the end-of-stream output, when there is one
    std::vector<int64_t> expected;
};

TEST(BackwardOrderingTest, RunsGoToTheQueueNewestFirstWithEveryOutputOnce) {
    // A run closes when an output reaches the target or jumps back in time, and the time the run
    // began at becomes the next target. In the third case 300000 after 566666 closes the first
    // run: 566666 and 533333 are queued while 500000 is left to the next run, which decodes up to
    // 500000 and shows it. A video run thus keeps back its first frame, and only the end of stream
    // plays one that is still waiting.
    const std::vector<RunCase> cases = {
        {"video run ending at its target: the output that began it waits for the next run",
         false, 1000000, frames(500000, 16), 0, reversed(tail(frames(500000, 16)))},
        {"video, two runs: the frame at the boundary is shown once, by the later run",
         false, 1000000, concat({frames(500000, 16), frames(0, 16)}), 0,
         concat({reversed(tail(frames(500000, 16))), reversed(tail(frames(0, 16)))})},
        {"video run ending before its target: the earlier output begins the next run",
         false, 600000, concat({frames(500000, 3), frames(300000, 7), {kEnd}}), 0,
         concat({{566666, 533333}, reversed(frames(300000, 7)), {kEnd}})},
        {"video at the start of the file: the first frame plays before the end",
         false, 500000, concat({frames(0, 16), {kEnd}}), 0, concat({reversed(frames(0, 16)), {kEnd}})},
        {"video seek to the first frame: it plays though no run shows it",
         false, 0, {0, kEnd}, 0, {0, kEnd}},
        {"video end of stream with nothing collected", false, 1000000, {kEnd}, 0, {kEnd}},
        {"video end of stream earlier than the collected outputs goes behind them",
         false, 1000000, {500000, 533333, 566666, kEnd}, 0, {566666, 533333, 500000, kEnd}},
        {"video end of stream later than the collected outputs still goes behind them",
         false, 1000000, {500000, 533333, 566666, kEnd}, 900000, {566666, 533333, 500000, kEnd}},
        {"audio run: the output at the target is not copied (the run before played it)",
         true, 1000000, {700000, 750000, 800000, 850000, 900000, 950000, 1000000}, 0,
         {950000, 900000, 850000, 800000, 750000, 700000}},
        {"audio chunk ending before its target: nothing lost at the boundary",
         true, 1000000, {700000, 800000, 900000, 400000, 500000, 600000, 700000}, 0,
         {900000, 800000, 700000, 600000, 500000, 400000}},
        {"audio whose first output lies at the target: an empty run, later ones dropped until earlier",
         true, 1000000, {1000000, 1100000, 900000, 950000, 1000000}, 0, {950000, 900000}},
        {"audio end of stream behind the collected chunk", true, 1000000, {700000, 800000, kEnd}, 0,
         {800000, 700000, kEnd}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh strategy for each case, because the target and the run being collected carry
        // over from one output to the next.
        Ordering ordering(c.audio, c.targetUs);
        ordering.outputs(c.outputs, c.endTimeUs);
        EXPECT_EQ(c.expected, ordering.queueTimes());
        // Every codec buffer went back at once.
        EXPECT_TRUE(ordering.recorder()->waitForCount(ordering.posted()));
    }
}

TEST(BackwardOrderingTest, VideoQueueIsAnnouncedFromTwentyItemsAudioAtEveryRun) {
    {
        // The first run queues 15 of its 16 frames, below the twenty needed. The second run adds
        // 15 more when its last frame reaches 500000, so only that very last output answers OK.
        Ordering video(false, 1000000);
        const std::vector<status_t> first = video.outputs(frames(500000, 16));
        EXPECT_EQ(std::vector<status_t>(16, INVALID_OPERATION), first) << "15 queued, not announced yet";
        EXPECT_EQ(15u, video.queue().size());
        const std::vector<status_t> second = video.outputs(frames(0, 16));
        EXPECT_EQ(OK, second.back()) << "30 queued";
        EXPECT_EQ(std::vector<status_t>(15, INVALID_OPERATION), std::vector<status_t>(second.begin(), second.end() - 1));
    }
    {
        Ordering video(false, 1000000);
        // Only two frames are waiting here, far fewer than twenty, and no output has reached the
        // target.
        video.outputs({500000, 533333});
        EXPECT_EQ(OK, video.output(kEnd)) << "the end of stream announces whatever is queued";
    }
    {
        Ordering audio(true, 1000000);
        // The output at the target closes the run and is not queued itself, so two items are
        // enough for audio to be announced.
        EXPECT_EQ((std::vector<status_t>{INVALID_OPERATION, INVALID_OPERATION, OK}),
                  audio.outputs({700000, 800000, 1000000}));
        // After the run the target is 700000. 1200000 lies beyond it and cannot belong to the
        // next, earlier run.
        EXPECT_EQ(INVALID_OPERATION, audio.output(1200000)) << "dropped, nothing queued by it";
    }
}

TEST(BackwardOrderingTest, CopiesReleaseNothingAndKeepOnlyTheirData) {
    Ordering video(false, 1000000);
    sp<AMessage> withGraphic = new AMessage;
    withGraphic->setObject("graphic-buffer", new GraphicBuffer(16, 16, HAL_PIXEL_FORMAT_I420));
    // Three outputs make one run: 1000000 closes it, 500000 is kept back for the next run, and the
    // queue holds 1000000 followed by 533333.
    video.output(500000);
    video.output(533333, 0, withGraphic);
    video.output(1000000);
    ASSERT_EQ(2u, video.queue().size());
    ASSERT_TRUE(video.recorder()->waitForCount(3));

    // The decoded items came back as they were, each once, to release their codec buffers.
    std::vector<sp<AMessage>> posted = video.recorder()->messages();
    for (size_t i = 0; i < posted.size(); ++i) {
        int32_t generation = 0;
        size_t index = 0;
        EXPECT_TRUE(posted[i]->findInt32("generation", &generation) && generation == kGeneration);
        EXPECT_TRUE(posted[i]->findSize("buffer-ix", &index) && index == i);
    }

    for (const sp<AMessage>& copy : video.queue()) {
        SCOPED_TRACE(timeOf(copy));
        int32_t generation = 0;
        size_t index = 0;
        EXPECT_EQ(static_cast<uint32_t>(MediaCodecOutputGenerator::kWhatRenderBuffer), copy->what());
        EXPECT_TRUE(copy->findInt32("generation", &generation) && generation == -1);
        // With generation -1 and the largest index, a copy can never be taken for a codec buffer
        // of generation 7.
        EXPECT_TRUE(copy->findSize("buffer-ix", &index) && index == SIZE_MAX);
        EXPECT_FALSE(copy->contains("eos") || copy->contains("changeTimeUs") || copy->contains("graphic-buffer"));
    }
    // Without a graphic buffer the bytes were copied; with one, the CPU copy itself is shared.
    sp<AMessage> newest = *video.queue().begin();
    sp<AMessage> shared = *std::next(video.queue().begin());
    sp<RefBase> copyData, sourceData;
    ASSERT_TRUE(newest->findObject("buffer", &copyData));
    ASSERT_TRUE(posted[2]->findObject("buffer", &sourceData));
    // The two pointers must differ while the bytes agree: the decoded buffer goes back to the
    // codec, so the queue may not depend on its memory.
    EXPECT_NE(sourceData.get(), copyData.get());
    EXPECT_EQ(bytesOf(posted[2]), bytesOf(newest));
    ASSERT_TRUE(shared->findObject("buffer", &copyData));
    ASSERT_TRUE(posted[1]->findObject("buffer", &sourceData));
    EXPECT_EQ(sourceData.get(), copyData.get());

    // Audio copies keep "empty" and "speed", and no "changeTimeUs".
    Ordering audio(true, 1000000);
    sp<AMessage> keys = new AMessage;
    keys->setInt32("empty", 1);
    keys->setFloat("speed", 0.5f);
    keys->setInt64("changeTimeUs", 200000);
    audio.output(700000, 0, keys);
    audio.output(1000000);
    // The output at 1000000 only closes the run, which leaves the single copy of 700000 that was
    // given the keys.
    ASSERT_EQ(1u, audio.queue().size());
    const sp<AMessage>& copy = *audio.queue().begin();
    int32_t empty = 0;
    float speed = 0;
    EXPECT_TRUE(copy->findInt32("empty", &empty) && empty == 1);
    EXPECT_TRUE(copy->findFloat("speed", &speed) && speed == 0.5f);
    EXPECT_FALSE(copy->contains("changeTimeUs"));
}

// Playing sound backward means reversing frames, not bytes or samples: a frame is one 16-bit
// sample per channel, and its inner order has to stay so that channels are not swapped.
TEST(BackwardOrderingTest, AudioCopiesReverseWholeFramesOfAllChannels) {
    struct Case {
        int32_t channels;
        std::vector<uint8_t> source;
        std::vector<uint8_t> expected;
    };
    // The frame size is two bytes per channel: 4 for stereo, 2 for mono and 12 for six channels.
    // In the 10-byte stereo case the last two whole frames are taken, the leading 9, 9 is left out
    // and two zero bytes fill the end. A source shorter than one frame gives only zeros.
    const std::vector<Case> cases = {
        {2, {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}, {0xB0, 0xB1, 0xB2, 0xB3, 0xA0, 0xA1, 0xA2, 0xA3}},
        {1, {1, 2, 3, 4, 5, 6}, {5, 6, 3, 4, 1, 2}},
        {6, {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12},
         {7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}},
        // A partial frame: frames are taken from the end, the copy's tail is zero.
        {2, {9, 9, 1, 2, 3, 4, 5, 6, 7, 8}, {5, 6, 7, 8, 1, 2, 3, 4, 0, 0}},
        {2, {1, 2}, {0, 0}},
        {0, {1, 2, 3, 4, 5, 6, 7, 8}, {5, 6, 7, 8, 1, 2, 3, 4}},  // unknown count: stereo
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        EXPECT_EQ(c.expected, bytesOf([&] {
                      sp<AMessage> m = new AMessage;
                      // The copy is wrapped in a message because bytesOf reads the "buffer" entry
                      // of one.
                      m->setObject("buffer", MakeReversedPcmCopy(bufferOf(c.source), PcmFrameBytes(c.channels)));
                      return m;
                  }()));

        // The strategy reverses with the channel count of the decoder's format.
        Ordering audio(true, 1000000);
        // Set before the first output, since the copy made for that output already depends on the
        // frame size.
        audio.mode()->setChannelCount(c.channels);
        sp<AMessage> item = new AMessage(MediaCodecOutputGenerator::kWhatRenderBuffer, audio.recorder());
        item->setInt64("timeUs", 700000);
        item->setSize("buffer-ix", 0);
        item->setInt32("generation", kGeneration);
        item->setObject("buffer", bufferOf(c.source));
        List<sp<AMessage>> queue;
        audio.mode()->processOutputBuffer(item, &queue, false);
        // A separate message, so that moving the time to the target does not change the first
        // item, which has already been handed over.
        sp<AMessage> close = item->dup();
        close->setInt64("timeUs", 1000000);
        ASSERT_EQ(OK, audio.mode()->processOutputBuffer(close, &queue, false));
        // The closing item carries the same bytes but is not copied; the one entry is the reversed
        // 700000 output.
        ASSERT_EQ(1u, queue.size());
        EXPECT_EQ(c.expected, bytesOf(*queue.begin()));
    }
}

TEST(BackwardOrderingTest, NewTargetDropsTheRunBeingCollected) {
    Ordering video(false, 1000000);
    // No output reaches 1000000, so these three are still being collected and the queue is empty
    // when the target changes.
    video.outputs({500000, 533333, 566666});
    video.mode()->setTargetTime(2000000);
    video.outputs(concat({frames(1500000, 16)}));
    EXPECT_EQ(reversed(tail(frames(1500000, 16))), video.queueTimes());
    video.output(kEnd);
    // The end of stream adds 1500000, the frame kept back by the new run. If the old run had
    // survived, 500000 to 566666 would show up here as well.
    EXPECT_EQ(concat({reversed(tail(frames(1500000, 16))), {1500000, kEnd}}), video.queueTimes())
        << "nothing of the dropped run comes back";
}

}  // namespace
}  // namespace reversetest
}  // namespace android
