/*
 * Wraps an ABuffer pointer that is never null; the buffer and metadata pointers are fixed at
 * construction, so the mutex guards only the replaceable format.
 */
#include <foundation/MediaCodecBuffer.h>

namespace android {

MediaCodecBuffer::MediaCodecBuffer(const sp<AMessage>& format, const sp<ABuffer>& buffer)
    : mBuffer(buffer != nullptr ? buffer : sp<ABuffer>(new ABuffer(static_cast<size_t>(0)))),
      mMeta(new AMessage),
      mFormat(format) {}

status_t MediaCodecBuffer::setRange(size_t offset, size_t size) {
    // Subtracting avoids the wrap-around of offset + size: with capacity 100 and offset 90, size
    // 11 fails.
    if (offset > mBuffer->capacity() || size > mBuffer->capacity() - offset) return BAD_VALUE;
    mBuffer->setRange(offset, size);
    return OK;
}

sp<AMessage> MediaCodecBuffer::format() const {
    std::lock_guard<std::mutex> l(mLock);
    return mFormat;
}

void MediaCodecBuffer::setFormat(const sp<AMessage>& format) {
    std::lock_guard<std::mutex> l(mLock);
    mFormat = format;
}

}  // namespace android
