/*
 * Implements the AString operations that need the C library: trimming, number formatting, prefix
 * and suffix tests, case handling and printf-style building.
 */
#include <foundation/AString.h>

#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace android {

// Narrows [i, j) from both ends, then copies it: "  ab " gives i = 2, j = 4 and "ab". For all
// blanks both meet at the end and the result is empty.
void AString::trim() {
    size_t i = 0;
    while (i < mString.size() && isspace(static_cast<unsigned char>(mString[i]))) i++;
    size_t j = mString.size();
    while (j > i && isspace(static_cast<unsigned char>(mString[j - 1]))) j--;
    mString = mString.substr(i, j - i);
}

void AString::append(int x) { mString += std::to_string(x); }
void AString::append(unsigned x) { mString += std::to_string(x); }
void AString::append(long x) { mString += std::to_string(x); }
void AString::append(unsigned long x) { mString += std::to_string(x); }
void AString::append(long long x) { mString += std::to_string(x); }
void AString::append(unsigned long long x) { mString += std::to_string(x); }
void AString::append(float x) {
    char s[32];
    snprintf(s, sizeof(s), "%f", x);
    mString += s;
}
void AString::append(double x) {
    char s[32];
    snprintf(s, sizeof(s), "%f", x);
    mString += s;
}
void AString::append(void* x) {
    char s[32];
    snprintf(s, sizeof(s), "%p", x);
    mString += s;
}

int AString::compareIgnoreCase(const AString& other) const {
    return strcasecmp(mString.c_str(), other.mString.c_str());
}

bool AString::startsWith(const char* prefix) const {
    const size_t n = strlen(prefix);
    return mString.size() >= n && mString.compare(0, n, prefix) == 0;
}

// The size test comes first because size() - n would wrap around for a longer suffix. For "a.mp4"
// and ".mp4" the comparison starts at 5 - 4 = 1.
bool AString::endsWith(const char* suffix) const {
    const size_t n = strlen(suffix);
    return mString.size() >= n && mString.compare(mString.size() - n, n, suffix) == 0;
}

bool AString::startsWithIgnoreCase(const char* prefix) const {
    const size_t n = strlen(prefix);
    return mString.size() >= n && strncasecmp(mString.c_str(), prefix, n) == 0;
}

bool AString::endsWithIgnoreCase(const char* suffix) const {
    const size_t n = strlen(suffix);
    return mString.size() >= n && strncasecmp(mString.c_str() + mString.size() - n, suffix, n) == 0;
}

void AString::tolower() {
    // The cast to unsigned char is required, as ::tolower is undefined for negative values other
    // than EOF.
    for (char& c : mString) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
}

AString AStringPrintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    // The measuring pass uses up its argument list, so it gets a copy and ap stays fresh for the
    // second pass.
    va_copy(copy, ap);
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    AString result;
    if (n > 0) {
        // n excludes the NUL that vsnprintf writes: "%d" with 42 gives n = 2, a 3-byte buffer and
        // a string of 2 bytes. An error or empty output leaves result empty.
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        vsnprintf(buf.data(), buf.size(), format, ap);
        result.setTo(buf.data(), static_cast<size_t>(n));
    }
    va_end(ap);
    return result;
}

}  // namespace android
