#define LOG_TAG "RegionTimeMap"
#include <media/RegionTimeMap.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <utility>

#include <log/log.h>

namespace android {

float RegionTimeMap::TimeScale(uint8_t code) {
    static const float kScales[] = {1.0f, 1.0f, 2.0f, 4.0f, 8.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f};
    return code >= 1 && code <= 9 ? kScales[code] : 1.0f;
}

namespace {

// A token read as atoi reads it (leading white space, an optional sign, the digits up to the first
// other character; no digits: 0), but a value outside int32 refuses the text, as the table does.
bool readInt(const char* token, size_t length, int64_t* out) {
    size_t i = 0;
    while (i < length && isspace(static_cast<unsigned char>(token[i]))) ++i;
    bool negative = false;
    if (i < length && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t value = 0;
    for (; i < length && token[i] >= '0' && token[i] <= '9'; ++i) {
        value = value * 10 + (token[i] - '0');
        // Tested after each digit, so value never grows far past int32 and the int64 product
        // cannot overflow, however long the token is. The limit is 2147483648 after a minus sign,
        // 2147483647 otherwise.
        if (value > limit) return false;
    }
    *out = negative ? -value : value;
    return true;
}

// The groups of a region text, tokenised as the table tokenises it: {start, end, -, code} (slow/fast)
// or {t0, t1, t2, code} (super-slow); false when the text is refused.
struct Group {
    int64_t a, b, c;
    uint8_t code;
};

bool tokenise(const char* text, bool superSlow, std::vector<Group>* groups) {
    const size_t groupSize = superSlow ? 4 : 3;
    const char* delimiters = superSlow ? ":*!\n" : ":*\n";
    int64_t group[4] = {0, 0, 0, 0};
    size_t filled = 0;
    for (const char* p = text; *p != '\0';) {
        p += strspn(p, delimiters);
        const size_t length = strcspn(p, delimiters);
        if (length == 0) break;
        if (!readInt(p, length, &group[filled])) {
            ALOGW("region text refused (value out of range): no re-timing");
            return false;
        }
        p += length;
        if (++filled < groupSize) continue;
        filled = 0;
        // The code is checked as the whole number, then narrowed to a byte.
        const int64_t code = group[groupSize - 1];
        const bool allowed = superSlow ? (code == 1 || (code >= 5 && code <= 9)) : (code >= 2 && code <= 9);
        if (!allowed) {
            ALOGW("region text refused (code %lld): no re-timing", (long long)code);
            return false;
        }
        if (groups->size() >= RegionTimeMap::kMaxRegions) continue;
        groups->push_back({group[0], group[1], superSlow ? group[2] : 0, static_cast<uint8_t>(code)});
    }
    return true;
}

// The table's bounds of each region, ms: {start', end'}. forceNormal takes every super-slow code as 1.
std::vector<std::pair<int64_t, int64_t>> tableBounds(const std::vector<Group>& groups, bool superSlow,
                                                     bool forceNormal) {
    std::vector<std::pair<int64_t, int64_t>> bounds;
    int64_t endMs = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        const Group& g = groups[i];
        const int64_t startMs = i == 0 ? g.a : endMs + (g.a - groups[i - 1].b);
        if (superSlow) {
            endMs = startMs + ((forceNormal || g.code == 1) ? g.b - g.a : g.c - g.a);
        } else {
            const float end = RegionTimeMap::TimeScale(g.code) * static_cast<float>(g.b - g.a) +
                              static_cast<float>(startMs);
            endMs = static_cast<int64_t>(end);
        }
        bounds.emplace_back(startMs, endMs);
    }
    return bounds;
}

}  // namespace

RegionTimeMap::RegionTimeMap(const char* regionText, int32_t mode, const char* fileSuperSlowText) {
    std::vector<Group> groups;
    if (mode == kModeSlowFast) {
        if (regionText == nullptr || !tokenise(regionText, false, &groups)) return;
        const auto play = tableBounds(groups, false, false);
        for (size_t i = 0; i < groups.size(); ++i) {
            mRegions.push_back({groups[i].a * 1000, groups[i].b * 1000, play[i].first * 1000, play[i].second * 1000});
        }
    } else if (mode == kModeNone && fileSuperSlowText != nullptr) {
        // Forced normal speed: from where the file holds each slowed span to where the forced table has it.
        if (!tokenise(fileSuperSlowText, true, &groups)) return;
        const auto file = tableBounds(groups, true, false);
        const auto play = tableBounds(groups, true, true);
        for (size_t i = 0; i < groups.size(); ++i) {
            mRegions.push_back({file[i].first * 1000, file[i].second * 1000, play[i].first * 1000, play[i].second * 1000});
        }
        mKeepAudioPace = !mRegions.empty();
    }
    // Super-slow text (mode 3) and every other call: the file's own times.
}

int64_t RegionTimeMap::toPlayTimeUs(int64_t fileTimeUs) const {
    int64_t shiftUs = 0;  // what the regions before fileTimeUs added or took
    for (const Region& r : mRegions) {
        if (fileTimeUs < r.mFileStartUs) return fileTimeUs + (r.mPlayStartUs - r.mFileStartUs);
        if (fileTimeUs < r.mFileEndUs) {
            // The product of two microsecond spans can exceed int64, hence the 128-bit step. The
            // divisor is not zero: no time is both at or past the start and before the end of an
            // empty span. With 1000..3000 ms played as 1000..5000 ms, 2000 ms lands on 1000 + 1000
            // * 4000 / 2000 = 3000 ms.
            const __int128 offset = static_cast<__int128>(fileTimeUs - r.mFileStartUs) *
                                    (r.mPlayEndUs - r.mPlayStartUs) / (r.mFileEndUs - r.mFileStartUs);
            return r.mPlayStartUs + static_cast<int64_t>(offset);
        }
        // In the same example the shift is 2000 ms, so 3500 ms plays at 5500 ms when no region
        // follows.
        shiftUs = r.mPlayEndUs - r.mFileEndUs;
    }
    return fileTimeUs + shiftUs;
}

bool RegionTimeMap::toAudioPlayTimeUs(int64_t fileTimeUs, int64_t durationUs, int64_t* playTimeUs) const {
    if (!mKeepAudioPace) {
        *playTimeUs = toPlayTimeUs(fileTimeUs);
        return true;
    }
    for (const Region& r : mRegions) {
        if (fileTimeUs < r.mFileStartUs) break;
        if (fileTimeUs < r.mFileEndUs) {
            const int64_t t = r.mPlayStartUs + (fileTimeUs - r.mFileStartUs);
            // A span that did not shrink keeps all of its units: the next one follows without overlap.
            const bool shrunk = r.mPlayEndUs - r.mPlayStartUs < r.mFileEndUs - r.mFileStartUs;
            if (shrunk && t + durationUs > r.mPlayEndUs) return false;
            *playTimeUs = t;
            return true;
        }
    }
    *playTimeUs = toPlayTimeUs(fileTimeUs);
    return true;
}

}  // namespace android
