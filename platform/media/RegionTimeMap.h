// RegionTimeMap: where a file time lands on the playback timeline of slow/fast or super-slow regions.
//
// The media sources deliver every time (sample times, seek targets, sync-sample answers, durations)
// on this timeline once they are told the region text. It mirrors the engine's region table exactly:
// the same tokenising (pieces between the delimiters ":*\n" for slow/fast text, ":*!\n" for super-slow
// text, each read as atoi reads it; groups of three: start ms, end ms, code; or four: t0, t1, t2 ms,
// code), the same refusals (a value outside int32, a slow/fast code outside 2..9, a super-slow code
// outside {1, 5, 6, 7, 8, 9}, each checked before it is narrowed to a byte: no region at all), the
// same limit (the first kMaxRegions regions) and the same bounds:
//   slow/fast   start'(0) = start(0); start'(i) = end'(i-1) + (start(i) - end(i-1));
//               end'(i) = (int64)((float)timeScale(code) * (float)(end - start) + (float)start'(i))
//   super-slow  start'(0) = t0(0); start'(i) = end'(i-1) + (t0(i) - t1(i-1));
//               end'(i) = start'(i) + (code == 1 ? t1 - t0 : t2 - t0)
// A region's file span [S, E) (start..end, or t0..t1) maps linearly onto [S', E'), so both ends land
// exactly on the table's bounds; a time before the first region is unchanged, a time after region j
// (in a gap or past the last) moves by E'(j) - E(j). Times are us = ms * 1000, truncated toward zero.
// "DEFAULT", mode 0, any other mode, or a text without a complete valid group: the identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace android {

class RegionTimeMap {
public:
    enum Mode : int32_t { kModeNone = 0, kModeSlowFast = 1, kModeSuperSlow = 3 };
    static constexpr size_t kMaxRegions = 1024;

    struct Region {
        int64_t mFileStartUs;
        int64_t mFileEndUs;
        int64_t mPlayStartUs;
        int64_t mPlayEndUs;
    };

    // The identity.
    RegionTimeMap() = default;
    RegionTimeMap(const char* regionText, int32_t mode);

    bool isIdentity() const { return mRegions.empty(); }
    const std::vector<Region>& regions() const { return mRegions; }

    int64_t toPlayTimeUs(int64_t fileTimeUs) const;

    // The time scale of a speed code (1..9), 1.0 for any other.
    static float TimeScale(uint8_t code);

private:
    std::vector<Region> mRegions;
};

}  // namespace android
