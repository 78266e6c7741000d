// AString: the foundation's byte string.
#pragma once

#include <sys/types.h>

#include <string>

namespace android {

// Wraps a std::string, which owns the bytes and may contain NULs when built with an explicit size.
// The one-argument constructors are implicit, so literals and std::string values can be passed
// where an AString is expected.
class AString {
public:
    AString() = default;
    // Null becomes the empty string; constructing std::string from null would be undefined.
    AString(const char* s) : mString(s ? s : "") {}
    AString(const char* s, size_t size) : mString(s, size) {}
    AString(const std::string& s) : mString(s) {}
    // Takes up to n bytes from offset: ("hello", 1, 3) gives "ell". An offset beyond the end makes
    // std::string throw; n is clipped.
    AString(const AString& from, size_t offset, size_t n) : mString(from.mString, offset, n) {}

    void setTo(const char* s) { mString = s ? s : ""; }
    void setTo(const char* s, size_t size) { mString.assign(s, size); }
    void setTo(const AString& from, size_t offset, size_t n) { mString.assign(from.mString, offset, n); }

    size_t size() const { return mString.size(); }
    // The pointer holds until the string is next modified or destroyed.
    const char* c_str() const { return mString.c_str(); }
    bool empty() const { return mString.empty(); }
    void clear() { mString.clear(); }

    void trim();
    void erase(size_t start, size_t n) { mString.erase(start, n); }
    // The position comes last here but first in std::string::insert, hence the swapped arguments.
    void insert(const char* from, size_t size, size_t insertionPos) { mString.insert(insertionPos, from, size); }
    void insert(const AString& from, size_t insertionPos) { mString.insert(insertionPos, from.mString); }

    // The argument type picks the overload: append('A') adds one letter, append(65) adds the
    // digits "65".
    void append(char c) { mString.push_back(c); }
    void append(const char* s) {
        if (s) mString += s;
    }
    void append(const char* s, size_t size) { mString.append(s, size); }
    void append(const AString& from) { mString += from.mString; }
    void append(const AString& from, size_t offset, size_t n) { mString.append(from.mString, offset, n); }
    void append(int x);
    void append(unsigned x);
    void append(long x);
    void append(unsigned long x);
    void append(long long x);
    void append(unsigned long long x);
    void append(float x);
    void append(double x);
    void append(void* x);

    // Turns npos into -1; "abcabc" searched for "bc" from 2 gives 4.
    ssize_t find(const char* substring, size_t start = 0) const {
        const size_t i = mString.find(substring, start);
        return i == std::string::npos ? -1 : static_cast<ssize_t>(i);
    }

    // Hashes the same bytes that operator== compares, so equal strings hash alike.
    size_t hash() const { return std::hash<std::string>()(mString); }

    bool operator==(const AString& other) const { return mString == other.mString; }
    bool operator!=(const AString& other) const { return mString != other.mString; }
    bool operator<(const AString& other) const { return mString < other.mString; }
    bool operator>(const AString& other) const { return mString > other.mString; }
    AString& operator+=(const AString& other) {
        mString += other.mString;
        return *this;
    }
    AString& operator+=(const char* s) {
        // Goes through append(), so null adds nothing.
        append(s);
        return *this;
    }

    int compare(const AString& other) const { return mString.compare(other.mString); }
    int compareIgnoreCase(const AString& other) const;
    bool equalsIgnoreCase(const AString& other) const { return compareIgnoreCase(other) == 0; }
    // Builds a temporary AString, so null compares like the empty string.
    bool equalsIgnoreCase(const char* other) const { return equalsIgnoreCase(AString(other)); }
    bool startsWith(const char* prefix) const;
    bool endsWith(const char* suffix) const;
    bool startsWithIgnoreCase(const char* prefix) const;
    bool endsWithIgnoreCase(const char* suffix) const;

    void tolower();

    const std::string& std() const { return mString; }

private:
    std::string mString;
};

// The attribute lets the compiler check arguments against the format; pass an AString as c_str().
AString AStringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace android
