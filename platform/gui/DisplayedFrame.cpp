// Turns the cropped, transformed picture of a buffer into tightly packed I420. PixelSource::of
// describes a buffer's memory without copying it; toDisplayedI420 checks that description through
// a Sampler, clamps the crop, then fills the output planes. An unturned I420 source is copied row
// by row, while other sources go pixel by pixel: TransformMap finds the source position of an
// output pixel and Sampler reads it, whatever the layout. Each refusal comes before the output is
// touched, so a false return leaves it as it was.
#define LOG_TAG "DisplayedFrame"

#include <gui/DisplayedFrame.h>

#include <algorithm>
#include <cstring>

#include <log/log.h>

namespace android {

PixelSource PixelSource::of(const sp<GraphicBuffer>& buffer) {
    PixelSource s;
    if (buffer == nullptr) return s;
    void* p = nullptr;
    if (buffer->lock(GRALLOC_USAGE_SW_READ_OFTEN, &p) != OK) return s;
    s.data = static_cast<const uint8_t*>(p);
    s.size = buffer->getAllocationSize();
    s.width = buffer->getWidth();
    s.height = buffer->getHeight();
    s.stride = buffer->getStride();
    s.verticalStride = buffer->getVerticalStride();
    s.format = buffer->getPixelFormat();
    // The pointer stays usable after this unlock because the memory belongs to the buffer;
    // PixelSource takes no reference, so the caller must keep the buffer alive while using it.
    buffer->unlock();
    return s;
}

namespace {

// Reads Y, U and V of a source at luma (x, y) / chroma (cx, cy) coordinates.
class Sampler {
public:
    // Works out the plane pointers and the bytes the layout requires; pixels may be read only once
    // valid() has passed. With stride 16 and 16 rows, I420 has 256 Y bytes and two planes of 64,
    // so mNeed is 384.
    explicit Sampler(const PixelSource& s) : mS(s) {
        const size_t ySize = size_t(s.stride) * s.verticalStride;
        const size_t cStride = s.stride / 2;
        const size_t cSize = cStride * (s.verticalStride / 2);
        switch (s.format) {
            case HAL_PIXEL_FORMAT_I420:
                mNeed = ySize + 2 * cSize;
                mU = s.data + ySize;
                mV = mU + cSize;
                mCStride = cStride;
                mCStep = 1;
                break;
            case HAL_PIXEL_FORMAT_YV12:
                mNeed = ySize + 2 * cSize;
                mV = s.data + ySize;
                mU = mV + cSize;
                mCStride = cStride;
                mCStep = 1;
                break;
            case HAL_PIXEL_FORMAT_YCbCr_420_SP:
            case HAL_PIXEL_FORMAT_YCrCb_420_SP: {
                mNeed = ySize + size_t(s.stride) * (s.verticalStride / 2);
                const uint8_t* c = s.data + ySize;
                // Both orders share one interleaved plane with rows of the full stride, so U and V
                // start a byte apart and step by 2.
                mU = s.format == HAL_PIXEL_FORMAT_YCbCr_420_SP ? c : c + 1;
                mV = s.format == HAL_PIXEL_FORMAT_YCbCr_420_SP ? c + 1 : c;
                mCStride = s.stride;
                mCStep = 2;
                break;
            }
            case HAL_PIXEL_FORMAT_RGBA_8888:
            case HAL_PIXEL_FORMAT_RGBX_8888:
                mRgba = true;
                mNeed = size_t(s.stride) * s.height * 4;
                break;
            default:
                // A zero need makes valid() refuse the format; RGB_565 lands here too, even though
                // GraphicBuffer can allocate it.
                mNeed = 0;
                break;
        }
    }

    bool valid() const {
        return mNeed > 0 && mS.data != nullptr && mS.size >= mNeed && mS.stride >= mS.width &&
               (mRgba || mS.verticalStride >= mS.height);
    }

    uint8_t y(uint32_t x, uint32_t yy) const {
        if (mRgba) {
            const uint8_t* p = px(x, yy);
            // Integer BT.601 conversion to limited range: white gives (56100 + 128) >> 8 = 219,
            // plus 16 = 235, and black gives 16.
            return static_cast<uint8_t>(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
        }
        return mS.data[size_t(yy) * mS.stride + x];
    }
    uint8_t u(uint32_t cx, uint32_t cy) const {
        if (mRgba) {
            const uint8_t* p = px(std::min(cx * 2, mS.width - 1), std::min(cy * 2, mS.height - 1));
            return static_cast<uint8_t>(((-38 * p[0] - 74 * p[1] + 112 * p[2] + 128) >> 8) + 128);
        }
        return mU[size_t(cy) * mCStride + size_t(cx) * mCStep];
    }
    uint8_t v(uint32_t cx, uint32_t cy) const {
        if (mRgba) {
            const uint8_t* p = px(std::min(cx * 2, mS.width - 1), std::min(cy * 2, mS.height - 1));
            return static_cast<uint8_t>(((112 * p[0] - 94 * p[1] - 18 * p[2] + 128) >> 8) + 128);
        }
        return mV[size_t(cy) * mCStride + size_t(cx) * mCStep];
    }

private:
    const uint8_t* px(uint32_t x, uint32_t yy) const { return mS.data + (size_t(yy) * mS.stride + x) * 4; }

    // A reference, so the source must outlive the sampler.
    const PixelSource& mS;
    const uint8_t* mU = nullptr;
    const uint8_t* mV = nullptr;
    size_t mCStride = 0;
    size_t mCStep = 1;
    size_t mNeed = 0;
    bool mRgba = false;
};

// Maps a destination pixel of a w x h region (before the transform) back to its source pixel.
struct TransformMap {
    uint32_t w, h;
    uint32_t transform;
    uint32_t outW() const { return (transform & HAL_TRANSFORM_ROT_90) ? h : w; }
    uint32_t outH() const { return (transform & HAL_TRANSFORM_ROT_90) ? w : h; }
    void source(uint32_t dx, uint32_t dy, uint32_t* sx, uint32_t* sy) const {
        uint32_t fx = dx, fy = dy;
        // Undoes the turn before the flips, the reverse of the order in which they are applied. In
        // a 4 x 2 region turned by 90, output (0, 0) reads source (0, 1): the bottom-left corner
        // moves to the top left.
        if (transform & HAL_TRANSFORM_ROT_90) {
            fx = dy;
            fy = h - 1 - dx;
        }
        *sx = (transform & HAL_TRANSFORM_FLIP_H) ? w - 1 - fx : fx;
        *sy = (transform & HAL_TRANSFORM_FLIP_V) ? h - 1 - fy : fy;
    }
};

}  // namespace

bool toDisplayedI420(const PixelSource& source, const android_native_rect_t& crop, uint32_t transform,
                     I420Image* out) {
    if (out == nullptr || source.width == 0 || source.height == 0) return false;
    const Sampler sampler(source);
    if (!sampler.valid()) return false;
    android_native_rect_t c = crop;
    // Only a crop that is empty as given means the whole buffer; one that clamping empties fails.
    // On a 640-wide source, left 700 and right 800 become 700 and 640, so the call returns false.
    if (c.right <= c.left || c.bottom <= c.top) c = {0, 0, int32_t(source.width), int32_t(source.height)};
    c.left = std::max(0, c.left);
    c.top = std::max(0, c.top);
    c.right = std::min<int32_t>(c.right, source.width);
    c.bottom = std::min<int32_t>(c.bottom, source.height);
    if (c.right <= c.left || c.bottom <= c.top) return false;

    const uint32_t w = c.right - c.left, h = c.bottom - c.top;
    const TransformMap luma{w, h, transform & 0x7u};
    // Rounded up so that an odd edge keeps its chroma: 5 luma columns need 3.
    const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const TransformMap chroma{cw, ch, transform & 0x7u};
    out->width = luma.outW();
    out->height = luma.outH();
    const size_t ySize = size_t(out->width) * out->height;
    const size_t cSize = size_t((out->width + 1) / 2) * ((out->height + 1) / 2);
    out->data.assign(ySize + 2 * cSize, 0);
    if ((transform & 0x7u) == 0 && source.format == HAL_PIXEL_FORMAT_I420) {
        // The common case, row by row: planar source, no turn.
        const size_t srcCStride = source.stride / 2;
        const uint8_t* srcU = source.data + size_t(source.stride) * source.verticalStride;
        const uint8_t* srcV = srcU + srcCStride * (source.verticalStride / 2);
        uint8_t* dst = out->data.data();
        for (uint32_t r = 0; r < h; ++r, dst += w) {
            memcpy(dst, source.data + size_t(c.top + r) * source.stride + c.left, w);
        }
        // dst already stands at the end of Y, so U and V follow without gaps. An odd crop origin
        // rounds down: left 5 starts at chroma column 2.
        for (const uint8_t* plane : {srcU, srcV}) {
            for (uint32_t r = 0; r < ch; ++r, dst += cw) {
                memcpy(dst, plane + size_t(c.top / 2 + r) * srcCStride + c.left / 2, cw);
            }
        }
        return true;
    }
    uint8_t* y = out->data.data();
    for (uint32_t dy = 0; dy < out->height; ++dy) {
        for (uint32_t dx = 0; dx < out->width; ++dx) {
            uint32_t sx, sy;
            luma.source(dx, dy, &sx, &sy);
            *y++ = sampler.y(c.left + sx, c.top + sy);
        }
    }
    uint8_t* u = out->data.data() + ySize;
    // cSize is exactly what the loop below writes per plane, since a turn only swaps the two
    // rounded-up halves.
    uint8_t* v = u + cSize;
    const uint32_t cLeft = c.left / 2, cTop = c.top / 2;
    const uint32_t cMaxX = (source.width + 1) / 2 - 1, cMaxY = (source.height + 1) / 2 - 1;
    for (uint32_t dy = 0; dy < chroma.outH(); ++dy) {
        for (uint32_t dx = 0; dx < chroma.outW(); ++dx) {
            uint32_t sx, sy;
            chroma.source(dx, dy, &sx, &sy);
            const uint32_t x = std::min(cLeft + sx, cMaxX), yy = std::min(cTop + sy, cMaxY);
            *u++ = sampler.u(x, yy);
            *v++ = sampler.v(x, yy);
        }
    }
    return true;
}

}  // namespace android
