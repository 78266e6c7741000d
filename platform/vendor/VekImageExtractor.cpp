#define LOG_TAG "VekImageExtractor"
#include <vendor/VekImageExtractor.h>

#include <algorithm>
#include <cstring>

#include <foundation/ABuffer.h>
#include <gui/GraphicBuffer.h>
#include <gui/PixelStorage.h>
#include <log/log.h>

namespace android {

namespace {

constexpr size_t kMaxCallLog = 1024;
constexpr int32_t kColorFormatYuv420Planar = 19;
constexpr int32_t kMaxDimension = 16384;

// A limit of 0 means the picture size is unknown, so only negative values are corrected: 2000
// stays 2000 with limit 0 and becomes 1920 with limit 1920.
int32_t clampEdge(int v, int32_t limit) { return v < 0 ? 0 : (limit > 0 && v > limit ? limit : v); }

// Zeroes what a width x height picture leaves of a plane: the end of each row, then the rows below.
void zeroPlanePadding(uint8_t* plane, size_t stride, size_t rows, size_t width, size_t height) {
    // With width 1080 and stride 1088, 8 bytes are cleared per picture row. The subtraction is
    // unsigned, so the test also keeps it from wrapping.
    if (width < stride) {
        for (size_t row = 0; row < height; ++row) memset(plane + row * stride + width, 0, stride - width);
    }
    if (height < rows) memset(plane + height * stride, 0, (rows - height) * stride);
}

// The picture of a 4:2:0 graphic buffer, read from the memory it holds now (kept while read, so that
// a producer attaching other memory to the buffer meanwhile changes nothing here).
class LockedFrame {
public:
    explicit LockedFrame(ANativeWindowBuffer* frame) : mBuffer(static_cast<GraphicBuffer*>(frame)) {
        if (mBuffer != nullptr) mStorage = mBuffer->storage();
        if (mStorage != nullptr && mStorage->size() >= mBuffer->getAllocationSize()) {
            mValid = graphicBufferPlanes(*mBuffer, mStorage->data(), &mPlanes);
        }
    }
    // True when the frame is a 4:2:0 buffer holding at least width x height.
    bool holds(int32_t width, int32_t height) const {
        return mValid && mBuffer->getWidth() >= static_cast<uint32_t>(width) &&
               mBuffer->getHeight() >= static_cast<uint32_t>(height);
    }
    const YuvPlanes& planes() const { return mPlanes; }
    // The memory itself, when it is planar I420 in exactly that layout: a copy can share it.
    sp<PixelStorage> sharable(size_t stride, size_t sliceHeight) const {
        if (!mValid || mBuffer->getPixelFormat() != HAL_PIXEL_FORMAT_I420 || mBuffer->getStride() != stride ||
            mBuffer->getVerticalStride() != sliceHeight || mStorage->size() < i420Size(stride, sliceHeight)) {
            return nullptr;
        }
        return mStorage;
    }

private:
    GraphicBuffer* const mBuffer;
    sp<PixelStorage> mStorage;
    bool mValid = false;
    YuvPlanes mPlanes;
};

}  // namespace

// The arguments come as left, right, top, bottom, while the rectangle is left, top, right, bottom.
// Edges are clamped to the picture size known at the time of this call.
android_native_rect_t VekImageConverter::setCropSize(int left, int right, int top, int bottom) {
    Mutex::Autolock l(mLock);
    mCrop.left = clampEdge(left, mPictureWidth);
    mCrop.right = clampEdge(right, mPictureWidth);
    mCrop.top = clampEdge(top, mPictureHeight);
    mCrop.bottom = clampEdge(bottom, mPictureHeight);
    mHasCrop = true;
    return mCrop;
}

// The caller holds mLock. At 1024 entries the oldest goes before the new one is added.
void VekImageExtractor::logCall_l(const char* name) {
    if (mCallLog.size() >= kMaxCallLog) mCallLog.erase(mCallLog.begin());
    mCallLog.push_back(name);
}

std::vector<std::string> VekImageExtractor::getCallLog() const {
    Mutex::Autolock l(mLock);
    return mCallLog;
}

// Values are gathered in a local Layout and assigned at the end, so a refused format leaves no
// layout rather than a half-filled one. The picture size used by setCropSize is changed along with
// it, and 0 puts it back to unknown.
status_t VekImageExtractor::setFormat(const sp<AMessage>& format) {
    Mutex::Autolock l(mLock);
    logCall_l("setFormat");
    Layout layout;
    int32_t width = 0, height = 0, stride = 0, sliceHeight = 0, colorFormat = kColorFormatYuv420Planar;
    if (format == nullptr || !format->findInt32("width", &width) || !format->findInt32("height", &height) ||
        width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
        ALOGE("setFormat: no usable \"width\" and \"height\"");
        mLayout = Layout();
        mPictureWidth = mPictureHeight = 0;
        return BAD_VALUE;
    }
    // Only a missing key gets the aligned default; a stride that is present but smaller than the
    // width is refused below.
    if (!format->findInt32("stride", &stride)) stride = static_cast<int32_t>(align16(width));
    if (!format->findInt32("slice-height", &sliceHeight)) sliceHeight = static_cast<int32_t>(align16(height));
    format->findInt32("color-format", &colorFormat);
    if (stride < width || sliceHeight < height || stride > kMaxDimension || sliceHeight > kMaxDimension ||
        colorFormat != kColorFormatYuv420Planar) {
        ALOGE("setFormat: layout %d x %d in %d x %d, colour format %d is not supported", width, height, stride,
              sliceHeight, colorFormat);
        mLayout = Layout();
        mPictureWidth = mPictureHeight = 0;
        return BAD_VALUE;
    }
    layout.width = width;
    layout.height = height;
    layout.stride = static_cast<size_t>(stride);
    layout.sliceHeight = static_cast<size_t>(sliceHeight);
    int32_t left, top, right, bottom;
    // Crop edges are inclusive, so for 1920 x 1080 the largest accepted crop is 0, 0, 1919, 1079.
    // A crop outside the picture is not an error: the whole picture is used instead.
    if (format->findRect("crop", &left, &top, &right, &bottom) && left >= 0 && top >= 0 && left <= right &&
        top <= bottom && right < width && bottom < height) {
        layout.cropLeft = left;
        layout.cropTop = top;
        layout.cropRight = right;
        layout.cropBottom = bottom;
    } else {
        layout.cropLeft = layout.cropTop = 0;
        layout.cropRight = width - 1;
        layout.cropBottom = height - 1;
    }
    format->findInt32("rotation-degrees", &layout.rotation);
    layout.valid = true;
    mLayout = layout;
    // A copy of our own, because makeNativeCopy_l attaches it to later buffers while the caller
    // may go on changing its message.
    mFormat = format->dup();
    mPictureWidth = width;
    mPictureHeight = height;
    return OK;
}

status_t VekImageExtractor::setNativeWindow(const sp<ANativeWindow>& window) {
    Mutex::Autolock l(mLock);
    logCall_l("setNativeWindow");
    mWindow = window;
    return OK;
}

sp<MediaCodecBuffer> VekImageExtractor::makeNativeCopy_l(const YuvPlanes& src) const {
    // With stride 1920 and slice height 1088 this is 1920 x 1088 x 3 / 2 = 3133440 bytes.
    const size_t size = i420Size(mLayout.stride, mLayout.sliceHeight);
    sp<ABuffer> bytes = new ABuffer(size);
    const YuvPlanes dst = i420Planes(bytes->base(), mLayout.stride, mLayout.sliceHeight);
    copyYuv420(src, dst, mLayout.width, mLayout.height);
    // Only the padding is zeroed: clearing the whole copy first costs as much as the copy.
    zeroPlanePadding(dst.y, dst.yStride, mLayout.sliceHeight, mLayout.width, mLayout.height);
    const size_t chromaWidth = (mLayout.width + 1) / 2, chromaHeight = (mLayout.height + 1) / 2;
    zeroPlanePadding(dst.u, dst.chromaStride, mLayout.sliceHeight / 2, chromaWidth, chromaHeight);
    zeroPlanePadding(dst.v, dst.chromaStride, mLayout.sliceHeight / 2, chromaWidth, chromaHeight);
    return new MediaCodecBuffer(mFormat, bytes);
}

sp<MediaCodecBuffer> VekImageExtractor::makeRgbaCopy_l(const YuvPlanes& src) const {
    // Both edges are inclusive, hence the + 1: 0 to 1919 is 1920 pixels. setFormat keeps left <=
    // right and top <= bottom, so neither size can be zero.
    const size_t width = static_cast<size_t>(mLayout.cropRight - mLayout.cropLeft + 1);
    const size_t height = static_cast<size_t>(mLayout.cropBottom - mLayout.cropTop + 1);
    sp<ABuffer> bytes = new ABuffer(width * height * 4);
    yuv420ToRgba(src, mLayout.cropLeft, mLayout.cropTop, width, height, bytes->base());
    sp<MediaCodecBuffer> rgba = new MediaCodecBuffer(nullptr, bytes);
    rgba->meta()->setInt32("cropWidth", static_cast<int32_t>(width));
    rgba->meta()->setInt32("cropheight", static_cast<int32_t>(height));
    // The pixels are not turned, since yuv420ToRgba is not given the rotation; the reader of the
    // copy has to apply it.
    rgba->meta()->setInt32("rotation", mLayout.rotation);
    return rgba;
}

status_t VekImageExtractor::extractNativeBufferFromGraphicBuffer(ANativeWindowBuffer* frame,
                                                                 sp<MediaCodecBuffer>& out) {
    Mutex::Autolock l(mLock);
    logCall_l("extractNativeBufferFromGraphicBuffer");
    out.clear();
    if (!mLayout.valid) return NO_INIT;
    LockedFrame locked(frame);
    if (!locked.holds(mLayout.width, mLayout.height)) return BAD_VALUE;
    // A picture is never written while shared: the copy may be the very memory.
    const sp<PixelStorage> shared = locked.sharable(mLayout.stride, mLayout.sliceHeight);
    if (shared != nullptr) {
        const size_t size = i420Size(mLayout.stride, mLayout.sliceHeight);
        out = new MediaCodecBuffer(mFormat, new ABuffer(shared->data(), size, shared));
        return OK;
    }
    out = makeNativeCopy_l(locked.planes());
    return OK;
}

status_t VekImageExtractor::extractRGBAFromGraphicBuffer(ANativeWindowBuffer* frame, sp<MediaCodecBuffer>& out) {
    Mutex::Autolock l(mLock);
    logCall_l("extractRGBAFromGraphicBuffer");
    out.clear();
    if (!mLayout.valid) return NO_INIT;
    LockedFrame locked(frame);
    // The frame must hold the whole picture, even when the crop to be copied is smaller.
    if (!locked.holds(mLayout.width, mLayout.height)) return BAD_VALUE;
    out = makeRgbaCopy_l(locked.planes());
    return OK;
}

// No size comes with data, so none can be checked: it must be laid out as the current format says,
// not as an earlier one did.
status_t VekImageExtractor::extractRGBAFromNativeBuffer(const void* data, sp<MediaCodecBuffer>& out) {
    Mutex::Autolock l(mLock);
    logCall_l("extractRGBAFromNativeBuffer");
    out.clear();
    if (!mLayout.valid) return NO_INIT;
    if (data == nullptr) return BAD_VALUE;
    out = makeRgbaCopy_l(
            i420Planes(static_cast<uint8_t*>(const_cast<void*>(data)), mLayout.stride, mLayout.sliceHeight));
    return OK;
}

int VekImageExtractor::render(const void* data, int64_t timestampNs) {
    Mutex::Autolock l(mLock);
    logCall_l("render");
    if (mWindow == nullptr || !mLayout.valid) return NO_INIT;
    if (data == nullptr) return BAD_VALUE;
    ANativeWindow* window = mWindow.get();
    native_window_set_buffers_dimensions(window, mLayout.width, mLayout.height);
    native_window_set_buffers_format(window, HAL_PIXEL_FORMAT_I420);
    ANativeWindowBuffer* anb = nullptr;
    int err = native_window_dequeue_buffer_and_wait(window, &anb);
    if (err != 0 || anb == nullptr) {
        ALOGW("render: the window gave no buffer (%d)", err);
        return err != 0 ? err : UNKNOWN_ERROR;
    }
    GraphicBuffer* buffer = static_cast<GraphicBuffer*>(anb);
    if (buffer->getWidth() < static_cast<uint32_t>(mLayout.width) ||
        buffer->getHeight() < static_cast<uint32_t>(mLayout.height)) {
        window->cancelBuffer(anb, -1);
        return BAD_VALUE;
    }
    // A CPU copy that is a picture's memory in the buffer's own layout is shown as it is.
    const sp<PixelStorage> picture = PixelStorage::Find(data);
    const bool attached = picture != nullptr && buffer->getPixelFormat() == HAL_PIXEL_FORMAT_I420 &&
                          buffer->getStride() == mLayout.stride && buffer->getVerticalStride() == mLayout.sliceHeight &&
                          buffer->attachStorage(picture) == OK;
    if (!attached) {
        void* base = nullptr;
        YuvPlanes dst;
        if (buffer->lock(GRALLOC_USAGE_SW_WRITE_OFTEN, &base) != OK) {
            window->cancelBuffer(anb, -1);
            return BAD_VALUE;
        }
        const bool planar = graphicBufferPlanes(*buffer, static_cast<uint8_t*>(base), &dst);
        if (planar) {
            copyYuv420(i420Planes(static_cast<uint8_t*>(const_cast<void*>(data)), mLayout.stride, mLayout.sliceHeight),
                       dst, mLayout.width, mLayout.height);
        }
        buffer->unlock();
        if (!planar) {
            window->cancelBuffer(anb, -1);
            return BAD_VALUE;
        }
    }
    if (mHasCrop) native_window_set_crop(window, &mCrop);
    native_window_set_buffers_timestamp(window, timestampNs);
    err = window->queueBuffer(anb, -1);
    if (err != 0) {
        window->cancelBuffer(anb, -1);
        return err;
    }
    return 0;
}

}  // namespace android
