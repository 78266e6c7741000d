// The frame number that bench/make-recording paints into the bottom 16 rows of every picture: 16
// blocks across, block i white when bit i is set. Read from the luma row 8 above the bottom edge.
#pragma once

#include <cstdint>

namespace bench {

// -1 when the picture carries no number (a block neither clearly black nor clearly white).
inline int readFrameNumber(const uint8_t* luma, int stride, int width, int height) {
    if (luma == nullptr || width < 32 || height < 16) return -1;
    const uint8_t* row = luma + static_cast<int64_t>(height - 8) * stride;
    int n = 0;
    for (int i = 0; i < 16; ++i) {
        const uint8_t y = row[i * width / 16 + width / 32];
        if (y > 192) {
            n |= 1 << i;
        } else if (y >= 64) {
            return -1;
        }
    }
    return n;
}

}  // namespace bench
