// AudioPlaybackRate: speed, pitch and the time-stretch modes of a track, with their bounds and the
// AMessage form ("speed", "pitch", "audio-stretch-mode", "audio-fallback-mode").
#pragma once

#include <cmath>

#include <audio/AudioTypes.h>
#include <utils/RefBase.h>

namespace android {

struct AMessage;

static constexpr float AUDIO_TIMESTRETCH_SPEED_MIN = 0.01f;
static constexpr float AUDIO_TIMESTRETCH_SPEED_MAX = 20.0f;
static constexpr float AUDIO_TIMESTRETCH_SPEED_NORMAL = 1.0f;
static constexpr float AUDIO_TIMESTRETCH_SPEED_MIN_DELTA = 0.0001f;
static constexpr float AUDIO_TIMESTRETCH_PITCH_MIN = 0.25f;
static constexpr float AUDIO_TIMESTRETCH_PITCH_MAX = 4.0f;
static constexpr float AUDIO_TIMESTRETCH_PITCH_NORMAL = 1.0f;
static constexpr float AUDIO_TIMESTRETCH_PITCH_MIN_DELTA = 0.0001f;

struct AudioPlaybackRate {
    AudioPlaybackRate(float speed = AUDIO_TIMESTRETCH_SPEED_NORMAL, float pitch = AUDIO_TIMESTRETCH_PITCH_NORMAL,
                      AudioTimestretchStretchMode stretchMode = AUDIO_TIMESTRETCH_STRETCH_DEFAULT,
                      AudioTimestretchFallbackMode fallbackMode = AUDIO_TIMESTRETCH_FALLBACK_DEFAULT)
        : mSpeed(speed), mPitch(pitch), mStretchMode(stretchMode), mFallbackMode(fallbackMode) {}

    float mSpeed;
    float mPitch;
    AudioTimestretchStretchMode mStretchMode;
    AudioTimestretchFallbackMode mFallbackMode;
};

// Equal when speed and pitch differ by less than their deltas and the modes match.
static inline bool isAudioPlaybackRateEqual(const AudioPlaybackRate& a, const AudioPlaybackRate& b) {
    return std::fabs(a.mSpeed - b.mSpeed) < AUDIO_TIMESTRETCH_SPEED_MIN_DELTA &&
           std::fabs(a.mPitch - b.mPitch) < AUDIO_TIMESTRETCH_PITCH_MIN_DELTA &&
           a.mStretchMode == b.mStretchMode && a.mFallbackMode == b.mFallbackMode;
}

// True when a track can play at this rate: speed and pitch within their bounds, known modes.
bool isAudioPlaybackRateValid(const AudioPlaybackRate& rate);

void writeToAMessage(const sp<AMessage>& msg, const AudioPlaybackRate& rate);
// Every one of the four entries must be present (a missing one is a broken invariant).
void readFromAMessage(const sp<AMessage>& msg, AudioPlaybackRate* rate);

}  // namespace android
