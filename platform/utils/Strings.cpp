/*
 * Implements the formatting of String8 and the conversions between UTF-8 and UTF-16 that the
 * constructors of both string classes use. Each conversion decodes one code point at a time and
 * encodes it again, putting U+FFFD where decoding fails, so bad input never stops it.
 */
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include <utils/String16.h>
#include <utils/String8.h>

namespace android {

String8::String8(const String16& s) : mString(utf16ToUtf8(s.string(), s.size())) {}

String8 String8::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    String8 result = formatV(fmt, args);
    va_end(args);
    return result;
}

String8 String8::formatV(const char* fmt, va_list args) {
    String8 result;
    // The status is dropped: when formatting fails nothing is appended and the result is an empty
    // string.
    result.appendFormatV(fmt, args);
    return result;
}

status_t String8::appendFormat(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const status_t err = appendFormatV(fmt, args);
    va_end(args);
    return err;
}

status_t String8::appendFormatV(const char* fmt, va_list args) {
    va_list copy;
    // The measuring pass uses up its argument list, so it works on a copy and leaves args for the
    // writing pass.
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n < 0) return BAD_VALUE;
    // n leaves out the final NUL, which vsnprintf still writes. Formatting into a separate buffer
    // also lets an argument point into this string's own text.
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), fmt, args);
    mString.append(buf.data(), static_cast<size_t>(n));
    return OK;
}

void String8::toLower() {
    // tolower is undefined for negative values other than EOF, which a signed char of 0x80 or more
    // would become.
    for (char& c : mString) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

String16::String16(const char* utf8) : mString(utf8 ? utf8ToUtf16(utf8, strlen(utf8)) : std::u16string()) {}
String16::String16(const char* utf8, size_t len) : mString(utf8 ? utf8ToUtf16(utf8, len) : std::u16string()) {}
String16::String16(const String8& s) : mString(utf8ToUtf16(s.string(), s.length())) {}

std::u16string utf8ToUtf16(const char* s, size_t len) {
    std::u16string out;
    out.reserve(len);
    size_t i = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (i < len) {
        uint32_t c = p[i];
        size_t extra = 0;
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            c &= 0x07;
        } else {
            out.push_back(0xFFFD);
            i++;
            continue;
        }
        bool ok = true;
        for (size_t k = 1; k <= extra; k++) {
            if (i + k >= len || (p[i + k] & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (!ok || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            out.push_back(0xFFFD);
            // Only the lead byte is skipped, so decoding resumes at the very next byte. E2 82 41
            // gives U+FFFD for E2, another for the stray 82, and then 'A'.
            i++;
            continue;
        }
        i += extra + 1;
        if (c >= 0x10000) {
            // Splits into a surrogate pair: 0x1F600 leaves 0xF600, whose top bits 0x3D give D83D
            // and low ten bits 0x200 give DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string utf16ToUtf8(const char16_t* s, size_t len) {
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        uint32_t c = s[i];
        // A high surrogate counts only with a low one right behind it; D83D DE00 joins to 0x1F600
        // and the extra i++ consumes the second unit. A surrogate left alone becomes U+FFFD.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < len && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Six bits go into each trailing byte: 0x1F600 becomes F0 9F 98 80.
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace android
