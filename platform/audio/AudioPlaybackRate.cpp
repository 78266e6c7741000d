// Checks a playback rate against the time-stretch limits and carries its four fields through an
// AMessage. Writer and reader must use the same entry names and types. Neither applies the
// validity check, which is a separate call.
#define LOG_TAG "AudioPlaybackRate"

#include <audio/AudioPlaybackRate.h>

#include <foundation/ADebug.h>
#include <foundation/AMessage.h>

namespace android {

bool isAudioPlaybackRateValid(const AudioPlaybackRate& rate) {
    // The negated comparisons also refuse NaN.
    if (!(rate.mSpeed >= AUDIO_TIMESTRETCH_SPEED_MIN && rate.mSpeed <= AUDIO_TIMESTRETCH_SPEED_MAX)) return false;
    if (!(rate.mPitch >= AUDIO_TIMESTRETCH_PITCH_MIN && rate.mPitch <= AUDIO_TIMESTRETCH_PITCH_MAX)) return false;
    if (rate.mStretchMode != AUDIO_TIMESTRETCH_STRETCH_DEFAULT &&
        rate.mStretchMode != AUDIO_TIMESTRETCH_STRETCH_SPEECH) {
        return false;
    }
    // Tested as a range between the two end modes, unlike the stretch mode, which is matched
    // against each known value.
    return rate.mFallbackMode >= AUDIO_TIMESTRETCH_FALLBACK_CUT_REPEAT &&
           rate.mFallbackMode <= AUDIO_TIMESTRETCH_FALLBACK_FAIL;
}

void writeToAMessage(const sp<AMessage>& msg, const AudioPlaybackRate& rate) {
    msg->setFloat("speed", rate.mSpeed);
    msg->setFloat("pitch", rate.mPitch);
    msg->setInt32("audio-fallback-mode", rate.mFallbackMode);
    msg->setInt32("audio-stretch-mode", rate.mStretchMode);
}

void readFromAMessage(const sp<AMessage>& msg, AudioPlaybackRate* rate) {
    // Filled locally first, so the caller's rate changes only after all four entries were found.
    AudioPlaybackRate r;
    CHECK(msg->findFloat("speed", &r.mSpeed));
    CHECK(msg->findFloat("pitch", &r.mPitch));
    CHECK(msg->findInt32("audio-fallback-mode", &r.mFallbackMode));
    CHECK(msg->findInt32("audio-stretch-mode", &r.mStretchMode));
    *rate = r;
}

}  // namespace android
