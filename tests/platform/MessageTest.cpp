/*
 * Checks how AMessage keeps typed entries by name, what a duplicate shares with its source, and
 * how the buffer classes and the wake lock keep ranges and counts. The messages here are used
 * purely as containers: they are filled and searched on the test thread and never posted, so no
 * looper is needed. Output variables are often given a value beforehand, which shows whether a
 * find wrote to them or left them alone.
 */
#include <gtest/gtest.h>

#include <foundation/ABuffer.h>
#include <foundation/AMessage.h>
#include <foundation/AWakeLock.h>
#include <foundation/MediaCodecBuffer.h>

using namespace android;

namespace {
// An empty type is enough, as only its address is compared.
struct Obj : public RefBase {};
}  // namespace

TEST(MessageTest, TypedEntriesFindOnlyTheirOwnType) {
    sp<AMessage> msg = new AMessage('test', nullptr);
    EXPECT_EQ(static_cast<uint32_t>('test'), msg->what());
    msg->setInt32("i32", -5);
    msg->setInt64("i64", 1LL << 40);
    msg->setSize("size", 77);
    msg->setFloat("f", 1.5f);
    msg->setDouble("d", 2.25);
    msg->setString("s", "hello");
    // The length cuts the text, so "abc" is stored.
    msg->setString("part", "abcdef", 3);
    msg->setRect("crop", 0, 1, 319, 239);

    int32_t i32 = 123;
    int64_t i64 = 0;
    size_t size = 0;
    float f = 0;
    double d = 0;
    AString s;
    EXPECT_TRUE(msg->findInt32("i32", &i32));
    EXPECT_EQ(-5, i32);
    EXPECT_TRUE(msg->findInt64("i64", &i64));
    EXPECT_EQ(1LL << 40, i64);
    EXPECT_TRUE(msg->findSize("size", &size));
    EXPECT_EQ(77u, size);
    EXPECT_TRUE(msg->findFloat("f", &f));
    EXPECT_EQ(1.5f, f);
    EXPECT_TRUE(msg->findDouble("d", &d));
    EXPECT_EQ(2.25, d);
    EXPECT_TRUE(msg->findString("s", &s));
    EXPECT_STREQ("hello", s.c_str());
    EXPECT_TRUE(msg->findString("part", &s));
    EXPECT_STREQ("abc", s.c_str());
    int32_t l, t, r, b;
    EXPECT_TRUE(msg->findRect("crop", &l, &t, &r, &b));
    EXPECT_EQ(319, r);
    EXPECT_EQ(239, b);

    // No conversion between types; a miss leaves the value untouched.
    i32 = 9;
    EXPECT_FALSE(msg->findInt32("i64", &i32));
    EXPECT_FALSE(msg->findInt32("missing", &i32));
    EXPECT_EQ(9, i32);
    // A size entry is not an int64 entry, even where both have the same width; findAsInt64 is the
    // call that converts, here from an int32.
    EXPECT_FALSE(msg->findInt64("size", &i64));
    EXPECT_TRUE(msg->findAsInt64("i32", &i64));
    EXPECT_EQ(-5, i64);

    // Setting a name again replaces value and type.
    msg->setInt64("i32", 8);
    EXPECT_FALSE(msg->findInt32("i32", &i32));
    EXPECT_TRUE(msg->findInt64("i32", &i64));
    EXPECT_EQ(8, i64);
    // The entries set above make eight, and replacing "i32" changed one in place without adding
    // another.
    EXPECT_EQ(8u, msg->countEntries());

    EXPECT_TRUE(msg->contains("f"));
    EXPECT_EQ(OK, msg->removeEntryByName("f"));
    EXPECT_FALSE(msg->contains("f"));
    const ssize_t idx = msg->findEntryByName("d");
    ASSERT_GE(idx, 0);
    EXPECT_EQ(OK, msg->removeEntryAt(idx));
    EXPECT_FALSE(msg->contains("d"));
    // Six entries are left, so index 100 is out of range and gets an error instead of an abort.
    EXPECT_NE(OK, msg->removeEntryAt(100));

    AString dump = msg->debugString();
    EXPECT_NE(-1, dump.find("'test'"));
    EXPECT_NE(-1, dump.find("hello"));

    msg->clear();
    EXPECT_EQ(0u, msg->countEntries());
}

TEST(MessageTest, ObjectsBuffersAndNestedMessages) {
    sp<AMessage> msg = new AMessage;
    sp<Obj> obj = new Obj;
    sp<ABuffer> buf = new ABuffer(16);
    sp<AMessage> inner = new AMessage;
    inner->setInt32("x", 1);
    msg->setObject("obj", obj);
    msg->setBuffer("buf", buf);
    msg->setMessage("inner", inner);
    msg->setObject("nullobj", nullptr);
    msg->setMessage("nullmsg", nullptr);

    sp<RefBase> found;
    EXPECT_TRUE(msg->findObject("obj", &found));
    EXPECT_EQ(obj.get(), found.get());
    EXPECT_FALSE(msg->findObject("buf", &found));  // a buffer is not an object entry
    sp<ABuffer> foundBuf;
    EXPECT_TRUE(msg->findBuffer("buf", &foundBuf));
    EXPECT_EQ(buf, foundBuf);

    // A stored null is found.
    found = obj;
    EXPECT_TRUE(msg->findObject("nullobj", &found));
    EXPECT_EQ(nullptr, found);
    // Starts out non-null, so the null below must have been written by the find.
    sp<AMessage> m = inner;
    EXPECT_TRUE(msg->findMessage("nullmsg", &m));
    EXPECT_EQ(nullptr, m);

    // dup shares objects and buffers and duplicates nested messages.
    sp<AMessage> copy = msg->dup();
    EXPECT_TRUE(copy->findObject("obj", &found));
    EXPECT_EQ(obj.get(), found.get());
    EXPECT_TRUE(copy->findBuffer("buf", &foundBuf));
    EXPECT_EQ(buf, foundBuf);
    sp<AMessage> copiedInner;
    ASSERT_TRUE(copy->findMessage("inner", &copiedInner));
    // The nested message is a new object, which is why setting "x" to 2 in it leaves the original
    // at 1.
    EXPECT_NE(inner, copiedInner);
    copiedInner->setInt32("x", 2);
    int32_t x;
    inner->findInt32("x", &x);
    EXPECT_EQ(1, x);
    copy->setInt32("only-in-copy", 1);
    EXPECT_FALSE(msg->contains("only-in-copy"));

    // extend copies every entry.
    sp<AMessage> target = new AMessage;
    target->setInt32("x", 5);
    // An entry that exists in both is overwritten by the source, so 5 becomes 1.
    target->extend(inner);
    target->findInt32("x", &x);
    EXPECT_EQ(1, x);
}

TEST(MessageTest, BuffersAndWakeLock) {
    sp<ABuffer> buf = new ABuffer(32);
    EXPECT_EQ(32u, buf->size());
    // The range is an offset and a length: data() moves to base plus 4, and size() reports the 10
    // bytes of the range, not the 32 allocated.
    buf->setRange(4, 10);
    EXPECT_EQ(buf->base() + 4, buf->data());
    EXPECT_EQ(10u, buf->size());
    buf->meta()->setInt64("timeUs", 5);
    int64_t t;
    EXPECT_TRUE(buf->meta()->findInt64("timeUs", &t));
    // 30 plus 5 is 35, beyond the 32 bytes, and ABuffer aborts on that.
    EXPECT_DEATH(buf->setRange(30, 5), "CHECK_LE");

    uint8_t raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    sp<ABuffer> wrap = new ABuffer(raw, sizeof(raw));
    // The wrapper uses the caller's array without copying it, so the array has to outlive the
    // wrapper.
    EXPECT_EQ(raw, wrap->data());
    sp<ABuffer> copy = ABuffer::CreateAsCopy(raw, sizeof(raw));
    EXPECT_NE(raw, copy->data());
    EXPECT_EQ(0, memcmp(raw, copy->data(), sizeof(raw)));

    sp<MediaCodecBuffer> mcb = new MediaCodecBuffer(nullptr, new ABuffer(64));
    EXPECT_EQ(64u, mcb->capacity());
    EXPECT_EQ(OK, mcb->setRange(0, 16));
    EXPECT_EQ(16u, mcb->size());
    // 60 plus 8 is 68, beyond the capacity of 64. Unlike ABuffer, this class answers with an error
    // and keeps the earlier range of 16.
    EXPECT_EQ(BAD_VALUE, mcb->setRange(60, 8));
    EXPECT_EQ(16u, mcb->size());
    EXPECT_EQ(nullptr, mcb->format());
    mcb->meta()->setInt64("timeUs", 1);
    mcb->meta()->clear();
    EXPECT_FALSE(mcb->meta()->contains("timeUs"));

    // The count is shared by all locks, so the test compares against its value at the start.
    const int32_t held = AWakeLock::HeldCount();
    {
        sp<AWakeLock> lock = new AWakeLock;
        EXPECT_TRUE(lock->acquire());
        lock->acquire();
        EXPECT_EQ(2, lock->count());
        lock->release();
        EXPECT_TRUE(lock->isHeld());
        // The shared count goes by locks, not by acquires: two acquires on one lock raise it by
        // one.
        EXPECT_EQ(held + 1, AWakeLock::HeldCount());
        lock->release(true);
        EXPECT_FALSE(lock->isHeld());
        // Releasing a lock that is not held leaves its count at 0 and does not go negative.
        lock->release();
        EXPECT_EQ(0, lock->count());
        // Left held on purpose, so that the final count depends on the destructor.
        lock->acquire();
    }  // the destructor releases with force
    EXPECT_EQ(held, AWakeLock::HeldCount());
}
