// VekImageConverter: the closed image library's crop bookkeeping, which zoom requests go through. The
// library's extractor (VekImageExtractor) is one; the crop set here applies to its later renders.
#pragma once

#include <cstdint>

#include <gui/ANativeWindow.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

namespace android {

class VekImageConverter : public RefBase {
public:
    VekImageConverter() = default;

    // A zoom request's edges, in that order. Answers the window crop {left, top, right, bottom} (right and
    // bottom exclusive), each edge clamped to the picture once a format is known.
    android_native_rect_t setCropSize(int left, int right, int top, int bottom);

protected:
    ~VekImageConverter() override = default;

    // --- Guarded by mLock (the extractor shares it).
    mutable Mutex mLock;
    bool mHasCrop = false;
    android_native_rect_t mCrop{0, 0, 0, 0};
    int32_t mPictureWidth = 0;  // 0 until a format is known
    int32_t mPictureHeight = 0;
};

}  // namespace android
