// String16: a UTF-16 string.
#pragma once

#include <cstddef>
#include <string>

namespace android {

// Wraps std::u16string and converts from UTF-8 on construction; sizes count 16-bit units, so a
// character above U+FFFF counts as two.
class String8;

class String16 {
public:
    String16() = default;
    // A null pointer gives an empty string, here and in the overload with a length.
    String16(const char* utf8);
    String16(const char* utf8, size_t len);
    explicit String16(const String8& s);
    String16(const char16_t* s, size_t len) : mString(s, len) {}
    explicit String16(const std::u16string& s) : mString(s) {}

    size_t size() const { return mString.size(); }
    bool isEmpty() const { return mString.empty(); }
    const char16_t* string() const { return mString.c_str(); }
    const char16_t* c_str() const { return mString.c_str(); }

    bool operator==(const String16& s) const { return mString == s.mString; }
    bool operator!=(const String16& s) const { return mString != s.mString; }
    // Orders by code unit value, without regard to locale.
    bool operator<(const String16& s) const { return mString < s.mString; }

    const std::u16string& std() const { return mString; }

private:
    std::u16string mString;
};

// UTF conversions; invalid sequences become U+FFFD.
std::u16string utf8ToUtf16(const char* s, size_t len);
std::string utf16ToUtf8(const char16_t* s, size_t len);

}  // namespace android
