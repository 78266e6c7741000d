// Edit lists as common tools write them: a copy cut inside a GOP (its frames before the edit's start
// keep their negative times, but no seek or sync answer goes below 0), empty edits that delay a track,
// durations that follow the edits, the frame rate as a fraction.
#include <gtest/gtest.h>

#include <algorithm>

#include <media/DataSource.h>
#include <media/Utils.h>

#include "media/MediaTestUtil.h"

namespace android {
namespace {

using test::Sample;
using Options = IMediaSource::ReadOptions;

constexpr int64_t kFrameUs(int64_t n) { return n * 1000000 / 30; }
constexpr int64_t kAacFrameUs(int64_t n) { return n * 1024 * 1000000 / 44100; }

int64_t durationOf(const sp<MetaData>& meta) {
    int64_t us = -1;
    meta->findInt64(kKeyDuration, &us);
    return us;
}

int32_t int32Of(const sp<MetaData>& meta, uint32_t key) {
    int32_t v = -1;
    meta->findInt32(key, &v);
    return v;
}

std::vector<int64_t> sortedTimes(const std::vector<Sample>& samples) {
    std::vector<int64_t> times;
    for (const Sample& s : samples) times.push_back(s.timeUs);
    std::sort(times.begin(), times.end());
    return times;
}

// trimmed_in_gop.mp4 is av_main_bframes.mp4 cut at 1.3 s with -c copy: it starts at the sync sample of
// 1.0 s, and its video edit starts 0.3 s (9 frames) later.
TEST(EditListTest, CopyCutInsideAGop) {
    sp<MPEG4Extractor> extractor = test::openFixture("trimmed_in_gop.mp4");
    EXPECT_EQ(2700000, durationOf(extractor->getMetaData()));
    sp<IMediaSource> video = test::trackOf(extractor, "video/");
    sp<MetaData> meta = video->getFormat();
    EXPECT_EQ(2700000, durationOf(meta));
    EXPECT_EQ(30, int32Of(meta, kKeyFrameRate));  // the frames shown over the time they are shown in
    EXPECT_FALSE(meta->hasData(kKeyEditDelayUs));

    // Every sample, in decoding order from the sync sample; the 9 before the edit's start with their
    // true times, then the 81 shown from 0.
    const std::vector<Sample> samples = test::readAll(video);
    ASSERT_EQ(90u, samples.size());
    EXPECT_EQ(-300000, samples[0].timeUs);
    EXPECT_TRUE(samples[0].sync);
    const std::vector<int64_t> times = sortedTimes(samples);
    for (int n = 0; n < 9; ++n) EXPECT_NEAR(kFrameUs(n - 9), times[n], 1) << n;
    for (int n = 0; n < 81; ++n) EXPECT_EQ(kFrameUs(n), times[9 + n]) << n;

    // No answer below 0: the sync sample before the edit's start counts at 0, and a seek there delivers
    // it (with its own time) so that the edit's first frames can be decoded.
    struct SeekCase {
        Options::SeekMode mode;
        int64_t targetUs;
        int64_t syncUs;       // the answer
        int64_t firstReadUs;  // the time of the sample read
    } seeks[] = {
            {Options::SEEK_PREVIOUS_SYNC, 0, 0, -300000},
            {Options::SEEK_PREVIOUS_SYNC, -5, 0, -300000},
            {Options::SEEK_PREVIOUS_SYNC, 150000, 0, -300000},
            {Options::SEEK_NEXT_SYNC, 0, 0, -300000},
            {Options::SEEK_NEXT_SYNC, 1, 200000, 200000},
            {Options::SEEK_CLOSEST_SYNC, 0, 0, -300000},
            {Options::SEEK_CLOSEST_SYNC, 100000, 0, -300000},  // a tie takes the earlier
            {Options::SEEK_CLOSEST_SYNC, 100001, 200000, 200000},
            {Options::SEEK_FRAME_INDEX, 0, 0, -300000},  // frame 0 is the edit's first
            {Options::SEEK_FRAME_INDEX, 6, 200000, 200000},
    };
    for (const SeekCase& c : seeks) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " target " << c.targetUs);
        Options options;
        options.setSeekTo(c.targetUs, c.mode);
        int64_t syncUs = -1;
        ASSERT_EQ(OK, video->getSyncSampleTime(&options, &syncUs));
        EXPECT_EQ(c.syncUs, syncUs);
        Sample s;
        ASSERT_EQ(OK, test::readOne(video, &s, &options));
        EXPECT_EQ(c.firstReadUs, s.timeUs);
        EXPECT_TRUE(s.sync);
    }

    // The sound keeps its composition times: the audio edit's media time (the encoder's priming and the
    // 0.3 s before the cut) is the encoder delay, which the codec cuts.
    sp<IMediaSource> audio = test::trackOf(extractor, "audio/");
    meta = audio->getFormat();
    EXPECT_EQ(2700000, durationOf(meta));
    EXPECT_EQ(16370, int32Of(meta, kKeyEncoderDelay));
    EXPECT_EQ(0, int32Of(meta, kKeyEncoderPadding));
    const std::vector<Sample> units = test::readAll(audio);
    ASSERT_EQ(133u, units.size());
    for (size_t n = 0; n < units.size(); ++n) EXPECT_EQ(kAacFrameUs(n), units[n].timeUs) << n;
}

// video_delayed.mp4: av_baseline.mp4 with its video behind an empty edit of 0.5 s.
TEST(EditListTest, EmptyEditDelaysTheTrack) {
    sp<MPEG4Extractor> extractor = test::openFixture("video_delayed.mp4");
    EXPECT_EQ(4500000, durationOf(extractor->getMetaData()));
    sp<IMediaSource> video = test::trackOf(extractor, "video/");
    sp<MetaData> meta = video->getFormat();
    EXPECT_EQ(4500000, durationOf(meta));
    EXPECT_EQ(30, int32Of(meta, kKeyFrameRate));
    int64_t delayUs = -1;
    EXPECT_TRUE(meta->findInt64(kKeyEditDelayUs, &delayUs));
    EXPECT_EQ(500000, delayUs);
    const std::vector<Sample> samples = test::readAll(video);
    ASSERT_EQ(120u, samples.size());
    for (size_t n = 0; n < samples.size(); ++n) EXPECT_EQ(500000 + kFrameUs(n), samples[n].timeUs) << n;
    for (Options::SeekMode mode : {Options::SEEK_PREVIOUS_SYNC, Options::SEEK_NEXT_SYNC, Options::SEEK_CLOSEST_SYNC}) {
        Options options;
        options.setSeekTo(0, mode);
        int64_t syncUs = -1;
        ASSERT_EQ(OK, video->getSyncSampleTime(&options, &syncUs));
        EXPECT_EQ(500000, syncUs) << mode;
    }

    sp<IMediaSource> audio = test::trackOf(extractor, "audio/");
    meta = audio->getFormat();
    EXPECT_EQ(4000000, durationOf(meta));  // the edit's, not the media header's 4023219
    EXPECT_FALSE(meta->hasData(kKeyEditDelayUs));
    Sample first;
    ASSERT_EQ(OK, test::readOne(audio, &first));
    EXPECT_EQ(0, first.timeUs);
}

// An empty edit before the sound's (made by box surgery): the units move by it, the encoder delay stays,
// and the codec learns the delay from the format.
TEST(EditListTest, EmptyEditBeforeTheSound) {
    std::vector<uint8_t> file = test::readFile(test::fixturePath("av_baseline.mp4"));
    const std::vector<std::string> elst = {"moov", "trak", "edts", "elst"};
    const int64_t at = test::findBox(file, elst, 1);
    ASSERT_GE(at, 0);
    ASSERT_EQ(1u, test::getU32(file, static_cast<size_t>(at) + 12));
    // Version 0: an empty edit of 250 ms (movie timescale 1000), then the old entry.
    const uint8_t head[] = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 250, 0xff, 0xff, 0xff, 0xff, 0, 1, 0, 0};
    std::vector<uint8_t> body(sizeof(head) + 12);
    std::copy(std::begin(head), std::end(head), body.begin());
    std::copy(file.begin() + at + 16, file.begin() + at + 28, body.begin() + sizeof(head));
    ASSERT_TRUE(test::replaceBox(&file, elst, "elst", body, 1));

    sp<MPEG4Extractor> extractor = new MPEG4Extractor(new MemoryDataSource(file));
    sp<IMediaSource> audio = test::trackOf(extractor, "audio/");
    ASSERT_NE(nullptr, audio);
    sp<MetaData> meta = audio->getFormat();
    EXPECT_EQ(4250000, durationOf(meta));
    EXPECT_EQ(1024, int32Of(meta, kKeyEncoderDelay));
    const std::vector<Sample> units = test::readAll(audio);
    ASSERT_EQ(174u, units.size());
    for (size_t n = 0; n < units.size(); ++n) EXPECT_EQ(250000 + kAacFrameUs(n), units[n].timeUs) << n;
    sp<AMessage> format;
    ASSERT_EQ(OK, convertMetaDataToMessage(meta, &format));
    int64_t delayUs = -1;
    EXPECT_TRUE(format->findInt64("edit-delay-us", &delayUs));
    EXPECT_EQ(250000, delayUs);
}

// edit_ends_early.mp4: av_main_bframes.mp4 with both edits ending at 2.45 s, its samples all kept. The
// tracks end there: pictures 0 to 73 are shown; picture 74, decoded before 73 (which references it) but
// shown after the end, is read with a negative time (decoded, never shown), and nothing after 73; no
// seek lands past the end; the sound ends with the last unit heard from before the end.
TEST(EditListTest, TracksEndWhereTheirEditsEnd) {
    sp<MPEG4Extractor> extractor = test::openFixture("edit_ends_early.mp4");
    sp<IMediaSource> video = test::trackOf(extractor, "video/");
    sp<MetaData> meta = video->getFormat();
    EXPECT_EQ(2450000, durationOf(meta));
    EXPECT_EQ(30, int32Of(meta, kKeyFrameRate));  // the frames shown over the time they are shown in

    const std::vector<Sample> samples = test::readAll(video);
    ASSERT_EQ(75u, samples.size());
    size_t references = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_LT(samples[i].timeUs, 2450000) << i;
        references += samples[i].timeUs < 0;
    }
    EXPECT_EQ(1u, references);
    EXPECT_LT(samples[73].timeUs, 0) << "picture 74, after picture 72 and before 73";
    const std::vector<int64_t> times = sortedTimes(samples);
    for (int n = 0; n < 74; ++n) EXPECT_EQ(kFrameUs(n), times[1 + n]) << n;

    struct SeekCase {
        Options::SeekMode mode;
        int64_t targetUs;
        status_t status;
        int64_t syncUs;
    } seeks[] = {
            {Options::SEEK_PREVIOUS_SYNC, 3500000, OK, 2000000},
            {Options::SEEK_CLOSEST_SYNC, 3000000, OK, 2000000},
            {Options::SEEK_NEXT_SYNC, 2100000, ERROR_END_OF_STREAM, -1},  // the next lies after the end
            {Options::SEEK_FRAME_INDEX, 200, OK, 2000000},              // the last frame shown is 73
    };
    for (const SeekCase& c : seeks) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " target " << c.targetUs);
        Options options;
        options.setSeekTo(c.targetUs, c.mode);
        int64_t syncUs = -1;
        EXPECT_EQ(c.status, video->getSyncSampleTime(&options, &syncUs));
        EXPECT_EQ(c.syncUs, syncUs);
        Sample s;
        EXPECT_EQ(c.status, test::readOne(video, &s, &options));
        if (c.status == OK) {
            EXPECT_EQ(c.syncUs, s.timeUs);
        }
    }

    // Unit n is heard from unit n - 1's time (the codec cuts the encoder delay): the last heard from
    // before 2.45 s is unit 106.
    sp<IMediaSource> audio = test::trackOf(extractor, "audio/");
    EXPECT_EQ(2450000, durationOf(audio->getFormat()));
    const std::vector<Sample> units = test::readAll(audio);
    ASSERT_EQ(107u, units.size());
    for (size_t n = 0; n < units.size(); ++n) EXPECT_EQ(kAacFrameUs(n), units[n].timeUs) << n;
    Options past;
    past.setSeekTo(3000000, Options::SEEK_CLOSEST_SYNC);
    Sample last;
    ASSERT_EQ(OK, test::readOne(audio, &last, &past));
    EXPECT_EQ(kAacFrameUs(106), last.timeUs);
}

TEST(EditListTest, FrameRateAsAFraction) {
    struct {
        const char* name;
        int32_t num, den;
    } cases[] = {{"av_baseline.mp4", 30, 1}, {"trimmed_in_gop.mp4", 30, 1}, {"aac_48000_stereo.mp4", 30000, 1001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sp<MPEG4Extractor> extractor = test::openFixture(c.name);
        sp<MetaData> meta = extractor->getTrackMetaData(test::findTrack(extractor, "video/"));
        EXPECT_EQ(c.num, int32Of(meta, kKeyFrameRateNum));
        EXPECT_EQ(c.den, int32Of(meta, kKeyFrameRateDen));
        EXPECT_EQ(30, int32Of(meta, kKeyFrameRate));
        EXPECT_FALSE(extractor->getTrackMetaData(test::findTrack(extractor, "audio/"))->hasData(kKeyFrameRateNum));
    }
}

}  // namespace
}  // namespace android
