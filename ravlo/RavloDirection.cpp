// Ravlo: direction, effects and the playback range.
// Handlers: onSetPlaybackDirection, onRendererModeCompleted ('sRmc'), onSetPlaybackEffect, onEffectEvent
// (kWhatEffectEvent), onSetPlaybackRange.
// Helpers: audioModeFor, audioPlaysForwardOnly, setAudioRendererMode, resyncAudioToVideo,
// applyEffectEvent (the effects' step machines, with their tables), endEffectAtOnce, calcRegionDuration,
// setEffectSpeed, setPlaybackRangeAll.
// Fields: mPlaybackDirection, mDirectionNeedNotify, mTemporaryForward, mAudioSilent, mAudioSeekAtStart,
// mEffectType, mEffectStep, mEffectActive, mEffectGeneration, mEffectStartTimeUs, mEffectEndTimeUs,
// mPlaybackRangeStartUs, mPlaybackRangeEndUs.

#define LOG_TAG "Ravlo"

#include "ravlo/Ravlo.h"

#include <algorithm>
#include <iterator>

#include <foundation/ADebug.h>
#include <log/log.h>

#include <audio/AudioPlaybackRate.h>
#include <audio/AudioTypes.h>

#include "services/ARegionInfo.h"
#include "services/AVolumeFader.h"
#include "ravlo/RavloLog.h"
#include "renderer/Renderer.h"

namespace android {

using ravlo_log::secs;

void Ravlo::resyncAudioToVideo() {
    // The audio follows the frame steps (or the silent backward play) to where the video stands.
    mAudioSeekAtStart = false;
    const int64_t lastRenderTimeUs = lastRenderTime(false /* withAudio */);
    if (lastRenderTimeUs < 0) {
        ALOGW("onStart: no last render time, the audio is not resynchronised");
    } else if (mSeekTypeInFlight != RAVLO_SEEK_NONE || seekActionQueued()) {
        queueSeekActions(lastRenderTimeUs, false /* needNotify */, RAVLO_SEEK_AUDIO_RESYNC, false /* video */,
                         mAudioRendererInfo != nullptr);
    } else {
        onSeek(lastRenderTimeUs, false /* needNotify */, RAVLO_SEEK_AUDIO_RESYNC, kTrackAudio);
    }
}

namespace {

// The speed ramps. S: the seek to the effect's start completed; T: the timed step came; E: every renderer
// reached the range's end, whatever row runs. Row 0 gives every renderer the effect range. The reverse ramp
// plays the same rows backward from the end (its seek goes there), with its own unit, and skips row 0 (a
// range of 2 to 4 units) or rows 0 and 1 (shorter).
//
//   start                                                                 end
//     | 0 (S) 2x -------> | 1 (T) 1x ------------------> | 2 (T) 2x -----> |   a timer after row 2: nothing
//     | <------------------------------------------------------------ E  |   seek to the start: row 0 again
//        for one unit       for the length less 4 units     for one unit
//                           (less 2 when shorter; else 0)
//
// One row of a speed ramp: the effect range given to every renderer first, the speed (0 keeps it) and
// the delay of the next timed step (-1: computed from the range length).
struct EffectStep {
    bool range;
    float speed;
    int64_t delayUs;
};

constexpr int64_t kSpeedRampUnitUs = 1500000;
constexpr int64_t kReverseSpeedRampUnitUs = 1000000;
constexpr EffectStep kSpeedRampSteps[] = {
        {true, 2.0f, kSpeedRampUnitUs}, {false, 1.0f, -1}, {false, 2.0f, kSpeedRampUnitUs}};
constexpr EffectStep kReverseSpeedRampSteps[] = {
        {true, 2.0f, kReverseSpeedRampUnitUs}, {false, 1.0f, -1}, {false, 2.0f, kReverseSpeedRampUnitUs}};
constexpr int32_t kSpeedRampCycleEnd = 3;  // the step index once a cycle's last row ran

// The bounce: a loop of one second at the effect's start played forward, backward, forward, backward,
// then the whole effect range forward. Row 0 runs when the seek to the start completes (S), every other
// one when every renderer reached its range's end (E); the timer of row 0 only sets 1x again.
//
//   start   start + 1 s                                end
//     | 0 (S) ---> |   the loop range, 2x (1x after 2.5 s), forward
//     | <--- 2 (E) |   backward
//     | 3 (E) ---> |   forward
//     | <--- 4 (E) |   backward
//     | 5 (E) ------------------------------------------> |   the whole effect range, forward
//     | <------------------------------------------ 7 (E) |   seek to the start: row 0 again
//
// One row of the bounce: the range given to every renderer first, the speed (0 keeps it), the delay of
// the timer that sets 1x again (0: none), the direction, and the step that runs next.
enum BounceRange { kBounceKeepRange, kBounceLoopRange, kBounceEffectRange };
struct BounceStep {
    int32_t step;
    BounceRange range;
    float speed;
    int64_t normalSpeedAfterUs;
    ravlo_playback_direction direction;
    int32_t next;
};

constexpr int64_t kBounceLoopUs = 1000000;           // the part played forward and backward
constexpr int64_t kBounceFastUs = 2500000;           // how long the first loop plays at 2x
constexpr int32_t kBounceRestartStep = 7;            // seeks back to the start; row 0 runs on its completion
constexpr BounceStep kBounceSteps[] = {
        {0, kBounceLoopRange, 2.0f, kBounceFastUs, RAVLO_PLAYBACK_DIRECTION_FORWARD, 2},
        {2, kBounceKeepRange, 0.0f, 0, RAVLO_PLAYBACK_DIRECTION_BACKWARD, 3},
        {3, kBounceKeepRange, 0.0f, 0, RAVLO_PLAYBACK_DIRECTION_FORWARD, 4},
        {4, kBounceKeepRange, 0.0f, 0, RAVLO_PLAYBACK_DIRECTION_BACKWARD, 5},
        {5, kBounceEffectRange, 0.0f, 0, RAVLO_PLAYBACK_DIRECTION_FORWARD, kBounceRestartStep},
};

// The effect range from its start: the region found a little after the start sets its length.
constexpr int64_t kEffectRegionProbeUs = 1000000;    // where the region is looked for
constexpr int64_t kBounceRegionProbeUs = 500000;     // where the bounce looks first
constexpr int64_t kSpeedRampLeadUs = 2000000;        // a speed ramp's range: this lead, then the region
constexpr int64_t kBounceLeadUs = 500000;            // a bounce's range: this lead, then the region...
constexpr int64_t kBounceLongRegionCutUs = 2500000;  // ... less this from a long region,
constexpr int64_t kBounceMediumRegionUs = 3500000;   // ... and from a region longer than this, but short,
constexpr int64_t kBounceMediumRangeUs = 4000000;    // a range this long
constexpr int64_t kDefaultEffectRegionUs = 6000000;  // without a region there; a bounce's long region
constexpr int64_t kShortestShortenedEffectUs = 2500000;

}  // namespace

void Ravlo::onSetPlaybackDirection(ravlo_playback_direction direction, bool needNotify) {
    ALOGI("onSetPlaybackDirection direction (%d), needNotify (%d)", direction, needNotify);
    if (direction != RAVLO_PLAYBACK_DIRECTION_FORWARD && direction != RAVLO_PLAYBACK_DIRECTION_BACKWARD) {
        ALOGW("onSetPlaybackDirection not defined direction (%d)", direction);
        if (needNotify) {
            notifyWrapperDirectionComplete(mPlaybackDirection);
        }
        return;
    }
    // While a fast seek in backward play runs the video forward for a while, the direction reads forward
    // but the next exact seek would turn it back: a request now is about the real direction, so the
    // renderers are switched whatever it reads, and the temporary forward play ends.
    const bool temporaryForward = mTemporaryForward;
    mTemporaryForward = false;
    if (direction == mPlaybackDirection && !temporaryForward) {
        if (needNotify) {
            notifyWrapperDirectionComplete(direction);
        }
        return;
    }

    ravlo_mode_type mode = RAVLO_MODE_FORWARD;
    if (direction == RAVLO_PLAYBACK_DIRECTION_BACKWARD) {
        setDecoderBoost(true);
        mode = RAVLO_MODE_BACKWARD;
    }
    mDirectionNeedNotify = needNotify;
    const sp<RendererInfo> video = mainVideoRecord();
    if (mAudioRendererInfo != nullptr) {
        mAudioRendererInfo->mRangeEOS = false;
        setAudioRendererMode(mode);
        if (video != nullptr) {
            mAudioRendererInfo->mRenderer->setSyncBlock(true);
        }
    }
    for (const sp<RendererInfo>& record : {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
        if (record == nullptr) {
            continue;
        }
        record->mRangeEOS = false;
        record->mRenderer->setRendererMode(mode);
        if (mAudioRendererInfo != nullptr) {
            record->mRenderer->setSyncBlock(true);
        }
    }
    mPlaybackDirection = direction;

    // Only video renderers report their switch: without one the change is complete now.
    if (video == nullptr && mDirectionNeedNotify) {
        mDirectionNeedNotify = false;
        notifyWrapperDirectionComplete(mPlaybackDirection);
    }
}

ravlo_mode_type Ravlo::audioModeFor(ravlo_mode_type mode) const {
    // Music reads forward whatever the direction (its reader has one mode); a generator ordering it
    // backward would wait for runs that never end, and a seek outside its window would never complete.
    // Audio that plays forward only stays forward without a picture to play backward instead.
    if (!mBGMInfoList.empty() || (audioPlaysForwardOnly() && mainVideoRecord() == nullptr)) {
        return RAVLO_MODE_FORWARD;
    }
    return mode;
}

bool Ravlo::audioPlaysForwardOnly() const {
    // The slow/fast-motion audio renderer (chosen as the renderer factory chooses it).
    return mAudioRendererInfo != nullptr && mAudioRendererInfo->mKind == RendererInfo::kAudio &&
           mBGMInfoList.empty() && mAudioRecordType == 0 && (mRecordingMode == 1 || mRecordingMode == 2);
}

void Ravlo::setAudioRendererMode(ravlo_mode_type mode) {
    const ravlo_mode_type audioMode = audioModeFor(mode);
    mAudioRendererInfo->mRenderer->setRendererMode(audioMode);
    // Audio that plays forward only is silent in backward play: the video drives the clock meanwhile (told
    // before its own mode, so that its switch sets the clock's strategy and rate) and its end alone ends
    // the playback. Forward again, the audio drives the clock from where the video stands.
    const bool wasSilent = mAudioSilent;
    mAudioSilent = audioMode == RAVLO_MODE_BACKWARD && audioPlaysForwardOnly();
    const sp<RendererInfo> video = mainVideoRecord();
    if (mAudioSilent && video != nullptr) {
        video->mRenderer->setVideoAsAnchor(true);
    } else if (wasSilent && !mAudioSilent) {
        if (video != nullptr) {
            video->mRenderer->setVideoAsAnchor(false);
        }
        mAudioSeekAtStart = true;
    }
}

void Ravlo::onRendererModeCompleted(const sp<RendererInfo>& info) {
    ALOGI("[%s][VRNotify] kWhatSetRendererModeCompleted", info == mPrimaryVideoRendererInfo ? "Primary" : "Secondary");
    // A seek under way holds the renderers until it completes (a fast video seek, which leaves them held,
    // excepted): the picture does not play on from where it was meanwhile.
    const bool seekHolds = mSeekTypeInFlight != RAVLO_SEEK_NONE && mSeekTypeInFlight != RAVLO_SEEK_VIDEO_FAST &&
                           mSeekTypeInFlight != RAVLO_SEEK_SMART_VIDEO;
    if (!seekHolds) {
        info->mRenderer->setSyncBlock(false);
        if (mAudioRendererInfo != nullptr) {
            mAudioRendererInfo->mRenderer->setSyncBlock(false);
        }
    }
    setDecoderBoost(mPlaybackDirection == RAVLO_PLAYBACK_DIRECTION_BACKWARD);
    if (mDirectionNeedNotify) {
        mDirectionNeedNotify = false;
        notifyWrapperDirectionComplete(mPlaybackDirection);
    }
    // Audio that was silent in backward play and plays on now joins the video where it stands.
    if (mAudioSeekAtStart && !mAudioSilent && mAudioRendererInfo != nullptr &&
        mAudioRendererInfo->mRendererState == RendererInfo::STATE_STARTED) {
        resyncAudioToVideo();
    }
}

status_t Ravlo::onSetPlaybackEffect(ravlo_effect_type type, int64_t startTimeUs) {
    if (mRecordingMode == 1 || mRecordingMode == 2) {
        ALOGI("Do not support setPlaybackEffect in SLOW_MOTION, FAST_MOTION");
        return INVALID_OPERATION;
    }
    ALOGI("onSetPlaybackEffect mode (%d), startTimeUs %lld us (%.2f secs)", type, (long long)startTimeUs,
          secs(startTimeUs));

    if (type == RAVLO_EFFECT_NONE) {
        // Nothing to cancel: the caller's range and everything else stay as they are.
        if (!mEffectActive && mEffectType == RAVLO_EFFECT_NONE) {
            return OK;
        }
        mEffectType = RAVLO_EFFECT_NONE;
        mEffectStep = 0;
        ++mEffectGeneration;  // pending timed steps become stale
        setPlaybackRangeAll(false, 0, 0);
        if (!mDisableAudio) {
            // The effect ends when the rebuilt audio renderer reports its initialisation.
            onReplaceAudioRenderer();
            if (mAudioReinitPending && mAudioRendererInfo != nullptr) {
                return OK;
            }
        }
        endEffectAtOnce();
        return OK;
    }

    // Checked before anything changes: a refused effect leaves the one running (or none) as it was.
    if (startTimeUs > mDurationUs) {
        ALOGE("onSetPlaybackEffect Effect StartTimeUs(%lld) is wrong, durationUs(%lld)", (long long)startTimeUs,
              (long long)mDurationUs);
        return INVALID_OPERATION;
    }
    int64_t regionUs;
    if (type == RAVLO_EFFECT_BOUNCE) {
        regionUs = calcRegionDuration(startTimeUs + kBounceRegionProbeUs);
        if (regionUs == 0) {
            regionUs = calcRegionDuration(startTimeUs + kEffectRegionProbeUs);
        }
    } else {
        regionUs = calcRegionDuration(startTimeUs + kEffectRegionProbeUs);
    }
    if (regionUs == 0) {
        regionUs = kDefaultEffectRegionUs;
    }
    int64_t endTimeUs;
    if (type != RAVLO_EFFECT_BOUNCE) {
        endTimeUs = startTimeUs + kSpeedRampLeadUs + regionUs;
    } else if (regionUs >= kDefaultEffectRegionUs) {
        endTimeUs = startTimeUs + kBounceLeadUs + (regionUs - kBounceLongRegionCutUs);
    } else if (regionUs > kBounceMediumRegionUs) {
        endTimeUs = startTimeUs + kBounceMediumRangeUs;
    } else {
        endTimeUs = startTimeUs + kBounceLeadUs + regionUs;
    }
    if (endTimeUs > mDurationUs) {
        ALOGI("onSetPlaybackEffect EndTimeUs is changed (%lld -> %lld)", (long long)endTimeUs, (long long)mDurationUs);
        endTimeUs = mDurationUs;
        if (endTimeUs - startTimeUs < kShortestShortenedEffectUs) {
            ALOGE("onSetPlaybackEffect EffectRange is too short, StartTimeUs(%lld), EndTimeUs(%lld)",
                  (long long)startTimeUs, (long long)endTimeUs);
            return INVALID_OPERATION;
        }
    }

    mEffectType = type;
    mEffectStep = 0;
    ++mEffectGeneration;
    setPlaybackRangeAll(false, 0, 0);
    mEffectStartTimeUs = startTimeUs;
    mEffectEndTimeUs = endTimeUs;
    mEffectActive = true;
    if (!mDisableAudio) {
        clearAudio();  // effects play without sound
        abandonAudioReinit();
    }
    // The first step runs when this seek completes.
    if (type == RAVLO_EFFECT_REVERSE_SPEED_RAMP) {
        onSetPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD, false);
        seekToAsync(mEffectEndTimeUs, false, RAVLO_SEEK_EXACT);
    } else {
        onSetPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_FORWARD, false);
        seekToAsync(mEffectStartTimeUs, false, RAVLO_SEEK_EXACT);
    }
    return OK;
}

void Ravlo::endEffectAtOnce() {
    mEffectActive = false;
    mEffectStartTimeUs = 0;
    mEffectEndTimeUs = 0;
    setEffectSpeed(1.0f);
    // The effect's ranges are gone: the caller's range holds again.
    if (mPlaybackRangeStartUs >= 0 && mPlaybackRangeEndUs >= 0) {
        setPlaybackRangeAll(true, mPlaybackRangeStartUs, mPlaybackRangeEndUs);
    }
}

int64_t Ravlo::calcRegionDuration(int64_t timeUs) {
    if (mRegionInfo == nullptr) {
        ALOGI("calcRegionDuration empty RegionInfo");
        return 0;
    }
    int64_t durationUs = 0;
    for (int32_t i = 0; i < mRegionInfo->size(); ++i) {
        const int64_t startUs = mRegionInfo->getRegionStartTimeUs(i);
        const int64_t endUs = mRegionInfo->getRegionEndTimeUs(i);
        if (startUs <= timeUs && timeUs < endUs) {
            durationUs = endUs - startUs;
            break;
        }
    }
    ALOGI("calcRegionDuration (%lld), timeUs(%lld)", (long long)durationUs, (long long)timeUs);
    return durationUs;
}

void Ravlo::applyEffectEvent(ravlo_effect_type type) {
    ALOGI("applyEffectEvent type (%d), effectIndex (%d)", type, mEffectStep);
    if (type == RAVLO_EFFECT_SPEED_RAMP || type == RAVLO_EFFECT_REVERSE_SPEED_RAMP) {
        const bool reverse = type == RAVLO_EFFECT_REVERSE_SPEED_RAMP;
        const EffectStep* steps = reverse ? kReverseSpeedRampSteps : kSpeedRampSteps;
        const int64_t unitUs = reverse ? kReverseSpeedRampUnitUs : kSpeedRampUnitUs;
        const int64_t lengthUs = mEffectEndTimeUs - mEffectStartTimeUs;
        if (mEffectStep == kSpeedRampCycleEnd) {
            // The next cycle starts when this seek completes.
            seekToAsync(reverse ? mEffectEndTimeUs : mEffectStartTimeUs, false, RAVLO_SEEK_EXACT);
            ++mEffectGeneration;
            mEffectStep = 0;
            return;
        }
        if (mEffectStep < 0 || mEffectStep > kSpeedRampCycleEnd) {
            return;
        }
        if (steps[mEffectStep].range) {
            setPlaybackRangeAll(true, mEffectStartTimeUs, mEffectEndTimeUs);
        }
        if (reverse && mEffectStep == 0) {
            // Short ranges skip the first rows.
            if (lengthUs >= 2 * unitUs && lengthUs < 4 * unitUs) {
                mEffectStep = 1;
            } else if (lengthUs < 2 * unitUs) {
                mEffectStep = 2;
            }
        }
        const EffectStep& step = steps[mEffectStep];
        if (step.speed != 0.0f) {
            setEffectSpeed(step.speed);
        }
        int64_t delayUs = step.delayUs;
        if (delayUs < 0) {
            delayUs = lengthUs >= 4 * unitUs   ? lengthUs - 4 * unitUs
                      : lengthUs >= 2 * unitUs ? lengthUs - 2 * unitUs
                                               : 0;
        }
        sp<AMessage> msg = new AMessage(kWhatEffectEvent, this);
        msg->setInt64("generation", mEffectGeneration);
        msg->post(delayUs);
        ++mEffectStep;
        return;
    }

    if (type != RAVLO_EFFECT_BOUNCE) {
        return;
    }
    if (mEffectStep == kBounceRestartStep) {
        seekToAsync(mEffectStartTimeUs, false, RAVLO_SEEK_EXACT);
        ++mEffectGeneration;
        mEffectStep = 0;
        return;
    }
    const BounceStep* step = std::find_if(std::begin(kBounceSteps), std::end(kBounceSteps),
                                          [this](const BounceStep& row) { return row.step == mEffectStep; });
    if (step == std::end(kBounceSteps)) {
        return;
    }
    if (step->range == kBounceLoopRange) {
        setPlaybackRangeAll(true, mEffectStartTimeUs, mEffectStartTimeUs + kBounceLoopUs);
    } else if (step->range == kBounceEffectRange) {
        setPlaybackRangeAll(true, mEffectStartTimeUs, mEffectEndTimeUs);
    }
    if (step->speed != 0.0f) {
        setEffectSpeed(step->speed);
    }
    if (step->normalSpeedAfterUs > 0) {
        sp<AMessage> msg = new AMessage(kWhatEffectEvent, this);
        msg->setInt64("generation", mEffectGeneration);
        msg->post(step->normalSpeedAfterUs);
    }
    onSetPlaybackDirection(step->direction, false);
    mEffectStep = step->next;
}

void Ravlo::onEffectEvent(const sp<AMessage>& msg) {
    int64_t generation;
    CHECK(msg->findInt64("generation", &generation));
    if (generation != mEffectGeneration) {
        return;
    }
    switch (mEffectType) {
        case RAVLO_EFFECT_SPEED_RAMP:
        case RAVLO_EFFECT_REVERSE_SPEED_RAMP:
            // After the cycle's last row the range end restarts the cycle.
            if (mEffectStep != kSpeedRampCycleEnd) {
                applyEffectEvent(mEffectType);
            }
            break;
        case RAVLO_EFFECT_BOUNCE:
            setEffectSpeed(1.0f);
            break;
        default:
            applyEffectEvent(mEffectType);
            break;
    }
}

void Ravlo::setEffectSpeed(float speed) {
    onSetPlaybackSettings(AudioPlaybackRate(speed, 1.0f, AUDIO_TIMESTRETCH_STRETCH_DEFAULT,
                                            AUDIO_TIMESTRETCH_FALLBACK_DEFAULT));
}

void Ravlo::onSetPlaybackRange(const sp<AMessage>& msg) {
    int64_t startUs, endUs;
    CHECK(msg->findInt64("starttime", &startUs));
    CHECK(msg->findInt64("endtime", &endUs));
    ALOGI("onSetPlaybackRange startTimeUs %lld us (%.2f secs), endTimeUs %lld us (%.2f secs)", (long long)startUs,
          secs(startUs), (long long)endUs, secs(endUs));
    mPlaybackRangeStartUs = startUs;
    mPlaybackRangeEndUs = endUs;
    // An effect sets the renderers' ranges itself; the caller's range holds again once it ends.
    if (mEffectActive) {
        return;
    }
    setPlaybackRangeAll(!(startUs == -1 && endUs == -1), startUs, endUs);
    if (mVolumeFader != nullptr) {
        mVolumeFader->updatePlaybackRange(startUs, endUs);
    }
}

void Ravlo::setPlaybackRangeAll(bool enable, int64_t startUs, int64_t endUs) {
    for (const sp<RendererInfo>& record :
         {mAudioRendererInfo, mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
        if (record != nullptr) {
            // An end reached in an earlier range does not count for this one.
            record->mRangeEOS = false;
            record->mRenderer->setPlaybackRange(enable, startUs, endUs);
        }
    }
}

}  // namespace android
