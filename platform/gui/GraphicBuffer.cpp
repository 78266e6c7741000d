/*
 * Allocates zeroed CPU memory for a frame buffer, sized by AllocationSize, and gives each buffer
 * its own id. A geometry or format that yields size 0 leaves the buffer without memory, which
 * initCheck and lock report as NO_MEMORY.
 */
#include <gui/GraphicBuffer.h>

#include <atomic>
#include <cstring>

namespace android {

static std::atomic<uint64_t> gNextBufferId(1);

bool GraphicBuffer::IsYuv420(int format) {
    switch (format) {
        case HAL_PIXEL_FORMAT_YCrCb_420_SP:
        case HAL_PIXEL_FORMAT_YCbCr_420_SP:
        case HAL_PIXEL_FORMAT_YCbCr_420_888:
        case HAL_PIXEL_FORMAT_YV12:
            return true;
        default:
            return false;
    }
}

size_t GraphicBuffer::AllocationSize(uint32_t width, uint32_t height, int format) {
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return 0;
    const size_t stride = align16(width);
    // For 100 x 50 the stride is 112 and the rows 64: 7168 luma bytes, and half as much again for
    // chroma, 10752.
    if (IsYuv420(format)) return stride * align16(height) * 3 / 2;
    switch (format) {
        case HAL_PIXEL_FORMAT_RGBA_8888:
        case HAL_PIXEL_FORMAT_RGBX_8888:
            return stride * height * 4;
        case HAL_PIXEL_FORMAT_RGB_565:
            return stride * height * 2;
        default:
            return 0;
    }
}

GraphicBuffer::GraphicBuffer(uint32_t w, uint32_t h, int fmt, uint64_t use) {
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    format = fmt;
    usage = use;
    stride = static_cast<int>(align16(w));
    // Must match the row count used in AllocationSize, as readers find the chroma at stride x
    // this.
    mVerticalStride = IsYuv420(fmt) ? align16(h) : h;
    mSize = AllocationSize(w, h, fmt);
    mId = gNextBufferId.fetch_add(1);
    if (mSize > 0) {
        mData.reset(new uint8_t[mSize]);
        memset(mData.get(), 0, mSize);
    }
}

status_t GraphicBuffer::lock(uint32_t, void** vaddr) {
    if (!mData) return NO_MEMORY;
    *vaddr = mData.get();
    return OK;
}

status_t GraphicBuffer::unlock() { return OK; }

}  // namespace android
