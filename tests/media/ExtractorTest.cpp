// The MP4 extractor over the recordings in tests/fixtures: tracks, keys, samples, times, seeks and
// the format message.
#include <gtest/gtest.h>

#include <algorithm>

#include <foundation/ABuffer.h>
#include <foundation/AString.h>
#include <media/MediaExtractor.h>
#include <media/Utils.h>

#include "support/MediaTestUtil.h"

namespace android {
namespace {

using test::Sample;
using Options = IMediaSource::ReadOptions;

// Holds the MP4 extractor to recordings whose contents are known in advance. A typical test opens
// a fixture, picks a track by MIME prefix, reads it through a source and compares the samples with
// times computed by the two helpers below or with a table. A source keeps a read position: a read
// moves it on, a read with seek options repositions it first, and a sync time query must leave it
// alone, so the order of calls on one source matters. The last tests turn the metadata into a
// format message and check its fields and codec configuration.
constexpr int64_t kFrameUs(int64_t n) { return n * 1000000 / 30; }
// An AAC access unit holds 1024 samples per channel. The product is formed before the division, so
// the rounding down never adds up from unit to unit: unit 1 is at 23219 us and unit 100 at 2321995
// us, not 2321900.
constexpr int64_t kAacFrameUs(int64_t n) { return n * 1024 * 1000000 / 44100; }

// What differs between the fixtures; the values they share, such as 4 s, 320x240 and 30 frames a
// second, stand in the test body. Fields of a track the file lacks are 0 and are not compared.
struct FixtureCase {
    const char* name;
    bool video, audio;
    int32_t channels, rotation, sarWidth, sarHeight;
    bool bFrames;
};

const FixtureCase kFixtures[] = {
        {"av_baseline.mp4", true, true, 2, 0, 1, 1, false},
        {"av_main_bframes.mp4", true, true, 2, 0, 1, 1, true},
        {"av_faststart.mp4", true, true, 2, 0, 1, 1, false},
        {"audio_only.mp4", false, true, 2, 0, 0, 0, false},
        {"video_only.mp4", true, false, 0, 0, 1, 1, false},
        {"av_rotated90.mp4", true, true, 2, 90, 1, 1, false},
        {"av_mono.mp4", true, true, 1, 0, 1, 1, false},
        {"av_pasp.mp4", true, true, 2, 0, 4, 3, false},
        {"slowmo.mp4", true, true, 2, 0, 1, 1, false},
        {"fastfirst.mp4", true, true, 2, 0, 1, 1, false},
        {"superslow.mp4", true, true, 2, 0, 1, 1, false},
};

class FixtureTest : public ::testing::TestWithParam<FixtureCase> {};

// The number of tracks is settled first, then each track the row announces is found by its MIME
// prefix and read to its end. Samples are checked in decoding order, and the video times once more
// after sorting.
TEST_P(FixtureTest, TracksKeysAndSamples) {
    const FixtureCase& c = GetParam();
    sp<MPEG4Extractor> extractor = test::openFixture(c.name);
    ASSERT_EQ(OK, extractor->initCheck());
    // Each flag counts as 0 or 1, so a file with both tracks must give 2 and audio_only.mp4 must
    // give 1.
    ASSERT_EQ(size_t(c.video) + size_t(c.audio), extractor->countTracks());

    sp<MetaData> file = extractor->getMetaData();
    ASSERT_NE(nullptr, file);
    const char* mime;
    ASSERT_TRUE(file->findCString(kKeyMIMEType, &mime));
    EXPECT_STREQ(c.video ? "video/mp4" : "audio/mp4", mime);
    int64_t durationUs;
    ASSERT_TRUE(file->findInt64(kKeyDuration, &durationUs));
    EXPECT_EQ(4000000, durationUs);

    if (c.video) {
        const ssize_t index = test::findTrack(extractor, "video/");
        ASSERT_GE(index, 0);
        sp<MetaData> meta = extractor->getTrackMetaData(index);
        // v and v64 have no starting value. Each check below tests the find first, so a missing
        // key fails the check without the variable being read.
        int32_t v;
        int64_t v64;
        ASSERT_TRUE(meta->findCString(kKeyMIMEType, &mime));
        EXPECT_STREQ("video/avc", mime);
        EXPECT_TRUE(meta->findInt32(kKeyWidth, &v) && v == 320);
        EXPECT_TRUE(meta->findInt32(kKeyHeight, &v) && v == 240);
        EXPECT_TRUE(meta->findInt32(kKeyRotation, &v) && v == c.rotation);
        EXPECT_TRUE(meta->findInt32(kKeyFrameRate, &v) && v == 30);
        // A sync sample every 15 frames at 30 frames a second: 15 / 30 s = 500000 us.
        EXPECT_TRUE(meta->findInt64(kKeyAvgSyncInterval, &v64) && v64 == 500000);
        EXPECT_TRUE(meta->findInt64(kKeyDuration, &v64) && v64 == 4000000);
        EXPECT_TRUE(meta->findInt32(kKeySARWidth, &v) && v == c.sarWidth);
        EXPECT_TRUE(meta->findInt32(kKeySARHeight, &v) && v == c.sarHeight);

        status_t end;
        std::vector<Sample> samples = test::readAll(extractor->getTrack(index), &end);
        EXPECT_EQ(ERROR_END_OF_STREAM, end);
        ASSERT_EQ(120u, samples.size());
        // Stays 0 if the key is missing, and then the size check fails for every sample.
        int32_t maxInput = 0;
        meta->findInt32(kKeyMaxInputSize, &maxInput);
        std::vector<int64_t> times;
        for (size_t i = 0; i < samples.size(); ++i) {
            const Sample& s = samples[i];
            // Samples 0, 15, 30 and so on up to 105 are sync samples, 8 in all; a flag on any
            // other sample fails too.
            EXPECT_EQ(i % 15 == 0, s.sync) << i;
            // Annex B: the access unit starts with a start code, and fits the announced size.
            ASSERT_GE(s.bytes.size(), 5u);
            // The OR is 0 only if all three bytes are 0. The size check before it makes these
            // reads valid and asks for at least one byte after the 4-byte start code.
            EXPECT_EQ(0, s.bytes[0] | s.bytes[1] | s.bytes[2]);
            EXPECT_EQ(1, s.bytes[3]);
            EXPECT_LE(s.bytes.size(), size_t(maxInput));
            // 1000000 / 30 rounded down, the same for every sample even though the gaps between
            // the rounded times are sometimes 33334.
            EXPECT_EQ(33333, s.durationUs);
            times.push_back(s.timeUs);
        }
        // Must run before the sort below, while the times are still in decoding order: only
        // B-frames may put them out of order.
        EXPECT_EQ(c.bFrames, !std::is_sorted(times.begin(), times.end()));
        std::sort(times.begin(), times.end());
        // After sorting, time i must be exactly that of frame i, so a lost, doubled or shifted
        // frame shows up at its index.
        for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(kFrameUs(i), times[i]) << i;
    }
    if (c.audio) {
        const ssize_t index = test::findTrack(extractor, "audio/");
        ASSERT_GE(index, 0);
        sp<MetaData> meta = extractor->getTrackMetaData(index);
        int32_t v;
        ASSERT_TRUE(meta->findCString(kKeyMIMEType, &mime));
        EXPECT_STREQ("audio/mp4a-latm", mime);
        EXPECT_TRUE(meta->findInt32(kKeySampleRate, &v) && v == 44100);
        EXPECT_TRUE(meta->findInt32(kKeyChannelCount, &v) && v == c.channels);
        EXPECT_TRUE(meta->findInt32(kKeyAACProfile, &v) && v == 2);
        // The encoder's priming, one whole access unit, is reported here and not taken off the
        // times: unit 0 below still starts at 0.
        EXPECT_TRUE(meta->findInt32(kKeyEncoderDelay, &v) && v == 1024);
        EXPECT_TRUE(meta->findInt32(kKeyBitRate, &v) && v > 0);
        status_t end;
        std::vector<Sample> samples = test::readAll(extractor->getTrack(index), &end);
        EXPECT_EQ(ERROR_END_OF_STREAM, end);
        ASSERT_EQ(174u, samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            EXPECT_EQ(kAacFrameUs(i), samples[i].timeUs) << i;
            EXPECT_TRUE(samples[i].sync);
            // Raw access units: no ADTS header.
            EXPECT_FALSE(samples[i].bytes.size() >= 2 && samples[i].bytes[0] == 0xff &&
                         (samples[i].bytes[1] & 0xf0) == 0xf0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<FixtureCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // extension is cut: av_baseline.mp4 becomes av_baseline.
                             std::string name = info.param.name;
                             return name.substr(0, name.find('.'));
                         });

TEST(ExtractorTest, CompositionTimesFollowTheReorderingAndTheEdit) {
    // Main profile with B-frames: I P B B ... in decoding order; the edit list cancels the delay.
    sp<IMediaSource> video = test::trackOf(test::openFixture("av_main_bframes.mp4"), "video/");
    std::vector<Sample> samples = test::readAll(video);
    ASSERT_EQ(120u, samples.size());
    // Without the edit the first picture would come two frames late, at 66666 us.
    EXPECT_EQ(0, samples[0].timeUs);
    // The second sample decoded is the fourth picture shown, at 100000 us; the B-frame read after
    // it goes back to 33333 us.
    EXPECT_EQ(kFrameUs(3), samples[1].timeUs);
    EXPECT_EQ(kFrameUs(1), samples[2].timeUs);
    // At the next sync sample decoding and presentation order meet again: sample 15 is picture 15,
    // at 500000 us.
    EXPECT_EQ(kFrameUs(15), samples[15].timeUs);
}

// A value of 0 is a real value, so saut 0 means the key must be there, while -1 means the lookup
// must fail.
TEST(ExtractorTest, VendorFileKeys) {
    struct {
        const char* name;
        int32_t smrd, saut, srmd;  // -1: absent
    } cases[] = {
            {"av_baseline.mp4", -1, -1, -1},
            {"slowmo.mp4", -1, 0, 1},
            {"fastfirst.mp4", -1, 0, 2},
            {"superslow.mp4", 1, -1, -1},
    };
    for (const auto& c : cases) {
        sp<MetaData> file = test::openFixture(c.name)->getMetaData();
        ASSERT_NE(nullptr, file);
        // Runs parallel to expected below: entry k of one belongs to entry k of the other, so both
        // must keep the same order.
        const uint32_t keys[] = {kKeyOrvaneRecording, kKeyAudioRecordType, kKeyRecordingMode};
        const int32_t expected[] = {c.smrd, c.saut, c.srmd};
        for (int k = 0; k < 3; ++k) {
            int32_t v = -1;
            EXPECT_EQ(expected[k] >= 0, file->findInt32(keys[k], &v)) << c.name << " " << FourCC(keys[k]).c_str();
            // For an absent key the expected -1 is also v's starting value, so this checks that a
            // failed lookup leaves v unchanged.
            EXPECT_EQ(expected[k], v) << c.name;
        }
    }
}

TEST(ExtractorTest, MetadataGettersHandOutCopies) {
    sp<MPEG4Extractor> extractor = test::openFixture("av_baseline.mp4");
    // The key is removed from the object just handed out; the extractor is then asked again and
    // must still have it.
    extractor->getTrackMetaData(0)->remove(kKeyMIMEType);
    extractor->getMetaData()->remove(kKeyDuration);
    EXPECT_TRUE(extractor->getTrackMetaData(0)->hasData(kKeyMIMEType));
    EXPECT_TRUE(extractor->getMetaData()->hasData(kKeyDuration));
    // The file has tracks 0 and 1, so 2 is the first index out of range and gives null from both
    // getters.
    EXPECT_EQ(nullptr, extractor->getTrackMetaData(2));
    EXPECT_EQ(nullptr, extractor->getTrack(2));
    // Sources of one track are independent.
    sp<IMediaSource> a = extractor->getTrack(0), b = extractor->getTrack(0);
    Sample s;
    ASSERT_EQ(OK, test::readOne(a, &s));
    // The second read moves a past its first sample. If a and b shared a position, b's read would
    // not give time 0.
    ASSERT_EQ(OK, test::readOne(a, &s));
    ASSERT_EQ(OK, test::readOne(b, &s));
    EXPECT_EQ(0, s.timeUs);
}

TEST(ExtractorTest, CreateRecognisesOnlyMp4) {
    sp<DataSource> mp4 = new FileSource(test::fixturePath("av_baseline.mp4").c_str());
    EXPECT_NE(nullptr, MediaExtractor::Create(mp4));
    EXPECT_NE(nullptr, MediaExtractor::Create(mp4, "video/mp4"));
    // A MIME type passed in is binding: the same source that is accepted above is refused under a
    // type that is not MP4.
    EXPECT_EQ(nullptr, MediaExtractor::Create(mp4, "audio/mpeg"));
    sp<DataSource> text = new FileSource(test::fixturePath("av_baseline.framemd5").c_str());
    EXPECT_EQ(nullptr, MediaExtractor::Create(text));
    // Built directly, without the check in Create, the extractor must still come up, with no
    // tracks and null file metadata.
    sp<MPEG4Extractor> direct = new MPEG4Extractor(text);
    EXPECT_EQ(0u, direct->countTracks());
    EXPECT_EQ(nullptr, direct->getMetaData());
}

// Seek resolution of every mode on a track with a sync sample every 500 ms, through read() and
// getSyncSampleTime() alike.
struct SeekCase {
    Options::SeekMode mode;
    // In microseconds, except for SEEK_FRAME_INDEX, where it is a frame number.
    int64_t targetUs;
    int64_t expectedUs;  // -1: no such sample (end of stream)
};

// Sync samples lie at 0, 500000 and so on up to 3500000, so previous and closest seeks far past
// the end stop at 3500000, while a next seek from 3600000 finds none. For 740000 the distances are
// 240000 and 260000, so the earlier is closest. SEEK_CLOSEST from 990000 gives 500000, the sync
// sample before the target, not the nearer one at 1000000. Frame 44 belongs to the group starting
// at frame 30 (1000000), and frame 45 starts its own.
const SeekCase kSeekCases[] = {
        {Options::SEEK_PREVIOUS_SYNC, 740000, 500000},
        {Options::SEEK_PREVIOUS_SYNC, 500000, 500000},
        {Options::SEEK_PREVIOUS_SYNC, -5, 0},
        {Options::SEEK_PREVIOUS_SYNC, 99000000, 3500000},
        {Options::SEEK_NEXT_SYNC, 740000, 1000000},
        {Options::SEEK_NEXT_SYNC, 1000000, 1000000},
        {Options::SEEK_NEXT_SYNC, 3600000, -1},
        {Options::SEEK_CLOSEST_SYNC, 740000, 500000},
        {Options::SEEK_CLOSEST_SYNC, 760000, 1000000},
        {Options::SEEK_CLOSEST_SYNC, 750000, 500000},  // a tie takes the earlier
        {Options::SEEK_CLOSEST_SYNC, 99000000, 3500000},
        {Options::SEEK_CLOSEST, 990000, 500000},
        {Options::SEEK_FRAME_INDEX, 44, 1000000},
        {Options::SEEK_FRAME_INDEX, 45, 1500000},
        {Options::SEEK_FRAME_INDEX, 100000, 3500000},
};

class SeekTest : public ::testing::TestWithParam<const char*> {};

// One source serves the whole table, so each seek starts from wherever the previous case left it,
// including after a seek that found nothing.
TEST_P(SeekTest, EveryModeReadsTheSampleThatGetSyncSampleTimeNames) {
    sp<MPEG4Extractor> extractor = test::openFixture(GetParam());
    sp<IMediaSource> video = test::trackOf(extractor, "video/");
    for (const SeekCase& c : kSeekCases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " target " << c.targetUs);
        Options options;
        options.setSeekTo(c.targetUs, c.mode);
        int64_t syncUs = -1;
        Sample s;
        if (c.expectedUs < 0) {
            EXPECT_EQ(ERROR_END_OF_STREAM, video->getSyncSampleTime(&options, &syncUs));
            // A query that fails must leave the output at its starting value.
            EXPECT_EQ(-1, syncUs);
            EXPECT_EQ(ERROR_END_OF_STREAM, test::readOne(video, &s, &options));
            continue;
        }
        ASSERT_EQ(OK, video->getSyncSampleTime(&options, &syncUs));
        EXPECT_EQ(c.expectedUs, syncUs);
        ASSERT_EQ(OK, test::readOne(video, &s, &options));
        EXPECT_EQ(c.expectedUs, s.timeUs);
        EXPECT_TRUE(s.sync);
        // Decoding order goes on from the sync sample.
        std::vector<Sample> rest = test::readAll(video, nullptr, 14);
        ASSERT_FALSE(rest.empty());
        // The seeking read has consumed the sync sample, so the next one is the second of its
        // group; a sync sample here would mean the position did not move on.
        EXPECT_FALSE(rest[0].sync);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SeekTest, ::testing::Values("av_baseline.mp4", "av_main_bframes.mp4"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

TEST(ExtractorTest, SeeksAfterTheEndRepositionAndQueriesDoNotMove) {
    sp<IMediaSource> audio = test::trackOf(test::openFixture("av_baseline.mp4"), "audio/");
    status_t end;
    test::readAll(audio, &end);
    ASSERT_EQ(ERROR_END_OF_STREAM, end);
    Sample s;
    // The end is not a one-time answer: reading again without a seek reports it again.
    EXPECT_EQ(ERROR_END_OF_STREAM, test::readOne(audio, &s));

    // Audio: every sample is a sync sample.
    Options options;
    // 10 us after unit 100 and well before unit 101, so the previous sync sample is unit 100
    // itself. The read also shows that a seek brings the source back from its end.
    options.setSeekTo(kAacFrameUs(100) + 10, Options::SEEK_PREVIOUS_SYNC);
    ASSERT_EQ(OK, test::readOne(audio, &s, &options));
    EXPECT_EQ(kAacFrameUs(100), s.timeUs);

    options.setSeekTo(0, Options::SEEK_NEXT_SYNC);
    int64_t syncUs = -1;
    ASSERT_EQ(OK, audio->getSyncSampleTime(&options, &syncUs));
    EXPECT_EQ(0, syncUs);
    // Read without options: the query for time 0 must not have moved the source, so the unit after
    // 100 follows.
    ASSERT_EQ(OK, test::readOne(audio, &s));
    EXPECT_EQ(kAacFrameUs(101), s.timeUs);

    // Options without a seek are refused by the query just as null is, although a read takes null
    // options or none as "go on".
    Options none;
    syncUs = -1;
    EXPECT_EQ(BAD_VALUE, audio->getSyncSampleTime(&none, &syncUs));
    EXPECT_EQ(BAD_VALUE, audio->getSyncSampleTime(nullptr, &syncUs));
    EXPECT_EQ(-1, syncUs);
    // A value outside the seek modes must be refused by the query and the read alike.
    options.setSeekTo(0, static_cast<Options::SeekMode>(9));
    EXPECT_EQ(BAD_VALUE, audio->getSyncSampleTime(&options, &syncUs));
    EXPECT_EQ(BAD_VALUE, test::readOne(audio, &s, &options));
}

TEST(ExtractorTest, SourceLifecycle) {
    // The test keeps no reference to the extractor, so the source has to work without the caller
    // holding it.
    sp<IMediaSource> audio = test::openFixture("audio_only.mp4")->getTrack(0);
    // start() and stop() must alternate: a stop before any start and a second start are both
    // refused, without spoiling the calls that follow.
    EXPECT_EQ(INVALID_OPERATION, audio->stop());
    EXPECT_EQ(OK, audio->start());
    EXPECT_EQ(INVALID_OPERATION, audio->start());
    EXPECT_EQ(OK, audio->stop());
    // A buffer may outlive its source.
    MediaBuffer* buffer = nullptr;
    // The source is stopped at this point, and read() must deliver a sample all the same.
    ASSERT_EQ(OK, audio->read(&buffer));
    audio.clear();
    EXPECT_GT(buffer->range_length(), 0u);
    // The buffer is a raw pointer, not an sp, so the reader has to give it back by hand.
    buffer->release();
}

// Uses the fixture with 4:3 pixels, so that a default aspect ratio of 1:1 cannot pass for the
// file's own.
TEST(ConvertMetaDataTest, VideoFormat) {
    sp<MPEG4Extractor> extractor = test::openFixture("av_pasp.mp4");
    sp<AMessage> format;
    ASSERT_EQ(OK, convertMetaDataToMessage(extractor->getTrack(test::findTrack(extractor, "video/"))->getFormat(),
                                           &format));
    AString mime;
    int32_t v;
    int64_t durationUs;
    ASSERT_TRUE(format->findString("mime", &mime));
    EXPECT_STREQ("video/avc", mime.c_str());
    EXPECT_TRUE(format->findInt32("width", &v) && v == 320);
    EXPECT_TRUE(format->findInt32("height", &v) && v == 240);
    EXPECT_TRUE(format->findInt32("rotation-degrees", &v) && v == 0);
    EXPECT_TRUE(format->findInt32("sar-width", &v) && v == 4);
    EXPECT_TRUE(format->findInt32("sar-height", &v) && v == 3);
    EXPECT_TRUE(format->findInt32("frame-rate", &v) && v == 30);
    EXPECT_TRUE(format->findInt32("max-input-size", &v) && v > 0);
    EXPECT_TRUE(format->findInt64("durationUs", &durationUs) && durationUs == 4000000);
    sp<ABuffer> sps, pps;
    ASSERT_TRUE(format->findBuffer("csd-0", &sps));
    ASSERT_TRUE(format->findBuffer("csd-1", &pps));
    // Byte 4, the first after the start code, is read below, so both buffers need at least 5
    // bytes.
    ASSERT_GE(sps->size(), 5u);
    ASSERT_GE(pps->size(), 5u);
    const uint8_t startCode[4] = {0, 0, 0, 1};
    EXPECT_EQ(0, memcmp(sps->data(), startCode, 4));
    // The low 5 bits of a NAL unit's first byte are its type: 7 is a sequence parameter set, and
    // 8, expected in csd-1, a picture parameter set.
    EXPECT_EQ(7, sps->data()[4] & 0x1f);
    EXPECT_EQ(0, memcmp(pps->data(), startCode, 4));
    EXPECT_EQ(8, pps->data()[4] & 0x1f);
}

TEST(ConvertMetaDataTest, AudioFormatAgreesWithItsConfiguration) {
    for (const char* name : {"av_baseline.mp4", "av_mono.mp4"}) {
        sp<MPEG4Extractor> extractor = test::openFixture(name);
        sp<AMessage> format;
        ASSERT_EQ(OK, convertMetaDataToMessage(extractor->getTrackMetaData(test::findTrack(extractor, "audio/")),
                                               &format));
        int32_t rate, channels, profile, delay, padding, bitrate;
        ASSERT_TRUE(format->findInt32("sample-rate", &rate));
        ASSERT_TRUE(format->findInt32("channel-count", &channels));
        EXPECT_TRUE(format->findInt32("aac-profile", &profile) && profile == 2);
        EXPECT_TRUE(format->findInt32("encoder-delay", &delay) && delay == 1024);
        EXPECT_TRUE(format->findInt32("encoder-padding", &padding) && padding >= 0);
        EXPECT_TRUE(format->findInt32("bitrate", &bitrate) && bitrate > 0);
        EXPECT_FALSE(format->contains("width"));
        sp<ABuffer> asc;
        ASSERT_TRUE(format->findBuffer("csd-0", &asc));
        ASSERT_GE(asc->size(), 2u);
        // AAC LC (2), 44100 Hz (index 4), the channel configuration.
        const uint8_t* b = asc->data();
        // The configuration packs 5 bits of object type, 4 of rate index and 4 of channels. For
        // stereo the bytes 0x12 0x10 give 0x12 >> 3 = 2, then (2 << 1) | 0 = 4, then (0x10 >> 3) &
        // 0xf = 2.
        EXPECT_EQ(2, b[0] >> 3);
        EXPECT_EQ(4, ((b[0] & 7) << 1) | (b[1] >> 7));
        // Compared with the message's own channel count, so one check serves the stereo and the
        // mono file.
        EXPECT_EQ(channels, (b[1] >> 3) & 0xf);
        EXPECT_EQ(44100, rate);
    }
}

// One metadata object is built up step by step, so each refusal has a single cause: no MIME type,
// then a width without a height, then a broken codec configuration.
TEST(ConvertMetaDataTest, Refusals) {
    sp<AMessage> format;
    sp<MetaData> meta = new MetaData;
    EXPECT_EQ(BAD_VALUE, convertMetaDataToMessage(meta, &format));
    meta->setCString(kKeyMIMEType, "video/avc");
    meta->setInt32(kKeyWidth, 320);
    EXPECT_EQ(BAD_VALUE, convertMetaDataToMessage(meta, &format));
    meta->setInt32(kKeyHeight, 240);
    // The last two bytes announce 40 bytes of parameter set, and the array ends right there.
    const uint8_t brokenAvcc[] = {1, 0x42, 0, 0x1e, 0xff, 0xe1, 0, 40};
    meta->setData(kKeyAVCC, kKeyAVCC, brokenAvcc, sizeof(brokenAvcc));
    EXPECT_EQ(BAD_VALUE, convertMetaDataToMessage(meta, &format));
    // None of the three refusals may have left a half-built message in the output.
    EXPECT_EQ(nullptr, format);
    meta->remove(kKeyAVCC);
    // A missing configuration is accepted where a broken one is not; the message then simply has
    // no csd-0.
    ASSERT_EQ(OK, convertMetaDataToMessage(meta, &format));
    EXPECT_FALSE(format->contains("csd-0"));
    EXPECT_EQ(BAD_VALUE, convertMetaDataToMessage(nullptr, &format));
}

}  // namespace
}  // namespace android
