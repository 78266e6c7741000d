// The codec generator over real recordings and the libavcodec-backed codec: forward decoding against the
// reference hashes, seeks of every kind, generations, watermarks, end of stream, audio amounts, silence
// in very fast regions and muting around super-slow ones.
#include <gtest/gtest.h>

#include <log/log.h>
#include <log/log_capture.h>

#include "CodecPipeline.h"
#include "ravlo/RavloErrors.h"

namespace android {
namespace {

// The fixtures run at 30 fps.
int64_t frameTime(int n) {
    // Integer division truncates, so frame 37 is 37000000 / 30 = 1233333 us. Tests compare item
    // and seek times with this for equality, so it has to truncate the same way as the times they
    // receive.
    return n * 1000000LL / 30;
}

// The recordings' AAC encoder delay: 1024 samples at 44100 Hz, which the codec cuts from the sound.
constexpr int64_t kEncoderDelayUs = 1024 * 1000000LL / 44100;

// Time of audio_only.mp4's access unit n, and of the sound of unit n + 1 (the codec cuts unit 0).
int64_t unitTime(int n) {
    return n * 1024 * 1000000LL / 44100;
}

// Frame index of a video item by its time.
int frameIndex(int64_t timeUs) {
    // Adding half a second's worth of the scaled unit rounds to the nearest frame. Frame 37 at
    // 1233333 us gives 36999990, which plain division would turn into 36; with 500000 added it
    // gives 37.
    return static_cast<int>((timeUs * 30 + 500000) / 1000000);
}

// Drops end-of-stream items and keeps the order of the rest. A test that also checks the end item
// has to look at the unfiltered list first.
std::vector<CodecPipeline::Item> frames(const std::vector<CodecPipeline::Item>& items) {
    std::vector<CodecPipeline::Item> out;
    for (const auto& item : items) {
        if (!item.eos) out.push_back(item);
    }
    return out;
}

// Returns -1 when no completion arrives, so the caller's comparison with a real time fails as
// well. The checks are EXPECT because the fatal ASSERT macros cannot be used in a function that
// returns a value.
int64_t seekCompletion(CodecPipeline& p) {
    sp<AMessage> n = p.listener()->waitFor(OutputGenerator::kWhatSeekCompleted);
    EXPECT_NE(nullptr, n) << "no seek completion";
    int64_t t = -1;
    if (n != nullptr) {
        EXPECT_TRUE(n->findInt64("actualSeekTimeUs", &t));
    }
    return t;
}

// Decodes the audio of audio_only.mp4 against a region table made from text; the codec's calls in *calls.
std::vector<CodecPipeline::Item> decodeWithRegions(const char* text, bool superSlow,
                                                   std::vector<MediaCodec::CallRecord>* calls = nullptr) {
    // The flag selects which of the two region syntaxes the text is parsed as. The size check
    // keeps a text that parses to nothing from running as ordinary playback.
    sp<ARegionInfo> regions = new ARegionInfo(text, false);
    EXPECT_EQ(OK, superSlow ? regions->parseSuperSlowKVFRegion() : regions->parseSlowFastKVFRegion());
    EXPECT_GT(regions->size(), 0);
    CodecPipeline::Options options;
    options.audio = true;
    options.regions = regions;
    CodecPipeline p("audio_only.mp4", options);
    // An empty result stands for a failed open, and *calls is then left untouched. Callers
    // therefore assert that the list is not empty before they look into it.
    if (!p.open()) return {};
    p.start();
    std::vector<CodecPipeline::Item> items = frames(p.takeAll());
    // Taken after the stream has been drained, and copied out because the pipeline and its codec
    // go out of scope when this function returns.
    if (calls != nullptr) *calls = p.codec()->getCallLog();
    return items;
}

// Every frame from the first item on matches the reference from its own index on.
void expectFramesMatch(const std::vector<CodecPipeline::Item>& items, const std::vector<std::string>& reference) {
    // Starts below zero so that a first frame at time 0 passes the strict comparison.
    int64_t lastUs = -1;
    for (const auto& item : items) {
        ASSERT_GT(item.timeUs, lastUs) << "presentation order";
        lastUs = item.timeUs;
        const int n = frameIndex(item.timeUs);
        // Guards the index used on the next line. Since ASSERT leaves just this helper, the
        // calling test still runs on. The reference is looked up by the item's time and not its
        // position, so a list that begins after a seek can be checked; a skipped frame goes
        // unnoticed here, which is why some callers compare counts too.
        ASSERT_LT(n, (int)reference.size());
        EXPECT_EQ(reference[n], item.md5) << "frame " << n;
    }
}

TEST(CodecGeneratorTest, ForwardVideoMatchesReferenceThenEnds) {
    // The second fixture is there for B-frames, whose decoding order differs from their
    // presentation order. The loop below expects item i to be frame i, so output has to arrive in
    // presentation order for both.
    for (const char* fixture : {"av_baseline.mp4", "av_main_bframes.mp4"}) {
        SCOPED_TRACE(fixture);
        CodecPipeline p(fixture, {});
        ASSERT_TRUE(p.open());
        p.start();
        std::vector<CodecPipeline::Item> items = p.takeAll();
        ASSERT_FALSE(items.empty());
        EXPECT_TRUE(items.back().eos);
        EXPECT_EQ(ERROR_END_OF_STREAM, items.back().status) << "the end item comes with the end status";
        const std::vector<std::string> reference = referenceHashes(fixture, 0);
        const auto decoded = frames(items);
        // Equal sizes are asserted before the loop because it indexes the reference with the
        // position of the decoded item.
        ASSERT_EQ(reference.size(), decoded.size());
        for (size_t i = 0; i < decoded.size(); ++i) {
            EXPECT_EQ(OK, decoded[i].status);
            EXPECT_EQ((int)i, frameIndex(decoded[i].timeUs)) << decoded[i].timeUs;
            EXPECT_EQ(reference[i], decoded[i].md5) << "frame " << i;
        }
        // Asking again after the end item gives the end status once more, and the time of -1 tells
        // this apart from a real item.
        EXPECT_EQ(ERROR_END_OF_STREAM, p.take(0).status);
        EXPECT_EQ(-1, p.take(0).timeUs) << "no item after the end";
        EXPECT_TRUE(CodecPipeline::waitUntil([&] { return p.codec()->clientOwnedOutputCount() == 0; }))
            << "every output went back to the codec";
        // Plain forward playback up to the end must not flush the codec.
        EXPECT_EQ(0u, p.codec()->countCalls("flush"));
    }
}

TEST(CodecGeneratorTest, AudioDecodesEveryAccessUnit) {
    CodecPipeline::Options options;
    options.audio = true;
    CodecPipeline p("audio_only.mp4", options);
    ASSERT_TRUE(p.open());
    const std::vector<int64_t> times = p.sampleTimes();
    ASSERT_GT(times.size(), 100u);
    p.start();
    const auto items = p.takeAll();
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(items.back().eos);
    // Every unit but the first, the encoder's priming, which the codec cuts; each at the time of its
    // sound, its own time minus the delay.
    const auto decoded = frames(items);
    ASSERT_EQ(times.size() - 1, decoded.size());
    size_t bytes = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
        EXPECT_EQ(unitTime(static_cast<int>(i) + 1), times[i + 1]);
        EXPECT_EQ(unitTime(static_cast<int>(i)), decoded[i].timeUs);
        EXPECT_TRUE(decoded[i].hasSpeed);
        EXPECT_EQ(1.0f, decoded[i].speed);
        EXPECT_EQ(0, decoded[i].changeTimeUs);
        EXPECT_FALSE(decoded[i].empty);
        bytes += decoded[i].size;
    }
    // 1024 stereo 16-bit frames per access unit.
    EXPECT_EQ((times.size() - 1) * 1024 * 2 * 2, bytes);
}

TEST(CodecGeneratorTest, ExactSeekReleasesEarlierFramesUnshown) {
    CodecPipeline p("av_baseline.mp4", {});
    ASSERT_TRUE(p.open());
    p.start();
    p.takeAll(5);
    // The five renders have to be in the log before it is cleared. One that was logged afterwards
    // would spoil the count of zero renders further down.
    ASSERT_TRUE(CodecPipeline::waitUntil([&] { return p.codec()->countCalls("renderOutputBufferAndRelease") == 5; }));
    p.codec()->clearCallLog();

    // Between frames 36 and 37: the seek lands on 37; its sync sample is frame 30.
    ASSERT_EQ(OK, p.generator()->seekTo(1210000, RAVLO_FRAME_EXACT));
    // 1210000 us is 36.3 frames in, so the first frame at or after the target is 37, at 1233333
    // us. The completion reports that frame's time and not the requested one.
    EXPECT_EQ(frameTime(37), seekCompletion(p));
    EXPECT_EQ(1u, p.codec()->countCalls("flush"));

    sp<AMessage> held;
    // Passing &held keeps the item's reply message with the test, so its buffer is neither
    // rendered nor released until the test posts it.
    CodecPipeline::Item first = p.take(5000000, &held);
    EXPECT_EQ(frameTime(37), first.timeUs);
    // Frames 30 to 36 go back to the codec unshown.
    EXPECT_TRUE(CodecPipeline::waitUntil([&] { return p.codec()->countCalls("releaseOutputBuffer") == 7; }));
    // Holds because the one item taken since the seek is still in the test's hands.
    EXPECT_EQ(0u, p.codec()->countCalls("renderOutputBufferAndRelease"));
    // Posting the reply with "render" set gives the held buffer back to be shown; without it the
    // buffer would be released unshown, as in CodecFailuresAreReported.
    held->setInt32("render", 1);
    held->setInt64("timestampNs", 1);
    held->post();

    std::vector<CodecPipeline::Item> rest = p.takeAll();
    rest.insert(rest.begin(), first);
    expectFramesMatch(frames(rest), referenceHashes("av_baseline.mp4", 0));
    // 37 skipped frames plus those delivered must make up the whole recording, which catches a
    // frame lost after the seek that the hash comparison alone would miss.
    EXPECT_EQ(37 + frames(rest).size(), referenceHashes("av_baseline.mp4", 0).size());
}

TEST(CodecGeneratorTest, ClosestSyncSeekLandsOnTheSyncSample) {
    struct Case {
        int64_t targetUs;
        int expectedFrame;
    };
    // Sync samples lie at frame 30 (1.0 s) and frame 45 (1.5 s). 1.1 s is nearer to the first; 1.3
    // s is 0.3 s from the first and 0.2 s from the second, so it lands on 45. The last case seeks
    // back to the start.
    const Case cases[] = {{1100000, 30}, {1300000, 45}, {0, 0}};
    // One pipeline serves the three cases, so each later seek starts from a generator that is
    // already decoding at another position.
    CodecPipeline p("av_baseline.mp4", {});
    ASSERT_TRUE(p.open());
    p.start();
    const auto reference = referenceHashes("av_baseline.mp4", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.targetUs);
        ASSERT_EQ(OK, p.generator()->seekTo(c.targetUs, RAVLO_FRAME_CLOSEST_SYNC));
        EXPECT_EQ(frameTime(c.expectedFrame), seekCompletion(p));
        // Ten frames show that decoding runs on from the sync sample, not merely that the first
        // item is right.
        const auto items = p.takeAll(10);
        ASSERT_EQ(10u, items.size());
        EXPECT_EQ(frameTime(c.expectedFrame), items[0].timeUs);
        expectFramesMatch(items, reference);
    }
}

// An audio seek (the audio renderers seek with RAVLO_FRAME_CLOSEST_SYNC) lands on the sound that begins
// nearest its target, whatever the encoder delay (one unit, or the 0.37 s of a copy cut inside a GOP):
// the seek completes with that sound's time, and from it on the sound is the forward decode's, its first
// unit too (decoding starts early enough for it).
TEST(CodecGeneratorTest, AudioSeekLandsOnTheSoundNearestItsTarget) {
    for (const char* name : {"audio_only.mp4", "trimmed_in_gop.mp4"}) {
        SCOPED_TRACE(name);
        CodecPipeline::Options options;
        options.audio = true;
        CodecPipeline p(name, options);
        ASSERT_TRUE(p.open());
        p.start();
        const auto forward = frames(p.takeAll());
        ASSERT_GT(forward.size(), 90u);
        for (int64_t targetUs : {forward[40].timeUs, forward[60].timeUs + 5000, forward[70].timeUs - 5000,
                                 int64_t(0)}) {
            SCOPED_TRACE(targetUs);
            size_t nearest = 0;
            for (size_t k = 1; k < forward.size(); ++k) {
                if (std::abs(forward[k].timeUs - targetUs) < std::abs(forward[nearest].timeUs - targetUs)) {
                    nearest = k;
                }
            }
            ASSERT_EQ(OK, p.generator()->seekTo(targetUs, RAVLO_FRAME_CLOSEST_SYNC));
            EXPECT_EQ(forward[nearest].timeUs, seekCompletion(p));
            const auto items = p.takeAll(10);
            ASSERT_EQ(10u, items.size());
            for (size_t i = 0; i < items.size(); ++i) {
                EXPECT_EQ(forward[nearest + i].timeUs, items[i].timeUs) << i;
                EXPECT_EQ(forward[nearest + i].pcm.size(), items[i].pcm.size()) << i;
                int worst = 0;
                for (size_t b = 0; b + 1 < items[i].pcm.size() && b + 1 < forward[nearest + i].pcm.size(); b += 2) {
                    const uint8_t* x = &items[i].pcm[b];
                    const uint8_t* y = &forward[nearest + i].pcm[b];
                    worst = std::max(worst, std::abs(int16_t(x[0] | x[1] << 8) - int16_t(y[0] | y[1] << 8)));
                }
                // A decoder started afresh shapes its noise a little differently; a unit decoded without
                // the one before it would be off by about the tone's amplitude.
                EXPECT_LE(worst, 300) << i;
            }
        }
    }
}

TEST(CodecGeneratorTest, ExactSeekPastTheEndCompletesAtTheTarget) {
    CodecPipeline p("av_baseline.mp4", {});
    ASSERT_TRUE(p.open());
    p.start();
    ASSERT_EQ(OK, p.generator()->seekTo(10000000, RAVLO_FRAME_EXACT));
    // No frame lies at or after 10 s, so the completion carries the requested time itself, and the
    // next item is the end of stream.
    EXPECT_EQ(10000000, seekCompletion(p));
    CodecPipeline::Item item = p.take();
    EXPECT_TRUE(item.eos);
    EXPECT_EQ(ERROR_END_OF_STREAM, item.status);
}

TEST(CodecGeneratorTest, ContinueSeekDropsQueuedOutputWithoutFlushing) {
    CodecPipeline::Options options;
    // There are more output buffers than the watermark, so it is the watermark that stops decoding
    // and not a lack of free buffers.
    options.highWatermark = 40;
    options.outputBuffers = 64;
    CodecPipeline p("av_baseline.mp4", options);
    ASSERT_TRUE(p.open());
    p.start();
    // The exact count is needed below, so the test waits until the queue has stopped growing.
    const size_t queued = p.waitQueueSettled();
    ASSERT_GE(queued, 40u) << "decoding stops at the high watermark";
    EXPECT_EQ(queued, p.codec()->clientOwnedOutputCount()) << "every output the client holds is queued";
    p.codec()->clearCallLog();
    const auto reference = referenceHashes("av_baseline.mp4", 0);

    // Inside the queue: frames 0 to 14 go back, frame 15 completes the seek at once.
    ASSERT_EQ(OK, p.generator()->seekTo(frameTime(15), RAVLO_FRAME_CONTINUE));
    EXPECT_EQ(frameTime(15), seekCompletion(p));
    // The count can be exact because the seek leaves at least 25 items queued. Decoding resumes
    // when the queue runs empty, so nothing is added here.
    EXPECT_EQ(queued - 15, p.generator()->queued());
    CodecPipeline::Item item = p.take();
    EXPECT_EQ(frameTime(15), item.timeUs);
    EXPECT_EQ(reference[15], item.md5);

    // Beyond the queue, which then runs empty: decoding goes on (though feeding had stopped at the high
    // watermark) and the first frame at or after the target completes the seek.
    ASSERT_EQ(OK, p.generator()->seekTo(frameTime(90), RAVLO_FRAME_CONTINUE));
    EXPECT_EQ(frameTime(90), seekCompletion(p));
    item = p.take();
    EXPECT_EQ(frameTime(90), item.timeUs);
    EXPECT_EQ(reference[90], item.md5);
    EXPECT_EQ(0u, p.codec()->countCalls("flush"));
}

TEST(CodecGeneratorTest, ContinueSeekKeepsTheEndItem) {
    CodecPipeline::Options options;
    // A watermark of 1000 is out of reach for this recording, so feeding goes on to the end of
    // stream. Nothing is taken meanwhile, so the 128 output buffers have to hold every frame.
    options.highWatermark = 1000;
    options.outputBuffers = 128;
    CodecPipeline p("av_baseline.mp4", options);
    ASSERT_TRUE(p.open());
    p.start();
    ASSERT_TRUE(CodecPipeline::waitUntil([&] { return p.generator()->endQueued(); }));
    ASSERT_EQ(OK, p.generator()->seekTo(10000000, RAVLO_FRAME_CONTINUE));
    EXPECT_EQ(10000000, seekCompletion(p));
    // Every frame lies before the target and is dropped. The end item has to survive, or the
    // renderer would wait for an end that no longer comes.
    EXPECT_EQ(1u, p.generator()->queued());
    CodecPipeline::Item item = p.take();
    EXPECT_TRUE(item.eos);
    EXPECT_EQ(ERROR_END_OF_STREAM, item.status);
}

TEST(CodecGeneratorTest, ContinueSeekAfterTheEndDecodesAgain) {
    CodecPipeline p("av_baseline.mp4", {});
    ASSERT_TRUE(p.open());
    p.start();
    // Taking everything up to the end leaves no queued frame that could satisfy the seek. Frame 70
    // also lies behind the position reached, so it can come only from decoding again.
    ASSERT_TRUE(p.takeAll().back().eos);
    ASSERT_EQ(OK, p.generator()->seekTo(frameTime(70), RAVLO_FRAME_CONTINUE));
    EXPECT_EQ(frameTime(70), seekCompletion(p));
    CodecPipeline::Item item = p.take();
    EXPECT_EQ(OK, item.status);
    EXPECT_EQ(frameTime(70), item.timeUs);
    EXPECT_EQ(referenceHashes("av_baseline.mp4", 0)[70], item.md5);
}

TEST(CodecGeneratorTest, ItemFromBeforeASeekReleasesNothing) {
    CodecPipeline p("av_baseline.mp4", {});
    ASSERT_TRUE(p.open());
    p.start();
    // Keeps the reply of an item from before the seek, to be posted once its buffer no longer
    // belongs to the client.
    sp<AMessage> stale;
    ASSERT_EQ(OK, p.take(5000000, &stale).status);
    ASSERT_EQ(OK, p.generator()->seekTo(2000000, RAVLO_FRAME_CLOSEST_SYNC));
    seekCompletion(p);
    // Equality means that the client holds nothing beyond what is queued, so the buffer behind the
    // stale reply is back with the codec. The log is cleared after this, so any release seen later
    // comes from the stale reply.
    EXPECT_TRUE(CodecPipeline::waitUntil([&] { return p.codec()->clientOwnedOutputCount() == p.generator()->queued(); }))
        << "the flush took the held buffer back";
    p.codec()->clearCallLog();

    stale->setInt32("render", 1);
    stale->setInt64("timestampNs", 1);
    stale->post();
    sp<AMessage> format;
    ASSERT_EQ(OK, p.generator()->getOutputFormat(&format));  // runs after the posted item
    // The stale reply asks for a render, yet the codec must see neither a render nor a release:
    // the buffer may by now hold a frame from after the seek. Ignoring it is not reported as an
    // error either.
    EXPECT_EQ(0u, p.codec()->countCalls("renderOutputBufferAndRelease"));
    EXPECT_EQ(0u, p.codec()->countCalls("releaseOutputBuffer"));
    EXPECT_EQ(0u, p.listener()->count(OutputGenerator::kWhatError));
    EXPECT_NE(nullptr, format);
}

TEST(CodecGeneratorTest, HighWatermarkStopsDecodingUntilTheRendererDrains) {
    CodecPipeline::Options options;
    options.highWatermark = 20;
    options.outputBuffers = 64;
    CodecPipeline p("av_baseline.mp4", options);
    ASSERT_TRUE(p.open());
    p.start();
    size_t queued = p.waitQueueSettled();
    // Feeding stops at 20; what the codec already had in hand still comes out, and so do the units fed
    // for the inputs it handed back while their frames were on their way to the queue (the codec
    // decodes ahead on its own thread; under a sanitizer more than one input's frame can be in flight).
    EXPECT_GE(queued, 20u);
    EXPECT_LE(queued, 20u + 3 * p.codec()->inputBufferCount());
    EXPECT_EQ(queued, p.codec()->clientOwnedOutputCount());

    // Taking all but one asks for nothing; taking the last asks for more, and decoding resumes.
    std::vector<CodecPipeline::Item> items = p.takeAll(queued - 1);
    EXPECT_EQ(1u, p.waitQueueSettled());
    items.push_back(p.take());
    EXPECT_GE(p.waitQueueSettled(), 20u);
    expectFramesMatch(items, referenceHashes("av_baseline.mp4", 0));
}

TEST(CodecGeneratorTest, SwitchToTheCurrentOrderingCompletesAtOnce) {
    CodecPipeline p("av_baseline.mp4", {});
    ASSERT_TRUE(p.open());
    p.start();
    p.takeAll(3);
    // 1234567 is no frame time (frame 37 is at 1233333), so finding it in the completion shows
    // that the given time is handed back as it came.
    ASSERT_EQ(OK, p.generator()->setOutputGeneratorType(RAVLO_MODE_FORWARD, 1234567, false));
    sp<AMessage> n = p.listener()->waitFor(OutputGenerator::kWhatSetOutputTypeCompleted);
    ASSERT_NE(nullptr, n);
    int64_t t = 0;
    EXPECT_TRUE(n->findInt64("actualFirstTimeUs", &t));
    EXPECT_EQ(1234567, t);
    EXPECT_EQ(0u, p.codec()->countCalls("flush"));
    // Decoding went on untouched.
    EXPECT_EQ(frameTime(3), p.take().timeUs);
}

TEST(CodecGeneratorTest, AnOrderingThatDoesNotExistIsRefusedBeforeAnyFlush) {
    CodecPipeline p("av_baseline.mp4", {});
    ASSERT_TRUE(p.open());
    p.start();
    p.takeAll(3);
    ASSERT_EQ(OK, p.generator()->setOutputGeneratorType(RAVLO_MODE_FORWARD_ONE_FRAME, 1234567, false));
    EXPECT_EQ(nullptr, p.listener()->waitFor(OutputGenerator::kWhatSetOutputTypeCompleted, 200000));
    EXPECT_EQ(0u, p.codec()->countCalls("flush"));
    // Decoding went on untouched, in the same order.
    EXPECT_EQ(frameTime(3), p.take().timeUs);
}

TEST(CodecGeneratorTest, ReaderErrorEndsTheStreamAndIsReported) {
    CodecPipeline::Options options;
    // The hook is called with the index of each unit read, and the error stands in for unit 10.
    // The casts give both arms of the conditional the same type.
    options.edit = [](size_t index, sp<ABuffer>*) -> status_t { return index == 10 ? (status_t)ERROR_IO : (status_t)OK; };
    CodecPipeline p("av_baseline.mp4", options);
    ASSERT_TRUE(p.open());
    p.start();
    sp<AMessage> n = p.listener()->waitFor(OutputGenerator::kWhatError);
    ASSERT_NE(nullptr, n);
    int32_t err = OK;
    EXPECT_TRUE(n->findInt32("err", &err));
    EXPECT_EQ(ERROR_IO, err);
    const auto items = p.takeAll();
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(items.back().eos) << "the end of stream went to the codec and came out";
    // Units 0 to 9 were read before the error, and their frames are still delivered ahead of the
    // end item.
    EXPECT_EQ(10u, frames(items).size());
}

TEST(CodecGeneratorTest, EmptyAndOversizedAccessUnits) {
    sp<ABuffer> empty = new ABuffer(0);
    sp<ABuffer> huge = new ABuffer(8 << 20);
    int64_t emptyUs = -1, hugeUs = -1;
    CodecPipeline::Options options;
    options.audio = true;
    options.edit = [&](size_t index, sp<ABuffer>* unit) {
        int64_t t = -1;
        (*unit)->meta()->findInt64("timeUs", &t);
        if (index == 10) {
            emptyUs = t;
            empty->meta()->setInt64("timeUs", t);
            *unit = empty;
        } else if (index == 20) {
            hugeUs = t;
            memset(huge->data(), 0xab, huge->size());
            huge->meta()->setInt64("timeUs", t);
            *unit = huge;
        }
        return OK;
    };
    ScopedLogCapture log(ANDROID_LOG_WARN);
    CodecPipeline p("audio_only.mp4", options);
    ASSERT_TRUE(p.open());
    const size_t units = p.sampleTimes().size();
    p.start();
    const auto items = p.takeAll();
    ASSERT_FALSE(items.empty());
    EXPECT_TRUE(items.back().eos);
    EXPECT_EQ(0u, p.listener()->count(OutputGenerator::kWhatError));
    // The oversized unit is dropped; the empty one is queued empty and may decode to nothing; the
    // priming unit is cut.
    const size_t decoded = frames(items).size();
    EXPECT_GE(decoded, units - 3);
    EXPECT_LE(decoded, units - 2);
    EXPECT_TRUE(log.contains("exceeds the input buffer"));

    bool sawEmpty = false;
    for (const auto& call : p.codec()->getCallLog()) {
        if (call.name != AString("queueInputBuffer")) continue;
        int64_t t;
        size_t size, offset;
        ASSERT_TRUE(call.args->findInt64("timeUs", &t));
        ASSERT_TRUE(call.args->findSize("size", &size));
        ASSERT_TRUE(call.args->findSize("offset", &offset));
        EXPECT_NE(hugeUs, t) << "the oversized unit never reaches the codec";
        if (t == emptyUs) {
            sawEmpty = true;
            EXPECT_EQ(0u, size) << "the range is set for an empty unit too";
            EXPECT_EQ(0u, offset);
        }
    }
    EXPECT_TRUE(sawEmpty);
}

// Audio items' "speed" and "changeTimeUs" against a slow/fast table: regions 500..1000 ms and
// 2000..2500 ms, both at half speed.
TEST(CodecGeneratorTest, AudioCarriesTheSpeedOfItsRegion) {
    // The text gives source times, while item times lie on the stretched timeline. 500 to 750 ms
    // at half speed takes 500 ms and so ends at 1000. That adds 250 ms to what follows, which
    // moves the second region from 1750 to 2000, and its own 250 ms stretch to 2500.
    const auto items = decodeWithRegions("500:750:2\n1750:2000:2\n", false);
    ASSERT_FALSE(items.empty());
    for (const auto& item : items) {
        const int64_t t = item.timeUs;
        float speed = 1.0f;
        int64_t change = 0;
        // Both ends count as part of the region. The change time is that of the latest speed
        // change so far: 0 before the first region, and the region's end once normal speed has
        // returned.
        if (t >= 500000 && t <= 1000000) {
            speed = 0.5f, change = 500000;
        } else if (t > 1000000 && t < 2000000) {
            change = 1000000;
        } else if (t >= 2000000 && t <= 2500000) {
            speed = 0.5f, change = 2000000;
        } else if (t > 2500000) {
            change = 2500000;
        }
        EXPECT_EQ(speed, item.speed) << t;
        EXPECT_EQ(change, item.changeTimeUs) << t;
        EXPECT_FALSE(item.empty) << "slow regions are decoded";
    }
}

TEST(CodecGeneratorTest, VeryFastRegionsAreSilenceInPlaceOfDecoding) {
    struct Case {
        const char* text;
        int64_t fastStartUs, fastEndUs;  // the speed-16 region on the playback timeline
        bool silent;
    };
    const Case cases[] = {
        // First region fast: 500..562 ms at 16x, then a slow one.
        {"500:1500:8\n2000:3000:3\n", 500000, 562000, true},
        // First region slow: the speed-16 region at 600..662 ms is decoded.
        {"100:200:2\n500:1500:8\n", 600000, 662000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<MediaCodec::CallRecord> calls;
        const auto items = decodeWithRegions(c.text, false, &calls);
        ASSERT_FALSE(items.empty());
        size_t inRegion = 0;
        // Silences and decoded sound alike carry the time the sound is heard at (decoded output: its
        // unit's time minus the encoder delay, which the codec cuts).
        for (const auto& item : items) {
            const bool fast = item.timeUs >= c.fastStartUs && item.timeUs <= c.fastEndUs;
            inRegion += fast;
            if (fast && c.silent) {
                EXPECT_TRUE(item.empty) << item.timeUs;
                EXPECT_EQ(256u, item.size) << "4096 bytes at speed 16";
                EXPECT_TRUE(item.allZero);
                EXPECT_EQ(1.0f, item.speed);
            } else {
                EXPECT_FALSE(item.empty) << item.timeUs;
                EXPECT_EQ(4096u, item.size) << item.timeUs;
            }
        }
        EXPECT_GE(inRegion, 2u);
        // Silenced units never reach the codec: none whose sound the region holds.
        size_t queuedInRegion = 0;
        for (const auto& call : calls) {
            int64_t t;
            if (call.name == AString("queueInputBuffer") && call.args->findInt64("timeUs", &t)) {
                t -= kEncoderDelayUs;
                queuedInRegion += t >= c.fastStartUs && t <= c.fastEndUs;
            }
        }
        EXPECT_EQ(c.silent ? 0u : inRegion, queuedInRegion);
    }
}

// The silence of a very fast region comes after the audio of the units before it, also while the codec
// still holds those units: two output buffers, and the reader runs past the region meanwhile.
TEST(CodecGeneratorTest, SilenceFollowsTheAudioTheCodecStillHolds) {
    sp<ARegionInfo> regions = new ARegionInfo("500:1500:8\n2000:3000:3\n", false);
    ASSERT_EQ(OK, regions->parseSlowFastKVFRegion());
    CodecPipeline::Options options;
    options.audio = true;
    options.regions = regions;
    options.inputBuffers = 64;
    options.outputBuffers = 2;
    CodecPipeline p("audio_only.mp4", options);
    ASSERT_TRUE(p.open());
    p.start();
    // A unit after the region went to the codec: every silence of the region has been asked for.
    ASSERT_TRUE(CodecPipeline::waitUntil([&] {
        for (const auto& call : p.codec()->getCallLog()) {
            int64_t t;
            if (call.name == AString("queueInputBuffer") && call.args->findInt64("timeUs", &t) &&
                t - kEncoderDelayUs > 562000) {
                return true;
            }
        }
        return false;
    }));
    sp<AMessage> format;
    p.generator()->getOutputFormat(&format);  // the generator has handled the silence requests
    const auto items = frames(p.takeAll());
    ASSERT_FALSE(items.empty());
    size_t silent = 0;
    for (size_t i = 1; i < items.size(); ++i) {
        ASSERT_GT(items[i].timeUs, items[i - 1].timeUs) << "item " << i << (items[i].empty ? " (silence)" : "");
        silent += items[i].empty;
    }
    EXPECT_GE(silent, 2u);
}

TEST(CodecGeneratorTest, NormalSpeedAudioAroundSuperSlowRegionsIsMuted) {
    struct Case {
        const char* text;
        int64_t regionStartUs, regionEndUs;
        bool normalSpeed;  // the region itself plays at normal speed (muted inside too)
    };
    // In the first case the mute covers the region and its margins without a break. In the second
    // the region itself stays audible and just the margins on either side are silent.
    const Case cases[] = {
        {"2000:2500:3000:1", 2000000, 2500000, true},
        {"2000:2500:3000:5", 2000000, 3000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto items = decodeWithRegions(c.text, true);
        ASSERT_FALSE(items.empty());
        size_t muted = 0;
        for (const auto& item : items) {
            const int64_t t = item.timeUs;
            if (t < 200000 || t > 3800000) continue;  // priming and the fade of the tone's ends
            const bool inside = t >= c.regionStartUs && t <= c.regionEndUs;
            // The margin is 20 ms on each side, so for 2000000 to 2500000 it covers 1980000 up to
            // the region and from there to 2520000.
            const bool margin = !inside && t >= c.regionStartUs - 20000 && t <= c.regionEndUs + 20000;
            const bool expectMuted = margin || (inside && c.normalSpeed);
            // Checked in both directions, so audio muted outside the expected range fails as well.
            // This relies on the recording being a steady tone that has no silent stretch of its
            // own between the limits above.
            EXPECT_EQ(expectMuted, item.allZero) << t;
            muted += item.allZero;
        }
        EXPECT_GE(muted, 2u);
    }
}

}  // namespace
}  // namespace android

namespace android {
namespace {

TEST(CodecGeneratorTest, OutputFormatIsKnownOnceTheCodecReportsIt) {
    CodecPipeline p("av_baseline.mp4", {});
    ASSERT_TRUE(p.open());
    // Not started: the reader delivers nothing, so nothing is decoded yet.
    sp<AMessage> format = new AMessage;
    // A second reference to the same message, so that the test can tell whether a failed call
    // replaced the caller's pointer.
    const sp<AMessage> untouched = format;
    EXPECT_EQ(UNKNOWN_ERROR, p.generator()->getOutputFormat(&format));
    EXPECT_EQ(untouched, format);

    p.start();
    ASSERT_EQ(OK, p.take().status);
    ASSERT_EQ(OK, p.generator()->getOutputFormat(&format));
    int32_t width = 0;
    EXPECT_TRUE(format->findInt32("width", &width));
    EXPECT_EQ(320, width);
    // Compares pointers, not contents: the getter must hand out the very message that came with
    // the notification.
    EXPECT_EQ(format, p.outputFormat()) << "the format of notification 1";
}

TEST(CodecGeneratorTest, ParametersReachTheCodec) {
    CodecPipeline p("av_baseline.mp4", {});
    ASSERT_TRUE(p.open());
    sp<AMessage> boost = new AMessage;
    boost->setInt32("enableBoost", 1);
    boost->setFloat("speed", 2.0f);
    boost->setFloat("rate", 30.0f);
    p.generator()->setParameters(boost);
    sp<AMessage> rate = new AMessage;
    rate->setFloat("operating-rate", 60.0f);
    p.generator()->setParameters(rate);
    sp<AMessage> format;
    p.generator()->getOutputFormat(&format);  // both handled before it

    // Exactly one call of each kind shows how messages are routed: the one with "enableBoost" goes
    // to the booster call, the other to the codec's parameters, and neither goes to both.
    ASSERT_EQ(1u, p.codec()->countCalls("setBoosterMode"));
    ASSERT_EQ(1u, p.codec()->countCalls("setParameters"));
    for (const auto& call : p.codec()->getCallLog()) {
        float f = 0;
        if (call.name == AString("setBoosterMode")) {
            int32_t enable = 0;
            EXPECT_TRUE(call.args->findInt32("enableBoost", &enable));
            EXPECT_EQ(1, enable);
            EXPECT_TRUE(call.args->findFloat("speed", &f));
            EXPECT_EQ(2.0f, f);
            EXPECT_TRUE(call.args->findFloat("rate", &f));
            EXPECT_EQ(30.0f, f);
        } else if (call.name == AString("setParameters")) {
            EXPECT_TRUE(call.args->findFloat("operating-rate", &f));
            EXPECT_EQ(60.0f, f);
        }
    }
}

TEST(CodecGeneratorTest, CodecFailuresAreReported) {
    CodecPipeline::Options options;
    options.audio = true;
    CodecPipeline p("audio_only.mp4", options);
    ASSERT_TRUE(p.open());
    p.start();
    // Knock-on errors may come first (calls after a fatal error fail too).
    auto expectError = [&](status_t expected, const char* what) {
        for (;;) {
            sp<AMessage> n = p.listener()->waitFor(OutputGenerator::kWhatError);
            ASSERT_NE(nullptr, n) << what;
            int32_t err = OK;
            ASSERT_TRUE(n->findInt32("err", &err));
            if (err == expected) return;
        }
    };

    // A release that fails is reported; decoding goes on.
    sp<AMessage> held;
    ASSERT_EQ(OK, p.take(5000000, &held).status);
    // Armed before the reply is posted, since the post is what sets off the release. The reply has
    // no "render" entry, so the buffer is released and not shown.
    p.codec()->failNextCall("releaseOutputBuffer", -EACCES);
    held->post();
    expectError(-EACCES, "release");
    EXPECT_EQ(OK, p.take().status);

    // A fatal codec error arrives as the error notification.
    p.codec()->signalFatalError(ERROR_MALFORMED);
    expectError(ERROR_MALFORMED, "codec");

    // So does a failed flush.
    p.codec()->failNextCall("flush", UNKNOWN_ERROR);
    ASSERT_EQ(OK, p.generator()->seekTo(1000000, RAVLO_FRAME_CLOSEST_SYNC));
    expectError(UNKNOWN_ERROR, "flush");
}

TEST(CodecGeneratorTest, ReaderSeekFailureIsReportedAndNotCompleted) {
    CodecPipeline::Options options;
    options.scripted = true;
    CodecPipeline p("av_baseline.mp4", options);
    ASSERT_TRUE(p.open());
    p.start();
    ASSERT_EQ(OK, p.take().status);
    // Has to be set before the seek. seekTo still returns OK, because the reader's failure is
    // reported later through the error notification.
    p.scriptedReader()->seekError = ERROR_IO;
    ASSERT_EQ(OK, p.generator()->seekTo(1000000, RAVLO_FRAME_EXACT));
    sp<AMessage> n = p.listener()->waitFor(OutputGenerator::kWhatError);
    ASSERT_NE(nullptr, n);
    int32_t err = OK;
    EXPECT_TRUE(n->findInt32("err", &err));
    EXPECT_EQ(ERROR_IO, err);
    // Proving that something does not arrive takes a bounded wait, here 0.1 s, which adds to the
    // test's run time whenever it passes.
    EXPECT_EQ(nullptr, p.listener()->waitFor(OutputGenerator::kWhatSeekCompleted, 100000));

    // A later seek that works starts the flushed codec again.
    p.scriptedReader()->seekError = OK;
    ASSERT_EQ(OK, p.generator()->seekTo(frameTime(45), RAVLO_FRAME_EXACT));
    EXPECT_EQ(frameTime(45), seekCompletion(p));
}

TEST(CodecGeneratorTest, PlaybackRangeReachesTheReader) {
    CodecPipeline::Options options;
    options.scripted = true;
    CodecPipeline p("av_baseline.mp4", options);
    ASSERT_TRUE(p.open());
    // Turning the range off is refused, and the call that follows has to work in spite of that.
    EXPECT_EQ(INVALID_OPERATION, p.generator()->setPlaybackRange(false, 0, 0));
    EXPECT_EQ(OK, p.generator()->setPlaybackRange(true, 500000, 1500000));
    // The range reaches the reader asynchronously, so its end is polled for. The start is then
    // read once without waiting, so it must already be stored by the time the end is visible.
    EXPECT_TRUE(CodecPipeline::waitUntil([&] { return p.scriptedReader()->rangeEndUs.load() == 1500000; }));
    EXPECT_EQ(500000, p.scriptedReader()->rangeStartUs.load());
}

TEST(CodecGeneratorTest, StartWithoutACodecIsAnError) {
    sp<ALooper> looper = new ALooper;
    looper->start();
    sp<AMessage> format = new AMessage;
    format->setString("mime", "video/x-unknown");
    sp<TestCodecGenerator> generator = new TestCodecGenerator(nullptr, format, nullptr, false, 60);
    // The generator works through messages, so it needs a running looper before init and start are
    // called.
    looper->registerHandler(generator);
    sp<NotificationListener> listener = NotificationListener::Create();
    ScopedLogCapture log;

    generator->init(listener->notifyMessage(), false);
    sp<AMessage> n = listener->waitFor(OutputGenerator::kWhatInitCompleted);
    ASSERT_NE(nullptr, n);
    int32_t err = OK;
    EXPECT_TRUE(n->findInt32("err", &err));
    EXPECT_EQ(NAME_NOT_FOUND, err) << "no codec for the type";

    // Starting after a failed init must give an error notification and a log line instead of using
    // the codec that was never made.
    generator->start();
    ASSERT_NE(nullptr, n = listener->waitFor(OutputGenerator::kWhatError));
    EXPECT_TRUE(n->findInt32("err", &err));
    EXPECT_EQ(UNKNOWN_ERROR, err);
    EXPECT_TRUE(log.contains("MediaCodec is null"));

    // Reset has to succeed without a codec too. The handler is then taken off the looper before
    // the looper stops.
    EXPECT_EQ(OK, generator->reset());
    looper->unregisterHandler(generator->id());
    looper->stop();
    listener->stop();
}

}  // namespace
}  // namespace android
