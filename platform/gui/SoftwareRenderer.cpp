// Checks a decoded planar YUV 4:2:0 frame against the layout its format declares, then copies the
// cropped picture plane by plane into a window buffer and queues it. render drives the work: the
// layout is checked before any plane offset is computed, configure then prepares the window and
// remembers the crop size it applied, and the copy starts once a buffer is dequeued and locked. A
// failed step ends the call, and the two frame counters record the outcome.
#define LOG_TAG "SoftwareRenderer"

#include <gui/SoftwareRenderer.h>

#include <cstring>

#include <gui/GraphicBuffer.h>
#include <log/log.h>

namespace android {

namespace {

int transformFor(int32_t rotation) {
    switch (rotation) {
        case 90: return HAL_TRANSFORM_ROT_90;
        case 180: return HAL_TRANSFORM_ROT_180;
        case 270: return HAL_TRANSFORM_ROT_270;
        default: return 0;
    }
}

// Goes row by row because the two strides may differ. Just width bytes of a row are written, so
// padding in the destination keeps its old content.
void copyPlane(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, size_t width, size_t rows) {
    for (size_t r = 0; r < rows; ++r) memcpy(dst + r * dstStride, src + r * srcStride, width);
}

}  // namespace

// An unsupported rotation such as 45 leaves mRotation at its default 0, so transformFor is given
// 0, 90, 180 or 270.
SoftwareRenderer::SoftwareRenderer(const sp<ANativeWindow>& nativeWindow, int32_t rotation)
    : mNativeWindow(nativeWindow) {
    if (rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270) {
        mRotation = rotation;
    } else {
        ALOGW("unsupported rotation %d, drawing unrotated", rotation);
    }
}

SoftwareRenderer::~SoftwareRenderer() = default;

bool SoftwareRenderer::configure(int32_t cropWidth, int32_t cropHeight) {
    // The window calls are skipped while the crop size stays the same. The rotation needs no
    // comparison because it is set in the constructor alone.
    if (mConfigured && cropWidth == mCropWidth && cropHeight == mCropHeight) return true;
    ANativeWindow* w = mNativeWindow.get();
    int err = native_window_set_buffers_dimensions(w, cropWidth, cropHeight);
    if (err == 0) err = native_window_set_buffers_format(w, HAL_PIXEL_FORMAT_I420);
    if (err == 0) err = native_window_set_usage(w, GRALLOC_USAGE_SW_WRITE_OFTEN);
    if (err == 0) err = native_window_set_buffers_transform(w, transformFor(mRotation));
    if (err != 0) {
        ALOGE("cannot configure the window for %dx%d: %d", cropWidth, cropHeight, err);
        return false;
    }
    // Recorded after all four calls succeed, so a new size that was refused is tried again at the
    // next frame.
    mConfigured = true;
    mCropWidth = cropWidth;
    mCropHeight = cropHeight;
    return true;
}

std::list<FrameRenderTracker::Info> SoftwareRenderer::render(const void* data, size_t size, int64_t mediaTimeUs,
                                                             nsecs_t renderTimeNs, void* platformPrivate,
                                                             const sp<AMessage>& format) {
    (void)platformPrivate;
    std::list<FrameRenderTracker::Info> none;
    ++mFramesRefused;  // until drawn
    if (mNativeWindow == nullptr) {
        ALOGE("render: no window");
        return none;
    }
    if (format == nullptr) {
        ALOGE("render: no format");
        return none;
    }
    int32_t colorFormat = 0, width = 0, height = 0;
    if (!format->findInt32("color-format", &colorFormat) || !format->findInt32("width", &width) ||
        !format->findInt32("height", &height)) {
        ALOGE("render: the format lacks color-format, width or height");
        return none;
    }
    if (colorFormat != COLOR_FormatYUV420Planar) {
        ALOGE("render: unsupported color format %d", colorFormat);
        return none;
    }
    // These keys are optional: the defaults describe tightly packed planes and a crop, with
    // inclusive edges, that covers the whole picture.
    int32_t stride = width, sliceHeight = height;
    format->findInt32("stride", &stride);
    format->findInt32("slice-height", &sliceHeight);
    int32_t left = 0, top = 0, right = width - 1, bottom = height - 1;
    format->findRect("crop", &left, &top, &right, &bottom);
    // The offsets below rely on these bounds: the crop holds at least one pixel and lies inside
    // the picture, and the caps keep the plane sizes far from overflowing 64 bits.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || stride < width || sliceHeight < height ||
        stride > 65536 || sliceHeight > 65536 || left < 0 || top < 0 || right < left || bottom < top ||
        right >= width || bottom >= height) {
        ALOGE("render: bad layout %dx%d stride %d slice %d crop %d,%d,%d,%d", width, height, stride, sliceHeight,
              left, top, right, bottom);
        return none;
    }
    // Stride 640 and slice height 480 give 307200 bytes of Y, then U and V of 320 x 240 = 76800
    // bytes each, 460800 in all.
    const size_t ySize = size_t(stride) * sliceHeight;
    const size_t cStride = size_t(stride) / 2;
    const size_t cSize = cStride * (size_t(sliceHeight) / 2);
    if (data == nullptr || size < ySize + 2 * cSize) {
        ALOGE("render: %zu bytes for a %dx%d frame that needs %zu", size, stride, sliceHeight, ySize + 2 * cSize);
        return none;
    }
    // The edges are inclusive, hence the + 1: left 0 and right 639 make a width of 640.
    const int32_t cropWidth = right - left + 1, cropHeight = bottom - top + 1;
    if (!configure(cropWidth, cropHeight)) return none;

    ANativeWindow* w = mNativeWindow.get();
    ANativeWindowBuffer* anb = nullptr;
    int err = native_window_dequeue_buffer_and_wait(w, &anb);
    if (err != 0 || anb == nullptr) {
        ALOGE("render: dequeueBuffer failed: %d", err);
        return none;
    }
    sp<GraphicBuffer> gb = GraphicBuffer::from(anb);
    void* dstBase = nullptr;
    if (gb->lock(GRALLOC_USAGE_SW_WRITE_OFTEN, &dstBase) != OK || gb->getPixelFormat() != HAL_PIXEL_FORMAT_I420 ||
        gb->getWidth() < uint32_t(cropWidth) || gb->getHeight() < uint32_t(cropHeight)) {
        ALOGE("render: unusable buffer %ux%u format 0x%x", gb->getWidth(), gb->getHeight(), gb->getPixelFormat());
        w->cancelBuffer(anb, -1);
        return none;
    }
    const uint8_t* src = static_cast<const uint8_t*>(data);
    uint8_t* dst = static_cast<uint8_t*>(dstBase);
    // The buffer's own strides place its planes, since they may exceed the crop size.
    const size_t dStride = gb->getStride(), dRows = gb->getVerticalStride();
    const size_t dCStride = dStride / 2, dCSize = dCStride * (dRows / 2);
    // Rounded up so that an odd edge keeps its chroma: 5 luma columns need 3 chroma samples.
    const size_t cw = (cropWidth + 1) / 2, ch = (cropHeight + 1) / 2;
    copyPlane(dst, dStride, src + size_t(top) * stride + left, stride, cropWidth, cropHeight);
    // Chroma has half the resolution both ways. With left 10, top 4 and a chroma stride of 320,
    // the copy starts 2 * 320 + 5 = 645 bytes into the U and V planes.
    const uint8_t* srcU = src + ySize + size_t(top / 2) * cStride + left / 2;
    const uint8_t* srcV = src + ySize + cSize + size_t(top / 2) * cStride + left / 2;
    copyPlane(dst + dStride * dRows, dCStride, srcU, cStride, cw, ch);
    copyPlane(dst + dStride * dRows + dCSize, dCStride, srcV, cStride, cw, ch);
    gb->unlock();

    // Has to come before queueBuffer: Surface reads the timestamp while queueing and then sets it
    // back to automatic.
    err = native_window_set_buffers_timestamp(w, renderTimeNs);
    if (err == 0) err = w->queueBuffer(anb, -1);
    if (err != 0) {
        ALOGE("render: queueBuffer failed: %d", err);
        return none;
    }
    ALOGV("rendered %lld us at %lld ns", static_cast<long long>(mediaTimeUs), static_cast<long long>(renderTimeNs));
    // Takes back the refusal counted on entry, so a frame ends up in one counter or the other.
    --mFramesRefused;
    ++mFramesRendered;
    return none;
}

}  // namespace android
