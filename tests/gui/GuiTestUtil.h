// Helpers of the graphics tests: patterned I420 frames and a producer that queues them.
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include <gui/GraphicBuffer.h>
#include <gui/Surface.h>

namespace android {
namespace guitest {

inline uint8_t lumaAt(uint32_t x, uint32_t y, uint32_t seed) { return static_cast<uint8_t>(x + 3 * y + 7 * seed); }
inline uint8_t cbAt(uint32_t cx, uint32_t cy, uint32_t seed) { return static_cast<uint8_t>(50 + cx + 2 * cy + seed); }
inline uint8_t crAt(uint32_t cx, uint32_t cy, uint32_t seed) { return static_cast<uint8_t>(200 - cx - cy - seed); }

// Fills an I420 buffer (host layout) with the pattern of seed.
inline void fillPattern(const sp<GraphicBuffer>& gb, uint32_t seed) {
    void* p = nullptr;
    ASSERT_EQ(OK, gb->lock(GRALLOC_USAGE_SW_WRITE_OFTEN, &p));
    uint8_t* base = static_cast<uint8_t*>(p);
    const uint32_t stride = gb->getStride(), rows = gb->getVerticalStride();
    for (uint32_t y = 0; y < gb->getHeight(); ++y)
        for (uint32_t x = 0; x < gb->getWidth(); ++x) base[y * stride + x] = lumaAt(x, y, seed);
    uint8_t* u = base + stride * rows;
    uint8_t* v = u + (stride / 2) * (rows / 2);
    for (uint32_t y = 0; y < (gb->getHeight() + 1) / 2; ++y) {
        for (uint32_t x = 0; x < (gb->getWidth() + 1) / 2; ++x) {
            u[y * (stride / 2) + x] = cbAt(x, y, seed);
            v[y * (stride / 2) + x] = crAt(x, y, seed);
        }
    }
    gb->unlock();
}

// Dequeues, fills with the pattern of seed and queues one frame; the window's state applies.
inline void queuePattern(const sp<Surface>& surface, uint32_t seed) {
    ANativeWindowBuffer* anb = nullptr;
    ASSERT_EQ(OK, native_window_dequeue_buffer_and_wait(surface.get(), &anb));
    fillPattern(GraphicBuffer::from(anb), seed);
    ASSERT_EQ(OK, surface->queueBuffer(anb, -1));
}

// A planar I420 frame in a codec's byte layout: Y stride x sliceHeight, then U and V of
// stride/2 x sliceHeight/2, with the pattern of seed.
inline std::vector<uint8_t> codecFrame(uint32_t width, uint32_t height, uint32_t stride, uint32_t sliceHeight,
                                       uint32_t seed) {
    std::vector<uint8_t> f(stride * sliceHeight + 2 * (stride / 2) * (sliceHeight / 2), 0);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) f[y * stride + x] = lumaAt(x, y, seed);
    uint8_t* u = f.data() + stride * sliceHeight;
    uint8_t* v = u + (stride / 2) * (sliceHeight / 2);
    for (uint32_t y = 0; y < (height + 1) / 2; ++y) {
        for (uint32_t x = 0; x < (width + 1) / 2; ++x) {
            u[y * (stride / 2) + x] = cbAt(x, y, seed);
            v[y * (stride / 2) + x] = crAt(x, y, seed);
        }
    }
    return f;
}

}  // namespace guitest
}  // namespace android
