// Presents decoded video in both directions: forward frames go back to the codec with a release
// time, backward frames are CPU copies drawn through the image extractor. Each mode works in two
// steps: postDrainOutput puts a frame into mOutputBuffer and gives its delay, then drainOutput
// shows or drops it. When drainOutput returns early with a frame in hand, that frame stays in
// mOutputBuffer for another attempt. The one-frame modes also keep the picture they handled, for
// capture and zoom redraws, and set the clock while the video is the anchor. The renderer forwards
// most requests to mControl and itself builds the modes in onInit, switches surfaces and hands out
// the converter.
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
#include "services/AClock.h"

namespace android {

using videomode::cpuBufferOf;
using videomode::timeOf;

namespace {

// Codec items carry the generator's generation (>= 0); the copies made for backward play carry -1.
bool ownsCodecBuffer(const sp<AMessage>& item) {
    // Left uninitialised on purpose: findInt32 fills it only when it succeeds, and the && stops
    // the test before it is read otherwise. An item without a generation is therefore not
    // codec-owned.
    int32_t generation;
    return item->findInt32("generation", &generation) && generation >= 0;
}

// Matches exactly -1, so this is not the negation of ownsCodecBuffer: an item with no generation,
// or with -2, answers false to both.
bool isReverseCopy(const sp<AMessage>& item) {
    int32_t generation;
    return item->findInt32("generation", &generation) && generation == -1;
}

// Of the other direction: codec frames in backward play (they hold no CPU frame to draw), reverse copies
// in forward play (the codec cannot show them).
bool otherDirection(const sp<AMessage>& item, bool backward) {
    // Generation 7 is foreign in backward play and -1 is foreign in forward play. An item without
    // a generation is foreign in neither, so this test never rejects it.
    return backward ? ownsCodecBuffer(item) : isReverseCopy(item);
}

// Fetch keeps references to name and generator, not copies. The modes pass their own members and
// use the result within the same call; storing it longer would need both to outlive it.
videomode::Fetch fetchOf(const AString& name, const char* tag, const sp<OutputGenerator>& generator, bool backward) {
    return {LOG_TAG, name, tag, generator, otherDirection, backward};
}

// Hands a drawn backward frame back. Only a copy is marked "render": a codec item marked so without a
// "timestampNs" would ask the codec to show a frame at no time.
void postBackDrawn(const sp<AMessage>& item) {
    if (!ownsCodecBuffer(item)) {
        // Must come before the post, which hands the message to its receiver.
        item->setInt32("render", 1);
    }
    item->post();
}

// Drops a held backward item: copies need no release, a codec item goes back unshown.
void dropBackward(sp<AMessage>* held) {
    // The ownership test decides whether a post is due: a codec buffer that is merely cleared here
    // would never get back to the codec.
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
        // OK rather than an error matters to the callers: they keep the frame on an error, so an
        // error here would hold the same frame until a converter arrives. With OK they return the
        // item and move on.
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

// Fetches into mOutputBuffer, which drainOutput empties later. A frame that is already held is
// kept, so repeated calls do not skip frames. The scheduler is the same object that BackwardMode
// uses.
status_t VideoRenderer::ForwardMode::postDrainOutput(int64_t* delayUs) {
    return videomode::timedFetch(fetchOf(mName, "FM", mOutputGenerator, false), mClock, mVideoFrameScheduler,
                                 &mOutputBuffer, delayUs);
}

// Turns the frame's media time into a real time, decides between show and drop, and returns the
// item to the codec either way. Only a missing frame or a clock that cannot place it ends the step
// early.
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

    // Positive when the frame is overdue. With realUs 1,000,000 and nowUs 1,050,000 it is 50,000,
    // above the 40,000 bound, so the frame is dropped; at nowUs 1,030,000 it is 30,000 and
    // lateness alone does not drop it. A frame handed over ahead of its time gives a negative
    // value.
    const int64_t lateUs = nowUs - realUs;
    // Thinning can drop a frame that is on time, so drop does not imply lateUs above the bound,
    // and the time logged below may be small or negative.
    const bool drop = videomode::dropped(mClock->getPlaybackRate(), mFrameRate, mRecordingMode,
                                         lateUs > kLateBoundUs, &mThinningCounter);

    // The codec takes nanoseconds, the clock gives microseconds. Both entries have to be in the
    // message before it is posted.
    mOutputBuffer->setInt64("timestampNs", realUs * 1000);
    mOutputBuffer->setInt32("render", drop ? 0 : 1);
    mOutputBuffer->post();
    if (drop) {
        ALOGI("[%s][FM] drainOutput() video late by %lld us (%.2f secs), videoTS %lld us (%.2f secs)",
              mName.c_str(), (long long)lateUs, lateUs / 1E6, (long long)timeUs, timeUs / 1E6);
    } else {
        // Moves only for frames that are shown, so a dropped frame never counts as the last
        // picture.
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
    // Restarts the thinning cycle, so that frames after the flush are not dropped by a count begun
    // before it.
    mThinningCounter = 0;
}

// ---------------------------------------------------------------------------------------------------
// BackwardMode

VideoRenderer::BackwardMode::BackwardMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator,
                                          const sp<VideoFrameScheduler>& scheduler)
    : Mode(clock, generator), mVideoFrameScheduler(scheduler) {
    mName = "Video";
}

// Same fetch as forward play but with the backward flag, so codec frames still queued from before
// a direction switch are recognised as foreign.
status_t VideoRenderer::BackwardMode::postDrainOutput(int64_t* delayUs) {
    return videomode::timedFetch(fetchOf(mName, "BM", mOutputGenerator, true), mClock, mVideoFrameScheduler,
                                 &mOutputBuffer, delayUs);
}

// Draws the CPU copy itself instead of asking the codec to show it. There is no thinning here:
// lateness alone decides whether a frame is skipped.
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
    // The bound is inclusive: 40,000 us late is still drawn, 40,001 is skipped. A skipped frame
    // needs no pixels, so the buffer is checked only inside this branch.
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
        // Set only after the draw returned OK; a late frame leaves the previous time in place.
        mLastRenderMediaTimeUs = timeUs;
    } else {
        ALOGI("[%s][BM] drainOutput() video late by %lld us (%.2f secs), videoTS %lld us (%.2f secs)",
              mName.c_str(), (long long)lateUs, lateUs / 1E6, (long long)timeUs, timeUs / 1E6);
    }

    // Reached by drawn and late frames alike, so both give up the item and make room for the next
    // fetch.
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

// One fetch serves both one-frame modes; the subclasses supply the log tag and the direction
// through tag() and isBackward().
status_t VideoRenderer::OneFrameMode::postDrainOutput(int64_t* delayUs) {
    return videomode::oneFrameFetch(fetchOf(mName, tag(), mOutputGenerator, isBackward()), &mOutputBuffer, delayUs);
}

// Keeps the picture for later capture or redraw. It has to run while mOutputBuffer is still held,
// because drainOutput posts and clears the item afterwards.
void VideoRenderer::OneFrameMode::storeRenderedBuffer() {
    if (mOutputBuffer == nullptr) {
        return;
    }
    // Clearing first keeps at most one of the two stores filled. getStoredBuffer looks at the
    // graphic buffer first, so a stale one would hide a newer CPU copy.
    clearStoredBuffer();

    sp<RefBase> obj;
    if (mOutputBuffer->findObject("graphic-buffer", &obj) && obj != nullptr) {
        // Holds a reference only; no pixels are copied on this path, unlike the CPU path below.
        mStoredGraphicBuffer = static_cast<GraphicBuffer*>(obj.get());
        return;
    }
    // An item without a graphic buffer must have a "buffer" entry, or the process aborts. The
    // entry may be null: then nothing is stored and the earlier picture is gone as well.
    CHECK(mOutputBuffer->findObject("buffer", &obj));
    if (obj == nullptr) {
        return;
    }
    mStoredBuffer = videomode::deepCopy(static_cast<MediaCodecBuffer*>(obj.get()));
}

// Kind 1 asks for RGBA, kind 0 for the frame in its native layout; other kinds fail. On failure
// out is left as it was.
status_t VideoRenderer::OneFrameMode::getStoredBuffer(sp<MediaCodecBuffer>& out, int kind) {
    if (kind != 0 && kind != 1) {
        return UNKNOWN_ERROR;
    }
    sp<MediaCodecBuffer> result;
    if (mStoredGraphicBuffer != nullptr) {
        // A graphic buffer needs the converter for either kind, whereas a CPU copy needs it only
        // for RGBA.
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
            // Hands out the stored buffer itself, not a copy, so a caller that writes into it
            // changes the picture used by later redraws.
            result = mStoredBuffer;
        } else if (mConverter != nullptr) {
            mConverter->extractRGBAFromNativeBuffer(mStoredBuffer->data(), result);
        }
    }
    // Covers nothing stored, no converter for RGBA, and an extraction that produced no buffer.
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
    // Shows the held frame whatever its age: no lateness test and no thinning, since a paused or
    // stepped picture has no schedule to keep.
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
        // Ties the frame's media time to the present moment, so the clock reads this picture's
        // time now. INT64_MAX is the forward counterpart of the 0 that backward play passes.
        mClock->updateAnchor(timeUs, ALooper::GetNowUs(), INT64_MAX);
    }

    // The present time instead of a clock time: the frame is due at once, also while the clock is
    // paused.
    mOutputBuffer->setInt64("timestampNs", ALooper::GetNowUs() * 1000);
    mOutputBuffer->setInt32("render", 1);
    mOutputBuffer->post();

    ALOGI("[%s][FOFM] drainOutput() video render: videoTS %lld us (%.2f secs)", mName.c_str(), (long long)timeUs,
          timeUs / 1E6);
    mLastRenderMediaTimeUs = timeUs;
    mOutputBuffer.clear();
    // Not OK, so that the control can tell a completed one-frame show from an ordinary drain step.
    return kOneFrameRendered;
}

void VideoRenderer::ForwardOneFrameMode::flush() {
    ALOGI("[%s][FOFM] flush()", mName.c_str());
    if (mOutputBuffer != nullptr) {
        mOutputBuffer->post();  // released unshown
        mOutputBuffer.clear();
    }
    // A flush also forgets the stored picture, so capture and zoom redraw find nothing until the
    // next frame is stored.
    clearStoredBuffer();
}

// ---------------------------------------------------------------------------------------------------
// BackwardOneFrameMode

status_t VideoRenderer::BackwardOneFrameMode::drainOutput() {
    if (mOutputBuffer == nullptr) {
        ALOGE("[%s][BOFM] drainOutput() OutputBuffer is NULL", mName.c_str());
        return UNKNOWN_ERROR;
    }
    // Stores before drawing, because the item is posted back at the end; a copy taken after that
    // would have no source.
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
    // Passes no timestamp, so the picture appears at once, where BackwardMode names the frame's
    // real time.
    const status_t r = drawCpuFrame(mName, "BOFM", mConverter, buffer);
    if (r != OK) {
        return r;  // held
    }

    mLastRenderMediaTimeUs = timeUs;
    // Follows the draw because the pixels belong to the item, which goes back to its sender here.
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
      mFrameRate(videomode::frameRateOf(format)),
      mRecordingMode(recordingMode),
      mSurface(surface) {
    mName = "Video";
}

VideoRenderer::~VideoRenderer() {
    ALOGI("~VideoRenderer");
    if (mCurrentMode != nullptr) {
        // Flushing the current mode is enough, as a held frame moves along with a twin switch. It
        // must precede the clears below, which would drop the item without posting it.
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

status_t VideoRenderer::setPlaybackSettings(float speed) { return mControl.setPlaybackSettings(speed); }

status_t VideoRenderer::getCurrentFrame(sp<AMessage>* reply) { return mControl.getCurrentFrame(reply); }

status_t VideoRenderer::setVideoZoom(int left, int right, int top, int bottom) {
    return mControl.setVideoZoom(left, right, top, bottom);
}

status_t VideoRenderer::updateVideoScheduler(float speed) { return mControl.updateVideoScheduler(speed); }

// ---------------------------------------------------------------------------------------------------
// The message table and the control's slots.

void VideoRenderer::onMessageReceived(const sp<AMessage>& msg) {
    // The control goes first because some generator notifications need its work, such as a mode
    // switch or anchoring, done before the base reports them.
    if (!mControl.onMessageReceived(msg)) {
        Renderer::onMessageReceived(msg);
    }
}

void VideoRenderer::onStart() { mControl.onStart(); }
void VideoRenderer::onPause() { mControl.onPause(); }
void VideoRenderer::onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) { mControl.onSeekTo(seekTimeUs, type); }
void VideoRenderer::onPostDrainOutput(const sp<AMessage>& msg) { mControl.onPostDrainOutput(msg); }
void VideoRenderer::onDrainOutput(const sp<AMessage>& msg) { mControl.onDrainOutput(msg); }
void VideoRenderer::onSetRendererMode(ravlo_mode_type mode) { mControl.onSetRendererMode(mode); }
void VideoRenderer::onSetVideoAsAnchor(int anchor) { mControl.onSetVideoAsAnchor(anchor); }

// Builds the four modes. Mode pointers are null until this has run.
status_t VideoRenderer::onInit() {
    mVideoFrameScheduler = new VideoFrameScheduler;
    // Rates from 15 to 90 go through, so 30 becomes 30.0. Others, such as 10, 120 or the -1 of a
    // format without a rate, become -1, which tells the scheduler that no rate is known.
    mVideoFrameScheduler->init(mFrameRate >= 15 && mFrameRate <= 90 ? static_cast<float>(mFrameRate) : -1.0f);

    mForwardMode = new ForwardMode(mClock, mOutputGenerator, mVideoFrameScheduler);
    // Only this mode gets the frame rate and recording mode, since only forward play thins frames.
    mForwardMode->setFrameRate(mFrameRate);
    mForwardMode->setRecordingMode(mRecordingMode);
    mBackwardMode = new BackwardMode(mClock, mOutputGenerator, mVideoFrameScheduler);
    mForwardOneFrameMode = new ForwardOneFrameMode(mClock, mOutputGenerator);
    mBackwardOneFrameMode = new BackwardOneFrameMode(mClock, mOutputGenerator);
    // Copies a flag that may have been set before the modes existed; later changes arrive through
    // onSetVideoAsAnchor.
    mForwardOneFrameMode->setVideoAsAnchor(mVideoAsAnchor);
    mBackwardOneFrameMode->setVideoAsAnchor(mVideoAsAnchor);

    // Starts in the one-frame mode, so a first picture can be shown before playback starts; the
    // stored mode is the continuous forward one.
    mCurrentMode = mForwardOneFrameMode;
    mRendererMode = RAVLO_MODE_FORWARD_ONE_FRAME;
    mStoredRendererMode = RAVLO_MODE_FORWARD;
    return OK;
}

// ---------------------------------------------------------------------------------------------------
// Range, surface, format, zoom's redraw.

void VideoRenderer::onSetPlaybackRange(bool enable, int64_t startUs, int64_t endUs) {
    mOutputGenerator->setPlaybackRange(enable, startUs, endUs);
}

void VideoRenderer::onSetVideoSurface(const sp<Surface>& surface) {
    // The generator switches first, and mSurface follows only on success. On failure the old
    // surface stays recorded, but the steps below still run and the notification carries the
    // error.
    const status_t err = mOutputGenerator->setVideoSurface(surface);
    if (err == OK) {
        mSurface = surface;
    }
    // The frames in line went with the old codec, and the new one decodes only after the re-show seek,
    // which waits for the end of a frame step in flight: the step ends here, where it stands.
    mControl.completeNextFrameStep();
    // Lets the start of rendering be reported anew for the new surface.
    mRenderingStartedNotified = false;
    sp<AMessage> notify = newNotification(kWhatSetVideoSurfaceCompleted);
    notify->setInt32("err", err);
    notify->post();
}

void VideoRenderer::onChangeFormatSetting(sp<AMessage>& format) {
    // Taken over even when null, while mConverter is replaced only by a format that brings one. A
    // null format or one without a converter leaves the previous converter in use.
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
    // One test stands for all the modes, as onInit creates them together. The continuous forward
    // mode gets no converter because the codec shows its frames.
    if (mForwardOneFrameMode != nullptr) {
        mForwardOneFrameMode->setConverter(mConverter);
        mBackwardOneFrameMode->setConverter(mConverter);
        mBackwardMode->setConverter(mConverter);
    }
}

void VideoRenderer::redrawPaused(OneFrameMode& mode) {
    sp<MediaCodecBuffer> buffer;
    // The shown item has already gone back, so the stored picture is the source. Kind 0 asks for
    // the native layout that render takes. With nothing stored, no redraw happens; the clock and
    // the last shown time stay untouched.
    if (mode.getStoredBuffer(buffer, 0) == OK) {
        mConverter->render(buffer->data());
    }
}

}  // namespace android
