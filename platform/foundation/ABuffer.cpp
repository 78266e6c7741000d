// Holds a block of bytes that it allocated or that someone else provides, tracks which part of it
// is valid, and creates its metadata message on demand.
#define LOG_TAG "ABuffer"
#include <foundation/ABuffer.h>

#include <cstring>

#include <foundation/ADebug.h>
#include <foundation/AMessage.h>

namespace android {

ABuffer::ABuffer(size_t capacity)
    : mData(new uint8_t[capacity > 0 ? capacity : 1]),
      mCapacity(capacity),
      mRangeOffset(0),
      mRangeLength(capacity),
      mOwnsData(true) {}

ABuffer::ABuffer(void* data, size_t capacity)
    : mData(static_cast<uint8_t*>(data)),
      mCapacity(capacity),
      mRangeOffset(0),
      mRangeLength(capacity),
      mOwnsData(false) {}

ABuffer::ABuffer(void* data, size_t capacity, const sp<RefBase>& owner)
    : mData(static_cast<uint8_t*>(data)),
      mCapacity(capacity),
      mRangeOffset(0),
      mRangeLength(capacity),
      mOwnsData(false),
      mOwner(owner) {}

ABuffer::~ABuffer() {
    // Wrapped memory is left alone; when it came with an owner, that reference is dropped just
    // after this body.
    if (mOwnsData) delete[] mData;
}

sp<ABuffer> ABuffer::CreateAsCopy(const void* data, size_t capacity) {
    sp<ABuffer> res = new ABuffer(capacity);
    if (capacity > 0) memcpy(res->data(), data, capacity);
    return res;
}

void ABuffer::setRange(size_t offset, size_t size) {
    CHECK_LE(offset, mCapacity);
    // Compared by subtraction because offset + size could wrap; the check above keeps mCapacity -
    // offset from going below zero.
    CHECK_LE(size, mCapacity - offset);
    mRangeOffset = offset;
    mRangeLength = size;
}

sp<AMessage> ABuffer::meta() {
    std::lock_guard<std::mutex> l(mMetaLock);
    if (mMeta == nullptr) mMeta = new AMessage;
    return mMeta;
}

}  // namespace android
