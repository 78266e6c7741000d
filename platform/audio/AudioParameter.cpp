// Converts parameter strings to a sorted map and back, and edits or queries the entries in
// between. Values are held as text: the numeric adders format into it and the numeric getters
// parse it on each call. A failed getter leaves the caller's output value untouched.
#define LOG_TAG "AudioParameter"

#include <audio/AudioParameter.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <log/log.h>

namespace android {

// "a=1;;b;=x;a=2" stores a with "1" and b with an empty value: empty pieces and pieces without a
// key are dropped, and emplace() keeps the first of two equal keys.
AudioParameter::AudioParameter(const String8& keyValuePairs) {
    const std::string& s = keyValuePairs.std();
    size_t start = 0;
    // At start == size the last piece is empty and skipped; start then becomes size + 1, which
    // ends the loop.
    while (start <= s.size()) {
        size_t end = s.find(';', start);
        if (end == std::string::npos) end = s.size();
        const std::string pair = s.substr(start, end - start);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            if (eq == std::string::npos) {
                mParameters.emplace(pair, std::string());
            } else if (eq > 0) {
                // Splits at the first '=', so "k=a=b" gives k the value "a=b".
                mParameters.emplace(pair.substr(0, eq), pair.substr(eq + 1));
            } else {
                ALOGV("ignoring a value without key: %s", pair.c_str());
            }
        }
        start = end + 1;
    }
}

String8 AudioParameter::toString() const {
    std::string out;
    for (const auto& kv : mParameters) {
        // Keys are never empty, so out is empty only before the first entry.
        if (!out.empty()) out += ';';
        out += kv.first;
        if (!kv.second.empty()) {
            out += '=';
            out += kv.second;
        }
    }
    return String8(out);
}

status_t AudioParameter::add(const String8& key, const String8& value) {
    if (key.isEmpty()) return BAD_VALUE;
    return mParameters.emplace(key.std(), value.std()).second ? NO_ERROR : ALREADY_EXISTS;
}

status_t AudioParameter::addInt(const String8& key, int value) { return add(key, String8::format("%d", value)); }

status_t AudioParameter::addFloat(const String8& key, float value) {
    return add(key, String8::format("%.10f", value));
}

// Stored exactly like a key with an empty value; toString() writes both without '='.
status_t AudioParameter::addKey(const String8& key) { return add(key, String8()); }

status_t AudioParameter::remove(const String8& key) {
    return mParameters.erase(key.std()) > 0 ? NO_ERROR : BAD_VALUE;
}

status_t AudioParameter::get(const String8& key, String8& value) const {
    const auto it = mParameters.find(key.std());
    if (it == mParameters.end()) return BAD_VALUE;
    value = String8(it->second);
    return NO_ERROR;
}

status_t AudioParameter::getInt(const String8& key, int& value) const {
    String8 s;
    if (get(key, s) != NO_ERROR || s.isEmpty()) return BAD_VALUE;
    char* end = nullptr;
    // strtol() reports overflow through errno but never clears it, so a stale error would reject a
    // good number.
    errno = 0;
    // Base 0 follows the prefix: "0x10" reads as 16 and "010" as 8.
    const long v = strtol(s.c_str(), &end, 0);
    // Refuses trailing text such as "12ab"; the range test matters where long is wider than int.
    if (errno != 0 || end == s.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return BAD_VALUE;
    value = static_cast<int>(v);
    return NO_ERROR;
}

status_t AudioParameter::getFloat(const String8& key, float& value) const {
    String8 s;
    if (get(key, s) != NO_ERROR || s.isEmpty()) return BAD_VALUE;
    char* end = nullptr;
    const float v = strtof(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0' || std::isnan(v)) return BAD_VALUE;
    value = v;
    return NO_ERROR;
}

status_t AudioParameter::getAt(size_t index, String8& key, String8& value) const {
    if (index >= mParameters.size()) return BAD_VALUE;
    auto it = mParameters.begin();
    // Walks from the start in key order, so adding or removing a key can shift later indexes.
    std::advance(it, index);
    key = String8(it->first);
    value = String8(it->second);
    return NO_ERROR;
}

}  // namespace android
