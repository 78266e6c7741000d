/*
 * Copies decoded data into buffers of their own, so the codec can take its buffers back. Audio is
 * copied byte for byte or frame by frame backwards, and a video frame is fetched through the
 * extractor. Each copy is a new allocation with no format.
 */
#include "outputgenerator/BufferCopies.h"

#include <cstring>

#include <foundation/ABuffer.h>
#include <gui/GraphicBuffer.h>
#include <vendor/VekImageExtractor.h>

namespace android {

namespace {

constexpr size_t kBytesPerSample = 2;
constexpr int32_t kDefaultChannelCount = 2;

sp<MediaCodecBuffer> newBuffer(size_t size) {
    // The null argument is the format, so callers that need one must set it.
    sp<MediaCodecBuffer> copy = new MediaCodecBuffer(nullptr, new ABuffer(size));
    copy->setRange(0, size);
    return copy;
}

}  // namespace

size_t PcmFrameBytes(int32_t channelCount) {
    return (channelCount > 0 ? channelCount : kDefaultChannelCount) * kBytesPerSample;
}

sp<MediaCodecBuffer> MakeByteCopy(const sp<MediaCodecBuffer>& src) {
    const size_t size = src->size();
    sp<MediaCodecBuffer> copy = newBuffer(size);
    if (size > 0) {
        memcpy(copy->data(), src->data(), size);
    }
    return copy;
}

sp<MediaCodecBuffer> MakeReversedPcmCopy(const sp<MediaCodecBuffer>& src, size_t frameBytes) {
    const size_t size = src->size();
    sp<MediaCodecBuffer> copy = newBuffer(size);
    if (size == 0) {
        return copy;
    }
    const uint8_t* from = src->data();
    uint8_t* to = copy->data();
    // With 10 bytes and frameBytes 4 there are 2 frames: bytes 6-9, then 2-5, then two zeros. A
    // frameBytes of 0 gives an all-zero copy.
    const size_t frames = frameBytes > 0 ? size / frameBytes : 0;
    for (size_t k = 0; k < frames; ++k) {
        memcpy(to + k * frameBytes, from + size - (k + 1) * frameBytes, frameBytes);
    }
    memset(to + frames * frameBytes, 0, size - frames * frameBytes);
    return copy;
}

sp<MediaCodecBuffer> MakeFrameCopy(const sp<VekImageExtractor>& extractor, const sp<AMessage>& item) {
    sp<RefBase> obj;
    if (extractor == nullptr || !item->findObject("graphic-buffer", &obj) || obj == nullptr) {
        return nullptr;
    }
    sp<MediaCodecBuffer> copy;
    extractor->extractNativeBufferFromGraphicBuffer(static_cast<GraphicBuffer*>(obj.get())->getNativeBuffer(), copy);
    // Still null if the extractor did not fill it in.
    return copy;
}

}  // namespace android
