// ARegionInfo: the table of slow-motion, fast-motion and super-slow-motion regions of one recording, parsed
// from the KVF region text.
//
// No looper and no lock: the owner builds it, calls one parse operation right after construction (while
// the text is alive) and from then on the table is only read, also from other loopers (the audio
// generator holds its own reference). A region update builds a new table instead of changing this one.
//
// Slow/fast text: groups "start:end:code" (ms), delimiters ':', '*', '\n'. Each region is stretched or
// shrunk on the playback timeline by the time scale of its code; gaps keep their length.
// Super-slow text: groups "t0:t1:t2:code" (ms), then optionally the 1-based index of the best region,
// delimiters ':', '*', '!', '\n'. A region lasts t2 - t0 on the playback timeline (t1 - t0 at normal
// speed), its audio t2 - t0.
#pragma once

#include <cstddef>
#include <cstdint>

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/Vector.h>

namespace android {

struct ARegionInfo : public RefBase {
    enum SpeedPlayType : uint8_t {
        kSpeedPlaySlow = 1,
        kSpeedPlayFast = 2,
        kSpeedPlaySuperSlow = 3,
    };

    struct RegionInfo {
        uint8_t mBest;       // 1 for the best region of a super-slow text
        uint8_t mSpeedCode;  // 1 to 9
        uint8_t mPlayType;   // SpeedPlayType
        int64_t mStartMs;    // on the playback timeline
        int64_t mEndMs;      // exclusive for lookups
        int64_t mAudioEndMs; // super-slow: end of the region's audio; slow/fast: -1
    };

    // Most regions one table holds. Groups past it are still read (their codes are checked) but not
    // stored, so that neither the table nor the work of re-timing grows with the text alone.
    static constexpr size_t kMaxRegions = 1024;

    // regionText is neither copied nor owned; a null text reads as an empty one.
    ARegionInfo(const char* regionText, bool forceNormalSpeed);

    // kSpeedPlaySlow parses a slow/fast text, kSpeedPlaySuperSlow a super-slow one; any other type
    // parses nothing and answers OK.
    status_t parseKVFRegion(SpeedPlayType type);
    // OK, or BAD_VALUE for a code the format does not allow or a number out of range (nothing stored).
    // Each appends to the table.
    status_t parseSlowFastKVFRegion();
    status_t parseSuperSlowKVFRegion();

    int32_t size() const;
    // Indices run from 0 to size() - 1; another index logs an error and answers 0 (times: -1,
    // speed: 1.0).
    uint8_t getRegionBest(int index) const;
    uint8_t getRegionPlayType(int index) const;
    int64_t getRegionStartTimeUs(int index) const;
    int64_t getRegionEndTimeUs(int index) const;
    int64_t getRegionAudioEndTimeUs(int index) const;
    float getRegionSpeed(int index) const;

    // Speed rate and time scale of a speed code; 1.0 with an error log outside 1 to 9.
    static float getSpeedRate(uint8_t code);
    static float getTimeScale(uint8_t code);

protected:
    ~ARegionInfo() override;

private:
    struct Group;

    // Reads the groups of the text: groupSize numbers each, codes checked by codeAllowed. *trailing gets
    // the count of numbers after the last complete group, *lastTrailing the last of them.
    status_t tokenize(const char* delimiters, size_t groupSize, bool (*codeAllowed)(int32_t), Vector<Group>* groups,
                      size_t* trailing, int32_t* lastTrailing) const;
    const RegionInfo* regionAt(int index) const;

    // --- Immutable after construction.
    const bool mForceNormalSpeed;
    const char* const mRegionText;

    // --- Written by the one parse call, read-only afterwards.
    Vector<RegionInfo> mRegions;

    ARegionInfo(const ARegionInfo&) = delete;
    ARegionInfo& operator=(const ARegionInfo&) = delete;
};

}  // namespace android
