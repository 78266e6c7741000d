// Expectations shared by the audio renderer suites.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <audio/VirtualAudioTrack.h>

#include "audio_renderer/ScriptedGenerator.h"

namespace android {

constexpr int64_t kWaitUs = 2000000;
// Bounds for a report timed against the device: a little early is rounding, late is scheduling.
constexpr int64_t kEarlyUs = 10000;
constexpr int64_t kLateUs = 80000;
// How far the clock may stand from what the device has played.
constexpr int64_t kClockSlackUs = 40000;

// Frames first .. first + count - 1 of a script, in order.
inline std::vector<uint32_t> ExpectedFrames(uint32_t first, uint32_t count) {
    std::vector<uint32_t> frames(count);
    for (uint32_t i = 0; i < count; ++i) frames[i] = PcmFrame(first + i);
    return frames;
}

// Frames count - 1 down to 0.
inline std::vector<uint32_t> ExpectedFramesBackward(uint32_t count) {
    std::vector<uint32_t> frames(count);
    for (uint32_t i = 0; i < count; ++i) frames[i] = PcmFrame(count - 1 - i);
    return frames;
}

// When the device ran dry after taking frames frames since its last start: the time of that underrun.
inline bool LastFrameTakenUs(const sp<VirtualAudioTrack>& track, uint64_t frames, int64_t* atUs) {
    if (track == nullptr) return false;
    uint32_t position = 0;
    track->getPosition(&position);  // lets the device note what has happened by now
    for (const AudioTrackEvent& e : track->events()) {
        if (e.kind == AudioTrackEvent::kUnderrun && e.position >= frames) {
            *atUs = e.timeUs;
            return true;
        }
    }
    return false;
}

// A report that came between minUs and maxUs after the device ran dry, having taken frames frames.
inline ::testing::AssertionResult ReportedAfterDry(int64_t reportUs, const sp<VirtualAudioTrack>& track,
                                                   uint64_t frames, int64_t minUs, int64_t maxUs) {
    int64_t dryUs = -1;
    if (!LastFrameTakenUs(track, frames, &dryUs)) {
        return ::testing::AssertionFailure() << "the device never ran dry after " << frames << " frames";
    }
    const int64_t afterUs = reportUs - dryUs;
    if (afterUs < minUs || afterUs > maxUs) {
        return ::testing::AssertionFailure() << "reported " << afterUs << " us after the last frame was taken, not in ["
                                             << minUs << ", " << maxUs << "]";
    }
    return ::testing::AssertionSuccess();
}

// The last event of a kind at or before timeUs, or null.
inline const AudioTrackEvent* LastEventAtOrBefore(const std::vector<AudioTrackEvent>& events,
                                                  AudioTrackEvent::Kind kind, int64_t timeUs) {
    const AudioTrackEvent* last = nullptr;
    for (const AudioTrackEvent& e : events) {
        if (e.kind == kind && e.timeUs <= timeUs) last = &e;
    }
    return last;
}

// No gap in the sound: the device never ran dry before it had taken every frame.
inline bool OnlyUnderrunIsAtTheEnd(const sp<VirtualAudioTrack>& track, uint64_t frames) {
    for (const AudioTrackEvent& e : track->events()) {
        if (e.kind == AudioTrackEvent::kUnderrun && e.position < frames) return false;
    }
    return true;
}

}  // namespace android
