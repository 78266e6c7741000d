// The sources' region timeline and the engine's region table agree on every region bound.
#include <gtest/gtest.h>

#include <media/RegionTimeMap.h>

#include "ravlo/ARegionInfo.h"

namespace android {
namespace {

// Feeds one text to both parsers and compares the results, so a change to the grammar, the codes
// or the rounding in one of them must be made in the other too. Mode 1 picks the slow/fast parser
// of the table, mode 3 the super-slow one.
TEST(RegionMirrorTest, SourceTimelineMatchesTheRegionTable) {
    const struct {
        const char* text;
        int32_t mode;
    } cases[] = {
            {"1000:2000:2\n3000:4000:6\n", 1},
            {"500:1500:8\n2000:3000:3\n", 1},
            {"1:2:9\n3:5:9\n7:1000:4\n", 1},
            {"16777217:16777218:2\n16777300:16777400:9", 1},
            {"1000*2000:3:x", 1},
            {"1000:2000:258", 1},
            {"1000:2000:2\n3000:99999999999:2", 1},
            {"1000:2000:1", 1},
            {"1000:1500:3000:9\n2500:2800:3100:1\n2", 3},
            {"1000:1200:7400:9!1", 3},
            {"1000:1200:7400:5\n8000:8100:9000:7", 3},
            {"1000:1200:7400:2", 3},
            {"DEFAULT", 1},
            {"", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        sp<ARegionInfo> table = new ARegionInfo(c.text, false);
        if (c.mode == 1) {
            table->parseSlowFastKVFRegion();
        } else {
            table->parseSuperSlowKVFRegion();
        }
        const RegionTimeMap map(c.text, c.mode);
        // The counts must agree before the loop indexes both lists by i. For a text that is
        // refused, this is the whole check.
        ASSERT_EQ(size_t(table->size()), map.regions().size());
        for (int i = 0; i < table->size(); ++i) {
            EXPECT_EQ(table->getRegionStartTimeUs(i), map.regions()[i].mPlayStartUs) << i;
            EXPECT_EQ(table->getRegionEndTimeUs(i), map.regions()[i].mPlayEndUs) << i;
            // Converting a region's file start must land on its playback start. With
            // "1000:2000:2\n3000:4000:6\n" the second region starts at 3 s in the file and at 4 s
            // in playback, as the first one added a second.
            EXPECT_EQ(table->getRegionStartTimeUs(i), map.toPlayTimeUs(map.regions()[i].mFileStartUs)) << i;
        }
    }
}

}  // namespace
}  // namespace android
