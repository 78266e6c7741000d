// Keeps a flat byte buffer with a single position that both reads and writes advance, each item
// padded to four bytes. Writes of values, strings and descriptors go through writeInplace(), which
// grows the buffer. Offsets of descriptor entries are kept sorted in mObjects, so that plain reads
// refuse to cross one and readFileDescriptor() accepts nothing else. Descriptors handed over to
// the Parcel stay open until freeData() or destruction.
#define LOG_TAG "Parcel"
#include <binder/Parcel.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <log/log.h>

namespace android {

// A descriptor entry: this tag, then the descriptor.
static constexpr uint32_t kFdTag = 0x66647363;  // 'fdsc'
static constexpr size_t kFdEntrySize = 8;
// Data sizes beyond this are refused; Parcels here carry a few kilobytes at most.
static constexpr size_t kMaxDataSize = 64u << 20;

Parcel::Parcel() : mDataPos(0) {}

Parcel::~Parcel() { closeOwnedFds(); }

void Parcel::closeOwnedFds() {
    for (int fd : mOwnedFds) close(fd);
    mOwnedFds.clear();
}

void Parcel::freeData() {
    closeOwnedFds();
    mData.clear();
    mData.shrink_to_fit();
    mObjects.clear();
    mDataPos = 0;
}

// Growing adds zero bytes. Shrinking drops each descriptor entry that no longer fits whole: with
// size 12, an entry at offset 8 ends at 16 and goes. Checking from the back is enough because
// mObjects is sorted. Owned descriptors stay open even when their entry is dropped.
status_t Parcel::setDataSize(size_t size) {
    if (size > kMaxDataSize) return BAD_VALUE;
    mData.resize(size);
    while (!mObjects.empty() && mObjects.back() + kFdEntrySize > size) mObjects.pop_back();
    if (mDataPos > size) mDataPos = size;
    return OK;
}

// The copied bytes bring no object offsets with them, so even bytes laid out like a descriptor
// entry are plain data here and readFileDescriptor() answers BAD_TYPE for them.
status_t Parcel::setData(const uint8_t* buffer, size_t len) {
    if (len > kMaxDataSize) return BAD_VALUE;
    freeData();
    mData.assign(buffer, buffer + len);
    return OK;
}

// Both ranges are half-open: an entry at 8 covers 8 to 15, so four bytes at 12 overlap it and four
// bytes at 16 do not.
bool Parcel::overlapsObject(size_t start, size_t len) const {
    for (size_t pos : mObjects) {
        if (pos < start + len && start < pos + kFdEntrySize) return true;
    }
    return false;
}

// The returned pointer leads into mData and holds only until the buffer is next resized or freed.
// Null means the size limit would be passed, and then nothing has changed.
uint8_t* Parcel::writeInplace(size_t len) {
    const size_t padded = pad4(len);
    // The first test catches a length that wraps when rounded up; the last one subtracts rather
    // than adds so that it cannot overflow.
    if (padded < len || mDataPos > kMaxDataSize || padded > kMaxDataSize - mDataPos) return nullptr;
    // Overwriting an object drops it.
    mObjects.erase(std::remove_if(mObjects.begin(), mObjects.end(),
                                  [&](size_t pos) { return pos < mDataPos + padded && mDataPos < pos + kFdEntrySize; }),
                   mObjects.end());
    if (mData.size() < mDataPos + padded) mData.resize(mDataPos + padded);
    uint8_t* dst = mData.data() + mDataPos;
    // When old data is overwritten, its bytes would otherwise remain in the padding: a length of 5
    // takes 8 bytes, and the last 3 are cleared.
    if (padded > len) memset(dst + len, 0, padded - len);
    mDataPos += padded;
    return dst;
}

// Moves the position although const, but only on success; a refused read leaves it where it was.
const uint8_t* Parcel::readInplace(size_t len) const {
    const size_t padded = pad4(len);
    if (padded < len || mDataPos > mData.size() || padded > mData.size() - mDataPos) return nullptr;
    if (overlapsObject(mDataPos, padded)) return nullptr;
    const uint8_t* src = mData.data() + mDataPos;
    mDataPos += padded;
    return src;
}

status_t Parcel::write(const void* data, size_t len) {
    uint8_t* dst = writeInplace(len);
    if (!dst) return NO_MEMORY;
    if (len > 0) memcpy(dst, data, len);
    return OK;
}

status_t Parcel::writeInt32(int32_t v) { return write(&v, sizeof(v)); }
status_t Parcel::writeUint32(uint32_t v) { return write(&v, sizeof(v)); }
status_t Parcel::writeInt64(int64_t v) { return write(&v, sizeof(v)); }
status_t Parcel::writeUint64(uint64_t v) { return write(&v, sizeof(v)); }
status_t Parcel::writeFloat(float v) { return write(&v, sizeof(v)); }
status_t Parcel::writeDouble(double v) { return write(&v, sizeof(v)); }

status_t Parcel::writeCString(const char* str) {
    if (!str) str = "";
    return write(str, strlen(str) + 1);
}

// The length prefix excludes the terminator, which is stored as well: "abcd" takes 4 bytes for the
// length and 8 for the padded text.
status_t Parcel::writeString8(const String8& str) {
    status_t err = writeInt32(static_cast<int32_t>(str.length()));
    if (err != OK) return err;
    return write(str.string(), str.length() + 1);
}

status_t Parcel::writeString16(const String16& str) { return writeString16(str.string(), str.size()); }

status_t Parcel::writeString16(const char16_t* str, size_t len) {
    // A null string is a bare -1 with no text behind it, which keeps it distinct from an empty
    // one, stored as 0 plus a terminator.
    if (str == nullptr) return writeInt32(-1);
    // Keeps the byte count, terminator included, within int32_t range: (INT32_MAX / 2) * 2.
    if (len > INT32_MAX / 2 - 1) return BAD_VALUE;
    status_t err = writeInt32(static_cast<int32_t>(len));
    if (err != OK) return err;
    const size_t bytes = len * sizeof(char16_t);
    uint8_t* dst = writeInplace(bytes + sizeof(char16_t));
    if (!dst) return NO_MEMORY;
    if (bytes > 0) memcpy(dst, str, bytes);
    memset(dst + bytes, 0, sizeof(char16_t));
    return OK;
}

status_t Parcel::writeFileDescriptor(int fd, bool takeOwnership) {
    // Taken before writeInplace() moves the position, since mObjects records where the entry
    // begins.
    const size_t pos = mDataPos;
    uint8_t* dst = writeInplace(kFdEntrySize);
    if (!dst) return NO_MEMORY;
    const uint32_t tag = kFdTag;
    const int32_t value = fd;
    memcpy(dst, &tag, 4);
    memcpy(dst + 4, &value, 4);
    // Inserted in order because readFileDescriptor() searches by bisection. The offset cannot
    // already be present: writeInplace() has just erased any entry overlapping this range.
    mObjects.insert(std::upper_bound(mObjects.begin(), mObjects.end(), pos), pos);
    if (takeOwnership && fd >= 0) mOwnedFds.push_back(fd);
    return OK;
}

status_t Parcel::writeDupFileDescriptor(int fd) {
    const int dupFd = dup(fd);
    if (dupFd < 0) return -errno;
    const status_t err = writeFileDescriptor(dupFd, true);
    // A failed write has not taken ownership, so the duplicate must be closed here or it would
    // leak.
    if (err != OK) close(dupFd);
    return err;
}

status_t Parcel::read(void* outData, size_t len) const {
    const uint8_t* src = readInplace(len);
    if (!src) {
        // readInplace() gives null for two reasons; if enough bytes remain, a descriptor entry was
        // in the way.
        return mDataPos <= mData.size() && pad4(len) <= mData.size() - mDataPos ? BAD_TYPE : NOT_ENOUGH_DATA;
    }
    if (len > 0) memcpy(outData, src, len);
    return OK;
}

// Generates two readers per type. The one returning the value gives 0 on failure, which looks the
// same as a stored 0; callers who must tell them apart need the status form.
#define READ_VALUE(NAME, TYPE)                                   \
    status_t Parcel::read##NAME(TYPE* v) const { return read(v, sizeof(TYPE)); } \
    TYPE Parcel::read##NAME() const {                            \
        TYPE v = 0;                                              \
        return read(&v, sizeof(TYPE)) == OK ? v : 0;             \
    }

READ_VALUE(Int32, int32_t)
READ_VALUE(Uint32, uint32_t)
READ_VALUE(Int64, int64_t)
READ_VALUE(Float, float)
READ_VALUE(Double, double)

#undef READ_VALUE

status_t Parcel::readUint64(uint64_t* v) const { return read(v, sizeof(*v)); }

// The result points into the buffer, so it lasts only as long as the data stays unchanged. The
// search for the terminator stops at the end of the data, and null is returned without moving if
// there is none.
const char* Parcel::readCString() const {
    if (mDataPos >= mData.size()) return nullptr;
    const size_t avail = mData.size() - mDataPos;
    const char* start = reinterpret_cast<const char*>(mData.data() + mDataPos);
    const void* nul = memchr(start, 0, avail);
    if (!nul) return nullptr;
    const size_t len = static_cast<const char*>(nul) - start;
    if (overlapsObject(mDataPos, len + 1)) return nullptr;
    const size_t padded = pad4(len + 1);
    // Data from setData() may end without padding: for a final 3-byte "ab" with its terminator,
    // the padded 4 exceeds what is left, so the position stops at the end.
    mDataPos = padded <= avail ? mDataPos + padded : mData.size();
    return start;
}

// On failure the position returns to before the length prefix, so the caller can try another read
// from the same place. A missing terminator counts as failure too.
status_t Parcel::readString8(String8* out) const {
    const size_t start = mDataPos;
    int32_t len;
    status_t err = readInt32(&len);
    if (err != OK) return err;
    if (len < 0) {
        mDataPos = start;
        return BAD_VALUE;
    }
    const uint8_t* src = readInplace(static_cast<size_t>(len) + 1);
    if (!src || src[len] != 0) {
        mDataPos = start;
        return NOT_ENOUGH_DATA;
    }
    out->setTo(reinterpret_cast<const char*>(src), static_cast<size_t>(len));
    return OK;
}

String8 Parcel::readString8() const {
    String8 s;
    return readString8(&s) == OK ? s : String8();
}

status_t Parcel::readString16(String16* out) const {
    const size_t start = mDataPos;
    int32_t len;
    status_t err = readInt32(&len);
    if (err != OK) return err;
    if (len < 0 || len > INT32_MAX / 2 - 1) {
        mDataPos = start;
        return BAD_VALUE;  // a null string (-1) or an absurd length
    }
    const size_t bytes = static_cast<size_t>(len) * sizeof(char16_t);
    const uint8_t* src = readInplace(bytes + sizeof(char16_t));
    if (!src) {
        mDataPos = start;
        return NOT_ENOUGH_DATA;
    }
    std::u16string s(static_cast<size_t>(len), u'\0');
    if (bytes > 0) memcpy(&s[0], src, bytes);
    *out = String16(s);
    return OK;
}

// A null string, an empty one and a failed read all come back empty here.
String16 Parcel::readString16() const {
    String16 s;
    return readString16(&s) == OK ? s : String16();
}

// The position must be exactly at a recorded entry. The result is the stored number, not a
// duplicate, so an owned descriptor is still closed by the Parcel; a caller needing it longer must
// dup it. Errors share the return value as negative codes.
int Parcel::readFileDescriptor() const {
    if (mDataPos > mData.size() || kFdEntrySize > mData.size() - mDataPos) return NOT_ENOUGH_DATA;
    if (!std::binary_search(mObjects.begin(), mObjects.end(), mDataPos)) return BAD_TYPE;
    int32_t fd;
    memcpy(&fd, mData.data() + mDataPos + 4, 4);
    mDataPos += kFdEntrySize;
    return fd;
}

}  // namespace android
