#define LOG_TAG "Ravlo"

#include "ravlo/Ravlo.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <binder/Parcel.h>
#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <foundation/MediaCodecBuffer.h>
#include <log/log.h>

#include <audio/AudioPlaybackRate.h>
#include <audio/AudioTypes.h>
#include <audio/AudioUtils.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>
#include <gui/VideoFrame.h>
#include <media/DataSource.h>
#include <media/FileSource.h>
#include <media/IMediaExtractor.h>
#include <media/IMediaSource.h>
#include <media/MPEG4Extractor.h>
#include <media/MediaExtractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>
#include <monitor/MediaMonitor.h>
#include <utils/Properties.h>
#include <utils/String16.h>
#include <vendor/KVF.h>

#include "inputreader/BGMInputReader.h"
#include "interface/RavloWrapper.h"
#include "outputgenerator/OutputGenerator.h"
#include "outputgenerator/OutputGeneratorFactory.h"
#include "ravlo/AClock.h"
#include "ravlo/ARegionInfo.h"
#include "ravlo/AVolumeFader.h"
#include "ravlo/AudioOutput.h"
#include "inputreader/AudioInputReader.h"
#include "inputreader/VideoInputReader.h"
#include "outputgenerator/OutputGenerator.h"
#include "outputgenerator/OutputGeneratorFactory.h"
#include "renderer/Renderer.h"
#include "renderer/RendererFactory.h"
#include "renderer/VideoRenderer.h"

namespace android {

namespace {

double secs(int64_t us) { return us / 1E6; }

// Region text told to the sources of a file without region data.
const char* const kDefaultRegionText = "DEFAULT";
// Vendor track key removed from every recorded track.
constexpr uint32_t kKeyVendorDmcE = 'dmcE';
// The media clock runs at this rate while hovering.
constexpr float kHoveringSpeed = 0.6f;

// The region text of a region-metadata unit: the pointer at byte offset 16.
const char* kvfRegionText(void* unit) {
    const char* text = nullptr;
    memcpy(&text, static_cast<const uint8_t*>(unit) + 16, sizeof(text));
    return text != nullptr ? text : "";
}

// A music descriptor duplicated for a request: closed with the request unless the engine took it, so
// that a request dropped unread (its looper stopped when the player went) leaves none open.
class RequestFd : public RefBase {
public:
    explicit RequestFd(int fd) : mFd(fd) {}
    void take() { mFd = -1; }

protected:
    ~RequestFd() override {
        if (mFd >= 0) {
            close(mFd);
        }
    }

private:
    int mFd;
};

}  // namespace

// --- Records.

Ravlo::RendererInfo::~RendererInfo() {
    // The looper is stopped here, waiting for its thread, before the renderer goes. Left to its last
    // reference, it could be stopped by the thread of a post in flight to the renderer (its generator's),
    // waiting there for the renderer's thread while that thread, destroying the renderer, waits for the
    // generator: neither would ever end.
    if (mRendererLooper != nullptr) {
        if (mRenderer != nullptr) {
            mRendererLooper->unregisterHandler(mRenderer->id());
        }
        mRendererLooper->stop();
    }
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

Ravlo::SetSurfaceAction::SetSurfaceAction(const sp<Surface>& surface) : mSurface(surface) {}

Ravlo::SetSurfaceAction::~SetSurfaceAction() {}

void Ravlo::SetSurfaceAction::execute(Ravlo* player) {
    player->mSurfaceSeekId = mSeekId;
    player->onSetVideoSurface(mSurface);
}

// --- Construction.

// Every field starts at its default (the session fields at those reset puts back).
Ravlo::Ravlo(int32_t pid) : mPid(pid) {}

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

RavloWrapper* Ravlo::facade() const {
    // Not promoted: a reference of the engine's would make this looper the last owner of a facade the
    // embedder let go during a report, and the player would be torn down here, after the embedder's
    // release returned. The facade's destructor waits for this looper instead, then clears the pointer.
    return mWrapper.unsafe_get();
}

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

status_t Ravlo::setVideoScalingMode(int mode) {
    Mutex::Autolock l(mSurfaceLock);
    mVideoScalingMode = mode;
    if (mEngineSurface == nullptr) {
        return OK;  // applied when a surface arrives
    }
    return applyScalingMode_l(mEngineSurface, mode);
}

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
    if (!std::isfinite(rate.mSpeed) || !std::isfinite(rate.mPitch) || rate.mSpeed > 20.0f ||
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

status_t Ravlo::setParameter(int key, const Parcel& request) {
    request.setDataPosition(0);
    switch (key) {
        case HOVERING_TYPE:
        case EXCLUDE_AUDIO_TRACK:
        case KEY_PARAMETER_FORCE_NORMAL_SPEED: {
            int32_t value;
            if (request.readInt32(&value) != OK) {
                ALOGE("setParameter key (%d) without its value", key);
                return INVALID_OPERATION;
            }
            if (key == HOVERING_TYPE) {
                ALOGI("setParameter HOVERING_TYPE (%d)", value);
            } else if (key == EXCLUDE_AUDIO_TRACK) {
                ALOGI("setParameter EXCLUDE_AUDIO_TRACK (%d)", value);
            }
            if (value != 0 && value != 1) {
                return INVALID_OPERATION;
            }
            if (key == KEY_PARAMETER_FORCE_NORMAL_SPEED) {
                // Read when the region metadata is read, at the next initialisation.
                mForceNormalSpeed = value == 1;
                return OK;
            }
            sp<AMessage> msg = new AMessage(key == HOVERING_TYPE ? kWhatSetHovering : kWhatSetDisableAudio, this);
            msg->setInt32(key == HOVERING_TYPE ? "hovering" : "disableAudio", value);
            msg->post();
            return OK;
        }

        case KEY_PARAMETER_HDR_INDICATOR:
        case KEY_PARAMETER_HDR_ENABLE: {
            const char* text = request.readCString();
            if (text == nullptr) {
                ALOGE("setParameter key (%d) without its string", key);
                return INVALID_OPERATION;
            }
            const bool indicator = key == KEY_PARAMETER_HDR_INDICATOR;
            sp<AMessage> msg = new AMessage(indicator ? kWhatSetHDRIndicator : kWhatSetHDREnable, this);
            msg->setString(indicator ? "HDR-Indicator" : "HDR-ENABLE", text);
            msg->post();
            return OK;
        }

        default:
            return INVALID_OPERATION;
    }
}

status_t Ravlo::getParameter(int key, Parcel* reply) {
    if (reply == nullptr) {
        return BAD_VALUE;
    }
    switch (key) {
        case HOVERING_TYPE:
            return reply->writeInt32(mHovering);
        case KEY_PARAMETER_VIDEO_FRAME_RATE:
            return reply->writeInt32(mVideoFrameRate);
        default:
            return INVALID_OPERATION;
    }
}

status_t Ravlo::setPlaybackRange(int64_t startUs, int64_t endUs) {
    sp<AMessage> msg = new AMessage(kWhatSetPlaybackRange, this);
    msg->setInt64("starttime", startUs);
    msg->setInt64("endtime", endUs);
    return msg->post();
}

status_t Ravlo::setBackgroundMusic(const Parcel& list) {
    sp<AMessage> msg = new AMessage(kWhatSetBGM, this);
    list.setDataPosition(0);
    int32_t count = 0;
    if (list.readInt32(&count) != OK) {
        count = 0;
    }
    // The items are read only as far as the Parcel holds them: a count larger than the data is not
    // trusted, and a malformed item ends the list.
    int32_t items = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int fd = list.readFileDescriptor();
        if (fd == NOT_ENOUGH_DATA || fd == BAD_TYPE) {
            break;
        }
        int64_t offset, length;
        int32_t startMs, endMs;
        if (list.readInt64(&offset) != OK || list.readInt64(&length) != OK || list.readInt32(&startMs) != OK ||
            list.readInt32(&endMs) != OK) {
            break;
        }
        sp<AMessage> item = new AMessage;
        const int requestFd = fd >= 0 ? dup(fd) : -1;
        item->setInt32("fd", requestFd);
        if (requestFd >= 0) {
            item->setObject("fdOwner", new RequestFd(requestFd));
        }
        item->setInt64("offset", offset);
        item->setInt64("length", length);
        item->setInt64("starttime", static_cast<int64_t>(startMs) * 1000);
        item->setInt64("endtime", static_cast<int64_t>(endMs) * 1000);
        msg->setMessage(AStringPrintf("bgmData%d", i).c_str(), item);
        ++items;
    }
    msg->setInt32("size", count > 0 ? items : count);
    msg->post();
    return OK;
}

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
    status_t err;
    try {
        err = createMpeg4Extractor();
        if (err == OK) {
            err = preparePlayback();
        }
    } catch (const std::bad_alloc&) {
        // What a file asks for to be opened may not fit: a failed initialisation, never the looper's end.
        ALOGE("onInit: out of memory while opening the file");
        err = NO_MEMORY;
    }
    // On success the initialisation completes when every renderer has reported.
    if (err != OK) {
        notifyWrapperInitCompleted(err, nullptr);
    }
}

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

void Ravlo::onStart() {
    ALOGI("onStart");
    if (!mInitialized) {
        mPendingPlayState = 2;
        return;
    }
    // A region update in flight restores the play state last asked for.
    if (mRegionUpdateInProgress) {
        mPendingPlayState = RendererInfo::STATE_STARTED;
    }

    if (mAudioSeekAtStart) {
        resyncAudioToVideo();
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
        if (mHovering == 1 && mEngineClock != nullptr) {
            // The video renderer driving the clock sets it running at its own speed at every start (a
            // rate set here would be overwritten): hovering gives it 0.6.
            video->mRenderer->setPlaybackSettings(kHoveringSpeed);
        }
        video->mRenderer->start();
        video->mRendererState = RendererInfo::STATE_STARTED;
    }
}

void Ravlo::onPause() {
    if (!mInitialized) {
        mPendingPlayState = 3;
        return;
    }
    if (mRegionUpdateInProgress) {
        mPendingPlayState = RendererInfo::STATE_PAUSED;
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
    // A seek in flight ends with the pipelines, unreported.
    mSeekTypeInFlight = RAVLO_SEEK_NONE;
    clearAudio();
    clearVideo();
    // The music list goes with the session (its file sources close their descriptors).
    mBGMInfoList.clear();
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
#define RAVLO_RESET_SESSION_FIELD(type, name, value) name = SessionValue<type>{value};
    RAVLO_SESSION_FIELDS(RAVLO_RESET_SESSION_FIELD)
#undef RAVLO_RESET_SESSION_FIELD
    {
        Mutex::Autolock l(mSurfaceLock);
        mVideoScalingMode = kDefaultVideoScalingMode;
    }
    setClock(nullptr);
    if (mMetadataFd >= 0) {
        close(mMetadataFd);
    }
    mMetadataFd = -1;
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

void Ravlo::clearAudio() {
    const bool hadAudio = mAudioRendererInfo != nullptr;
    clearRenderer(&mAudioRendererInfo);
    mAudioSilent = false;
    mVideoAnchorsForAudio = false;
    mVolumeFader.clear();
    // The renderer's looper has stopped: what it left queued in the sink must not play on (an effect
    // plays without sound; a rebuilt path opens the sink afresh).
    if (hadAudio && mEngineAudioSink != nullptr) {
        mEngineAudioSink->close();
    }
    // Without audio the video drives the clock.
    const sp<RendererInfo>& video =
            mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
    if (video != nullptr && video->mRenderer != nullptr) {
        video->mRenderer->setVideoAsAnchor(true);
    }
    onAudioGoneDuringSeek();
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
    // Seeks are serialised: the next one waits for the end of the seek in flight, whose own audio half
    // its video completion starts.
    if (mSeekTypeInFlight != RAVLO_SEEK_NONE && dynamic_cast<SeekAction*>(action.get()) != nullptr) {
        return;
    }
    mDeferredActions.erase(mDeferredActions.begin());
    action->execute(this);
}

// --- Reports to the facade.

void Ravlo::notifyWrapperInitCompleted(status_t err, const Parcel* trackInfo) {
    RavloWrapper* const wrapper = facade();
    if (wrapper != nullptr) {
        wrapper->notifyInitCompleted(err, trackInfo);
    }
}

void Ravlo::notifyWrapperSeekCompleted(int64_t actualSeekTimeUs) {
    mSeekNeedNotify = false;
    RavloWrapper* const wrapper = facade();
    if (wrapper != nullptr) {
        wrapper->notifySeekComplete(actualSeekTimeUs);
    }
    processDeferredActions();
}

void Ravlo::notifyWrapperRegionUpdated(int64_t updatePositionUs) {
    RavloWrapper* const wrapper = facade();
    if (wrapper != nullptr) {
        wrapper->notifyRegionUpdated(updatePositionUs);
    }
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

// --- Opening the file.

status_t Ravlo::createMpeg4Extractor() {
    mSources.clear();
    mExtractor = new MPEG4Extractor(mDataSource);
    mFileMeta = mExtractor->getMetaData();
    int64_t durationUs;
    if (mFileMeta != nullptr && mFileMeta->findInt64(kKeyDuration, &durationUs)) {
        mDurationUs = durationUs;
    }

    bool hasAudio = false;
    bool hasVideo = false;
    const size_t count = mExtractor->countTracks();
    for (size_t i = 0; i < count; ++i) {
        sp<MetaData> meta = mExtractor->getTrackMetaData(i, 0);
        const char* mime = nullptr;
        if (meta == nullptr || !meta->findCString(kKeyMIMEType, &mime) || mime == nullptr) {
            ALOGW("createMpeg4Extractor track %zu has no MIME type: skipped", i);
            continue;
        }
        int32_t trackType;
        if (!strncasecmp(mime, "audio/", 6)) {
            trackType = kTrackAudio;
        } else if (!strncasecmp(mime, "video/", 6)) {
            int32_t width, height;
            if (!meta->findInt32(kKeyWidth, &width) || !meta->findInt32(kKeyHeight, &height) || width <= 0 ||
                height <= 0) {
                ALOGW("createMpeg4Extractor video track %zu has no size: skipped", i);
                continue;
            }
            trackType = kTrackVideo;
        } else {
            continue;
        }
        sp<IMediaSource> source = mExtractor->getTrack(i);
        if (source == nullptr) {
            ALOGW("createMpeg4Extractor track %zu has no source: skipped", i);
            continue;
        }

        sp<TrackInfo> track = new TrackInfo;
        track->mTrackIndex = i;
        track->mTrackSelected = trackType == kTrackAudio ? !hasAudio : !hasVideo;
        track->mTrackType = trackType;
        track->mTrackSource = source;
        meta->remove(kKeyVendorDmcE);
        track->mTrackMeta = meta;
        mSources.push_back(track);

        if (trackType == kTrackAudio) {
            hasAudio = true;
        } else {
            hasVideo = true;
            int32_t frameRate;
            if (meta->findInt32(kKeyFrameRate, &frameRate)) {
                mVideoFrameRate = frameRate;
            }
            int64_t syncIntervalUs;
            if (meta->findInt64(kKeyAvgSyncInterval, &syncIntervalUs)) {
                mAvgSyncIntervalUs = syncIntervalUs;
            }
        }
    }

    // The region metadata is read only for a file that has something to play.
    if (hasAudio || hasVideo) {
        parseKVFData(mForceNormalSpeed);
    } else {
        ALOGW("createMpeg4Extractor: no audio or video track, the region metadata is not read");
        if (mMetadataFd >= 0) {
            close(mMetadataFd);
            mMetadataFd = -1;
        }
    }

    if (mFileMeta != nullptr) {
        int32_t value;
        if (mFileMeta->findInt32(kKeyOrvaneRecording, &value)) {
            mOrvaneRecording = value == 1;
        }
        if (mFileMeta->findInt32(kKeyAudioRecordType, &value)) {
            mAudioRecordType = value;
            if (mFileMeta->findInt32(kKeyRecordingMode, &value)) {
                mRecordingMode = value;
            }
        }
    }
    return hasAudio || hasVideo ? OK : UNKNOWN_ERROR;
}

void Ravlo::parseKVFData(bool forceNormalSpeed) {
    if (mMetadataFd < 0) {
        ALOGE("Invalid file description : %d", mMetadataFd);
        return;
    }
    // This descriptor shares its offset with the data source's: it is put back when done.
    const int fd = mMetadataFd;
    const off64_t offset = lseek64(fd, 0, SEEK_CUR);
    lseek64(fd, 0, SEEK_SET);
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        ALOGE("Unable to open FilePointer from fd");
        close(fd);
        mMetadataFd = -1;
        return;
    }
    mMetadataFd = -1;

    // The unit goes before the handle, the handle before the stream (whose close closes the descriptor),
    // also when an allocation fails on the way.
    struct Metadata {
        FILE* stream;
        off64_t offset;
        void* handle = nullptr;
        void* unit = nullptr;
        ~Metadata() {
            if (unit != nullptr) {
                destroyKVFDATA_UNIT(unit);
            }
            lseek64(fileno(stream), offset, SEEK_SET);
            if (handle != nullptr) {
                destroyKVFDATA(handle);
            }
            fclose(stream);
        }
    } metadata{stream, offset};

    metadata.handle = checkKVFInFP(stream);
    if (metadata.handle == nullptr) {
        setRegionDataOnSources(kDefaultRegionText, 1);
        return;
    }
    if ((metadata.unit = extractKVFDataFromFilebyName(metadata.handle, "Super_SlowMotion_Data", 21)) != nullptr) {
        const char* text = kvfRegionText(metadata.unit);
        if (forceNormalSpeed) {
            setRegionDataOnSources(kDefaultRegionText, 0);
        } else {
            setRegionDataOnSources(text, 3);
        }
        mKVFMode = forceNormalSpeed ? 0 : 3;
        mRegionInfo = new ARegionInfo(text, forceNormalSpeed);
        mRegionInfo->parseSuperSlowKVFRegion();
        notifySuperSlowRegions();
    } else if ((metadata.unit = extractKVFDataFromFilebyName(metadata.handle, "SlowMotion_Data", 15)) != nullptr) {
        const char* text = kvfRegionText(metadata.unit);
        setRegionDataOnSources(text, 1);
        mKVFMode = 1;
        mRegionInfo = new ARegionInfo(text, false);
        mRegionInfo->parseSlowFastKVFRegion();
    } else {
        setRegionDataOnSources(kDefaultRegionText, 1);
    }
}

void Ravlo::setRegionDataOnSources(const char* regionText, int32_t mode) {
    for (const sp<TrackInfo>& track : mSources) {
        track->mTrackSource->setRegionData(regionText, mode);
    }
}

void Ravlo::notifySuperSlowRegions() {
    Parcel parcel;
    const int32_t count = mRegionInfo->size();
    parcel.writeInt32(count);
    for (int32_t i = 0; i < count; ++i) {
        int32_t kind = 2;
        if (mRegionInfo->getRegionBest(i) == 1) {
            kind = 1;
        } else if (mRegionInfo->getRegionSpeed(i) == 32.0f) {
            kind = 0;
        }
        parcel.writeInt32(1);
        parcel.writeInt32(kind);
        parcel.writeInt32(static_cast<int32_t>(mRegionInfo->getRegionStartTimeUs(i) / 1000));
        parcel.writeInt32(static_cast<int32_t>(mRegionInfo->getRegionEndTimeUs(i) / 1000));
    }
    notifyListener(MEDIA_INFO, MEDIA_INFO_SUPER_SLOW_REGIONS, 0, &parcel);
}

status_t Ravlo::preparePlayback() {
    if (mSources.empty()) {
        ALOGE("preparePlayback mSources is zero");
        return UNKNOWN_ERROR;
    }
    setClock(new AClock);

    sp<Surface> surface;
    {
        Mutex::Autolock l(mSurfaceLock);
        surface = mEngineSurface;
    }
    status_t err = OK;
    bool hasVideo = false;
    if (surface != nullptr) {
        sp<AMessage> format;
        sp<TrackInfo> video = prepareTrack(kTrackVideo, &format, &err);
        if (err != OK) {
            return UNKNOWN_ERROR;
        }
        if (video != nullptr) {
            err = setupVideo(video->mTrackSource, format, surface);
            if (err != OK) {
                ALOGE("failed to setupVideo err(%d)", err);
                return UNKNOWN_ERROR;
            }
            hasVideo = true;
            int64_t durationUs;
            if (video->mTrackMeta->findInt64(kKeyDuration, &durationUs)) {
                mDurationUs = durationUs;
            }
        }
    }

    sp<AMessage> format;
    sp<TrackInfo> audio = prepareTrack(kTrackAudio, &format, &err);
    if (err != OK) {
        return UNKNOWN_ERROR;
    }
    if (audio != nullptr && !mDisableAudio) {
        if (checkOffloadExceptions(hasVideo) &&
            canOffloadStream(audio->mTrackMeta, hasVideo, false /* isStreaming */, AUDIO_STREAM_MUSIC)) {
            err = setupOffloadAudio(audio->mTrackSource, format);
        } else {
            err = setupAudio(audio->mTrackSource, format);
        }
        int64_t durationUs;
        if (audio->mTrackMeta->findInt64(kKeyDuration, &durationUs)) {
            mDurationUs = durationUs;
        }
        if (err != OK) {
            ALOGE("failed to setupAudio err(%d)", err);
            return UNKNOWN_ERROR;
        }
    } else {
        // Video drives the clock.
        const sp<RendererInfo>& video =
                mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
        if (video != nullptr) {
            video->mRenderer->setVideoAsAnchor(true);
        }
    }

    // Nothing would ever report its initialisation.
    if (mPrimaryVideoRendererInfo == nullptr && mSecondaryVideoRendererInfo == nullptr &&
        mAudioRendererInfo == nullptr) {
        ALOGE("preparePlayback no track to play (%s surface, audio %s)", surface != nullptr ? "with" : "without",
              mDisableAudio ? "disabled" : "enabled");
        return UNKNOWN_ERROR;
    }

    notifyWrapperDuration(mDurationUs);
    mMediaMonitor = new MediaMonitor;
    if (mMediaMonitor == nullptr) {
        ALOGE("failed to create MediaMonitor");
    }
    return OK;
}

sp<Ravlo::TrackInfo> Ravlo::prepareTrack(int32_t trackType, sp<AMessage>* format, status_t* err) {
    *err = OK;
    for (const sp<TrackInfo>& track : mSources) {
        if (track->mTrackType != trackType || !track->mTrackSelected) {
            continue;
        }
        track->mTrackMeta = track->mTrackSource->getFormat();
        if (track->mTrackMeta == nullptr || convertMetaDataToMessage(track->mTrackMeta, format) != OK) {
            ALOGE("preparePlayback track index : %zu, failed to convertMetaDataToMesage", track->mTrackIndex);
            *err = UNKNOWN_ERROR;
            return nullptr;
        }
        return track;
    }
    return nullptr;
}

// --- Pipeline assembly.

status_t Ravlo::setupVideo(const sp<IMediaSource>& source, const sp<AMessage>& format, sp<Surface> surface) {
    sp<InputReader> reader = new VideoInputReader(source);
    if (mOrvaneRecording) {
        format->setInt32("orvane-recording", 1);
    }
    if (!mHDRIndicator.empty()) {
        format->setString("HDR-ENABLE", mHDRIndicator);
        if (mHDROffRequest != -1) {
            // The request is spent.
            format->setInt32("HDR-OFF", mHDROffRequest == 0 ? 1 : 0);
            mHDROffRequest = -1;
        }
    }
    sp<OutputGenerator> generator =
            OutputGeneratorFactory::Create(reader, format, OutputGeneratorFactory::kMediaCodecVideo, surface, nullptr);
    if (generator == nullptr) {
        ALOGE("setupVideo failed to create OutputGenerator");
        return UNKNOWN_ERROR;
    }
    sp<RendererInfo> info = newRendererInfo(RendererInfo::kVideo);
    sp<Renderer> renderer = new VideoRenderer(generator, mEngineClock, newRendererNotify(info), format, surface,
                                              static_cast<uint64_t>(mRecordingMode));
    status_t err = startRenderer(info, renderer, "VideoRenderer", -16, mDisableAudio && mHovering == 1);
    if (mDisableAudio) {
        renderer->setVideoAsAnchor(true);
    }
    return storeRendererInfo(info, err, &mPrimaryVideoRendererInfo);
}

status_t Ravlo::setupAudio(const sp<IMediaSource>& source, const sp<AMessage>& format) {
    sp<InputReader> reader = new AudioInputReader(source);
    sp<OutputGenerator> generator = OutputGeneratorFactory::Create(reader, format, OutputGeneratorFactory::kMediaCodecAudio,
                                                                   nullptr, mRegionInfo);
    if (generator == nullptr) {
        ALOGE("setupAudio failed to create OutputGenerator");
        return UNKNOWN_ERROR;
    }
    sp<RendererInfo> info = newRendererInfo(RendererInfo::kAudio);
    sp<Renderer> renderer = RendererFactory::Create(generator, mEngineClock, newRendererNotify(info), format,
                                                    RendererFactory::kAudio, static_cast<uint64_t>(mAudioRecordType),
                                                    static_cast<uint64_t>(mRecordingMode), mEngineAudioSink, nullptr);
    if (renderer == nullptr) {
        ALOGE("setupAudio failed to create Renderer");
        return UNKNOWN_ERROR;
    }
    return storeRendererInfo(info, startRenderer(info, renderer, "AudioRenderer", -16, false), &mAudioRendererInfo);
}

status_t Ravlo::setupOffloadAudio(const sp<IMediaSource>& source, const sp<AMessage>& format) {
    sp<InputReader> reader = new AudioInputReader(source);
    sp<OutputGenerator> generator =
            OutputGeneratorFactory::Create(reader, format, OutputGeneratorFactory::kPassThrough, nullptr, nullptr);
    if (generator == nullptr) {
        ALOGE("setupOffloadAudio failed to create OutputGenerator");
        return UNKNOWN_ERROR;
    }
    sp<RendererInfo> info = newRendererInfo(RendererInfo::kOffloadAudio);
    sp<Renderer> renderer = RendererFactory::Create(generator, mEngineClock, newRendererNotify(info), format,
                                                    RendererFactory::kOffloadAudio, 0, 0, mEngineAudioSink, nullptr);
    if (renderer == nullptr) {
        ALOGE("setupOffloadAudio failed to create Renderer");
        return UNKNOWN_ERROR;
    }
    // The offload renderer's looper runs at the default priority.
    return storeRendererInfo(info, startRenderer(info, renderer, "AudioRenderer", 0, false), &mAudioRendererInfo);
}

sp<Ravlo::RendererInfo> Ravlo::newRendererInfo(int32_t kind) {
    sp<RendererInfo> info = new RendererInfo;
    info->mKind = kind;
    // Ids are never reused: a late notification of a replaced renderer does not match its successor.
    info->mRendererId = kind == RendererInfo::kVideo ? mVideoRendererIdCounter++ : mAudioRendererIdCounter++;
    return info;
}

sp<AMessage> Ravlo::newRendererNotify(const sp<RendererInfo>& info) {
    sp<AMessage> notify = new AMessage(info->mKind == RendererInfo::kVideo ? kWhatVideoNotify : kWhatAudioNotify, this);
    notify->setInt32("r-id", info->mRendererId);
    return notify;
}

status_t Ravlo::startRenderer(const sp<RendererInfo>& info, const sp<Renderer>& renderer, const char* looperName,
                              int priority, bool softwareCodec) {
    info->mRenderer = renderer;
    info->mRendererState = RendererInfo::STATE_CREATED;
    info->mSeekCompleted = true;
    info->mEOS = false;
    info->mRangeEOS = false;
    info->mRendererLooper = new ALooper;
    info->mRendererLooper->setName(looperName);
    info->mRendererLooper->start(false /* runOnCallingThread */, false /* canCallJava */, priority);
    info->mRendererLooper->registerHandler(renderer);
    return renderer->init(softwareCodec);
}

status_t Ravlo::storeRendererInfo(sp<RendererInfo> info, status_t initResult, sp<RendererInfo>* field) {
    if (initResult == OK) {
        *field = info;
    } else {
        ALOGE("%s renderer failed to initialise (%d)", info->mKind == RendererInfo::kVideo ? "video" : "audio",
              initResult);
        clearRenderer(&info);
    }
    return initResult;
}

bool Ravlo::checkOffloadExceptions(bool hasVideo) {
    char value[PROPERTY_VALUE_MAX];
    property_get("vekmm.ravlo.enableoffload", value, "0");
    if (atoi(value) == 0) {
        return false;
    }
    ALOGI("vekmm.ravlo.enableoffload is true");
    if (!hasVideo) {
        return true;
    }
    int32_t recordType;
    if (mFileMeta == nullptr || !mFileMeta->findInt32(kKeyAudioRecordType, &recordType)) {
        return true;
    }
    if (recordType == 4 || recordType == 5) {
        return false;
    }
    if (recordType != 0) {
        return true;
    }
    int32_t recordingMode;
    return !(mFileMeta->findInt32(kKeyRecordingMode, &recordingMode) && (recordingMode == 1 || recordingMode == 2));
}

// --- Seek track selection.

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

// --- Renderer notifications.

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

Vector<sp<Renderer>> Ravlo::videoRenderers() const {
    Vector<sp<Renderer>> renderers;
    for (const sp<RendererInfo>& video : {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
        if (video != nullptr && video->mRenderer != nullptr) {
            renderers.push_back(video->mRenderer);
        }
    }
    return renderers;
}

sp<Ravlo::RendererInfo> Ravlo::findVideoRecord(int32_t rendererId, const char** name) const {
    if (mPrimaryVideoRendererInfo != nullptr && mPrimaryVideoRendererInfo->mRendererId == rendererId) {
        *name = "Primary";
        return mPrimaryVideoRendererInfo;
    }
    if (mSecondaryVideoRendererInfo != nullptr && mSecondaryVideoRendererInfo->mRendererId == rendererId) {
        *name = "Secondary";
        return mSecondaryVideoRendererInfo;
    }
    return nullptr;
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

// --- Parameters, playback settings, reports.

status_t Ravlo::onSetPlaybackSettings(const AudioPlaybackRate& rate) {
    const float speed = rate.mSpeed;
    if (mAudioRendererInfo != nullptr) {
        const status_t err = mAudioRendererInfo->mRenderer->setPlaybackSettings(speed);
        if (err != OK) {
            return err;
        }
    } else if (mPrimaryVideoRendererInfo != nullptr) {
        mPrimaryVideoRendererInfo->mRenderer->setPlaybackSettings(speed);
    }
    for (const sp<Renderer>& video : videoRenderers()) {
        video->updateVideoScheduler(speed);
    }
    mPlaybackSpeed = speed;
    return OK;
}

status_t Ravlo::onGetPlaybackSettings(AudioPlaybackRate* rate) {
    *rate = AudioPlaybackRate();
    if (mAudioRendererInfo == nullptr) {
        return OK;
    }
    return mAudioRendererInfo->mRenderer->getPlaybackSettings(rate);
}

void Ravlo::setDecoderBoost(bool enable) {
    if (mPrimaryVideoRendererInfo != nullptr && mSecondaryVideoRendererInfo != nullptr) {
        return;
    }
    if (mDecoderBoostEnabled == enable || mVideoFrameRate < 1) {
        return;
    }
    sp<AMessage> params = new AMessage;
    params->setInt32("enableBoost", enable ? 1 : 0);
    params->setFloat("speed", mPlaybackSpeed);
    params->setFloat("rate", static_cast<float>(mVideoFrameRate));
    mDecoderBoostEnabled = enable;
    for (const sp<Renderer>& video : videoRenderers()) {
        video->setParameters(params);
    }
}

void Ravlo::onSetHDRIndicator(const sp<AMessage>& msg) {
    AString indicator;
    CHECK(msg->findString("HDR-Indicator", &indicator));
    mHDRIndicator = indicator;
}

void Ravlo::onSetHDREnable(const sp<AMessage>& msg) {
    AString text;
    CHECK(msg->findString("HDR-ENABLE", &text));
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || (value != 0 && value != 1)) {
        ALOGE("HDR-ENABlE value is wrong");
        return;
    }
    // Kept for the next video set-up when no video renderer takes it now.
    mHDROffRequest = static_cast<int32_t>(value);
    for (const sp<Renderer>& video : videoRenderers()) {
        sp<AMessage> params = new AMessage;
        params->setInt32("HDR-ENABLE", static_cast<int32_t>(value));
        video->setParameters(params);
        mHDROffRequest = -1;
    }
}

void Ravlo::onSetDisableAudio(const sp<AMessage>& msg) {
    int32_t disable;
    CHECK(msg->findInt32("disableAudio", &disable));
    if (disable == 1) {
        mDisableAudio = true;
        clearAudio();
        abandonAudioReinit();
    } else {
        mDisableAudio = false;
        onReplaceAudioRenderer();
    }
}

void Ravlo::onSetHovering(const sp<AMessage>& msg) {
    int32_t hovering;
    CHECK(msg->findInt32("hovering", &hovering));
    // Acts at the next pipeline assembly (no audio) and at start (the clock's rate).
    if (mHovering == 1 && hovering != 1) {
        // The video renderers keep the hovering speed until told otherwise.
        for (const sp<Renderer>& video : videoRenderers()) {
            video->setPlaybackSettings(mPlaybackSpeed);
        }
    }
    mHovering = hovering;
    mDisableAudio = hovering == 1;
}

void Ravlo::writeTrackInfo(Parcel* reply) const {
    reply->writeInt32(static_cast<int32_t>(mSources.size()));
    for (const sp<TrackInfo>& track : mSources) {
        const sp<MetaData>& meta = track->mTrackMeta;
        const char* mime = nullptr;
        // Opening records only tracks with a MIME type, and video tracks only with a size.
        CHECK(meta->findCString(kKeyMIMEType, &mime));
        reply->writeInt32(2);
        if (!strncasecmp(mime, "video/", 6)) {
            int32_t width, height;
            CHECK(meta->findInt32(kKeyWidth, &width));
            CHECK(meta->findInt32(kKeyHeight, &height));
            int32_t rotation = 0;
            if (meta->findInt32(kKeyRotation, &rotation) && (rotation == 90 || rotation == 270)) {
                std::swap(width, height);
            }
            int32_t frameRate = 30;
            meta->findInt32(kKeyFrameRate, &frameRate);
            reply->writeInt32(1);
            reply->writeString16(String16(mime));
            reply->writeInt32(width);
            reply->writeInt32(height);
            reply->writeInt32(frameRate);
        } else if (!strncasecmp(mime, "audio/", 6)) {
            int32_t sampleRate = 44100;
            meta->findInt32(kKeySampleRate, &sampleRate);
            int32_t channelCount = 2;
            meta->findInt32(kKeyChannelCount, &channelCount);
            reply->writeInt32(2);
            reply->writeString16(String16(mime));
            reply->writeInt32(sampleRate);
            reply->writeInt32(channelCount);
        }
    }
}

void Ravlo::setMediaMonitorInfo() const {
    if (mMediaMonitor == nullptr) {
        return;
    }
    const char* mime = nullptr;
    if (mFileMeta == nullptr || !mFileMeta->findCString(kKeyMIMEType, &mime) || mime == nullptr) {
        mime = "unknown";
    }
    sp<AMessage> info = new AMessage;
    info->setInt32("pid", mPid);
    info->setString("mime", mime);
    info->setInt64("duration", mDurationUs);
    info->setInt32("protocol", -1);
    info->setInt32("recordType", mAudioRecordType);
    info->setInt32("recordMode", mRecordingMode);
    mMediaMonitor->setMediaInfo(info);
}

// --- Direction, effects, range.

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

// --- Region updates, audio-path replacement, background music.

void Ravlo::onRegionUpdateRequest(const sp<AMessage>& msg) {
    mPendingPlayState = currentPlayState();
    onPause();
    AString text;
    CHECK(msg->findString("kvfdata", &text));
    int64_t updatePositionUs;
    CHECK(msg->findInt64("updatePositionUs", &updatePositionUs));
    onUpdateRegionKVFData(updatePositionUs, text.c_str());
}

void Ravlo::onUpdateRegionKVFData(int64_t updatePositionUs, const char* text) {
    mReplaceAudioPositionUs = updatePositionUs;
    mRegionUpdateInProgress = true;
    ALOGI("onUpdateRegionKVFData - kvf (%s), mReplaceAudioPositionUs(%lld us)", text, (long long)updatePositionUs);

    mRegionInfo = new ARegionInfo(text, mForceNormalSpeed);
    if (mKVFMode == 1) {
        mRegionInfo->parseSlowFastKVFRegion();
    } else if (mKVFMode == 3) {
        mRegionInfo->parseSuperSlowKVFRegion();
    }

    bool hasAudio = false;
    for (const sp<TrackInfo>& track : mSources) {
        track->mTrackSource->setRegionData(text, mKVFMode);
        if (track->mTrackType == kTrackAudio) {
            hasAudio = true;
        } else if (track->mTrackType == kTrackVideo) {
            track->mTrackMeta = track->mTrackSource->getFormat();
        }
    }

    if (hasAudio && !mDisableAudio) {
        clearAudio();
        onReplaceAudioRenderer();
        if (mAudioRendererInfo == nullptr) {
            ALOGE("Unable to refresh Playback resources");
            mRegionUpdateInProgress = false;
            notifyListener(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, 0, nullptr);
        }
        return;  // the rebuilt audio renderer's initialisation completes the update
    }

    finishRegionUpdateWithoutAudio(updatePositionUs);
}

void Ravlo::finishRegionUpdateWithoutAudio(int64_t updatePositionUs) {
    sp<MetaData> videoMeta;
    for (const sp<TrackInfo>& track : mSources) {
        if (track->mTrackType == kTrackVideo && track->mTrackSelected) {
            videoMeta = track->mTrackMeta;
        }
    }
    int64_t durationUs;
    if (videoMeta != nullptr && videoMeta->findInt64(kKeyDuration, &durationUs) && durationUs != mDurationUs) {
        mDurationUs = durationUs;
        notifyWrapperDuration(mDurationUs);
    }
    const sp<RendererInfo> video = mainVideoRecord();
    if (video != nullptr) {
        video->mRenderer->setVideoAsAnchor(true);
        video->mRenderer->seekTo(updatePositionUs, RAVLO_FRAME_EXACT);
    }
    restorePlayStateAfterRegionUpdate();
    notifyWrapperRegionUpdated(updatePositionUs);
    mRegionUpdateInProgress = false;
}

void Ravlo::restorePlayStateAfterRegionUpdate() {
    // Only a player that was playing plays on; a prepared or paused one stays paused.
    if (mPendingPlayState == RendererInfo::STATE_STARTED) {
        onStart();
    } else {
        onPause();
    }
    mPendingPlayState = 0;
}

void Ravlo::onSetBGM(const sp<AMessage>& msg) {
    ALOGI("kWhatSetBGM");
    int32_t size;
    CHECK(msg->findInt32("size", &size));
    // The descriptors duplicated for this request: each goes to a file source (which owns it from then
    // on) or is closed here.
    Vector<sp<AMessage>> items;
    for (int32_t i = 0; i < size; ++i) {
        sp<AMessage> bgmData;
        const AString name = AStringPrintf("bgmData%d", i);
        CHECK(msg->findMessage(name.c_str(), &bgmData));
        sp<RefBase> owner;
        if (bgmData->findObject("fdOwner", &owner) && owner != nullptr) {
            static_cast<RequestFd*>(owner.get())->take();
        }
        items.push_back(bgmData);
    }
    auto closeFrom = [&items](size_t first) {
        for (size_t i = first; i < items.size(); ++i) {
            int32_t fd = -1;
            if (items[i]->findInt32("fd", &fd) && fd >= 0) {
                close(fd);
            }
        }
    };

    if (mDisableAudio) {
        ALOGI("setBackgroundMusic is not applied because mDisableAudio is true");
        closeFrom(0);
        return;
    }
    if (size <= 0) {
        // The recording's own sound, unless it plays already.
        if (!mBGMInfoList.empty() || mAudioRendererInfo == nullptr) {
            clearAudio();
            mBGMInfoList.clear();
            onReplaceAudioRenderer();
        }
        return;
    }

    mBGMInfoList.clear();
    clearAudio();
    for (size_t i = 0; i < items.size(); ++i) {
        int32_t fd;
        int64_t offset, length, startTimeUs, endTimeUs;
        CHECK(items[i]->findInt32("fd", &fd));
        CHECK(items[i]->findInt64("offset", &offset));
        CHECK(items[i]->findInt64("length", &length));
        CHECK(items[i]->findInt64("starttime", &startTimeUs));
        CHECK(items[i]->findInt64("endtime", &endTimeUs));
        if (fd < 0) {
            continue;
        }
        sp<DataSource> source = new FileSource(fd, offset, length);
        const status_t err = source->initCheck();
        if (err != OK) {
            ALOGE("failed to FileSource initCheck err(%d)", err);
            closeFrom(i + 1);  // the items after it are not read; the failed source closes its own
            break;
        }
        sp<BGMInfo> info = new BGMInfo;
        info->mDataSource = source;
        info->mStartTimeUs = startTimeUs;
        info->mEndTimeUs = endTimeUs;
        mBGMInfoList.push_back(info);
    }
    onSetBackgroundMusic();
}

void Ravlo::onSetBackgroundMusic() {
    Vector<sp<BGMInfo>> playable;
    for (const sp<BGMInfo>& item : mBGMInfoList) {
        sp<IMediaExtractor> extractor;
        size_t tracks = 0;
        try {
            extractor = MediaExtractor::Create(item->mDataSource, nullptr);
            tracks = extractor != nullptr ? extractor->countTracks() : 0;
        } catch (const std::bad_alloc&) {
            // A music file that asks for more than there is to be opened is no music file.
            ALOGE("onSetBackgroundMusic: out of memory while opening a music file");
            extractor.clear();
        }
        if (extractor == nullptr) {
            ALOGE("onSetBackgroundMusic, cannot create extractor for bgm! using original audio instead");
            fallBackToOwnSound();
            return;
        }
        for (size_t i = 0; i < tracks; ++i) {
            sp<IMediaSource> source = extractor->getTrack(i);
            sp<MetaData> meta = extractor->getTrackMetaData(i, 0);
            const char* mime = nullptr;
            // A music file is outside input: a track without a type is only passed over.
            if (source == nullptr || meta == nullptr || !meta->findCString(kKeyMIMEType, &mime) || mime == nullptr ||
                strncasecmp(mime, "audio/", 6) != 0) {
                continue;
            }
            sp<AMessage> format;
            if (convertMetaDataToMessage(meta, &format) != OK) {
                continue;
            }
            item->mSource = source;
            item->mFormat = format;
            break;
        }
        // An item without an audio track cannot play: the first one that can is the one played.
        if (item->mSource != nullptr) {
            playable.push_back(item);
        }
    }
    mBGMInfoList = playable;
    // The music starts at the window of the item that plays.
    const int64_t positionUs = mBGMInfoList.empty() ? -1 : mBGMInfoList[0]->mStartTimeUs;

    const status_t err = setupBGM();
    const sp<RendererInfo> video = mainVideoRecord();
    const int32_t state = video != nullptr ? video->mRendererState : RendererInfo::STATE_CREATED;
    if (err != OK || (state != RendererInfo::STATE_INIT_COMPLETED && state != RendererInfo::STATE_STARTED &&
                      state != RendererInfo::STATE_PAUSED)) {
        if (err == OK) {
            ALOGE("BGM was set up in wrong state");
        }
        fallBackToOwnSound();
        return;
    }
    mAudioRendererInfo->mRendererState = state;
    if (state == RendererInfo::STATE_STARTED) {
        ALOGI("all renderers in STATE_STARTED");
        mVolumeFader->start();
    }
    video->mRenderer->setSyncBlock(true);
    mAudioReinitPending = true;
    mReplaceAudioPositionUs = positionUs;
    ALOGI("onSetBackgroundMusic positionUs %lld us (%.2f secs)", (long long)positionUs, secs(positionUs));
}

void Ravlo::fallBackToOwnSound() {
    clearAudio();  // a music pipeline already built goes
    mBGMInfoList.clear();
    onReplaceAudioRenderer();
}

status_t Ravlo::setupBGM() {
    if (mBGMInfoList.empty() || mBGMInfoList[0]->mSource == nullptr || mBGMInfoList[0]->mFormat == nullptr) {
        ALOGE("failed to setupBGM because datasource list is invalid");
        return INVALID_OPERATION;
    }
    const sp<BGMInfo>& first = mBGMInfoList[0];
    sp<InputReader> reader = new BGMInputReader(mBGMInfoList, first->mSource);
    if (reader == nullptr) {
        ALOGE("setupBGM failed to create InputReader");
        return UNKNOWN_ERROR;
    }
    sp<OutputGenerator> generator =
            OutputGeneratorFactory::Create(reader, first->mFormat, OutputGeneratorFactory::kMediaCodecAudio, nullptr,
                                           nullptr);
    if (generator == nullptr) {
        ALOGE("setupBGM failed to create OutputGenerator");
        return UNKNOWN_ERROR;
    }
    sp<RendererInfo> info = newRendererInfo(RendererInfo::kAudio);
    // Without a clock: the video keeps driving it.
    sp<Renderer> renderer = RendererFactory::Create(generator, nullptr, newRendererNotify(info), first->mFormat,
                                                    RendererFactory::kAudio, mAudioRecordType, mRecordingMode,
                                                    mEngineAudioSink, nullptr);
    if (renderer == nullptr) {
        ALOGE("setupBGM failed to create Renderer");
        return UNKNOWN_ERROR;
    }
    const status_t err = storeRendererInfo(info, startRenderer(info, renderer, "AudioRenderer", -16, false),
                                           &mAudioRendererInfo);
    if (err != OK) {
        return err;
    }
    mVolumeFader = new AVolumeFader(mEngineClock, mEngineAudioSink, 0, mDurationUs, 1000000,
                                    AVolumeFader::kFaderModeFadeInOut);
    mVolumeFader->init();
    if (mPlaybackRangeStartUs >= 0 && mPlaybackRangeEndUs >= 0) {
        mVolumeFader->updatePlaybackRange(mPlaybackRangeStartUs, mPlaybackRangeEndUs);
    }
    return OK;
}

void Ravlo::onReplaceAudioRenderer() {
    ALOGI("onReplaceAudioRenderer");
    if (mAudioRendererInfo != nullptr) {
        return;
    }
    sp<TrackInfo> track;
    sp<AMessage> format;
    for (const sp<TrackInfo>& candidate : mSources) {
        if (candidate->mTrackType == kTrackAudio && candidate->mTrackSelected) {
            track = candidate;
            break;
        }
    }
    if (track == nullptr) {
        return;
    }
    track->mTrackMeta = track->mTrackSource->getFormat();
    if (track->mTrackMeta == nullptr || convertMetaDataToMessage(track->mTrackMeta, &format) != OK) {
        return;
    }
    if ((mBGMInfoList.empty() ? setupAudio(track->mTrackSource, format) : setupBGM()) != OK) {
        return;
    }

    // Only a player that was playing plays on.
    const sp<RendererInfo> video = mainVideoRecord();
    int32_t state = video != nullptr ? video->mRendererState
                                     : (mRegionUpdateInProgress ? mPendingPlayState : RendererInfo::STATE_PAUSED);
    if (state == RendererInfo::STATE_STARTED) {
        if (mVolumeFader != nullptr) {
            mVolumeFader->start();
        }
    } else if (state != RendererInfo::STATE_INIT_COMPLETED) {
        state = RendererInfo::STATE_PAUSED;
    }
    mAudioRendererInfo->mRendererState = state;
    if (video != nullptr) {
        video->mRenderer->setSyncBlock(true);
    }

    if (!mRegionUpdateInProgress) {
        int64_t positionUs = -1;
        if (video != nullptr) {
            video->mRenderer->getLastRenderTime(&positionUs);
        }
        if (positionUs == -1 && getCurrentPosition(&positionUs) != OK) {
            positionUs = 0;
        }
        mReplaceAudioPositionUs = std::max<int64_t>(positionUs, 0);
    } else {
        int64_t durationUs;
        if (format->findInt64("durationUs", &durationUs) && durationUs != mDurationUs) {
            mDurationUs = durationUs;
            notifyWrapperDuration(mDurationUs);
            if (mVolumeFader != nullptr && mPlaybackRangeEndUs < 0) {
                mVolumeFader->updateRangeEndTimeUs(mDurationUs);
            }
        }
    }
    mAudioReinitPending = true;
    ALOGI("replace Audio, positionUs %lld us (%.2f secs)", (long long)mReplaceAudioPositionUs,
          secs(mReplaceAudioPositionUs));
}

void Ravlo::onAudioReinitCompleted() {
    bool effectEnded = false;
    if (mEffectActive) {
        effectEnded = mEffectType == RAVLO_EFFECT_NONE;
        if (effectEnded) {
            setEffectSpeed(1.0f);
        }
        mEffectActive = false;
        mEffectStartTimeUs = 0;
        mEffectEndTimeUs = 0;
    }

    const sp<Renderer> audio = mAudioRendererInfo->mRenderer;
    const sp<RendererInfo> video = mainVideoRecord();
    const bool music = !mBGMInfoList.empty();
    const bool regionUpdate = mRegionUpdateInProgress;
    const int64_t positionUs = mReplaceAudioPositionUs;
    setAudioRendererMode(mPlaybackDirection == RAVLO_PLAYBACK_DIRECTION_BACKWARD ? RAVLO_MODE_BACKWARD
                                                                               : RAVLO_MODE_FORWARD);
    if (music) {
        notifyListener(MEDIA_INFO, MEDIA_INFO_BGM_READY, 0, nullptr);
    } else {
        if (video != nullptr && !mAudioSilent) {
            video->mRenderer->setVideoAsAnchor(false);  // audio drives the clock again
            mVideoAnchorsForAudio = false;
        }
        if (mPlaybackRangeStartUs >= 0 && mPlaybackRangeEndUs >= 0) {
            audio->setPlaybackRange(true, mPlaybackRangeStartUs, mPlaybackRangeEndUs);
        }
    }
    // An effect switched the video's range off: the caller's range holds again there too.
    if (effectEnded && mPlaybackRangeStartUs >= 0 && mPlaybackRangeEndUs >= 0) {
        for (const sp<Renderer>& renderer : videoRenderers()) {
            renderer->setPlaybackRange(true, mPlaybackRangeStartUs, mPlaybackRangeEndUs);
        }
    }

    // The new renderer plays from where its seek puts it: until then it holds, and a player that was
    // playing starts it when that seek completes.
    queueAudioReinitSeek(positionUs, regionUpdate, music);
    if (video != nullptr) {
        audio->setSyncBlock(true);
    }
    const int32_t state = mAudioRendererInfo->mRendererState;
    if (state == RendererInfo::STATE_STARTED) {
        mAudioRendererInfo->mRendererState = RendererInfo::STATE_PAUSED_FOR_SEEK;
    } else if (state != RendererInfo::STATE_PAUSED_FOR_SEEK && !regionUpdate) {
        audio->pause();
    }
    mAudioReinitPending = false;
    mReplaceAudioPositionUs = -1;

    if (regionUpdate) {
        mRegionUpdateInProgress = false;
        processDeferredActions();  // the update's seek, unless the seek in flight holds it
        restorePlayStateAfterRegionUpdate();
        notifyWrapperRegionUpdated(positionUs);
    } else {
        processDeferredActions();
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

void Ravlo::abandonAudioReinit() {
    if (!mAudioReinitPending) {
        return;
    }
    ALOGW("abandonAudioReinit: the rebuilt audio path went before its initialisation completed");
    mAudioReinitPending = false;
    for (const sp<Renderer>& video : videoRenderers()) {
        video->setSyncBlock(false);
    }
    if (mEffectActive && mEffectType == RAVLO_EFFECT_NONE) {
        endEffectAtOnce();
    }
    if (mRegionUpdateInProgress) {
        finishRegionUpdateWithoutAudio(mReplaceAudioPositionUs);
    }
    mReplaceAudioPositionUs = -1;
}

sp<Ravlo::RendererInfo> Ravlo::mainVideoRecord() const {
    return mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
}

int32_t Ravlo::currentPlayState() const {
    const sp<RendererInfo> video = mainVideoRecord();
    if (video != nullptr) {
        return video->mRendererState;
    }
    if (mAudioRendererInfo != nullptr) {
        return mAudioRendererInfo->mRendererState == RendererInfo::STATE_PAUSED_FOR_SEEK
                       ? RendererInfo::STATE_STARTED
                       : mAudioRendererInfo->mRendererState;
    }
    return RendererInfo::STATE_CREATED;
}

// --- Seeking.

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

// --- Video output.

void Ravlo::onQueueSurfaceChange(const sp<Surface>& surface) {
    sp<SetSurfaceAction> change = new SetSurfaceAction(surface);
    mDeferredActions.push_back(change);
    if (surface != nullptr) {
        // The new surface shows the frame reached so far: both pipelines are sought there.
        int64_t positionUs = lastRenderTime(true /* withAudio */);
        if (positionUs == -1 && getCurrentPosition(&positionUs) != OK) {
            ALOGW("kWhatSetvideoSurface couldn't find currentTime, use 0");
            positionUs = 0;
        }
        const bool hasVideo = mPrimaryVideoRendererInfo != nullptr || mSecondaryVideoRendererInfo != nullptr;
        const bool hasAudio = mAudioRendererInfo != nullptr;
        if (hasVideo || hasAudio) {
            change->mSeekId = queueSeekActions(positionUs, false /* needNotify */, RAVLO_SEEK_FAST, hasVideo, hasAudio);
        }
    }
    processDeferredActions();
}

void Ravlo::onSetVideoSurface(const sp<Surface>& surface) {
    ALOGV("onSetVideoSurface surface (%p)", surface.get());
    sp<Surface> previous;
    {
        Mutex::Autolock l(mSurfaceLock);
        previous = mEngineSurface;
        mEngineSurface = surface;
        if (surface != nullptr) {
            applyScalingMode_l(surface, mVideoScalingMode);  // the change goes on whatever the answer
        }
    }
    const bool toRenderer = mPrimaryVideoRendererInfo != nullptr;
    if (toRenderer) {
        mPrimaryVideoRendererInfo->mRenderer->setVideoSurface(surface);  // its 'sVsc' runs the queue
    }
    notifyWrapperSetSurfaceComplete(0);
    if (!toRenderer) {
        processDeferredActions();  // no renderer will report
    }
}

status_t Ravlo::applyScalingMode_l(const sp<Surface>& surface, int mode) {
    const int err = surface->perform(NATIVE_WINDOW_SET_SCALING_MODE, mode);
    if (err != 0) {
        ALOGE("Failed to set scaling mode (%d): %s", -err, strerror(-err));
    }
    return err;
}

void Ravlo::updateVideoSize(const sp<AMessage>& inputFormat, const sp<AMessage>& outputFormat) {
    if (inputFormat == nullptr) {
        ALOGW("Unknown video size, reporting 0x0!");
        notifyListener(MEDIA_SET_VIDEO_SIZE, 0, 0, nullptr);
        return;
    }
    int32_t width, height;
    if (outputFormat != nullptr) {
        CHECK(outputFormat->findInt32("width", &width));
        CHECK(outputFormat->findInt32("height", &height));
        int32_t cropLeft, cropTop, cropRight, cropBottom;
        CHECK(outputFormat->findRect("crop", &cropLeft, &cropTop, &cropRight, &cropBottom));
        width = cropRight - cropLeft + 1;  // the rectangle is inclusive
        height = cropBottom - cropTop + 1;
    } else {
        CHECK(inputFormat->findInt32("width", &width));
        CHECK(inputFormat->findInt32("height", &height));
    }

    // Non-square pixels widen (or narrow) the picture; file values can be anything: 64 bits, clamped.
    int32_t sarWidth, sarHeight;
    if (inputFormat->findInt32("sar-width", &sarWidth) && inputFormat->findInt32("sar-height", &sarHeight)) {
        int64_t scaled = 0;
        if (sarHeight != 0) {
            scaled = static_cast<int64_t>(width) * sarWidth / sarHeight;
        }
        width = static_cast<int32_t>(
                std::clamp<int64_t>(scaled, 0, std::numeric_limits<int32_t>::max()));
    }
    int32_t rotation;
    if (inputFormat->findInt32("rotation-degrees", &rotation) && (rotation == 90 || rotation == 270)) {
        std::swap(width, height);
    }
    notifyListener(MEDIA_SET_VIDEO_SIZE, width, height, nullptr);
}

status_t Ravlo::onGetCurrentFrame(sp<AMessage>* capture) {
    const sp<RendererInfo>& video =
            mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
    if (video == nullptr) {
        return INVALID_OPERATION;
    }
    return video->mRenderer->getCurrentFrame(capture);
}

void Ravlo::onSetVideoZoom(const sp<AMessage>& msg) {
    int32_t left, right, top, bottom;
    CHECK(msg->findInt32("left", &left));
    CHECK(msg->findInt32("right", &right));
    CHECK(msg->findInt32("top", &top));
    CHECK(msg->findInt32("bottom", &bottom));
    ALOGV("onSetVideoZoom left (%d), right (%d), top (%d), bottom (%d)", left, right, top, bottom);
    for (const sp<Renderer>& video : videoRenderers()) {
        video->setVideoZoom(left, right, top, bottom);
    }
}

}  // namespace android
