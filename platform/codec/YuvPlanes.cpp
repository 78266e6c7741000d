/*
 * Describes 4:2:0 pictures as plane pointers, strides and a chroma step, then copies or converts
 * them through that description, so planar and interleaved layouts share one set of loops. The
 * plane functions build the description over memory the caller owns, and the copy and RGBA
 * functions read it. Nothing here allocates or checks bounds, so buffers must already fit the
 * sizes passed.
 */
#include <codec/YuvPlanes.h>

#include <algorithm>
#include <cstring>

#include <gui/GraphicBuffer.h>

namespace android {

// With stride 64 and sliceHeight 48, u starts at 3072 and v at 3072 + 32 * 24 = 3840. V ends at
// 4608, which is i420Size(64, 48).
YuvPlanes i420Planes(uint8_t* base, size_t stride, size_t sliceHeight) {
    YuvPlanes p;
    p.y = base;
    p.yStride = stride;
    p.u = base + stride * sliceHeight;
    p.v = p.u + (stride / 2) * (sliceHeight / 2);
    p.chromaStride = stride / 2;
    p.chromaStep = 1;
    return p;
}

size_t i420Size(size_t stride, size_t sliceHeight) { return stride * sliceHeight * 3 / 2; }

bool graphicBufferPlanes(const GraphicBuffer& buffer, uint8_t* base, YuvPlanes* planes) {
    const size_t stride = buffer.getStride();
    const size_t rows = buffer.getVerticalStride();
    uint8_t* chroma = base + stride * rows;
    switch (buffer.getPixelFormat()) {
        case HAL_PIXEL_FORMAT_I420:
            *planes = i420Planes(base, stride, rows);
            return true;
        case HAL_PIXEL_FORMAT_YV12:
            *planes = i420Planes(base, stride, rows);
            // YV12 stores V ahead of U at the same offsets, so exchanging the two pointers is
            // enough.
            std::swap(planes->u, planes->v);
            return true;
        case HAL_PIXEL_FORMAT_YCbCr_420_SP:
        case HAL_PIXEL_FORMAT_YCrCb_420_SP: {
            const bool cbFirst = buffer.getPixelFormat() == HAL_PIXEL_FORMAT_YCbCr_420_SP;
            planes->y = base;
            planes->yStride = stride;
            // Both pointers enter one interleaved plane a byte apart, and the step of 2 passes
            // over the other component.
            planes->u = cbFirst ? chroma : chroma + 1;
            planes->v = cbFirst ? chroma + 1 : chroma;
            planes->chromaStride = stride;
            planes->chromaStep = 2;
            return true;
        }
        default:
            return false;
    }
}

static void copyChroma(const uint8_t* src, size_t srcStride, size_t srcStep, uint8_t* dst, size_t dstStride,
                       size_t dstStep, size_t width, size_t height) {
    for (size_t row = 0; row < height; ++row) {
        const uint8_t* s = src + row * srcStride;
        uint8_t* d = dst + row * dstStride;
        // Whole rows can be copied only when both sides are planar. Otherwise samples move singly,
        // which leaves the other component's bytes in an interleaved destination untouched.
        if (srcStep == 1 && dstStep == 1) {
            memcpy(d, s, width);
            continue;
        }
        for (size_t x = 0; x < width; ++x) d[x * dstStep] = s[x * srcStep];
    }
}

void copyYuv420(const YuvPlanes& src, const YuvPlanes& dst, size_t width, size_t height) {
    for (size_t row = 0; row < height; ++row) memcpy(dst.y + row * dst.yStride, src.y + row * src.yStride, width);
    // Rounding up keeps the chroma of an odd last column or row: width 5 needs 3 samples, not 2.
    const size_t cw = (width + 1) / 2;
    const size_t ch = (height + 1) / 2;
    copyChroma(src.u, src.chromaStride, src.chromaStep, dst.u, dst.chromaStride, dst.chromaStep, cw, ch);
    copyChroma(src.v, src.chromaStride, src.chromaStep, dst.v, dst.chromaStride, dst.chromaStep, cw, ch);
}

static inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

void yuv420ToRgba(const YuvPlanes& src, size_t left, size_t top, size_t width, size_t height, uint8_t* dst) {
    // Fixed point, 8 fractional bits: R = 1.164 (Y-16) + 1.596 (V-128), G = 1.164 (Y-16) - 0.391 (U-128)
    // - 0.813 (V-128), B = 1.164 (Y-16) + 2.018 (U-128).
    for (size_t row = 0; row < height; ++row) {
        const size_t y = top + row;
        const uint8_t* yRow = src.y + y * src.yStride;
        // Chroma is indexed from absolute picture coordinates, so an odd left or top still finds
        // the right block: columns 3, 4 and 5 read samples 1, 2 and 2.
        const uint8_t* uRow = src.u + (y / 2) * src.chromaStride;
        const uint8_t* vRow = src.v + (y / 2) * src.chromaStride;
        uint8_t* out = dst + row * width * 4;
        for (size_t col = 0; col < width; ++col) {
            const size_t x = left + col;
            const int c = 298 * (yRow[x] - 16);
            const int d = uRow[(x / 2) * src.chromaStep] - 128;
            const int e = vRow[(x / 2) * src.chromaStep] - 128;
            // Adding 128, half of 256, rounds before the shift. With neutral chroma, Y 235 gives
            // (298 * 219 + 128) >> 8 = 255, while Y 255 gives 278 and needs the clamp.
            out[0] = clamp8((c + 409 * e + 128) >> 8);
            out[1] = clamp8((c - 100 * d - 208 * e + 128) >> 8);
            out[2] = clamp8((c + 516 * d + 128) >> 8);
            out[3] = 255;
            out += 4;
        }
    }
}

}  // namespace android
