/*
 * Checks Parcel by writing values and reading them back from the same object, and checks the
 * caller identity given by IPCThreadState. Writes leave the position at the end, so the tests
 * rewind before reading and read in the order written. Layout, failed reads and the ownership of
 * descriptors are covered as well.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>

using namespace android;

TEST(ParcelTest, RoundTripsEveryType) {
    Parcel p;
    p.writeInt32(-7);
    p.writeInt64(1LL << 50);
    p.writeFloat(0.5f);
    p.writeDouble(-1.25);
    p.writeCString("abc");
    p.writeString8(String8("eight"));
    p.writeString16(String16("h\xC3\xA9llo"));
    // This marker reads back as 99 only if the strings before it consumed exactly their own bytes
    // and padding.
    p.writeInt32(99);

    p.setDataPosition(0);
    EXPECT_EQ(-7, p.readInt32());
    EXPECT_EQ(1LL << 50, p.readInt64());
    EXPECT_EQ(0.5f, p.readFloat());
    EXPECT_EQ(-1.25, p.readDouble());
    EXPECT_STREQ("abc", p.readCString());
    EXPECT_STREQ("eight", p.readString8().string());
    String16 s16 = p.readString16();
    EXPECT_EQ(5u, s16.size());
    EXPECT_STREQ("h\xC3\xA9llo", String8(s16).string());
    EXPECT_EQ(99, p.readInt32());
    EXPECT_EQ(0u, p.dataAvail());
    EXPECT_EQ(p.dataSize(), p.dataPosition());
}

TEST(ParcelTest, LayoutPadsToFourBytes) {
    Parcel p;
    p.writeCString("abc");  // 3 + NUL
    EXPECT_EQ(4u, p.dataSize());
    p.writeCString("abcd");  // 4 + NUL, padded
    // Four letters and the NUL make 5 bytes, padded to 8; with the 4 already there the size is 12.
    EXPECT_EQ(12u, p.dataSize());
    Parcel q;
    q.writeString16(String16("hi"));  // length, 2 units, NUL, padding
    // 4 bytes of length, 4 for two units and 2 for the NUL make 10, padded to 12.
    ASSERT_EQ(12u, q.dataSize());
    const uint8_t* d = q.data();
    int32_t len;
    memcpy(&len, d, 4);
    EXPECT_EQ(2, len);
    EXPECT_EQ('h', d[4]);
    EXPECT_EQ('i', d[6]);
    EXPECT_EQ(0, d[8]);
    EXPECT_EQ(0, d[9]);
}

TEST(ParcelTest, OverReadsFailWithoutMovingOrReadingOutside) {
    Parcel p;
    p.writeInt32(5);
    p.setDataPosition(0);
    int64_t v64 = 3;
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readInt64(&v64));
    EXPECT_EQ(3, v64);
    EXPECT_EQ(0u, p.dataPosition());
    EXPECT_EQ(5, p.readInt32());
    int32_t v32;
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readInt32(&v32));
    EXPECT_EQ(0, p.readInt32());
    EXPECT_EQ(nullptr, p.readCString());
    EXPECT_EQ(0u, p.readString16().size());
    EXPECT_EQ(NOT_ENOUGH_DATA, p.readFileDescriptor());
    // Beyond the end the available size must be zero, not the huge number that the unsigned
    // subtraction 4 - 1000 would wrap to.
    p.setDataPosition(1000);
    EXPECT_EQ(0, p.readInt32());
    EXPECT_EQ(0u, p.dataAvail());

    // A string without its NUL and a String16 whose length runs past the end.
    Parcel raw;
    const char bytes[] = {'x', 'y', 'z', 'w'};
    raw.write(bytes, 4);
    raw.setDataPosition(0);
    EXPECT_EQ(nullptr, raw.readCString());
    Parcel bad16;
    // Claims a million units with only four bytes behind them; the failed read must also leave the
    // position before the length.
    bad16.writeInt32(1000000);
    bad16.writeInt32(0);
    bad16.setDataPosition(0);
    String16 out;
    EXPECT_NE(OK, bad16.readString16(&out));
    EXPECT_EQ(0u, bad16.dataPosition());
    Parcel neg16;
    neg16.writeInt32(-1);
    neg16.setDataPosition(0);
    EXPECT_NE(OK, neg16.readString16(&out));
}

TEST(ParcelTest, DescriptorsAreTaggedObjects) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    {
        Parcel p;
        p.writeInt32(1);
        // Passing true hands the read end to the Parcel, so this test closes only the write end
        // itself.
        p.writeFileDescriptor(fds[0], true);
        p.writeInt32(2);
        p.setDataPosition(0);
        EXPECT_EQ(BAD_TYPE, p.readFileDescriptor());  // an int is not a descriptor
        EXPECT_EQ(1, p.readInt32());
        const size_t at = p.dataPosition();
        int32_t v;
        EXPECT_EQ(BAD_TYPE, p.readInt32(&v));  // a descriptor is not an int
        EXPECT_EQ(at, p.dataPosition());
        const int fd = p.readFileDescriptor();
        EXPECT_EQ(fds[0], fd);
        const int mine = dup(fd);  // the reader keeps a duplicate
        EXPECT_GE(mine, 0);
        close(mine);
        EXPECT_EQ(2, p.readInt32());
        EXPECT_EQ(1u, p.objectsCount());
    }
    // The owned descriptor was closed with the Parcel.
    EXPECT_EQ(-1, fcntl(fds[0], F_GETFD));
    close(fds[1]);
}

TEST(ParcelTest, CallerIdentityIsThisProcess) {
    EXPECT_EQ(getpid(), IPCThreadState::self()->getCallingPid());
    EXPECT_EQ(getuid(), IPCThreadState::self()->getCallingUid());
}
