// GraphicBuffer: a frame buffer a window hands out. On the host it is plain CPU memory, always coherent,
// held as a PixelStorage that is allocated at the first lock. A producer may attach the storage of a
// picture it already has instead of copying it in (the codec, the image library); a writer whose storage
// is shared with another holder gets a fresh one (of undefined content) at lock, so what the others hold
// never changes under them.
//
// YUV 4:2:0 layouts use a row stride of align16(width) and a plane height of align16(height): planar
// (HAL_PIXEL_FORMAT_I420: Y, then U, then V, each chroma plane stride/2 x height/2) or semi-planar
// (Y, then interleaved CbCr or CrCb). RGBA rows are stride x 4 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <gui/PixelStorage.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

namespace android {

enum {
    HAL_PIXEL_FORMAT_RGBA_8888 = 1,
    HAL_PIXEL_FORMAT_RGBX_8888 = 2,
    HAL_PIXEL_FORMAT_RGB_565 = 4,
    HAL_PIXEL_FORMAT_YCrCb_420_SP = 0x11,    // NV21
    HAL_PIXEL_FORMAT_YCbCr_420_SP = 0x15,    // NV12
    HAL_PIXEL_FORMAT_YCbCr_420_888 = 0x23,   // flexible 4:2:0; planar I420 on the host
    HAL_PIXEL_FORMAT_YV12 = 0x32315659,      // Y, then V, then U
    HAL_PIXEL_FORMAT_I420 = HAL_PIXEL_FORMAT_YCbCr_420_888,
};

enum {
    GRALLOC_USAGE_SW_READ_RARELY = 0x2,
    GRALLOC_USAGE_SW_READ_OFTEN = 0x3,
    GRALLOC_USAGE_SW_WRITE_RARELY = 0x20,
    GRALLOC_USAGE_SW_WRITE_OFTEN = 0x30,
    GRALLOC_USAGE_HW_TEXTURE = 0x100,
    GRALLOC_USAGE_HW_RENDER = 0x200,
    GRALLOC_USAGE_HW_COMPOSER = 0x800,
    GRALLOC_USAGE_EXTERNAL_DISP = 0x2000,
    GRALLOC_USAGE_HW_VIDEO_ENCODER = 0x10000,
};

// The window-side view of a buffer.
struct ANativeWindowBuffer {
    int width = 0;
    int height = 0;
    int stride = 0;  // in pixels
    int format = 0;
    uint64_t usage = 0;

protected:
    ANativeWindowBuffer() = default;
    ~ANativeWindowBuffer() = default;
};

class GraphicBuffer : public ANativeWindowBuffer, public RefBase {
public:
    GraphicBuffer(uint32_t width, uint32_t height, int format, uint64_t usage = 0);

    status_t initCheck() const { return mSize > 0 ? OK : NO_MEMORY; }

    ANativeWindowBuffer* getNativeBuffer() const {
        return const_cast<ANativeWindowBuffer*>(static_cast<const ANativeWindowBuffer*>(this));
    }
    static sp<GraphicBuffer> from(ANativeWindowBuffer* anwb) {
        return sp<GraphicBuffer>(static_cast<GraphicBuffer*>(anwb));
    }

    uint32_t getWidth() const { return static_cast<uint32_t>(width); }
    uint32_t getHeight() const { return static_cast<uint32_t>(height); }
    uint32_t getStride() const { return static_cast<uint32_t>(stride); }
    // Rows of the luma plane (YUV) or of the picture (RGB).
    uint32_t getVerticalStride() const { return mVerticalStride; }
    int getPixelFormat() const { return format; }
    uint64_t getUsage() const { return usage; }
    uint64_t getId() const { return mId; }
    size_t getAllocationSize() const { return mSize; }

    // CPU access; the host never waits. Write usage on a shared storage takes a fresh one first. The
    // address stays valid while the buffer keeps that storage: until the next attach, or a write lock
    // while someone else holds it too.
    status_t lock(uint32_t usage, void** vaddr);
    status_t unlock();

    // The memory the buffer holds now (allocated, zeroed, at the first use); null without memory.
    sp<PixelStorage> storage();
    // Producer side, on a buffer it has dequeued: the buffer shows storage from now on, without a copy.
    // BAD_VALUE when storage is smaller than the buffer.
    status_t attachStorage(const sp<PixelStorage>& storage);
    // Lets go of the memory (a buffer cancelled unshown keeps none); the next use allocates again.
    void releaseStorage();

    // Byte size of a buffer of this geometry, or 0 for an unknown format.
    static size_t AllocationSize(uint32_t width, uint32_t height, int format);
    static bool IsYuv420(int format);

protected:
    ~GraphicBuffer() override = default;

private:
    sp<PixelStorage> storage_l();

    Mutex mStorageLock;
    sp<PixelStorage> mStorage;  // guarded by mStorageLock
    size_t mSize = 0;
    uint32_t mVerticalStride = 0;
    uint64_t mId = 0;
};

static inline uint32_t align16(uint32_t v) { return (v + 15u) & ~15u; }

}  // namespace android
