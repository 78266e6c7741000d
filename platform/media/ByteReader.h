// ByteReader: bounds-checked big-endian reads over bytes in memory, and ISO base media box walking.
// Internal to the MP4 parser and the region-metadata reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace android {

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    size_t remaining() const { return mSize - mPos; }
    const uint8_t* current() const { return mData + mPos; }

    bool skip(size_t n) {
        if (n > remaining()) return false;
        mPos += n;
        return true;
    }
    bool u8(uint8_t* x) { return readBE(x, 1); }
    bool u16(uint16_t* x) { return readBE(x, 2); }
    bool u24(uint32_t* x) { return readBE(x, 3); }
    bool u32(uint32_t* x) { return readBE(x, 4); }
    bool u64(uint64_t* x) { return readBE(x, 8); }
    // The next n bytes as a reader of their own.
    bool sub(size_t n, ByteReader* out) {
        if (n > remaining()) return false;
        *out = ByteReader(current(), n);
        mPos += n;
        return true;
    }

    // The next box of a container: its type and body. False at the end of the container, and with
    // *malformed set when a header is cut or a size overruns the container. A size of 0 extends the
    // box to the end of the container.
    bool nextBox(uint32_t* type, ByteReader* body, bool* malformed) {
        *malformed = false;
        if (remaining() == 0) return false;
        uint32_t size32;
        uint64_t size;
        size_t header = 8;
        if (!u32(&size32) || !u32(type)) return fail(malformed);
        size = size32;
        if (size32 == 1) {
            if (!u64(&size)) return fail(malformed);
            header = 16;
        } else if (size32 == 0) {
            size = remaining() + header;
        }
        if (size < header || size - header > remaining()) return fail(malformed);
        return sub(static_cast<size_t>(size - header), body);
    }

private:
    const uint8_t* mData = nullptr;
    size_t mSize = 0;
    size_t mPos = 0;

    template <typename T>
    bool readBE(T* x, size_t n) {
        if (n > remaining()) return false;
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | mData[mPos + i];
        *x = static_cast<T>(v);
        mPos += n;
        return true;
    }
    bool fail(bool* malformed) {
        *malformed = true;
        mPos = mSize;
        return false;
    }
};

constexpr uint32_t FourCCValue(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

}  // namespace android
