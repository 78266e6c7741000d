// MetaData typing and MediaBuffer ranges.
#include <gtest/gtest.h>

#include <media/MediaBuffer.h>
#include <media/MetaData.h>

namespace android {
namespace {

TEST(MetaDataTest, FindsOnlyWhatWasSetWithTheSameType) {
    sp<MetaData> meta = new MetaData;
    // The keys are multi-character constants: four letters form one integer.
    meta->setInt32('abcd', 7);
    int64_t v64 = -1;
    int32_t v32 = -1;
    float f = -1;
    const char* s = nullptr;
    EXPECT_FALSE(meta->findInt64('abcd', &v64));
    // A find that fails on the type must leave the output variable alone.
    EXPECT_EQ(-1, v64);
    EXPECT_TRUE(meta->findInt32('abcd', &v32));
    EXPECT_EQ(7, v32);
    meta->setCString('abcd', "text");  // replaces value and type
    EXPECT_FALSE(meta->findInt32('abcd', &v32));
    ASSERT_TRUE(meta->findCString('abcd', &s));
    EXPECT_STREQ("text", s);
    meta->setFloat('flot', 0.5f);
    EXPECT_TRUE(meta->findFloat('flot', &f));
    EXPECT_EQ(0.5f, f);
    const uint8_t raw[] = {1, 2, 3};
    meta->setData('raw ', 'xyzw', raw, sizeof(raw));
    uint32_t type;
    const void* data;
    size_t size;
    ASSERT_TRUE(meta->findData('raw ', &type, &data, &size));
    // A multi-character constant is an int, so the cast keeps the comparison unsigned on both
    // sides.
    EXPECT_EQ(uint32_t('xyzw'), type);
    EXPECT_EQ(3u, size);
    EXPECT_EQ(0, memcmp(raw, data, 3));

    // The copy is taken before the removal and must still find the text afterwards, so the two
    // objects cannot share one table of entries.
    sp<MetaData> copy = new MetaData(*meta);
    EXPECT_TRUE(meta->remove('abcd'));
    EXPECT_FALSE(meta->remove('abcd'));
    EXPECT_TRUE(copy->findCString('abcd', &s));
    copy->dumpToLog();
}

// A new buffer starts with one reference, held by its creator: add_ref makes it 2, and the two
// releases bring it to 1 and then free it. The range 10 + 90 ends exactly at the size of 100, the
// largest end allowed.
TEST(MediaBufferTest, RangeAndReferences) {
    MediaBuffer* buffer = new MediaBuffer(100);
    EXPECT_EQ(100u, buffer->range_length());
    buffer->set_range(10, 90);
    EXPECT_EQ(10u, buffer->range_offset());
    EXPECT_EQ(90u, buffer->range_length());
    buffer->meta_data()->setInt64(kKeyTime, 5);
    buffer->add_ref();
    EXPECT_EQ(2, buffer->refcount());
    buffer->release();
    EXPECT_EQ(1, buffer->refcount());
    buffer->release();  // freed; ASan would report a leak otherwise
}

TEST(MediaBufferDeathTest, RangeBeyondTheSizeIsFatal) {
    MediaBuffer* buffer = new MediaBuffer(8);
    // 4 + 5 = 9 runs one byte past the 8. The statement dies in a child process, so the buffer in
    // this process is untouched and still has to be released.
    EXPECT_DEATH(buffer->set_range(4, 5), "CHECK");
    buffer->release();
}

}  // namespace
}  // namespace android
