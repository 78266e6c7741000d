// Copies of decoded data that outlive the decoder's buffer: the reverse ordering and the range replay
// hand these out in place of codec buffers. Plain functions, callable from any thread.
#pragma once

#include <cstddef>

#include <foundation/AMessage.h>
#include <foundation/MediaCodecBuffer.h>

namespace android {

class VekImageExtractor;

// Bytes of one PCM frame of all channels (16-bit samples); 4 (stereo) when the count is unknown.
size_t PcmFrameBytes(int32_t channelCount);

// A new buffer without format holding src's bytes.
sp<MediaCodecBuffer> MakeByteCopy(const sp<MediaCodecBuffer>& src);

// A new buffer without format of src's size holding src's PCM frames in reverse order: frame k of the
// copy is the k-th frame counted from the end of src, its bytes (the channels of one instant) kept in
// their order. Bytes that do not fill a whole frame are left out of the source's front and zero at the
// copy's end.
sp<MediaCodecBuffer> MakeReversedPcmCopy(const sp<MediaCodecBuffer>& src, size_t frameBytes);

// The CPU copy of the frame in an output-buffer item's "graphic-buffer", made by extractor; null when
// either is missing or the copy fails.
sp<MediaCodecBuffer> MakeFrameCopy(const sp<VekImageExtractor>& extractor, const sp<AMessage>& item);

}  // namespace android
