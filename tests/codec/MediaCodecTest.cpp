// The host codec through its asynchronous API: frame-exact decoding against the fixtures' reference
// hashes (with and without a surface), flush and seek, back-pressure, lifecycle rules and test seams.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>

#include <codec/MediaCodec.h>
#include <codec/MediaCodecList.h>
#include <foundation/ABuffer.h>
#include <foundation/MediaDefs.h>

#include "codec/CodecClient.h"
#include "codec/CodecTestSupport.h"

namespace android {
namespace codectest {
namespace {

// Passed to configure by startDecoding; RecordsCallsAndInjectsFailures expects to read the same
// value back from the call log.
constexpr uint32_t kSystemConfigureFlags = 0x1000;

// Shared fixture: the codec runs on mLooper, while the client has a looper of its own. Tests
// either use startDecoding or fill mCodec and mClient themselves; whatever is left in them is
// cleaned up by TearDown.
class MediaCodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        mLooper = new ALooper;
        mLooper->setName("MediaCodec_looper");
        ASSERT_EQ(mLooper->start(), OK);
    }

    // The codec goes first, so that it is released while the client's looper and its own still
    // run. Some tests have released it already, so this also relies on a second release answering
    // OK.
    void TearDown() override {
        if (mCodec != nullptr) {
            EXPECT_EQ(mCodec->release(), OK);
        }
        if (mClient != nullptr) mClient->shutdown();
        mLooper->stop();
        // These counts are static and outlive the fixture. Without the reset, the pools of 3 and 5
        // set in one test would carry over into tests that expect the default sizes.
        MediaCodec::SetBufferCountsForTest(true, 0, 0);
        MediaCodec::SetBufferCountsForTest(false, 0, 0);
    }

    sp<MediaCodec> create(const char* mime) {
        // Starts as an error, so a creation that leaves err unwritten fails the check below.
        status_t err = UNKNOWN_ERROR;
        sp<MediaCodec> codec = MediaCodec::CreateByType(mLooper, mime, false, &err);
        EXPECT_EQ(err, OK);
        return codec;
    }

    // Creates, configures and starts a codec for track, driven by a new client.
    void startDecoding(const Track& track, const CodecClient::Options& options,
                       const sp<ANativeWindow>& surface = nullptr) {
        // The ASSERT macros return from this helper, not from the test that called it. The order
        // matters too: the client's start expects a codec that is configured already.
        AString mime;
        ASSERT_TRUE(track.format->findString("mime", &mime));
        mCodec = create(mime.c_str());
        ASSERT_NE(mCodec, nullptr);
        ASSERT_EQ(mCodec->configure(track.format, surface, nullptr, kSystemConfigureFlags), OK);
        mClient = new CodecClient(track, options);
        ASSERT_EQ(mClient->start(mCodec), OK);
    }

    bool waitForEos() {
        // The condition runs under the client's lock, which is what makes reading state() here
        // valid. The answer is false when the default 10 seconds pass first.
        return mClient->waitFor([this] { return mClient->state().eosSeen; });
    }

    // Picks the hashes of real pictures or sound. The end-of-stream output carries no data and is
    // left out. An epoch of -1 takes all outputs; 0 takes those before the first flush, 1 those
    // between the first and the second.
    static std::vector<std::string> frameHashes(const std::vector<CodecClient::Output>& outputs, int epoch = -1) {
        std::vector<std::string> hashes;
        for (const auto& o : outputs) {
            if ((o.flags & MediaCodec::BUFFER_FLAG_EOS) == 0 && (epoch < 0 || o.epoch == epoch)) {
                hashes.push_back(o.md5);
            }
        }
        return hashes;
    }

    sp<ALooper> mLooper;
    sp<MediaCodec> mCodec;
    sp<CodecClient> mClient;
};

TEST_F(MediaCodecTest, ListsAndCreatesComponentsByTypeAndName) {
    struct ListCase {
        const char* mime;
        uint32_t flags;
        std::vector<std::string> names;
    };
    // The same two decoders are expected in either order: the flag puts the software name first.
    // The upper-case audio type shows that matching ignores case, and the last row that an
    // unsupported type gives an empty list.
    const ListCase lists[] = {
        {"video/avc", 0, {"OMX.VEK.avc.dec", "host.sw.avc.decoder"}},
        {"video/avc", MediaCodecList::kPreferSoftwareCodecs, {"host.sw.avc.decoder", "OMX.VEK.avc.dec"}},
        {"AUDIO/MP4A-LATM", MediaCodecList::kPreferSoftwareCodecs, {"host.sw.aac.decoder", "OMX.VEK.aac.dec"}},
        {"video/hevc", MediaCodecList::kPreferSoftwareCodecs, {}},
    };
    for (const auto& c : lists) {
        Vector<AString> names;
        MediaCodecList::findMatchingCodecs(c.mime, false, c.flags, &names, nullptr);
        std::vector<std::string> got;
        for (size_t i = 0; i < names.size(); ++i) got.push_back(names[i].c_str());
        EXPECT_EQ(got, c.names) << c.mime;
    }
    // There are decoders only, so asking for an encoder of a supported type finds nothing.
    Vector<AString> encoders;
    MediaCodecList::findMatchingCodecs("video/avc", true, 0, &encoders, nullptr);
    EXPECT_TRUE(encoders.empty());

    struct CreateCase {
        bool byName;
        const char* what;
        bool encoder;
        status_t err;
        const char* component;
    };
    // A null component marks a creation that must fail. Creation by type with mixed case must
    // still reach the AAC decoder, and creation by name must give exactly the component named, the
    // software one included.
    const CreateCase creations[] = {
        {false, "video/avc", false, OK, "OMX.VEK.avc.dec"},
        {false, "Audio/Mp4a-Latm", false, OK, "OMX.VEK.aac.dec"},
        {false, "video/avc", true, NAME_NOT_FOUND, nullptr},
        {false, "video/hevc", false, NAME_NOT_FOUND, nullptr},
        {true, "OMX.VEK.aac.dec", false, OK, "OMX.VEK.aac.dec"},
        {true, "host.sw.avc.decoder", false, OK, "host.sw.avc.decoder"},
        {true, "OMX.unknown.dec", false, NAME_NOT_FOUND, nullptr},
    };
    for (const auto& c : creations) {
        status_t err = UNKNOWN_ERROR;
        sp<MediaCodec> codec = c.byName ? MediaCodec::CreateByComponentName(mLooper, c.what, &err)
                                        : MediaCodec::CreateByType(mLooper, c.what, c.encoder, &err);
        EXPECT_EQ(err, c.err) << c.what;
        // Ties the two outcomes together: a refused creation must also return null, and an
        // accepted one a codec. It is an assertion because the calls below use the pointer.
        ASSERT_EQ(codec != nullptr, c.component != nullptr) << c.what;
        if (codec == nullptr) continue;
        AString name;
        EXPECT_EQ(codec->getName(&name), OK);
        EXPECT_STREQ(name.c_str(), c.component);
        EXPECT_EQ(codec->release(), OK);
    }
}

// One combination of container form, way of passing the parameter sets, and output path.
struct DecodeCase {
    const char* fixture;
    StreamForm form;
    bool configInputs;  // parameter sets queued as codec-config input instead of "csd-*"
    bool surface;
};

class MediaCodecDecodeTest : public MediaCodecTest, public ::testing::WithParamInterface<DecodeCase> {};

// Every picture, in presentation order, equals the reference; the end of stream comes last.
TEST_P(MediaCodecDecodeTest, DecodesEveryFrameExactly) {
    const DecodeCase& c = GetParam();
    Track track;
    ASSERT_TRUE(loadTrack(std::string(c.fixture) + ".mp4", true, c.form, &track));
    // Moves the parameter sets from the format into the input stream. They go in front of the
    // first picture, and the "csd-*" entries are removed, so the decoder can learn them only from
    // the flagged inputs.
    if (c.configInputs) {
        std::vector<Sample> samples;
        for (size_t i = 0; i < track.csd.size(); ++i) {
            Sample s;
            s.data = track.csd[i];
            s.flags = MediaCodec::BUFFER_FLAG_CODECCONFIG;
            samples.push_back(s);
            track.format->removeEntryByName(("csd-" + std::to_string(i)).c_str());
        }
        samples.insert(samples.end(), track.samples.begin(), track.samples.end());
        track.samples = samples;
    }
    // Queued at times of no pattern the decoder could make up itself.
    std::vector<int64_t> queued, syncTimes;
    // The constant offset keeps order and spacing but makes the first time something other than
    // zero. Config inputs are skipped because no picture comes out for them; counting them would
    // break the size check below.
    for (Sample& s : track.samples) {
        if (s.flags & MediaCodec::BUFFER_FLAG_CODECCONFIG) continue;
        s.timeUs += 1000003;
        queued.push_back(s.timeUs);
        if (s.sync) syncTimes.push_back(s.timeUs);
    }
    // Samples are held in decoding order, while outputs are expected in presentation order. With
    // B-frames the two differ.
    std::sort(queued.begin(), queued.end());
    const std::vector<std::string> reference = referenceHashes(std::string(c.fixture) + ".framemd5");
    // Without a surface the codec is configured with null and its outputs are plain memory
    // buffers; the hashes must be the same either way.
    std::unique_ptr<TestSurface> surface(c.surface ? new TestSurface : nullptr);
    CodecClient::Options options;
    options.render = c.surface;
    startDecoding(track, options, surface ? surface->surface : nullptr);
    ASSERT_TRUE(waitForEos());

    const CodecClient::State st = mClient->snapshot();
    EXPECT_EQ(frameHashes(st.outputs), reference);
    EXPECT_EQ(st.outputsBeforeFormat, 0u);
    EXPECT_TRUE(st.errors.empty());
    // Each picture at the time queued with its unit, in presentation order; the sync flag on the
    // pictures of sync samples alone.
    ASSERT_EQ(queued.size() + 1, st.outputs.size());
    // Stops one short of the end, because the last output is the end of stream. A time identifies
    // its picture, so looking it up in syncTimes tells which flags to expect.
    for (size_t i = 0; i + 1 < st.outputs.size(); ++i) {
        EXPECT_EQ(queued[i], st.outputs[i].timeUs) << i;
        const bool sync = std::find(syncTimes.begin(), syncTimes.end(), st.outputs[i].timeUs) != syncTimes.end();
        EXPECT_EQ(sync ? MediaCodec::BUFFER_FLAG_SYNCFRAME : 0, st.outputs[i].flags) << i;
    }
    // The end of stream is an output of its own, empty and at time 0, not a flag on the last
    // picture.
    const CodecClient::Output& last = st.outputs.back();
    EXPECT_EQ(last.flags, MediaCodec::BUFFER_FLAG_EOS);
    EXPECT_EQ(last.size, 0u);
    EXPECT_EQ(last.timeUs, 0);
    EXPECT_EQ(last.graphicBuffer, nullptr);

    // The format is announced once for the whole stream, and outputsBeforeFormat above shows that
    // it came ahead of the first output.
    ASSERT_EQ(st.formats.size(), 1u);
    int32_t width = 0, height = 0, stride = 0, sliceHeight = 0, colorFormat = 0, l, t, r, b;
    track.format->findInt32("width", &width);
    track.format->findInt32("height", &height);
    const sp<AMessage>& format = st.formats[0];
    ASSERT_TRUE(format->findInt32("stride", &stride) && format->findInt32("slice-height", &sliceHeight) &&
                format->findInt32("color-format", &colorFormat) && format->findRect("crop", &l, &t, &r, &b));
    EXPECT_EQ(stride, static_cast<int32_t>(align16(width)));
    EXPECT_EQ(sliceHeight, static_cast<int32_t>(align16(height)));
    EXPECT_EQ(colorFormat, 19);
    // The crop's right and bottom are inclusive: a width of 320 gives 319. The padding that stride
    // and slice height add lies outside it.
    EXPECT_EQ(std::vector<int32_t>({l, t, r, b}), std::vector<int32_t>({0, 0, width - 1, height - 1}));
    EXPECT_FALSE(format->contains("sample-rate"));

    // The client gave each output back, so none may still count as owned by it.
    EXPECT_EQ(mCodec->clientOwnedOutputCount(), 0u);
    if (c.surface) {
        const std::vector<FrameRecord> shown = surface->display->frames();
        ASSERT_EQ(shown.size(), reference.size());
        for (size_t i = 0; i < shown.size(); ++i) {
            // The display records nanoseconds, the codec works in microseconds. autoTimestamp must
            // be false, which shows that the time was set explicitly and not filled in by the
            // queue.
            EXPECT_EQ(shown[i].timestampNs, st.outputs[i].timeUs * 1000);
            EXPECT_FALSE(shown[i].autoTimestamp);
        }
        EXPECT_EQ(surface->outstandingCount(), 0u);
    }
}

// Samples as the file holds them with 2-byte NAL length fields (the avcC record says so).
TEST_F(MediaCodecTest, TwoByteNalLengthsDecodeExactly) {
    Track track;
    ASSERT_TRUE(loadTrack("av_baseline.mp4", true, StreamForm::kFile, &track));
    for (Sample& s : track.samples) {
        std::vector<uint8_t> shorter;
        // Walks the units by their four-byte big-endian length and writes each again with two
        // bytes. A 300-byte unit goes from 00 00 01 2c plus data to 01 2c plus data, and pos moves
        // on by 304.
        for (size_t pos = 0; pos + 4 <= s.data.size();) {
            const size_t length = (size_t(s.data[pos]) << 24) | (size_t(s.data[pos + 1]) << 16) |
                                  (size_t(s.data[pos + 2]) << 8) | s.data[pos + 3];
            // A longer unit could not be described by two bytes; the test stops here rather than
            // feed a cut length.
            ASSERT_LT(length, 0x10000u);
            ASSERT_LE(pos + 4 + length, s.data.size());
            shorter.push_back(static_cast<uint8_t>(length >> 8));
            shorter.push_back(static_cast<uint8_t>(length));
            shorter.insert(shorter.end(), s.data.begin() + pos + 4, s.data.begin() + pos + 4 + length);
            pos += 4 + length;
        }
        s.data = shorter;
    }
    sp<ABuffer> avcC;
    ASSERT_TRUE(track.format->findBuffer("csd-0", &avcC));
    // The low two bits of this avcC byte hold the length size minus one; the other six are
    // reserved ones. 0xff means four bytes and 0xfd two. The record has to change together with
    // the samples, or the decoder would split them at the wrong places.
    ASSERT_EQ(0xff, avcC->data()[4]);
    avcC->data()[4] = 0xfd;
    startDecoding(track, CodecClient::Options());
    ASSERT_TRUE(waitForEos());
    EXPECT_EQ(referenceHashes("av_baseline.framemd5"), frameHashes(mClient->snapshot().outputs));
}

// The pictures before an edit's start (a copy cut inside a GOP) come with negative times: decoded, as
// later pictures refer to them, but never output (with a surface, never put into a buffer of it).
TEST_F(MediaCodecTest, PicturesBeforeTheEditStartAreDecodedButNeverOutput) {
    for (const char* fixture : {"av_baseline", "av_main_bframes"}) {
        // One fixture goes to memory and the one with B-frames to a surface, so both output paths
        // are covered.
        const bool withSurface = std::string(fixture) == "av_main_bframes";
        SCOPED_TRACE(fixture);
        Track track;
        ASSERT_TRUE(loadTrack(std::string(fixture) + ".mp4", true, StreamForm::kFile, &track));
        // The edit starts at frame 5: frames 0 to 4 before it.
        const int64_t editStartUs = 5 * 1000000 / 30 + 1;
        // The integer division gives 166666, and one more makes 166667. At 30 frames a second from
        // 0, frame 4 (133333) becomes -33334 and is dropped, while frame 5 (166667) becomes 0 and
        // is kept.
        for (Sample& s : track.samples) s.timeUs -= editStartUs;
        const std::vector<std::string> reference = referenceHashes(std::string(fixture) + ".framemd5");
        std::unique_ptr<TestSurface> surface(withSurface ? new TestSurface : nullptr);
        CodecClient::Options options;
        options.render = withSurface;
        startDecoding(track, options, surface ? surface->surface : nullptr);
        ASSERT_TRUE(waitForEos());
        const CodecClient::State st = mClient->snapshot();
        // Dropping exactly five pictures leaves the rest matching the reference from index 5. A
        // decoder that skipped the early units instead of decoding them would give wrong pictures
        // here.
        EXPECT_EQ(std::vector<std::string>(reference.begin() + 5, reference.end()), frameHashes(st.outputs));
        for (const auto& o : st.outputs) EXPECT_GE(o.timeUs, 0);
        if (surface != nullptr) {
            EXPECT_EQ(reference.size() - 5, surface->display->frames().size());
            EXPECT_EQ(0u, surface->outstandingCount());
        }
        // The next round builds a new codec and client, so this pair is taken down here. Clearing
        // both pointers also makes TearDown skip them after the last round.
        EXPECT_EQ(mCodec->release(), OK);
        mClient->shutdown();
        mClient.clear();
        mCodec.clear();
    }
}

// Each fixture runs in both stream forms. In the last case the single "csd-0" of the file form,
// the whole avcC record, goes in as one config input ahead of length-prefixed samples.
INSTANTIATE_TEST_SUITE_P(Fixtures, MediaCodecDecodeTest,
                         ::testing::Values(DecodeCase{"av_baseline", StreamForm::kFile, false, false},
                                           DecodeCase{"av_baseline", StreamForm::kAnnexB, false, false},
                                           DecodeCase{"av_baseline", StreamForm::kAnnexB, true, false},
                                           DecodeCase{"av_baseline", StreamForm::kFile, false, true},
                                           DecodeCase{"av_main_bframes", StreamForm::kFile, false, false},
                                           DecodeCase{"av_main_bframes", StreamForm::kAnnexB, false, true},
                                           DecodeCase{"avc_odd", StreamForm::kAnnexB, false, false},
                                           DecodeCase{"avc_odd", StreamForm::kFile, true, true}));

// Backward play feeds each sync sample twice (it begins its run and ends the one before); the codec
// shows the picture it kept instead of decoding it again. Every picture still equals the reference, in
// the order the units ask for.
TEST_F(MediaCodecTest, ASyncSampleFedAgainShowsTheKeptPicture) {
    struct Case {
        const char* name;
        const char* fixture;
        bool surface;
    };
    for (const Case& c : {Case{"B-frames, surface", "av_main_bframes", true}, Case{"memory", "av_baseline", false}}) {
        SCOPED_TRACE(c.name);
        Track track;
        ASSERT_TRUE(loadTrack(std::string(c.fixture) + ".mp4", true, StreamForm::kFile, &track));
        const std::vector<std::string> reference = referenceHashes(std::string(c.fixture) + ".framemd5");
        std::vector<int64_t> presentation;
        std::vector<size_t> syncs;  // decoding-order index of each sync sample
        for (size_t i = 0; i < track.samples.size(); ++i) {
            presentation.push_back(track.samples[i].timeUs);
            if (track.samples[i].sync) syncs.push_back(i);
        }
        // Once sorted, the position of a time in this list is the number of its picture in the
        // reference.
        std::sort(presentation.begin(), presentation.end());
        ASSERT_GE(syncs.size(), 3u);

        // The units in the order they are fed, and the times the pictures must come out in.
        std::vector<size_t> feed;
        // Counts the repeated sync samples; the codec's own count of reused pictures must equal it
        // at the end.
        size_t fedAgain = 0;
        // A run goes from one sync sample up to the next, or to the end of the track for the last
        // one.
        const auto runOf = [&](size_t g) {
            const size_t end = g + 1 < syncs.size() ? syncs[g + 1] : track.samples.size();
            std::vector<size_t> run;
            for (size_t i = syncs[g]; i < end; ++i) run.push_back(i);
            return run;
        };
        // Walks the runs from last to first; testing before the decrement lets the unsigned index
        // stop at 0. With 45 samples and sync samples at 0, 15 and 30, the feed is 30 to 44, 15 to
        // 29, 30, 0 to 14, 15, and fedAgain is 2.
        for (size_t g = syncs.size(); g-- > 0;) {
            const std::vector<size_t> run = runOf(g);
            feed.insert(feed.end(), run.begin(), run.end());
            if (g + 1 < syncs.size()) {
                feed.push_back(syncs[g + 1]);
                ++fedAgain;
            }
        }
        std::vector<int64_t> expected;
        // Reordering does not cross a sync sample, so times are sorted group by group, not over
        // the whole feed. In the example above, the repeated 30 and 15 each form a group of one
        // picture.
        for (size_t i = 0; i < feed.size();) {
            // Each group from a sync sample comes out in presentation order.
            size_t j = i + 1;
            while (j < feed.size() && !track.samples[feed[j]].sync) ++j;
            std::vector<int64_t> times;
            for (size_t k = i; k < j; ++k) times.push_back(track.samples[feed[k]].timeUs);
            std::sort(times.begin(), times.end());
            expected.insert(expected.end(), times.begin(), times.end());
            i = j;
        }
        // The copy keeps the format and codec-specific data; only the order of the samples
        // changes.
        Track reordered = track;
        reordered.samples.clear();
        for (size_t i : feed) reordered.samples.push_back(track.samples[i]);

        std::unique_ptr<TestSurface> surface(c.surface ? new TestSurface : nullptr);
        CodecClient::Options options;
        options.render = c.surface;
        startDecoding(reordered, options, surface ? surface->surface : nullptr);
        ASSERT_TRUE(waitForEos());
        const CodecClient::State st = mClient->snapshot();
        ASSERT_EQ(st.outputs.size(), expected.size() + 1);
        // The time is asserted, because after a first mismatch the later positions would no longer
        // line up.
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(st.outputs[i].timeUs, expected[i]) << i;
            // The expected times were taken from the same samples, so the search lands on an exact
            // match and n is the reference number of the picture.
            const size_t n = std::lower_bound(presentation.begin(), presentation.end(), expected[i]) - presentation.begin();
            EXPECT_EQ(st.outputs[i].md5, reference[n]) << "picture " << n;
        }
        EXPECT_EQ(mCodec->reusedSyncPictureCount(), fedAgain);
        EXPECT_TRUE(st.errors.empty());
        EXPECT_EQ(mCodec->release(), OK);
        mCodec.clear();
        mClient->shutdown();
        mClient.clear();
    }
}

// A seek back to the sync sample decoded last (scrubbing inside a GOP) shows its kept picture at once;
// the unit is decoded for the frames that refer to it, which all come out as the reference has them.
TEST_F(MediaCodecTest, ASeekBackToTheLastSyncSampleShowsItsKeptPicture) {
    Track track;
    ASSERT_TRUE(loadTrack("av_main_bframes.mp4", true, StreamForm::kFile, &track));
    const std::vector<std::string> reference = referenceHashes("av_main_bframes.framemd5");
    std::vector<size_t> syncs;
    for (size_t i = 0; i < track.samples.size(); ++i) {
        if (track.samples[i].sync) syncs.push_back(i);
    }
    // Three sync samples are needed: the first run is played through, the second is sought back
    // to, and the third sets the feed limit.
    ASSERT_GE(syncs.size(), 3u);
    TestSurface surface;
    CodecClient::Options options;
    options.render = true;
    // Feeding stops just before the third sync sample, so the second is the last one decoded when
    // the seek comes.
    options.feedLimit = syncs[2];
    startDecoding(track, options, surface.surface);
    // The first two GOPs' pictures, but for the ones that wait for later units (reordering).
    ASSERT_TRUE(mClient->waitFor([&] { return mClient->state().outputs.size() >= syncs[2] - 3; }));
    // Gives the codec time to finish the units it already has, so that the flush meets it at rest.
    usleep(50000);
    // Both calls are posted to the client's looper and run in this order. With the limit lifted
    // first, the third sync sample could be decoded before the flush, and the kept picture would
    // no longer be the one sought.
    mClient->flushAndSeek(syncs[1]);
    mClient->setFeedLimit(SIZE_MAX);
    ASSERT_TRUE(waitForEos());
    EXPECT_EQ(mCodec->reusedSyncPictureCount(), 1u);
    // Epoch 1 takes only what came after the flush. The comparison from 15 on also requires the
    // second sync sample to be picture 15 of this fixture.
    const std::vector<std::string> after = frameHashes(mClient->snapshot().outputs, 1);
    EXPECT_EQ(after, std::vector<std::string>(reference.begin() + 15, reference.end())) << "from the second sync sample on";
}

// An AAC track as the system's media source hands it out: each unit at its composition time (the first
// at 0: the demuxer's times start after the encoder delay) with the delay of the file's edit.
void asTheSourceGivesIt(Track* track, int32_t delaySamples, int64_t offsetUs = 0) {
    int32_t rate = 0;
    ASSERT_TRUE(track->format->findInt32("sample-rate", &rate));
    for (size_t n = 0; n < track->samples.size(); ++n) {
        track->samples[n].timeUs = offsetUs + static_cast<int64_t>(n) * 1024 * 1000000 / rate;
    }
    track->format->setInt32("encoder-delay", delaySamples);
}

// Time of sample frame n at rate.
int64_t sampleTimeUs(int64_t n, int32_t rate) {
    return n * 1000000 / rate;
}

// Checks sound, sizes, times and flags of decoded AAC for stereo and mono, with an encoder delay
// of exactly one unit.
TEST_F(MediaCodecTest, DecodesAacToInterleavedPcm) {
    struct AudioCase {
        const char* fixture;
        int32_t channels;
    };
    for (const AudioCase& c : {AudioCase{"av_baseline", 2}, AudioCase{"av_mono", 1}}) {
        SCOPED_TRACE(c.fixture);
        Track track;
        ASSERT_TRUE(loadTrack(std::string(c.fixture) + ".mp4", false, StreamForm::kFile, &track));
        asTheSourceGivesIt(&track, 1024);
        CodecClient::Options options;
        options.video = false;
        startDecoding(track, options);
        ASSERT_TRUE(waitForEos());
        const CodecClient::State st = mClient->snapshot();
        ASSERT_EQ(st.formats.size(), 1u);
        int32_t rate = 0, channels = 0;
        EXPECT_TRUE(st.formats[0]->findInt32("sample-rate", &rate) &&
                    st.formats[0]->findInt32("channel-count", &channels));
        EXPECT_EQ(rate, 44100);
        EXPECT_EQ(channels, c.channels);

        // One frame of 1024 16-bit samples per channel for every access unit but the first, the encoder's
        // priming, which the delay cuts as the reference does; each a sync frame at the time of its first
        // sample heard.
        const std::vector<std::string> hashes = frameHashes(st.outputs);
        EXPECT_EQ(referenceHashes(std::string(c.fixture) + ".framemd5", 1), hashes);
        // The delay of 1024 frames covers the whole first unit, so it gives no output at all, not
        // an empty one.
        ASSERT_EQ(hashes.size(), track.samples.size() - 1);
        for (size_t k = 0; k < hashes.size(); ++k) {
            // Two bytes per sample: 4096 bytes for stereo, 2048 for mono.
            EXPECT_EQ(st.outputs[k].size, 1024u * 2 * c.channels);
            // Times count from the first sample heard. Unit 1 was queued at 23219 but comes out
            // first, at 0.
            EXPECT_EQ(sampleTimeUs(k * 1024, 44100), st.outputs[k].timeUs) << k;
            EXPECT_EQ(MediaCodec::BUFFER_FLAG_SYNCFRAME, st.outputs[k].flags) << k;
        }
        EXPECT_EQ(mCodec->release(), OK);
        mClient->shutdown();
    }
}

// With "csd-0" gone, the sample rate and channel count in the format are all that describes the
// stream, and the sound must still equal the reference.
TEST_F(MediaCodecTest, AacWithoutConfigurationUsesRateAndChannelCount) {
    Track track;
    ASSERT_TRUE(loadTrack("av_baseline.mp4", false, StreamForm::kFile, &track));
    track.format->removeEntryByName("csd-0");
    asTheSourceGivesIt(&track, 1024);
    CodecClient::Options options;
    options.video = false;
    startDecoding(track, options);
    ASSERT_TRUE(waitForEos());
    EXPECT_EQ(referenceHashes("av_baseline.framemd5", 1), frameHashes(mClient->snapshot().outputs));
}

// The same units decoded after a flush sound as from a decoder just made, whatever it decoded before
// (libavcodec's own flush keeps the state of the AAC noise generator).
TEST_F(MediaCodecTest, AacFlushedAndFedAgainDecodesTheReferenceSound) {
    Track track;
    ASSERT_TRUE(loadTrack("av_baseline.mp4", false, StreamForm::kFile, &track));
    asTheSourceGivesIt(&track, 1024);
    const std::vector<std::string> reference = referenceHashes("av_baseline.framemd5", 1);
    CodecClient::Options options;
    options.video = false;
    // Twelve units give at most eleven outputs, as the delay swallows the first; waiting for ten
    // makes sure that the decoder has run before the flush.
    options.feedLimit = 12;
    startDecoding(track, options);
    ASSERT_TRUE(mClient->waitFor([this] { return mClient->state().outputs.size() >= 10; }));

    // The seek is posted ahead of the new limit, so unit 12 is not fed before the flush.
    mClient->flushAndSeek(0);
    mClient->setFeedLimit(SIZE_MAX);
    ASSERT_TRUE(waitForEos());
    const CodecClient::State st = mClient->snapshot();
    // The reference lacks the first unit, so the encoder delay has to be cut again after the
    // flush.
    EXPECT_EQ(reference, frameHashes(st.outputs, 1));
    EXPECT_TRUE(st.errors.empty());
}

// The decoded sound without the encoder delay (whole or part of a unit) and the padding, each output at
// the time of its first sample kept (the empty-edit delay, then on), also where no end of stream comes.
TEST_F(MediaCodecTest, AacOutputLeavesOutTheEncoderDelayAndPadding) {
    constexpr int32_t kRate = 44100;
    constexpr size_t kFrameBytes = 4;  // stereo
    // Decodes the track once with the given edit and returns the outputs. A padding of 0, a
    // negative duration and an edit delay of 0 leave their keys out of the format. The last
    // argument is the number of outputs to wait for, end of stream included. The lambda returns a
    // value, so it checks with EXPECT, as ASSERT needs a void function.
    auto decode = [this](int32_t delay, int32_t padding, int64_t durationUs, int64_t editDelayUs, bool eos,
                         size_t outputs) {
        Track track;
        EXPECT_TRUE(loadTrack("av_baseline.mp4", false, StreamForm::kFile, &track));
        asTheSourceGivesIt(&track, delay, editDelayUs);
        if (padding > 0) track.format->setInt32("encoder-padding", padding);
        if (durationUs >= 0) track.format->setInt64("durationUs", durationUs);
        if (editDelayUs > 0) track.format->setInt64("edit-delay-us", editDelayUs);
        CodecClient::Options options;
        options.video = false;
        options.sendEos = eos;
        startDecoding(track, options);
        EXPECT_TRUE(mClient->waitFor([this, outputs] { return mClient->state().outputs.size() >= outputs; }));
        // Without an end of stream nothing marks the last output, so a pause gives a surplus one
        // time to show up in the snapshot.
        usleep(eos ? 0 : 100000);  // nothing more comes
        const std::vector<CodecClient::Output> got = mClient->snapshot().outputs;
        // Taking down the pair on each call lets the next call start afresh; the outputs were
        // copied out above.
        EXPECT_EQ(mCodec->release(), OK);
        mClient->shutdown();
        mClient.clear();
        mCodec.clear();
        return got;
    };
    auto pcmOf = [](const std::vector<CodecClient::Output>& outputs) {
        std::vector<uint8_t> pcm;
        for (const auto& o : outputs) pcm.insert(pcm.end(), o.pcm.begin(), o.pcm.end());
        return pcm;
    };
    // Each output's time is that of its first sample, counted from the first sample kept.
    auto expectContiguous = [](const std::vector<CodecClient::Output>& outputs, int64_t firstUs) {
        // Adds up the frames actually received, so it also holds where the first or last output is
        // shorter than a unit. The end-of-stream output is skipped, as its time does not follow
        // the sound.
        size_t frames = 0;
        for (const auto& o : outputs) {
            if (o.flags & MediaCodec::BUFFER_FLAG_EOS) continue;
            EXPECT_EQ(firstUs + sampleTimeUs(frames, kRate), o.timeUs) << "after " << frames << " frames";
            frames += o.pcm.size() / kFrameBytes;
        }
    };

    // The baseline: 173 outputs with sound and one end of stream. Its PCM, 708608 bytes, is what
    // the other decodings below are cut from and compared with.
    const std::vector<CodecClient::Output> whole = decode(1024, 0, -1, 0, true, 174);
    const std::vector<uint8_t> reference = pcmOf(whole);
    ASSERT_EQ(173u * 1024 * kFrameBytes, reference.size());
    expectContiguous(whole, 0);

    {
        SCOPED_TRACE("a delay that ends inside the second unit");
        // A delay of 1500 drops all 1024 frames of the first unit and 476 of the second, whose
        // remaining 548 form the first output at time 0.
        const std::vector<CodecClient::Output> got = decode(1500, 0, -1, 0, true, 174);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(548u * kFrameBytes, got[0].pcm.size());
        EXPECT_EQ(0, got[0].timeUs);
        expectContiguous(got, 0);
        // The baseline has lost 1024 frames already, so only the further 476 are skipped here.
        EXPECT_TRUE(pcmOf(got) == std::vector<uint8_t>(reference.begin() + 476 * kFrameBytes, reference.end()));
    }
    // The sound ends 300 samples before the decoded units do: the edit's end, where the padding begins
    // (as the media source gives it, rounded down to the microsecond).
    const int64_t endUs = sampleTimeUs(173 * 1024 - 300, kRate);
    // endUs is 176852 frames at 44100 Hz, 4010249 microseconds. The last unit keeps 724 of its
    // frames, so the number of outputs does not change. Run without an end of stream as well, this
    // shows that the cut does not wait for one.
    for (bool eos : {true, false}) {
        SCOPED_TRACE(eos ? "padding, end of stream" : "padding, no end of stream");
        const std::vector<CodecClient::Output> got = decode(1024, 300, endUs, 0, eos, eos ? 174 : 173);
        expectContiguous(got, 0);
        EXPECT_TRUE(pcmOf(got) == std::vector<uint8_t>(reference.begin(), reference.end() - 300 * kFrameBytes));
    }
    {
        SCOPED_TRACE("an empty edit of 250 ms before the sound");
        // The edit delay moves the times alone: the first output comes at 250000, and the sound is
        // the same as the baseline's.
        const std::vector<CodecClient::Output> got = decode(1024, 0, -1, 250000, true, 174);
        expectContiguous(got, 250000);
        EXPECT_TRUE(pcmOf(got) == reference);
    }
}

// A fixture and whether its pictures go to a surface.
struct SeekCase {
    const char* fixture;
    bool surface;
};

class MediaCodecSeekTest : public MediaCodecTest, public ::testing::WithParamInterface<SeekCase> {};

// Flushing in the middle of a GOP and feeding again from its sync sample decodes the same frames again.
TEST_P(MediaCodecSeekTest, FlushMidGopThenSeekToSyncSample) {
    const SeekCase& c = GetParam();
    Track track;
    ASSERT_TRUE(loadTrack(std::string(c.fixture) + ".mp4", true, StreamForm::kAnnexB, &track));
    const std::vector<std::string> reference = referenceHashes(std::string(c.fixture) + ".framemd5");
    // The expectations below are tied to sample 15 starting a GOP; with another fixture layout the
    // test stops here.
    ASSERT_TRUE(track.samples[15].sync);
    std::unique_ptr<TestSurface> surface(c.surface ? new TestSurface : nullptr);
    CodecClient::Options options;
    // Feeds seven units of the second GOP. Waiting for 18 outputs then means that at least three
    // of its pictures came out before the flush.
    options.feedLimit = 22;
    options.render = c.surface;
    startDecoding(track, options, surface ? surface->surface : nullptr);
    ASSERT_TRUE(mClient->waitFor([this] { return mClient->state().outputs.size() >= 18; }));

    // Posted in this order, so that feeding goes on from 15 only and not from 22 as well.
    mClient->flushAndSeek(15);
    mClient->setFeedLimit(SIZE_MAX);
    ASSERT_TRUE(waitForEos());
    const CodecClient::State st = mClient->snapshot();
    EXPECT_EQ(frameHashes(st.outputs, 1), std::vector<std::string>(reference.begin() + 15, reference.end()));
    const std::vector<std::string> before = frameHashes(st.outputs, 0);
    // How many pictures come out before the flush depends on timing, so they are compared with as
    // much of the reference as there is.
    EXPECT_EQ(before, std::vector<std::string>(reference.begin(), reference.begin() + before.size()));
    EXPECT_TRUE(st.errors.empty());
    if (c.surface) {
        // Buffers the flush took back count too: each must have been queued or cancelled by the
        // end.
        EXPECT_EQ(surface->outstandingCount(), 0u);
    }
}

// The surface case uses the fixture with B-frames, where pictures can still wait for reordering
// when the flush comes.
INSTANTIATE_TEST_SUITE_P(Fixtures, MediaCodecSeekTest,
                         ::testing::Values(SeekCase{"av_baseline", false}, SeekCase{"av_main_bframes", false},
                                           SeekCase{"av_main_bframes", true}));

// A client that holds every output buffer stalls the codec; releasing one lets exactly one more out
// (after the codec waited a while for more of them).
TEST_F(MediaCodecTest, HeldOutputBuffersStallDecoding) {
    // Set before configure, as the pools are built there: 3 inputs and 5 outputs. Small pools make
    // the stall come early; TearDown restores the defaults.
    MediaCodec::SetBufferCountsForTest(true, 3, 5);
    Track track;
    ASSERT_TRUE(loadTrack("av_baseline.mp4", true, StreamForm::kFile, &track));
    CodecClient::Options options;
    options.releaseOutputs = false;
    startDecoding(track, options);
    EXPECT_EQ(mCodec->inputBufferCount(), 3u);
    EXPECT_EQ(mCodec->outputBufferCount(), 5u);
    ASSERT_TRUE(mClient->waitFor([this] { return mClient->state().outputs.size() == 5; }));
    // waitFor can show that an output came but not that none will. The sleep gives a sixth output
    // time to appear.
    usleep(150000);
    EXPECT_EQ(mClient->snapshot().outputs.size(), 5u);
    EXPECT_EQ(mCodec->clientOwnedOutputCount(), 5u);

    // One buffer back allows one more output, making 6 in total with 5 held again. The second
    // sleep checks that it stays at that.
    mClient->releaseHeld(1);
    ASSERT_TRUE(mClient->waitFor([this] { return mClient->state().outputs.size() == 6; }));
    usleep(100000);
    EXPECT_EQ(mClient->snapshot().outputs.size(), 6u);

    // Released as they come from now on, the rest of the stream flows.
    mClient->releaseFromNowOn();
    ASSERT_TRUE(waitForEos());
    // The stall must have neither lost nor repeated a picture: the whole stream still equals the
    // reference.
    EXPECT_EQ(frameHashes(mClient->snapshot().outputs), referenceHashes("av_baseline.framemd5"));
    EXPECT_EQ(mCodec->clientOwnedOutputCount(), 0u);
}

// Once the client held every output, the codec decodes again in a burst when half of them are back,
// not one frame per buffer returned; a client that returns fewer still gets its frames a little later.
TEST_F(MediaCodecTest, StalledDecodingResumesInBurstsOfHalfThePool) {
    MediaCodec::SetBufferCountsForTest(true, 8, 8);
    Track track;
    ASSERT_TRUE(loadTrack("av_baseline.mp4", true, StreamForm::kFile, &track));
    CodecClient::Options options;
    options.releaseOutputs = false;
    startDecoding(track, options);
    ASSERT_TRUE(mClient->waitFor([this] { return mClient->state().outputs.size() == 8; }));

    // Three of eight are fewer than half, so the count must still be 8 after the pause. This pause
    // has to stay shorter than the codec's own wait for more buffers.
    mClient->releaseHeld(3);
    usleep(150000);
    EXPECT_EQ(mClient->snapshot().outputs.size(), 8u) << "three of eight back: still waiting for more";
    // The fourth buffer reaches half the pool. Four outputs follow, 8 + 4 = 12, and the client
    // holds all eight buffers again.
    mClient->releaseHeld(1);
    ASSERT_TRUE(mClient->waitFor([this] { return mClient->state().outputs.size() == 12; }));
    usleep(100000);
    EXPECT_EQ(mClient->snapshot().outputs.size(), 12u) << "half back: the four free buffers fill at once";

    // One buffer is below half, so the thirteenth output depends on the codec giving up its wait;
    // the timeout of 3 seconds leaves ample room for that.
    mClient->releaseHeld(1);
    ASSERT_TRUE(mClient->waitFor([this] { return mClient->state().outputs.size() == 13; }, 3000))
            << "one back: it comes after a short wait";
    mClient->releaseFromNowOn();
    ASSERT_TRUE(waitForEos());
    EXPECT_EQ(frameHashes(mClient->snapshot().outputs), referenceHashes("av_baseline.framemd5"));
}

// Fixed pools; video holds at most 48 MiB of pictures in its outputs (16 of them up to 1080p).
TEST_F(MediaCodecTest, DefaultPoolsAreSmallAndFixed) {
    struct PoolCase {
        const char* fixture;
        bool video;
        int32_t width, height;  // 0: the track's
        size_t inputs, outputs;
    };
    // The output counts follow from 48 MiB (50331648 bytes) divided by the I420 picture size. 2560
    // x 1440 takes 5529600 bytes, which gives 9; 3840 x 2160 takes 12441600, which gives 4. Small
    // pictures stop at 16, and 7680 x 4320, where the division gives 1, still expects 4.
    for (const PoolCase& c : {PoolCase{"av_baseline.mp4", true, 0, 0, 8, 16}, PoolCase{"av_baseline.mp4", true, 1920, 1080, 8, 16},
                              PoolCase{"av_baseline.mp4", true, 2560, 1440, 8, 9},
                              PoolCase{"av_baseline.mp4", true, 3840, 2160, 8, 4},
                              PoolCase{"av_baseline.mp4", true, 7680, 4320, 8, 4},
                              PoolCase{"av_baseline.mp4", false, 0, 0, 16, 32}}) {
        SCOPED_TRACE(c.width);
        Track track;
        ASSERT_TRUE(loadTrack(c.fixture, c.video, StreamForm::kFile, &track));
        // Only the format claims the larger size. Nothing is decoded, so the samples need not
        // match it.
        if (c.width > 0) {
            track.format->setInt32("width", c.width);
            track.format->setInt32("height", c.height);
        }
        sp<MediaCodec> codec = create(c.video ? "video/avc" : "audio/mp4a-latm");
        // The counts are there after configure alone, with no callback set and no start; release
        // brings them back to 0.
        ASSERT_EQ(codec->configure(track.format, nullptr, nullptr, 0), OK);
        EXPECT_EQ(codec->inputBufferCount(), c.inputs);
        EXPECT_EQ(codec->outputBufferCount(), c.outputs);
        EXPECT_EQ(codec->release(), OK);
        EXPECT_EQ(codec->inputBufferCount(), 0u);
    }
}

// A unit the decoder cannot use is dropped without an error; decoding recovers at the next sync sample.
TEST_F(MediaCodecTest, CorruptUnitIsDroppedAndDecodingRecovers) {
    Track track;
    ASSERT_TRUE(loadTrack("av_baseline.mp4", true, StreamForm::kAnnexB, &track));
    const std::vector<std::string> reference = referenceHashes("av_baseline.framemd5");
    CodecClient::Options options;
    // Sample 14 is the last before the sync sample at 15, so no later picture refers to it and the
    // damage is limited to one picture.
    options.garbageSample = 14;
    options.garbageSize = 600;
    startDecoding(track, options);
    ASSERT_TRUE(waitForEos());
    const std::vector<std::string> hashes = frameHashes(mClient->snapshot().outputs);
    EXPECT_TRUE(mClient->snapshot().errors.empty());
    // The bad unit may or may not cost a picture, so one fewer is accepted.
    ASSERT_GE(hashes.size(), reference.size() - 1);
    EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.begin() + 14),
              std::vector<std::string>(reference.begin(), reference.begin() + 14));
    // Counted back from the end, so that it does not matter whether picture 14 came out. With 90
    // pictures, the last 75 must equal the reference from 15 on.
    EXPECT_EQ(std::vector<std::string>(hashes.end() - (reference.size() - 15), hashes.end()),
              std::vector<std::string>(reference.begin() + 15, reference.end()));
}

// Walks one codec through its states and checks each refusal along the way. The steps build on
// each other: a call moved to another place would meet another state and answer with another
// error.
TEST_F(MediaCodecTest, LifecycleRules) {
    Track track;
    ASSERT_TRUE(loadTrack("av_baseline.mp4", true, StreamForm::kAnnexB, &track));
    mCodec = create("video/avc");
    sp<MediaCodecBuffer> buffer;
    sp<AMessage> format;
    EXPECT_EQ(mCodec->start(), INVALID_OPERATION);
    EXPECT_EQ(mCodec->getOutputFormat(&format), INVALID_OPERATION);

    struct ConfigureCase {
        const char* remove;
        const char* key;
        int32_t value;
        status_t err;
    };
    // Each row spoils one thing in an otherwise valid format: a missing width, a height of 0, an
    // unsupported color format and an input size that is too large.
    const ConfigureCase refused[] = {
        {"width", nullptr, 0, BAD_VALUE},
        {nullptr, "height", 0, BAD_VALUE},
        {nullptr, "color-format", 21, ERROR_UNSUPPORTED},
        {nullptr, "max-input-size", 64 * 1024 * 1024, BAD_VALUE},
    };
    for (const auto& c : refused) {
        // Works on a copy, since the intact format has to be accepted further down. That also
        // shows that a refused configure leaves the codec ready for another try.
        sp<AMessage> f = track.format->dup();
        if (c.remove) f->removeEntryByName(c.remove);
        if (c.key) f->setInt32(c.key, c.value);
        EXPECT_EQ(mCodec->configure(f, nullptr, nullptr, 0), c.err);
    }
    sp<AMessage> audio = track.format->dup();
    // The codec was created for video, so a format with another type is refused even though the
    // rest of it is valid.
    audio->setString("mime", "audio/mp4a-latm");
    EXPECT_EQ(mCodec->configure(audio, nullptr, nullptr, 0), BAD_VALUE);
    EXPECT_EQ(mCodec->configure(track.format, nullptr, new ICrypto, 0), ERROR_UNSUPPORTED);
    EXPECT_EQ(mCodec->configure(track.format, nullptr, nullptr, MediaCodec::CONFIGURE_FLAG_ENCODE),
              INVALID_OPERATION);

    ASSERT_EQ(mCodec->configure(track.format, nullptr, nullptr, kSystemConfigureFlags), OK);
    EXPECT_EQ(mCodec->configure(track.format, nullptr, nullptr, 0), INVALID_OPERATION);
    EXPECT_EQ(mCodec->start(), INVALID_OPERATION);  // no callback
    CodecClient::Options options;
    // The client collects input indices but queues nothing, which leaves them to the direct calls
    // below. Holding the outputs keeps the end of stream in the client's hands until the flush.
    options.feedLimit = 0;
    options.releaseOutputs = false;
    mClient = new CodecClient(track, options);
    ASSERT_EQ(mClient->start(mCodec), OK);
    EXPECT_EQ(mCodec->start(), INVALID_OPERATION);
    // All eight inputs must be with the client, or the ownership errors below would depend on
    // timing.
    ASSERT_TRUE(mClient->waitFor([this] { return mCodec->clientOwnedInputCount() == 8; }));

    // Index 8 is one past the pool and answers -ERANGE; an index inside the pool that the client
    // does not own answers -EACCES.
    EXPECT_EQ(mCodec->getInputBuffer(8, &buffer), -ERANGE);
    EXPECT_EQ(buffer, nullptr);
    ASSERT_EQ(mCodec->getInputBuffer(0, &buffer), OK);
    // Both calls reach one byte past the buffer's end, one through the size and one through the
    // offset.
    EXPECT_EQ(mCodec->queueInputBuffer(0, 0, buffer->capacity() + 1, 0, 0), BAD_VALUE);
    EXPECT_EQ(mCodec->queueInputBuffer(0, 1, buffer->capacity(), 0, 0), BAD_VALUE);
    EXPECT_EQ(mCodec->getOutputBuffer(0, &buffer), -EACCES);
    EXPECT_EQ(mCodec->releaseOutputBuffer(99), -ERANGE);
    EXPECT_EQ(mCodec->renderOutputBufferAndRelease(0, 0), -EACCES);

    // After the end of stream the codec takes no more input until a flush.
    ASSERT_EQ(mCodec->queueInputBuffer(1, 0, 0, 0, MediaCodec::BUFFER_FLAG_EOS), OK);
    // Index 1 was just handed back, so its ownership is refused first. Index 2 is still the
    // client's, and there the end of stream is what refuses it.
    EXPECT_EQ(mCodec->queueInputBuffer(1, 0, 0, 0, 0), -EACCES);
    EXPECT_EQ(mCodec->queueInputBuffer(2, 0, 0, 0, 0), INVALID_OPERATION);

    // The client holds the end-of-stream output (the last callback) when the flush takes every index back.
    ASSERT_TRUE(waitForEos());
    const size_t eosIndex = mClient->snapshot().outputs.back().index;
    EXPECT_EQ(mCodec->clientOwnedOutputCount(), 1u);
    EXPECT_EQ(mCodec->getOutputBuffer(eosIndex, &buffer), OK);
    EXPECT_EQ(mCodec->flush(), OK);
    // A second flush in a row must be accepted as well.
    EXPECT_EQ(mCodec->flush(), OK);
    EXPECT_EQ(mCodec->clientOwnedInputCount(), 0u);
    EXPECT_EQ(mCodec->clientOwnedOutputCount(), 0u);
    EXPECT_EQ(mCodec->getOutputBuffer(eosIndex, &buffer), -EACCES);
    EXPECT_EQ(mCodec->releaseOutputBuffer(eosIndex), -EACCES);
    EXPECT_EQ(mCodec->getInputBuffer(0, &buffer), -EACCES);
    // With the codec flushed and not started, the state is checked before the ownership: index 0
    // is no longer the client's either, but the answer is INVALID_OPERATION, not the -EACCES of
    // getInputBuffer.
    EXPECT_EQ(mCodec->queueInputBuffer(0, 0, 0, 0, 0), INVALID_OPERATION);

    EXPECT_EQ(mCodec->stop(), OK);
    EXPECT_EQ(mCodec->reset(), OK);
    // reset gives up the buffers and the configuration, so start is refused until configure has
    // run again.
    EXPECT_EQ(mCodec->inputBufferCount(), 0u);
    EXPECT_EQ(mCodec->start(), INVALID_OPERATION);
    ASSERT_EQ(mCodec->configure(track.format, nullptr, nullptr, 0), OK);

    EXPECT_EQ(mCodec->release(), OK);
    // Releasing twice is allowed, and TearDown depends on it. Any other state change after it is
    // refused.
    EXPECT_EQ(mCodec->release(), OK);
    EXPECT_EQ(mCodec->start(), INVALID_OPERATION);
    EXPECT_EQ(mCodec->configure(track.format, nullptr, nullptr, 0), INVALID_OPERATION);
    EXPECT_EQ(mCodec->setCallback(new AMessage), INVALID_OPERATION);
    EXPECT_EQ(mCodec->flush(), INVALID_OPERATION);
    // After release the pool is empty, so index 0 is out of range and no longer just not owned.
    EXPECT_EQ(mCodec->getInputBuffer(0, &buffer), -ERANGE);
}

// The log keeps the newest calls only (it is always on, so it must not grow with playback); the counts
// stay exact.
TEST_F(MediaCodecTest, TheCallLogKeepsTheNewestAndCountsEveryCall) {
    mCodec = create("audio/mp4a-latm");
    ASSERT_NE(mCodec, nullptr);
    // A hundred more calls than the log can hold, so the oldest entries have to be dropped.
    const size_t n = MediaCodec::kMaxCallLog + 100;
    for (size_t i = 0; i < n; ++i) {
        sp<AMessage> params = new AMessage;
        params->setInt32("i", static_cast<int32_t>(i));
        EXPECT_EQ(mCodec->setParameters(params), OK);
    }
    EXPECT_EQ(mCodec->setBoosterMode(1, 2.0f, 0.5f), OK);
    const std::vector<MediaCodec::CallRecord> log = mCodec->getCallLog();
    ASSERT_EQ(MediaCodec::kMaxCallLog, log.size());
    int32_t i = -1;
    // The newest entry is the booster call, so the one before it is the last setParameters, whose
    // "i" is n - 1.
    EXPECT_TRUE(log[log.size() - 2].args->findInt32("i", &i));
    EXPECT_EQ(static_cast<int32_t>(n - 1), i);
    EXPECT_STREQ("setBoosterMode", log.back().name.c_str());
    // The count is larger than the log itself, so it cannot be taken from the entries kept.
    EXPECT_EQ(n, mCodec->countCalls("setParameters"));
    EXPECT_EQ(1u, mCodec->countCalls("setBoosterMode"));
    mCodec->clearCallLog();
    EXPECT_TRUE(mCodec->getCallLog().empty());
    // Clearing resets the counts along with the entries.
    EXPECT_EQ(0u, mCodec->countCalls("setParameters"));
}

TEST_F(MediaCodecTest, RecordsCallsAndInjectsFailures) {
    Track track;
    ASSERT_TRUE(loadTrack("av_baseline.mp4", true, StreamForm::kFile, &track));
    sp<MediaCodec> created;
    // The hook is static and refers to a local variable, so it has to be removed before the test
    // ends; that is done as soon as the codec exists.
    MediaCodec::SetCreationHookForTest([&created](const sp<MediaCodec>& codec) { created = codec; });
    CodecClient::Options options;
    // Three units in, three pictures out and three releases: small exact numbers for the call
    // counts below.
    options.feedLimit = 3;
    startDecoding(track, options);
    MediaCodec::SetCreationHookForTest(nullptr);
    EXPECT_EQ(created, mCodec);

    sp<AMessage> params = new AMessage;
    params->setFloat("operating-rate", 60.0f);
    EXPECT_EQ(mCodec->setParameters(params), OK);
    EXPECT_EQ(mCodec->setBoosterMode(1, 2.0f, 0.5f), OK);
    ASSERT_TRUE(mClient->waitFor([this] { return mClient->state().outputs.size() == 3; }));

    const std::vector<MediaCodec::CallRecord> log = mCodec->getCallLog();
    ASSERT_GE(log.size(), 4u);
    EXPECT_STREQ(log[0].name.c_str(), "configure");
    // surface starts at -1, so the 0 expected below must really come from the log; it stands for a
    // configure without a surface.
    int32_t flags = 0, surface = -1;
    EXPECT_TRUE(log[0].args->findInt32("flags", &flags) && log[0].args->findInt32("surface", &surface));
    EXPECT_EQ(flags, 0x1000);
    EXPECT_EQ(surface, 0);
    EXPECT_STREQ(log[1].name.c_str(), "setCallback");
    EXPECT_STREQ(log[2].name.c_str(), "start");
    EXPECT_EQ(mCodec->countCalls("queueInputBuffer"), 3u);
    EXPECT_EQ(mCodec->countCalls("releaseOutputBuffer"), 3u);
    bool sawParams = false, sawBoost = false, sawFirstInput = false;
    for (const auto& r : log) {
        float f = 0;
        if (r.name == AString("setParameters")) sawParams = r.args->findFloat("operating-rate", &f) && f == 60.0f;
        if (r.name == AString("setBoosterMode")) {
            int32_t enable = 0;
            float speed = 0, rate = 0;
            sawBoost = r.args->findInt32("enableBoost", &enable) && r.args->findFloat("speed", &speed) &&
                       r.args->findFloat("rate", &rate) && enable == 1 && speed == 2.0f && rate == 0.5f;
        }
        size_t size = 0;
        int64_t timeUs = -1;
        // Stops at the first entry that matches sample 0; otherwise the later inputs would
        // overwrite the result with false.
        if (!sawFirstInput && r.name == AString("queueInputBuffer")) {
            sawFirstInput = r.args->findSize("size", &size) && r.args->findInt64("timeUs", &timeUs) &&
                            size == track.samples[0].data.size() && timeUs == track.samples[0].timeUs;
        }
    }
    EXPECT_TRUE(sawParams);
    EXPECT_TRUE(sawBoost);
    EXPECT_TRUE(sawFirstInput);

    // An injected failure hits one call only: the next flush fails with the given error, and the
    // one after it works. start behaves the same way.
    mCodec->failNextCall("flush", ERROR_IO);
    EXPECT_EQ(mCodec->flush(), ERROR_IO);
    EXPECT_EQ(mCodec->flush(), OK);
    mCodec->failNextCall("start", UNKNOWN_ERROR);
    EXPECT_EQ(mCodec->start(), UNKNOWN_ERROR);
    EXPECT_EQ(mCodec->start(), OK);

    // A fatal error is reported once; nothing follows it.
    ASSERT_TRUE(mClient->waitFor([this] { return mCodec->clientOwnedInputCount() == 8; }));
    mCodec->signalFatalError(ERROR_IO);
    ASSERT_TRUE(mClient->waitFor([this] { return !mClient->state().errors.empty(); }));
    mClient->setFeedLimit(SIZE_MAX);
    usleep(100000);
    const CodecClient::State st = mClient->snapshot();
    // One error callback, one refused input and no output beyond the first three: the client stops
    // feeding after the refusal.
    EXPECT_EQ(st.errors, std::vector<int32_t>({ERROR_IO}));
    EXPECT_EQ(st.queueErrors, std::vector<int32_t>({INVALID_OPERATION}));
    EXPECT_EQ(st.outputs.size(), 3u);
}

// Follows the surface's connection and its buffers from configure to release.
TEST_F(MediaCodecTest, SurfaceConnectionFollowsTheCodec) {
    Track track;
    ASSERT_TRUE(loadTrack("av_baseline.mp4", true, StreamForm::kFile, &track));
    TestSurface test;
    const sp<Surface>& window = test.surface;
    mCodec = create("video/avc");

    // A surface connected by someone else refuses the codec; configure can be tried again.
    ASSERT_EQ(native_window_api_connect(window.get(), NATIVE_WINDOW_API_MEDIA), 0);
    EXPECT_NE(mCodec->configure(track.format, window, nullptr, kSystemConfigureFlags), OK);
    ASSERT_EQ(native_window_api_disconnect(window.get(), NATIVE_WINDOW_API_MEDIA), 0);

    // A copy, so the rotation does not end up in the track's own format. It must show up both as
    // the window's transform and in the output format.
    sp<AMessage> rotated = track.format->dup();
    rotated->setInt32("rotation-degrees", 90);
    ASSERT_EQ(mCodec->configure(rotated, window, nullptr, kSystemConfigureFlags), OK);
    EXPECT_EQ(window->getConnectedApi(), NATIVE_WINDOW_API_MEDIA);
    EXPECT_EQ(window->getTransform(), static_cast<uint32_t>(HAL_TRANSFORM_ROT_90));

    // Held outputs are graphic buffers dequeued from the surface; a flush cancels them back.
    CodecClient::Options options;
    options.releaseOutputs = false;
    mClient = new CodecClient(track, options);
    ASSERT_EQ(mClient->start(mCodec), OK);
    // 16 is the default output pool for a video of this size. With all of them held, the queue
    // must count 16 buffers dequeued and not returned.
    ASSERT_TRUE(mClient->waitFor([this] { return mClient->state().outputs.size() == 16; }));
    EXPECT_EQ(test.outstandingCount(), 16u);
    int32_t rotation = 0;
    EXPECT_TRUE(mClient->snapshot().formats[0]->findInt32("rotation-degrees", &rotation));
    EXPECT_EQ(rotation, 90);
    // Goes through the client, so the flush runs on its looper and cannot fall between reading an
    // index and handing it back.
    EXPECT_EQ(mClient->flush(), OK);
    EXPECT_EQ(test.outstandingCount(), 0u);
    // The buffers were cancelled, not queued, so the display must not have seen a single frame.
    EXPECT_TRUE(test.display->frames().empty());

    EXPECT_EQ(mCodec->release(), OK);
    EXPECT_EQ(window->getConnectedApi(), 0);
    // Connecting again proves that release really let go of the window, beyond what
    // getConnectedApi reports.
    EXPECT_EQ(native_window_api_connect(window.get(), NATIVE_WINDOW_API_MEDIA), 0);
    EXPECT_EQ(native_window_api_disconnect(window.get(), NATIVE_WINDOW_API_MEDIA), 0);
}

}  // namespace
}  // namespace codectest
}  // namespace android
