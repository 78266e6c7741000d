// ABuffer: a byte buffer with a valid range and a metadata message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <utils/RefBase.h>

namespace android {

struct AMessage;

struct ABuffer : public RefBase {
    explicit ABuffer(size_t capacity);
    // Wraps memory the caller keeps alive; not freed by the buffer.
    ABuffer(void* data, size_t capacity);
    // Wraps memory that owner keeps alive; the buffer holds owner as long as it lives.
    ABuffer(void* data, size_t capacity, const sp<RefBase>& owner);

    static sp<ABuffer> CreateAsCopy(const void* data, size_t capacity);

    uint8_t* base() { return mData; }
    uint8_t* data() { return mData + mRangeOffset; }
    const uint8_t* data() const { return mData + mRangeOffset; }
    size_t capacity() const { return mCapacity; }
    size_t size() const { return mRangeLength; }
    size_t offset() const { return mRangeOffset; }

    // The valid bytes are [offset, offset + size); beyond the capacity is a fatal error.
    void setRange(size_t offset, size_t size);

    // Made empty on first use.
    sp<AMessage> meta();

protected:
    ~ABuffer() override;

private:
    uint8_t* mData;
    size_t mCapacity;
    size_t mRangeOffset;
    size_t mRangeLength;
    bool mOwnsData;
    const sp<RefBase> mOwner;

    std::mutex mMetaLock;
    sp<AMessage> mMeta;

    ABuffer(const ABuffer&) = delete;
    ABuffer& operator=(const ABuffer&) = delete;
};

}  // namespace android
