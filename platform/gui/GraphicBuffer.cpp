/*
 * Works out a buffer's geometry and byte size once, in the constructor, and gets its memory only
 * when lock() or storage() first asks for it. Those two, attachStorage and releaseStorage share
 * mStorage under mStorageLock, so the memory can be swapped or dropped while the geometry stays.
 */
#include <gui/GraphicBuffer.h>

#include <atomic>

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

// For 1920x1080 the YUV size is 1920 x 1088 x 3 / 2 = 3133440 bytes, the RGBA size 1920 x 1080 x 4
// = 8294400: only YUV pads the height.
size_t GraphicBuffer::AllocationSize(uint32_t width, uint32_t height, int format) {
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return 0;
    const size_t stride = align16(width);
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
    mVerticalStride = IsYuv420(fmt) ? align16(h) : h;
    // 0 for an unsupported geometry or format: then initCheck() fails and storage_l() allocates
    // nothing.
    mSize = AllocationSize(w, h, fmt);
    mId = gNextBufferId.fetch_add(1);
}

sp<PixelStorage> GraphicBuffer::storage_l() {
    if (mStorage == nullptr && mSize > 0) mStorage = PixelStorage::Allocate(mSize, true);
    return mStorage;
}

sp<PixelStorage> GraphicBuffer::storage() {
    Mutex::Autolock l(mStorageLock);
    return storage_l();
}

status_t GraphicBuffer::lock(uint32_t usage, void** vaddr) {
    Mutex::Autolock l(mStorageLock);
    // The mask also matches SW_WRITE_RARELY (0x20 within 0x30), while the read flags give 0.
    if ((usage & GRALLOC_USAGE_SW_WRITE_OFTEN) != 0 && mStorage != nullptr && mStorage->isShared()) {
        // Someone else holds this picture: it stays as it is, the writer gets other memory.
        mStorage = PixelStorage::Allocate(mSize, false);
    }
    sp<PixelStorage> storage = storage_l();
    if (storage == nullptr) return NO_MEMORY;
    *vaddr = storage->data();
    return OK;
}

status_t GraphicBuffer::unlock() { return OK; }

status_t GraphicBuffer::attachStorage(const sp<PixelStorage>& storage) {
    if (storage == nullptr || storage->size() < mSize) return BAD_VALUE;
    Mutex::Autolock l(mStorageLock);
    mStorage = storage;
    return OK;
}

void GraphicBuffer::releaseStorage() {
    // Declared before the lock, so destroyed after it: if this was the last reference, the memory
    // is freed with mStorageLock already released.
    sp<PixelStorage> old;
    Mutex::Autolock l(mStorageLock);
    old = mStorage;
    mStorage.clear();
}

}  // namespace android
