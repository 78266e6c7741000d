#define LOG_TAG "ARegionInfoTest"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <log/log_capture.h>

#include "services/ARegionInfo.h"

using namespace android;

namespace {

// One stored region as the getters report it: start and end in ms on the playback timeline.
struct Region {
    int64_t startMs;
    int64_t endMs;
    int64_t audioEndMs;
    int code;
    int playType;
    int best;
};

struct Case {
    const char* text;
    bool superSlow;
    bool forceNormal;
    status_t result;
    std::vector<Region> regions;
};

void expectTable(const Case& c) {
    SCOPED_TRACE(std::string(c.superSlow ? "super-slow" : "slow/fast") + (c.forceNormal ? " forced" : "") +
                 " text \"" + c.text + "\"");
    sp<ARegionInfo> info = new ARegionInfo(c.text, c.forceNormal);
    ScopedLogCapture capture;
    EXPECT_EQ(c.result, c.superSlow ? info->parseSuperSlowKVFRegion() : info->parseSlowFastKVFRegion());
    EXPECT_EQ(c.result != OK, capture.contains("Abnormal region info", "ARegionInfo"));
    ASSERT_EQ(static_cast<int32_t>(c.regions.size()), info->size());
    for (size_t i = 0; i < c.regions.size(); ++i) {
        const Region& r = c.regions[i];
        const int ix = static_cast<int>(i);
        SCOPED_TRACE("region " + std::to_string(i));
        EXPECT_EQ(r.startMs * 1000, info->getRegionStartTimeUs(ix));
        EXPECT_EQ(r.endMs * 1000, info->getRegionEndTimeUs(ix));
        EXPECT_EQ(r.audioEndMs == -1 ? -1000 : r.audioEndMs * 1000, info->getRegionAudioEndTimeUs(ix));
        EXPECT_EQ(ARegionInfo::getSpeedRate(static_cast<uint8_t>(r.code)), info->getRegionSpeed(ix));
        EXPECT_EQ(r.playType, info->getRegionPlayType(ix));
        EXPECT_EQ(r.best, info->getRegionBest(ix));
    }
}

TEST(ARegionInfoTest, SlowFastTextsAreReTimedByTheTimeScale) {
    const Case cases[] = {
            {"", false, false, OK, {}},
            // Each region stretched by its time scale, the gap between them kept.
            {"1000:2000:2*3000:4000:6", false, false, OK, {{1000, 3000, -1, 2, 1, 0}, {4000, 4250, -1, 6, 2, 0}}},
            {"0:1000:3:1000:2000:4:2000:3000:5:3000:4000:7", false, false, OK,
             {{0, 4000, -1, 3, 1, 0}, {4000, 12000, -1, 4, 1, 0}, {12000, 12500, -1, 5, 2, 0},
              {12500, 12625, -1, 7, 2, 0}}},
            // A trailing group of two numbers is not a region.
            {"1000:2000:3:5000:6000", false, false, OK, {{1000, 5000, -1, 3, 1, 0}}},
            // Delimiters mix and repeat; atoi reads each piece up to its first non-digit.
            {"1000*2000:3", false, false, OK, {{1000, 5000, -1, 3, 1, 0}}},
            {"::1000\n\n2000**3\n", false, false, OK, {{1000, 5000, -1, 3, 1, 0}}},
            {" 1000ms:+2000x:3", false, false, OK, {{1000, 5000, -1, 3, 1, 0}}},
            // The end is truncated toward zero from single-precision arithmetic: 2^24 + 1 is not a float.
            {"0:1001:9", false, false, OK, {{0, 31, -1, 9, 2, 0}}},
            {"16777217:16777218:2", false, false, OK, {{16777217, 16777218, -1, 2, 1, 0}}},
            {"-2147483648:2147483647:8", false, false, OK, {{-2147483648LL, -1879048192LL, -1, 8, 2, 0}}},
            // Codes the format does not allow refuse the whole text, also after good groups.
            {"1000:2000:1", false, false, BAD_VALUE, {}},
            {"1000:2000:10", false, false, BAD_VALUE, {}},
            {"1000:2000:2*3000:4000:0", false, false, BAD_VALUE, {}},
            // The code is the whole number: these are not codes 2 and 6 in their low byte.
            {"1000:2000:258", false, false, BAD_VALUE, {}},
            {"1000:2000:-254", false, false, BAD_VALUE, {}},
            {"1000:2000:262", false, false, BAD_VALUE, {}},
            // A number beyond int32 is an error, not an overflow.
            {"1000:2147483648:2", false, false, BAD_VALUE, {}},
            {"1000:2000:99999999999999999999999", false, false, BAD_VALUE, {}},
            {"-2147483649:2000:2", false, false, BAD_VALUE, {}},
            {"1000:2000:2:99999999999", false, false, BAD_VALUE, {}},
    };
    for (const Case& c : cases) expectTable(c);
}

TEST(ARegionInfoTest, SuperSlowTextsKeepTheirAudioSpanAndBestRegion) {
    const Case cases[] = {
            {"", true, false, OK, {}},
            {"1000:1200:7400:9!1", true, false, OK, {{1000, 7400, 7400, 9, 3, 1}}},
            {"1000:1200:7400:9!1", true, true, OK, {{1000, 1200, 7400, 1, 3, 1}}},
            // No trailing index, or two or three numbers after the last group: no best region.
            {"1000:1200:7400:9", true, false, OK, {{1000, 7400, 7400, 9, 3, 0}}},
            {"1000:1200:7400:9!1!1", true, false, OK, {{1000, 7400, 7400, 9, 3, 0}}},
            {"1000:1200:7400:9!1:2:3", true, false, OK, {{1000, 7400, 7400, 9, 3, 0}}},
            {"1000:1200:7400:9!0", true, false, OK, {{1000, 7400, 7400, 9, 3, 0}}},
            {"1000:1200:7400:9!2", true, false, OK, {{1000, 7400, 7400, 9, 3, 0}}},
            {"1000:1200:7400:9!-1", true, false, OK, {{1000, 7400, 7400, 9, 3, 0}}},
            // The gap runs from t1 of one region to t0 of the next.
            {"1000:1200:7400:9*9000:9100:9600:5!2", true, false, OK,
             {{1000, 7400, 7400, 9, 3, 0}, {15200, 15800, 15800, 5, 3, 1}}},
            {"1000:1200:7400:9*9000:9100:9600:5!2", true, true, OK,
             {{1000, 1200, 7400, 1, 3, 0}, {9000, 9100, 9600, 1, 3, 1}}},
            // Code 1 plays at normal length: t1 - t0.
            {"500:900:2500:1\n3000:3100:3900:7", true, false, OK,
             {{500, 900, 2500, 1, 3, 0}, {3000, 3900, 3900, 7, 3, 0}}},
            // Allowed codes are 1 and 5 to 9, checked before forcing and as the whole number.
            {"1000:1200:7400:2", true, false, BAD_VALUE, {}},
            {"1000:1200:7400:4", true, true, BAD_VALUE, {}},
            {"1000:1200:7400:10", true, false, BAD_VALUE, {}},
            {"1000:1200:7400:261", true, false, BAD_VALUE, {}},
            {"1000:1200:7400:9!4294967297", true, false, BAD_VALUE, {}},
    };
    for (const Case& c : cases) expectTable(c);
}

TEST(ARegionInfoTest, SpeedTablesAndTheirDefault) {
    const float rates[] = {1.0f, 1.0f, 0.5f, 0.25f, 0.125f, 2.0f, 4.0f, 8.0f, 16.0f, 32.0f, 1.0f};
    const float scales[] = {1.0f, 1.0f, 2.0f, 4.0f, 8.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f, 1.0f};
    for (uint8_t code = 0; code <= 10; ++code) {
        SCOPED_TRACE("code " + std::to_string(code));
        ScopedLogCapture capture;
        EXPECT_EQ(rates[code], ARegionInfo::getSpeedRate(code));
        EXPECT_EQ(scales[code], ARegionInfo::getTimeScale(code));
        const bool outside = code == 0 || code == 10;
        EXPECT_EQ(outside, capture.contains("getSpeedRate error", "ARegionInfo"));
        EXPECT_EQ(outside, capture.contains("default speed set as 1X", "ARegionInfo"));
    }
    EXPECT_EQ(1.0f, ARegionInfo::getSpeedRate(255));
}

TEST(ARegionInfoTest, ParseDispatchesByPlayTypeAndLogsItsName) {
    ScopedLogCapture capture;
    sp<ARegionInfo> fast = new ARegionInfo("1000:2000:2", false);
    EXPECT_EQ(OK, fast->parseKVFRegion(ARegionInfo::kSpeedPlayFast));
    EXPECT_EQ(0, fast->size());
    EXPECT_EQ(OK, fast->parseKVFRegion(ARegionInfo::kSpeedPlaySlow));
    EXPECT_EQ(1, fast->size());
    EXPECT_TRUE(capture.contains("parseSlowFastKVFRegion", "ARegionInfo"));

    sp<ARegionInfo> superSlow = new ARegionInfo("1000:1200:7400:9!1", false);
    EXPECT_EQ(OK, superSlow->parseKVFRegion(ARegionInfo::kSpeedPlaySuperSlow));
    EXPECT_EQ(1, superSlow->getRegionBest(0));
    EXPECT_TRUE(capture.contains("parseSuperSlowKVFRegion", "ARegionInfo"));

    // A slow/fast text refused by the super-slow format (and the reverse) leaves the table empty.
    sp<ARegionInfo> wrongFormat = new ARegionInfo("1000:1200:7400:2", false);
    EXPECT_EQ(BAD_VALUE, wrongFormat->parseKVFRegion(ARegionInfo::kSpeedPlaySuperSlow));
    EXPECT_EQ(0, wrongFormat->size());

    sp<ARegionInfo> none = new ARegionInfo(nullptr, false);
    EXPECT_EQ(OK, none->parseSlowFastKVFRegion());
    EXPECT_EQ(0, none->size());
    superSlow.clear();
    EXPECT_TRUE(capture.contains("~ARegionInfo", "ARegionInfo"));
}

TEST(ARegionInfoTest, GettersOutsideTheTableAnswerNeutralValues) {
    sp<ARegionInfo> info = new ARegionInfo("1000:2000:2", false);
    ASSERT_EQ(OK, info->parseSlowFastKVFRegion());
    ScopedLogCapture capture;
    for (int index : {-1, 1, 1000}) {
        EXPECT_EQ(0, info->getRegionBest(index));
        EXPECT_EQ(0, info->getRegionPlayType(index));
        EXPECT_EQ(-1, info->getRegionStartTimeUs(index));
        EXPECT_EQ(-1, info->getRegionEndTimeUs(index));
        EXPECT_EQ(-1, info->getRegionAudioEndTimeUs(index));
        EXPECT_EQ(1.0f, info->getRegionSpeed(index));
    }
    EXPECT_TRUE(capture.contains("region index 1 out of range (1 regions)", "ARegionInfo"));
}

// More regions than a fixed table of 25 would hold: every one is re-timed.
TEST(ARegionInfoTest, TablesGrowPastTwentyFiveRegions) {
    // Region i: 10000 i to 10000 i + 2000 at code 5 (half length), gaps of 8000 kept.
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += std::to_string(10000 * i) + ":" + std::to_string(10000 * i + 2000) + ":5*";
    }
    sp<ARegionInfo> info = new ARegionInfo(text.c_str(), false);
    ASSERT_EQ(OK, info->parseSlowFastKVFRegion());
    ASSERT_EQ(40, info->size());
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(9000000LL * i, info->getRegionStartTimeUs(i)) << i;
        EXPECT_EQ(9000000LL * i + 1000000, info->getRegionEndTimeUs(i)) << i;
        EXPECT_EQ(2.0f, info->getRegionSpeed(i));
    }

    std::string superSlow;
    for (int i = 0; i < 30; ++i) {
        superSlow += std::to_string(10000 * i) + ":" + std::to_string(10000 * i + 100) + ":" +
                     std::to_string(10000 * i + 3000) + ":9!";
    }
    superSlow += "30";
    sp<ARegionInfo> superInfo = new ARegionInfo(superSlow.c_str(), false);
    ASSERT_EQ(OK, superInfo->parseSuperSlowKVFRegion());
    ASSERT_EQ(30, superInfo->size());
    // Each region lasts 3000 ms, each gap 9900 ms.
    EXPECT_EQ(29LL * 12900 * 1000, superInfo->getRegionStartTimeUs(29));
    EXPECT_EQ((29LL * 12900 + 3000) * 1000, superInfo->getRegionAudioEndTimeUs(29));
    EXPECT_EQ(1, superInfo->getRegionBest(29));
    EXPECT_EQ(0, superInfo->getRegionBest(28));
}

// Storage is bounded whatever the text: groups past the limit are checked but not stored.
TEST(ARegionInfoTest, AbsurdlyLongTextsAreBounded) {
    std::string text;
    const size_t groups = ARegionInfo::kMaxRegions * 200;
    text.reserve(groups * 12);
    for (size_t i = 0; i < groups; ++i) text += "10:20:5*";
    {
        ScopedLogCapture capture;
        sp<ARegionInfo> info = new ARegionInfo(text.c_str(), false);
        EXPECT_EQ(OK, info->parseSlowFastKVFRegion());
        EXPECT_EQ(static_cast<int32_t>(ARegionInfo::kMaxRegions), info->size());
        EXPECT_EQ(1u, capture.count("regions, the rest are not stored", "ARegionInfo"));
        // Every group is 10 to 20 ms: each region lasts 5 ms and the next starts 10 ms before its end.
        const int last = info->size() - 1;
        EXPECT_EQ((10 - 5LL * last) * 1000, info->getRegionStartTimeUs(last));
        EXPECT_EQ((15 - 5LL * last) * 1000, info->getRegionEndTimeUs(last));
    }
    // A bad code past the limit still refuses the text.
    text += "10:20:3000";
    sp<ARegionInfo> refused = new ARegionInfo(text.c_str(), false);
    EXPECT_EQ(BAD_VALUE, refused->parseSlowFastKVFRegion());
    EXPECT_EQ(0, refused->size());

    // One number of a million digits.
    const std::string digits(1000000, '7');
    sp<ARegionInfo> huge = new ARegionInfo(digits.c_str(), false);
    EXPECT_EQ(BAD_VALUE, huge->parseSlowFastKVFRegion());
    const std::string zeros = std::string(1000000, '0') + "1:2:2";
    sp<ARegionInfo> leadingZeros = new ARegionInfo(zeros.c_str(), false);
    EXPECT_EQ(OK, leadingZeros->parseSlowFastKVFRegion());
    EXPECT_EQ(1, leadingZeros->size());
}

}  // namespace
