// The log lines of the control are the renderer's: inside VideoControl<R>, R::kLogTag.
#define LOG_TAG R::kLogTag

#include "renderer/VideoControl.h"

#include <algorithm>
#include <cstring>

#include <foundation/ABuffer.h>
#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <gui/Surface.h>
#include <gui/VideoFrameScheduler.h>
#include <log/log.h>
#include <vendor/VekImageExtractor.h>

#include "outputgenerator/OutputGenerator.h"
#include "ravlo/AClock.h"
#include "ravlo/RavloErrors.h"
#include "renderer/VideoRenderer.h"
#include "renderer/YUVRenderer.h"

namespace android {

namespace {

bool isOneFrame(int32_t mode) {
    return mode == RAVLO_MODE_FORWARD_ONE_FRAME || mode == RAVLO_MODE_BACKWARD_ONE_FRAME;
}

bool isContinuous(int32_t mode) {
    return mode == RAVLO_MODE_FORWARD || mode == RAVLO_MODE_BACKWARD;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Calls from the engine's thread.

template <class R>
status_t VideoControl<R>::setPlaybackSettings(float speed) {
    if (mR.mVideoAsAnchor) {
        mR.mSpeed = speed;
        // The clock takes the speed on the looper, in order with start and pause, so that a change
        // made while paused does not set the stopped clock running.
        (new AMessage(kWhatApplyClockSpeed, &mR))->post();
    }
    return OK;
}

template <class R>
status_t VideoControl<R>::getCurrentFrame(sp<AMessage>* reply) {
    sp<AMessage> response;
    const status_t err = (new AMessage(kWhatGetCurrentFrame, &mR))->postAndAwaitResponse(&response);
    if (err == OK && reply != nullptr) {
        *reply = response;
    }
    return err;
}

template <class R>
status_t VideoControl<R>::setVideoZoom(int left, int right, int top, int bottom) {
    sp<AMessage> msg = new AMessage(kWhatSetVideoZoom, &mR);
    msg->setInt32("left", left);
    msg->setInt32("right", right);
    msg->setInt32("top", top);
    msg->setInt32("bottom", bottom);
    msg->post();
    return OK;
}

template <class R>
status_t VideoControl<R>::updateVideoScheduler(float speed) {
    sp<AMessage> msg = new AMessage(kWhatUpdateVideoScheduler, &mR);
    msg->setFloat("speed", speed);
    msg->post();
    return OK;
}

// ---------------------------------------------------------------------------------------------------
// The message table.

template <class R>
bool VideoControl<R>::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatGetCurrentFrame: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            sp<AMessage> reply = new AMessage;
            onGetCurrentFrame(reply);
            reply->postReply(replyID);
            return true;
        }

        case kWhatSetVideoZoom:
            onSetVideoZoom(msg);
            return true;

        case kWhatUpdateVideoScheduler: {
            float speed;
            CHECK(msg->findFloat("speed", &speed));
            onUpdateVideoScheduler(speed);
            return true;
        }

        case kWhatApplyClockSpeed:
            if (mR.mVideoAsAnchor && !mR.mPaused) {
                mR.mClock->setPlaybackRate(mR.mSpeed);
            }
            return true;

        case Renderer::kWhatOutputGeneratorNotify: {
            int32_t what;
            if (msg->findInt32("what", &what)) {
                if (what == OutputGenerator::kWhatSetOutputTypeCompleted) {
                    int64_t actualFirstTimeUs = -1;
                    msg->findInt64("actualFirstTimeUs", &actualFirstTimeUs);
                    onSetOutputTypeCompleted(actualFirstTimeUs);
                } else if (what == OutputGenerator::kWhatSeekCompleted) {
                    onGeneratorSeekCompleted();
                }
            }
            return false;  // the base reports it
        }

        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------------------
// Start, pause, seek.

template <class R>
void VideoControl<R>::onStart() {
    if (mR.refuses("start")) {
        return;  // stays paused
    }
    mR.mPaused = false;
    if (R::kLogsEveryStart || mR.mRenderingStartedNotified) {
        ALOGI("[%s] onStart", mR.mName.c_str());
    }
    if (mR.mCurrentMode == nullptr) {
        return;  // not initialised
    }
    // A frame step still waiting for its frame keeps the one-frame mode: showing it resumes the play.
    // (A step out of backward play switches the generator, and that switch's completion unblocks the
    // renderer, which lands here before the frame came.)
    if (mR.mRenderingStartedNotified && mR.mPendingSeekType != RAVLO_FRAME_NEXT && isOneFrame(mR.mRendererMode)) {
        if (mR.mStoredRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME) {
            mR.mStoredRendererMode = RAVLO_MODE_BACKWARD;
        } else if (mR.mStoredRendererMode == RAVLO_MODE_FORWARD_ONE_FRAME) {
            mR.mStoredRendererMode = RAVLO_MODE_FORWARD;
        }
        switchRendererMode(mR.mStoredRendererMode, false);
    }
    if (mR.mVideoAsAnchor) {
        anchorIdleClock();
        mR.mClock->setPlaybackRate(mR.mSpeed);
    }
    postDrainOutputStep();
}

template <class R>
bool VideoControl<R>::anchorIdleClock() {
    if (!mR.mVideoAsAnchor || mR.mCurrentMode == nullptr) {
        return false;
    }
    const int64_t nowUs = ALooper::GetNowUs();
    int64_t mediaUs = -1;
    if (mR.mClock->getMediaTime(nowUs, &mediaUs, false) == OK) {
        return false;
    }
    int64_t timeUs = mR.mCurrentMode->getLastRenderMediaTime();
    const sp<AMessage> held = mR.mCurrentMode->getOutputBuffer();
    if (timeUs < 0 && held != nullptr) {
        held->findInt64("timeUs", &timeUs);
    }
    if (timeUs < 0) {
        return false;
    }
    const bool backward =
            mR.mRendererMode == RAVLO_MODE_BACKWARD || mR.mRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME;
    ALOGI("[%s] anchorIdleClock at %lld us (%.2f secs)", mR.mName.c_str(), (long long)timeUs, timeUs / 1E6);
    mR.mClock->updateAnchor(timeUs, nowUs, backward ? 0 : INT64_MAX);
    return true;
}

template <class R>
void VideoControl<R>::onPause() {
    ALOGI("[%s] onPause", mR.mName.c_str());
    mR.mPaused = true;
    if (mR.mCurrentMode == nullptr) {
        return;  // nothing plays
    }
    switchToOneFrameTwin();
    if (mR.mVideoAsAnchor) {
        mR.mClock->setPlaybackRate(0);
    }
    if (!mR.mEOS) {
        postDrainOutputStep();  // the frame next in line is shown at once
    }
}

template <class R>
void VideoControl<R>::onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) {
    ALOGI("[%s] onSeekTo seekTimeUs %lld us (%.2f secs), frameType (%d)", mR.mName.c_str(), (long long)seekTimeUs,
          seekTimeUs / 1E6, (int)type);
    mR.mEOS = false;
    if (mR.refuses("seek") || mR.mCurrentMode == nullptr) {
        return;
    }

    if (type == RAVLO_FRAME_NEXT) {
        // No decoder seek: the next frame in the queue is shown and completes the step.
        mR.mPendingSeekType = RAVLO_FRAME_NEXT;
        if (!R::kRunsWithoutSurface && mR.mSurface == nullptr) {
            // Without a surface no frame comes: the step ends where it stands.
            completeNextFrameStep();
            return;
        }
        mR.startGeneratorOnce();
        if (mR.mRendererMode != RAVLO_MODE_FORWARD_ONE_FRAME) {
            switchRendererMode(RAVLO_MODE_FORWARD_ONE_FRAME, true /* nextFrameStep */);
        }
        postDrainOutputStep();
        return;
    }

    const int64_t lastRenderUs = mR.mCurrentMode->getLastRenderMediaTime();
    mR.mCurrentMode->flush();
    mR.mDrainOutputPending = false;
    ++mR.mAudioDrainGeneration;
    if (mR.mVideoAsAnchor) {
        mR.mClock->clearAnchor();
    }
    mR.mPendingSeekType = type;

    if (type == RAVLO_FRAME_PREVIOUS) {
        const int64_t periodUs = mR.mFrameRate > 0 ? 1000000 / mR.mFrameRate : kDefaultFramePeriodUs;
        const int64_t targetUs = std::max<int64_t>(lastRenderUs - (periodUs + 15000), 0);
        mR.mOutputGenerator->seekTo(targetUs, RAVLO_FRAME_EXACT);
    } else {
        mR.mOutputGenerator->seekTo(seekTimeUs, type);
    }
}

template <class R>
void VideoControl<R>::onGeneratorSeekCompleted() {
    if (mR.mCurrentMode == nullptr) {
        return;
    }
    switchToOneFrameTwin();
    postDrainOutputStep();  // the frame at the new position is shown at once
    mR.mPendingSeekType = -1;
}

template <class R>
void VideoControl<R>::onSetOutputTypeCompleted(int64_t actualFirstTimeUs) {
    if (!mR.mVideoAsAnchor) {
        return;
    }
    mR.mClock->setStartingTimeMedia(actualFirstTimeUs);
    if (mR.mRendererMode == RAVLO_MODE_FORWARD) {
        mR.mClock->updateAnchor(actualFirstTimeUs, ALooper::GetNowUs(), INT64_MAX);
    } else if (mR.mRendererMode == RAVLO_MODE_BACKWARD) {
        mR.mClock->updateAnchor(actualFirstTimeUs, ALooper::GetNowUs(), 0);
    }
}

// ---------------------------------------------------------------------------------------------------
// The drain cycle.

template <class R>
void VideoControl<R>::postDrainOutputStep(int64_t delayUs) {
    sp<AMessage> msg = new AMessage(Renderer::kWhatPostDrainOutput, &mR);
    msg->setInt32("generation", mR.mAudioDrainGeneration);
    msg->post(delayUs);
}

template <class R>
void VideoControl<R>::postDrainStep(int64_t delayUs) {
    sp<AMessage> drain = new AMessage(Renderer::kWhatDrainOutput, &mR);
    drain->setInt32("generation", mR.mAudioDrainGeneration);
    drain->post(delayUs);
    mR.mDrainOutputPending = true;
}

template <class R>
void VideoControl<R>::onPostDrainOutput(const sp<AMessage>& msg) {
    int32_t generation;
    CHECK(msg->findInt32("generation", &generation));
    if (generation != mR.mAudioDrainGeneration) {
        return;
    }
    if (mR.mCurrentMode == nullptr) {
        if (R::kNamedDrainLogs) {
            ALOGE("[%s] onPostDrainOutput() without a mode, ignore it", mR.mName.c_str());
        }
        return;
    }
    if (!isOneFrame(mR.mRendererMode) && (mR.mPaused || mR.mSyncBlock)) {
        if (R::kNamedDrainLogs) {
            ALOGW("[%s] onPostDrainOutput() is called in paused or syncBlock status, ignore it", mR.mName.c_str());
        } else {
            ALOGW("onPostDrainOutput() is called in paused or syncBlock status, ignore it");
        }
        return;
    }
    if (mR.mDrainOutputPending) {
        if (R::kNamedDrainLogs) {
            ALOGW("[%s] onPostDrainOutput() is called while mDrainOutputPending, ignore it", mR.mName.c_str());
        } else {
            ALOGW("onPostDrainOutput() is called while mDrainOutputPending, ignore it");
        }
        return;
    }

    int64_t delayUs = 0;
    const status_t r = mR.mCurrentMode->postDrainOutput(&delayUs);
    switch (r) {
        case OK:
            postDrainStep(delayUs);
            break;

        case INFO_RANGE_MODE_END_OF_STREAM:
            completeNextFrameStep();
            mR.notifyRangeModeEOS(0);
            mR.mEOS = true;
            break;

        case ERROR_END_OF_STREAM:
            completeNextFrameStep();
            mR.mEOS = true;
            mR.notifyEOS(ERROR_END_OF_STREAM, 0);
            break;

        default:
            // Nothing decoded yet, a frame the clock cannot place yet, or one too far ahead.
            if (mR.mSurface != nullptr) {
                postDrainOutputStep(delayUs);
            }
            break;
    }
}

template <class R>
void VideoControl<R>::onDrainOutput(const sp<AMessage>& msg) {
    mR.mDrainOutputPending = false;
    int32_t generation;
    CHECK(msg->findInt32("generation", &generation));
    if (generation != mR.mAudioDrainGeneration) {
        ALOGI("[%s] onDrainOutput generation is mismatched (%d vs %d)", mR.mName.c_str(), generation,
              mR.mAudioDrainGeneration);
        return;
    }
    if (mR.mCurrentMode == nullptr) {
        if (R::kNamedDrainLogs) {
            ALOGE("[%s] onDrainOutput without a mode, ignore it", mR.mName.c_str());
        }
        return;
    }
    if (mR.mPaused && isContinuous(mR.mRendererMode)) {
        ALOGI("[%s] onDrainOutput is called in paused status, ignore it", mR.mName.c_str());
        return;
    }

    const status_t r = mR.mCurrentMode->drainOutput();
    switch (r) {
        case kOneFrameRendered:
            completeNextFrameStep();
            notifyRenderingStarted();
            if (!mR.mPaused && !mR.mSyncBlock) {
                onStart();  // back to continuous play after this frame
            }
            break;

        case NO_INIT:
            // The clock lost its anchor or stopped between the two steps.
            postDrainStep(kPollIntervalUs);
            break;

        case OK:
            // A mode change (a queued direction change, say) took a frame step out of the one-frame
            // mode before its frame came: the frame shown now ends it.
            completeNextFrameStep();
            postDrainOutputStep();
            if (!mR.mRenderingStartedNotified) {
                notifyRenderingStarted();
                if (!mR.mPaused && !mR.mSyncBlock) {
                    onStart();
                }
            }
            break;

        default:
            ALOGE("[%s] onDrainOutput err(%d)", mR.mName.c_str(), r);
            break;
    }
}

template <class R>
void VideoControl<R>::completeNextFrameStep() {
    if (mR.mPendingSeekType != RAVLO_FRAME_NEXT) {
        return;
    }
    sp<AMessage> notify = mR.newNotification(Renderer::kWhatSeekCompleted);
    notify->setInt64("actualSeekTimeUs", mR.mCurrentMode->getLastRenderMediaTime());
    notify->post();
    mR.mPendingSeekType = -1;
}

template <class R>
void VideoControl<R>::notifyRenderingStarted() {
    if (mR.mRenderingStartedNotified) {
        return;
    }
    mR.mRenderingStartedNotified = true;
    mR.newNotification(Renderer::kWhatVideoRenderingStarted)->post();
}

// ---------------------------------------------------------------------------------------------------
// Modes.

template <class R>
sp<Renderer::Mode> VideoControl<R>::modeFor(int32_t mode) const {
    switch (mode) {
        case RAVLO_MODE_FORWARD:
            return mR.mForwardMode;
        case RAVLO_MODE_BACKWARD:
            return mR.mBackwardMode;
        case RAVLO_MODE_FORWARD_ONE_FRAME:
            return mR.mForwardOneFrameMode;
        case RAVLO_MODE_BACKWARD_ONE_FRAME:
            return mR.mBackwardOneFrameMode;
        default:
            return nullptr;
    }
}

template <class R>
template <class Q>
typename Q::OneFrameBase* VideoControl<R>::currentOneFrameMode() const {
    if (mR.mRendererMode == RAVLO_MODE_FORWARD_ONE_FRAME) {
        return mR.mForwardOneFrameMode.get();
    }
    if (mR.mRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME) {
        return mR.mBackwardOneFrameMode.get();
    }
    return nullptr;
}

template <class R>
void VideoControl<R>::switchToOneFrameTwin() {
    if (mR.mRendererMode == RAVLO_MODE_FORWARD) {
        switchRendererMode(RAVLO_MODE_FORWARD_ONE_FRAME, false);
    } else if (mR.mRendererMode == RAVLO_MODE_BACKWARD) {
        switchRendererMode(RAVLO_MODE_BACKWARD_ONE_FRAME, false);
    }
}

template <class R>
void VideoControl<R>::onSetRendererMode(ravlo_mode_type mode) {
    if (mR.refuses("setRendererMode")) {
        return;
    }
    // The engine waits for every request to complete: one that needs no switch of the generator (from the
    // one-frame twin, after a next-frame step made the renderer forward) completes at once.
    // A frame step still waiting for its frame waits on in the one-frame twin of the mode asked for;
    // the mode itself follows once the frame is shown (onStart), as after any step.
    int32_t target = mode;
    if (mR.mPendingSeekType == RAVLO_FRAME_NEXT && isContinuous(mode)) {
        target = mode == RAVLO_MODE_FORWARD ? RAVLO_MODE_FORWARD_ONE_FRAME : RAVLO_MODE_BACKWARD_ONE_FRAME;
    }
    const int32_t oldMode = mR.mRendererMode;
    if (!switchRendererMode(target, false) && target != oldMode && mR.mRendererMode == target) {
        mR.newNotification(Renderer::kWhatSetRendererModeCompleted)->post();
    }
    if (target != mode) {
        mR.mStoredRendererMode = mode;
        postDrainOutputStep();
    }
}

template <class R>
bool VideoControl<R>::switchRendererMode(int32_t mode, bool nextFrameStep) {
    ALOGI("[%s] onSetRendererMode requested mode (%d), mRendererMode (%d), mStoredRendererMode (%d)",
          mR.mName.c_str(), mode, mR.mRendererMode, mR.mStoredRendererMode);
    const sp<Renderer::Mode> next = modeFor(mode);
    if (next == nullptr || mR.mCurrentMode == nullptr) {
        ALOGE("[%s] onSetRendererMode mode (%d) refused", mR.mName.c_str(), mode);
        return false;
    }
    if (mode == mR.mRendererMode) {
        mR.newNotification(Renderer::kWhatSetRendererModeCompleted)->post();
        return false;
    }

    const int32_t oldMode = mR.mRendererMode;
    mR.mStoredRendererMode = oldMode;

    // A held frame moves only between a mode and its one-frame twin: a frame of one direction means
    // nothing to the modes of the other (a backward CPU copy cannot be shown by the codec, a codec frame
    // holds no CPU data to draw, and a step forward out of backward play would show the frame before the
    // one on screen).
    const bool backward = (mode % 2) == 1;
    const bool sameDirection = (oldMode % 2) == (mode % 2);
    sp<AMessage> handedOver;
    if (sameDirection) {
        handedOver = mR.mCurrentMode->getOutputBuffer();
        mR.mCurrentMode->setOutputBuffer(nullptr);
    } else {
        mR.mCurrentMode->flush();
    }
    // Every switch restarts the drain cycle: a poll still queued for the old mode would otherwise fetch
    // and show a second frame in a one-frame mode.
    ++mR.mAudioDrainGeneration;
    mR.mDrainOutputPending = false;
    const int64_t lastRenderUs = mR.mCurrentMode->getLastRenderMediaTime();

    if (!sameDirection) {
        // A next-frame step out of backward play starts forward just after the frame on screen, so that
        // the step shows the next frame rather than the same one again.
        const int64_t fromUs = (nextFrameStep && !backward) ? lastRenderUs + 1 : lastRenderUs;
        mR.mOutputGenerator->setOutputGeneratorType(backward ? RAVLO_MODE_BACKWARD : RAVLO_MODE_FORWARD, fromUs,
                                                    false);
    }
    if (handedOver != nullptr) {
        next->setOutputBuffer(handedOver);
    }
    if (mR.mVideoAsAnchor && isContinuous(mode)) {
        // The strategies keep their own rates: the new one runs at the renderer's speed, and stays
        // stopped while paused, so that the anchor the switch's completion sets does not run on.
        mR.mClock->setClockStrategy(mode == RAVLO_MODE_FORWARD ? AClock::kForwardClock : AClock::kBackwardClock);
        mR.mClock->setPlaybackRate(mR.mPaused ? 0.0f : mR.mSpeed.load());
    }

    mR.mCurrentMode = next;
    mR.mCurrentMode->setLastRenderMediaTime(lastRenderUs);
    mR.mRendererMode = mode;
    if (isContinuous(mode)) {
        // The frames played now replace the kept one on screen (and a kept graphic buffer goes back to
        // the codec, which writes the next picture into it): a capture must not answer it.
        mR.mForwardOneFrameMode->clearStoredBuffer();
        mR.mBackwardOneFrameMode->clearStoredBuffer();
    }
    return !sameDirection;
}

// ---------------------------------------------------------------------------------------------------
// Anchor, capture, zoom, speed.

template <class R>
void VideoControl<R>::onSetVideoAsAnchor(int anchor) {
    ALOGI("[%s] onSetVideoAsAnchor (%d)", mR.mName.c_str(), anchor);
    mR.mVideoAsAnchor = anchor == 1;
    if (mR.mForwardOneFrameMode != nullptr) {
        mR.mForwardOneFrameMode->setVideoAsAnchor(mR.mVideoAsAnchor);
        mR.mBackwardOneFrameMode->setVideoAsAnchor(mR.mVideoAsAnchor);
    }
    // Playing on a clock that nobody runs: the picture starts it where it stands.
    if (!mR.mPaused && anchorIdleClock()) {
        mR.mClock->setPlaybackRate(mR.mSpeed);
    }
}

template <class R>
void VideoControl<R>::onGetCurrentFrame(const sp<AMessage>& reply) {
    sp<MediaCodecBuffer> buffer;
    status_t err = UNKNOWN_ERROR;
    if (typename R::OneFrameBase* mode = currentOneFrameMode()) {
        err = mode->getStoredBuffer(buffer, 1);
    }
    reply->setObject("buffer", buffer);
    reply->setInt32("err", err);
}

template <class R>
void VideoControl<R>::onSetVideoZoom(const sp<AMessage>& msg) {
    if (mR.mConverter == nullptr) {
        return;
    }
    int32_t left, right, top, bottom;
    CHECK(msg->findInt32("left", &left));
    CHECK(msg->findInt32("right", &right));
    CHECK(msg->findInt32("top", &top));
    CHECK(msg->findInt32("bottom", &bottom));
    const android_native_rect_t rect = mR.mConverter->setCropSize(left, right, top, bottom);
    if (mR.mSurface != nullptr && native_window_set_crop(mR.mSurface.get(), &rect) != 0) {
        return;
    }
    typename R::OneFrameBase* mode = currentOneFrameMode();
    if (mR.mPaused && mode != nullptr) {
        mR.redrawPaused(*mode);  // with the new crop
    }
}

template <class R>
void VideoControl<R>::onUpdateVideoScheduler(float speed) {
    // Compared with the speed the scheduler was last set for: mSpeed may already hold the new speed,
    // written by setPlaybackSettings when the renderer is the anchor.
    if (speed == mR.mSchedulerSpeed) {
        return;
    }
    mR.mSchedulerSpeed = speed;
    mR.mSpeed = speed;
    if (mR.mVideoFrameScheduler == nullptr || mR.mFrameRate < 1) {
        return;
    }
    const float rate = static_cast<float>(mR.mFrameRate) * speed;
    if (rate > 15.0f) {
        mR.mVideoFrameScheduler->init(rate);
    }
    sp<AMessage> params = new AMessage;
    params->setFloat("operating-rate", rate);
    mR.mOutputGenerator->setParameters(params);
}

template class VideoControl<VideoRenderer>;
template class VideoControl<YUVRenderer>;

// ===================================================================================================
// What the modes share (their log lines carry the renderer's tag, given to each call).

#undef LOG_TAG
#define LOG_TAG "VideoControl"

namespace videomode {

int64_t timeOf(const sp<AMessage>& item) {
    int64_t timeUs;
    CHECK(item->findInt64("timeUs", &timeUs));
    return timeUs;
}

sp<MediaCodecBuffer> cpuBufferOf(const sp<AMessage>& item) {
    sp<RefBase> obj;
    if (!item->findObject("buffer", &obj) || obj == nullptr) {
        return nullptr;
    }
    return static_cast<MediaCodecBuffer*>(obj.get());
}

int32_t frameRateOf(const sp<AMessage>& format) {
    int32_t frameRate;
    if (format != nullptr && format->findInt32("frame-rate", &frameRate)) {
        return frameRate;
    }
    float fps;
    if (format != nullptr && format->findFloat("frame-rate", &fps)) {
        return static_cast<int32_t>(fps);
    }
    return -1;
}

sp<MediaCodecBuffer> deepCopy(const sp<MediaCodecBuffer>& source) {
    sp<MediaCodecBuffer> copy = new MediaCodecBuffer(nullptr, new ABuffer(source->size()));
    if (source->size() > 0) {
        memcpy(copy->data(), source->data(), source->size());
    }
    return copy;
}

// An item that comes with the end of the stream or of the range goes straight back, so that a decoder
// buffer it holds is released at once. So does an item of the other direction: a frame of one direction
// means nothing to the modes of the other. And so does a picture with a negative time: a reference
// decoded before the recording's start, never shown (backward play would wait for it forever).
status_t fetch(const Fetch& f, sp<AMessage>* held, int64_t* delayUs) {
    if (*held != nullptr) {
        return OK;
    }
    for (;;) {
        sp<AMessage> item;
        const status_t r = f.generator->getOutputBuffer(&item);
        if (r != OK || item == nullptr) {
            if (item != nullptr) {
                item->post();
            }
            *delayUs = VideoRendering::kPollIntervalUs;
            return r != OK ? r : WOULD_BLOCK;
        }
        if (f.otherDirection(item, f.backward)) {
            int64_t timeUs = -1;
            item->findInt64("timeUs", &timeUs);
            ALOG(ANDROID_LOG_WARN, f.logTag, "[%s][%s] item of the other direction released, videoTS %lld us",
                 f.name.c_str(), f.modeTag, (long long)timeUs);
            item->post();
            continue;
        }
        int64_t timeUs = 0;
        if (item->findInt64("timeUs", &timeUs) && timeUs < 0) {
            ALOG(ANDROID_LOG_WARN, f.logTag, "[%s][%s] picture before the start released, videoTS %lld us",
                 f.name.c_str(), f.modeTag, (long long)timeUs);
            item->post();
            continue;
        }
        *held = item;
        return OK;
    }
}

// The delay is two vsync periods before the frame's vsync.
status_t timedFetch(const Fetch& f, const sp<AClock>& clock, const sp<VideoFrameScheduler>& scheduler,
                    sp<AMessage>* held, int64_t* delayUs) {
    status_t r = fetch(f, held, delayUs);
    if (r != OK) {
        return r;
    }
    const int64_t nowUs = ALooper::GetNowUs();
    int64_t realUs = 0;
    r = clock != nullptr ? clock->getRealTimeFor(timeOf(*held), &realUs) : NO_INIT;
    const int64_t dUs = realUs - nowUs;
    if (r != OK || dUs > VideoRendering::kMaxWaitUs) {
        *delayUs = VideoRendering::kPollIntervalUs;
        if (scheduler != nullptr) {
            scheduler->restart();
        }
        return VideoRendering::kFrameHeld;
    }
    if (scheduler == nullptr) {
        *delayUs = std::max<int64_t>(dUs, 0);
        return OK;
    }
    const int64_t snappedUs = scheduler->schedule(realUs * 1000) / 1000;
    const int64_t marginUs = 2 * (scheduler->getVsyncPeriod() / 1000);
    const int64_t waitUs = snappedUs - nowUs - marginUs;
    *delayUs = waitUs > 0 ? waitUs : 0;
    return OK;
}

status_t oneFrameFetch(const Fetch& f, sp<AMessage>* held, int64_t* delayUs) {
    const status_t r = fetch(f, held, delayUs);
    if (r != OK) {
        return r;
    }
    *delayUs = 0;
    ALOG(ANDROID_LOG_INFO, f.logTag, "[%s][%s] postDrainOutput(), delayUs(0 ms)", f.name.c_str(), f.modeTag);
    return OK;
}

bool dropped(float clockRate, int32_t frameRate, uint64_t recordingMode, bool late, int32_t* thinningCounter) {
    if (recordingMode == 1) {
        return late;
    }
    const float effectiveRate = clockRate * static_cast<float>(frameRate);
    if (effectiveRate <= 90.0f) {
        return late;
    }
    // Of every cycle of frames in time the first is shown; a late frame restarts the cycle.
    const int32_t cycle = effectiveRate < 150.0f ? 2 : (effectiveRate < 210.0f ? 3 : 4);
    if (late) {
        *thinningCounter = 0;
        return true;
    }
    const bool drop = (*thinningCounter % cycle) != 0;
    if (++*thinningCounter >= cycle) {
        *thinningCounter = 0;
    }
    return drop;
}

}  // namespace videomode

}  // namespace android
