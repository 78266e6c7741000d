// Surface: the window over an IGraphicBufferProducer that the player draws into.
//
// Several producers share one Surface (the codec, the image library, SoftwareRenderer): once any of
// them has connected it, every one may dequeue and queue. The per-window state (buffer geometry and
// format, crop, transform, scaling mode, the next timestamp) applies to the buffers queued after it is
// set; the timestamp goes back to automatic after each queue. All calls are thread-safe.
#pragma once

#include <cstdarg>
#include <cstdint>

#include <gui/ANativeWindow.h>
#include <gui/IGraphicBufferProducer.h>
#include <utils/Mutex.h>

namespace android {

enum { NATIVE_WINDOW_SURFACE = 1 };  // query(NATIVE_WINDOW_CONCRETE_TYPE)

class Surface : public ANativeWindow {
public:
    explicit Surface(const sp<IGraphicBufferProducer>& producer, bool controlledByApp = false);

    sp<IGraphicBufferProducer> getIGraphicBufferProducer() const { return mProducer; }
    static bool isValid(const sp<Surface>& surface) { return surface != nullptr; }

    // --- ANativeWindow.
    // NO_INIT while no API is connected; TIMED_OUT when the consumer keeps every buffer.
    int dequeueBuffer(ANativeWindowBuffer** buffer, int* fenceFd) override;
    int queueBuffer(ANativeWindowBuffer* buffer, int fenceFd) override;
    int cancelBuffer(ANativeWindowBuffer* buffer, int fenceFd) override;
    int query(int what, int* value) const override;
    // The NATIVE_WINDOW_* operations, with the argument types of the native_window_* helpers. Unknown
    // operations and invalid values answer -EINVAL.
    int performV(int operation, va_list args) override;

    // --- The same operations, called directly.
    int connect(int api);
    int disconnect(int api);
    int setBufferCount(int count);
    int setBuffersDimensions(int width, int height);
    int setBuffersFormat(int format);
    int setBuffersTransform(uint32_t transform);
    int setBuffersTimestamp(int64_t timestampNs);
    int setCrop(const android_native_rect_t* crop);
    int setScalingMode(int mode);
    int setUsage(uint64_t usage);

    // --- Observation.
    uint64_t getId() const { return mId; }
    int getConnectedApi() const;
    int getScalingMode() const;
    android_native_rect_t getCrop() const;
    uint32_t getTransform() const;
    bool isControlledByApp() const { return mControlledByApp; }

protected:
    ~Surface() override;

private:
    int slotOf_l(ANativeWindowBuffer* buffer) const;

    const sp<IGraphicBufferProducer> mProducer;
    const bool mControlledByApp;
    const uint64_t mId;

    mutable Mutex mLock;
    sp<GraphicBuffer> mSlots[IGraphicBufferProducer::NUM_BUFFER_SLOTS];
    int mConnectedApi = 0;
    uint32_t mReqWidth = 0;
    uint32_t mReqHeight = 0;
    int mReqFormat = 0;
    uint64_t mReqUsage = 0;
    uint32_t mTransform = 0;
    int mScalingMode = NATIVE_WINDOW_SCALING_MODE_FREEZE;
    android_native_rect_t mCrop = {0, 0, 0, 0};
    int64_t mTimestamp = NATIVE_WINDOW_TIMESTAMP_AUTO;
};

}  // namespace android
