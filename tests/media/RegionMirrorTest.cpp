// The sources' region timeline and the engine's region table agree on every region bound.
#include <gtest/gtest.h>

#include <media/RegionTimeMap.h>

#include "services/ARegionInfo.h"

namespace android {
namespace {

sp<ARegionInfo> table(const char* text, bool superSlow, bool forceNormal) {
    sp<ARegionInfo> info = new ARegionInfo(text, forceNormal);
    if (superSlow) {
        info->parseSuperSlowKVFRegion();
    } else {
        info->parseSlowFastKVFRegion();
    }
    return info;
}

TEST(RegionMirrorTest, SlowFastTimelineMatchesTheRegionTable) {
    for (const char* text : {"1000:2000:2\n3000:4000:6\n", "500:1500:8\n2000:3000:3\n", "1:2:9\n3:5:9\n7:1000:4\n",
                             "16777217:16777218:2\n16777300:16777400:9", "1000*2000:3:x", "1000:2000:258",
                             "1000:2000:2\n3000:99999999999:2", "1000:2000:1", "DEFAULT", ""}) {
        SCOPED_TRACE(text);
        const sp<ARegionInfo> info = table(text, false, false);
        const RegionTimeMap map(text, 1);
        ASSERT_EQ(size_t(info->size()), map.regions().size());
        for (int i = 0; i < info->size(); ++i) {
            EXPECT_EQ(info->getRegionStartTimeUs(i), map.regions()[i].mPlayStartUs) << i;
            EXPECT_EQ(info->getRegionEndTimeUs(i), map.regions()[i].mPlayEndUs) << i;
            EXPECT_EQ(info->getRegionStartTimeUs(i), map.toPlayTimeUs(map.regions()[i].mFileStartUs)) << i;
        }
    }
}

// A super-slow file holds its regions where the table of its text puts them: told the text (mode 3),
// the sources keep the file's times; forced to normal speed, each region moves from there to where the
// forced table puts it.
TEST(RegionMirrorTest, SuperSlowTimelineMatchesBothRegionTables) {
    for (const char* text : {"1000:1050:2600:9\n1450:1750:1750:1\n2", "1000:1500:3000:9\n2500:2800:3100:1\n2",
                             "1000:1200:7400:9!1", "1000:1200:7400:5\n8000:8100:9000:7", "0:100:300:5\n200:300:500:6\n",
                             "1000:1200:7400:2", "1000:2000:2", ""}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(RegionTimeMap(text, 3, text).isIdentity());
        const sp<ARegionInfo> stored = table(text, true, false);
        const sp<ARegionInfo> forced = table(text, true, true);
        const RegionTimeMap map("DEFAULT", 0, text);
        ASSERT_EQ(size_t(stored->size()), map.regions().size());
        ASSERT_EQ(stored->size(), forced->size());
        for (int i = 0; i < stored->size(); ++i) {
            const RegionTimeMap::Region& r = map.regions()[i];
            EXPECT_EQ(stored->getRegionStartTimeUs(i), r.mFileStartUs) << i;
            EXPECT_EQ(stored->getRegionEndTimeUs(i), r.mFileEndUs) << i;
            EXPECT_EQ(forced->getRegionStartTimeUs(i), r.mPlayStartUs) << i;
            EXPECT_EQ(forced->getRegionEndTimeUs(i), r.mPlayEndUs) << i;
            EXPECT_EQ(forced->getRegionStartTimeUs(i), map.toPlayTimeUs(r.mFileStartUs)) << i;
            EXPECT_EQ(forced->getRegionEndTimeUs(i), map.toPlayTimeUs(r.mFileEndUs)) << i;
        }
    }
}

}  // namespace
}  // namespace android
