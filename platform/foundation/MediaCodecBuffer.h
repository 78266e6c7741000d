// MediaCodecBuffer: a codec's input or output buffer over an ABuffer, with its format and metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <foundation/ABuffer.h>
#include <foundation/AMessage.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class MediaCodecBuffer : public RefBase {
public:
    // format may be null.
    MediaCodecBuffer(const sp<AMessage>& format, const sp<ABuffer>& buffer);

    uint8_t* base() { return mBuffer->base(); }
    uint8_t* data() { return mBuffer->data(); }
    size_t capacity() const { return mBuffer->capacity(); }
    size_t size() const { return mBuffer->size(); }
    size_t offset() const { return mBuffer->offset(); }
    // BAD_VALUE beyond the capacity.
    status_t setRange(size_t offset, size_t size);

    sp<AMessage> meta() const { return mMeta; }
    sp<AMessage> format() const;
    void setFormat(const sp<AMessage>& format);

    sp<ABuffer> buffer() const { return mBuffer; }

protected:
    ~MediaCodecBuffer() override = default;

private:
    const sp<ABuffer> mBuffer;
    const sp<AMessage> mMeta;
    mutable std::mutex mLock;
    sp<AMessage> mFormat;
};

}  // namespace android
