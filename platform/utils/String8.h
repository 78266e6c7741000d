// String8: an 8-bit (UTF-8) string.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include <utils/Errors.h>

namespace android {

// Wraps std::string with the platform's operations: building from C strings or UTF-16,
// printf-style formatting, appending and searching. Lengths count bytes, not characters. The
// formatting methods all end in appendFormatV, and the conversion from String16 goes through
// utf16ToUtf8.
class String16;

class String8 {
public:
    String8() = default;
    String8(const char* s) : mString(s ? s : "") {}
    // Takes exactly len bytes, including NULs among them; length() then counts past the point
    // where a reader of c_str() stops.
    String8(const char* s, size_t len) : mString(s ? std::string(s, len) : std::string()) {}
    explicit String8(const String16& s);
    explicit String8(const std::string& s) : mString(s) {}

    static String8 format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static String8 formatV(const char* fmt, va_list args);

    const char* string() const { return mString.c_str(); }
    const char* c_str() const { return mString.c_str(); }
    size_t length() const { return mString.size(); }
    size_t size() const { return mString.size(); }
    size_t bytes() const { return mString.size(); }
    bool isEmpty() const { return mString.empty(); }
    void clear() { mString.clear(); }

    void setTo(const char* s) { mString = s ? s : ""; }
    // Unlike the constructor with a length, this has no null test: s must point to len readable
    // bytes.
    void setTo(const char* s, size_t len) { mString.assign(s, len); }
    void setTo(const String8& s) { mString = s.mString; }
    status_t append(const char* s) {
        if (s) mString += s;
        return OK;
    }
    status_t append(const char* s, size_t len) {
        mString.append(s, len);
        return OK;
    }
    status_t append(const String8& s) {
        mString += s.mString;
        return OK;
    }
    status_t appendFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    status_t appendFormatV(const char* fmt, va_list args);
    // Index of the first occurrence at or after start, or -1.
    ssize_t find(const char* other, size_t start = 0) const {
        // The answer counts from the beginning of the string, not from start: in "abcabc", finding
        // "bc" from 2 gives 4.
        const size_t i = mString.find(other, start);
        return i == std::string::npos ? -1 : static_cast<ssize_t>(i);
    }
    void toLower();

    String8& operator+=(const String8& s) {
        mString += s.mString;
        return *this;
    }
    String8& operator+=(const char* s) {
        append(s);
        return *this;
    }
    String8 operator+(const String8& s) const { return String8(mString + s.mString); }
    bool operator==(const String8& s) const { return mString == s.mString; }
    bool operator!=(const String8& s) const { return mString != s.mString; }
    bool operator<(const String8& s) const { return mString < s.mString; }
    // A null pointer compares equal to an empty string, matching how the constructor reads null.
    bool operator==(const char* s) const { return mString == (s ? s : ""); }
    bool operator!=(const char* s) const { return !(*this == s); }
    // The pointer belongs to this string and holds only until the string is changed or destroyed.
    operator const char*() const { return mString.c_str(); }

    const std::string& std() const { return mString; }

private:
    std::string mString;
};

}  // namespace android
