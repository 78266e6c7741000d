// Reading a fuzz input as a stream of choices, and Parcels built from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <binder/Parcel.h>
#include <utils/String16.h>

namespace android {
namespace fuzz {

// Takes values from the front of the input; past its end every value reads as 0.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

    bool empty() const { return mPos >= mSize; }
    size_t remaining() const { return mSize - mPos; }

    uint8_t byte() { return mPos < mSize ? mData[mPos++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    uint64_t u64() { return (static_cast<uint64_t>(u32()) << 32) | u32(); }
    // One of n choices (n > 0).
    size_t pick(size_t n) { return byte() % n; }
    // Up to maxLength bytes, the length first.
    std::string bytes(size_t maxLength) {
        const size_t n = byte();
        return take(n < maxLength ? n : maxLength);
    }
    // The next n bytes (fewer at the end).
    std::string take(size_t n) {
        if (n > remaining()) n = remaining();
        std::string s(reinterpret_cast<const char*>(mData + mPos), n);
        mPos += n;
        return s;
    }
    // Everything not read yet.
    std::string rest() {
        std::string s(reinterpret_cast<const char*>(mData + mPos), remaining());
        mPos = mSize;
        return s;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// An int32 that is often one of the values parsers treat specially.
inline int32_t interestingInt32(FuzzInput& in) {
    static const int32_t kValues[] = {0, 1, 2, -1, 3, 100, 1000, 4000, 0x7fffffff, INT32_MIN, 65536, -1000};
    const uint8_t selector = in.byte();
    return selector < 128 ? kValues[selector % (sizeof(kValues) / sizeof(kValues[0]))] : static_cast<int32_t>(in.u32());
}

// A Parcel laid out by the input: a plain byte image (no objects), or a sequence of typed entries, of
// which descriptor entries take one of fds (the caller owns them; the Parcel does not).
inline void buildParcel(FuzzInput& in, const std::vector<int>& fds, Parcel* parcel) {
    if (in.pick(8) == 0) {
        const std::string raw = in.bytes(255);
        parcel->setData(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
        return;
    }
    const size_t entries = in.pick(16);
    for (size_t i = 0; i < entries && !in.empty(); ++i) {
        switch (in.pick(7)) {
            case 0:
                parcel->writeInt32(interestingInt32(in));
                break;
            case 1: {
                const uint8_t kind = in.byte();
                parcel->writeInt64(kind < 64 ? static_cast<int64_t>(interestingInt32(in))
                                             : static_cast<int64_t>(in.u64()));
                break;
            }
            case 2: {
                // Units of one byte, or of two (surrogates and all).
                const bool wide = in.pick(2);
                const std::string s = in.bytes(255);
                std::u16string units;
                for (size_t k = 0; k < s.size(); k += wide ? 2 : 1) {
                    const uint8_t lo = static_cast<uint8_t>(s[k]);
                    const uint8_t hi = wide && k + 1 < s.size() ? static_cast<uint8_t>(s[k + 1]) : 0;
                    units.push_back(static_cast<char16_t>(hi << 8 | lo));
                }
                parcel->writeString16(units.data(), units.size());
                break;
            }
            case 3:
                parcel->writeCString(in.bytes(255).c_str());
                break;
            case 4:
                parcel->writeFileDescriptor(fds.empty() ? -1 : fds[in.pick(fds.size())]);
                break;
            case 5: {
                const std::string raw = in.bytes(64);
                parcel->write(raw.data(), raw.size());
                break;
            }
            default:
                parcel->writeFloat(static_cast<float>(interestingInt32(in)));
                break;
        }
    }
}

}  // namespace fuzz
}  // namespace android
