// ADecoderAvc: the ADecoder over the closed H.264 decoder library (qv264/qv264d).
//
// The library takes one NAL unit per call: an access unit is split at its start codes and fed unit by
// unit until one yields a picture, which is copied as planar YUV 4:2:0 into the pool buffer with the
// stride and slice height announced in the output format (align16 of the first picture's size). A
// picture that does not fit that layout is a decode error; nothing is written past the buffer. The
// configuration ("csd-0", "csd-1", ...) is fed at creation; a flush re-creates the decoder.
#pragma once

#include <cstdint>

#include "adecoder/ADecoder.h"

struct QVCMN_IMGB;
struct QVOMX264D_SW_HANDLE;

namespace android {

struct ADecoderAvc : public ADecoder {
    static constexpr size_t kOutputBufferCount = 30;
    // Largest width and height taken from a track format.
    static constexpr uint32_t kMaxDimension = 8192;

    ADecoderAvc(const sp<AMessage>& format, const sp<AMessage>& notify);

    // Copies a picture into dst as planar YUV 4:2:0 with the given layout. The caller has checked that
    // the picture fits it.
    static void writeImage(const QVCMN_IMGB* image, uint8_t* dst, size_t stride, size_t sliceHeight);

protected:
    ~ADecoderAvc() override;

    status_t initDecoder() override;
    status_t createOutputFormat() override;
    status_t doDecode(const sp<ABuffer>& in, const sp<MediaCodecBuffer>& out) override;
    status_t flushDecoder() override;
    status_t resetDecoder() override;

private:
    status_t createQvAvcDecoder();
    status_t handleAvcCodecSpecificData();
    // One NAL unit through qv264d_decode; the library's result.
    int32_t decodeUnit(const uint8_t* data, size_t size);
    // true when the picture in the handle's image record fits the announced layout and the buffer.
    bool pictureFits(size_t capacity) const;

    // --- Decoder's looper (and init).
    QVOMX264D_SW_HANDLE* mQvAvcHandle = nullptr;  // owned; null without a decoder
    bool mFirstFrame = true;
    size_t mStride = 0;       // of the announced layout, from the first picture
    size_t mSliceHeight = 0;

    // --- Set by createOutputFormat (init).
    uint32_t mInputWidth = 0;
    uint32_t mInputHeight = 0;
};

}  // namespace android
