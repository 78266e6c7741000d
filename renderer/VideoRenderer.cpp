#define LOG_TAG "VideoRenderer"

#include "renderer/VideoRenderer.h"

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

namespace android {

namespace {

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

// Codec items carry the generator's generation (>= 0); the copies made for backward play carry -1.
bool ownsCodecBuffer(const sp<AMessage>& item) {
    int32_t generation;
    return item->findInt32("generation", &generation) && generation >= 0;
}

bool isReverseCopy(const sp<AMessage>& item) {
    int32_t generation;
    return item->findInt32("generation", &generation) && generation == -1;
}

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

// Fetch, the first part of every postDrainOutput: keeps the held item, or takes the generator's front
// item. An item that comes with the end of the stream or of the range goes straight back, so that a codec
// buffer it owns is released at once. So does an item of the other direction, left in the queue by a
// direction switch that the generator has not made yet: codec frames in backward play (they hold no CPU
// frame to draw), reverse copies in forward play (the codec cannot show them). And so does a picture with
// a negative time: a reference decoded before the recording's start, never shown (backward play would
// wait for it forever).
status_t fetchOutputBuffer(const AString& name, const char* tag, const sp<OutputGenerator>& generator,
                           bool backward, sp<AMessage>* held) {
    if (*held != nullptr) {
        return OK;
    }
    for (;;) {
        sp<AMessage> item;
        const status_t r = generator->getOutputBuffer(&item);
        if (r != OK) {
            if (item != nullptr) {
                item->post();
            }
            return r;
        }
        if (item == nullptr) {
            return WOULD_BLOCK;
        }
        if (backward ? ownsCodecBuffer(item) : isReverseCopy(item)) {
            int64_t timeUs = -1;
            item->findInt64("timeUs", &timeUs);
            ALOGW("[%s][%s] item of the other direction released, videoTS %lld us", name.c_str(), tag,
                  (long long)timeUs);
            item->post();
            continue;
        }
        if (timeOf(item) < 0) {
            ALOGW("[%s][%s] picture before the start released, videoTS %lld us", name.c_str(), tag,
                  (long long)timeOf(item));
            item->post();
            continue;
        }
        *held = item;
        return OK;
    }
}

// Timed fetch of the continuous modes: the held frame and the delay after which it is to be drawn, two
// vsync periods before its vsync.
status_t timedFetch(const AString& name, const char* tag, const sp<OutputGenerator>& generator,
                    const sp<AClock>& clock, const sp<VideoFrameScheduler>& scheduler, bool backward,
                    sp<AMessage>* held, int64_t* delayUs) {
    status_t r = fetchOutputBuffer(name, tag, generator, backward, held);
    if (r != OK) {
        *delayUs = VideoRenderer::kPollIntervalUs;
        return r;
    }
    const int64_t nowUs = ALooper::GetNowUs();
    const int64_t timeUs = timeOf(*held);

    int64_t realUs = 0;
    r = clock != nullptr ? clock->getRealTimeFor(timeUs, &realUs) : NO_INIT;
    const int64_t dUs = realUs - nowUs;
    if (r != OK || dUs > VideoRenderer::kMaxWaitUs) {
        *delayUs = VideoRenderer::kPollIntervalUs;
        if (scheduler != nullptr) {
            scheduler->restart();
        }
        return VideoRenderer::kFrameHeld;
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

// Hands a drawn backward frame back. Only a copy is marked "render": a codec item marked so without a
// "timestampNs" would ask the codec to show a frame at no time.
void postBackDrawn(const sp<AMessage>& item) {
    if (!ownsCodecBuffer(item)) {
        item->setInt32("render", 1);
    }
    item->post();
}

// Drops a held backward item: copies need no release, a codec item goes back unshown.
void dropBackward(sp<AMessage>* held) {
    if (*held != nullptr && ownsCodecBuffer(*held)) {
        (*held)->post();
    }
    held->clear();
}

// Draws a CPU frame through the image library, to be seen at timestampNs (the automatic timestamp: at
// once). Without a converter nothing can be drawn: the frame is skipped (OK) with a warning.
status_t drawCpuFrame(const AString& name, const char* tag, const sp<VekImageExtractor>& converter,
                      const sp<MediaCodecBuffer>& buffer, int64_t timestampNs = NATIVE_WINDOW_TIMESTAMP_AUTO) {
    if (converter == nullptr) {
        ALOGW("[%s][%s] drainOutput() no converter yet, frame not drawn", name.c_str(), tag);
        return OK;
    }
    return converter->render(buffer->data(), timestampNs);
}

}  // namespace

// ===================================================================================================
// Presentation modes.

// ---------------------------------------------------------------------------------------------------
// ForwardMode

VideoRenderer::ForwardMode::ForwardMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator,
                                        const sp<VideoFrameScheduler>& scheduler)
    : Mode(clock, generator), mVideoFrameScheduler(scheduler) {
    mName = "Video";
}

status_t VideoRenderer::ForwardMode::postDrainOutput(int64_t* delayUs) {
    return timedFetch(mName, "FM", mOutputGenerator, mClock, mVideoFrameScheduler, false /* backward */,
                      &mOutputBuffer, delayUs);
}

status_t VideoRenderer::ForwardMode::drainOutput() {
    const int64_t nowUs = ALooper::GetNowUs();
    if (mOutputBuffer == nullptr) {
        ALOGE("[%s][FM] drainOutput() OutputBuffer is NULL", mName.c_str());
        return UNKNOWN_ERROR;
    }
    const int64_t timeUs = timeOf(mOutputBuffer);
    int64_t realUs;
    const status_t r = mClock->getRealTimeFor(timeUs, &realUs);
    if (r != OK) {
        return r;  // the frame stays held
    }

    const int64_t lateUs = nowUs - realUs;
    bool drop = lateUs > kLateBoundUs;
    if (mRecordingMode != 1) {
        const float effectiveRate = mClock->getPlaybackRate() * static_cast<float>(mFrameRate);
        if (effectiveRate > 90.0f) {
            // Of every cycle of frames in time the first is shown; a late frame restarts the cycle.
            const int32_t cycle = effectiveRate < 150.0f ? 2 : (effectiveRate < 210.0f ? 3 : 4);
            if (drop) {
                mThinningCounter = 0;
            } else {
                drop = (mThinningCounter % cycle) != 0;
                if (++mThinningCounter >= cycle) {
                    mThinningCounter = 0;
                }
            }
        }
    }

    mOutputBuffer->setInt64("timestampNs", realUs * 1000);
    mOutputBuffer->setInt32("render", drop ? 0 : 1);
    mOutputBuffer->post();
    if (drop) {
        ALOGI("[%s][FM] drainOutput() video late by %lld us (%.2f secs), videoTS %lld us (%.2f secs)",
              mName.c_str(), (long long)lateUs, lateUs / 1E6, (long long)timeUs, timeUs / 1E6);
    } else {
        mLastRenderMediaTimeUs = timeUs;
    }
    mOutputBuffer.clear();
    return OK;
}

void VideoRenderer::ForwardMode::flush() {
    ALOGI("[%s][FM] flush()", mName.c_str());
    if (mOutputBuffer != nullptr) {
        mOutputBuffer->post();  // released unshown
        mOutputBuffer.clear();
    }
    mThinningCounter = 0;
}

// ---------------------------------------------------------------------------------------------------
// BackwardMode

VideoRenderer::BackwardMode::BackwardMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator,
                                          const sp<VideoFrameScheduler>& scheduler)
    : Mode(clock, generator), mVideoFrameScheduler(scheduler) {
    mName = "Video";
}

status_t VideoRenderer::BackwardMode::postDrainOutput(int64_t* delayUs) {
    return timedFetch(mName, "BM", mOutputGenerator, mClock, mVideoFrameScheduler, true /* backward */,
                      &mOutputBuffer, delayUs);
}

status_t VideoRenderer::BackwardMode::drainOutput() {
    const int64_t nowUs = ALooper::GetNowUs();
    if (mOutputBuffer == nullptr) {
        ALOGE("[%s][BM] drainOutput() outputBuffer is NULL", mName.c_str());
        return UNKNOWN_ERROR;
    }
    const int64_t timeUs = timeOf(mOutputBuffer);
    const sp<MediaCodecBuffer> buffer = cpuBufferOf(mOutputBuffer);

    int64_t realUs;
    status_t r = mClock->getRealTimeFor(timeUs, &realUs);
    if (r != OK) {
        return r;  // held
    }

    const int64_t lateUs = nowUs - realUs;
    if (lateUs <= kLateBoundUs) {
        if (buffer == nullptr || buffer->size() == 0) {
            ALOGE("[%s][BM] drainOutput() buffer is NULL", mName.c_str());
            return UNKNOWN_ERROR;  // held
        }
        // Drawn ahead of its vsync like a forward frame, so it carries its time as a forward frame does.
        r = drawCpuFrame(mName, "BM", mConverter, buffer, realUs * 1000);
        if (r != OK) {
            return r;  // held
        }
        mLastRenderMediaTimeUs = timeUs;
    } else {
        ALOGI("[%s][BM] drainOutput() video late by %lld us (%.2f secs), videoTS %lld us (%.2f secs)",
              mName.c_str(), (long long)lateUs, lateUs / 1E6, (long long)timeUs, timeUs / 1E6);
    }

    postBackDrawn(mOutputBuffer);
    mOutputBuffer.clear();
    return OK;
}

void VideoRenderer::BackwardMode::flush() {
    ALOGI("[%s][BM] flush()", mName.c_str());
    dropBackward(&mOutputBuffer);
}

// ---------------------------------------------------------------------------------------------------
// OneFrameMode

VideoRenderer::OneFrameMode::OneFrameMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator)
    : Mode(clock, generator) {
    mName = "Video";
}

status_t VideoRenderer::OneFrameMode::postDrainOutput(int64_t* delayUs) {
    const status_t r = fetchOutputBuffer(mName, tag(), mOutputGenerator, isBackward(), &mOutputBuffer);
    if (r != OK) {
        *delayUs = kPollIntervalUs;
        return r;
    }
    *delayUs = 0;
    ALOGI("[%s][%s] postDrainOutput(), delayUs(0 ms)", mName.c_str(), tag());
    return OK;
}

void VideoRenderer::OneFrameMode::storeRenderedBuffer() {
    if (mOutputBuffer == nullptr) {
        return;
    }
    clearStoredBuffer();

    sp<RefBase> obj;
    if (mOutputBuffer->findObject("graphic-buffer", &obj) && obj != nullptr) {
        mStoredGraphicBuffer = static_cast<GraphicBuffer*>(obj.get());
        return;
    }
    CHECK(mOutputBuffer->findObject("buffer", &obj));
    if (obj == nullptr) {
        return;
    }
    // A deep copy: the source goes back to the generator with the message.
    sp<MediaCodecBuffer> source = static_cast<MediaCodecBuffer*>(obj.get());
    sp<MediaCodecBuffer> copy = new MediaCodecBuffer(nullptr, new ABuffer(source->size()));
    if (source->size() > 0) {
        memcpy(copy->data(), source->data(), source->size());
    }
    mStoredBuffer = copy;
}

status_t VideoRenderer::OneFrameMode::getStoredBuffer(sp<MediaCodecBuffer>& out, int kind) {
    if (kind != 0 && kind != 1) {
        return UNKNOWN_ERROR;
    }
    sp<MediaCodecBuffer> result;
    if (mStoredGraphicBuffer != nullptr) {
        if (mConverter == nullptr) {
            return UNKNOWN_ERROR;
        }
        if (kind == 1) {
            mConverter->extractRGBAFromGraphicBuffer(mStoredGraphicBuffer->getNativeBuffer(), result);
        } else {
            mConverter->extractNativeBufferFromGraphicBuffer(mStoredGraphicBuffer->getNativeBuffer(), result);
        }
    } else if (mStoredBuffer != nullptr) {
        if (kind == 0) {
            result = mStoredBuffer;
        } else if (mConverter != nullptr) {
            mConverter->extractRGBAFromNativeBuffer(mStoredBuffer->data(), result);
        }
    }
    if (result == nullptr) {
        return UNKNOWN_ERROR;
    }
    out = result;
    return OK;
}

void VideoRenderer::OneFrameMode::clearStoredBuffer() {
    mStoredBuffer.clear();
    mStoredGraphicBuffer.clear();
}

// ---------------------------------------------------------------------------------------------------
// ForwardOneFrameMode

status_t VideoRenderer::ForwardOneFrameMode::drainOutput() {
    if (mOutputBuffer == nullptr) {
        ALOGE("[%s][FOFM] drainOutput() OutputBuffer is NULL", mName.c_str());
        return UNKNOWN_ERROR;
    }
    storeRenderedBuffer();

    const int64_t timeUs = timeOf(mOutputBuffer);
    // The clock's starting time is set by whoever drives it: the sound sets its own, and a picture's
    // would hold the clock there (a video that an empty edit starts after the sound would run ahead).
    if (mVideoAsAnchor) {
        mClock->setStartingTimeMedia(timeUs);
        mClock->updateAnchor(timeUs, ALooper::GetNowUs(), INT64_MAX);
    }

    mOutputBuffer->setInt64("timestampNs", ALooper::GetNowUs() * 1000);
    mOutputBuffer->setInt32("render", 1);
    mOutputBuffer->post();

    ALOGI("[%s][FOFM] drainOutput() video render: videoTS %lld us (%.2f secs)", mName.c_str(), (long long)timeUs,
          timeUs / 1E6);
    mLastRenderMediaTimeUs = timeUs;
    mOutputBuffer.clear();
    return kOneFrameRendered;
}

void VideoRenderer::ForwardOneFrameMode::flush() {
    ALOGI("[%s][FOFM] flush()", mName.c_str());
    if (mOutputBuffer != nullptr) {
        mOutputBuffer->post();  // released unshown
        mOutputBuffer.clear();
    }
    clearStoredBuffer();
}

// ---------------------------------------------------------------------------------------------------
// BackwardOneFrameMode

status_t VideoRenderer::BackwardOneFrameMode::drainOutput() {
    if (mOutputBuffer == nullptr) {
        ALOGE("[%s][BOFM] drainOutput() OutputBuffer is NULL", mName.c_str());
        return UNKNOWN_ERROR;
    }
    storeRenderedBuffer();

    const int64_t timeUs = timeOf(mOutputBuffer);
    sp<RefBase> obj;
    CHECK(mOutputBuffer->findObject("buffer", &obj));

    if (mVideoAsAnchor) {  // the sound sets its own starting time
        mClock->setStartingTimeMedia(timeUs);
        mClock->updateAnchor(timeUs, ALooper::GetNowUs(), 0);  // the backward clock's floor
    }

    const sp<MediaCodecBuffer> buffer = cpuBufferOf(mOutputBuffer);
    if (buffer == nullptr || buffer->size() == 0) {
        ALOGE("[%s][BOFM] drainOutput() buffer is NULL", mName.c_str());
        return UNKNOWN_ERROR;  // held
    }
    const status_t r = drawCpuFrame(mName, "BOFM", mConverter, buffer);
    if (r != OK) {
        return r;  // held
    }

    mLastRenderMediaTimeUs = timeUs;
    postBackDrawn(mOutputBuffer);
    mOutputBuffer.clear();
    return kOneFrameRendered;
}

void VideoRenderer::BackwardOneFrameMode::flush() {
    ALOGI("[%s][BOFM] flush()", mName.c_str());
    dropBackward(&mOutputBuffer);
    clearStoredBuffer();
}

// ===================================================================================================
// VideoRenderer

VideoRenderer::VideoRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock,
                             const sp<AMessage>& notify, const sp<AMessage>& format, const sp<Surface>& surface,
                             uint64_t recordingMode)
    : Renderer(generator, clock, notify, format),
      mFrameRate(frameRateOf(format)),
      mRecordingMode(recordingMode),
      mSurface(surface) {
    mName = "Video";
}

VideoRenderer::~VideoRenderer() {
    ALOGI("~VideoRenderer");
    if (mCurrentMode != nullptr) {
        mCurrentMode->flush();  // a held forward frame goes back to the generator
    }
    mConverter.clear();
    mOutputFormat.clear();
    mForwardMode.clear();
    mBackwardMode.clear();
    mForwardOneFrameMode.clear();
    mBackwardOneFrameMode.clear();
    mVideoFrameScheduler.clear();
    mSurface.clear();
}

// ---------------------------------------------------------------------------------------------------
// Calls from the engine's thread.

status_t VideoRenderer::setPlaybackSettings(float speed) {
    if (mVideoAsAnchor) {
        mSpeed = speed;
        // The clock takes the speed on the looper, in order with start and pause, so that a change
        // made while paused does not set the stopped clock running.
        (new AMessage(kWhatApplyClockSpeed, this))->post();
    }
    return OK;
}

status_t VideoRenderer::getCurrentFrame(sp<AMessage>* reply) {
    sp<AMessage> response;
    const status_t err = (new AMessage(kWhatGetCurrentFrame, this))->postAndAwaitResponse(&response);
    if (err == OK && reply != nullptr) {
        *reply = response;
    }
    return err;
}

status_t VideoRenderer::setVideoZoom(int left, int right, int top, int bottom) {
    sp<AMessage> msg = new AMessage(kWhatSetVideoZoom, this);
    msg->setInt32("left", left);
    msg->setInt32("right", right);
    msg->setInt32("top", top);
    msg->setInt32("bottom", bottom);
    msg->post();
    return OK;
}

status_t VideoRenderer::updateVideoScheduler(float speed) {
    sp<AMessage> msg = new AMessage(kWhatUpdateVideoScheduler, this);
    msg->setFloat("speed", speed);
    msg->post();
    return OK;
}

// ---------------------------------------------------------------------------------------------------
// The message table.

void VideoRenderer::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatGetCurrentFrame: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            sp<AMessage> reply = new AMessage;
            onGetCurrentFrame(reply);
            reply->postReply(replyID);
            break;
        }

        case kWhatSetVideoZoom:
            onSetVideoZoom(msg);
            break;

        case kWhatUpdateVideoScheduler: {
            float speed;
            CHECK(msg->findFloat("speed", &speed));
            onUpdateVideoScheduler(speed);
            break;
        }

        case kWhatApplyClockSpeed:
            if (mVideoAsAnchor && !mPaused) {
                mClock->setPlaybackRate(mSpeed);
            }
            break;

        case kWhatOutputGeneratorNotify: {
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
            Renderer::onMessageReceived(msg);
            break;
        }

        default:
            Renderer::onMessageReceived(msg);
            break;
    }
}

status_t VideoRenderer::onInit() {
    mVideoFrameScheduler = new VideoFrameScheduler;
    mVideoFrameScheduler->init(mFrameRate >= 15 && mFrameRate <= 90 ? static_cast<float>(mFrameRate) : -1.0f);

    mForwardMode = new ForwardMode(mClock, mOutputGenerator, mVideoFrameScheduler);
    mForwardMode->setFrameRate(mFrameRate);
    mForwardMode->setRecordingMode(mRecordingMode);
    mBackwardMode = new BackwardMode(mClock, mOutputGenerator, mVideoFrameScheduler);
    mForwardOneFrameMode = new ForwardOneFrameMode(mClock, mOutputGenerator);
    mBackwardOneFrameMode = new BackwardOneFrameMode(mClock, mOutputGenerator);
    mForwardOneFrameMode->setVideoAsAnchor(mVideoAsAnchor);
    mBackwardOneFrameMode->setVideoAsAnchor(mVideoAsAnchor);

    mCurrentMode = mForwardOneFrameMode;
    mRendererMode = RAVLO_MODE_FORWARD_ONE_FRAME;
    mStoredRendererMode = RAVLO_MODE_FORWARD;
    return OK;
}

void VideoRenderer::onStart() {
    mPaused = false;
    ALOGI("[%s] onStart", mName.c_str());
    if (mCurrentMode == nullptr) {
        return;  // not initialised
    }
    // A frame step still waiting for its frame keeps the one-frame mode: showing it resumes the play.
    // (A step out of backward play switches the generator, and that switch's completion unblocks the
    // renderer, which lands here before the frame came.)
    if (mRenderingStartedNotified && mPendingSeekType != RAVLO_FRAME_NEXT &&
        (mRendererMode == RAVLO_MODE_FORWARD_ONE_FRAME || mRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME)) {
        if (mStoredRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME) {
            mStoredRendererMode = RAVLO_MODE_BACKWARD;
        } else if (mStoredRendererMode == RAVLO_MODE_FORWARD_ONE_FRAME) {
            mStoredRendererMode = RAVLO_MODE_FORWARD;
        }
        switchRendererMode(mStoredRendererMode, false);
    }
    if (mVideoAsAnchor) {
        anchorIdleClock();
        mClock->setPlaybackRate(mSpeed);
    }
    postDrainOutputStep();
}

bool VideoRenderer::anchorIdleClock() {
    if (!mVideoAsAnchor || mCurrentMode == nullptr) {
        return false;
    }
    const int64_t nowUs = ALooper::GetNowUs();
    int64_t mediaUs = -1;
    if (mClock->getMediaTime(nowUs, &mediaUs, false) == OK) {
        return false;
    }
    int64_t timeUs = mCurrentMode->getLastRenderMediaTime();
    const sp<AMessage> held = mCurrentMode->getOutputBuffer();
    if (timeUs < 0 && held != nullptr) {
        held->findInt64("timeUs", &timeUs);
    }
    if (timeUs < 0) {
        return false;
    }
    const bool backward = mRendererMode == RAVLO_MODE_BACKWARD || mRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME;
    ALOGI("[%s] anchorIdleClock at %lld us (%.2f secs)", mName.c_str(), (long long)timeUs, timeUs / 1E6);
    mClock->updateAnchor(timeUs, nowUs, backward ? 0 : INT64_MAX);
    return true;
}

void VideoRenderer::onPause() {
    ALOGI("[%s] onPause", mName.c_str());
    mPaused = true;
    if (mCurrentMode == nullptr) {
        return;
    }
    switchToOneFrameTwin();
    if (mVideoAsAnchor) {
        mClock->setPlaybackRate(0);
    }
    if (!mEOS) {
        postDrainOutputStep();  // the frame next in line is shown at once
    }
}

void VideoRenderer::onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) {
    ALOGI("[%s] onSeekTo seekTimeUs %lld us (%.2f secs), frameType (%d)", mName.c_str(), (long long)seekTimeUs,
          seekTimeUs / 1E6, (int)type);
    mEOS = false;
    if (mCurrentMode == nullptr) {
        return;
    }

    if (type == RAVLO_FRAME_NEXT) {
        // No decoder seek: the next frame in the queue is shown and completes the step.
        mPendingSeekType = RAVLO_FRAME_NEXT;
        if (mSurface == nullptr) {
            // Without a surface no frame comes: the step ends where it stands.
            completeNextFrameStep();
            return;
        }
        startGeneratorOnce();
        if (mRendererMode != RAVLO_MODE_FORWARD_ONE_FRAME) {
            switchRendererMode(RAVLO_MODE_FORWARD_ONE_FRAME, true /* nextFrameStep */);
        }
        postDrainOutputStep();
        return;
    }

    const int64_t lastRenderUs = mCurrentMode->getLastRenderMediaTime();
    mCurrentMode->flush();
    mDrainOutputPending = false;
    ++mAudioDrainGeneration;
    if (mVideoAsAnchor) {
        mClock->clearAnchor();
    }
    mPendingSeekType = type;

    if (type == RAVLO_FRAME_PREVIOUS) {
        const int64_t periodUs = mFrameRate > 0 ? 1000000 / mFrameRate : kDefaultFramePeriodUs;
        const int64_t targetUs = std::max<int64_t>(lastRenderUs - (periodUs + 15000), 0);
        mOutputGenerator->seekTo(targetUs, RAVLO_FRAME_EXACT);
    } else {
        mOutputGenerator->seekTo(seekTimeUs, type);
    }
}

void VideoRenderer::onGeneratorSeekCompleted() {
    if (mCurrentMode == nullptr) {
        return;
    }
    switchToOneFrameTwin();
    postDrainOutputStep();  // the frame at the new position is shown at once
    mPendingSeekType = -1;
}

void VideoRenderer::onSetOutputTypeCompleted(int64_t actualFirstTimeUs) {
    if (!mVideoAsAnchor) {
        return;
    }
    mClock->setStartingTimeMedia(actualFirstTimeUs);
    if (mRendererMode == RAVLO_MODE_FORWARD) {
        mClock->updateAnchor(actualFirstTimeUs, ALooper::GetNowUs(), INT64_MAX);
    } else if (mRendererMode == RAVLO_MODE_BACKWARD) {
        mClock->updateAnchor(actualFirstTimeUs, ALooper::GetNowUs(), 0);
    }
}

// ---------------------------------------------------------------------------------------------------
// The drain cycle.

void VideoRenderer::postDrainOutputStep(int64_t delayUs) {
    sp<AMessage> msg = new AMessage(kWhatPostDrainOutput, this);
    msg->setInt32("generation", mAudioDrainGeneration);
    msg->post(delayUs);
}

void VideoRenderer::onPostDrainOutput(const sp<AMessage>& msg) {
    int32_t generation;
    CHECK(msg->findInt32("generation", &generation));
    if (generation != mAudioDrainGeneration || mCurrentMode == nullptr) {
        return;
    }
    const bool oneFrame =
            mRendererMode == RAVLO_MODE_FORWARD_ONE_FRAME || mRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME;
    if (!oneFrame && (mPaused || mSyncBlock)) {
        ALOGW("onPostDrainOutput() is called in paused or syncBlock status, ignore it");
        return;
    }
    if (mDrainOutputPending) {
        ALOGW("onPostDrainOutput() is called while mDrainOutputPending, ignore it");
        return;
    }

    int64_t delayUs = 0;
    const status_t r = mCurrentMode->postDrainOutput(&delayUs);
    switch (r) {
        case OK: {
            sp<AMessage> drain = new AMessage(kWhatDrainOutput, this);
            drain->setInt32("generation", mAudioDrainGeneration);
            drain->post(delayUs);
            mDrainOutputPending = true;
            break;
        }

        case INFO_RANGE_MODE_END_OF_STREAM:
            completeNextFrameStep();
            notifyRangeModeEOS(0);
            mEOS = true;
            break;

        case ERROR_END_OF_STREAM:
            completeNextFrameStep();
            mEOS = true;
            notifyEOS(ERROR_END_OF_STREAM, 0);
            break;

        default:
            // Nothing decoded yet, a frame the clock cannot place yet, or one too far ahead.
            if (mSurface != nullptr) {
                postDrainOutputStep(delayUs);
            }
            break;
    }
}

void VideoRenderer::onDrainOutput(const sp<AMessage>& msg) {
    mDrainOutputPending = false;
    int32_t generation;
    CHECK(msg->findInt32("generation", &generation));
    if (generation != mAudioDrainGeneration) {
        ALOGI("[%s] onDrainOutput generation is mismatched (%d vs %d)", mName.c_str(), generation,
              mAudioDrainGeneration);
        return;
    }
    if (mCurrentMode == nullptr) {
        return;
    }
    if (mPaused && (mRendererMode == RAVLO_MODE_FORWARD || mRendererMode == RAVLO_MODE_BACKWARD)) {
        ALOGI("[%s] onDrainOutput is called in paused status, ignore it", mName.c_str());
        return;
    }

    const status_t r = mCurrentMode->drainOutput();
    switch (r) {
        case kOneFrameRendered:
            if (mPendingSeekType == RAVLO_FRAME_NEXT) {
                completeNextFrameStep();
            }
            notifyRenderingStarted();
            if (!mPaused && !mSyncBlock) {
                onStart();  // back to continuous play after this frame
            }
            break;

        case NO_INIT: {
            // The clock lost its anchor or stopped between the two steps.
            sp<AMessage> drain = new AMessage(kWhatDrainOutput, this);
            drain->setInt32("generation", mAudioDrainGeneration);
            drain->post(kPollIntervalUs);
            mDrainOutputPending = true;
            break;
        }

        case OK:
            // A mode change (a queued direction change, say) took a frame step out of the one-frame
            // mode before its frame came: the frame shown now ends it.
            completeNextFrameStep();
            postDrainOutputStep();
            if (!mRenderingStartedNotified) {
                notifyRenderingStarted();
                if (!mPaused && !mSyncBlock) {
                    onStart();
                }
            }
            break;

        default:
            ALOGE("[%s] onDrainOutput err(%d)", mName.c_str(), r);
            break;
    }
}

void VideoRenderer::completeNextFrameStep() {
    if (mPendingSeekType != RAVLO_FRAME_NEXT) {
        return;
    }
    sp<AMessage> notify = newNotification(kWhatSeekCompleted);
    notify->setInt64("actualSeekTimeUs", mCurrentMode->getLastRenderMediaTime());
    notify->post();
    mPendingSeekType = -1;
}

void VideoRenderer::notifyRenderingStarted() {
    if (mRenderingStartedNotified) {
        return;
    }
    mRenderingStartedNotified = true;
    newNotification(kWhatVideoRenderingStarted)->post();
}

// ---------------------------------------------------------------------------------------------------
// Modes.

sp<Renderer::Mode> VideoRenderer::modeFor(int32_t mode) const {
    switch (mode) {
        case RAVLO_MODE_FORWARD:
            return mForwardMode;
        case RAVLO_MODE_BACKWARD:
            return mBackwardMode;
        case RAVLO_MODE_FORWARD_ONE_FRAME:
            return mForwardOneFrameMode;
        case RAVLO_MODE_BACKWARD_ONE_FRAME:
            return mBackwardOneFrameMode;
        default:
            return nullptr;
    }
}

VideoRenderer::OneFrameMode* VideoRenderer::currentOneFrameMode() const {
    if (mRendererMode == RAVLO_MODE_FORWARD_ONE_FRAME) {
        return mForwardOneFrameMode.get();
    }
    if (mRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME) {
        return mBackwardOneFrameMode.get();
    }
    return nullptr;
}

void VideoRenderer::switchToOneFrameTwin() {
    if (mRendererMode == RAVLO_MODE_FORWARD) {
        switchRendererMode(RAVLO_MODE_FORWARD_ONE_FRAME, false);
    } else if (mRendererMode == RAVLO_MODE_BACKWARD) {
        switchRendererMode(RAVLO_MODE_BACKWARD_ONE_FRAME, false);
    }
}

void VideoRenderer::onSetRendererMode(ravlo_mode_type mode) {
    // The engine waits for every request to complete: one that needs no switch of the generator (from the
    // one-frame twin, after a next-frame step made the renderer forward) completes at once.
    // A frame step still waiting for its frame waits on in the one-frame twin of the mode asked for;
    // the mode itself follows once the frame is shown (onStart), as after any step.
    int32_t target = mode;
    if (mPendingSeekType == RAVLO_FRAME_NEXT && (mode == RAVLO_MODE_FORWARD || mode == RAVLO_MODE_BACKWARD)) {
        target = mode == RAVLO_MODE_FORWARD ? RAVLO_MODE_FORWARD_ONE_FRAME : RAVLO_MODE_BACKWARD_ONE_FRAME;
    }
    const int32_t oldMode = mRendererMode;
    if (!switchRendererMode(target, false) && target != oldMode && mRendererMode == target) {
        newNotification(kWhatSetRendererModeCompleted)->post();
    }
    if (target != mode) {
        mStoredRendererMode = mode;
        postDrainOutputStep();
    }
}

bool VideoRenderer::switchRendererMode(int32_t mode, bool nextFrameStep) {
    ALOGI("[%s] onSetRendererMode requested mode (%d), mRendererMode (%d), mStoredRendererMode (%d)",
          mName.c_str(), mode, mRendererMode, mStoredRendererMode);
    const sp<Mode> next = modeFor(mode);
    if (next == nullptr || mCurrentMode == nullptr) {
        ALOGE("[%s] onSetRendererMode mode (%d) refused", mName.c_str(), mode);
        return false;
    }
    if (mode == mRendererMode) {
        newNotification(kWhatSetRendererModeCompleted)->post();
        return false;
    }

    const int32_t oldMode = mRendererMode;
    mStoredRendererMode = oldMode;

    // A held frame moves only between a mode and its one-frame twin: a frame of one direction means
    // nothing to the modes of the other (a backward CPU copy cannot be shown by the codec, a codec frame
    // holds no CPU data to draw).
    const bool backward = (mode % 2) == 1;
    const bool sameDirection = (oldMode % 2) == (mode % 2);
    sp<AMessage> handedOver;
    if (sameDirection) {
        handedOver = mCurrentMode->getOutputBuffer();
        mCurrentMode->setOutputBuffer(nullptr);
    } else {
        mCurrentMode->flush();
    }
    // Every switch restarts the drain cycle: a poll still queued for the old mode would otherwise fetch
    // and show a second frame in a one-frame mode.
    ++mAudioDrainGeneration;
    mDrainOutputPending = false;
    const int64_t lastRenderUs = mCurrentMode->getLastRenderMediaTime();

    if (!sameDirection) {
        // A next-frame step out of backward play starts forward just after the frame on screen, so that
        // the step shows the next frame rather than the same one again.
        const int64_t fromUs = (nextFrameStep && !backward) ? lastRenderUs + 1 : lastRenderUs;
        mOutputGenerator->setOutputGeneratorType(backward ? RAVLO_MODE_BACKWARD : RAVLO_MODE_FORWARD, fromUs,
                                                 false);
    }
    if (handedOver != nullptr) {
        next->setOutputBuffer(handedOver);
    }
    if (mVideoAsAnchor && (mode == RAVLO_MODE_FORWARD || mode == RAVLO_MODE_BACKWARD)) {
        // The strategies keep their own rates: the new one runs at the renderer's speed, and stays
        // stopped while paused, so that the anchor the switch's completion sets does not run on.
        mClock->setClockStrategy(mode == RAVLO_MODE_FORWARD ? AClock::kForwardClock : AClock::kBackwardClock);
        mClock->setPlaybackRate(mPaused ? 0.0f : mSpeed.load());
    }

    mCurrentMode = next;
    mCurrentMode->setLastRenderMediaTime(lastRenderUs);
    mRendererMode = mode;
    if (mode == RAVLO_MODE_FORWARD || mode == RAVLO_MODE_BACKWARD) {
        // The frames played now replace the kept one on screen, and its graphic buffer goes back to the
        // codec: a capture must not read it while the codec writes the next picture into it.
        mForwardOneFrameMode->clearStoredBuffer();
        mBackwardOneFrameMode->clearStoredBuffer();
    }
    return !sameDirection;
}

// ---------------------------------------------------------------------------------------------------
// Range, surface, anchor, format.

void VideoRenderer::onSetPlaybackRange(bool enable, int64_t startUs, int64_t endUs) {
    mOutputGenerator->setPlaybackRange(enable, startUs, endUs);
}

void VideoRenderer::onSetVideoSurface(const sp<Surface>& surface) {
    const status_t err = mOutputGenerator->setVideoSurface(surface);
    if (err == OK) {
        mSurface = surface;
    }
    // The frames in line went with the old codec, and the new one decodes only after the re-show seek,
    // which waits for the end of a frame step in flight: the step ends here, where it stands.
    completeNextFrameStep();
    mRenderingStartedNotified = false;
    sp<AMessage> notify = newNotification(kWhatSetVideoSurfaceCompleted);
    notify->setInt32("err", err);
    notify->post();
}

void VideoRenderer::onSetVideoAsAnchor(int anchor) {
    ALOGI("[%s] onSetVideoAsAnchor (%d)", mName.c_str(), anchor);
    mVideoAsAnchor = anchor == 1;
    if (mForwardOneFrameMode != nullptr) {
        mForwardOneFrameMode->setVideoAsAnchor(mVideoAsAnchor);
        mBackwardOneFrameMode->setVideoAsAnchor(mVideoAsAnchor);
    }
    // Playing on a clock that nobody runs: the picture starts it where it stands.
    if (!mPaused && anchorIdleClock()) {
        mClock->setPlaybackRate(mSpeed);
    }
}

void VideoRenderer::onChangeFormatSetting(sp<AMessage>& format) {
    mOutputFormat = format;
    if (format == nullptr) {
        ALOGI("[%s] onChangeFormatSetting OutputFormat NULL", mName.c_str());
        return;
    }
    sp<RefBase> obj;
    if (!format->findObject("converter", &obj) || obj == nullptr) {
        return;
    }
    mConverter = static_cast<VekImageExtractor*>(obj.get());
    if (mForwardOneFrameMode != nullptr) {
        mForwardOneFrameMode->setConverter(mConverter);
        mBackwardOneFrameMode->setConverter(mConverter);
        mBackwardMode->setConverter(mConverter);
    }
}

// ---------------------------------------------------------------------------------------------------
// Capture, zoom, speed.

void VideoRenderer::onGetCurrentFrame(const sp<AMessage>& reply) {
    sp<MediaCodecBuffer> buffer;
    status_t err = UNKNOWN_ERROR;
    if (OneFrameMode* mode = currentOneFrameMode()) {
        err = mode->getStoredBuffer(buffer, 1);
    }
    reply->setObject("buffer", buffer);
    reply->setInt32("err", err);
}

void VideoRenderer::onSetVideoZoom(const sp<AMessage>& msg) {
    if (mConverter == nullptr) {
        return;
    }
    int32_t left, right, top, bottom;
    CHECK(msg->findInt32("left", &left));
    CHECK(msg->findInt32("right", &right));
    CHECK(msg->findInt32("top", &top));
    CHECK(msg->findInt32("bottom", &bottom));
    const android_native_rect_t rect = mConverter->setCropSize(left, right, top, bottom);
    if (mSurface != nullptr && native_window_set_crop(mSurface.get(), &rect) != 0) {
        return;
    }
    OneFrameMode* mode = currentOneFrameMode();
    if (mPaused && mode != nullptr) {
        // Redraw the paused picture with the new crop.
        sp<MediaCodecBuffer> buffer;
        if (mode->getStoredBuffer(buffer, 0) == OK) {
            mConverter->render(buffer->data());
        }
    }
}

void VideoRenderer::onUpdateVideoScheduler(float speed) {
    // Compared with the speed the scheduler was last set for: mSpeed may already hold the new speed,
    // written by setPlaybackSettings when the renderer is the anchor.
    if (speed == mSchedulerSpeed) {
        return;
    }
    mSchedulerSpeed = speed;
    mSpeed = speed;
    if (mVideoFrameScheduler == nullptr || mFrameRate < 1) {
        return;
    }
    const float rate = static_cast<float>(mFrameRate) * speed;
    if (rate > 15.0f) {
        mVideoFrameScheduler->init(rate);
    }
    sp<AMessage> params = new AMessage;
    params->setFloat("operating-rate", rate);
    mOutputGenerator->setParameters(params);
}

}  // namespace android
