// Manages the bytes, valid range and reference count of a buffer that deletes itself when its last
// reference is released.
#define LOG_TAG "MediaBuffer"
#include <media/MediaBuffer.h>

#include <foundation/ADebug.h>

namespace android {

MediaBuffer::MediaBuffer(size_t capacity)
    : mData(new uint8_t[capacity > 0 ? capacity : 1]), mSize(capacity), mRangeLength(capacity),
      mMeta(new MetaData) {}

MediaBuffer::~MediaBuffer() {
    delete[] mData;
}

void MediaBuffer::set_range(size_t offset, size_t length) {
    CHECK(offset <= mSize && length <= mSize - offset);
    mRangeOffset = offset;
    mRangeLength = length;
}

void MediaBuffer::add_ref() {
    mRefCount.fetch_add(1, std::memory_order_relaxed);
}

void MediaBuffer::release() {
    // Acquire-release order lets the deleting thread see what other holders wrote before their
    // release.
    const int previous = mRefCount.fetch_sub(1, std::memory_order_acq_rel);
    CHECK_GT(previous, 0);
    if (previous == 1) delete this;
}

}  // namespace android
