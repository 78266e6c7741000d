// PixelStorage: the memory of a picture, shared by reference between those that hold the same picture:
// a graphic buffer, the decoder keeping it as a reference picture, a CPU copy kept for backward play.
//
// Shared memory is never written: a writer that finds its storage shared takes a fresh one instead
// (GraphicBuffer::lock does), so every holder sees its picture intact for as long as it holds it.
//
// The memory comes from a process-wide pool of blocks by size, so that pictures of a stream reuse pages
// instead of faulting in new ones; a block unused for a second is given back to the system at the next
// pool operation. Every storage is found again by its first byte (Find), which lets the image library
// and the codec hand a picture on without copying it. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include <utils/RefBase.h>

namespace android {

class PixelStorage : public RefBase {
public:
    // size bytes (at least 1), 64-byte aligned; zeroed when asked, else of undefined content. Null when
    // the memory cannot be had.
    static sp<PixelStorage> Allocate(size_t size, bool zeroed);
    // The live storage whose first byte is data, or null.
    static sp<PixelStorage> Find(const void* data);

    uint8_t* data() const { return mData; }
    size_t size() const { return mSize; }
    // More than one holder: the picture must not be written.
    bool isShared() const { return getStrongCount() > 1; }

    // --- Test seams.
    // Blocks kept for reuse, and blocks handed out since the process started (new and reused).
    static size_t PooledBlockCountForTest();
    static size_t FreshAllocationCountForTest();
    // Gives every pooled block back to the system.
    static void TrimPoolForTest();

protected:
    ~PixelStorage() override;

private:
    PixelStorage(uint8_t* data, size_t size);

    uint8_t* const mData;
    const size_t mSize;

    PixelStorage(const PixelStorage&) = delete;
    PixelStorage& operator=(const PixelStorage&) = delete;
};

}  // namespace android
