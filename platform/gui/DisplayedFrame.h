// The picture a queued buffer shows: its crop, turned by its transform, as planar I420 with tight rows
// (Y, then U, then V; chroma planes (width + 1) / 2 x (height + 1) / 2). Used by the Y4M capture and by
// tests that check pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <gui/ANativeWindow.h>
#include <gui/GraphicBuffer.h>

namespace android {

// Pixels of a buffer in the host layout of GraphicBuffer.h.
struct PixelSource {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;          // pixels per row
    uint32_t verticalStride = 0;  // rows of the luma plane
    int format = 0;

    static PixelSource of(const sp<GraphicBuffer>& buffer);  // the buffer's own memory
};

struct I420Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;

    const uint8_t* y() const { return data.data(); }
    const uint8_t* u() const { return data.data() + size_t(width) * height; }
    const uint8_t* v() const { return u() + size_t((width + 1) / 2) * ((height + 1) / 2); }
};

// False for an unknown format or a source too small for its geometry. An empty crop means the whole
// buffer; transform is HAL_TRANSFORM_* (flips, then a quarter turn clockwise).
bool toDisplayedI420(const PixelSource& source, const android_native_rect_t& crop, uint32_t transform,
                     I420Image* out);

}  // namespace android
