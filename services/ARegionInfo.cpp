// Turns a recording's region text into a table laid out on the playback timeline and answers
// lookups by index. A parse call runs tokenize, which cuts the text into groups of numbers and
// checks each group's speed code; it then walks the groups in order, placing each region after the
// end of the one before plus the unstretched gap between them. Groups are collected in a local
// vector first, so a rejected text adds nothing to mRegions. The getters go through regionAt,
// which handles a bad index, and convert stored milliseconds to microseconds.
#define LOG_TAG "ARegionInfo"

#include "services/ARegionInfo.h"

#include <cctype>
#include <cstring>

#include <log/log.h>

namespace android {

namespace {

// Indexed by speed code; index 0 is unused.
constexpr float kSpeedRate[] = {1.0f, 1.0f, 0.5f, 0.25f, 0.125f, 2.0f, 4.0f, 8.0f, 16.0f, 32.0f};
// The reciprocal of kSpeedRate at the same index: code 4 plays at 0.125, so 1000 ms of recording
// take 8000 ms. Both tables have to change together, along with kMaxSpeedCode.
constexpr float kTimeScale[] = {1.0f, 1.0f, 2.0f, 4.0f, 8.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f};
constexpr uint8_t kMaxSpeedCode = 9;

bool slowFastCodeAllowed(int32_t code) {
    return code >= 2 && code <= 9;
}

// Unlike a slow/fast text, this one admits normal speed and refuses the slow rates 2 to 4.
bool superSlowCodeAllowed(int32_t code) {
    return code == 1 || (code >= 5 && code <= 9);
}

// Reads a token the way atoi does (leading white space, an optional sign, the digits up to the first
// other character; no digits read as 0), but refuses a value outside int32 instead of overflowing.
bool readInt(const char* token, size_t length, int32_t* out) {
    size_t i = 0;
    while (i < length && isspace(static_cast<unsigned char>(token[i]))) ++i;
    bool negative = false;
    if (i < length && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    // The magnitude is built as a positive number, so the negative limit is one larger:
    // -2147483648 is accepted, 2147483648 is not.
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t value = 0;
    for (; i < length && token[i] >= '0' && token[i] <= '9'; ++i) {
        value = value * 10 + (token[i] - '0');
        // Tested after each digit, so value never exceeds ten times the limit plus 9 and cannot
        // overflow int64 however long the token is.
        if (value > limit) return false;
    }
    *out = static_cast<int32_t>(negative ? -value : value);
    return true;
}

}  // namespace

struct ARegionInfo::Group {
    int32_t v[4];
};

ARegionInfo::ARegionInfo(const char* regionText, bool forceNormalSpeed)
    : mForceNormalSpeed(forceNormalSpeed), mRegionText(regionText) {
    ALOGI("ARegionInfo");
}

ARegionInfo::~ARegionInfo() {
    ALOGI("~ARegionInfo");
}

status_t ARegionInfo::parseKVFRegion(SpeedPlayType type) {
    switch (type) {
        case kSpeedPlaySlow:
            return parseSlowFastKVFRegion();
        case kSpeedPlaySuperSlow:
            return parseSuperSlowKVFRegion();
        default:
            return OK;
    }
}

// Runs of delimiters count as one, so empty fields vanish instead of reading as 0. With groupSize
// 3, "0:1000:2*7" gives one group, a trailing count of 1 and a last trailing value of 7.
status_t ARegionInfo::tokenize(const char* delimiters, size_t groupSize, bool (*codeAllowed)(int32_t),
                               Vector<Group>* groups, size_t* trailing, int32_t* lastTrailing) const {
    Group group = {};
    size_t filled = 0;
    bool truncated = false;
    const char* p = mRegionText != nullptr ? mRegionText : "";
    while (*p != '\0') {
        p += strspn(p, delimiters);
        const size_t length = strcspn(p, delimiters);
        if (length == 0) break;
        int32_t value = 0;
        if (!readInt(p, length, &value)) {
            ALOGE("region value out of range: %.*s", static_cast<int>(length < 32 ? length : 32), p);
            ALOGE("Abnormal region info");
            return BAD_VALUE;
        }
        p += length;
        group.v[filled++] = value;
        if (filled < groupSize) continue;
        filled = 0;
        // The code is checked as the whole number, before it is narrowed to a byte.
        if (!codeAllowed(group.v[groupSize - 1])) {
            ALOGE("Abnormal region info");
            return BAD_VALUE;
        }
        if (groups->size() < kMaxRegions) {
            groups->add(group);
        } else if (!truncated) {
            ALOGW("region text holds more than %zu regions, the rest are not stored", kMaxRegions);
            truncated = true;
        }
    }
    *trailing = filled;
    *lastTrailing = filled > 0 ? group.v[filled - 1] : 0;
    return OK;
}

status_t ARegionInfo::parseSlowFastKVFRegion() {
    ALOGI("parseSlowFastKVFRegion");
    Vector<Group> groups;
    size_t trailing = 0;
    int32_t lastTrailing = 0;
    status_t err = tokenize(":*\n", 3, slowFastCodeAllowed, &groups, &trailing, &lastTrailing);
    if (err != OK) return err;

    // Example: "1000:2000:3*3000:4000:5" gives a first region from 1000 to 5000 (scale 4); the gap
    // of 1000 ms is kept, so the second starts at 6000 and, at scale 0.5, ends at 6500.
    int64_t startMs = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        const int64_t start = groups[i].v[0];
        const int64_t end = groups[i].v[1];
        const uint8_t code = static_cast<uint8_t>(groups[i].v[2]);
        if (i == 0) {
            startMs = start;
        } else {
            // The gap is measured in recording time and then added to the playback end of the
            // region just stored. This needs the loop to add exactly one region per group.
            const int64_t prevEnd = groups[i - 1].v[1];
            startMs = mRegions[mRegions.size() - 1].mEndMs + (start - prevEnd);
        }
        const int64_t spanMs = end - start;
        // Single precision, as the recording's regions have always been timed.
        const float endMs = getTimeScale(code) * static_cast<float>(spanMs) + static_cast<float>(startMs);
        RegionInfo region;
        region.mBest = 0;
        region.mSpeedCode = code;
        region.mPlayType = code <= 4 ? kSpeedPlaySlow : kSpeedPlayFast;
        region.mStartMs = startMs;
        // The fraction is cut off: a 100 ms span at code 9 starting at 0 scales to 3.125 ms and
        // ends at 3.
        region.mEndMs = static_cast<int64_t>(endMs);
        region.mAudioEndMs = -1;
        mRegions.add(region);
    }
    return OK;
}

status_t ARegionInfo::parseSuperSlowKVFRegion() {
    ALOGI("parseSuperSlowKVFRegion");
    Vector<Group> groups;
    size_t trailing = 0;
    int32_t lastTrailing = 0;
    status_t err = tokenize(":*!\n", 4, superSlowCodeAllowed, &groups, &trailing, &lastTrailing);
    if (err != OK) return err;

    // Exactly one number after the last group is the 1-based index of the best region.
    const int64_t bestIndex = trailing == 1 ? static_cast<int64_t>(lastTrailing) - 1 : -1;
    int64_t startMs = 0;
    for (size_t i = 0; i < groups.size(); ++i) {
        const int64_t t0 = groups[i].v[0];
        const int64_t t1 = groups[i].v[1];
        const int64_t t2 = groups[i].v[2];
        // tokenize has already checked the written code, so forcing normal speed does not let a
        // bad one through. The stored code becomes 1, and getRegionSpeed then answers 1.0.
        const uint8_t code = mForceNormalSpeed ? 1 : static_cast<uint8_t>(groups[i].v[3]);
        if (i == 0) {
            startMs = t0;
        } else {
            // t1 is where the region ends in the recording, so the gap runs from there, not from
            // t2.
            const int64_t prevT1 = groups[i - 1].v[1];
            startMs = mRegions[mRegions.size() - 1].mEndMs + (t0 - prevT1);
        }
        // For 1000:1200:3000, code 7 gives a region of 2000 ms and code 1 one of 200 ms; the audio
        // end lies 2000 ms after the start in both.
        const int64_t spanMs = code == 1 ? t1 - t0 : t2 - t0;
        RegionInfo region;
        // With no trailing index, or with two or three trailing numbers, bestIndex is -1 and no
        // region is marked; an index past the stored regions marks none either.
        region.mBest = static_cast<int64_t>(i) == bestIndex ? 1 : 0;
        region.mSpeedCode = code;
        region.mPlayType = kSpeedPlaySuperSlow;
        region.mStartMs = startMs;
        region.mEndMs = startMs + spanMs;
        region.mAudioEndMs = startMs + (t2 - t0);
        mRegions.add(region);
    }
    return OK;
}

int32_t ARegionInfo::size() const {
    return static_cast<int32_t>(mRegions.size());
}

const ARegionInfo::RegionInfo* ARegionInfo::regionAt(int index) const {
    if (index < 0 || static_cast<size_t>(index) >= mRegions.size()) {
        ALOGE("region index %d out of range (%zu regions)", index, mRegions.size());
        return nullptr;
    }
    return &mRegions[index];
}

uint8_t ARegionInfo::getRegionBest(int index) const {
    const RegionInfo* region = regionAt(index);
    return region != nullptr ? region->mBest : 0;
}

uint8_t ARegionInfo::getRegionPlayType(int index) const {
    const RegionInfo* region = regionAt(index);
    return region != nullptr ? region->mPlayType : 0;
}

int64_t ARegionInfo::getRegionStartTimeUs(int index) const {
    const RegionInfo* region = regionAt(index);
    return region != nullptr ? region->mStartMs * 1000 : -1;
}

int64_t ARegionInfo::getRegionEndTimeUs(int index) const {
    const RegionInfo* region = regionAt(index);
    return region != nullptr ? region->mEndMs * 1000 : -1;
}

int64_t ARegionInfo::getRegionAudioEndTimeUs(int index) const {
    const RegionInfo* region = regionAt(index);
    return region != nullptr ? region->mAudioEndMs * 1000 : -1;
}

float ARegionInfo::getRegionSpeed(int index) const {
    const RegionInfo* region = regionAt(index);
    return region != nullptr ? getSpeedRate(region->mSpeedCode) : 1.0f;
}

float ARegionInfo::getSpeedRate(uint8_t code) {
    if (code < 1 || code > kMaxSpeedCode) {
        ALOGE("getSpeedRate error");
        return 1.0f;
    }
    return kSpeedRate[code];
}

float ARegionInfo::getTimeScale(uint8_t code) {
    if (code < 1 || code > kMaxSpeedCode) {
        ALOGE("default speed set as 1X");
        return 1.0f;
    }
    return kTimeScale[code];
}

}  // namespace android
