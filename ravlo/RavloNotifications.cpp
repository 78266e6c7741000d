// Ravlo: the renderers' notifications and the reports to the facade.
// Handlers: onAudioNotify (kWhatAudioNotify), onVideoNotify (kWhatVideoNotify), and from them
// onRendererInitCompleted, onOffloadTearDown.
// Helpers: facade, notifyWrapper..., notifyListener, notifyPlaybackComplete, allVideoEnded, playbackEnded,
// anchorVideoIfClockIdle, setSyncBlockAll.
// Fields: mInitialized (every renderer reported 'intC'); each record's mRendererState, mEOS, mRangeEOS.

#define LOG_TAG "Ravlo"

#include "ravlo/Ravlo.h"

#include <algorithm>

#include <binder/Parcel.h>
#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <log/log.h>

#include <media/Utils.h>

#include "interface/RavloWrapper.h"
#include "services/AClock.h"
#include "ravlo/RavloLog.h"
#include "renderer/Renderer.h"

namespace android {

using ravlo_log::secs;

// Null once the facade is gone, so each caller tests the result and uses it only for the one call
// it makes.
RavloWrapper* Ravlo::facade() const {
    // Not promoted: a reference of the engine's would make this looper the last owner of a facade the
    // embedder let go during a report, and the player would be torn down here, after the embedder's
    // release returned. The facade's destructor waits for this looper instead, then clears the pointer.
    return mWrapper.unsafe_get();
}

// Carries both outcomes: OK with the track info, or an error with a null trackInfo, as
// onRendererInitCompleted() calls it.
void Ravlo::notifyWrapperInitCompleted(status_t err, const Parcel* trackInfo) {
    RavloWrapper* const wrapper = facade();
    if (wrapper != nullptr) {
        wrapper->notifyInitCompleted(err, trackInfo);
    }
}

void Ravlo::notifyWrapperSeekCompleted(int64_t actualSeekTimeUs) {
    // Cleared before the report and the deferred actions: a deferred seek that wants its own
    // report could set the flag again, and clearing it afterwards would lose that report.
    mSeekNeedNotify = false;
    RavloWrapper* const wrapper = facade();
    if (wrapper != nullptr) {
        wrapper->notifySeekComplete(actualSeekTimeUs);
    }
    // Runs with or without a facade, and only after the report, so that the finished seek is
    // announced before a waiting action starts.
    processDeferredActions();
}

void Ravlo::notifyWrapperRegionUpdated(int64_t updatePositionUs) {
    RavloWrapper* const wrapper = facade();
    if (wrapper != nullptr) {
        wrapper->notifyRegionUpdated(updatePositionUs);
    }
    // The position onOffloadTearDown() stored is used up by this report; -1 stands for no
    // position.
    mReplaceAudioPositionUs = -1;
}

void Ravlo::notifyWrapperDirectionComplete(ravlo_playback_direction direction) {
    RavloWrapper* const wrapper = facade();
    if (wrapper != nullptr) {
        wrapper->notifyDirectionComplete(direction);
    }
}

void Ravlo::notifyWrapperResetComplete() {
    RavloWrapper* const wrapper = facade();
    if (wrapper != nullptr) {
        wrapper->notifyResetComplete();
    }
}

void Ravlo::notifyWrapperSetSurfaceComplete(int index) {
    RavloWrapper* const wrapper = facade();
    if (wrapper != nullptr) {
        wrapper->notifySetSurfaceComplete(index);
    }
}

void Ravlo::notifyWrapperDuration(int64_t durationUs) {
    RavloWrapper* const wrapper = facade();
    if (wrapper != nullptr) {
        wrapper->notifyDuration(durationUs);
    }
}

void Ravlo::notifyListener(int msg, int ext1, int ext2, const Parcel* obj) {
    RavloWrapper* const wrapper = facade();
    if (wrapper != nullptr) {
        wrapper->notifyListener(msg, ext1, ext2, obj);
    }
}

void Ravlo::onAudioNotify(const sp<AMessage>& msg) {
    int32_t what, rendererId;
    CHECK(msg->findInt32("what", &what));
    CHECK(msg->findInt32("r-id", &rendererId));
    // A renderer the engine replaced or removed.
    if (mAudioRendererInfo == nullptr || mAudioRendererInfo->mRendererId != rendererId) {
        ALOGV("[ARNotify] renderer %d is not the audio renderer's: dropped", rendererId);
        return;
    }
    sp<RendererInfo> info = mAudioRendererInfo;

    switch (what) {
        case Renderer::kWhatInitCompleted:
            ALOGI("[ARNotify] kWhatInitCompleted");
            onRendererInitCompleted(info, msg);
            break;

        case Renderer::kWhatSeekCompleted: {
            ALOGI("[ARNotify] kWhatSeekCompleted");
            int64_t actualSeekTimeUs = -1;
            msg->findInt64("actualSeekTimeUs", &actualSeekTimeUs);
            info->mSeekCompleted = true;
            if (mVideoSeekDone) {
                onAudioSeekCompleted(actualSeekTimeUs);
            }
            break;
        }

        case Renderer::kWhatEOS: {
            ALOGI("[ARNotify] kWhatEOS");
            int32_t finalResult;
            CHECK(msg->findInt32("finalResult", &finalResult));
            info->mEOS = true;
            if (finalResult != ERROR_END_OF_STREAM) {
                ALOGE("[ARNotify] encountered an error (%d)", finalResult);
                notifyListener(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, finalResult, nullptr);
            }
            if (playbackEnded(false /* range */, false /* videoNotification */)) {
                notifyPlaybackComplete();
            } else {
                anchorVideoIfClockIdle();
            }
            break;
        }

        case Renderer::kWhatError: {
            int32_t finalResult = OK;
            if (!msg->findInt32("finalResult", &finalResult) || finalResult == OK) {
                finalResult = UNKNOWN_ERROR;
            }
            ALOGE("[ARNotify] kWhatError err (%d)", finalResult);
            notifyListener(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, finalResult, nullptr);
            break;
        }

        case Renderer::kWhatPlaybackRangeEOS:
            ALOGI("[ARNotify] kWhatPlaybackRangeEOS");
            info->mRangeEOS = true;
            if (playbackEnded(true /* range */, false /* videoNotification */)) {
                // Only a running effect steps on at a range end; otherwise it ends playback.
                if (mEffectActive && mEffectType != RAVLO_EFFECT_NONE) {
                    applyEffectEvent(mEffectType);
                } else {
                    notifyPlaybackComplete();
                }
            } else {
                anchorVideoIfClockIdle();
            }
            break;

        case Renderer::kWhatOffloadAudioTearDown:
            onOffloadTearDown(msg);
            break;

        default:
            break;
    }
}

void Ravlo::onVideoNotify(const sp<AMessage>& msg) {
    int32_t what, rendererId;
    CHECK(msg->findInt32("what", &what));
    CHECK(msg->findInt32("r-id", &rendererId));
    const char* name = nullptr;
    sp<RendererInfo> info = findVideoRecord(rendererId, &name);
    if (info == nullptr) {
        ALOGW("[VRNotify] renderer_id is not matched");
        return;
    }

    switch (what) {
        case Renderer::kWhatInitCompleted: {
            ALOGI("[%s][VRNotify] kWhatInitCompleted", name);
            onRendererInitCompleted(info, msg);
            break;
        }

        case Renderer::kWhatSeekCompleted: {
            ALOGI("[%s][VRNotify] kWhatSeekCompleted", name);
            int64_t actualSeekTimeUs = -1;
            msg->findInt64("actualSeekTimeUs", &actualSeekTimeUs);
            onVideoSeekCompleted(info, actualSeekTimeUs);
            break;
        }

        case Renderer::kWhatEOS: {
            ALOGI("[%s][VRNotify] kWhatEOS", name);
            int32_t finalResult;
            CHECK(msg->findInt32("finalResult", &finalResult));
            // A step past the last frame shows nothing: it ends here.
            if (mSeekTypeInFlight == RAVLO_SEEK_NEXT_FRAME && !info->mSeekCompleted) {
                onVideoSeekCompleted(info, std::max<int64_t>(lastRenderTime(false /* withAudio */), 0));
            }
            info->mEOS = true;
            if (finalResult != ERROR_END_OF_STREAM) {
                ALOGE("[%s][VRNotify] kWhatEOS encountered an error (%d)", name, finalResult);
                notifyListener(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, finalResult, nullptr);
            }
            if (playbackEnded(false /* range */, true /* videoNotification */)) {
                notifyPlaybackComplete();
            }
            break;
        }

        case Renderer::kWhatError: {
            int32_t finalResult = OK;
            if (!msg->findInt32("finalResult", &finalResult) || finalResult == OK) {
                finalResult = UNKNOWN_ERROR;
            }
            ALOGE("[%s][VRNotify] kWhatError err (%d)", name, finalResult);
            notifyListener(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, finalResult, nullptr);
            break;
        }

        case Renderer::kWhatPlaybackRangeEOS:
            ALOGI("[%s][VRNotify] kWhatPlaybackRangeEOS", name);
            info->mRangeEOS = true;
            if (playbackEnded(true /* range */, true /* videoNotification */)) {
                switch (mEffectActive ? mEffectType : RAVLO_EFFECT_NONE) {
                    case RAVLO_EFFECT_SPEED_RAMP:
                    case RAVLO_EFFECT_REVERSE_SPEED_RAMP:
                        mEffectStep = 3;
                        applyEffectEvent(mEffectType);
                        break;
                    case RAVLO_EFFECT_BOUNCE:
                        applyEffectEvent(mEffectType);
                        break;
                    default:
                        notifyPlaybackComplete();
                        break;
                }
            }
            break;

        case Renderer::kWhatSetVideoSurfaceCompleted: {
            ALOGI("[%s][VRNotify] kWhatSetVideoSurfaceCompleted", name);
            int32_t err = OK;
            msg->findInt32("err", &err);
            if (err == OK) {
                processDeferredActions();
                break;
            }
            dropSurfaceSeeks();
            processDeferredActions();
            break;
        }

        case Renderer::kWhatSetRendererModeCompleted:
            onRendererModeCompleted(info);
            break;

        case Renderer::kWhatVideoRenderingStarted:
            ALOGI("[%s][VRNotify] kWhatVideoRenderingStarted", name);
            notifyListener(MEDIA_INFO, MEDIA_INFO_RENDERING_START, 0, nullptr);
            if (mPlaybackDirection == RAVLO_PLAYBACK_DIRECTION_FORWARD) {
                setDecoderBoost(false);
            }
            break;

        default:
            break;
    }
}

void Ravlo::onRendererInitCompleted(const sp<RendererInfo>& info, const sp<AMessage>& msg) {
    int32_t err = OK;
    CHECK(msg->findInt32("err", &err));
    if (err == OK && !mInitialized) {
        info->mRendererState = RendererInfo::STATE_INIT_COMPLETED;
        bool all = true;
        for (const sp<RendererInfo>& record :
             {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo, mAudioRendererInfo}) {
            all = all && (record == nullptr || record->mRendererState == RendererInfo::STATE_INIT_COMPLETED);
        }
        if (all) {
            mInitialized = true;
            setMediaMonitorInfo();
            Parcel trackInfo;
            writeTrackInfo(&trackInfo);
            notifyWrapperInitCompleted(OK, &trackInfo);
        }
    } else if (err != OK && !mInitialized) {
        notifyWrapperInitCompleted(err, nullptr);
    } else if (err != OK) {
        // A renderer built later, as for a rebuilt audio path.
        notifyListener(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, err, nullptr);
    }

    if (info == mAudioRendererInfo) {
        if (mAudioReinitPending) {
            onAudioReinitCompleted();
        }
    } else {
        if (mPlaybackRangeStartUs >= 0 && mPlaybackRangeEndUs >= 0) {
            for (const sp<Renderer>& video : videoRenderers()) {
                video->setPlaybackRange(true, mPlaybackRangeStartUs, mPlaybackRangeEndUs);
            }
        }
        sp<AMessage> inputFormat;
        msg->findMessage("input-format", &inputFormat);
        updateVideoSize(inputFormat, nullptr);
    }
    processDeferredActions();
}

bool Ravlo::allVideoEnded(bool range) const {
    for (const sp<RendererInfo>& video : {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
        if (video != nullptr && !(range ? video->mRangeEOS : video->mEOS)) {
            return false;
        }
    }
    return true;
}

void Ravlo::anchorVideoIfClockIdle() {
    // Audio that ended without anchoring the clock (its sound never decoded, or none of it lay ahead)
    // would leave the picture waiting for a clock that never runs: the video drives it, as without
    // audio, until the audio is sought again.
    const sp<RendererInfo> video = mainVideoRecord();
    int64_t mediaUs = -1;
    if (video == nullptr || !mBGMInfoList.empty() || mAudioSilent || mEngineClock == nullptr ||
        mEngineClock->getMediaTime(ALooper::GetNowUs(), &mediaUs, false) == OK) {
        return;
    }
    ALOGW("[ARNotify] the audio ended without anchoring the clock: the video drives it");
    mVideoAnchorsForAudio = true;
    video->mRenderer->setVideoAsAnchor(true);
}

bool Ravlo::playbackEnded(bool range, bool videoNotification) const {
    if (!allVideoEnded(range)) {
        return false;
    }
    // An audio notification waits only for video; background music's end is not waited for.
    if (!videoNotification || mAudioRendererInfo == nullptr || !mBGMInfoList.empty() || mAudioSilent) {
        return true;
    }
    return range ? mAudioRendererInfo->mRangeEOS : mAudioRendererInfo->mEOS;
}

void Ravlo::notifyPlaybackComplete() { notifyListener(MEDIA_PLAYBACK_COMPLETE, mPlaybackDirection, 0, nullptr); }

void Ravlo::setSyncBlockAll(bool block) {
    for (const sp<RendererInfo>& record : {mAudioRendererInfo, mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
        if (record != nullptr) {
            record->mRenderer->setSyncBlock(block);
        }
    }
}

void Ravlo::onOffloadTearDown(const sp<AMessage>& msg) {
    int32_t reason;
    CHECK(msg->findInt32("reason", &reason));
    int64_t positionUs = -1;
    msg->findInt64("positionUs", &positionUs);
    const int32_t previousState = mAudioRendererInfo->mRendererState;
    if (reason == Renderer::kDueToTimeout) {
        ALOGI("[ARNotify] offload tear down audio with reason kDueToTimeout, positionUs %lld us (%.2f secs)",
              (long long)positionUs, secs(positionUs));
    } else {
        ALOGI("[ARNotify] offload tear down audio with reason kDueToError, positionUs %lld us (%.2f secs)",
              (long long)positionUs, secs(positionUs));
    }
    // Whatever the reason, the offload renderer is taken down completely: unregistered, its looper
    // stopped, renderer and record released.
    clearRenderer(&mAudioRendererInfo);
    // A seek waiting for that renderer's audio half ends now; the rebuilt path is sought on its own.
    onAudioGoneDuringSeek();

    // Rebuilt as PCM audio.
    for (const sp<TrackInfo>& track : mSources) {
        if (track->mTrackType != kTrackAudio || !track->mTrackSelected) {
            continue;
        }
        sp<AMessage> format;
        if (track->mTrackMeta == nullptr || convertMetaDataToMessage(track->mTrackMeta, &format) != OK) {
            continue;
        }
        if (setupAudio(track->mTrackSource, format) == OK) {
            mAudioReinitPending = true;
            mAudioRendererInfo->mRendererState = previousState == RendererInfo::STATE_PAUSED
                                                         ? RendererInfo::STATE_PAUSED
                                                         : RendererInfo::STATE_STARTED;
            mReplaceAudioPositionUs = positionUs;
        } else {
            ALOGE("[ARNotify] offload tear down: the audio path could not be rebuilt, playing on without audio");
        }
        return;
    }
    ALOGE("[ARNotify] offload tear down: no audio track to rebuild, playing on without audio");
}

}  // namespace android
