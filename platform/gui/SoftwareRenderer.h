// SoftwareRenderer: draws decoded CPU frames on a window.
//
// Each render() reads the frame's layout from the format ("color-format" 19, planar YUV 4:2:0, the only
// one the host draws; "width", "height", "stride", "slice-height" and the inclusive "crop"), sets the
// window's buffer dimensions (the crop size), format (HAL_PIXEL_FORMAT_I420) and transform (from the
// rotation) at the first frame and whenever they change, dequeues a buffer, copies the cropped picture
// into it, stamps it with renderTimeNs and queues it. It never connects the window. A null format, an
// unknown layout, a frame smaller than its layout needs, or a window that refuses a buffer is logged
// and nothing is drawn. Not thread-safe: one renderer serves one looper.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include <foundation/AMessage.h>
#include <gui/ANativeWindow.h>
#include <gui/FrameRenderTracker.h>
#include <utils/RefBase.h>
#include <utils/Timers.h>

namespace android {

class SoftwareRenderer {
public:
    enum { COLOR_FormatYUV420Planar = 19 };

    explicit SoftwareRenderer(const sp<ANativeWindow>& nativeWindow, int32_t rotation = 0);
    ~SoftwareRenderer();

    // Always an empty list on the host.
    std::list<FrameRenderTracker::Info> render(const void* data, size_t size, int64_t mediaTimeUs,
                                               nsecs_t renderTimeNs, void* platformPrivate,
                                               const sp<AMessage>& format);

    // --- Observation.
    uint64_t framesRendered() const { return mFramesRendered; }
    uint64_t framesRefused() const { return mFramesRefused; }
    int32_t rotation() const { return mRotation; }

private:
    SoftwareRenderer(const SoftwareRenderer&) = delete;
    SoftwareRenderer& operator=(const SoftwareRenderer&) = delete;

    bool configure(int32_t cropWidth, int32_t cropHeight);

    const sp<ANativeWindow> mNativeWindow;
    int32_t mRotation = 0;
    bool mConfigured = false;
    int32_t mCropWidth = 0;
    int32_t mCropHeight = 0;
    uint64_t mFramesRendered = 0;
    uint64_t mFramesRefused = 0;
};

}  // namespace android
