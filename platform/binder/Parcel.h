// Parcel: a flat container of typed values, laid out as the platform lays it out: every item padded to
// 4 bytes; a String16 is an int32 length in UTF-16 units (-1 for null), the units, a NUL, padding.
//
// File descriptors are objects with a type tag: reading a descriptor where something else was written
// fails with BAD_TYPE, and so does reading a value over a descriptor. Reads past the end answer
// NOT_ENOUGH_DATA (0 or null from the value-returning forms) and never touch memory outside the data.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <utils/Errors.h>
#include <utils/String16.h>
#include <utils/String8.h>

namespace android {

class Parcel {
public:
    Parcel();
    ~Parcel();

    const uint8_t* data() const { return mData.data(); }
    size_t dataSize() const { return mData.size(); }
    size_t dataAvail() const { return mDataPos < mData.size() ? mData.size() - mDataPos : 0; }
    size_t dataPosition() const { return mDataPos; }
    size_t dataCapacity() const { return mData.capacity(); }
    void setDataPosition(size_t pos) const { mDataPos = pos; }
    status_t setDataSize(size_t size);
    // Replaces the contents with plain bytes (no objects).
    status_t setData(const uint8_t* buffer, size_t len);
    void freeData();

    status_t write(const void* data, size_t len);
    status_t writeInt32(int32_t v);
    status_t writeUint32(uint32_t v);
    status_t writeInt64(int64_t v);
    status_t writeUint64(uint64_t v);
    status_t writeFloat(float v);
    status_t writeDouble(double v);
    status_t writeBool(bool v) { return writeInt32(v ? 1 : 0); }
    status_t writeCString(const char* str);
    status_t writeString8(const String8& str);
    status_t writeString16(const String16& str);
    status_t writeString16(const char16_t* str, size_t len);
    // An owned descriptor is closed with the Parcel.
    status_t writeFileDescriptor(int fd, bool takeOwnership = false);
    // Takes ownership of a dup of fd.
    status_t writeDupFileDescriptor(int fd);

    status_t read(void* outData, size_t len) const;
    status_t readInt32(int32_t* v) const;
    int32_t readInt32() const;
    status_t readUint32(uint32_t* v) const;
    uint32_t readUint32() const;
    status_t readInt64(int64_t* v) const;
    int64_t readInt64() const;
    status_t readUint64(uint64_t* v) const;
    status_t readFloat(float* v) const;
    float readFloat() const;
    status_t readDouble(double* v) const;
    double readDouble() const;
    bool readBool() const { return readInt32() != 0; }
    // Null when no NUL-terminated string remains.
    const char* readCString() const;
    String8 readString8() const;
    status_t readString8(String8* out) const;
    // Empty on failure.
    String16 readString16() const;
    status_t readString16(String16* out) const;
    // The descriptor, still owned by the Parcel and valid while it lives; BAD_TYPE when the entry
    // at the position is not a descriptor, NOT_ENOUGH_DATA past the end.
    int readFileDescriptor() const;

    // Number of descriptor objects held.
    size_t objectsCount() const { return mObjects.size(); }

private:
    Parcel(const Parcel&) = delete;
    Parcel& operator=(const Parcel&) = delete;

    static size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }
    // Room for len bytes (padded) at the position; answers where to write.
    uint8_t* writeInplace(size_t len);
    // The padded bytes [pos, pos + len) when they lie inside the data and cover no object.
    const uint8_t* readInplace(size_t len) const;
    bool overlapsObject(size_t start, size_t len) const;
    void closeOwnedFds();

    std::vector<uint8_t> mData;
    mutable size_t mDataPos;
    std::vector<size_t> mObjects;  // positions of descriptor entries, ascending
    std::vector<int> mOwnedFds;
};

}  // namespace android
