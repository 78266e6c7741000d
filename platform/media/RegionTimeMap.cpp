// Turns region text into a table of file spans with their playback spans, then looks single times
// up in it. The constructor works in two passes: the first splits and checks the text, the second
// chains each region's playback bounds to the end of the one before. A refused value returns
// before the second pass, so the table stays empty and toPlayTimeUs gives every time back
// unchanged. No method alters the table after construction.
#define LOG_TAG "RegionTimeMap"
#include <media/RegionTimeMap.h>

#include <cctype>
#include <climits>
#include <cstring>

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

}  // namespace

RegionTimeMap::RegionTimeMap(const char* regionText, int32_t mode) {
    if (regionText == nullptr || (mode != kModeSlowFast && mode != kModeSuperSlow)) return;
    const bool superSlow = mode == kModeSuperSlow;
    const size_t groupSize = superSlow ? 4 : 3;
    const char* delimiters = superSlow ? ":*!\n" : ":*\n";

    struct Span {
        int64_t fileStart, fileEnd, length;  // ms; length on the playback timeline (super-slow)
        uint8_t code;
    };
    std::vector<Span> spans;
    int64_t group[4];
    size_t filled = 0;
    for (const char* p = regionText; *p != '\0';) {
        p += strspn(p, delimiters);
        const size_t length = strcspn(p, delimiters);
        // The delimiters were just skipped, so an empty piece can only mean the end of the text. A
        // group still being filled is dropped here.
        if (length == 0) break;
        if (!readInt(p, length, &group[filled])) {
            ALOGW("region text refused (value out of range): no re-timing");
            return;
        }
        p += length;
        if (++filled < groupSize) continue;
        filled = 0;
        // The code is checked as the whole number, then narrowed to a byte.
        const int64_t code = group[groupSize - 1];
        const bool allowed = superSlow ? (code == 1 || (code >= 5 && code <= 9)) : (code >= 2 && code <= 9);
        if (!allowed) {
            ALOGW("region text refused (code %lld): no re-timing", (long long)code);
            return;
        }
        // Groups past the limit are still read and checked, so a bad code among them refuses the
        // whole text too.
        if (spans.size() >= kMaxRegions) continue;
        Span s{group[0], group[1], 0, static_cast<uint8_t>(code)};
        if (superSlow) s.length = code == 1 ? group[1] - group[0] : group[2] - group[0];
        spans.push_back(s);
    }

    int64_t playEndMs = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        const Span& s = spans[i];
        const int64_t playStartMs = i == 0 ? s.fileStart : playEndMs + (s.fileStart - spans[i - 1].fileEnd);
        if (superSlow) {
            playEndMs = playStartMs + s.length;
        } else {
            // With 1000 to 3000 ms, code 2 (scale 2.0) and playStartMs 1000, this gives 2.0 * 2000
            // + 1000 = 5000 ms.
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

}  // namespace android
