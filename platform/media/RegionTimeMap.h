// RegionTimeMap: where a file time lands on the playback timeline that the engine's region table
// describes, after setRegionData(text, mode).
//
// The media sources deliver every time (sample times, seek targets, sync-sample answers, durations)
// on this timeline. Its bounds mirror the engine's region table exactly: the same tokenising (pieces
// between the delimiters ":*\n" for slow/fast text, ":*!\n" for super-slow text, each read as atoi
// reads it; groups of three: start ms, end ms, code; or four: t0, t1, t2 ms, code), the same refusals
// (a value outside int32, a slow/fast code outside 2..9, a super-slow code outside {1, 5, 6, 7, 8, 9},
// each checked before it is narrowed to a byte: no region at all), the same limit (the first
// kMaxRegions regions) and the same bounds:
//   slow/fast   start'(0) = start(0); start'(i) = end'(i-1) + (start(i) - end(i-1));
//               end'(i) = (int64)((float)timeScale(code) * (float)(end - start) + (float)start'(i))
//   super-slow  start'(0) = t0(0); start'(i) = end'(i-1) + (t0(i) - t1(i-1));
//               end'(i) = start'(i) + (code == 1 ? t1 - t0 : t2 - t0)
// Times are us = ms * 1000, truncated toward zero.
//
// By mode:
// - 1, slow/fast text: the file is stored at the recorded speed. Region i's file span [start, end)
//   maps linearly onto the table's [start', end'), for audio as for video (the slow/fast audio
//   renderer changes its speed to match); a time before the first region is unchanged, a time after
//   region j (in a gap or past the last) moves by end'(j) - end(j).
// - 3, super-slow text: the identity. The camera stores a super-slow recording already on its
//   playback timeline, slowed frames and their sound included, and the table built from the same text
//   locates the regions on that timeline (t0, t1: the recorded moment on the unslowed timeline, t2 its
//   slowed end; later regions follow the stretched ones). Only the file's own times keep the sound
//   contiguous, which the plain PCM renderer such a recording gets needs to pace the clock.
// - 0, forced normal speed (the text given is not read): on a file whose own region metadata holds a
//   super-slow text, each slowed span of the file (region i of the table that text gives, where the
//   file holds it) maps onto region i of the forced table (codes taken as 1: t1 - t0 long, later
//   regions unshifted); times after a span move back by what the spans before them lost. Video maps
//   linearly inside a span (every frame is delivered, the renderer shows what it can); audio keeps its
//   own pace from the span's start and a unit that would not end inside the shortened span is dropped
//   (the audio generator mutes that span anyway), so the sound stays contiguous. Without such a text:
//   the identity.
// "DEFAULT", any other mode, or a text without a complete valid group: the identity.
// The map places sound: an audio source maps the time its unit is heard at (the unit's time minus the
// encoder delay, which the codec cuts) and adds the delay back, so that the decoded sound lands where
// the map puts it.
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
    // The map after setRegionData(regionText, mode); fileSuperSlowText is the super-slow text of the
    // file's own region metadata (null: none), read only for forced normal speed (mode 0).
    RegionTimeMap(const char* regionText, int32_t mode, const char* fileSuperSlowText = nullptr);

    bool isIdentity() const { return mRegions.empty(); }
    const std::vector<Region>& regions() const { return mRegions; }
    // Forced normal speed: audio keeps its pace inside the regions (toAudioPlayTimeUs).
    bool keepsAudioPace() const { return mKeepAudioPace; }

    // Video times, and durations: linear inside a region.
    int64_t toPlayTimeUs(int64_t fileTimeUs) const;
    // The time of the audio unit [fileTimeUs, fileTimeUs + durationUs); false when the unit is dropped.
    bool toAudioPlayTimeUs(int64_t fileTimeUs, int64_t durationUs, int64_t* playTimeUs) const;

    // The time scale of a speed code (1..9), 1.0 for any other.
    static float TimeScale(uint8_t code);

private:
    std::vector<Region> mRegions;
    bool mKeepAudioPace = false;
};

}  // namespace android
