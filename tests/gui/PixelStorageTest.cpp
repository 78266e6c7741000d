// Picture memory shared by reference: a graphic buffer's memory is never written while someone else
// holds it, a producer may hand a buffer a picture it holds, memory comes back from the pool.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include <gui/BufferQueue.h>
#include <gui/GraphicBuffer.h>
#include <gui/PixelStorage.h>
#include <gui/Surface.h>

using namespace android;

namespace {

uint8_t* lockForWriting(const sp<GraphicBuffer>& buffer) {
    void* base = nullptr;
    EXPECT_EQ(OK, buffer->lock(GRALLOC_USAGE_SW_WRITE_OFTEN, &base));
    buffer->unlock();
    return static_cast<uint8_t*>(base);
}

TEST(PixelStorageTest, SharedMemoryIsNeverWrittenAWriterTakesOtherMemory) {
    sp<GraphicBuffer> buffer = new GraphicBuffer(64, 48, HAL_PIXEL_FORMAT_I420);
    const size_t size = buffer->getAllocationSize();
    uint8_t* first = lockForWriting(buffer);
    EXPECT_EQ(size, static_cast<size_t>(std::count(first, first + size, 0))) << "new memory is zero";
    memset(first, 0x11, size);
    EXPECT_EQ(first, lockForWriting(buffer)) << "held by the buffer alone: written in place";

    // A reader holds the picture: the next writer gets other memory, the reader's stays as it was.
    sp<PixelStorage> reader = buffer->storage();
    ASSERT_EQ(first, reader->data());
    EXPECT_TRUE(reader->isShared());
    uint8_t* second = lockForWriting(buffer);
    EXPECT_NE(first, second);
    memset(second, 0x22, size);
    EXPECT_EQ(size, static_cast<size_t>(std::count(reader->data(), reader->data() + size, 0x11)));
    void* readBase = nullptr;
    ASSERT_EQ(OK, buffer->lock(GRALLOC_USAGE_SW_READ_OFTEN, &readBase));
    EXPECT_EQ(second, readBase) << "readers of the buffer see its new memory";
    EXPECT_FALSE(reader->isShared());

    // A producer hands the buffer a picture it has: shown without a copy.
    EXPECT_EQ(BAD_VALUE, buffer->attachStorage(PixelStorage::Allocate(size - 1, false)));
    EXPECT_EQ(OK, buffer->attachStorage(reader));
    EXPECT_EQ(reader, buffer->storage());
    EXPECT_NE(reader->data(), lockForWriting(buffer)) << "shared again: the writer goes elsewhere";
    buffer->releaseStorage();
    EXPECT_FALSE(reader->isShared());
}

TEST(PixelStorageTest, StoragesAreFoundByTheirFirstByteAndTheirMemoryIsReused) {
    PixelStorage::TrimPoolForTest();
    const size_t size = 320 * 240 * 3 / 2;
    sp<PixelStorage> a = PixelStorage::Allocate(size, true);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(a->data()) % 64);
    EXPECT_EQ(a, PixelStorage::Find(a->data()));
    EXPECT_EQ(nullptr, PixelStorage::Find(a->data() + 1)) << "only the first byte names it";
    uint8_t* memory = a->data();
    memset(memory, 0x5a, size);
    a.clear();
    EXPECT_EQ(nullptr, PixelStorage::Find(memory));
    EXPECT_EQ(1u, PixelStorage::PooledBlockCountForTest());

    // The next storage of that size takes the same memory, zeroed when asked; others take new memory.
    const size_t fresh = PixelStorage::FreshAllocationCountForTest();
    sp<PixelStorage> b = PixelStorage::Allocate(size, true);
    EXPECT_EQ(memory, b->data());
    EXPECT_EQ(size, static_cast<size_t>(std::count(b->data(), b->data() + size, 0)));
    EXPECT_EQ(fresh, PixelStorage::FreshAllocationCountForTest());
    sp<PixelStorage> c = PixelStorage::Allocate(size, false);
    EXPECT_NE(memory, c->data());
    EXPECT_EQ(fresh + 1, PixelStorage::FreshAllocationCountForTest());
    b.clear();
    c.clear();
    PixelStorage::TrimPoolForTest();
    EXPECT_EQ(0u, PixelStorage::PooledBlockCountForTest());
}

// A buffer cancelled unshown keeps no memory: a picture attached to it lives on with its other holders
// only, and the buffer's next use takes new memory.
TEST(PixelStorageTest, ACancelledBufferLetsGoOfItsMemory) {
    sp<IGraphicBufferProducer> producer;
    sp<IGraphicBufferConsumer> consumer;
    BufferQueue::createBufferQueue(&producer, &consumer);
    sp<Surface> surface = new Surface(producer, true);
    ASSERT_EQ(OK, native_window_set_buffers_dimensions(surface.get(), 64, 48));
    ASSERT_EQ(OK, native_window_set_buffers_format(surface.get(), HAL_PIXEL_FORMAT_I420));
    ASSERT_EQ(0, native_window_api_connect(surface.get(), NATIVE_WINDOW_API_MEDIA));
    ANativeWindowBuffer* anb = nullptr;
    ASSERT_EQ(OK, native_window_dequeue_buffer_and_wait(surface.get(), &anb));
    sp<GraphicBuffer> buffer = GraphicBuffer::from(anb);
    sp<PixelStorage> picture = PixelStorage::Allocate(buffer->getAllocationSize(), false);
    ASSERT_EQ(OK, buffer->attachStorage(picture));
    EXPECT_TRUE(picture->isShared());
    ASSERT_EQ(OK, surface->cancelBuffer(anb, -1));
    EXPECT_FALSE(picture->isShared());
    ASSERT_EQ(OK, native_window_dequeue_buffer_and_wait(surface.get(), &anb));
    EXPECT_EQ(buffer.get(), GraphicBuffer::from(anb).get());
    EXPECT_NE(picture->data(), lockForWriting(buffer));
    EXPECT_EQ(OK, surface->cancelBuffer(anb, -1));
}

}  // namespace
