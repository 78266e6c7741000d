// VideoFrame: a captured video frame as the facade hands it to the embedder, who owns it.
//
// RGBA, 4 bytes per pixel, rows of mRowBytes without padding; mData (mSize bytes) is freed with the
// frame.
#pragma once

#include <cstdint>

namespace android {

struct VideoFrame {
    VideoFrame() = default;
    ~VideoFrame() { delete[] mData; }

    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    uint32_t mDisplayWidth = 0;
    uint32_t mDisplayHeight = 0;
    int32_t mRotationAngle = 0;
    uint32_t mBytesPerPixel = 0;
    uint32_t mRowBytes = 0;
    uint32_t mSize = 0;
    uint32_t mIccSize = 0;
    uint8_t* mData = nullptr;

private:
    VideoFrame(const VideoFrame&) = delete;
    VideoFrame& operator=(const VideoFrame&) = delete;
};

}  // namespace android
