#define LOG_TAG "YUVRenderer"

#include "renderer/YUVRenderer.h"

#include <algorithm>
#include <cstring>

#include <foundation/ABuffer.h>
#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <gui/SoftwareRenderer.h>
#include <gui/Surface.h>
#include <gui/VideoFrameScheduler.h>
#include <log/log.h>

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

int32_t rotationOf(const sp<AMessage>& format) {
    int32_t rotation = 0;
    if (format != nullptr) {
        format->findInt32("rotation-degrees", &rotation);
    }
    return rotation;
}

// A copy made for backward play, which posting back releases nothing: the codec generator's carry
// "generation" -1, the software-decoder generator's are bare messages (no code, no target). Every other
// item holds a decoder buffer that goes back when the item is posted.
bool isReverseCopy(const sp<AMessage>& item) {
    int32_t generation;
    if (item->findInt32("generation", &generation)) {
        return generation == -1;
    }
    return item->what() == 0;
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

}  // namespace

// ===================================================================================================
// Presentation modes.

// ---------------------------------------------------------------------------------------------------
// YUVMode

YUVRenderer::YUVMode::YUVMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator,
                              SoftwareRenderer* renderer)
    : Mode(clock, generator), mSoftwareRenderer(renderer) {
    mName = "YUV";
}

void YUVRenderer::YUVMode::setOutputFormat(const sp<AMessage>& format) {
    mOutputFormat = format;
    sp<RefBase> obj;
    if (format != nullptr && format->findObject("converter", &obj) && obj != nullptr) {
        mConverter = static_cast<VekImageExtractor*>(obj.get());
    }
}

// The first part of every postDrainOutput: keeps the held frame, or takes the generator's front item. An
// item that comes with the end of the stream or of the range goes straight back, so that a decoder
// buffer it holds is released at once. So does an item of the other direction, left in the queue by a
// direction switch that the generator has not made yet: a frame of one direction is out of order in the
// other. And so does a picture with a negative time: a reference decoded before the recording's start,
// never shown (backward play would wait for it forever).
status_t YUVRenderer::YUVMode::fetch(int64_t* delayUs) {
    if (mOutputBuffer != nullptr) {
        return OK;
    }
    for (;;) {
        sp<AMessage> item;
        const status_t r = mOutputGenerator->getOutputBuffer(&item);
        if (r != OK || item == nullptr) {
            if (item != nullptr) {
                item->post();
            }
            *delayUs = kPollIntervalUs;
            return r != OK ? r : WOULD_BLOCK;
        }
        if (isReverseCopy(item) != isBackward()) {
            int64_t timeUs = -1;
            item->findInt64("timeUs", &timeUs);
            ALOGW("[%s][%s] item of the other direction released, videoTS %lld us", mName.c_str(), tag(),
                  (long long)timeUs);
            item->post();
            continue;
        }
        int64_t timeUs = 0;
        if (item->findInt64("timeUs", &timeUs) && timeUs < 0) {
            ALOGW("[%s][%s] picture before the start released, videoTS %lld us", mName.c_str(), tag(),
                  (long long)timeUs);
            item->post();
            continue;
        }
        mOutputBuffer = item;
        return OK;
    }
}

// The continuous modes' fetch: the held frame and the delay after which it is to be drawn, two vsync
// periods before its vsync.
status_t YUVRenderer::YUVMode::timedFetch(const sp<VideoFrameScheduler>& scheduler, int64_t* delayUs) {
    status_t r = fetch(delayUs);
    if (r != OK) {
        return r;
    }
    const int64_t nowUs = ALooper::GetNowUs();
    int64_t realUs = 0;
    r = mClock->getRealTimeFor(timeOf(mOutputBuffer), &realUs);
    const int64_t dUs = realUs - nowUs;
    if (r != OK || dUs > kMaxWaitUs) {
        *delayUs = kPollIntervalUs;
        if (scheduler != nullptr) {
            scheduler->restart();
        }
        return kFrameHeld;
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

status_t YUVRenderer::YUVMode::oneFrameFetch(int64_t* delayUs) {
    const status_t r = fetch(delayUs);
    if (r != OK) {
        return r;
    }
    *delayUs = 0;
    ALOGI("[%s][%s] postDrainOutput(), delayUs(0 ms)", mName.c_str(), tag());
    return OK;
}

status_t YUVRenderer::YUVMode::placeHeldFrame(int64_t* timeUs, int64_t* realUs) {
    if (mOutputBuffer == nullptr) {
        logNoFrame();
        return UNKNOWN_ERROR;
    }
    *timeUs = timeOf(mOutputBuffer);
    return mClock->getRealTimeFor(*timeUs, realUs);  // not OK: the frame stays held
}

void YUVRenderer::YUVMode::logNoFrame() const {
    ALOGE("[%s][%s] drainOutput() OutputBuffer is NULL", mName.c_str(), tag());
}

void YUVRenderer::YUVMode::logLate(int64_t lateUs, int64_t timeUs) const {
    ALOGI("[%s][%s] drainOutput() video late by %lld us (%.2f secs), videoTS : %lld us (%.2f secs)", mName.c_str(),
          tag(), (long long)lateUs, lateUs / 1E6, (long long)timeUs, timeUs / 1E6);
}

status_t YUVRenderer::YUVMode::showOneFrame(int64_t maxMediaUs) {
    if (mOutputBuffer == nullptr) {
        logNoFrame();
        return UNKNOWN_ERROR;
    }
    storeRenderedBuffer();
    const int64_t timeUs = timeOf(mOutputBuffer);
    mClock->setStartingTimeMedia(timeUs);
    if (mVideoAsAnchor) {
        mClock->updateAnchor(timeUs, ALooper::GetNowUs(), maxMediaUs);
    }
    draw(ALooper::GetNowUs() * 1000);  // at once, whatever its time stamp
    postBack();
    mLastRenderMediaTimeUs = timeUs;
    return kOneFrameRendered;
}

void YUVRenderer::YUVMode::draw(int64_t renderTimeNs) {
    const sp<MediaCodecBuffer> buffer = cpuBufferOf(mOutputBuffer);
    if (mSoftwareRenderer == nullptr || buffer == nullptr) {
        return;
    }
    // The rendered-frame records are of no use here.
    mSoftwareRenderer->render(buffer->data(), buffer->size(), timeOf(mOutputBuffer), renderTimeNs, nullptr,
                              mOutputFormat);
}

void YUVRenderer::YUVMode::postBack() {
    mOutputBuffer->post();
    mOutputBuffer.clear();
}

void YUVRenderer::YUVMode::dropHeld() {
    if (mOutputBuffer != nullptr && !isReverseCopy(mOutputBuffer)) {
        mOutputBuffer->post();  // a decoder buffer goes back unshown
    }
    mOutputBuffer.clear();
}

void YUVRenderer::YUVMode::storeRenderedBuffer() {
    if (mOutputBuffer == nullptr) {
        return;
    }
    mStoredBuffer.clear();
    const sp<MediaCodecBuffer> source = cpuBufferOf(mOutputBuffer);
    if (source == nullptr) {
        return;
    }
    // A deep copy: the source goes back to the generator with the message.
    sp<MediaCodecBuffer> copy = new MediaCodecBuffer(nullptr, new ABuffer(source->size()));
    if (source->size() > 0) {
        memcpy(copy->data(), source->data(), source->size());
    }
    mStoredBuffer = copy;
}

status_t YUVRenderer::YUVMode::getStoredBuffer(sp<MediaCodecBuffer>& out, int kind) {
    sp<MediaCodecBuffer> result;
    if (kind == 0) {
        result = mStoredBuffer;
    } else if (kind == 1 && mConverter != nullptr && mStoredBuffer != nullptr) {
        mConverter->extractRGBAFromNativeBuffer(mStoredBuffer->data(), result);
    }
    if (result == nullptr) {
        return UNKNOWN_ERROR;
    }
    out = result;
    return OK;
}

// ---------------------------------------------------------------------------------------------------
// ForwardMode

YUVRenderer::ForwardMode::ForwardMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator,
                                      const sp<VideoFrameScheduler>& scheduler, SoftwareRenderer* renderer)
    : YUVMode(clock, generator, renderer), mVideoFrameScheduler(scheduler) {}

status_t YUVRenderer::ForwardMode::postDrainOutput(int64_t* delayUs) {
    return timedFetch(mVideoFrameScheduler, delayUs);
}

status_t YUVRenderer::ForwardMode::drainOutput() {
    const int64_t nowUs = ALooper::GetNowUs();
    int64_t timeUs, realUs;
    const status_t r = placeHeldFrame(&timeUs, &realUs);
    if (r != OK) {
        return r;
    }

    const int64_t lateUs = nowUs - realUs;
    bool drop = lateUs > kLateBoundUs;
    if (mRecordingMode != 1) {
        const float effectiveRate = mClock->getPlaybackRate() * static_cast<float>(mFrameRate);
        if (effectiveRate > 90.0f) {
            // Of every cycle of frames in time the first is drawn; a late frame restarts the cycle.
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

    if (!drop) {
        draw(realUs * 1000);
    }
    postBack();
    if (drop) {
        logLate(lateUs, timeUs);  // also for thinned frames
    } else {
        mLastRenderMediaTimeUs = timeUs;
    }
    return OK;
}

void YUVRenderer::ForwardMode::flush() {
    ALOGI("[%s][ForwardMode] flush()", mName.c_str());
    if (mOutputBuffer != nullptr) {
        postBack();  // released undrawn
    }
    mThinningCounter = 0;
}

// ---------------------------------------------------------------------------------------------------
// BackwardMode

YUVRenderer::BackwardMode::BackwardMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator,
                                        const sp<VideoFrameScheduler>& scheduler, SoftwareRenderer* renderer)
    : YUVMode(clock, generator, renderer), mVideoFrameScheduler(scheduler) {}

status_t YUVRenderer::BackwardMode::postDrainOutput(int64_t* delayUs) {
    return timedFetch(mVideoFrameScheduler, delayUs);
}

status_t YUVRenderer::BackwardMode::drainOutput() {
    const int64_t nowUs = ALooper::GetNowUs();
    int64_t timeUs, realUs;
    const status_t r = placeHeldFrame(&timeUs, &realUs);
    if (r != OK) {
        return r;
    }

    const int64_t lateUs = nowUs - realUs;
    if (lateUs > kLateBoundUs) {
        logLate(lateUs, timeUs);  // not drawn; there is no thinning backward
    } else {
        draw(ALooper::GetNowUs() * 1000);
        mLastRenderMediaTimeUs = timeUs;
    }
    postBack();
    return OK;
}

void YUVRenderer::BackwardMode::flush() {
    ALOGI("[%s][BackwardMode] flush()", mName.c_str());
    dropHeld();
}

// ---------------------------------------------------------------------------------------------------
// ForwardOneFrameMode, BackwardOneFrameMode. A flush keeps the stored frame: capture right after a seek
// still answers the frame on screen.

status_t YUVRenderer::ForwardOneFrameMode::postDrainOutput(int64_t* delayUs) { return oneFrameFetch(delayUs); }

status_t YUVRenderer::ForwardOneFrameMode::drainOutput() { return showOneFrame(INT64_MAX); }

void YUVRenderer::ForwardOneFrameMode::flush() {
    ALOGI("[%s][ForwardOneFrameMode] flush()", mName.c_str());
    if (mOutputBuffer != nullptr) {
        postBack();  // released undrawn
    }
}

status_t YUVRenderer::BackwardOneFrameMode::postDrainOutput(int64_t* delayUs) { return oneFrameFetch(delayUs); }

status_t YUVRenderer::BackwardOneFrameMode::drainOutput() {
    return showOneFrame(0);  // the backward clock's floor
}

void YUVRenderer::BackwardOneFrameMode::flush() {
    ALOGI("[%s][BackwardOneFrameMode] flush()", mName.c_str());
    dropHeld();
}

// ===================================================================================================
// YUVRenderer

YUVRenderer::YUVRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock, const sp<AMessage>& notify,
                         const sp<AMessage>& format, const sp<Surface>& surface, uint64_t recordingMode)
    : Renderer(generator, clock, notify, format),
      mFrameRate(frameRateOf(format)),
      mRecordingMode(recordingMode),
      mRotationDegrees(rotationOf(format)),
      mVideoFrameScheduler(new VideoFrameScheduler),
      mSurface(surface),
      mOutputFormat(format) {
    mName = "YUV";
    // High frame rates keep their own rate: every frame is drawn from the CPU, thinning bounds the work.
    mVideoFrameScheduler->init(mFrameRate >= 15 ? static_cast<float>(mFrameRate) : -1.0f);
}

YUVRenderer::~YUVRenderer() {
    detachWindow();
    if (mCurrentMode != nullptr) {
        mCurrentMode->flush();  // a held forward frame goes back to the generator
    }
    mForwardMode.clear();
    mBackwardMode.clear();
    mForwardOneFrameMode.clear();
    mBackwardOneFrameMode.clear();
    mOutputFormat.clear();
    mSurface.clear();
    mConverter.clear();
}

// ---------------------------------------------------------------------------------------------------
// Calls from the engine's thread.

status_t YUVRenderer::setPlaybackSettings(float speed) {
    if (mVideoAsAnchor) {
        mSpeed = speed;
        // The clock takes the speed on the looper, in order with start and pause, so that a change
        // made while paused does not set the stopped clock running.
        (new AMessage(kWhatApplyClockSpeed, this))->post();
    }
    return OK;
}

status_t YUVRenderer::getCurrentFrame(sp<AMessage>* reply) {
    sp<AMessage> response;
    const status_t err = (new AMessage(kWhatGetCurrentFrame, this))->postAndAwaitResponse(&response);
    if (err == OK && reply != nullptr) {
        *reply = response;
    }
    return err;
}

status_t YUVRenderer::setVideoZoom(int left, int right, int top, int bottom) {
    sp<AMessage> msg = new AMessage(kWhatSetVideoZoom, this);
    msg->setInt32("left", left);
    msg->setInt32("right", right);
    msg->setInt32("top", top);
    msg->setInt32("bottom", bottom);
    msg->post();
    return OK;
}

status_t YUVRenderer::updateVideoScheduler(float speed) {
    sp<AMessage> msg = new AMessage(kWhatUpdateVideoScheduler, this);
    msg->setFloat("speed", speed);
    msg->post();
    return OK;
}

// ---------------------------------------------------------------------------------------------------
// The message table.

void YUVRenderer::onMessageReceived(const sp<AMessage>& msg) {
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

// ---------------------------------------------------------------------------------------------------
// Initialisation and the window.

status_t YUVRenderer::onInit() {
    if (mSurface == nullptr) {
        ALOGW("[%s] onInit without a surface: nothing to draw into until one is set", mName.c_str());
        return OK;
    }
    attachWindow(mSurface);
    createModes(nullptr);  // the generator reports its format later
    return OK;
}

void YUVRenderer::attachWindow(const sp<Surface>& surface) {
    const int err = native_window_api_connect(surface.get(), NATIVE_WINDOW_API_MEDIA);
    if (err != 0) {
        // Connected already (by another producer): it is drawn into as it is, and left connected.
        ALOGW("[%s] native_window_api_disconnect returned an error: %s (%d)", mName.c_str(), strerror(-err), err);
    }
    mWindowConnected = err == 0;
    mSoftwareRenderer.reset(new SoftwareRenderer(surface, mRotationDegrees));
}

void YUVRenderer::detachWindow() {
    for (const sp<YUVMode>& mode : {modeFor(0), modeFor(1), modeFor(2), modeFor(3)}) {
        if (mode != nullptr) {
            mode->setRenderer(nullptr);
        }
    }
    mSoftwareRenderer.reset();
    if (mWindowConnected && mSurface != nullptr) {
        native_window_api_disconnect(mSurface.get(), NATIVE_WINDOW_API_MEDIA);
    }
    mWindowConnected = false;
}

void YUVRenderer::createModes(const sp<AMessage>& format) {
    SoftwareRenderer* renderer = mSoftwareRenderer.get();
    mForwardMode = new ForwardMode(mClock, mOutputGenerator, mVideoFrameScheduler, renderer);
    mForwardMode->setFrameRate(mFrameRate);
    mForwardMode->setRecordingMode(mRecordingMode);
    mBackwardMode = new BackwardMode(mClock, mOutputGenerator, mVideoFrameScheduler, renderer);
    mForwardOneFrameMode = new ForwardOneFrameMode(mClock, mOutputGenerator, renderer);
    mBackwardOneFrameMode = new BackwardOneFrameMode(mClock, mOutputGenerator, renderer);
    mForwardOneFrameMode->setVideoAsAnchor(mVideoAsAnchor);
    mBackwardOneFrameMode->setVideoAsAnchor(mVideoAsAnchor);
    if (format != nullptr) {
        for (int32_t m = RAVLO_MODE_FORWARD; m <= RAVLO_MODE_BACKWARD_ONE_FRAME; ++m) {
            modeFor(m)->setOutputFormat(format);
        }
    }

    mCurrentMode = mForwardOneFrameMode;
    mRendererMode = RAVLO_MODE_FORWARD_ONE_FRAME;
    mStoredRendererMode = RAVLO_MODE_FORWARD;
}

bool YUVRenderer::haveModes(const char* request) {
    if (mCurrentMode != nullptr) {
        return true;
    }
    ALOGE("[%s] %s refused: no surface to draw into", mName.c_str(), request);
    notifyError(INVALID_OPERATION);
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Start, pause, seek.

void YUVRenderer::onStart() {
    if (!haveModes("start")) {
        return;  // stays paused
    }
    mPaused = false;
    if (mRenderingStartedNotified) {
        ALOGI("[%s] onStart", mName.c_str());
        // A frame step still waiting for its frame keeps the one-frame mode: showing it resumes the play.
        if (mPendingSeekType != RAVLO_FRAME_NEXT &&
            (mRendererMode == RAVLO_MODE_FORWARD_ONE_FRAME || mRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME)) {
            if (mStoredRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME) {
                mStoredRendererMode = RAVLO_MODE_BACKWARD;
            } else if (mStoredRendererMode == RAVLO_MODE_FORWARD_ONE_FRAME) {
                mStoredRendererMode = RAVLO_MODE_FORWARD;
            }
            switchRendererMode(mStoredRendererMode, false);
        }
    }
    if (mVideoAsAnchor) {
        mClock->setPlaybackRate(mSpeed);
    }
    postDrainOutputStep();
}

void YUVRenderer::onPause() {
    ALOGI("[%s] onPause", mName.c_str());
    mPaused = true;
    if (mCurrentMode == nullptr) {
        return;  // nothing plays
    }
    switchToOneFrameTwin();
    if (mVideoAsAnchor) {
        mClock->setPlaybackRate(0);
    }
    if (!mEOS) {
        postDrainOutputStep();  // the frame next in line is shown at once
    }
}

void YUVRenderer::onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) {
    ALOGI("[%s] onSeekTo seekTimeUs %lld us (%.2f secs), frameType (%d)", mName.c_str(), (long long)seekTimeUs,
          seekTimeUs / 1E6, (int)type);
    mEOS = false;
    if (!haveModes("seek")) {
        return;
    }

    if (type == RAVLO_FRAME_NEXT) {
        // No decoder seek: the next frame in the queue is shown and completes the step.
        mPendingSeekType = RAVLO_FRAME_NEXT;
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

void YUVRenderer::onGeneratorSeekCompleted() {
    if (mCurrentMode == nullptr) {
        return;
    }
    switchToOneFrameTwin();
    postDrainOutputStep();  // the frame at the new position is shown at once
    mPendingSeekType = -1;
}

void YUVRenderer::onSetOutputTypeCompleted(int64_t actualFirstTimeUs) {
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

void YUVRenderer::postDrainOutputStep(int64_t delayUs) {
    sp<AMessage> msg = new AMessage(kWhatPostDrainOutput, this);
    msg->setInt32("generation", mAudioDrainGeneration);
    msg->post(delayUs);
}

void YUVRenderer::onPostDrainOutput(const sp<AMessage>& msg) {
    int32_t generation;
    CHECK(msg->findInt32("generation", &generation));
    if (generation != mAudioDrainGeneration) {
        return;
    }
    if (mCurrentMode == nullptr) {
        ALOGE("[%s] onPostDrainOutput() without a mode, ignore it", mName.c_str());
        return;
    }
    const bool oneFrame =
            mRendererMode == RAVLO_MODE_FORWARD_ONE_FRAME || mRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME;
    if (!oneFrame && (mPaused || mSyncBlock)) {
        ALOGW("[%s] onPostDrainOutput() is called in paused or syncBlock status, ignore it", mName.c_str());
        return;
    }
    if (mDrainOutputPending) {
        ALOGW("[%s] onPostDrainOutput() is called while mDrainOutputPending, ignore it", mName.c_str());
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

void YUVRenderer::onDrainOutput(const sp<AMessage>& msg) {
    mDrainOutputPending = false;
    int32_t generation;
    CHECK(msg->findInt32("generation", &generation));
    if (generation != mAudioDrainGeneration) {
        ALOGI("[%s] onDrainOutput generation is mismatched (%d vs %d)", mName.c_str(), generation,
              mAudioDrainGeneration);
        return;
    }
    if (mCurrentMode == nullptr) {
        ALOGE("[%s] onDrainOutput without a mode, ignore it", mName.c_str());
        return;
    }
    if (mPaused && (mRendererMode == RAVLO_MODE_FORWARD || mRendererMode == RAVLO_MODE_BACKWARD)) {
        ALOGI("[%s] onDrainOutput is called in paused status, ignore it", mName.c_str());
        return;
    }

    const status_t r = mCurrentMode->drainOutput();
    switch (r) {
        case kOneFrameRendered:
            completeNextFrameStep();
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

void YUVRenderer::completeNextFrameStep() {
    if (mPendingSeekType != RAVLO_FRAME_NEXT) {
        return;
    }
    sp<AMessage> notify = newNotification(kWhatSeekCompleted);
    notify->setInt64("actualSeekTimeUs", mCurrentMode->getLastRenderMediaTime());
    notify->post();
    mPendingSeekType = -1;
}

void YUVRenderer::notifyRenderingStarted() {
    if (mRenderingStartedNotified) {
        return;
    }
    mRenderingStartedNotified = true;
    newNotification(kWhatVideoRenderingStarted)->post();
}

// ---------------------------------------------------------------------------------------------------
// Modes.

sp<YUVRenderer::YUVMode> YUVRenderer::modeFor(int32_t mode) const {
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

YUVRenderer::YUVMode* YUVRenderer::currentOneFrameMode() const {
    if (mRendererMode == RAVLO_MODE_FORWARD_ONE_FRAME) {
        return mForwardOneFrameMode.get();
    }
    if (mRendererMode == RAVLO_MODE_BACKWARD_ONE_FRAME) {
        return mBackwardOneFrameMode.get();
    }
    return nullptr;
}

void YUVRenderer::switchToOneFrameTwin() {
    if (mRendererMode == RAVLO_MODE_FORWARD) {
        switchRendererMode(RAVLO_MODE_FORWARD_ONE_FRAME, false);
    } else if (mRendererMode == RAVLO_MODE_BACKWARD) {
        switchRendererMode(RAVLO_MODE_BACKWARD_ONE_FRAME, false);
    }
}

void YUVRenderer::onSetRendererMode(ravlo_mode_type mode) {
    if (!haveModes("setRendererMode")) {
        return;
    }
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

bool YUVRenderer::switchRendererMode(int32_t mode, bool nextFrameStep) {
    ALOGI("[%s] onSetRendererMode requested mode (%d), mRendererMode (%d), mStoredRendererMode (%d)",
          mName.c_str(), mode, mRendererMode, mStoredRendererMode);
    const sp<YUVMode> next = modeFor(mode);
    if (next == nullptr) {
        ALOGE("[%s] onSetRendererMode mode (%d) refused", mName.c_str(), mode);
        return false;
    }
    if (mode == mRendererMode) {
        newNotification(kWhatSetRendererModeCompleted)->post();
        return false;
    }

    const int32_t oldMode = mRendererMode;
    mStoredRendererMode = oldMode;

    // A held frame moves only between a mode and its one-frame twin: a frame of one direction is out of
    // order in the other (a step forward out of backward play would show the frame before the one on
    // screen).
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
    return !sameDirection;
}

// ---------------------------------------------------------------------------------------------------
// Range, surface, anchor, format.

void YUVRenderer::onSetPlaybackRange(bool enable, int64_t startUs, int64_t endUs) {
    mOutputGenerator->setPlaybackRange(enable, startUs, endUs);
}

void YUVRenderer::onSetVideoSurface(const sp<Surface>& surface) {
    ALOGI("[%s] onSetVideoSurface", mName.c_str());
    detachWindow();
    mSurface = surface;
    if (surface != nullptr) {
        attachWindow(surface);  // connected for media use, with the track's rotation
    }
    if (mCurrentMode == nullptr) {
        if (mSoftwareRenderer != nullptr) {
            // The first window to draw into. The latest format: the generator's, or the track's until
            // the generator reports one.
            createModes(mOutputFormat);
        }
    } else {
        for (int32_t m = RAVLO_MODE_FORWARD; m <= RAVLO_MODE_BACKWARD_ONE_FRAME; ++m) {
            modeFor(m)->setRenderer(mSoftwareRenderer.get());
        }
    }
    mRenderingStartedNotified = false;
    sp<AMessage> notify = newNotification(kWhatSetVideoSurfaceCompleted);
    notify->setInt32("err", OK);
    notify->post();
}

void YUVRenderer::onSetVideoAsAnchor(int anchor) {
    ALOGI("[%s] onSetVideoAsAnchor (%d)", mName.c_str(), anchor);
    mVideoAsAnchor = anchor == 1;
    if (mForwardOneFrameMode != nullptr) {
        mForwardOneFrameMode->setVideoAsAnchor(mVideoAsAnchor);
        mBackwardOneFrameMode->setVideoAsAnchor(mVideoAsAnchor);
    }
}

void YUVRenderer::onChangeFormatSetting(sp<AMessage>& format) {
    if (format == nullptr) {
        ALOGE("[%s] output format is NULL", mName.c_str());
        return;  // the converter and the modes' formats stay
    }
    mOutputFormat = format;
    sp<RefBase> obj;
    if (format->findObject("converter", &obj) && obj != nullptr) {
        mConverter = static_cast<VekImageExtractor*>(obj.get());
    }
    if (mCurrentMode != nullptr) {
        for (int32_t m = RAVLO_MODE_FORWARD; m <= RAVLO_MODE_BACKWARD_ONE_FRAME; ++m) {
            modeFor(m)->setOutputFormat(format);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Capture, zoom, speed.

void YUVRenderer::onGetCurrentFrame(const sp<AMessage>& reply) {
    sp<MediaCodecBuffer> buffer;
    status_t err = UNKNOWN_ERROR;
    if (YUVMode* mode = currentOneFrameMode()) {
        err = mode->getStoredBuffer(buffer, 1);
    }
    reply->setObject("buffer", buffer);
    reply->setInt32("err", err);
}

void YUVRenderer::onSetVideoZoom(const sp<AMessage>& msg) {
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
    YUVMode* mode = currentOneFrameMode();
    if (!mPaused || mode == nullptr || mSoftwareRenderer == nullptr) {
        return;
    }
    // Redraw the paused picture with the new crop. It goes through this renderer's own window: the image
    // library was never given one by a generator that does not render.
    sp<MediaCodecBuffer> buffer;
    if (mode->getStoredBuffer(buffer, 0) == OK) {
        mSoftwareRenderer->render(buffer->data(), buffer->size(), mode->getLastRenderMediaTime(),
                                  ALooper::GetNowUs() * 1000, nullptr, mode->outputFormat());
    }
}

void YUVRenderer::onUpdateVideoScheduler(float speed) {
    // Compared with the speed the scheduler was last set for: mSpeed may already hold the new speed,
    // written by setPlaybackSettings when the renderer is the anchor.
    if (speed == mSchedulerSpeed) {
        return;
    }
    mSchedulerSpeed = speed;
    mSpeed = speed;
    if (mFrameRate < 1) {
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
