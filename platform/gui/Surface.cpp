// Turns window calls into calls on an IGraphicBufferProducer, translating between the buffer
// pointers that callers hold and the slot numbers that the producer uses. The setters store the
// wanted geometry and per-buffer attributes under mLock; dequeueBuffer passes on the former and
// queueBuffer the latter. dequeueBuffer also fills mSlots, which queueBuffer and cancelBuffer
// search, so a buffer has to be dequeued here before it can be queued or cancelled. In these three
// calls the producer is called with mLock released.
#define LOG_TAG "Surface"

#include <gui/Surface.h>

#include <atomic>
#include <cerrno>

#include <log/log.h>

namespace android {

namespace {
// Starts at 1 and hands a different id to each Surface in the process; queueBuffer sends it along
// as producerId.
std::atomic<uint64_t> gNextSurfaceId(1);
}

Surface::Surface(const sp<IGraphicBufferProducer>& producer, bool controlledByApp)
    : mProducer(producer), mControlledByApp(controlledByApp), mId(gNextSurfaceId.fetch_add(1)) {}

// A window dropped while still connected disconnects here, so the producer does not stay tied to
// an API whose window is gone.
Surface::~Surface() {
    if (mConnectedApi != 0 && mProducer != nullptr) mProducer->disconnect(mConnectedApi);
}

// Callers must hold mLock. The search compares native buffer pointers and gives -1 when no slot
// matches, as happens to a buffer from before a disconnect.
int Surface::slotOf_l(ANativeWindowBuffer* buffer) const {
    for (int i = 0; i < IGraphicBufferProducer::NUM_BUFFER_SLOTS; ++i) {
        if (mSlots[i] != nullptr && mSlots[i]->getNativeBuffer() == buffer) return i;
    }
    return -1;
}

int Surface::dequeueBuffer(ANativeWindowBuffer** buffer, int* fenceFd) {
    if (buffer == nullptr) return BAD_VALUE;
    if (mProducer == nullptr) return NO_INIT;
    uint32_t w, h;
    int format;
    uint64_t usage;
    {
        // Copies the four request values under one lock, so a concurrent setter cannot change one
        // of them halfway through the reading.
        Mutex::Autolock l(mLock);
        w = mReqWidth;
        h = mReqHeight;
        format = mReqFormat;
        usage = mReqUsage;
    }
    // The wait for a free slot happens without the window's lock, so other producers may queue meanwhile.
    int slot = -1;
    sp<Fence> fence;
    const status_t result = mProducer->dequeueBuffer(&slot, &fence, w, h, format, usage);
    // Negative results alone are errors; zero and positive ones go on to requestBuffer.
    if (result < 0) return result;
    sp<GraphicBuffer> gb;
    const status_t err = mProducer->requestBuffer(slot, &gb);
    if (err != OK || gb == nullptr) {
        ALOGE("dequeueBuffer: requestBuffer(%d) failed: %d", slot, err);
        // The slot is already dequeued at this point, so it is handed back; otherwise it would
        // stay taken with no caller knowing of it. A null buffer reported with OK becomes NO_INIT.
        mProducer->cancelBuffer(slot, Fence::NO_FENCE);
        return err != OK ? err : NO_INIT;
    }
    Mutex::Autolock l(mLock);
    // The table's reference keeps the buffer alive while the caller holds just the raw pointer.
    mSlots[slot] = gb;
    *buffer = gb->getNativeBuffer();
    if (fenceFd != nullptr) *fenceFd = -1;
    return OK;
}

int Surface::queueBuffer(ANativeWindowBuffer* buffer, int fenceFd) {
    (void)fenceFd;
    if (mProducer == nullptr) return NO_INIT;
    IGraphicBufferProducer::QueueBufferInput input;
    int slot;
    {
        Mutex::Autolock l(mLock);
        slot = slotOf_l(buffer);
        if (slot < 0) {
            ALOGE("queueBuffer: unknown buffer %p", buffer);
            return BAD_VALUE;
        }
        // The attributes are gathered under the same lock as the slot lookup, so the buffer goes
        // out with one consistent set of them.
        input.isAutoTimestamp = mTimestamp == NATIVE_WINDOW_TIMESTAMP_AUTO;
        input.timestamp = input.isAutoTimestamp ? 0 : mTimestamp;
        input.crop = mCrop;
        input.scalingMode = mScalingMode;
        input.transform = mTransform;
        input.fence = Fence::NO_FENCE;
        input.producerId = mId;
        // An explicit timestamp serves one buffer. The reset comes before the producer is called,
        // so the timestamp is used up even if the producer refuses the buffer.
        mTimestamp = NATIVE_WINDOW_TIMESTAMP_AUTO;
    }
    IGraphicBufferProducer::QueueBufferOutput output;
    return mProducer->queueBuffer(slot, input, &output);
}

int Surface::cancelBuffer(ANativeWindowBuffer* buffer, int fenceFd) {
    (void)fenceFd;
    if (mProducer == nullptr) return NO_INIT;
    int slot;
    {
        Mutex::Autolock l(mLock);
        slot = slotOf_l(buffer);
    }
    if (slot < 0) return BAD_VALUE;
    return mProducer->cancelBuffer(slot, Fence::NO_FENCE);
}

int Surface::query(int what, int* value) const {
    if (value == nullptr) return BAD_VALUE;
    // Answered before the producer check, so the window type can be asked even when there is no
    // producer.
    if (what == NATIVE_WINDOW_CONCRETE_TYPE) {
        *value = NATIVE_WINDOW_SURFACE;
        return OK;
    }
    if (mProducer == nullptr) return NO_INIT;
    {
        Mutex::Autolock l(mLock);
        // A size or format set by a caller wins over the producer's answer; a value of 0 means
        // none was requested and falls through to the producer.
        if (what == NATIVE_WINDOW_WIDTH && mReqWidth > 0) {
            *value = static_cast<int>(mReqWidth);
            return OK;
        }
        if (what == NATIVE_WINDOW_HEIGHT && mReqHeight > 0) {
            *value = static_cast<int>(mReqHeight);
            return OK;
        }
        if (what == NATIVE_WINDOW_FORMAT && mReqFormat != 0) {
            *value = mReqFormat;
            return OK;
        }
    }
    return mProducer->query(what, value);
}

// Unpacks the variadic arguments and forwards to the typed methods. The types named in va_arg must
// match what the caller pushed, for instance size_t for the buffer count and int for the
// transform; a mismatch is undefined behaviour.
int Surface::performV(int operation, va_list args) {
    switch (operation) {
        case NATIVE_WINDOW_SET_USAGE: return setUsage(va_arg(args, uint64_t));
        case NATIVE_WINDOW_CONNECT:
        case NATIVE_WINDOW_DISCONNECT: return OK;  // the old no-op calls
        case NATIVE_WINDOW_SET_CROP: return setCrop(va_arg(args, const android_native_rect_t*));
        case NATIVE_WINDOW_SET_BUFFER_COUNT: return setBufferCount(static_cast<int>(va_arg(args, size_t)));
        case NATIVE_WINDOW_SET_BUFFERS_GEOMETRY: {
            // Read in separate statements because C++ leaves the evaluation order of function
            // arguments open, which could swap width and height.
            const int w = va_arg(args, int);
            const int h = va_arg(args, int);
            const int f = va_arg(args, int);
            // The dimensions are stored first, so they stay changed when the format is then
            // refused.
            const int err = setBuffersDimensions(w, h);
            return err != OK ? err : setBuffersFormat(f);
        }
        case NATIVE_WINDOW_SET_BUFFERS_TRANSFORM: return setBuffersTransform(static_cast<uint32_t>(va_arg(args, int)));
        case NATIVE_WINDOW_SET_BUFFERS_TIMESTAMP: return setBuffersTimestamp(va_arg(args, int64_t));
        case NATIVE_WINDOW_SET_BUFFERS_DIMENSIONS: {
            const int w = va_arg(args, int);
            const int h = va_arg(args, int);
            return setBuffersDimensions(w, h);
        }
        case NATIVE_WINDOW_SET_BUFFERS_FORMAT: return setBuffersFormat(va_arg(args, int));
        case NATIVE_WINDOW_SET_SCALING_MODE: return setScalingMode(va_arg(args, int));
        case NATIVE_WINDOW_API_CONNECT: return connect(va_arg(args, int));
        case NATIVE_WINDOW_API_DISCONNECT: return disconnect(va_arg(args, int));
        default:
            ALOGW("perform: unsupported operation %d", operation);
            return -EINVAL;
    }
}

int Surface::connect(int api) {
    if (mProducer == nullptr) return NO_INIT;
    IGraphicBufferProducer::QueueBufferOutput output;
    const status_t err = mProducer->connect(api, &output);
    if (err != OK) return err;
    Mutex::Autolock l(mLock);
    // Recorded after the producer accepts, because the destructor disconnects whatever API is
    // noted here.
    mConnectedApi = api;
    return OK;
}

int Surface::disconnect(int api) {
    if (mProducer == nullptr) return NO_INIT;
    const status_t err = mProducer->disconnect(api);
    if (err != OK) return err;
    Mutex::Autolock l(mLock);
    mConnectedApi = 0;
    // Drops the buffer references. From here on, queueing or cancelling a buffer dequeued earlier
    // answers BAD_VALUE, as its pointer is no longer in the table.
    for (sp<GraphicBuffer>& s : mSlots) s.clear();
    return OK;
}

int Surface::setBufferCount(int count) {
    if (mProducer == nullptr) return NO_INIT;
    return mProducer->setBufferCount(count);
}

int Surface::setBuffersDimensions(int width, int height) {
    // Both sides must be zero or both positive: 640x480 is stored, 0x0 withdraws the request, and
    // 640x0 answers -EINVAL.
    if (width < 0 || height < 0 || (width == 0) != (height == 0)) return -EINVAL;
    Mutex::Autolock l(mLock);
    mReqWidth = static_cast<uint32_t>(width);
    mReqHeight = static_cast<uint32_t>(height);
    return OK;
}

int Surface::setBuffersFormat(int format) {
    // A trial size for a 16x16 buffer tells whether the format is known: 0 bytes means it is not.
    // Format 0 skips the test and withdraws the request.
    if (format != 0 && GraphicBuffer::AllocationSize(16, 16, format) == 0) return -EINVAL;
    Mutex::Autolock l(mLock);
    mReqFormat = format;
    return OK;
}

int Surface::setBuffersTransform(uint32_t transform) {
    // Three bits are accepted, so 0 to 7 pass and 8 answers -EINVAL.
    if (transform & ~0x7u) return -EINVAL;
    Mutex::Autolock l(mLock);
    mTransform = transform;
    return OK;
}

int Surface::setBuffersTimestamp(int64_t timestampNs) {
    Mutex::Autolock l(mLock);
    mTimestamp = timestampNs;
    return OK;
}

// A null crop clears it, like an empty one. Inverted or negative edges are refused and leave the
// old crop in place. The rectangle is not compared with the buffer size.
int Surface::setCrop(const android_native_rect_t* crop) {
    android_native_rect_t c = {0, 0, 0, 0};
    if (crop != nullptr) {
        c = *crop;
        if (c.left < 0 || c.top < 0 || c.right < c.left || c.bottom < c.top) return -EINVAL;
        if (c.right == c.left || c.bottom == c.top) c = {0, 0, 0, 0};  // empty: the whole buffer
    }
    Mutex::Autolock l(mLock);
    mCrop = c;
    return OK;
}

int Surface::setScalingMode(int mode) {
    switch (mode) {
        case NATIVE_WINDOW_SCALING_MODE_FREEZE:
        case NATIVE_WINDOW_SCALING_MODE_SCALE_TO_WINDOW:
        case NATIVE_WINDOW_SCALING_MODE_SCALE_CROP:
        case NATIVE_WINDOW_SCALING_MODE_NO_SCALE_CROP: break;
        default:
            ALOGE("setScalingMode: unknown mode %d", mode);
            return -EINVAL;
    }
    Mutex::Autolock l(mLock);
    mScalingMode = mode;
    return OK;
}

// Replaces the earlier usage bits instead of adding to them.
int Surface::setUsage(uint64_t usage) {
    Mutex::Autolock l(mLock);
    mReqUsage = usage;
    return OK;
}

int Surface::getConnectedApi() const {
    Mutex::Autolock l(mLock);
    return mConnectedApi;
}

int Surface::getScalingMode() const {
    Mutex::Autolock l(mLock);
    return mScalingMode;
}

// Returns a copy made under the lock, so the four edges belong to the same setCrop call.
android_native_rect_t Surface::getCrop() const {
    Mutex::Autolock l(mLock);
    return mCrop;
}

uint32_t Surface::getTransform() const {
    Mutex::Autolock l(mLock);
    return mTransform;
}

}  // namespace android
