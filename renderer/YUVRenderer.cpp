// Draws decoded video frames from CPU memory into a window through a SoftwareRenderer, forward or
// backward, continuously or one frame at a time. Control requests go to mControl; the current mode
// then fetches an item from the generator into mOutputBuffer and, in its drainOutput(), draws or
// drops it and posts the item back. The modes share the clock and one software renderer, which
// this class owns and lends them as a raw pointer, so that pointer must be replaced in the modes
// whenever the window changes. Modes first exist once there is a surface; a later loss of the
// surface keeps them and merely turns drawing into a no-op.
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

using videomode::cpuBufferOf;
using videomode::timeOf;

namespace {

int32_t rotationOf(const sp<AMessage>& format) {
    // Stays 0 when there is no format or the format has no "rotation-degrees" entry, so the
    // picture is then drawn unrotated.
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
    // The generation is tested first because a codec item has a message code in either direction;
    // the code only decides for items without a generation. For example, generation 7 means a
    // decoder buffer, -1 a copy, and no generation with code 0 also a copy.
    if (item->findInt32("generation", &generation)) {
        return generation == -1;
    }
    return item->what() == 0;
}

// A frame of one direction is out of order in the other.
bool otherDirection(const sp<AMessage>& item, bool backward) {
    // With backward true, a decoder buffer gives false != true, so it is out of order; a reverse
    // copy gives true != true, so it is accepted. With backward false the two results swap.
    return isReverseCopy(item) != backward;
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
    // A format without a converter leaves the earlier one in place, so capture keeps working
    // across such a format change. The cast relies on the "converter" entry always holding a
    // VekImageExtractor.
    if (format != nullptr && format->findObject("converter", &obj) && obj != nullptr) {
        mConverter = static_cast<VekImageExtractor*>(obj.get());
    }
}

status_t YUVRenderer::YUVMode::timedFetch(const sp<VideoFrameScheduler>& scheduler, int64_t* delayUs) {
    // The shared helper gets the direction test and this mode's direction, so one routine serves
    // both forward and backward play. It fills mOutputBuffer, which drainOutput() later consumes.
    return videomode::timedFetch({LOG_TAG, mName, tag(), mOutputGenerator, otherDirection, isBackward()}, mClock,
                                 scheduler, &mOutputBuffer, delayUs);
}

status_t YUVRenderer::YUVMode::oneFrameFetch(int64_t* delayUs) {
    // Neither the clock nor the scheduler is handed over here, unlike in timedFetch(): a single
    // frame is shown regardless of when it would be due.
    return videomode::oneFrameFetch({LOG_TAG, mName, tag(), mOutputGenerator, otherDirection, isBackward()},
                                    &mOutputBuffer, delayUs);
}

// Gives the held frame's media time and the real time at which the clock wants it shown. *realUs
// may be used only after OK; callers return early on any other status, before drawing or posting
// the frame.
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

// Shared by both one-frame modes. A missing frame is an error and changes neither the clock nor
// the stored picture. Success returns kOneFrameRendered rather than OK, so the caller can tell a
// finished step from ordinary draining.
status_t YUVRenderer::YUVMode::showOneFrame(int64_t maxMediaUs) {
    if (mOutputBuffer == nullptr) {
        logNoFrame();
        return UNKNOWN_ERROR;
    }
    // The copy and the time stamp must both be taken before postBack(), which hands the buffer to
    // its owner and clears mOutputBuffer.
    storeRenderedBuffer();
    const int64_t timeUs = timeOf(mOutputBuffer);
    // Anchoring ties this frame's media time to the present moment, so the clock continues from
    // the picture being shown. maxMediaUs is the limit given along with it, and it differs by
    // direction.
    if (mVideoAsAnchor) {  // the sound sets its own starting time
        mClock->setStartingTimeMedia(timeUs);
        mClock->updateAnchor(timeUs, ALooper::GetNowUs(), maxMediaUs);
    }
    draw(ALooper::GetNowUs() * 1000);  // at once, whatever its time stamp
    postBack();
    mLastRenderMediaTimeUs = timeUs;
    return kOneFrameRendered;
}

void YUVRenderer::YUVMode::draw(int64_t renderTimeNs) {
    const sp<MediaCodecBuffer> buffer = cpuBufferOf(mOutputBuffer);
    // Without a window or a CPU buffer nothing is drawn and no error is reported. The callers
    // still post the item back and record its time, so playback advances while no surface is set.
    if (mSoftwareRenderer == nullptr || buffer == nullptr) {
        return;
    }
    // The rendered-frame records are of no use here.
    mSoftwareRenderer->render(buffer->data(), buffer->size(), timeOf(mOutputBuffer), renderTimeNs, nullptr,
                              mOutputFormat);
}

// Needs a held frame, since mOutputBuffer is dereferenced unchecked. Clearing the reference
// afterwards keeps the same item from being posted twice.
void YUVRenderer::YUVMode::postBack() {
    mOutputBuffer->post();
    mOutputBuffer.clear();
}

// Used by the backward modes, which can still hold a forward item when flushed. A decoder buffer
// must be posted to return to the generator; a reverse copy is freed by dropping the reference.
// Nothing held is fine.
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
    // The old picture goes before the new one is looked up, so a held frame without CPU data
    // leaves the store empty. With no held frame at all, the early return above keeps the old
    // picture.
    mStoredBuffer.clear();
    const sp<MediaCodecBuffer> source = cpuBufferOf(mOutputBuffer);
    if (source == nullptr) {
        return;
    }
    // The copy must be deep because the source may be a decoder buffer that is posted back right
    // after the frame is drawn.
    mStoredBuffer = videomode::deepCopy(source);
}

// Kind 0 hands out the stored buffer itself, not a copy, so the receiver must not write into it.
// Kind 1 needs both a converter and a stored frame. In every failing case, including an unknown
// kind, out is left untouched.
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

    // Positive when the frame is overdue, negative when it is early: due at 1,000,000 and now
    // 1,050,000 gives 50,000 us late.
    const int64_t lateUs = nowUs - realUs;
    // Lateness and thinning are decided in one call, which also keeps its place in the thinning
    // cycle in mThinningCounter. A frame that is on time can therefore still be dropped.
    const bool drop = videomode::dropped(mClock->getPlaybackRate(), mFrameRate, mRecordingMode,
                                         lateUs > kLateBoundUs, &mThinningCounter);

    if (!drop) {
        // The due time is passed in nanoseconds, not the current time, so an early frame carries
        // the moment it is meant for.
        draw(realUs * 1000);
    }
    postBack();
    if (drop) {
        // For a thinned frame that was early the logged lateness is negative: now 1,000,000 and
        // due 1,010,000 logs -10000 us (-0.01 secs).
        logLate(lateUs, timeUs);  // also for thinned frames
    } else {
        // Only drawn frames move the last rendered time; a dropped frame must not count as the
        // picture on screen.
        mLastRenderMediaTimeUs = timeUs;
    }
    return OK;
}

void YUVRenderer::ForwardMode::flush() {
    ALOGI("[%s][ForwardMode] flush()", mName.c_str());
    if (mOutputBuffer != nullptr) {
        postBack();  // released undrawn
    }
    // Frames after a flush start a new thinning cycle instead of continuing one that belonged to
    // the old position.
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
        // Unlike forward play, the frame is stamped with the current time instead of its due time,
        // so it is meant for display at once.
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

// INT64_MAX as the limit means no frame's time stamp can lie beyond it when the clock is anchored
// for forward play.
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
      mFrameRate(videomode::frameRateOf(format)),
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
    // Must run while mSurface is still set, because disconnecting needs the window. It also takes
    // the raw renderer pointer out of the modes before the renderer is destroyed.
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

status_t YUVRenderer::setPlaybackSettings(float speed) { return mControl.setPlaybackSettings(speed); }

status_t YUVRenderer::getCurrentFrame(sp<AMessage>* reply) { return mControl.getCurrentFrame(reply); }

status_t YUVRenderer::setVideoZoom(int left, int right, int top, int bottom) {
    return mControl.setVideoZoom(left, right, top, bottom);
}

status_t YUVRenderer::updateVideoScheduler(float speed) { return mControl.updateVideoScheduler(speed); }

// ---------------------------------------------------------------------------------------------------
// The message table and the control's slots.

void YUVRenderer::onMessageReceived(const sp<AMessage>& msg) {
    // The control sees each message first; what it does not handle falls through to the base
    // class.
    if (!mControl.onMessageReceived(msg)) {
        Renderer::onMessageReceived(msg);
    }
}

void YUVRenderer::onStart() { mControl.onStart(); }
void YUVRenderer::onPause() { mControl.onPause(); }
void YUVRenderer::onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) { mControl.onSeekTo(seekTimeUs, type); }
void YUVRenderer::onPostDrainOutput(const sp<AMessage>& msg) { mControl.onPostDrainOutput(msg); }
void YUVRenderer::onDrainOutput(const sp<AMessage>& msg) { mControl.onDrainOutput(msg); }
void YUVRenderer::onSetRendererMode(ravlo_mode_type mode) { mControl.onSetRendererMode(mode); }
void YUVRenderer::onSetVideoAsAnchor(int anchor) { mControl.onSetVideoAsAnchor(anchor); }

// ---------------------------------------------------------------------------------------------------
// Initialisation and the window.

status_t YUVRenderer::onInit() {
    // Starting without a surface is not a failure. The modes stay null, haveModes() refuses
    // requests that need them, and the first onSetVideoSurface() with a window creates them.
    if (mSurface == nullptr) {
        ALOGW("[%s] onInit without a surface: nothing to draw into until one is set", mName.c_str());
        return OK;
    }
    // Comes before createModes(), which copies the raw pointer of the software renderer made here
    // into each mode.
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
    // Remembers whether this renderer made the connection itself, so that detachWindow() never
    // disconnects one belonging to another producer. The software renderer is created in both
    // cases.
    mWindowConnected = err == 0;
    mSoftwareRenderer.reset(new SoftwareRenderer(surface, mRotationDegrees));
}

void YUVRenderer::detachWindow() {
    // The modes hold plain pointers, so they are set to null before the renderer is deleted;
    // otherwise a later draw would use freed memory. Entries are null here if no window has ever
    // been attached.
    for (YUVMode* mode : modes()) {
        if (mode != nullptr) {
            mode->setRenderer(nullptr);
        }
    }
    mSoftwareRenderer.reset();
    // Uses the old surface, so callers must detach before they replace or clear mSurface.
    if (mWindowConnected && mSurface != nullptr) {
        native_window_api_disconnect(mSurface.get(), NATIVE_WINDOW_API_MEDIA);
    }
    mWindowConnected = false;
}

// Needs mSoftwareRenderer to be set already. The modes start with the present anchor flag, frame
// rate and recording mode. A null format leaves them without format and converter until
// onChangeFormatSetting() supplies one.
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
        for (YUVMode* mode : modes()) {
            mode->setOutputFormat(format);
        }
    }

    // Begins in the forward one-frame mode, so the first picture is shown without waiting for its
    // due time. Forward play is recorded as the mode before it.
    mCurrentMode = mForwardOneFrameMode;
    mRendererMode = RAVLO_MODE_FORWARD_ONE_FRAME;
    mStoredRendererMode = RAVLO_MODE_FORWARD;
}

bool YUVRenderer::haveModes(const char* request) {
    // The current mode stands for all four: createModes() makes them together and sets it last. A
    // refusal is also reported to the engine as INVALID_OPERATION, so the caller need only return.
    if (mCurrentMode != nullptr) {
        return true;
    }
    ALOGE("[%s] %s refused: no surface to draw into", mName.c_str(), request);
    notifyError(INVALID_OPERATION);
    return false;
}

// Returns borrowed pointers, valid while this renderer holds the modes. All four are null before
// createModes(), so loops that may run earlier check each entry or test mCurrentMode first.
std::array<YUVRenderer::YUVMode*, 4> YUVRenderer::modes() const {
    return {mForwardMode.get(), mBackwardMode.get(), mForwardOneFrameMode.get(), mBackwardOneFrameMode.get()};
}

// ---------------------------------------------------------------------------------------------------
// Range, surface, format, zoom's redraw.

void YUVRenderer::onSetPlaybackRange(bool enable, int64_t startUs, int64_t endUs) {
    mOutputGenerator->setPlaybackRange(enable, startUs, endUs);
}

void YUVRenderer::onSetVideoSurface(const sp<Surface>& surface) {
    ALOGI("[%s] onSetVideoSurface", mName.c_str());
    // The old window is released before mSurface changes, since disconnecting goes through
    // mSurface. A null surface stops here: the modes remain, with a null renderer, and keep their
    // held and stored frames.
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
        for (YUVMode* mode : modes()) {
            // Existing modes are only pointed at the new renderer, not rebuilt, so the current
            // mode and the frame stored for capture survive a surface change.
            mode->setRenderer(mSoftwareRenderer.get());
        }
    }
    // A new surface has shown nothing yet, so the start of rendering can be announced again for
    // it.
    mRenderingStartedNotified = false;
    sp<AMessage> notify = newNotification(kWhatSetVideoSurfaceCompleted);
    notify->setInt32("err", OK);
    notify->post();
}

void YUVRenderer::onChangeFormatSetting(sp<AMessage>& format) {
    if (format == nullptr) {
        ALOGE("[%s] output format is NULL", mName.c_str());
        return;  // the converter and the modes' formats stay
    }
    // Kept even when there are no modes yet, because the first window later creates them with this
    // format.
    mOutputFormat = format;
    sp<RefBase> obj;
    if (format->findObject("converter", &obj) && obj != nullptr) {
        mConverter = static_cast<VekImageExtractor*>(obj.get());
    }
    if (mCurrentMode != nullptr) {
        for (YUVMode* mode : modes()) {
            mode->setOutputFormat(format);
        }
    }
}

// The image library was never given a window by a generator that does not render: the paused picture
// goes through this renderer's own.
void YUVRenderer::redrawPaused(YUVMode& mode) {
    sp<MediaCodecBuffer> buffer;
    // Takes the native-layout copy, as the decoder buffer has gone back by now. Without a window
    // or a stored frame the redraw is silently skipped. The frame keeps its media time, but is
    // drawn with the current time.
    if (mSoftwareRenderer != nullptr && mode.getStoredBuffer(buffer, 0) == OK) {
        mSoftwareRenderer->render(buffer->data(), buffer->size(), mode.getLastRenderMediaTime(),
                                  ALooper::GetNowUs() * 1000, nullptr, mode.outputFormat());
    }
}

}  // namespace android
