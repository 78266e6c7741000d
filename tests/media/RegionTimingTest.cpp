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
    const char* fileText;  // the file's own super-slow text, or null
    std::vector<Region> regions;  // us
};

// The super-slow text of superslow.mp4.
const char kSuperSlowText[] = "1000:1050:2600:9\n1450:1750:1750:1\n2";

const MapCase kMapCases[] = {
        {"slow then fast", "1000:2000:2\n3000:4000:6\n", 1, nullptr,
         {{1000000, 2000000, 1000000, 3000000}, {3000000, 4000000, 4000000, 4250000}}},
        {"mixed separators", "1000*2000:3", 1, nullptr, {{1000000, 2000000, 1000000, 5000000}}},
        {"incomplete group ignored", "1000:2000:2\n3000:4000", 1, nullptr, {{1000000, 2000000, 1000000, 3000000}}},
        {"end computed in single precision", "16777217:16777218:2", 1, nullptr,
         {{16777217000, 16777218000, 16777217000, 16777218000}}},
        {"slow/fast code 1 refuses the text", "1000:2000:2\n3000:4000:1\n", 1, nullptr, {}},
        {"slow/fast code 10 refuses the text", "1000:2000:10", 1, nullptr, {}},
        {"a code is checked before it is narrowed", "1000:2000:258", 1, nullptr, {}},
        {"a value outside int32 refuses the text", "1000:2000:2\n3000:99999999999:2", 1, nullptr, {}},
        {"atoi-like tokens", " +1000:2000x:2", 1, nullptr, {{1000000, 2000000, 1000000, 3000000}}},
        {"slow/fast text on a super-slow file", "1000:2000:2", 1, kSuperSlowText, {{1000000, 2000000, 1000000, 3000000}}},
        // A super-slow file is stored on its playback timeline.
        {"super-slow text", "1000:1200:7400:9!1", 3, nullptr, {}},
        {"super-slow text on its file", kSuperSlowText, 3, kSuperSlowText, {}},
        // Forced normal speed: each slowed span of the file onto the forced table's region.
        {"forced, one slowed span", "DEFAULT", 0, "1000:1200:7400:9!1", {{1000000, 7400000, 1000000, 1200000}}},
        {"forced, a slowed and a normal-speed region", "DEFAULT", 0, kSuperSlowText,
         {{1000000, 2600000, 1000000, 1050000}, {3000000, 3300000, 1450000, 1750000}}},
        {"forced, separators and best index", "DEFAULT", 0, "0:100:300:5!200:300:500:6*1",
         {{0, 300000, 0, 100000}, {400000, 700000, 200000, 300000}}},
        {"forced reads the file's text, not the one told", "1000:1500:3000:9", 0, "2000:2100:2500:7",
         {{2000000, 2500000, 2000000, 2100000}}},
        {"forced without a super-slow text in the file", "DEFAULT", 0, nullptr, {}},
        {"forced over a refused file text", "DEFAULT", 0, "1000:1200:7400:2", {}},
        {"DEFAULT", "DEFAULT", 1, nullptr, {}},
        {"DEFAULT on a super-slow file", "DEFAULT", 1, kSuperSlowText, {}},
        {"mode 0 over a slow/fast text", "1000:2000:2", 0, nullptr, {}},
        {"unknown mode", "1000:2000:2", 2, kSuperSlowText, {}},
        {"empty", "", 1, nullptr, {}},
};

TEST(RegionTimeMapTest, BoundsMirrorTheRegionTable) {
    for (const MapCase& c : kMapCases) {
        RegionTimeMap map(c.text, c.mode, c.fileText);
        ASSERT_EQ(c.regions.size(), map.regions().size()) << c.what;
        EXPECT_EQ(c.mode == 0 && !c.regions.empty(), map.keepsAudioPace()) << c.what;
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

    // Audio follows the same map.
    int64_t audioUs = -1;
    EXPECT_TRUE(map.toAudioPlayTimeUs(1500000, 23219, &audioUs));
    EXPECT_EQ(2000000, audioUs);

    // Overlapping or reversed regions still give an answer.
    const RegionTimeMap odd("3000:1000:2\n500:600:9\n", 1);
    for (int64_t t = 0; t < 5000000; t += 250000) odd.toPlayTimeUs(t);
    const RegionTimeMap reversed("DEFAULT", 0, "3000:1000:4000:9\n500:600:9000:9\n");
    for (int64_t t = 0; t < 10000000; t += 250000) {
        reversed.toPlayTimeUs(t);
        reversed.toAudioPlayTimeUs(t, 23219, &audioUs);
    }
}

// Forced normal speed: pictures of a slowed span squeeze into the recorded moment; the sound keeps its
// pace from the span's start, units that would not end inside the moment are dropped, and the sound
// after the span follows without overlap.
TEST(RegionTimeMapTest, ForcedNormalSpeedKeepsThePaceOfTheSound) {
    const RegionTimeMap map("DEFAULT", 0, kSuperSlowText);
    const struct {
        int64_t fileUs, playUs;
    } video[] = {
            {0, 0},         {999999, 999999},   {1000000, 1000000}, {1800000, 1025000}, {2599999, 1049999},
            {2600000, 1050000}, {2800000, 1250000}, {3000000, 1450000}, {3150000, 1600000}, {4000000, 2450000},
    };
    for (const auto& c : video) EXPECT_EQ(c.playUs, map.toPlayTimeUs(c.fileUs)) << c.fileUs;

    const int64_t kUnitUs = 23219;
    const struct {
        int64_t fileUs;
        bool delivered;
        int64_t playUs;
    } audio[] = {
            {990000, true, 990000},           // begins before the span: unchanged
            {1000000, true, 1000000},         // in the span, at its own pace
            {1026781, true, 1026781},         // ends exactly where the moment ends
            {1026782, false, -1},             // would end past it
            {2599999, false, -1},
            {2600000, true, 1050000},         // after the span: back by what it lost
            {3290000, true, 1740000},         // the normal-speed region keeps every unit
            {3300000, true, 1750000},
            {3500000, true, 1950000},
    };
    for (const auto& c : audio) {
        int64_t playUs = -1;
        EXPECT_EQ(c.delivered, map.toAudioPlayTimeUs(c.fileUs, kUnitUs, &playUs)) << c.fileUs;
        if (c.delivered) {
            EXPECT_EQ(c.playUs, playUs) << c.fileUs;
        }
    }
}

// The region text as the fixture carries it.
std::string regionText(const char* fixture, const char* name) {
    // Stays empty when the file does not open or the entry is absent, so the tests check the text
    // before they use it.
    std::string text;
    FILE* f = fopen(test::fixturePath(fixture).c_str(), "rb");
    if (f == nullptr) return text;
    void* handle = checkKVFInFP(f);
    void* unit = extractKVFDataFromFilebyName(handle, name, static_cast<int>(strlen(name)));
    // The assignment copies the characters, which is needed because the unit is destroyed on the
    // next line.
    if (unit != nullptr) text = static_cast<KVFDATA_UNIT*>(unit)->mData;
    destroyKVFDATA_UNIT(unit);
    destroyKVFDATA(handle);
    fclose(f);
    return text;
}

int64_t frameUs(int64_t n) {
    // Integer division drops the fraction: frame 45 is at 1500000, frame 46 at 1533333. Expected
    // times must go through this function to match to the microsecond.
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

    // The map places the sound: unit n is heard at its time minus the encoder delay (1024 samples, which
    // the codec cuts), that time is mapped, and the unit comes the delay before it.
    const int64_t delayUs = 1024 * 1000000 / 44100;
    const std::vector<Sample> units = test::readAll(audio);
    ASSERT_EQ(174u, units.size());
    for (size_t n = 0; n < units.size(); ++n) {
        const int64_t heardUs = static_cast<int64_t>(n) * 1024 * 1000000 / 44100 - delayUs;
        ASSERT_EQ(map.toPlayTimeUs(heardUs) + delayUs, units[n].timeUs) << n;
        if (n + 1 < units.size()) {
            ASSERT_NEAR(units[n + 1].timeUs - units[n].timeUs, units[n].durationUs, 2) << n;
        }
    }
    // Unit 44, heard from 0.998 s, straddles the slowed region's start and keeps its time; unit 87,
    // heard from 1.997 s, plays its sound twice as long, from 1 s + 2 x 0.997 s.
    EXPECT_EQ(998459 + delayUs, units[44].timeUs);
    EXPECT_EQ(1000000 + 2 * (1996917 - 1000000) + delayUs, units[87].timeUs);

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

int64_t aacUnitUs(int64_t n) {
    return n * 1024 * 1000000 / 44100;
}
constexpr int64_t kAacUnitDurationUs = 1024 * 1000000 / 44100;

int64_t durationOf(const sp<IMediaSource>& source) {
    int64_t us = -1;
    source->getFormat()->findInt64(kKeyDuration, &us);
    return us;
}

// Where read() and getSyncSampleTime() land for one seek; both must agree.
int64_t seekLandsAt(const sp<IMediaSource>& source, int64_t targetUs, Options::SeekMode mode) {
    Options options;
    options.setSeekTo(targetUs, mode);
    int64_t syncUs = -1;
    EXPECT_EQ(OK, source->getSyncSampleTime(&options, &syncUs));
    Sample sample;
    EXPECT_EQ(OK, test::readOne(source, &sample, &options));
    EXPECT_EQ(syncUs, sample.timeUs) << targetUs;
    return sample.timeUs;
}

TEST(RegionTimingTest, SuperSlowRecordingPlaysTheTimesItIsStoredOn) {
    const std::string text = regionText("superslow.mp4", "Super_SlowMotion_Data");
    ASSERT_EQ(kSuperSlowText, text);
    sp<MPEG4Extractor> extractor = test::openFixture("superslow.mp4");
    sp<IMediaSource> video = test::trackOf(extractor, "video/");
    sp<IMediaSource> audio = test::trackOf(extractor, "audio/");
    video->setRegionData(text.c_str(), 3);
    audio->setRegionData(text.c_str(), 3);
    EXPECT_EQ(4000000, durationOf(video));
    EXPECT_EQ(4000000, durationOf(audio));  // the audio edit's length

    std::vector<Sample> samples = test::readAll(video);
    ASSERT_EQ(120u, samples.size());
    for (size_t n = 0; n < samples.size(); ++n) ASSERT_EQ(frameUs(n), samples[n].timeUs) << n;
    samples = test::readAll(audio);
    ASSERT_EQ(174u, samples.size());
    for (size_t n = 0; n < samples.size(); ++n) {
        ASSERT_EQ(aacUnitUs(n), samples[n].timeUs) << n;
        if (n + 1 < samples.size()) {  // the last is short
            ASSERT_EQ(kAacUnitDurationUs, samples[n].durationUs) << n;
        }
    }
    EXPECT_EQ(2000000, seekLandsAt(video, 2100000, Options::SEEK_PREVIOUS_SYNC));
    EXPECT_EQ(aacUnitUs(130), seekLandsAt(audio, 3019000, Options::SEEK_CLOSEST_SYNC));
}

TEST(RegionTimingTest, ForcedNormalSpeedPlaysEachSlowedMomentInItsRecordedTime) {
    // The file holds [1 s, 1.05 s] slowed over [1 s, 2.6 s]: forced, it lasts 50 ms, everything after
    // it comes 1.55 s earlier.
    sp<MPEG4Extractor> extractor = test::openFixture("superslow.mp4");
    sp<IMediaSource> video = test::trackOf(extractor, "video/");
    sp<IMediaSource> audio = test::trackOf(extractor, "audio/");
    video->setRegionData("DEFAULT", 0);
    audio->setRegionData("DEFAULT", 0);
    EXPECT_EQ(2450000, durationOf(video));
    EXPECT_EQ(4000000 - 1550000, durationOf(audio));

    // Every picture, in order, the slowed ones squeezed into the moment.
    std::vector<Sample> pictures = test::readAll(video);
    ASSERT_EQ(120u, pictures.size());
    for (size_t n = 1; n < pictures.size(); ++n) EXPECT_LT(pictures[n - 1].timeUs, pictures[n].timeUs) << n;
    EXPECT_EQ(frameUs(29), pictures[29].timeUs);
    EXPECT_EQ(1000000, pictures[30].timeUs);
    EXPECT_EQ(1000000 + (frameUs(77) - 1000000) / 32, pictures[77].timeUs);
    EXPECT_EQ(1050000, pictures[78].timeUs);
    EXPECT_EQ(1450000, pictures[90].timeUs);
    EXPECT_EQ(frameUs(119) - 1550000, pictures[119].timeUs);

    // The sound, placed where it is heard: unit n's sound comes at its time minus the encoder delay
    // (one unit), so unit 45 is the last whose sound ends inside the moment; the units up to the end of
    // the span are dropped; unit 113, the first heard after the span, follows at 1.55 s less.
    std::vector<Sample> sound = test::readAll(audio);
    ASSERT_EQ(174u - (113 - 46), sound.size());
    for (size_t k = 0; k < sound.size(); ++k) {
        const int64_t n = k <= 45 ? k : k + (113 - 46);
        ASSERT_EQ(n <= 45 ? aacUnitUs(n) : aacUnitUs(n) - 1550000, sound[k].timeUs) << k;
        if (k + 1 < sound.size()) {
            ASSERT_EQ(kAacUnitDurationUs, sound[k].durationUs) << k;
        }
        if (k > 0) {
            ASSERT_GE(sound[k].timeUs, sound[k - 1].timeUs + sound[k - 1].durationUs) << "overlap at " << k;
            ASSERT_LT(sound[k].timeUs, sound[k - 1].timeUs + 2 * sound[k - 1].durationUs) << "gap at " << k;
        }
    }
    EXPECT_LE(sound[45].timeUs - kAacUnitDurationUs + sound[45].durationUs, 1050000);
    EXPECT_GE(sound[46].timeUs - kAacUnitDurationUs, 1050000);

    // Seeks resolve on these times and never reach a dropped unit.
    EXPECT_EQ(1031250, seekLandsAt(video, 1040000, Options::SEEK_PREVIOUS_SYNC));  // file 2 s
    EXPECT_EQ(1450000, seekLandsAt(video, 1047000, Options::SEEK_NEXT_SYNC));      // file 3 s
    EXPECT_EQ(1046875, seekLandsAt(video, 1200000, Options::SEEK_CLOSEST_SYNC));   // file 2.5 s
    EXPECT_EQ(aacUnitUs(45), seekLandsAt(audio, 1070000, Options::SEEK_PREVIOUS_SYNC));
    EXPECT_EQ(aacUnitUs(113) - 1550000, seekLandsAt(audio, 1065000, Options::SEEK_CLOSEST_SYNC));
    EXPECT_EQ(aacUnitUs(113) - 1550000, seekLandsAt(audio, 1045000, Options::SEEK_NEXT_SYNC));
    Sample next;
    ASSERT_EQ(OK, test::readOne(audio, &next));
    EXPECT_EQ(aacUnitUs(114) - 1550000, next.timeUs);

    // A region update keeps the mode: still the file's slowed spans, whatever the text told.
    video->setRegionData("1000:1200:7400:9", 0);
    EXPECT_EQ(2450000, durationOf(video));
    // Back to the super-slow text: the file's own times.
    video->setRegionData(kSuperSlowText, 3);
    EXPECT_EQ(4000000, durationOf(video));
    EXPECT_EQ(frameUs(60), seekLandsAt(video, frameUs(60), Options::SEEK_PREVIOUS_SYNC));

    // A file without a super-slow text plays its own times when forced.
    for (const char* name : {"av_baseline.mp4", "slowmo.mp4"}) {
        sp<IMediaSource> plain = test::trackOf(test::openFixture(name), "audio/");
        plain->setRegionData("DEFAULT", 0);
        EXPECT_EQ(4000000, durationOf(plain)) << name;
        EXPECT_EQ(174u, test::readAll(plain).size()) << name;
    }
}

}  // namespace
}  // namespace android
