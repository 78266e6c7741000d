// The software-decoder generator decoding forward: every frame and sample of the recordings as the
// references give them, the output format, the end of stream, seeks of every kind, and failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <log/log_capture.h>
#include <vendor/qvdecoders.h>

#include "adecoder/GeneratorPipeline.h"
#include "base/RavloErrors.h"

namespace android {
namespace {

using adtest::GeneratorPipeline;
using Item = GeneratorPipeline::Item;

std::vector<std::string> referenceFrom(const std::string& name, int stream, size_t from) {
    std::vector<std::string> all = adtest::referenceHashes(name + ".framemd5", stream);
    return std::vector<std::string>(all.begin() + std::min(from, all.size()), all.end());
}

TEST(GeneratorForwardTest, DecodesEveryFrameAndSampleOfTheRecordings) {
    struct Case {
        const char* name;
        bool audio;
    };
    for (const Case& c : {Case{"av_baseline", false}, Case{"avc_200x120", false}, Case{"av_baseline", true},
                          Case{"av_mono", true}}) {
        SCOPED_TRACE(std::string(c.name) + (c.audio ? " audio" : " video"));
        GeneratorPipeline::Options options;
        options.audio = c.audio;
        GeneratorPipeline p(std::string(c.name) + ".mp4", options);
        ASSERT_EQ(p.open(), OK);
        p.start();
        std::vector<Item> items = p.takeAll();
        ASSERT_FALSE(items.empty());
        EXPECT_TRUE(items.back().eos);
        EXPECT_EQ(items.back().status, ERROR_END_OF_STREAM);
        EXPECT_EQ(p.take(50).status, ERROR_END_OF_STREAM);  // and from then on, without an item

        // Decoding order is presentation order in these recordings; audio leaves out the priming frame.
        EXPECT_EQ(adtest::timesOf(items), adtest::unitTimes(std::string(c.name) + ".mp4", !c.audio));
        std::vector<std::string> hashes = adtest::hashesOf(items);
        if (c.audio && !hashes.empty()) hashes.erase(hashes.begin());
        EXPECT_EQ(hashes, adtest::referenceHashes(std::string(c.name) + ".framemd5", c.audio ? 1 : 0));

        sp<AMessage> format = p.outputFormat();
        ASSERT_NE(format, nullptr);
        sp<RefBase> converter;
        EXPECT_EQ(format->findObject("converter", &converter), !c.audio);
        int32_t v = 0;
        EXPECT_EQ(format->findInt32("stride", &v), !c.audio);
        EXPECT_EQ(format->findInt32("channel-count", &v), c.audio);
    }
    EXPECT_EQ(qvstandin::liveDecoderCount(), 0);
}

TEST(GeneratorForwardTest, AFullDecoderQueueKeepsTheRefusedUnit) {
    // Nothing is taken for a while: the decoder's pool ends up queued, its input queue fills and the
    // generator keeps the refused unit for the slow retry. Every frame still arrives, in order.
    GeneratorPipeline p("av_baseline.mp4", GeneratorPipeline::Options());
    ASSERT_EQ(p.open(), OK);
    ScopedLogCapture logs;
    p.start();
    usleep(700000);
    std::vector<Item> items = p.takeAll();
    EXPECT_EQ(adtest::hashesOf(items), adtest::referenceHashes("av_baseline.framemd5"));
}

TEST(GeneratorForwardTest, SeeksLandWhereTheirTypeSays) {
    struct Case {
        const char* name;
        int64_t targetUs;
        ravlo_frame_type type;
        int64_t actualUs;  // notification 2 and the first item
        size_t firstFrame;
    };
    for (const Case& c : {Case{"exact", 2110000, RAVLO_FRAME_EXACT, 2133333, 64},
                          Case{"exact on a sync sample", 2000000, RAVLO_FRAME_EXACT, 2000000, 60},
                          Case{"closest sync", 2100000, RAVLO_FRAME_CLOSEST_SYNC, 2000000, 60},
                          Case{"exact to the start", 0, RAVLO_FRAME_EXACT, 0, 0},
                          // Everything decoded lies before the target: the end item completes the seek.
                          Case{"exact past the end", 5000000, RAVLO_FRAME_EXACT, 5000000, 120}}) {
        SCOPED_TRACE(c.name);
        GeneratorPipeline p("av_baseline.mp4", GeneratorPipeline::Options());
        ASSERT_EQ(p.open(), OK);
        p.start();
        ASSERT_EQ(p.take().timeUs, 0);
        ASSERT_EQ(p.generator()->seekTo(c.targetUs, c.type), OK);
        sp<AMessage> n = p.waitFor(OutputGenerator::kWhatSeekCompleted);
        ASSERT_NE(n, nullptr);
        int64_t actualUs = -1;
        EXPECT_TRUE(n->findInt64("actualSeekTimeUs", &actualUs));
        EXPECT_EQ(actualUs, c.actualUs);
        std::vector<Item> items = p.takeAll();
        ASSERT_FALSE(items.empty());
        EXPECT_TRUE(items.back().eos);
        if (items.size() > 1) {
            EXPECT_EQ(items[0].timeUs, c.actualUs);
        }
        EXPECT_EQ(adtest::hashesOf(items), referenceFrom("av_baseline", 0, c.firstFrame));
    }
}

TEST(GeneratorForwardTest, InPlaceSeeks) {
    struct Case {
        const char* name;
        const char* fixture;
        size_t takeFirst;  // items taken before the seek (all: up to the end item)
        int64_t targetUs;
        int64_t actualUs;
        bool endFirst;     // the first item after the seek is the end item
        bool flushes;      // the decoder is flushed
    };
    for (const Case& c : {
                 // The target is queued already: completed at once, nothing flushed.
                 Case{"queued", "av_baseline.mp4", 1, 500000, 500000, false, false},
                 // Beyond what is queued: decoding goes on, the first output at or after it completes.
                 Case{"ahead", "av_baseline.mp4", 1, 3000000, 3000000, false, false},
                 // Past the end with the end item queued: the end item stays and follows.
                 Case{"end queued", "avc_200x120.mp4", 1, 5000000, 5000000, true, false},
                 // After the renderer had the end: decoded again from the previous sync sample.
                 Case{"after the end", "avc_200x120.mp4", SIZE_MAX, 500000, 500000, false, true}}) {
        SCOPED_TRACE(c.name);
        GeneratorPipeline p(c.fixture, GeneratorPipeline::Options());
        ASSERT_EQ(p.open(), OK);
        p.start();
        if (c.takeFirst == SIZE_MAX) {
            ASSERT_TRUE(p.takeAll().back().eos);
        } else {
            for (size_t i = 0; i < c.takeFirst; ++i) ASSERT_EQ(p.take().status, OK);
        }
        usleep(300000);  // the queue fills up to the decoder's pool (and the end, for the short file)

        ScopedLogCapture logs;
        ASSERT_EQ(p.generator()->seekTo(c.targetUs, RAVLO_FRAME_CONTINUE), OK);
        sp<AMessage> n = p.waitFor(OutputGenerator::kWhatSeekCompleted);
        ASSERT_NE(n, nullptr);
        int64_t actualUs = -1;
        EXPECT_TRUE(n->findInt64("actualSeekTimeUs", &actualUs));
        EXPECT_EQ(actualUs, c.actualUs);
        EXPECT_EQ(logs.contains("[ADVideo] onFlush"), c.flushes);

        Item first = p.take();
        EXPECT_EQ(first.eos, c.endFirst);
        if (!c.endFirst) {
            EXPECT_EQ(first.timeUs, c.actualUs);
            std::vector<Item> rest = p.takeAll();
            ASSERT_FALSE(rest.empty());
            EXPECT_TRUE(rest.back().eos);
            const std::string name = std::string(c.fixture).substr(0, std::string(c.fixture).size() - 4);
            const std::vector<std::string> reference = referenceFrom(name, 0, c.actualUs * 30 / 1000000 + 1);
            EXPECT_EQ(adtest::hashesOf(rest), reference);
        }
    }
}

// The queue reached its high watermark, so feeding stopped: an in-place seek past everything fed empties
// the queue and feeds the decoder again until the target is decoded.
TEST(GeneratorForwardTest, InPlaceSeekThatEmptiesAFullQueueFeedsAgain) {
    GeneratorPipeline::Options options;
    options.direct = true;
    options.highWatermark = 8;
    GeneratorPipeline p("av_baseline.mp4", options);
    ASSERT_EQ(p.open(), OK);
    p.start();
    ASSERT_EQ(p.take().timeUs, 0);
    usleep(800000);  // the queue is full and no input request is left pending

    ASSERT_EQ(p.generator()->seekTo(3800000, RAVLO_FRAME_CONTINUE), OK);
    sp<AMessage> n = p.waitFor(OutputGenerator::kWhatSeekCompleted);
    ASSERT_NE(n, nullptr);
    int64_t actualUs = -1;
    EXPECT_TRUE(n->findInt64("actualSeekTimeUs", &actualUs));
    EXPECT_EQ(actualUs, 3800000);
    std::vector<Item> rest = p.takeAll();
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(rest.back().eos);
    EXPECT_EQ(adtest::hashesOf(rest), referenceFrom("av_baseline", 0, 114));
}

void expectErrorNotification(GeneratorPipeline& p, status_t expected) {
    sp<AMessage> n = p.waitFor(OutputGenerator::kWhatError);
    ASSERT_NE(n, nullptr);
    int32_t err = 0;
    EXPECT_TRUE(n->findInt32("err", &err));
    EXPECT_EQ(err, expected);
}

TEST(GeneratorForwardTest, FailuresReachTheRenderer) {
    ScopedLogCapture logs;
    // A type the factory's decoders do not decode: no decoder, and a start reports it.
    {
        GeneratorPipeline::Options options;
        options.audio = true;
        options.mime = "audio/mpeg";
        GeneratorPipeline p("av_baseline.mp4", options);
        EXPECT_EQ(p.open(), NO_INIT);
        p.start();
        expectErrorNotification(p, UNKNOWN_ERROR);
        EXPECT_TRUE(logs.contains("[ADAudio] ADecoder is null"));
    }
    // A decoder that cannot start.
    {
        GeneratorPipeline::Options options;
        options.audio = true;
        options.sampleRate = 48000;
        GeneratorPipeline p("av_baseline.mp4", options);
        EXPECT_EQ(p.open(), UNKNOWN_ERROR);
        EXPECT_TRUE(logs.contains("[ADAudio] create ADecoder failed, err (-2147483648)"));
    }
    // A unit the decoder cannot decode.
    {
        GeneratorPipeline p("av_baseline.mp4", GeneratorPipeline::Options());
        ASSERT_EQ(p.open(), OK);
        qvstandin::failNextCall("qv264d_decode", QV264_ERR_STREAM);
        p.start();
        expectErrorNotification(p, UNKNOWN_ERROR);
    }
    // A read error ends the stream and is reported: the renderer gets what was read, then the end.
    {
        GeneratorPipeline::Options options;
        options.failReadAt = 10;
        GeneratorPipeline p("av_baseline.mp4", options);
        ASSERT_EQ(p.open(), OK);
        p.start();
        std::vector<Item> items = p.takeAll();
        ASSERT_FALSE(items.empty());
        EXPECT_TRUE(items.back().eos);
        const std::vector<std::string> reference = adtest::referenceHashes("av_baseline.framemd5");
        EXPECT_EQ(adtest::hashesOf(items), std::vector<std::string>(reference.begin(), reference.begin() + 10));
        expectErrorNotification(p, ERROR_IO);
    }
}

TEST(GeneratorForwardTest, TheFactorysRangeWrapperLimitsTheOutput) {
    const std::vector<std::string> reference = adtest::referenceHashes("av_baseline.framemd5");
    GeneratorPipeline p("av_baseline.mp4", GeneratorPipeline::Options());
    ASSERT_EQ(p.open(), OK);
    p.start();
    ASSERT_EQ(p.generator()->setPlaybackRange(true, 1000000, 2000000), OK);
    ASSERT_EQ(p.generator()->seekTo(1000000, RAVLO_FRAME_EXACT), OK);
    ASSERT_NE(p.waitFor(OutputGenerator::kWhatSeekCompleted), nullptr);

    // Forward up to the range's end, then its end.
    std::vector<std::string> hashes;
    Item item;
    while ((item = p.take()).status == OK) hashes.push_back(item.hash);
    EXPECT_EQ(item.status, INFO_RANGE_MODE_END_OF_STREAM);
    EXPECT_EQ(hashes, std::vector<std::string>(reference.begin() + 30, reference.begin() + 61));

    // Backward, the short range replays its last second from the copies of what the generator gave.
    EXPECT_EQ(p.generator()->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 2000000, false), OK);
    ASSERT_NE(p.waitFor(OutputGenerator::kWhatSetOutputTypeCompleted), nullptr);
    hashes.clear();
    while ((item = p.take()).status == OK) hashes.push_back(item.hash);
    EXPECT_EQ(item.status, INFO_RANGE_MODE_END_OF_STREAM);
    EXPECT_EQ(hashes, std::vector<std::string>(reference.rbegin() + 59, reference.rbegin() + 89));
}

TEST(GeneratorForwardTest, OutputFormatQueryAndReset) {
    // Asked of the generator itself: the range wrapper refuses the query.
    GeneratorPipeline::Options options;
    options.direct = true;
    GeneratorPipeline p("av_baseline.mp4", options);
    ASSERT_EQ(p.open(), OK);
    // Before the decoder reported a format: an error, the caller's format untouched.
    sp<AMessage> format = new AMessage;
    const sp<AMessage> before = format;
    EXPECT_EQ(p.generator()->getOutputFormat(&format), UNKNOWN_ERROR);
    EXPECT_EQ(format, before);

    p.start();
    ASSERT_EQ(p.take().status, OK);
    EXPECT_EQ(p.generator()->getOutputFormat(&format), OK);
    EXPECT_EQ(format, p.outputFormat());
    EXPECT_EQ(qvstandin::liveDecoderCount(), 1);

    // Reset releases the decoder (an item the renderer still holds goes nowhere when posted back).
    sp<AMessage> held;
    ASSERT_EQ(p.take(5000, &held).status, OK);
    ScopedLogCapture logs;
    EXPECT_EQ(p.generator()->reset(), OK);
    EXPECT_TRUE(logs.contains("[ADVideo] onReset"));
    EXPECT_EQ(qvstandin::liveDecoderCount(), 0);
    held->post();
}

}  // namespace
}  // namespace android
