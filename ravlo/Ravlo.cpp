#define LOG_TAG "Ravlo"

#include "ravlo/Ravlo.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <binder/Parcel.h>
#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <foundation/MediaCodecBuffer.h>
#include <log/log.h>

#include <audio/AudioPlaybackRate.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>
#include <gui/VideoFrame.h>
#include <media/DataSource.h>
#include <media/FileSource.h>
#include <media/IMediaExtractor.h>
#include <media/IMediaSource.h>
#include <media/MetaData.h>
#include <monitor/MediaMonitor.h>

#include "interface/RavloWrapper.h"
#include "ravlo/AClock.h"
#include "ravlo/ARegionInfo.h"
#include "ravlo/AVolumeFader.h"
#include "ravlo/AudioOutput.h"
#include "renderer/Renderer.h"

namespace android {

// The renderers and the fader are implemented apart from the engine, which links without them. Calls
// into them skip the sanitizer's dynamic-type check, which needs their type information.
#define RAVLO_CALLS_PIPELINES __attribute__((no_sanitize("vptr")))

namespace {

double secs(int64_t us) { return us / 1E6; }

// Handlers of features not built yet answer this.
status_t notBuilt(const char* handler) {
    ALOGE("%s: not supported yet", handler);
    return INVALID_OPERATION;
}

}  // namespace

// --- Records.

Ravlo::RendererInfo::~RendererInfo() {
    mRenderer.clear();
    mRendererLooper.clear();
}

Ravlo::TrackInfo::~TrackInfo() {
    mTrackMeta.clear();
    mTrackSource.clear();
}

Ravlo::BGMInfo::~BGMInfo() {
    mFormat.clear();
    mSource.clear();
    mDataSource.clear();
}

void Ravlo::SeekAction::execute(Ravlo* player) { player->onSeek(mSeekTimeUs, mNeedNotify, mSeekType, mTrackType); }

bool Ravlo::SeekAction::setParam(const char* name, int64_t value) {
    if (!strcmp(name, "seekTimeUs")) {
        mSeekTimeUs = value;
    }
    return true;
}

Ravlo::SetSurfaceAction::SetSurfaceAction(const sp<Surface>& surface) : mSurface(surface) {}

Ravlo::SetSurfaceAction::~SetSurfaceAction() {}

void Ravlo::SetSurfaceAction::execute(Ravlo* player) { player->onSetVideoSurface(mSurface); }

// --- Construction.

Ravlo::Ravlo(int32_t pid) : mPid(pid) { clearInternalParameter(); }

Ravlo::~Ravlo() {
    if (mMediaMonitor != nullptr) {
        mMediaMonitor->updateStatus(4);
    }
    if (mMetadataFd >= 0) {
        close(mMetadataFd);
        mMetadataFd = -1;
    }
}

// --- Public operations.

status_t Ravlo::init(int fd, int64_t offset, int64_t length) {
    // The file source owns its duplicate, also when it fails.
    sp<DataSource> source = new FileSource(dup(fd), offset, length);
    const status_t err = source->initCheck();
    if (err != OK) {
        ALOGW("failed to FileSource initCheck err(%d)", err);
        mDataSource = nullptr;
        return err;
    }
    mDataSource = source;
    if (mMetadataFd >= 0) {
        close(mMetadataFd);
    }
    mMetadataFd = dup(fd);
    return (new AMessage(kWhatInit, this))->post();
}

void Ravlo::setWrapper(const wp<RavloWrapper>& wrapper) { mWrapper = wrapper; }

status_t Ravlo::setAudioSink(const sp<AudioOutput>& sink) {
    sp<AMessage> msg = new AMessage(kWhatSetAudioSink, this);
    msg->setObject("sink", sink);
    return msg->post();
}

status_t Ravlo::setVideoSurfaceTextureAsync(const sp<IGraphicBufferProducer>& bufferProducer, int index) {
    sp<AMessage> msg = new AMessage(kWhatSetVideoSurface, this);
    sp<Surface> surface;
    if (bufferProducer != nullptr) {
        surface = new Surface(bufferProducer, true /* controlledByApp */);
    }
    msg->setObject("surface", surface);
    msg->setInt32("index", index);
    return msg->post();
}

status_t Ravlo::setVideoScalingMode(int /* mode */) { return notBuilt("setVideoScalingMode"); }

status_t Ravlo::start() {
    (new AMessage(kWhatStart, this))->post();
    return OK;
}

status_t Ravlo::pause() {
    (new AMessage(kWhatPause, this))->post();
    return OK;
}

status_t Ravlo::resetAsync() {
    (new AMessage(kWhatReset, this))->post();
    return OK;
}

status_t Ravlo::seekToAsync(int64_t seekTimeUs, bool needNotify, ravlo_seek_type seekType) {
    ALOGI("seekToAsync seekTimeUs %lld us (%.2f secs), needNotify (%d), seekType (%d)", (long long)seekTimeUs,
          secs(seekTimeUs), needNotify, seekType);
    sp<AMessage> msg = new AMessage(kWhatSeek, this);
    msg->setInt64("seekTimeUs", seekTimeUs);
    msg->setInt32("needNotify", needNotify ? 1 : 0);
    msg->setInt32("seekType", seekType);
    return msg->post();
}

status_t Ravlo::updateRegionKVFData(int64_t updatePositionUs, const char* text) {
    ALOGI("updateRegionKVFData updatePositionUs = %lld", (long long)updatePositionUs);
    sp<AMessage> msg = new AMessage(kWhatUpdateRegionKVFData, this);
    msg->setString("kvfdata", text != nullptr ? text : "");
    msg->setInt64("updatePositionUs", updatePositionUs);
    msg->post();
    return OK;
}

VideoFrame* Ravlo::getCurrentFrame(size_t /* index */) {
    sp<AMessage> response;
    if ((new AMessage(kWhatGetCurrentFrame, this))->postAndAwaitResponse(&response) != OK || response == nullptr) {
        ALOGW("getCurrentFrame() - can't recieve reponse message ");
        return nullptr;
    }
    sp<AMessage> capture;
    if (!response->findMessage("capture", &capture) || capture == nullptr) {
        ALOGE("getCurrentFrame - can't find capture message");
        return nullptr;
    }
    int32_t err;
    if (capture->findInt32("err", &err) && err != OK) {
        ALOGE("getCurrentFrame err (%d)", err);
        return nullptr;
    }
    sp<RefBase> obj;
    if (!capture->findObject("buffer", &obj) || obj == nullptr) {
        ALOGE("getCurrentFrame - can't find extracted video buffer");
        return nullptr;
    }
    sp<MediaCodecBuffer> buffer = static_cast<MediaCodecBuffer*>(obj.get());
    int32_t cropWidth, cropHeight, rotation;
    CHECK(buffer->meta()->findInt32("cropWidth", &cropWidth));
    CHECK(buffer->meta()->findInt32("cropheight", &cropHeight));
    CHECK(buffer->meta()->findInt32("rotation", &rotation));

    const uint64_t rowBytes = static_cast<uint64_t>(cropWidth) * 4;
    const uint64_t size = rowBytes * static_cast<uint64_t>(cropHeight);
    if (cropWidth <= 0 || cropHeight <= 0 || size > std::numeric_limits<uint32_t>::max() || buffer->size() < size) {
        ALOGE("getCurrentFrame - frame %dx%d does not fit its buffer of %zu bytes", cropWidth, cropHeight,
              buffer->size());
        return nullptr;
    }
    VideoFrame* frame = new VideoFrame;
    frame->mWidth = cropWidth;
    frame->mHeight = cropHeight;
    frame->mDisplayWidth = cropWidth;
    frame->mDisplayHeight = cropHeight;
    frame->mRotationAngle = rotation;
    frame->mBytesPerPixel = 4;
    frame->mRowBytes = static_cast<uint32_t>(rowBytes);
    frame->mSize = static_cast<uint32_t>(size);
    frame->mIccSize = 0;
    frame->mData = new uint8_t[size];
    memcpy(frame->mData, buffer->data(), size);
    return frame;
}

status_t Ravlo::setVideoZoom(int /* index */, int left, int top, int right, int bottom) {
    if (left < 0 || top < 0 || right < 0 || bottom < 0) {
        return INVALID_OPERATION;
    }
    sp<AMessage> msg = new AMessage(kWhatSetVideoZoom, this);
    msg->setInt32("left", left);
    msg->setInt32("right", right);
    msg->setInt32("top", top);
    msg->setInt32("bottom", bottom);
    msg->post();
    return OK;
}

status_t Ravlo::setPlaybackSettings(const AudioPlaybackRate& rate) {
    if (std::isnan(rate.mSpeed) || std::isnan(rate.mPitch) || rate.mSpeed > 20.0f ||
        (rate.mSpeed != 0.0f && rate.mSpeed < 0.01f) || rate.mPitch < 0.01f || rate.mPitch > 20.0f) {
        return BAD_VALUE;
    }
    sp<AMessage> msg = new AMessage(kWhatSetPlaybackSettings, this);
    writeToAMessage(msg, rate);
    sp<AMessage> response;
    status_t err = msg->postAndAwaitResponse(&response);
    if (err != OK) {
        return err;
    }
    CHECK(response->findInt32("err", &err));
    return err;
}

status_t Ravlo::getPlaybackSettings(AudioPlaybackRate* rate) {
    if (rate == nullptr) {
        return BAD_VALUE;
    }
    sp<AMessage> response;
    status_t err = (new AMessage(kWhatGetPlaybackSettings, this))->postAndAwaitResponse(&response);
    if (err != OK) {
        return err;
    }
    CHECK(response->findInt32("err", &err));
    if (err == OK) {
        *rate = AudioPlaybackRate();
        response->findFloat("speed", &rate->mSpeed);
    }
    return err;
}

status_t Ravlo::setPlaybackEffect(ravlo_effect_type type, int64_t startTimeUs) {
    sp<AMessage> msg = new AMessage(kWhatSetPlaybackEffect, this);
    msg->setInt32("effecttype", type);
    msg->setInt64("startTimeUs", startTimeUs);
    sp<AMessage> response;
    status_t err = msg->postAndAwaitResponse(&response);
    if (err != OK) {
        return err;
    }
    CHECK(response->findInt32("err", &err));
    return err;
}

status_t Ravlo::setLooping(bool looping) {
    sp<AMessage> msg = new AMessage(kWhatSetLooping, this);
    msg->setInt32("looping", looping ? 1 : 0);
    msg->post();
    return OK;
}

status_t Ravlo::setPlaybackDirection(ravlo_playback_direction direction, bool needNotify) {
    sp<AMessage> msg = new AMessage(kWhatSetPlaybackDirection, this);
    msg->setInt32("direction", direction);
    msg->setInt32("needNotify", needNotify ? 1 : 0);
    msg->post();
    return OK;
}

status_t Ravlo::setParameter(int /* key */, const Parcel& /* request */) { return notBuilt("setParameter"); }

status_t Ravlo::getParameter(int /* key */, Parcel* /* reply */) { return notBuilt("getParameter"); }

status_t Ravlo::setPlaybackRange(int64_t startUs, int64_t endUs) {
    sp<AMessage> msg = new AMessage(kWhatSetPlaybackRange, this);
    msg->setInt64("starttime", startUs);
    msg->setInt64("endtime", endUs);
    return msg->post();
}

status_t Ravlo::setBackgroundMusic(const Parcel& /* list */) { return notBuilt("setBackgroundMusic"); }

status_t Ravlo::getCurrentPosition(int64_t* positionUs) {
    if (positionUs == nullptr) {
        return BAD_VALUE;
    }
    sp<AClock> clock;
    {
        Mutex::Autolock l(mClockLock);
        clock = mEngineClock;
    }
    if (clock == nullptr) {
        *positionUs = -1;
        return UNKNOWN_ERROR;
    }
    return clock->getMediaTime(ALooper::GetNowUs(), positionUs, false /* allowPastMaxTime */);
}

void Ravlo::clearDeferredActions() { mDeferredActions.clear(); }

// --- Dispatch.

void Ravlo::onMessageReceived(const sp<AMessage>& msg) {
    std::function<bool(const sp<AMessage>&)> hook;
    {
        Mutex::Autolock l(mMessageHookLock);
        hook = mMessageHook;
    }
    if (hook && hook(msg)) {
        return;
    }

    switch (msg->what()) {
        case kWhatInit:
            onInit();
            break;

        case kWhatSetVideoSurface:
            onSetVideoSurfaceMessage(msg);
            break;

        case kWhatSetAudioSink:
            onSetAudioSink(msg);
            break;

        case kWhatStart:
            onStart();
            break;

        case kWhatPause:
            onPause();
            break;

        case kWhatSeek:
            onSeekRequest(msg);
            break;

        case kWhatUpdateRegionKVFData:
            onRegionUpdateRequest(msg);
            break;

        case kWhatReset:
            setDecoderBoost(false);
            onReset();
            break;

        case kWhatGetCurrentFrame: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            sp<AMessage> capture;
            onGetCurrentFrame(&capture);
            sp<AMessage> response = new AMessage;
            response->setMessage("capture", capture);
            response->postReply(replyID);
            break;
        }

        case kWhatSetVideoZoom:
            onSetVideoZoom(msg);
            break;

        case kWhatSetPlaybackSettings: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            AudioPlaybackRate rate;
            readFromAMessage(msg, &rate);
            sp<AMessage> response = new AMessage;
            response->setInt32("err", onSetPlaybackSettings(rate));
            response->postReply(replyID);
            break;
        }

        case kWhatGetPlaybackSettings: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            AudioPlaybackRate rate;
            const status_t err = onGetPlaybackSettings(&rate);
            sp<AMessage> response = new AMessage;
            if (err == OK) {
                writeToAMessage(response, rate);
            }
            response->setInt32("err", err);
            response->postReply(replyID);
            break;
        }

        case kWhatSetPlaybackEffect: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            int32_t type;
            CHECK(msg->findInt32("effecttype", &type));
            int64_t startTimeUs;
            CHECK(msg->findInt64("startTimeUs", &startTimeUs));
            sp<AMessage> response = new AMessage;
            response->setInt32("err", onSetPlaybackEffect(static_cast<ravlo_effect_type>(type), startTimeUs));
            response->postReply(replyID);
            break;
        }

        case kWhatAudioNotify:
            onAudioNotify(msg);
            break;

        case kWhatVideoNotify:
            onVideoNotify(msg);
            break;

        case kWhatSetLooping: {
            int32_t looping;
            CHECK(msg->findInt32("looping", &looping));
            mLooping = looping;
            break;
        }

        case kWhatSetPlaybackDirection: {
            int32_t direction;
            CHECK(msg->findInt32("direction", &direction));
            int32_t needNotify = 0;
            msg->findInt32("needNotify", &needNotify);
            onSetPlaybackDirection(static_cast<ravlo_playback_direction>(direction), needNotify != 0);
            break;
        }

        case kWhatSetHDRIndicator:
            onSetHDRIndicator(msg);
            break;

        case kWhatSetHDREnable:
            onSetHDREnable(msg);
            break;

        case kWhatEffectEvent:
            onEffectEvent(msg);
            break;

        case kWhatSetDisableAudio:
            onSetDisableAudio(msg);
            break;

        case kWhatSetHovering:
            onSetHovering(msg);
            break;

        case kWhatSetPlaybackRange:
            onSetPlaybackRange(msg);
            break;

        case kWhatSetBGM:
            onSetBGM(msg);
            break;

        default:
            ALOGE("onMessageReceived unhandled message %d", msg->what());
            TRESPASS();
    }
}

// --- Lifecycle.

void Ravlo::onInit() {
    status_t err = createMpeg4Extractor();
    if (err == OK) {
        err = preparePlayback();
    }
    // On success the initialisation completes when every renderer has reported.
    if (err != OK) {
        notifyWrapperInitCompleted(err, nullptr);
    }
}

RAVLO_CALLS_PIPELINES void Ravlo::onStart() {
    ALOGI("onStart");
    if (!mInitialized) {
        mPendingPlayState = 2;
        return;
    }

    if (mAudioSeekAtStart) {
        int64_t lastRenderTimeUs = -1;
        const sp<RendererInfo>& video =
                mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
        if (video != nullptr) {
            video->mRenderer->getLastRenderTime(&lastRenderTimeUs);
        }
        onSeek(lastRenderTimeUs, false /* needNotify */, RAVLO_SEEK_AUDIO_RESYNC, kTrackAudio);
        mAudioSeekAtStart = false;
    }

    if (mMediaMonitor != nullptr) {
        sp<RendererInfo> first = mAudioRendererInfo;
        if (first == nullptr) {
            first = mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
        }
        if (first != nullptr) {
            // 1: first start, 3: resume.
            mMediaMonitor->updateStatus(first->mRendererState == RendererInfo::STATE_INIT_COMPLETED ? 1 : 3);
        }
    }

    if (mAudioRendererInfo != nullptr) {
        mAudioRendererInfo->mRenderer->start();
        mAudioRendererInfo->mRendererState = RendererInfo::STATE_STARTED;
        if (mVolumeFader != nullptr) {
            mVolumeFader->start();
        }
    }
    for (const sp<RendererInfo>& video : {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
        if (video == nullptr) {
            continue;
        }
        video->mRenderer->start();
        if (mHovering == 1 && mEngineClock != nullptr) {
            mEngineClock->setPlaybackRate(0.6f);
        }
        video->mRendererState = RendererInfo::STATE_STARTED;
    }
}

RAVLO_CALLS_PIPELINES void Ravlo::onPause() {
    if (!mInitialized) {
        mPendingPlayState = 3;
        return;
    }

    if (mAudioRendererInfo != nullptr && mAudioRendererInfo->mRendererState != RendererInfo::STATE_PAUSED) {
        mAudioRendererInfo->mRenderer->pause();
        mAudioRendererInfo->mRendererState = RendererInfo::STATE_PAUSED;
        if (mVolumeFader != nullptr) {
            mVolumeFader->pause();
        }
    }
    for (const sp<RendererInfo>& video : {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
        if (video != nullptr && video->mRendererState != RendererInfo::STATE_PAUSED) {
            video->mRenderer->pause();
            video->mRendererState = RendererInfo::STATE_PAUSED;
        }
    }

    if (mMediaMonitor != nullptr) {
        mMediaMonitor->updateStatus(2);
    }
}

void Ravlo::onReset() {
    ALOGI("onReset");
    if (mMediaMonitor != nullptr) {
        mMediaMonitor->updateStatus(4);
    }
    clearAudio();
    clearVideo();
    clearInternalParameter();
    completeDeferredActionsForReset();
    notifyWrapperResetComplete();
    ALOGI("onReset out");
}

void Ravlo::onSetVideoSurfaceMessage(const sp<AMessage>& msg) {
    sp<RefBase> obj;
    CHECK(msg->findObject("surface", &obj));
    sp<Surface> surface = static_cast<Surface*>(obj.get());
    if (mInitialized) {
        onQueueSurfaceChange(surface);
        return;
    }
    // Before initialisation the surface only decides whether a video pipeline is built.
    storeSurface(surface);
    notifyWrapperSetSurfaceComplete(0);
}

void Ravlo::onSetAudioSink(const sp<AMessage>& msg) {
    sp<RefBase> obj;
    CHECK(msg->findObject("sink", &obj));
    mEngineAudioSink = static_cast<AudioOutput*>(obj.get());
}

// --- Teardown.

void Ravlo::clearInternalParameter() {
    mAudioRecordType = 0;
    mRecordingMode = 0;
    mSeekTypeInFlight = RAVLO_SEEK_NONE;
    {
        Mutex::Autolock l(mSurfaceLock);
        mVideoScalingMode = 1;
    }
    mInitialized = false;
    mDisableAudio = false;
    mHovering = 0;
    mVideoFrameRate = -1;
    mVideoRendererIdCounter = 0;
    mAudioRendererIdCounter = 0;
    mVideoSeekDone = true;
    mOrvaneRecording = false;
    mAvgSyncIntervalUs = -1;
    mDurationUs = -1;
    mAudioSeekAtStart = false;
    mSeekNeedNotify = false;
    mPlaybackDirection = RAVLO_PLAYBACK_DIRECTION_FORWARD;
    mPlaybackSpeed = 1.0f;
    mKVFMode = 0;
    mDirectionNeedNotify = false;
    mEffectType = RAVLO_EFFECT_NONE;
    mEffectActive = false;
    mTemporaryForward = false;
    mPlaybackRangeStartUs = -1;
    mPlaybackRangeEndUs = -1;
    mEffectStartTimeUs = -1;
    mEffectEndTimeUs = -1;
    mLooping = 0;
    mAudioRendererInfo.clear();
    mPrimaryVideoRendererInfo.clear();
    mSecondaryVideoRendererInfo.clear();
    mMediaMonitor.clear();
    mRegionInfo.clear();
    setClock(nullptr);
    mHDRIndicator.clear();
    mAudioReinitPending = false;
    mRegionUpdateInProgress = false;
    mEffectStep = 0;
    mForceNormalSpeed = false;
    mHDROffRequest = -1;
    mReplaceAudioPositionUs = -1;
    mEffectGeneration = 0;
    mPendingPlayState = 0;
    if (mMetadataFd >= 0) {
        close(mMetadataFd);
    }
    mMetadataFd = -1;
    mLastSeekTargetUs = -1;
    mSmartSeekState = 0;
    mDecoderBoostEnabled = false;
    mLastSeekType = RAVLO_SEEK_NONE;
}

void Ravlo::clearRenderer(sp<RendererInfo>* info) {
    if (*info == nullptr) {
        return;
    }
    RendererInfo* record = info->get();
    if (record->mRendererLooper != nullptr) {
        if (record->mRenderer != nullptr) {
            record->mRendererLooper->unregisterHandler(record->mRenderer->id());
        }
        record->mRendererLooper->stop();
        record->mRendererLooper.clear();
    }
    record->mRenderer.clear();
    info->clear();
}

void Ravlo::clearVideo() {
    clearRenderer(&mPrimaryVideoRendererInfo);
    clearRenderer(&mSecondaryVideoRendererInfo);
}

RAVLO_CALLS_PIPELINES void Ravlo::clearAudio() {
    clearRenderer(&mAudioRendererInfo);
    mVolumeFader.clear();
    // Without audio the video drives the clock.
    const sp<RendererInfo>& video =
            mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
    if (video != nullptr && video->mRenderer != nullptr) {
        video->mRenderer->setVideoAsAnchor(true);
    }
}

void Ravlo::completeDeferredActionsForReset() {
    List<sp<Action>> actions;
    actions.swap(mDeferredActions);
    for (const sp<Action>& action : actions) {
        SetSurfaceAction* surfaceChange = dynamic_cast<SetSurfaceAction*>(action.get());
        if (surfaceChange != nullptr) {
            // As before any initialisation: kept for the next one, and its caller released.
            storeSurface(surfaceChange->mSurface);
            notifyWrapperSetSurfaceComplete(0);
        }
    }
}

void Ravlo::storeSurface(const sp<Surface>& surface) {
    sp<Surface> previous;
    Mutex::Autolock l(mSurfaceLock);
    previous = mEngineSurface;
    mEngineSurface = surface;
}

void Ravlo::setClock(const sp<AClock>& clock) {
    sp<AClock> previous;
    Mutex::Autolock l(mClockLock);
    previous = mEngineClock;
    mEngineClock = clock;
}

// --- Deferred actions.

void Ravlo::processDeferredActions() {
    if (!mInitialized || mRegionUpdateInProgress || mDeferredActions.empty()) {
        return;
    }
    sp<Action> action = *mDeferredActions.begin();
    mDeferredActions.erase(mDeferredActions.begin());
    action->execute(this);
}

// --- Reports to the facade.

void Ravlo::notifyWrapperInitCompleted(status_t err, const Parcel* trackInfo) {
    sp<RavloWrapper> wrapper = mWrapper.promote();
    if (wrapper != nullptr) {
        wrapper->notifyInitCompleted(err, trackInfo);
    }
}

void Ravlo::notifyWrapperSeekCompleted(int64_t actualSeekTimeUs) {
    mSeekNeedNotify = false;
    sp<RavloWrapper> wrapper = mWrapper.promote();
    if (wrapper != nullptr) {
        wrapper->notifySeekComplete(actualSeekTimeUs);
    }
    processDeferredActions();
}

void Ravlo::notifyWrapperRegionUpdated(int64_t updatePositionUs) {
    sp<RavloWrapper> wrapper = mWrapper.promote();
    if (wrapper != nullptr) {
        wrapper->notifyRegionUpdated(updatePositionUs);
    }
    mReplaceAudioPositionUs = -1;
}

void Ravlo::notifyWrapperDirectionComplete(ravlo_playback_direction direction) {
    sp<RavloWrapper> wrapper = mWrapper.promote();
    if (wrapper != nullptr) {
        wrapper->notifyDirectionComplete(direction);
    }
}

void Ravlo::notifyWrapperResetComplete() {
    sp<RavloWrapper> wrapper = mWrapper.promote();
    if (wrapper != nullptr) {
        wrapper->notifyResetComplete();
    }
}

void Ravlo::notifyWrapperSetSurfaceComplete(int index) {
    sp<RavloWrapper> wrapper = mWrapper.promote();
    if (wrapper != nullptr) {
        wrapper->notifySetSurfaceComplete(index);
    }
}

void Ravlo::notifyWrapperDuration(int64_t durationUs) {
    sp<RavloWrapper> wrapper = mWrapper.promote();
    if (wrapper != nullptr) {
        wrapper->notifyDuration(durationUs);
    }
}

void Ravlo::notifyListener(int msg, int ext1, int ext2, const Parcel* obj) {
    sp<RavloWrapper> wrapper = mWrapper.promote();
    if (wrapper != nullptr) {
        wrapper->notifyListener(msg, ext1, ext2, obj);
    }
}

// --- Features not built yet. Each logs and refuses; a caller that waits is still answered.

status_t Ravlo::createMpeg4Extractor() { return notBuilt("createMpeg4Extractor"); }

status_t Ravlo::preparePlayback() { return notBuilt("preparePlayback"); }

void Ravlo::onQueueSurfaceChange(const sp<Surface>& /* surface */) {
    notBuilt("onQueueSurfaceChange");
    // The facade's caller waits for this answer.
    notifyWrapperSetSurfaceComplete(0);
}

void Ravlo::onSetVideoSurface(const sp<Surface>& /* surface */) { notBuilt("onSetVideoSurface"); }

void Ravlo::onSeekRequest(const sp<AMessage>& /* msg */) { notBuilt("onSeekRequest"); }

void Ravlo::onSeek(int64_t /* seekTimeUs */, bool /* needNotify */, ravlo_seek_type /* seekType */,
                   int32_t /* trackType */) {
    notBuilt("onSeek");
}

void Ravlo::onRegionUpdateRequest(const sp<AMessage>& /* msg */) { notBuilt("onRegionUpdateRequest"); }

void Ravlo::setDecoderBoost(bool /* enable */) { ALOGV("setDecoderBoost: not supported yet"); }

status_t Ravlo::onGetCurrentFrame(sp<AMessage>* /* capture */) { return notBuilt("onGetCurrentFrame"); }

void Ravlo::onSetVideoZoom(const sp<AMessage>& /* msg */) { notBuilt("onSetVideoZoom"); }

status_t Ravlo::onSetPlaybackSettings(const AudioPlaybackRate& /* rate */) {
    return notBuilt("onSetPlaybackSettings");
}

status_t Ravlo::onGetPlaybackSettings(AudioPlaybackRate* /* rate */) { return notBuilt("onGetPlaybackSettings"); }

status_t Ravlo::onSetPlaybackEffect(ravlo_effect_type /* type */, int64_t /* startTimeUs */) {
    return notBuilt("onSetPlaybackEffect");
}

void Ravlo::onAudioNotify(const sp<AMessage>& /* msg */) { notBuilt("onAudioNotify"); }

void Ravlo::onVideoNotify(const sp<AMessage>& /* msg */) { notBuilt("onVideoNotify"); }

void Ravlo::onSetPlaybackDirection(ravlo_playback_direction /* direction */, bool /* needNotify */) {
    notBuilt("onSetPlaybackDirection");
}

void Ravlo::onSetHDRIndicator(const sp<AMessage>& /* msg */) { notBuilt("onSetHDRIndicator"); }

void Ravlo::onSetHDREnable(const sp<AMessage>& /* msg */) { notBuilt("onSetHDREnable"); }

void Ravlo::onEffectEvent(const sp<AMessage>& /* msg */) { notBuilt("onEffectEvent"); }

void Ravlo::onSetDisableAudio(const sp<AMessage>& /* msg */) { notBuilt("onSetDisableAudio"); }

void Ravlo::onSetHovering(const sp<AMessage>& /* msg */) { notBuilt("onSetHovering"); }

void Ravlo::onSetPlaybackRange(const sp<AMessage>& /* msg */) { notBuilt("onSetPlaybackRange"); }

void Ravlo::onSetBGM(const sp<AMessage>& /* msg */) { notBuilt("onSetBGM"); }

}  // namespace android
