// The software-decoder generator playing backward: runs of the recordings handed out newest first (video
// frames each exactly once, audio with its frames reversed), the direction switch, and the reverse
// ordering itself over scripted outputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <foundation/MediaCodecBuffer.h>
#include <log/log_capture.h>

#include "adecoder/GeneratorPipeline.h"
#include "outputgenerator/ADecoderOutputGeneratorImpl.h"

namespace android {
namespace {

using adtest::GeneratorPipeline;
using Item = GeneratorPipeline::Item;

// Switches a started pipeline to backward at timeUs and waits for the completion; its time.
int64_t switchTo(GeneratorPipeline& p, ravlo_mode_type mode, int64_t timeUs, bool immediate = false) {
    EXPECT_EQ(p.generator()->setOutputGeneratorType(mode, timeUs, immediate), OK);
    sp<AMessage> n = p.waitFor(OutputGenerator::kWhatSetOutputTypeCompleted);
    EXPECT_NE(n, nullptr);
    int64_t firstUs = -1;
    if (n != nullptr) {
        EXPECT_TRUE(n->findInt64("actualFirstTimeUs", &firstUs));
    }
    return firstUs;
}

std::vector<uint8_t> reversedByFrame(const std::vector<uint8_t>& pcm, size_t frame) {
    std::vector<uint8_t> out(pcm.size(), 0);
    const size_t frames = pcm.size() / frame;
    for (size_t k = 0; k < frames; ++k) {
        std::copy(pcm.begin() + (frames - 1 - k) * frame, pcm.begin() + (frames - k) * frame, out.begin() + k * frame);
    }
    return out;
}

TEST(GeneratorBackwardTest, VideoPlaysEveryFrameOnceNewestFirst) {
    for (const char* name : {"av_baseline", "avc_200x120"}) {
        SCOPED_TRACE(name);
        const std::vector<int64_t> times = adtest::unitTimes(std::string(name) + ".mp4", true);
        const std::vector<std::string> reference = adtest::referenceHashes(std::string(name) + ".framemd5");
        GeneratorPipeline p(std::string(name) + ".mp4", GeneratorPipeline::Options());
        ASSERT_EQ(p.open(), OK);
        p.start();
        ASSERT_EQ(p.take().timeUs, 0);
        EXPECT_EQ(switchTo(p, RAVLO_MODE_BACKWARD, times.back()), times.back());

        std::vector<Item> items = p.takeAll();
        ASSERT_FALSE(items.empty());
        EXPECT_TRUE(items.back().eos);
        std::vector<int64_t> expectedTimes(times.rbegin(), times.rend());
        EXPECT_EQ(adtest::timesOf(items), expectedTimes);
        EXPECT_EQ(adtest::hashesOf(items), std::vector<std::string>(reference.rbegin(), reference.rend()));
        for (const Item& i : items) EXPECT_TRUE(i.copy);
    }
}

TEST(GeneratorBackwardTest, AudioPlaysEveryBufferReversedByFrame) {
    for (const char* name : {"av_baseline", "av_mono"}) {
        SCOPED_TRACE(name);
        GeneratorPipeline::Options options;
        options.audio = true;
        std::map<int64_t, std::vector<uint8_t>> forward;
        {
            GeneratorPipeline p(std::string(name) + ".mp4", options);
            ASSERT_EQ(p.open(), OK);
            p.start();
            for (const Item& i : p.takeAll()) {
                if (!i.eos) forward[i.timeUs] = i.bytes;
            }
        }
        int32_t channels = 0;
        GeneratorPipeline p(std::string(name) + ".mp4", options);
        ASSERT_EQ(p.open(), OK);
        p.start();
        ASSERT_EQ(p.take().timeUs, 0);
        ASSERT_TRUE(p.outputFormat()->findInt32("channel-count", &channels));
        const int64_t lastUs = forward.rbegin()->first;
        switchTo(p, RAVLO_MODE_BACKWARD, lastUs);

        std::vector<Item> items = p.takeAll();
        ASSERT_FALSE(items.empty());
        EXPECT_TRUE(items.back().eos);
        // Every buffer before the switch time (the one at it was played already) exactly once, newest first.
        std::vector<int64_t> expectedTimes;
        for (auto it = ++forward.rbegin(); it != forward.rend(); ++it) expectedTimes.push_back(it->first);
        EXPECT_EQ(adtest::timesOf(items), expectedTimes);
        // Each holds the forward buffer's frames (of all channels) in reverse order. The decoder's state
        // differs from forward decoding, so samples are compared with a tolerance. A few buffers are far
        // off (under 60% of their samples close): the priming one and those decoded right after another
        // chunk, or after whatever forward decoding reached at the switch. Buffers near the beeps move by
        // a few percent (94% and more close) with the noise generator's state, which depends on how much
        // was decoded before the switch. 80% tells the two apart.
        size_t same = 0;
        for (const Item& i : items) {
            if (i.eos) continue;
            const std::vector<uint8_t> expected = reversedByFrame(forward[i.timeUs], 2 * channels);
            ASSERT_EQ(i.bytes.size(), expected.size());
            size_t close = 0;
            for (size_t k = 0; k + 1 < expected.size(); k += 2) {
                const int a = static_cast<int16_t>(expected[k] | expected[k + 1] << 8);
                const int b = static_cast<int16_t>(i.bytes[k] | i.bytes[k + 1] << 8);
                close += std::abs(a - b) <= 64;
            }
            same += close * 2 >= expected.size() * 80 / 100;
        }
        EXPECT_GE(same + 3, expectedTimes.size());
    }
}

TEST(GeneratorBackwardTest, SwitchesBackAndForth) {
    const std::vector<std::string> reference = adtest::referenceHashes("av_baseline.framemd5");
    GeneratorPipeline p("av_baseline.mp4", GeneratorPipeline::Options());
    ASSERT_EQ(p.open(), OK);
    p.start();
    for (int i = 0; i <= 60; ++i) ASSERT_EQ(p.take().timeUs, i * 1000000LL / 30);

    EXPECT_EQ(switchTo(p, RAVLO_MODE_BACKWARD, 2000000), 2000000);
    std::vector<Item> back = p.takeAll(20);
    ASSERT_EQ(back.size(), 20u);
    for (size_t i = 0; i < back.size(); ++i) {
        EXPECT_EQ(back[i].hash, reference[60 - i]) << i;
    }

    // Forward again from the last frame shown: the frames before it are given back unqueued.
    const int64_t lastUs = back.back().timeUs;
    EXPECT_EQ(switchTo(p, RAVLO_MODE_FORWARD, lastUs), lastUs);
    std::vector<Item> forward = p.takeAll();
    ASSERT_FALSE(forward.empty());
    EXPECT_EQ(forward[0].timeUs, lastUs);
    EXPECT_FALSE(forward[0].copy);
    EXPECT_EQ(adtest::hashesOf(forward), std::vector<std::string>(reference.begin() + 41, reference.end()));
}

TEST(GeneratorBackwardTest, SwitchRequestsThatChangeNothingOrWait) {
    GeneratorPipeline p("av_baseline.mp4", GeneratorPipeline::Options());
    ASSERT_EQ(p.open(), OK);
    p.start();
    ASSERT_EQ(p.take().timeUs, 0);
    ScopedLogCapture logs;

    // To the current ordering: completed at once, decoding goes on untouched.
    EXPECT_EQ(switchTo(p, RAVLO_MODE_FORWARD, 0), 0);
    EXPECT_FALSE(logs.contains("[ADVideo] onFlush"));
    EXPECT_EQ(p.take().timeUs, 33333);

    // An ordering that does not exist: refused, nothing reported.
    EXPECT_EQ(p.generator()->setOutputGeneratorType(RAVLO_MODE_FORWARD_ONE_FRAME, 0, false), OK);
    EXPECT_EQ(p.waitFor(OutputGenerator::kWhatSetOutputTypeCompleted, 200), nullptr);
    EXPECT_TRUE(logs.contains("[ADVideo] Unsupported mode"));
    EXPECT_EQ(p.take().timeUs, 66666);

    // With immediate notification: completed at once a second ahead; input waits for the next seek.
    EXPECT_EQ(switchTo(p, RAVLO_MODE_BACKWARD, 2000000, true), 3000000);
    EXPECT_TRUE(p.staysEmpty(300));
    ASSERT_EQ(p.generator()->seekTo(2000000, RAVLO_FRAME_CLOSEST_SYNC), OK);
    sp<AMessage> n = p.waitFor(OutputGenerator::kWhatSeekCompleted);
    ASSERT_NE(n, nullptr);
    int64_t actualUs = -1;
    EXPECT_TRUE(n->findInt64("actualSeekTimeUs", &actualUs));
    EXPECT_EQ(actualUs, 2000000);
    std::vector<Item> items = p.takeAll();
    std::vector<int64_t> expected;
    for (int i = 60; i >= 0; --i) expected.push_back(i * 1000000LL / 30);
    EXPECT_EQ(adtest::timesOf(items), expected);
}

TEST(GeneratorBackwardTest, BackwardSeeksPlayFromTheirTargetDown) {
    const std::vector<std::string> reference = adtest::referenceHashes("av_baseline.framemd5");
    struct Case {
        int64_t targetUs;
        int firstFrame;
    };
    // A sync sample, a frame between sync samples, the first frame (a run of its own: nothing before it).
    for (const Case& c : {Case{2000000, 60}, Case{2133333, 64}, Case{33333, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.targetUs);
        GeneratorPipeline p("av_baseline.mp4", GeneratorPipeline::Options());
        ASSERT_EQ(p.open(), OK);
        p.start();
        ASSERT_EQ(p.take().timeUs, 0);
        switchTo(p, RAVLO_MODE_BACKWARD, 3000000);
        ASSERT_EQ(p.generator()->seekTo(c.targetUs, RAVLO_FRAME_CLOSEST_SYNC), OK);
        sp<AMessage> n = p.waitFor(OutputGenerator::kWhatSeekCompleted);
        ASSERT_NE(n, nullptr);
        int64_t actualUs = -1;
        EXPECT_TRUE(n->findInt64("actualSeekTimeUs", &actualUs));
        EXPECT_EQ(actualUs, c.targetUs);
        std::vector<Item> items = p.takeAll();
        ASSERT_FALSE(items.empty());
        EXPECT_TRUE(items.back().eos);
        std::vector<std::string> expected(reference.rend() - 1 - c.firstFrame, reference.rend());
        EXPECT_EQ(adtest::hashesOf(items), expected);
    }
}

TEST(GeneratorBackwardTest, TwoFlushesInARowLoseNoInput) {
    // A second request reaches the generator after the decoder completed the first one's flush but
    // before the generator heard of it, as when the engine starts backward play at the end with a switch
    // and an exact seek at once. The decoder's looper is held a while from there, so that it runs the
    // second request's flush late: the first completion must not feed a decoder that is flushing again.
    // Every frame after the second request still decodes.
    const std::vector<std::string> reference = adtest::referenceHashes("av_baseline.framemd5");
    struct Case {
        const char* name;
        bool audio;
        bool switchFirst;  // a switch to backward, else a forward seek to 1 s
        int64_t targetUs;  // of the exact seek that follows
    };
    for (const Case& c : {Case{"video, switch and seek", false, true, 119 * 1000000LL / 30},
                          Case{"video, two seeks", false, false, 2000000},
                          Case{"audio, switch and seek", true, true, 173 * 1024 * 1000000LL / 44100}}) {
        SCOPED_TRACE(c.name);
        GeneratorPipeline::Options options;
        options.audio = c.audio;
        options.direct = true;
        GeneratorPipeline p("av_baseline.mp4", options);
        ASSERT_EQ(p.open(), OK);
        const sp<ALooper> decoderLooper = p.decoderLooper();
        ASSERT_NE(decoderLooper, nullptr);
        ScopedLogCapture logs;

        if (c.switchFirst) {
            ASSERT_EQ(p.generator()->setOutputGeneratorType(RAVLO_MODE_BACKWARD, c.targetUs, false), OK);
        } else {
            ASSERT_EQ(p.generator()->seekTo(1000000, RAVLO_FRAME_EXACT), OK);
        }
        adtest::Latch held, release;
        sp<AHandler> hold;
        // On the generator's looper, behind the first request: the decoder's looper, once it has run
        // the first flush, is held.
        const sp<AHandler> gate = adtest::postOn(p.looper(), [&] {
            hold = adtest::postOn(decoderLooper, [&] {
                held.open();
                release.wait();
            });
            held.wait();
        });
        ASSERT_EQ(p.generator()->seekTo(c.targetUs, RAVLO_FRAME_EXACT), OK);
        ASSERT_TRUE(held.wait());
        usleep(200000);  // the generator hears of the first completion and reads on meanwhile
        release.open();

        ASSERT_NE(p.waitFor(OutputGenerator::kWhatSeekCompleted), nullptr);
        std::vector<Item> items = p.takeAll();
        ASSERT_FALSE(items.empty());
        EXPECT_TRUE(items.back().eos);
        EXPECT_FALSE(logs.contains("wrong state"));
        if (c.audio) {
            // Every buffer before the target, newest first.
            const std::vector<int64_t> times = adtest::unitTimes("av_baseline.mp4", false);
            EXPECT_EQ(adtest::timesOf(items), std::vector<int64_t>(times.rbegin() + 1, times.rend()));
        } else if (c.switchFirst) {
            EXPECT_EQ(adtest::hashesOf(items), std::vector<std::string>(reference.rbegin(), reference.rend()));
        } else {
            EXPECT_EQ(adtest::hashesOf(items), std::vector<std::string>(reference.begin() + 60, reference.end()));
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// The reverse ordering over scripted outputs.

class BackwardModeTest : public ::testing::Test {
protected:
    using BackwardMode = ADecoderOutputGeneratorImpl::BackwardMode;

    void SetUp() override { mDecoder = new adtest::Collector; }

    // A decoder output at timeUs holding bytes, addressed to the stand-in decoder.
    sp<AMessage> output(int64_t timeUs, std::vector<uint8_t> bytes = {1, 2, 3, 4}) {
        sp<AMessage> msg = mDecoder->notifyMessage();
        sp<ABuffer> data = ABuffer::CreateAsCopy(bytes.data(), bytes.size());
        msg->setInt64("timeUs", timeUs);
        msg->setObject("buffer", new MediaCodecBuffer(nullptr, data));
        ++mSent;
        return msg;
    }
    sp<AMessage> endMessage() {
        sp<AMessage> msg = new AMessage;
        msg->setInt32("eos", 1);
        return msg;
    }
    // Feeds outputs at these times; the answers.
    std::vector<status_t> feed(const sp<BackwardMode>& mode, const std::vector<int64_t>& times) {
        std::vector<status_t> answers;
        for (int64_t t : times) answers.push_back(mode->processOutputBuffer(output(t), &mQueue, false));
        return answers;
    }
    std::vector<int64_t> queueTimes() {
        std::vector<int64_t> times;
        for (const auto& m : mQueue) {
            int64_t t = -1;
            m->findInt64("timeUs", &t);
            times.push_back(m->contains("eos") ? -1 : t);
        }
        return times;
    }
    // count frame times at 30 fps from startUs (as the recordings time them).
    static std::vector<int64_t> at30fps(int64_t startUs, int count) {
        std::vector<int64_t> t;
        for (int k = 0; k < count; ++k) t.push_back(startUs + k * 1000000LL / 30);
        return t;
    }
    // Every decoder output was posted back.
    void expectAllReturned() {
        for (size_t i = 0; i < mSent; ++i) {
            ASSERT_NE(mDecoder->next(1000), nullptr) << "output " << i << " not returned";
        }
    }

    sp<adtest::Collector> mDecoder;
    List<sp<AMessage>> mQueue;
    size_t mSent = 0;
};

TEST_F(BackwardModeTest, AVideoRunGoesToTheQueueNewestFirstAndIsAnnouncedFromFifteenItems) {
    // A short run is queued but not announced.
    {
        sp<BackwardMode> mode = new BackwardMode(false);
        mode->mTargetTimeUs = 200000;
        std::vector<status_t> answers = feed(mode, at30fps(0, 7));
        EXPECT_EQ(answers, std::vector<status_t>(7, INVALID_OPERATION));
        EXPECT_EQ(queueTimes(), std::vector<int64_t>({200000, 166666, 133333, 100000, 66666, 33333}));
    }
    mQueue.clear();
    sp<BackwardMode> mode = new BackwardMode(false);
    mode->mTargetTimeUs = 1000000;
    // 500000 begins the run (not queued, the next target); 533333 .. 1000000 are the run.
    std::vector<status_t> answers = feed(mode, at30fps(500000, 16));
    EXPECT_EQ(std::vector<status_t>(answers.begin(), answers.end() - 1), std::vector<status_t>(15, INVALID_OPERATION));
    EXPECT_EQ(answers.back(), OK);
    std::vector<int64_t> expected = at30fps(500000, 16);
    expected.erase(expected.begin());
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(queueTimes(), expected);

    // The next run ends at 500000, which enters the queue as its newest.
    answers = feed(mode, at30fps(0, 16));
    EXPECT_EQ(answers.back(), OK);
    std::vector<int64_t> times = queueTimes();
    ASSERT_EQ(times.size(), 30u);
    EXPECT_EQ(times[15], 500000);
    EXPECT_EQ(times.back(), 33333);
    expectAllReturned();
}

TEST_F(BackwardModeTest, ARunThatGoesBackwardsClosesWithoutTheOutputThatRevealedIt) {
    // Video: target 600000; 500000 begins the run, 533333 and 566666 are collected, then 300000 comes.
    {
        sp<BackwardMode> mode = new BackwardMode(false);
        mode->mTargetTimeUs = 600000;
        ScopedLogCapture logs;
        feed(mode, {500000, 533333, 566666, 300000});
        EXPECT_TRUE(logs.contains("[ADVideo][BackwardMode] processOutputBuffer - detect reverse time"));
        EXPECT_EQ(queueTimes(), std::vector<int64_t>({566666, 533333}));
        // 300000 began the next run, which ends at 500000: nothing lost, nothing twice.
        feed(mode, {333333, 366666, 400000, 433333, 466666, 500000});
        EXPECT_EQ(queueTimes(), std::vector<int64_t>({566666, 533333, 500000, 466666, 433333, 400000, 366666, 333333}));
    }
    // Audio: target 1000000; 700000 .. 746440 collected, then 400000.
    {
        mQueue.clear();
        sp<BackwardMode> mode = new BackwardMode(true);
        mode->mTargetTimeUs = 1000000;
        std::vector<status_t> answers = feed(mode, {700000, 723220, 746440, 400000});
        EXPECT_EQ(answers.back(), OK);
        EXPECT_EQ(queueTimes(), std::vector<int64_t>({746440, 723220, 700000}));
        // 400000 is the first of the next run, which ends at 700000 (not copied again).
        answers = feed(mode, {423220, 446440, 700000});
        EXPECT_EQ(answers.back(), OK);
        EXPECT_EQ(queueTimes(), std::vector<int64_t>({746440, 723220, 700000, 446440, 423220, 400000}));
    }
    expectAllReturned();
}

TEST_F(BackwardModeTest, AnAudioRunEndsAtItsTargetWithoutCopyingIt) {
    sp<BackwardMode> mode = new BackwardMode(true);
    mode->mTargetTimeUs = 1000000;
    // Later than the target: not kept.
    EXPECT_EQ(feed(mode, {1023220}), std::vector<status_t>({INVALID_OPERATION}));
    std::vector<int64_t> run = {700000, 723220, 746440, 976780};
    std::vector<status_t> answers = feed(mode, run);
    EXPECT_EQ(answers, std::vector<status_t>(4, INVALID_OPERATION));
    EXPECT_EQ(feed(mode, {1000000}), std::vector<status_t>({OK}));
    EXPECT_EQ(queueTimes(), std::vector<int64_t>({976780, 746440, 723220, 700000}));
    // The next target is 700000: an output exactly there closes an empty run at once.
    EXPECT_EQ(feed(mode, {700000}), std::vector<status_t>({OK}));  // the queue is not empty
    EXPECT_EQ(mQueue.size(), 4u);
    expectAllReturned();
}

TEST_F(BackwardModeTest, AudioCopiesReverseWholeFrames) {
    struct Case {
        const char* name;
        size_t frameSize;
        std::vector<uint8_t> in, out;
    };
    for (const Case& c : {Case{"stereo", 4, {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3},
                                {0xB0, 0xB1, 0xB2, 0xB3, 0xA0, 0xA1, 0xA2, 0xA3}},
                          Case{"mono", 2, {1, 2, 3, 4, 5, 6}, {5, 6, 3, 4, 1, 2}},
                          Case{"six channels", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
                               {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                          // Whole frames counted from the end; what is left at the front is not played.
                          Case{"a partial frame", 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {7, 8, 9, 10, 3, 4, 5, 6, 0, 0}},
                          Case{"shorter than a frame", 4, {1, 2, 3}, {0, 0, 0}}}) {
        SCOPED_TRACE(c.name);
        sp<MediaCodecBuffer> source = new MediaCodecBuffer(nullptr, ABuffer::CreateAsCopy(c.in.data(), c.in.size()));
        sp<AMessage> copy = BackwardMode::MakeCopy(42, source, true, c.frameSize);
        EXPECT_EQ(copy->what(), 0u);
        EXPECT_EQ(copy->post(), -ENOENT);  // posting a copy back goes nowhere
        int64_t t = 0;
        EXPECT_TRUE(copy->findInt64("timeUs", &t));
        EXPECT_EQ(t, 42);
        sp<RefBase> obj;
        ASSERT_TRUE(copy->findObject("buffer", &obj));
        sp<MediaCodecBuffer> b = static_cast<MediaCodecBuffer*>(obj.get());
        EXPECT_EQ(std::vector<uint8_t>(b->data(), b->data() + b->size()), c.out);
    }
}

TEST_F(BackwardModeTest, TheEndComesAfterThePendingCopies) {
    // Video: a run being collected, then the end: the copies, the run's first frame (no run follows to
    // show it), then the end item.
    {
        sp<BackwardMode> mode = new BackwardMode(false);
        mode->mTargetTimeUs = 1000000;
        feed(mode, {0, 33333, 66666});
        EXPECT_EQ(mode->processOutputBuffer(endMessage(), &mQueue, true), OK);
        EXPECT_EQ(queueTimes(), std::vector<int64_t>({66666, 33333, 0, -1}));
        int64_t endTimeUs = -1;
        EXPECT_TRUE(mQueue.back()->findInt64("timeUs", &endTimeUs));
        EXPECT_EQ(endTimeUs, 0);
    }
    // Audio, nothing pending: the end alone, announced.
    {
        mQueue.clear();
        sp<BackwardMode> mode = new BackwardMode(true);
        mode->mTargetTimeUs = 1000000;
        EXPECT_EQ(mode->processOutputBuffer(endMessage(), &mQueue, true), OK);
        EXPECT_EQ(queueTimes(), std::vector<int64_t>({-1}));
    }
    // A flush forgets the run: a new target starts afresh.
    {
        mQueue.clear();
        sp<BackwardMode> mode = new BackwardMode(true);
        mode->mTargetTimeUs = 1000000;
        feed(mode, {900000, 923220});
        mode->flush();
        mode->mTargetTimeUs = 500000;
        // Earlier than anything of the old run, but not a time going backwards in the new one.
        EXPECT_EQ(feed(mode, {400000, 423220, 500000}), std::vector<status_t>({INVALID_OPERATION, INVALID_OPERATION, OK}));
        EXPECT_EQ(queueTimes(), std::vector<int64_t>({423220, 400000}));
    }
    expectAllReturned();
}

}  // namespace
}  // namespace android
