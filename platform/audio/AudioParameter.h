// AudioParameter: the platform's "key=value;key=value" parameter strings.
//
// Keys are kept sorted, so toString() writes them in key order; a key may stand alone without a value
// ("key" in the string). Adding a key that exists already answers ALREADY_EXISTS and keeps the old value.
#pragma once

#include <map>
#include <string>

#include <utils/Errors.h>
#include <utils/String8.h>

namespace android {

class AudioParameter {
public:
    AudioParameter() = default;
    explicit AudioParameter(const String8& keyValuePairs);

    // "k1=v1;k2=v2", or "" when empty.
    String8 toString() const;

    status_t add(const String8& key, const String8& value);
    status_t addInt(const String8& key, int value);
    status_t addFloat(const String8& key, float value);
    status_t addKey(const String8& key);  // a key without a value
    status_t remove(const String8& key);

    // NO_ERROR with the value, BAD_VALUE when the key is absent or (for the numeric getters) its value is
    // not a number.
    status_t get(const String8& key, String8& value) const;
    status_t getInt(const String8& key, int& value) const;
    status_t getFloat(const String8& key, float& value) const;

    size_t size() const { return mParameters.size(); }
    status_t getAt(size_t index, String8& key, String8& value) const;

private:
    std::map<std::string, std::string> mParameters;
};

}  // namespace android
