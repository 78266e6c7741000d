// Ravlo: seeking. One seek is in flight at a time; its video half, then its audio half.
// Handlers: onSeekRequest (kWhatSeek), SeekAction::execute, onVideoSeekCompleted, onAudioSeekCompleted.
// Helpers: onSeek, selectTrack, isSmartSeekSupported, getSyncFrameTime, doSmartSeeking, queueSeekActions,
// queueAudioReinitSeek, pendingSeekMovesAudio, completeSeekAtOnce, startSeekAudioHalf, endSeek,
// onAudioGoneDuringSeek, dropSurfaceSeeks, nextSeekOpensNow, seekActionQueued, lastRenderTime.
// Fields: mSeekTypeInFlight, mSeekNeedNotify, mVideoSeekDone, mLastSeekType, mLastSeekTargetUs,
// mSmartSeekState, mNextSeekId, mSeekIdInFlight, mQueuedRequestSeekId, mSurfaceSeekId, mRunningSeekId.

#define LOG_TAG "Ravlo"

#include "ravlo/Ravlo.h"

#include <algorithm>
#include <cstring>

#include <foundation/ADebug.h>
#include <log/log.h>

#include <media/IMediaSource.h>

#include "interface/RavloWrapper.h"
#include "services/AVolumeFader.h"
#include "ravlo/RavloLog.h"
#include "renderer/Renderer.h"

namespace android {

using ravlo_log::secs;

void Ravlo::SeekAction::execute(Ravlo* player) {
    if (mAtVideoPosition) {
        const int64_t videoUs = player->lastRenderTime(false /* withAudio */);
        if (videoUs >= 0) {
            mSeekTimeUs = videoUs;
        }
    }
    player->mRunningSeekId = mSeekId;
    player->onSeek(mSeekTimeUs, mNeedNotify, mSeekType, mTrackType);
    player->mRunningSeekId = 0;
}

bool Ravlo::SeekAction::setParam(const char* name, int64_t value) {
    if (!strcmp(name, "seekTimeUs")) {
        mSeekTimeUs = value;
    }
    return true;
}

bool Ravlo::selectTrack(ravlo_seek_type type, bool* tracks) {
    tracks[kTrackVideo] = false;
    tracks[kTrackAudio] = false;
    mAudioSeekAtStart = false;
    const bool hasVideo = mPrimaryVideoRendererInfo != nullptr || mSecondaryVideoRendererInfo != nullptr;
    const bool hasAudio = mAudioRendererInfo != nullptr;
    switch (type) {
        case RAVLO_SEEK_VIDEO_FAST:
        case RAVLO_SEEK_SMART_VIDEO:
            tracks[kTrackVideo] = hasVideo;
            return true;
        case RAVLO_SEEK_EXACT:
        case RAVLO_SEEK_FAST:
            tracks[kTrackVideo] = hasVideo;
            tracks[kTrackAudio] = hasAudio;
            return true;
        case RAVLO_SEEK_PREVIOUS_FRAME:
        case RAVLO_SEEK_NEXT_FRAME:
            // Audio follows at the next start.
            tracks[kTrackVideo] = hasVideo;
            mAudioSeekAtStart = hasAudio;
            return true;
        case RAVLO_SEEK_AUDIO_RESYNC:
            tracks[kTrackAudio] = hasAudio;
            return true;
        default:
            return false;
    }
}

void Ravlo::onVideoSeekCompleted(const sp<RendererInfo>& info, int64_t actualSeekTimeUs) {
    info->mSeekCompleted = true;
    for (const sp<RendererInfo>& video : {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
        if (video != nullptr && !video->mSeekCompleted) {
            return;
        }
    }
    mVideoSeekDone = true;
    if (mPlaybackDirection == RAVLO_PLAYBACK_DIRECTION_FORWARD) {
        setDecoderBoost(false);
    }

    if (mAudioRendererInfo == nullptr) {
        endSeek(actualSeekTimeUs);
        if (mEffectActive) {
            applyEffectEvent(mEffectType);
        }
        return;
    }

    // The audio half of this seek goes where video arrived.
    startSeekAudioHalf(actualSeekTimeUs);
    if (!mAudioRendererInfo->mSeekCompleted) {
        return;  // the audio completion ends the seek
    }

    // The seek did not move audio.
    if (mSeekTypeInFlight != RAVLO_SEEK_VIDEO_FAST && !nextSeekOpensNow()) {
        setSyncBlockAll(false);
    }
    endSeek(actualSeekTimeUs);
    if (mEffectActive) {
        applyEffectEvent(mEffectType);
    }
}

void Ravlo::onAudioSeekCompleted(int64_t actualSeekTimeUs) {
    // A seek that runs next holds the renderers again at once: they stay held, so that nothing plays
    // from where this one left them in between (a backward picture at its start would end playback).
    if (!nextSeekOpensNow()) {
        mAudioRendererInfo->mRenderer->setSyncBlock(false);
        if (mAudioRendererInfo->mRendererState == RendererInfo::STATE_PAUSED_FOR_SEEK) {
            mAudioRendererInfo->mRenderer->start();
            mAudioRendererInfo->mRendererState = RendererInfo::STATE_STARTED;
        }
        for (const sp<Renderer>& video : videoRenderers()) {
            video->setSyncBlock(false);
        }
    }
    endSeek(actualSeekTimeUs);
    if (mEffectActive) {
        applyEffectEvent(mEffectType);
    }
}

void Ravlo::queueAudioReinitSeek(int64_t positionUs, bool regionUpdate, bool music) {
    positionUs = std::max<int64_t>(positionUs, 0);
    if (!regionUpdate && (mSeekTypeInFlight != RAVLO_SEEK_NONE || seekActionQueued())) {
        // A seek the caller (or a surface change, a loop) asked for moves the pipelines: the rebuild's
        // gives way to it. Only when that one leaves the new audio where it is does the audio follow.
        if (pendingSeekMovesAudio()) {
            ALOGI("the rebuilt audio path is sought by the seek under way");
            return;
        }
        queueSeekActions(positionUs, false /* needNotify */, RAVLO_SEEK_AUDIO_RESYNC, false /* video */,
                         true /* audio */);
        sp<SeekAction> follow = static_cast<SeekAction*>(mDeferredActions.rbegin()->get());
        follow->mAtVideoPosition = !music;  // music starts at its window, the own sound where the video is
        return;
    }

    // A region update re-times both pipelines, as does a rebuild in backward play; music set by the
    // caller starts at its own window while the video stays where it is.
    const bool moveVideo = mPrimaryVideoRendererInfo != nullptr &&
                           (regionUpdate || mPlaybackDirection == RAVLO_PLAYBACK_DIRECTION_BACKWARD);
    if (!moveVideo) {
        queueSeekActions(positionUs, false, RAVLO_SEEK_AUDIO_RESYNC, false, true, regionUpdate /* front */);
        return;
    }
    int64_t videoPositionUs = positionUs;
    if (music && !regionUpdate) {
        mPrimaryVideoRendererInfo->mRenderer->getLastRenderTime(&videoPositionUs);
        videoPositionUs = std::max<int64_t>(videoPositionUs, 0);
    }
    const int64_t id = queueSeekActions(videoPositionUs, false, RAVLO_SEEK_EXACT, true, true, regionUpdate);
    for (const sp<Action>& action : mDeferredActions) {
        SeekAction* seek = dynamic_cast<SeekAction*>(action.get());
        if (seek != nullptr && seek->mSeekId == id && seek->mTrackType == kTrackAudio) {
            seek->mSeekTimeUs = positionUs;
            seek->mFollowsVideo = !music;
        }
    }
}

bool Ravlo::pendingSeekMovesAudio() const {
    if (mSeekTypeInFlight != RAVLO_SEEK_NONE && mAudioRendererInfo != nullptr && !mAudioRendererInfo->mSeekCompleted) {
        return true;  // the audio half in flight runs on this renderer
    }
    for (const sp<Action>& action : mDeferredActions) {
        const SeekAction* seek = dynamic_cast<const SeekAction*>(action.get());
        if (seek != nullptr && seek->mTrackType == kTrackAudio) {
            return true;
        }
    }
    return false;
}

namespace {

// The frame type that tells the pipelines how to reach a seek's target; -1 for a type without one.
int32_t frameTypeFor(ravlo_seek_type type) {
    switch (type) {
        case RAVLO_SEEK_VIDEO_FAST:
        case RAVLO_SEEK_FAST:
            return RAVLO_FRAME_CLOSEST_SYNC;
        case RAVLO_SEEK_EXACT:
        case RAVLO_SEEK_AUDIO_RESYNC:
        case RAVLO_SEEK_SMART_VIDEO:
            return RAVLO_FRAME_EXACT;
        case RAVLO_SEEK_PREVIOUS_FRAME:
            return RAVLO_FRAME_PREVIOUS;
        case RAVLO_SEEK_NEXT_FRAME:
            return RAVLO_FRAME_NEXT;
        default:
            return -1;
    }
}

}  // namespace

void Ravlo::onSeekRequest(const sp<AMessage>& msg) {
    int64_t seekTimeUs;
    CHECK(msg->findInt64("seekTimeUs", &seekTimeUs));
    int32_t needNotifyValue, typeValue;
    CHECK(msg->findInt32("needNotify", &needNotifyValue));
    CHECK(msg->findInt32("seekType", &typeValue));
    bool needNotify = needNotifyValue != 0;
    ravlo_seek_type type = static_cast<ravlo_seek_type>(typeValue);

    // Smart shortcut: a small forward move that the video has already made or needs not make. Only
    // when nothing else moves the video, so that its last rendered time is where it stays.
    const bool hasVideo = mPrimaryVideoRendererInfo != nullptr || mSecondaryVideoRendererInfo != nullptr;
    if (hasVideo && isSmartSeekSupported() && mLastSeekTargetUs >= 1 && mSeekTypeInFlight == RAVLO_SEEK_NONE &&
        !seekActionQueued()) {
        const int64_t prevUs = mLastSeekTargetUs;
        ALOGI("Smart seek prevSeekTimeUs %lld us (%.2f secs), curSeekTimeUs %lld us (%.2f secs)", (long long)prevUs,
              secs(prevUs), (long long)seekTimeUs, secs(seekTimeUs));
        int64_t lastUs = 0;
        const sp<RendererInfo>& video =
                mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
        video->mRenderer->getLastRenderTime(&lastUs);
        const int64_t distanceUs = prevUs > seekTimeUs ? prevUs - seekTimeUs : seekTimeUs - prevUs;
        if (distanceUs <= 500000) {
            if (distanceUs <= 100000 && prevUs > seekTimeUs && mSmartSeekState == 1) {
                seekTimeUs = prevUs;
            }
            if (type == RAVLO_SEEK_EXACT || type == RAVLO_SEEK_FAST) {
                if (mLastSeekType == RAVLO_SEEK_SMART_VIDEO) {
                    // The video is where it should be: only the audio moves, to it.
                    type = RAVLO_SEEK_AUDIO_RESYNC;
                    seekTimeUs = lastUs;
                }
            } else if (type == RAVLO_SEEK_VIDEO_FAST) {
                type = RAVLO_SEEK_SMART_VIDEO;
                if (seekTimeUs == prevUs || (prevUs < seekTimeUs && seekTimeUs <= lastUs)) {
                    mLastSeekType = RAVLO_SEEK_SMART_VIDEO;
                    completeSeekAtOnce(needNotify, lastUs);
                    return;
                }
            }
        }
    }

    bool tracks[3];
    if (!selectTrack(type, tracks)) {
        ALOGI("failed to do Seek Action - there is no matching seek type");
        completeSeekAtOnce(needNotify, 0);
        return;
    }
    // A frame step moves the video; without video there is nothing for the audio to follow.
    if (!tracks[kTrackVideo]) {
        mAudioSeekAtStart = false;
    }
    if (!tracks[kTrackVideo] && !tracks[kTrackAudio]) {
        completeSeekAtOnce(needNotify, 0);
        return;
    }

    // A requested seek that is still waiting gives way to this one; its notification is kept.
    if (mQueuedRequestSeekId != 0) {
        bool dropped = false;
        for (auto it = mDeferredActions.begin(); it != mDeferredActions.end();) {
            SeekAction* seek = dynamic_cast<SeekAction*>(it->get());
            if (seek != nullptr && seek->mSeekId == mQueuedRequestSeekId) {
                needNotify = needNotify || seek->mNeedNotify;
                dropped = true;
                it = mDeferredActions.erase(it);
            } else {
                ++it;
            }
        }
        if (dropped) {
            ALOGI("onSeekRequest: a waiting seek gives way to seekTimeUs %lld us (%.2f secs)", (long long)seekTimeUs,
                  secs(seekTimeUs));
        }
    }
    mQueuedRequestSeekId =
            queueSeekActions(seekTimeUs, needNotify, type, tracks[kTrackVideo], tracks[kTrackAudio]);
    processDeferredActions();
}

void Ravlo::onSeek(int64_t seekTimeUs, bool needNotify, ravlo_seek_type seekType, int32_t trackType) {
    ALOGI("onSeek seekTimeUs %lld us (%.2f secs), needNotify(%d), trackType(%s), (%d)", (long long)seekTimeUs,
          secs(seekTimeUs), needNotify, trackType == kTrackAudio ? "audio" : "video", seekType);
    if (mRunningSeekId != 0 && mRunningSeekId == mQueuedRequestSeekId) {
        mQueuedRequestSeekId = 0;  // it runs: no longer coalesced
    }
    const bool hasVideo = mPrimaryVideoRendererInfo != nullptr || mSecondaryVideoRendererInfo != nullptr;
    const bool hasAudio = mAudioRendererInfo != nullptr;

    // A pipeline that went away since the seek was queued: nothing to move. A seek that would open
    // here is opened by its next action, or completes at once without one.
    if ((trackType == kTrackAudio && !hasAudio) || (trackType == kTrackVideo && !hasVideo) ||
        (trackType != kTrackAudio && trackType != kTrackVideo)) {
        ALOGW("onSeek: no %s pipeline to seek", trackType == kTrackAudio ? "audio" : "video");
        if (mSeekTypeInFlight == RAVLO_SEEK_NONE) {
            if (mRunningSeekId != 0 && seekActionQueued(mRunningSeekId)) {
                processDeferredActions();
            } else {
                completeSeekAtOnce(needNotify, 0);
            }
        }
        return;
    }

    if (trackType == kTrackAudio && mReplaceAudioPositionUs != -1) {
        ALOGI("onSeek mReplaceAudioPositionUs was set, change mReplaceAudioPositionUs (%lld) to seekTimeUs (%lld)",
              (long long)mReplaceAudioPositionUs, (long long)seekTimeUs);
        mReplaceAudioPositionUs = seekTimeUs;
    }

    // This action opens the seek; its audio half finds it in flight.
    if (mSeekTypeInFlight == RAVLO_SEEK_NONE) {
        mSeekNeedNotify = needNotify;
        mSeekTypeInFlight = seekType;
        mSeekIdInFlight = mRunningSeekId != 0 ? mRunningSeekId : mNextSeekId++;
        if (hasAudio) {
            for (const sp<Renderer>& video : videoRenderers()) {
                video->setSyncBlock(true);
            }
            if (mAudioRendererInfo->mRendererState == RendererInfo::STATE_STARTED) {
                mAudioRendererInfo->mRenderer->pause();
                mAudioRendererInfo->mRendererState = RendererInfo::STATE_PAUSED_FOR_SEEK;
            }
            if (hasVideo) {
                mAudioRendererInfo->mRenderer->setSyncBlock(true);
            }
        }
    }

    // A fast seek while playing backward runs forward; the next exact, fast or resync seek turns back.
    if (mTemporaryForward && mPlaybackDirection == RAVLO_PLAYBACK_DIRECTION_FORWARD) {
        if (seekType == RAVLO_SEEK_EXACT || seekType == RAVLO_SEEK_FAST || seekType == RAVLO_SEEK_AUDIO_RESYNC) {
            mPlaybackDirection = RAVLO_PLAYBACK_DIRECTION_BACKWARD;
            for (const sp<Renderer>& video : videoRenderers()) {
                video->setRendererMode(RAVLO_MODE_BACKWARD);
            }
            mTemporaryForward = false;
        }
    } else if (!mTemporaryForward && mPlaybackDirection == RAVLO_PLAYBACK_DIRECTION_BACKWARD) {
        if (seekType == RAVLO_SEEK_VIDEO_FAST || seekType == RAVLO_SEEK_SMART_VIDEO) {
            mPlaybackDirection = RAVLO_PLAYBACK_DIRECTION_FORWARD;
            for (const sp<Renderer>& video : videoRenderers()) {
                video->setRendererMode(RAVLO_MODE_FORWARD);
            }
            mTemporaryForward = true;
        }
    }
    int32_t frameType = frameTypeFor(seekType);

    if (mPlaybackDirection == RAVLO_PLAYBACK_DIRECTION_FORWARD) {
        if (isSmartSeekSupported()) {
            if (seekType == RAVLO_SEEK_AUDIO_RESYNC) {
                mSmartSeekState = 0;
                mLastSeekTargetUs = -1;
                mLastSeekType = RAVLO_SEEK_NONE;
            } else {
                // The decoder is already past the sync sample: decoding continues to the target.
                if (seekType == RAVLO_SEEK_SMART_VIDEO && doSmartSeeking(seekType, &seekTimeUs)) {
                    frameType = RAVLO_FRAME_CONTINUE;
                }
                mLastSeekTargetUs = seekTimeUs;
                mLastSeekType = seekType;
            }
        }
        setDecoderBoost(trackType == kTrackVideo &&
                        (frameType == RAVLO_FRAME_EXACT || frameType == RAVLO_FRAME_CONTINUE));
    }

    if (trackType == kTrackAudio) {
        if (mVideoAnchorsForAudio) {
            // The audio drives the clock again once it plays; it gives it back if it ends unheard.
            mVideoAnchorsForAudio = false;
            const sp<RendererInfo> video = mainVideoRecord();
            if (video != nullptr && !mAudioSilent) {
                video->mRenderer->setVideoAsAnchor(false);
            }
        }
        mAudioRendererInfo->mSeekCompleted = false;
        mAudioRendererInfo->mEOS = false;
        mAudioRendererInfo->mRangeEOS = false;
        mAudioRendererInfo->mRenderer->seekTo(seekTimeUs, static_cast<ravlo_frame_type>(frameType));
        if (mVolumeFader != nullptr) {
            mVolumeFader->flush();
        }
    } else {
        for (const sp<RendererInfo>& video : {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
            if (video == nullptr) {
                continue;
            }
            video->mSeekCompleted = false;
            video->mEOS = false;
            video->mRangeEOS = false;
            video->mRenderer->seekTo(seekTimeUs, static_cast<ravlo_frame_type>(frameType));
        }
        mVideoSeekDone = false;
    }
}

bool Ravlo::isSmartSeekSupported() const {
    if (mPlaybackDirection != RAVLO_PLAYBACK_DIRECTION_FORWARD) {
        return false;
    }
    if (mAudioRecordType != 0) {
        return mAvgSyncIntervalUs != -1 && mAvgSyncIntervalUs <= 1100000;
    }
    return mRecordingMode >= 0 && mRecordingMode <= 9 && ((0x381 >> mRecordingMode) & 1) != 0;
}

status_t Ravlo::getSyncFrameTime(bool, int64_t timeUs, int64_t* syncTimeUs, int mode) {
    IMediaSource::ReadOptions options;
    options.setSeekTo(timeUs, mode == 0   ? IMediaSource::ReadOptions::SEEK_PREVIOUS_SYNC
                              : mode == 1 ? IMediaSource::ReadOptions::SEEK_NEXT_SYNC
                                          : IMediaSource::ReadOptions::SEEK_CLOSEST_SYNC);
    status_t err = INVALID_OPERATION;
    for (const sp<TrackInfo>& track : mSources) {
        if (track->mTrackType == kTrackVideo && track->mTrackSelected && track->mTrackSource != nullptr) {
            err = track->mTrackSource->getSyncSampleTime(&options, syncTimeUs);
        }
    }
    return err;
}

bool Ravlo::doSmartSeeking(ravlo_seek_type /* type */, int64_t* timeUs) {
    int64_t syncTimeUs = -1;
    if (getSyncFrameTime(false, *timeUs, &syncTimeUs, 0) != OK) {
        ALOGE("doSmartSeeking fail");
        mSmartSeekState = 0;
        return false;
    }
    if (mLastSeekTargetUs < *timeUs) {
        mSmartSeekState = 1;
        return syncTimeUs <= mLastSeekTargetUs;
    }
    mSmartSeekState = 2;
    return false;
}

int64_t Ravlo::queueSeekActions(int64_t seekTimeUs, bool needNotify, ravlo_seek_type type, bool video, bool audio,
                                bool front) {
    const int64_t id = mNextSeekId++;
    List<sp<Action>> actions;
    for (int32_t track : {kTrackVideo, kTrackAudio}) {
        if (track == kTrackVideo ? video : audio) {
            sp<SeekAction> action = new SeekAction(seekTimeUs, needNotify, type, track);
            action->mSeekId = id;
            actions.push_back(action);
        }
    }
    if (front) {
        actions.splice(actions.end(), mDeferredActions);
        mDeferredActions.swap(actions);
    } else {
        mDeferredActions.splice(mDeferredActions.end(), actions);
    }
    return id;
}

void Ravlo::completeSeekAtOnce(bool needNotify, int64_t positionUs) {
    // Unlike notifyWrapperSeekCompleted, the seek in flight keeps its own notification.
    if (needNotify) {
        RavloWrapper* const wrapper = facade();
        if (wrapper != nullptr) {
            wrapper->notifySeekComplete(positionUs);
        }
    }
    processDeferredActions();
}

void Ravlo::startSeekAudioHalf(int64_t videoPositionUs) {
    if (mDeferredActions.empty()) {
        return;
    }
    sp<Action> front = *mDeferredActions.begin();
    SeekAction* seek = dynamic_cast<SeekAction*>(front.get());
    if (seek == nullptr || seek->mSeekId != mSeekIdInFlight || seek->mTrackType != kTrackAudio) {
        return;  // this seek moves no audio
    }
    if ((mSeekTypeInFlight == RAVLO_SEEK_EXACT || mSeekTypeInFlight == RAVLO_SEEK_FAST) && seek->mFollowsVideo) {
        seek->setParam("seekTimeUs", videoPositionUs);
    }
    mDeferredActions.erase(mDeferredActions.begin());
    front->execute(this);
}

void Ravlo::endSeek(int64_t actualSeekTimeUs) {
    const int64_t id = mSeekIdInFlight;
    mSeekTypeInFlight = RAVLO_SEEK_NONE;
    mSeekIdInFlight = 0;
    // An audio half that was never started (its pipeline went away) goes with its seek.
    for (auto it = mDeferredActions.begin(); id != 0 && it != mDeferredActions.end();) {
        SeekAction* seek = dynamic_cast<SeekAction*>(it->get());
        it = seek != nullptr && seek->mSeekId == id ? mDeferredActions.erase(it) : ++it;
    }
    if (mSeekNeedNotify) {
        notifyWrapperSeekCompleted(actualSeekTimeUs);  // runs the queue
    } else {
        processDeferredActions();
    }
}

void Ravlo::onAudioGoneDuringSeek() {
    // Only a seek whose video side is done waits for the audio; the video completion of any other one
    // finds no audio and ends it.
    if (mSeekTypeInFlight == RAVLO_SEEK_NONE || !mVideoSeekDone) {
        return;
    }
    ALOGW("onAudioGoneDuringSeek: the audio pipeline went away, the seek ends");
    for (const sp<Renderer>& video : videoRenderers()) {
        video->setSyncBlock(false);
    }
    endSeek(std::max<int64_t>(lastRenderTime(false /* withAudio */), 0));
}

void Ravlo::dropSurfaceSeeks() {
    const int64_t id = mSurfaceSeekId;
    mSurfaceSeekId = 0;
    for (auto it = mDeferredActions.begin(); id != 0 && it != mDeferredActions.end();) {
        SeekAction* seek = dynamic_cast<SeekAction*>(it->get());
        it = seek != nullptr && seek->mSeekId == id ? mDeferredActions.erase(it) : ++it;
    }
}

bool Ravlo::nextSeekOpensNow() const {
    if (!mInitialized || mRegionUpdateInProgress || mDeferredActions.empty()) {
        return false;
    }
    const SeekAction* seek = dynamic_cast<const SeekAction*>(mDeferredActions.begin()->get());
    if (seek == nullptr || seek->mSeekId == mSeekIdInFlight) {
        return false;
    }
    const bool hasVideo = mPrimaryVideoRendererInfo != nullptr || mSecondaryVideoRendererInfo != nullptr;
    return seek->mTrackType == kTrackVideo ? hasVideo : seek->mTrackType == kTrackAudio && mAudioRendererInfo != nullptr;
}

bool Ravlo::seekActionQueued(int64_t seekId) const {
    for (const sp<Action>& action : mDeferredActions) {
        const SeekAction* seek = dynamic_cast<const SeekAction*>(action.get());
        if (seek != nullptr && (seekId == 0 || seek->mSeekId == seekId)) {
            return true;
        }
    }
    return false;
}

int64_t Ravlo::lastRenderTime(bool withAudio) {
    int64_t timeUs = -1;
    for (const sp<RendererInfo>& record :
         {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo, withAudio ? mAudioRendererInfo : nullptr}) {
        if (record != nullptr && record->mRenderer != nullptr) {
            record->mRenderer->getLastRenderTime(&timeUs);
            break;
        }
    }
    return timeUs;
}

}  // namespace android
