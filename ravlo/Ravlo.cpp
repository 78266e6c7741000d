// Ravlo: the engine's message table. The records' teardown, construction, the public operations that
// only post their message (or post it and wait for the reply), onMessageReceived, which hands every code
// to its machine's handler, and the queue of deferred actions (processDeferredActions).
// Fields: mWrapper, mPid, mDataSource (init), mDeferredActions, mLooping, mMessageHook.
//
// The machines, one file each:
//   RavloOpening.cpp        opening the file, the play state around it, reset
//   RavloAssembly.cpp       building and taking down the pipelines
//   RavloNotifications.cpp  the renderers' notifications and the reports to the facade
//   RavloParameters.cpp     parameters and playback settings
//   RavloDirection.cpp      direction, effects and the playback range
//   RavloAudioRebuild.cpp   region updates, background music and the rebuilt audio path
//   RavloSeek.cpp           seeking
//   RavloVideoOutput.cpp    surface, scaling, capture and zoom

#define LOG_TAG "Ravlo"

#include "ravlo/Ravlo.h"

#include <unistd.h>

#include <cmath>

#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <log/log.h>

#include <audio/AudioPlaybackRate.h>
#include <gui/IGraphicBufferProducer.h>
#include <gui/Surface.h>
#include <media/DataSource.h>
#include <media/FileSource.h>
#include <media/IMediaExtractor.h>
#include <media/IMediaSource.h>
#include <media/MetaData.h>
#include <monitor/MediaMonitor.h>

#include "interface/RavloWrapper.h"
#include "services/AClock.h"
#include "services/ARegionInfo.h"
#include "services/AVolumeFader.h"
#include "services/AudioOutput.h"
#include "ravlo/RavloLog.h"
#include "renderer/Renderer.h"

namespace android {

using ravlo_log::secs;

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
    // An explicit release order: the metadata first, then the source that supplied it.
    mTrackMeta.clear();
    mTrackSource.clear();
}

// Every field starts at its default (the session fields at those reset puts back).
Ravlo::Ravlo(int32_t pid) : mPid(pid) {}

Ravlo::~Ravlo() {
    // The same status value as at a reset, so a player that goes without one still closes its
    // monitoring.
    if (mMediaMonitor != nullptr) {
        mMediaMonitor->updateStatus(4);
    }
    // Still open only if the file was never parsed: parseKVFData closes the descriptor and stores
    // -1.
    if (mMetadataFd >= 0) {
        close(mMetadataFd);
        mMetadataFd = -1;
    }
}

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
    mOpeningAborted = false;
    if (mMetadataFd >= 0) {
        close(mMetadataFd);
    }
    mMetadataFd = dup(fd);
    return (new AMessage(kWhatInit, this))->post();
}

// Held weakly: each report promotes the reference first and is dropped silently once the facade is
// gone.
void Ravlo::setWrapper(const wp<RavloWrapper>& wrapper) { mWrapper = wrapper; }

// Posted so that the sink is set in order with the other requests. Renderers take the sink when
// they are built, so one set later reaches only the audio paths built after it.
status_t Ravlo::setAudioSink(const sp<AudioOutput>& sink) {
    sp<AMessage> msg = new AMessage(kWhatSetAudioSink, this);
    msg->setObject("sink", sink);
    return msg->post();
}

// A null producer gives a null surface, which is how the caller removes the video output. The
// Surface is created on the caller's thread, and the message keeps it alive until the looper reads
// it.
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

// OK says only that the request was made. onStart does the work on the looper, behind every
// message posted before it.
status_t Ravlo::start() {
    (new AMessage(kWhatStart, this))->post();
    return OK;
}

status_t Ravlo::pause() {
    (new AMessage(kWhatPause, this))->post();
    return OK;
}

status_t Ravlo::resetAsync() {
    // A file still being opened is given up at once: the reset waits behind the opening.
    mOpeningAborted = true;
    (new AMessage(kWhatReset, this))->post();
    return OK;
}

// Also used by the effects to start and repeat their cycles, with needNotify false. Posting
// instead of seeking directly lets the current handler finish first, and sends the seek through
// onSeekRequest, where it is queued like one of the caller's.
status_t Ravlo::seekToAsync(int64_t seekTimeUs, bool needNotify, ravlo_seek_type seekType) {
    ALOGI("seekToAsync seekTimeUs %lld us (%.2f secs), needNotify (%d), seekType (%d)", (long long)seekTimeUs,
          secs(seekTimeUs), needNotify, seekType);
    sp<AMessage> msg = new AMessage(kWhatSeek, this);
    msg->setInt64("seekTimeUs", seekTimeUs);
    msg->setInt32("needNotify", needNotify ? 1 : 0);
    msg->setInt32("seekType", seekType);
    return msg->post();
}

// A null text travels as an empty string, because the message needs a string and the handler
// insists on finding one.
status_t Ravlo::updateRegionKVFData(int64_t updatePositionUs, const char* text) {
    ALOGI("updateRegionKVFData updatePositionUs = %lld", (long long)updatePositionUs);
    sp<AMessage> msg = new AMessage(kWhatUpdateRegionKVFData, this);
    msg->setString("kvfdata", text != nullptr ? text : "");
    msg->setInt64("updatePositionUs", updatePositionUs);
    msg->post();
    return OK;
}

// Negative edges are refused on the caller's thread, before anything is posted. Other values go to
// the video renderers as they are.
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

// Accepts a speed of 0 or from 0.01 to 20 and a pitch from 0.01 to 20, so a speed of 0.005 or -1
// is refused and 0 passes. The finiteness test is needed because comparisons with NaN are false
// and would let it through. Blocks until the looper has applied the rate.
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
    // Two results are kept apart: the one above says whether the looper answered at all, this one
    // what the handler decided.
    CHECK(response->findInt32("err", &err));
    return err;
}

// Only the speed is taken from the answer; the other fields come back with their defaults. On
// failure the caller's rate is left untouched.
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

// The answer says whether the effect was accepted, not that it has begun: its first step runs when
// the seek posted by onSetPlaybackEffect completes.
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

// With needNotify the facade is told once the video renderers have switched, or at once when there
// is nothing to switch.
status_t Ravlo::setPlaybackDirection(ravlo_playback_direction direction, bool needNotify) {
    sp<AMessage> msg = new AMessage(kWhatSetPlaybackDirection, this);
    msg->setInt32("direction", direction);
    msg->setInt32("needNotify", needNotify ? 1 : 0);
    msg->post();
    return OK;
}

// A start and end of -1 each mean no range. The values are not checked here; onSetPlaybackRange
// decides on the looper what they mean.
status_t Ravlo::setPlaybackRange(int64_t startUs, int64_t endUs) {
    sp<AMessage> msg = new AMessage(kWhatSetPlaybackRange, this);
    msg->setInt64("starttime", startUs);
    msg->setInt64("endtime", endUs);
    return msg->post();
}

// Callable from any thread: only the clock reference is copied under the lock and the query runs
// outside it, on a clock this copy keeps alive. Before the clock exists the position is -1 with
// UNKNOWN_ERROR, a pair the looper code relies on when it looks for a fallback position.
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

// Drops the waiting actions without a word to the facade, unlike completeDeferredActionsForReset,
// which still answers the surface changes among them.
void Ravlo::clearDeferredActions() { mDeferredActions.clear(); }

void Ravlo::onMessageReceived(const sp<AMessage>& msg) {
    // The hook is copied under its lock and called after the lock is released, so it may take its
    // time or be replaced while it runs. When it returns true the message counts as handled and
    // goes no further.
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
            // Has to come before the reset: the video renderers that receive the parameter are
            // gone afterwards.
            setDecoderBoost(false);
            onReset();
            break;

        case kWhatGetCurrentFrame: {
            sp<AReplyToken> replyID;
            // The caller is blocked on this token, so a reply is posted on every path, even when
            // there is no picture to deliver.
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
            // The rate is written only when it could be read; the status is present either way,
            // because the waiting caller insists on finding it.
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
            // Stays 0 when the message does not say, so a missing entry means that nobody waits
            // for the switch.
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
            // Aborts the process: every message kind posted to this handler needs a case above.
            TRESPASS();
    }
}

void Ravlo::processDeferredActions() {
    if (!mInitialized || mRegionUpdateInProgress || mDeferredActions.empty()) {
        return;
    }
    // A reference of its own: erasing the list entry below would otherwise destroy the action
    // before it runs.
    sp<Action> action = *mDeferredActions.begin();
    // Seeks are serialised: the next one waits for the end of the seek in flight, whose own audio half
    // its video completion starts.
    if (mSeekTypeInFlight != RAVLO_SEEK_NONE && dynamic_cast<SeekAction*>(action.get()) != nullptr) {
        return;
    }
    // Taken out before it runs, because an action can end at once and run the queue again from
    // inside; it would then find itself at the front.
    mDeferredActions.erase(mDeferredActions.begin());
    action->execute(this);
}

}  // namespace android
