// VideoFrame: a captured picture handed to the embedder, who owns and deletes it. mData comes from
// new[] and is freed by the destructor; a copy is deep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace android {

class VideoFrame {
public:
    VideoFrame() = default;
    // A frame with a data array of rowBytes x height (rowBytes = width x bytesPerPixel), zeroed.
    VideoFrame(uint32_t width, uint32_t height, uint32_t displayWidth, uint32_t displayHeight,
               int32_t rotationAngle, uint32_t bytesPerPixel)
        : mWidth(width),
          mHeight(height),
          mDisplayWidth(displayWidth),
          mDisplayHeight(displayHeight),
          mRotationAngle(rotationAngle),
          mBytesPerPixel(bytesPerPixel),
          mRowBytes(width * bytesPerPixel),
          mSize(width * bytesPerPixel * height) {
        if (mSize > 0) {
            mData = new uint8_t[mSize];
            memset(mData, 0, mSize);
        }
    }
    VideoFrame(const VideoFrame& other)
        : mWidth(other.mWidth),
          mHeight(other.mHeight),
          mDisplayWidth(other.mDisplayWidth),
          mDisplayHeight(other.mDisplayHeight),
          mRotationAngle(other.mRotationAngle),
          mBytesPerPixel(other.mBytesPerPixel),
          mRowBytes(other.mRowBytes),
          mSize(other.mSize),
          mIccSize(0) {
        if (other.mData != nullptr && other.mSize > 0) {
            mData = new uint8_t[other.mSize];
            memcpy(mData, other.mData, other.mSize);
        } else {
            mSize = 0;
        }
    }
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
    VideoFrame& operator=(const VideoFrame&) = delete;
};

}  // namespace android
