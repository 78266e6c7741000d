// YuvPlanes: where the planes of a 4:2:0 picture lie, and the copies and conversions between layouts
// that the host codec and the image library make.
#pragma once

#include <cstddef>
#include <cstdint>

namespace android {

class GraphicBuffer;

// Chroma samples lie chromaStep bytes apart: 1 planar, 2 semi-planar (u and v then point into the same
// interleaved plane).
struct YuvPlanes {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    size_t yStride = 0;
    size_t chromaStride = 0;
    size_t chromaStep = 1;
};

// Planar I420 with the given stride and plane height (Y, then U, then V, each chroma plane
// stride/2 x sliceHeight/2): the layout of the codec's byte buffers and of CPU frame copies.
YuvPlanes i420Planes(uint8_t* base, size_t stride, size_t sliceHeight);
size_t i420Size(size_t stride, size_t sliceHeight);

// The planes of a locked 4:2:0 graphic buffer at base; false for a format that is not 4:2:0.
bool graphicBufferPlanes(const GraphicBuffer& buffer, uint8_t* base, YuvPlanes* planes);

// Copies a width x height 4:2:0 picture between two plane layouts.
void copyYuv420(const YuvPlanes& src, const YuvPlanes& dst, size_t width, size_t height);

// RGBA (tight rows of width x 4 bytes, alpha 255) of the rectangle at (left, top), BT.601 limited range,
// each chroma sample covering its 2 x 2 block.
void yuv420ToRgba(const YuvPlanes& src, size_t left, size_t top, size_t width, size_t height, uint8_t* dst);

}  // namespace android
