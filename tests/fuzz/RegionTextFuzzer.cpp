// Fuzz target: the region table over an arbitrary text in both formats, every answer it gives, and the
// sources' re-timing of the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <media/RegionTimeMap.h>
#include <utils/RefBase.h>

#include "services/ARegionInfo.h"

using namespace android;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the format and the forced normal speed; the rest is the text.
    const uint8_t flags = size > 0 ? data[0] : 0;
    const std::string text(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0), size > 0 ? size - 1 : 0);
    const bool superSlow = flags & 1;
    sp<ARegionInfo> info = new ARegionInfo(text.c_str(), flags & 2);
    info->parseKVFRegion(superSlow ? ARegionInfo::kSpeedPlaySuperSlow : ARegionInfo::kSpeedPlaySlow);
    int64_t sum = 0;
    for (int i = -1; i <= info->size(); ++i) {
        sum += info->getRegionBest(i) + info->getRegionPlayType(i) + info->getRegionStartTimeUs(i) +
               info->getRegionEndTimeUs(i) + info->getRegionAudioEndTimeUs(i) +
               static_cast<int64_t>(info->getRegionSpeed(i));
    }
    // A super-slow text keeps the file's times; forced to normal speed, the file's slowed spans move.
    const RegionTimeMap map(superSlow ? "DEFAULT" : text.c_str(), superSlow ? 0 : 1, superSlow ? text.c_str() : nullptr);
    for (int64_t t = -1000000; t <= 8000000; t += 250000) {
        int64_t audioUs = 0;
        sum += map.toPlayTimeUs(t) + (map.toAudioPlayTimeUs(t, 23219, &audioUs) ? audioUs : 0);
    }
    // Every answer is used, so none is optimised away.
    return sum == INT64_MIN ? 1 : 0;
}
