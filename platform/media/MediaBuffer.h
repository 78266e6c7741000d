// MediaBuffer: one access unit handed out by a media source, with a valid range and its metadata.
//
// Counted by hand: the source hands it out with one reference; release() drops one and frees the
// buffer with the last. Any thread may release. Not a RefBase: callers keep raw pointers, as the
// media source's read() hands them out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <media/MetaData.h>
#include <utils/RefBase.h>

namespace android {

class MediaBuffer {
public:
    // Owns capacity bytes of its own.
    explicit MediaBuffer(size_t capacity);

    void* data() const { return mData; }
    size_t size() const { return mSize; }
    size_t range_offset() const { return mRangeOffset; }
    size_t range_length() const { return mRangeLength; }
    // The valid bytes are [offset, offset + length); beyond the size is a fatal error.
    void set_range(size_t offset, size_t length);

    sp<MetaData> meta_data() const { return mMeta; }

    void add_ref();
    void release();
    int refcount() const { return mRefCount.load(); }

private:
    ~MediaBuffer();

    uint8_t* mData;
    size_t mSize;
    size_t mRangeOffset = 0;
    size_t mRangeLength;
    const sp<MetaData> mMeta;
    std::atomic<int> mRefCount{1};

    MediaBuffer(const MediaBuffer&) = delete;
    MediaBuffer& operator=(const MediaBuffer&) = delete;
};

}  // namespace android
