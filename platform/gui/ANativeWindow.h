// ANativeWindow: the producer side of a window (a Surface), and the native_window_* operations.
//
// Buffers are dequeued, filled and queued (shown) or cancelled (returned unshown). Dequeue on a window
// that no producer API has connected answers NO_INIT. All calls are thread-safe.
#pragma once

#include <cstdarg>
#include <cstdint>

#include <gui/GraphicBuffer.h>
#include <utils/RefBase.h>

namespace android {

// Operation codes for perform(). The code decides how many arguments follow and of which types, so
// a code and its argument list must change together.
enum {
    NATIVE_WINDOW_SET_USAGE = 0,
    NATIVE_WINDOW_CONNECT = 1,
    NATIVE_WINDOW_DISCONNECT = 2,
    NATIVE_WINDOW_SET_CROP = 3,
    NATIVE_WINDOW_SET_BUFFER_COUNT = 4,
    NATIVE_WINDOW_SET_BUFFERS_GEOMETRY = 5,
    NATIVE_WINDOW_SET_BUFFERS_TRANSFORM = 6,
    NATIVE_WINDOW_SET_BUFFERS_TIMESTAMP = 7,
    NATIVE_WINDOW_SET_BUFFERS_DIMENSIONS = 8,
    NATIVE_WINDOW_SET_BUFFERS_FORMAT = 9,
    NATIVE_WINDOW_SET_SCALING_MODE = 10,
    NATIVE_WINDOW_LOCK = 11,
    NATIVE_WINDOW_UNLOCK_AND_POST = 12,
    NATIVE_WINDOW_API_CONNECT = 13,
    NATIVE_WINDOW_API_DISCONNECT = 14,
};

// query() codes.
enum {
    NATIVE_WINDOW_WIDTH = 0,
    NATIVE_WINDOW_HEIGHT = 1,
    NATIVE_WINDOW_FORMAT = 2,
    NATIVE_WINDOW_MIN_UNDEQUEUED_BUFFERS = 3,
    NATIVE_WINDOW_QUEUES_TO_WINDOW_COMPOSER = 4,
    NATIVE_WINDOW_CONCRETE_TYPE = 5,
    NATIVE_WINDOW_DEFAULT_WIDTH = 6,
    NATIVE_WINDOW_DEFAULT_HEIGHT = 7,
    NATIVE_WINDOW_TRANSFORM_HINT = 8,
};

// Values for native_window_api_connect(). BufferQueue accepts the range from EGL to CAMERA and
// keeps 0 for "not connected", so the values must stay contiguous and above 0.
enum {
    NATIVE_WINDOW_API_EGL = 1,
    NATIVE_WINDOW_API_CPU = 2,
    NATIVE_WINDOW_API_MEDIA = 3,
    NATIVE_WINDOW_API_CAMERA = 4,
};

enum {
    NATIVE_WINDOW_SCALING_MODE_FREEZE = 0,
    NATIVE_WINDOW_SCALING_MODE_SCALE_TO_WINDOW = 1,
    NATIVE_WINDOW_SCALING_MODE_SCALE_CROP = 2,
    NATIVE_WINDOW_SCALING_MODE_NO_SCALE_CROP = 3,
};

// Bit flags that combine: ROT_180 is both flips (0x01 | 0x02 = 0x03), and ROT_270 is ROT_90 on top
// of that (0x04 | 0x03 = 0x07).
enum {
    HAL_TRANSFORM_FLIP_H = 0x01,
    HAL_TRANSFORM_FLIP_V = 0x02,
    HAL_TRANSFORM_ROT_90 = 0x04,
    HAL_TRANSFORM_ROT_180 = 0x03,
    HAL_TRANSFORM_ROT_270 = 0x07,
};

// The lowest 64-bit value serves as the marker, which leaves 0 usable as a real timestamp.
static constexpr int64_t NATIVE_WINDOW_TIMESTAMP_AUTO = INT64_MIN;

// Right and bottom are exclusive: a full 640x480 buffer is {0, 0, 640, 480}, and right <= left
// means an empty rectangle.
struct android_native_rect_t {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

class ANativeWindow : public RefBase {
public:
    // A buffer the caller owns until it queues or cancels it; fenceFd is -1 on the host.
    virtual int dequeueBuffer(ANativeWindowBuffer** buffer, int* fenceFd) = 0;
    virtual int queueBuffer(ANativeWindowBuffer* buffer, int fenceFd) = 0;
    virtual int cancelBuffer(ANativeWindowBuffer* buffer, int fenceFd) = 0;
    virtual int query(int what, int* value) const = 0;
    // One NATIVE_WINDOW_* operation with its arguments.
    virtual int performV(int operation, va_list args) = 0;

    // Packs the arguments for performV(). The compiler cannot check them against the operation, so
    // callers go through the typed wrappers below where one exists.
    int perform(int operation, ...) {
        va_list args;
        va_start(args, operation);
        const int r = performV(operation, args);
        va_end(args);
        return r;
    }

protected:
    ~ANativeWindow() override = default;
};

static inline int native_window_api_connect(ANativeWindow* window, int api) {
    return window->perform(NATIVE_WINDOW_API_CONNECT, api);
}
static inline int native_window_api_disconnect(ANativeWindow* window, int api) {
    return window->perform(NATIVE_WINDOW_API_DISCONNECT, api);
}
// Only the pointer goes through the argument list, so the rectangle must stay valid during the
// call.
static inline int native_window_set_crop(ANativeWindow* window, const android_native_rect_t* crop) {
    return window->perform(NATIVE_WINDOW_SET_CROP, crop);
}
// Passed as size_t, not int: performV() must read it back with the same type, since the two differ
// in width on 64-bit platforms.
static inline int native_window_set_buffer_count(ANativeWindow* window, size_t bufferCount) {
    return window->perform(NATIVE_WINDOW_SET_BUFFER_COUNT, bufferCount);
}
static inline int native_window_set_buffers_transform(ANativeWindow* window, int transform) {
    return window->perform(NATIVE_WINDOW_SET_BUFFERS_TRANSFORM, transform);
}
// The 64-bit type must survive the argument list; reading it as int would be undefined.
static inline int native_window_set_buffers_timestamp(ANativeWindow* window, int64_t timestamp) {
    return window->perform(NATIVE_WINDOW_SET_BUFFERS_TIMESTAMP, timestamp);
}
static inline int native_window_set_buffers_dimensions(ANativeWindow* window, int w, int h) {
    return window->perform(NATIVE_WINDOW_SET_BUFFERS_DIMENSIONS, w, h);
}
static inline int native_window_set_buffers_format(ANativeWindow* window, int format) {
    return window->perform(NATIVE_WINDOW_SET_BUFFERS_FORMAT, format);
}
static inline int native_window_set_scaling_mode(ANativeWindow* window, int mode) {
    return window->perform(NATIVE_WINDOW_SET_SCALING_MODE, mode);
}
static inline int native_window_set_usage(ANativeWindow* window, uint64_t usage) {
    return window->perform(NATIVE_WINDOW_SET_USAGE, usage);
}
// The fence descriptor is dropped without a wait, which fits the host, where it is -1.
static inline int native_window_dequeue_buffer_and_wait(ANativeWindow* window, ANativeWindowBuffer** anb) {
    int fenceFd = -1;
    return window->dequeueBuffer(anb, &fenceFd);
}

}  // namespace android
