// Ravlo: video output: the surface, scaling, capture and zoom.
// Handlers: onSetVideoSurfaceMessage (kWhatSetVideoSurface), SetSurfaceAction::execute, onGetCurrentFrame
// (kWhatGetCurrentFrame), onSetVideoZoom, setVideoScalingMode and getCurrentFrame (direct calls).
// Helpers: storeSurface, onQueueSurfaceChange, onSetVideoSurface, applyScalingMode_l, updateVideoSize.
// Fields: mEngineSurface and mVideoScalingMode (under mSurfaceLock).

#define LOG_TAG "Ravlo"

#include "ravlo/Ravlo.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <foundation/ADebug.h>
#include <foundation/MediaCodecBuffer.h>
#include <log/log.h>

#include <gui/Surface.h>
#include <gui/VideoFrame.h>

#include "interface/RavloWrapper.h"
#include "renderer/Renderer.h"

namespace android {

// Carries the video output side of the player: which surface the pictures go to, how they are
// scaled and zoomed, what size is reported, and how one picture is copied out. A surface that
// arrives after initialisation travels through mDeferredActions together with seeks, so it takes
// effect in queue order; an earlier one is only stored. The current surface and scaling mode are
// shared with direct calls and are touched under mSurfaceLock. Frame capture goes the other way: a
// direct call posts a message and blocks until the answer comes back.
Ravlo::SetSurfaceAction::SetSurfaceAction(const sp<Surface>& surface) : mSurface(surface) {}

Ravlo::SetSurfaceAction::~SetSurfaceAction() {}

// Publishes the id of the seeks queued along with this surface before switching to it, so that
// dropSurfaceSeeks can find and erase exactly those. With id 0 that function erases nothing.
void Ravlo::SetSurfaceAction::execute(Ravlo* player) {
    player->mSurfaceSeekId = mSeekId;
    player->onSetVideoSurface(mSurface);
}

// The mode is remembered even when the window refuses it, and onSetVideoSurface applies it again
// to each new non-null surface. The caller gets the window's own status.
status_t Ravlo::setVideoScalingMode(int mode) {
    Mutex::Autolock l(mSurfaceLock);
    mVideoScalingMode = mode;
    if (mEngineSurface == nullptr) {
        return OK;  // applied when a surface arrives
    }
    return applyScalingMode_l(mEngineSurface, mode);
}

// Blocks the calling thread until the handler replies, so it must not run on the looper thread
// that delivers this message: the reply could never be produced. Returns null on failure;
// otherwise the caller owns the new frame.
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

    // Four bytes per pixel with tightly packed rows: 1920x1080 gives 7680 bytes a row and 8294400
    // in total. The arithmetic is 64-bit so that the test below sees the true size before it is
    // narrowed to the frame's 32-bit fields.
    const uint64_t rowBytes = static_cast<uint64_t>(cropWidth) * 4;
    const uint64_t size = rowBytes * static_cast<uint64_t>(cropHeight);
    // Non-positive dimensions have to be rejected here, as their unsigned products above mean
    // nothing. The last test keeps the memcpy from reading past the end of the buffer.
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

void Ravlo::onSetVideoSurfaceMessage(const sp<AMessage>& msg) {
    sp<RefBase> obj;
    CHECK(msg->findObject("surface", &obj));
    sp<Surface> surface = static_cast<Surface*>(obj.get());
    // Once initialised, the change has to take its turn behind actions already waiting. Before
    // that it is stored and reported complete right away.
    if (mInitialized) {
        onQueueSurfaceChange(surface);
        return;
    }
    // Before initialisation the surface only decides whether a video pipeline is built.
    storeSurface(surface);
    notifyWrapperSetSurfaceComplete(0);
}

void Ravlo::storeSurface(const sp<Surface>& surface) {
    // Declared before the lock, hence destroyed after it: if this is the last reference to the old
    // surface, its destructor runs with mSurfaceLock already released.
    sp<Surface> previous;
    Mutex::Autolock l(mSurfaceLock);
    previous = mEngineSurface;
    mEngineSurface = surface;
}

// Queues the surface first and its seeks behind it, so they run against the new surface. A null
// surface is queued without a seek, there being nothing to show a frame on.
void Ravlo::onQueueSurfaceChange(const sp<Surface>& surface) {
    sp<SetSurfaceAction> change = new SetSurfaceAction(surface);
    mDeferredActions.push_back(change);
    if (surface != nullptr) {
        // The new surface shows the frame reached so far: both pipelines are sought there.
        int64_t positionUs = lastRenderTime(true /* withAudio */);
        // The last rendered time is preferred; -1 means no renderer gave one, and the general
        // position is asked instead, with 0 as the last resort.
        if (positionUs == -1 && getCurrentPosition(&positionUs) != OK) {
            ALOGW("kWhatSetvideoSurface couldn't find currentTime, use 0");
            positionUs = 0;
        }
        const bool hasVideo = mPrimaryVideoRendererInfo != nullptr || mSecondaryVideoRendererInfo != nullptr;
        const bool hasAudio = mAudioRendererInfo != nullptr;
        if (hasVideo || hasAudio) {
            // The action is already in the queue, but the queue holds a reference to this same
            // object, and it is not run before processDeferredActions below, so the id is in place
            // when execute reads it.
            change->mSeekId = queueSeekActions(positionUs, false /* needNotify */, RAVLO_SEEK_FAST, hasVideo, hasAudio);
        }
    }
    processDeferredActions();
}

void Ravlo::onSetVideoSurface(const sp<Surface>& surface) {
    ALOGV("onSetVideoSurface surface (%p)", surface.get());
    // Outlives the locked block on purpose of order: the old surface stays referenced until the
    // renderer has been handed the new one, and is released without the lock held.
    sp<Surface> previous;
    {
        Mutex::Autolock l(mSurfaceLock);
        previous = mEngineSurface;
        mEngineSurface = surface;
        if (surface != nullptr) {
            applyScalingMode_l(surface, mVideoScalingMode);  // the change goes on whatever the answer
        }
    }
    // Exactly one side resumes the queue. Running it here as well when a primary renderer exists
    // would start the queued seeks before that renderer has reported the switch.
    const bool toRenderer = mPrimaryVideoRendererInfo != nullptr;
    if (toRenderer) {
        mPrimaryVideoRendererInfo->mRenderer->setVideoSurface(surface);  // its 'sVsc' runs the queue
    }
    notifyWrapperSetSurfaceComplete(0);
    if (!toRenderer) {
        processDeferredActions();  // no renderer will report
    }
}

// The caller must hold mSurfaceLock and pass a non-null surface. The window answers with a
// negative errno, so the sign is flipped for strerror, while the raw value is returned.
status_t Ravlo::applyScalingMode_l(const sp<Surface>& surface, int mode) {
    const int err = surface->perform(NATIVE_WINDOW_SET_SCALING_MODE, mode);
    if (err != 0) {
        ALOGE("Failed to set scaling mode (%d): %s", -err, strerror(-err));
    }
    return err;
}

// Reports the size at which the picture is to be shown. The decoder's output format supplies the
// dimensions when present, but pixel aspect and rotation are read from the input format in both
// cases.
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
        // A crop from 0 to 1919 is 1920 pixels wide, hence the added one.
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
            // For example, 1440 pixels at an aspect of 4:3 become 1440 * 4 / 3 = 1920. Multiplying
            // first keeps the precision that an early integer division would lose.
            scaled = static_cast<int64_t>(width) * sarWidth / sarHeight;
        }
        width = static_cast<int32_t>(
                std::clamp<int64_t>(scaled, 0, std::numeric_limits<int32_t>::max()));
    }
    int32_t rotation;
    // Swapped only after the aspect correction, which applies to the unrotated width: 1440x1080 at
    // 4:3 and 90 degrees becomes 1920x1080, then 1080x1920. A turn of 180 degrees leaves the size
    // alone.
    if (inputFormat->findInt32("rotation-degrees", &rotation) && (rotation == 90 || rotation == 270)) {
        std::swap(width, height);
    }
    notifyListener(MEDIA_SET_VIDEO_SIZE, width, height, nullptr);
}

// The primary video is captured if there is one, otherwise the secondary. Without video the output
// argument is left untouched and an error is returned.
status_t Ravlo::onGetCurrentFrame(sp<AMessage>* capture) {
    const sp<RendererInfo>& video =
            mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
    if (video == nullptr) {
        return INVALID_OPERATION;
    }
    return video->mRenderer->getCurrentFrame(capture);
}

// All four edges must be in the message, or CHECK aborts. The values go unchanged to each current
// video renderer and are not kept here.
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
