// Region re-timing: the map itself, and the sources' times after setRegionData.
#include <gtest/gtest.h>

#include <media/RegionTimeMap.h>
#include <vendor/KVF.h>

#include "media/MediaTestUtil.h"

namespace android {
namespace {

using test::Sample;
using Options = IMediaSource::ReadOptions;
using Region = RegionTimeMap::Region;

struct MapCase {
    const char* what;
    const char* text;
    int32_t mode;
    std::vector<Region> regions;  // us
};

const MapCase kMapCases[] = {
        {"slow then fast", "1000:2000:2\n3000:4000:6\n", 1,
         {{1000000, 2000000, 1000000, 3000000}, {3000000, 4000000, 4000000, 4250000}}},
        {"mixed separators", "1000*2000:3", 1, {{1000000, 2000000, 1000000, 5000000}}},
        {"incomplete group ignored", "1000:2000:2\n3000:4000", 1, {{1000000, 2000000, 1000000, 3000000}}},
        {"end computed in single precision", "16777217:16777218:2", 1,
         {{16777217000, 16777218000, 16777217000, 16777218000}}},
        {"slow/fast code 1 refuses the text", "1000:2000:2\n3000:4000:1\n", 1, {}},
        {"slow/fast code 10 refuses the text", "1000:2000:10", 1, {}},
        {"a code is checked before it is narrowed", "1000:2000:258", 1, {}},
        {"a value outside int32 refuses the text", "1000:2000:2\n3000:99999999999:2", 1, {}},
        {"atoi-like tokens", " +1000:2000x:2", 1, {{1000000, 2000000, 1000000, 3000000}}},
        {"super-slow with best index", "1000:1200:7400:9!1", 3, {{1000000, 1200000, 1000000, 7400000}}},
        {"super-slow at normal speed", "1000:1200:7400:1", 3, {{1000000, 1200000, 1000000, 1200000}}},
        {"super-slow, two regions", "1000:1500:3000:9\n2500:2800:3100:1\n2", 3,
         {{1000000, 1500000, 1000000, 3000000}, {2500000, 2800000, 4000000, 4300000}}},
        {"super-slow code 2 refuses the text", "1000:1200:7400:2", 3, {}},
        {"DEFAULT", "DEFAULT", 1, {}},
        {"mode 0", "1000:2000:2", 0, {}},
        {"unknown mode", "1000:2000:2", 2, {}},
        {"empty", "", 1, {}},
};

TEST(RegionTimeMapTest, BoundsMirrorTheRegionTable) {
    for (const MapCase& c : kMapCases) {
        RegionTimeMap map(c.text, c.mode);
        ASSERT_EQ(c.regions.size(), map.regions().size()) << c.what;
        for (size_t i = 0; i < c.regions.size(); ++i) {
            const Region& want = c.regions[i];
            const Region& got = map.regions()[i];
            EXPECT_EQ(want.mFileStartUs, got.mFileStartUs) << c.what << " " << i;
            EXPECT_EQ(want.mFileEndUs, got.mFileEndUs) << c.what << " " << i;
            EXPECT_EQ(want.mPlayStartUs, got.mPlayStartUs) << c.what << " " << i;
            EXPECT_EQ(want.mPlayEndUs, got.mPlayEndUs) << c.what << " " << i;
        }
    }
    EXPECT_TRUE(RegionTimeMap(nullptr, 1).isIdentity());

    // The table stores the first kMaxRegions regions; a bad code after them still refuses the text.
    std::string many;
    for (size_t i = 0; i < RegionTimeMap::kMaxRegions + 10; ++i) {
        many += std::to_string(i * 10) + ":" + std::to_string(i * 10 + 5) + ":2\n";
    }
    EXPECT_EQ(RegionTimeMap::kMaxRegions, RegionTimeMap(many.c_str(), 1).regions().size());
    EXPECT_TRUE(RegionTimeMap((many + "1:2:1").c_str(), 1).isIdentity());
}

TEST(RegionTimeMapTest, TimesMoveLinearlyInsideAndByTheSumOutside) {
    const RegionTimeMap map("1000:2000:2\n3000:4000:6\n", 1);
    const struct {
        int64_t fileUs, playUs;
    } cases[] = {
            {0, 0},          {999999, 999999},  {1000000, 1000000}, {1500000, 2000000},
            {1999999, 2999998}, {2000000, 3000000}, {2500000, 3500000}, {3000000, 4000000},
            {3500000, 4125000}, {4000000, 4250000}, {5000000, 5250000},
    };
    for (const auto& c : cases) EXPECT_EQ(c.playUs, map.toPlayTimeUs(c.fileUs)) << c.fileUs;

    // Overlapping or reversed regions still give an answer.
    const RegionTimeMap odd("3000:1000:2\n500:600:9\n", 1);
    for (int64_t t = 0; t < 5000000; t += 250000) odd.toPlayTimeUs(t);
}

// The region text as the fixture carries it.
std::string regionText(const char* fixture, const char* name) {
    std::string text;
    FILE* f = fopen(test::fixturePath(fixture).c_str(), "rb");
    if (f == nullptr) return text;
    void* handle = checkKVFInFP(f);
    void* unit = extractKVFDataFromFilebyName(handle, name, static_cast<int>(strlen(name)));
    if (unit != nullptr) text = static_cast<KVFDATA_UNIT*>(unit)->mData;
    destroyKVFDATA_UNIT(unit);
    destroyKVFDATA(handle);
    fclose(f);
    return text;
}

int64_t frameUs(int64_t n) {
    return n * 1000000 / 30;
}

TEST(RegionTimingTest, SlowMotionRecordingOnThePlaybackTimeline) {
    // [1 s, 2 s) plays twice as long, [2.5 s, 3 s) four times faster: 4 s of file play 4.625 s.
    const std::string text = regionText("slowmo.mp4", "SlowMotion_Data");
    ASSERT_EQ("1000:2000:2\n2500:3000:6\n", text);
    sp<MPEG4Extractor> extractor = test::openFixture("slowmo.mp4");
    sp<IMediaSource> video = test::trackOf(extractor, "video/");
    sp<IMediaSource> audio = test::trackOf(extractor, "audio/");
    video->setRegionData(text.c_str(), 1);
    audio->setRegionData(text.c_str(), 1);
    const RegionTimeMap map(text.c_str(), 1);

    int64_t durationUs;
    ASSERT_TRUE(video->getFormat()->findInt64(kKeyDuration, &durationUs));
    EXPECT_EQ(4625000, durationUs);
    ASSERT_TRUE(audio->getFormat()->findInt64(kKeyDuration, &durationUs));
    EXPECT_EQ(4000000 + 625000, durationUs);  // the audio edit's length
    int64_t fileDurationUs;
    ASSERT_TRUE(extractor->getTrackMetaData(0)->findInt64(kKeyDuration, &fileDurationUs));
    EXPECT_EQ(4000000, fileDurationUs);  // the extractor's keys stay on the file's timeline

    std::vector<Sample> samples = test::readAll(video);
    ASSERT_EQ(120u, samples.size());
    EXPECT_EQ(0, samples[0].timeUs);
    EXPECT_EQ(2000000, samples[45].timeUs);   // 1.5 s
    EXPECT_EQ(3000000, samples[60].timeUs);   // 2 s
    EXPECT_EQ(3500000, samples[75].timeUs);   // 2.5 s
    EXPECT_EQ(map.toPlayTimeUs(frameUs(80)), samples[80].timeUs);
    EXPECT_EQ(frameUs(100) + 625000, samples[100].timeUs);
    EXPECT_EQ(map.toPlayTimeUs(frameUs(46)) - map.toPlayTimeUs(frameUs(45)), samples[45].durationUs);
    for (size_t i = 1; i < samples.size(); ++i) EXPECT_LT(samples[i - 1].timeUs, samples[i].timeUs);

    // Seeks take playback times; getSyncSampleTime answers on the same timeline.
    const struct {
        Options::SeekMode mode;
        int64_t targetUs, expectedUs;
    } seeks[] = {
            {Options::SEEK_PREVIOUS_SYNC, 2990000, 2000000},  // file 1.5 s
            {Options::SEEK_PREVIOUS_SYNC, 3000000, 3000000},  // file 2 s
            {Options::SEEK_NEXT_SYNC, 3100000, 3500000},      // file 2.5 s
            {Options::SEEK_CLOSEST_SYNC, 3600000, 3625000},   // file 3 s, 25 ms away
            {Options::SEEK_CLOSEST_SYNC, 4000000, 4125000},   // file 3.5 s, now 125 ms away
    };
    for (const auto& s : seeks) {
        Options options;
        options.setSeekTo(s.targetUs, s.mode);
        int64_t syncUs = -1;
        ASSERT_EQ(OK, video->getSyncSampleTime(&options, &syncUs));
        EXPECT_EQ(s.expectedUs, syncUs) << s.targetUs;
        Sample sample;
        ASSERT_EQ(OK, test::readOne(video, &sample, &options));
        EXPECT_EQ(s.expectedUs, sample.timeUs) << s.targetUs;
    }

    // Back to the file's own timeline.
    video->setRegionData("DEFAULT", 1);
    ASSERT_TRUE(video->getFormat()->findInt64(kKeyDuration, &durationUs));
    EXPECT_EQ(4000000, durationUs);
    Options options;
    options.setSeekTo(frameUs(45), Options::SEEK_PREVIOUS_SYNC);
    Sample sample;
    ASSERT_EQ(OK, test::readOne(video, &sample, &options));
    EXPECT_EQ(frameUs(45), sample.timeUs);
}

TEST(RegionTimingTest, SuperSlowRecording) {
    // [1 s, 1.5 s] lasts 2 s; the normal-speed region [2.5 s, 2.8 s] keeps its length: +1.5 s in all.
    const std::string text = regionText("superslow.mp4", "Super_SlowMotion_Data");
    ASSERT_FALSE(text.empty());
    sp<IMediaSource> video = test::trackOf(test::openFixture("superslow.mp4"), "video/");
    video->setRegionData(text.c_str(), 3);
    int64_t durationUs;
    ASSERT_TRUE(video->getFormat()->findInt64(kKeyDuration, &durationUs));
    EXPECT_EQ(5500000, durationUs);
    std::vector<Sample> samples = test::readAll(video);
    ASSERT_EQ(120u, samples.size());
    EXPECT_EQ(frameUs(29), samples[29].timeUs);
    EXPECT_EQ(1000000 + 4 * (frameUs(33) - 1000000), samples[33].timeUs);
    EXPECT_EQ(3000000 + (frameUs(60) - 1500000), samples[60].timeUs);
    EXPECT_EQ(frameUs(119) + 1500000, samples[119].timeUs);

    // Forced to normal speed the engine tells mode 0: the file's own times.
    video->setRegionData("DEFAULT", 0);
    Options options;
    options.setSeekTo(0, Options::SEEK_PREVIOUS_SYNC);
    samples = test::readAll(video);
    EXPECT_TRUE(samples.empty());  // still at the end
    Sample s;
    ASSERT_EQ(OK, test::readOne(video, &s, &options));
    samples = test::readAll(video);
    ASSERT_EQ(119u, samples.size());
    EXPECT_EQ(frameUs(119), samples.back().timeUs);
}

}  // namespace
}  // namespace android
