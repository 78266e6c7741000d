#define LOG_TAG "RegionTimeMap"
#include <media/RegionTimeMap.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <log/log.h>

namespace android {

float RegionTimeMap::TimeScale(uint8_t code) {
    static const float kScales[] = {1.0f, 1.0f, 2.0f, 4.0f, 8.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f};
    return code >= 1 && code <= 9 ? kScales[code] : 1.0f;
}

RegionTimeMap::RegionTimeMap(const char* regionText, int32_t mode) {
    if (regionText == nullptr || (mode != kModeSlowFast && mode != kModeSuperSlow)) return;
    const bool superSlow = mode == kModeSuperSlow;
    const size_t groupSize = superSlow ? 4 : 3;

    std::string copy(regionText);
    std::vector<int64_t> tokens;
    char* save = nullptr;
    for (char* t = strtok_r(copy.data(), superSlow ? ":*!\n" : ":*\n", &save); t != nullptr;
         t = strtok_r(nullptr, superSlow ? ":*!\n" : ":*\n", &save)) {
        tokens.push_back(atoi(t));
    }

    struct Span {
        int64_t fileStart, fileEnd, length;  // ms; length on the playback timeline (super-slow)
        uint8_t code;
    };
    std::vector<Span> spans;
    for (size_t i = 0; i + groupSize <= tokens.size(); i += groupSize) {
        const uint8_t code = static_cast<uint8_t>(tokens[i + groupSize - 1]);
        const bool allowed = superSlow ? (code == 1 || (code >= 5 && code <= 9)) : (code >= 2 && code <= 9);
        if (!allowed) {
            ALOGW("region text refused (code %u): no re-timing", code);
            return;
        }
        Span s{tokens[i], tokens[i + 1], 0, code};
        if (superSlow) s.length = code == 1 ? tokens[i + 1] - tokens[i] : tokens[i + 2] - tokens[i];
        spans.push_back(s);
    }

    int64_t playEndMs = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const Span& s = spans[i];
        const int64_t playStartMs = i == 0 ? s.fileStart : playEndMs + (s.fileStart - spans[i - 1].fileEnd);
        if (superSlow) {
            playEndMs = playStartMs + s.length;
        } else {
            const float end = TimeScale(s.code) * static_cast<float>(s.fileEnd - s.fileStart) +
                              static_cast<float>(playStartMs);
            playEndMs = static_cast<int64_t>(end);
        }
        mRegions.push_back({s.fileStart * 1000, s.fileEnd * 1000, playStartMs * 1000, playEndMs * 1000});
    }
}

int64_t RegionTimeMap::toPlayTimeUs(int64_t fileTimeUs) const {
    int64_t shiftUs = 0;  // what the regions before fileTimeUs added or took
    for (const Region& r : mRegions) {
        if (fileTimeUs < r.mFileStartUs) return fileTimeUs + (r.mPlayStartUs - r.mFileStartUs);
        if (fileTimeUs < r.mFileEndUs) {
            const __int128 offset = static_cast<__int128>(fileTimeUs - r.mFileStartUs) *
                                    (r.mPlayEndUs - r.mPlayStartUs) / (r.mFileEndUs - r.mFileStartUs);
            return r.mPlayStartUs + static_cast<int64_t>(offset);
        }
        shiftUs = r.mPlayEndUs - r.mFileEndUs;
    }
    return fileTimeUs + shiftUs;
}

}  // namespace android
