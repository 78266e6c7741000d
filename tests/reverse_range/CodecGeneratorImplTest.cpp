// The codec generator implementation over the recordings: codec choice and configuration, watermarks per
// ordering, the post-processor's life, the direction-switch sequence and its notifications, surface
// changes, and the bound on what backward play holds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <codec/MediaCodecList.h>
#include <gui/PixelStorage.h>
#include <log/log_capture.h>

#include "reverse_range/ReverseTestSupport.h"

namespace android {
namespace reversetest {
namespace {

using Item = Pipeline::Item;

Pipeline::Options videoOn(bool surface) {
    Pipeline::Options options;
    options.surface = surface;
    return options;
}

Pipeline::Options audioOptions() {
    Pipeline::Options options;
    options.audio = true;
    return options;
}

// Switches and waits for the completion; answers its "actualFirstTimeUs" (-1 without one).
int64_t switchTo(Pipeline& p, ravlo_mode_type mode, int64_t timeUs, bool immediate = false) {
    // OK means only that the request was accepted; the switch itself ends with the notification
    // waited for below. Without one the test is marked failed but goes on, with -1 as the answer.
    EXPECT_EQ(OK, p.generator()->setOutputGeneratorType(mode, timeUs, immediate));
    sp<AMessage> n = p.listener()->waitForWhat(OutputGenerator::kWhatSetOutputTypeCompleted);
    EXPECT_NE(nullptr, n);
    int64_t firstUs = -1;
    if (n != nullptr) n->findInt64("actualFirstTimeUs", &firstUs);
    return firstUs;
}

TEST(CodecGeneratorImplTest, ChoosesTheCodecByMimeAndPreference) {
    // The software names are looked up at run time, so the test does not depend on which software
    // codec the list puts first. The ASSERTs guard the [0] below.
    Vector<AString> softwareAac, softwareAvc;
    MediaCodecList::findMatchingCodecs("audio/mp4a-latm", false, MediaCodecList::kPreferSoftwareCodecs, &softwareAac);
    MediaCodecList::findMatchingCodecs("video/avc", false, MediaCodecList::kPreferSoftwareCodecs, &softwareAvc);
    ASSERT_FALSE(softwareAac.empty());
    ASSERT_FALSE(softwareAvc.empty());

    struct Case {
        const char* name;
        bool audio;
        const char* mime;  // "" keeps the track's
        bool software;
        std::string component;
    };
    const std::vector<Case> cases = {
        {"AAC in other letter case: the vendor decoder by name", true, "AUDIO/MP4A-LATM", false, "OMX.VEK.aac.dec"},
        {"AAC preferring software: the first of the list", true, "", true, softwareAac[0].c_str()},
        {"video by type", false, "", false, "OMX.VEK.avc.dec"},
        {"video preferring software", false, "", true, softwareAvc[0].c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline::Options options;
        options.audio = c.audio;
        options.mime = c.mime;
        options.softwareCodec = c.software;
        Pipeline p("av_baseline.mp4", options);
        ASSERT_EQ(OK, p.open());
        EXPECT_EQ(c.component, p.impl()->probe().codecName.c_str());
    }
}

// The mime option replaces the track's own type, so a readable recording reaches the codec choice
// with a kind it does not serve. A refusal must leave no codec behind.
TEST(CodecGeneratorImplTest, RefusesATrackThatIsNeitherVideoNorAudio) {
    Pipeline::Options options;
    options.mime = "text/plain";
    Pipeline p("av_baseline.mp4", options);
    EXPECT_EQ(INVALID_OPERATION, p.open());
    EXPECT_FALSE(p.impl()->probe().hasCodec);
}

TEST(CodecGeneratorImplTest, WatermarksFollowTheOrdering) {
    struct Case {
        bool audio;
        size_t forwardLow, forwardHigh, backwardLow, backwardHigh;
    };
    // The high mark is the same in both orderings; only the low one moves, from 1 to 100 for audio
    // and from 1 to 40 for video. The switch back to forward shows that it returns to 1.
    for (const Case& c : std::vector<Case>{{true, 1, 1000, 100, 1000}, {false, 1, 60, 40, 60}}) {
        SCOPED_TRACE(c.audio ? "audio" : "video");
        Pipeline p("av_baseline.mp4", c.audio ? audioOptions() : videoOn(false));
        ASSERT_EQ(OK, p.open());
        TestImpl::Probe probe = p.impl()->probe();
        EXPECT_EQ(RAVLO_MODE_FORWARD, probe.ordering);
        EXPECT_EQ(c.forwardLow, probe.lowWatermark);
        EXPECT_EQ(c.forwardHigh, probe.highWatermark);
        p.start();
        switchTo(p, RAVLO_MODE_BACKWARD, 2000000);
        probe = p.impl()->probe();
        EXPECT_EQ(RAVLO_MODE_BACKWARD, probe.ordering);
        EXPECT_EQ(c.backwardLow, probe.lowWatermark);
        EXPECT_EQ(c.backwardHigh, probe.highWatermark);
        switchTo(p, RAVLO_MODE_FORWARD, 1000000);
        probe = p.impl()->probe();
        EXPECT_EQ(c.forwardLow, probe.lowWatermark);
        EXPECT_EQ(c.forwardHigh, probe.highWatermark);
    }
}

TEST(CodecGeneratorImplTest, VideoFormatCarriesTheConverterAudioNot) {
    for (bool audio : {false, true}) {
        SCOPED_TRACE(audio ? "audio" : "video");
        Pipeline p("av_baseline.mp4", audio ? audioOptions() : videoOn(false));
        ASSERT_EQ(OK, p.open());
        p.start();
        sp<AMessage> format = p.outputFormat();
        ASSERT_NE(nullptr, format);
        sp<RefBase> converter;
        // One expression serves both kinds: for video the converter must be there and not null,
        // for audio either part may fail.
        EXPECT_EQ(!audio, format->findObject("converter", &converter) && converter != nullptr);
        if (!audio) {
            EXPECT_EQ(p.impl()->probe().imageExtractor, converter.get());
        }
    }
}

// Two pipelines, each in its own block so that the first is torn down before the second opens.
// Decoding to memory gets no post-processor even when playing backward; on a surface it appears
// with the first backward switch.
TEST(CodecGeneratorImplTest, PostProcessorOnlyOnASurfaceMadeOnceAtTheFirstBackwardSwitch) {
    {
        Pipeline p("av_baseline.mp4", videoOn(false));
        ASSERT_EQ(OK, p.open());
        int32_t colorFormat = 0;
        EXPECT_TRUE(p.impl()->probe().inputFormat->findInt32("color-format", &colorFormat) && colorFormat == 19)
            << "to memory: planar YUV asked for";
        p.start();
        switchTo(p, RAVLO_MODE_BACKWARD, 2000000);
        EXPECT_FALSE(p.impl()->probe().hasPostProcess);
    }
    {
        Pipeline p("av_baseline.mp4", videoOn(true));
        ASSERT_EQ(OK, p.open());
        EXPECT_FALSE(p.impl()->probe().inputFormat->contains("color-format"));
        p.start();
        EXPECT_FALSE(p.impl()->probe().hasPostProcess);
        switchTo(p, RAVLO_MODE_BACKWARD, 2000000);
        // The address is kept only for comparison: after forward and backward again it must be the
        // same object, not a second one.
        const void* first = p.impl()->probe().postProcess;
        EXPECT_NE(nullptr, first);
        switchTo(p, RAVLO_MODE_FORWARD, 1500000);
        switchTo(p, RAVLO_MODE_BACKWARD, 2000000);
        EXPECT_EQ(first, p.impl()->probe().postProcess) << "reused";
    }
}

// The steps build on one another: each starts from the ordering and position the one before left
// behind, so they cannot be reordered or run alone.
TEST(CodecGeneratorImplTest, DirectionSwitchSequenceAndItsNotifications) {
    Pipeline p("av_baseline.mp4", videoOn(false));
    ASSERT_EQ(OK, p.open());
    p.start();
    Item last;
    for (int i = 0; i < 60; ++i) last = p.take();
    ASSERT_EQ(OK, last.status);

    // To backward at the last frame shown: completed by the first queued item (that frame itself), and
    // only once 20 items wait.
    const int64_t backwardFirstUs = switchTo(p, RAVLO_MODE_BACKWARD, last.timeUs);
    EXPECT_EQ(last.timeUs, backwardFirstUs);
    EXPECT_GE(p.impl()->probe().queued, 20u);
    std::vector<Item> backward;
    for (int i = 0; i < 25; ++i) backward.push_back(p.take());
    EXPECT_EQ(backwardFirstUs, backward.front().timeUs);
    // Strictly falling times also rule out a frame delivered twice.
    for (size_t i = 1; i < backward.size(); ++i) EXPECT_LT(backward[i].timeUs, backward[i - 1].timeUs);

    // Back to forward at the last frame shown: output before it is released unshown.
    const int64_t shownUs = backward.back().timeUs;
    const int64_t forwardFirstUs = switchTo(p, RAVLO_MODE_FORWARD, shownUs);
    EXPECT_GE(forwardFirstUs, shownUs);
    Item next = p.take();
    EXPECT_EQ(forwardFirstUs, next.timeUs);
    EXPECT_FALSE(next.isCopy);
    EXPECT_GT(p.take().timeUs, next.timeUs);

    // Immediate: reported at once with the time plus one second; the codec stays stopped until a seek.
    const int32_t generation = p.impl()->probe().generation;
    // The answer is 3000000, worked out from the requested time and not read from a decoded frame.
    EXPECT_EQ(2000000 + 1000000, switchTo(p, RAVLO_MODE_BACKWARD, 2000000, true));
    EXPECT_GT(p.impl()->probe().generation, generation);
    // Gives a codec that was still running 200 ms to queue something, so the zero below means that
    // it really stopped.
    usleep(200000);
    EXPECT_EQ(0u, p.impl()->probe().queued);
    ASSERT_EQ(OK, p.generator()->seekTo(2000000, RAVLO_FRAME_CLOSEST_SYNC));
    ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSeekCompleted));
    EXPECT_LE(p.take().timeUs, 2000000);

    // Asking for the current ordering changes nothing.
    const int32_t before = p.impl()->probe().generation;
    // The ordering has been backward since the immediate switch. switchTo still waits for a
    // completion, so the request must be answered even though the generation stays as it was.
    switchTo(p, RAVLO_MODE_BACKWARD, 1000000);
    EXPECT_EQ(before, p.impl()->probe().generation);

    // A switch followed by a seek: the switch completes first.
    const size_t seen = p.listener()->count();
    ASSERT_EQ(OK, p.generator()->setOutputGeneratorType(RAVLO_MODE_FORWARD, 1000000, false));
    ASSERT_EQ(OK, p.generator()->seekTo(1500000, RAVLO_FRAME_EXACT));
    ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSeekCompleted));
    std::vector<int32_t> whats = p.listener()->whats();
    whats.erase(whats.begin(), whats.begin() + seen);
    EXPECT_EQ((std::vector<int32_t>{OutputGenerator::kWhatSetOutputTypeCompleted, OutputGenerator::kWhatSeekCompleted}),
              whats);
}

TEST(CodecGeneratorImplTest, BackwardHoldsAtMostARunBeyondTheHighWatermarkAndNoCodecBuffer) {
    for (bool surface : {false, true}) {
        SCOPED_TRACE(surface ? "surface" : "memory");
        Pipeline p("av_baseline.mp4", videoOn(surface));
        ASSERT_EQ(OK, p.open());
        p.start();
        // Nearly four seconds into the file, which leaves enough earlier frames to fill the queue
        // past the mark.
        switchTo(p, RAVLO_MODE_BACKWARD, 3966666);
        // Nobody takes: the queue grows to the high watermark plus the run in progress, then stops.
        size_t queued = 0;
        int64_t stableSinceUs = ALooper::GetNowUs();
        while (ALooper::GetNowUs() - stableSinceUs < 300000) {
            usleep(20000);
            const size_t now = p.impl()->probe().queued;
            if (now != queued) {
                queued = now;
                stableSinceUs = ALooper::GetNowUs();
            }
        }
        EXPECT_GE(queued, 60u);
        // A run begun below the mark is still finished: 31 frames started with 59 waiting end at
        // 90, within the limit of 91.
        EXPECT_LE(queued, 60u + 31u) << "one run of 2 GOPs at most beyond the high watermark";
        sp<MediaCodec> codec = p.impl()->codec();
        ASSERT_NE(nullptr, codec);
        EXPECT_EQ(0u, codec->clientOwnedOutputCount()) << "decoded buffers go back at once";
    }
}

// A CPU copy kept for backward play is the picture the codec decoded, not a copy of it; while it is held
// the codec decodes run after run into the same graphic buffers and picture memory, and the copy stays
// the picture it was.
TEST(CodecGeneratorImplTest, AKeptPictureStaysIntactWhileTheCodecDecodesOn) {
    struct Case {
        const char* fixture;
        bool decodedInPlace;  // the decoder's own picture memory (else the codec copies into its buffers)
    };
    // The two recordings cover both ways a picture gets into memory, so the copy has to survive
    // either one.
    for (const Case& c : {Case{"av_640x360.mp4", true}, Case{"av_baseline.mp4", false}}) {
        SCOPED_TRACE(c.fixture);
        Pipeline p(c.fixture, videoOn(true));
        ASSERT_EQ(OK, p.open());
        const std::vector<int64_t> times = p.sampleTimes();
        const std::vector<std::string> hashes = referenceHashes(c.fixture, 0);
        // Times and hashes are paired by position, and the last of each is used for the same frame
        // below; lists of different length would make that pairing meaningless.
        ASSERT_EQ(times.size(), hashes.size());
        p.start();
        ASSERT_EQ(OK, p.take().status);
        switchTo(p, RAVLO_MODE_BACKWARD, times.back());

        sp<AMessage> held;
        // Passing &held keeps the message from being posted back, so the picture stays in the
        // test's hands until the post at the end.
        const Item kept = p.take(5000000, &held);
        ASSERT_TRUE(kept.isCopy);
        ASSERT_EQ(times.back(), kept.timeUs);
        EXPECT_EQ(hashes.back(), kept.md5);
        sp<RefBase> obj;
        ASSERT_TRUE(held->findObject("buffer", &obj) && obj != nullptr);
        const sp<MediaCodecBuffer> buffer = static_cast<MediaCodecBuffer*>(obj.get());
        // The bytes are copied out now, as the later comparison needs a state that further
        // decoding cannot touch.
        const std::vector<uint8_t> before(buffer->data(), buffer->data() + buffer->size());
        EXPECT_NE(nullptr, PixelStorage::Find(buffer->data())) << "the copy is a picture's own memory";
        ASSERT_NE(nullptr, p.impl()->codec());
        EXPECT_EQ(c.decodedInPlace, p.impl()->codec()->uncopiedPictureCount() > 0);

        // Every other frame of the file, played: the codec decodes every run, reusing its buffers.
        const std::vector<Item> rest = p.takeAll(times.size() + 10);
        // The limit of ten above the frame count stops a stream that does not end. The emptiness
        // check must be an ASSERT, because back() on an empty vector is undefined.
        ASSERT_FALSE(rest.empty());
        EXPECT_TRUE(rest.back().eos);
        // With 120 frames, 119 are left besides the held one, and the end item brings the count
        // back to 120.
        EXPECT_EQ(times.size(), rest.size()) << "every frame but the one held, then the end";
        EXPECT_TRUE(std::equal(before.begin(), before.end(), buffer->data())) << "the held picture changed";
        held->post();
    }
}

TEST(CodecGeneratorImplTest, SurfaceChangeWhileBackwardKeepsTheOrdering) {
    Pipeline p("av_baseline.mp4", videoOn(true));
    ASSERT_EQ(OK, p.open());
    p.start();
    switchTo(p, RAVLO_MODE_BACKWARD, 3000000);
    const Item shown = p.take();
    ASSERT_TRUE(shown.isCopy);
    // Taken before the surface change, so that the extractor's address can be compared with the
    // one after it.
    const TestImpl::Probe before = p.impl()->probe();

    sp<Surface> next = p.newSurface();
    ASSERT_EQ(OK, p.generator()->setVideoSurface(next));
    const TestImpl::Probe after = p.impl()->probe();
    EXPECT_TRUE(after.hasCodec);
    EXPECT_EQ(RAVLO_MODE_BACKWARD, after.ordering) << "the reader and renderer stay backward";
    // The same marks as after a plain backward switch, so the new codec was not set up with the
    // forward low mark of 1.
    EXPECT_EQ(40u, after.lowWatermark);
    EXPECT_EQ(60u, after.highWatermark);
    EXPECT_TRUE(after.hasPostProcess);
    EXPECT_NE(before.imageExtractor, after.imageExtractor) << "a new extractor for the new surface";
    EXPECT_EQ(NATIVE_WINDOW_API_MEDIA, next->getConnectedApi());

    // What the engine does next: a seek at the position shown. Output stays backward copies.
    ASSERT_EQ(OK, p.generator()->seekTo(shown.timeUs, RAVLO_FRAME_CLOSEST_SYNC));
    ASSERT_NE(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatSeekCompleted));
    std::vector<Item> items;
    for (int i = 0; i < 30; ++i) items.push_back(p.take());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_TRUE(items[i].isCopy);
        EXPECT_FALSE(items[i].md5.empty());
        if (i > 0) {
            EXPECT_LT(items[i].timeUs, items[i - 1].timeUs);
        }
    }
}

TEST(CodecGeneratorImplTest, NullSurfaceReleasesTheCodecAndReconnectsTheOldSurface) {
    Pipeline p("av_baseline.mp4", videoOn(true));
    ASSERT_EQ(OK, p.open());
    p.start();
    ASSERT_EQ(OK, p.take().status);
    // Capture starts right before the call, so the line looked for below comes from the null
    // surface and not from opening.
    ScopedLogCapture log;
    EXPECT_EQ(OK, p.generator()->setVideoSurface(nullptr));
    EXPECT_FALSE(p.impl()->probe().hasCodec);
    // The codec is gone, yet the surface must still count as connected to a media producer.
    EXPECT_EQ(NATIVE_WINDOW_API_MEDIA, p.surface()->getConnectedApi());
    EXPECT_TRUE(log.contains("[Video] surface is null"));

    // Audio has no surface to change.
    Pipeline audio("av_baseline.mp4", audioOptions());
    ASSERT_EQ(OK, audio.open());
    // A valid surface is passed, so the refusal comes from the track being audio and not from a
    // null argument.
    EXPECT_EQ(INVALID_OPERATION, audio.generator()->setVideoSurface(p.newSurface()));
}

TEST(CodecGeneratorImplTest, FrameToShowWithoutTimestampIsReleased) {
    Pipeline p("av_baseline.mp4", videoOn(true));
    ASSERT_EQ(OK, p.open());
    p.start();
    sp<AMessage> held;
    const Item item = p.take(5000000, &held);
    ASSERT_EQ(OK, item.status);
    // A copy would not hold a codec buffer, and the release counted below would prove nothing.
    ASSERT_FALSE(item.isCopy);
    sp<MediaCodec> codec = p.impl()->codec();
    // Counted before the post, since the release may happen on another thread and be over before
    // the next line runs.
    const size_t releases = codec->countCalls("releaseOutputBuffer");
    held->setInt32("render", 1);  // no "timestampNs"
    held->post();
    EXPECT_TRUE(waitUntil([&] { return codec->countCalls("releaseOutputBuffer") > releases; }));
    // Null is the wanted answer here: no error may be reported within 100 ms.
    EXPECT_EQ(nullptr, p.listener()->waitForWhat(OutputGenerator::kWhatError, 100000));
    EXPECT_EQ(OK, p.take().status) << "decoding goes on";
}

}  // namespace
}  // namespace reversetest
}  // namespace android
