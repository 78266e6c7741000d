/*
 * Keeps string properties in one process-wide map, filled from the environment on first use and
 * changed afterwards through property_set. Reads and writes take the same lock, so they may come
 * from different threads. Changes are not written back to the environment, and later environment
 * changes are not seen.
 */
#include <utils/Properties.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

extern char** environ;

namespace android {

namespace {

struct PropertyStore {
    std::mutex lock;
    std::map<std::string, std::string> values;

    PropertyStore() {
        static const char kPrefix[] = "RAVLO_PROP_";
        const size_t prefixLen = sizeof(kPrefix) - 1;
        for (char** env = environ; env && *env; env++) {
            const char* entry = *env;
            if (strncmp(entry, kPrefix, prefixLen) != 0) continue;
            const char* eq = strchr(entry, '=');
            // Skips entries with nothing between the prefix and the equals sign.
            if (!eq || eq == entry + prefixLen) continue;
            std::string key(entry + prefixLen, eq);
            // Underscores become dots, so audio_level after the prefix is stored as audio.level.
            for (char& c : key) {
                if (c == '_') c = '.';
            }
            std::string value(eq + 1);
            if (key.size() < PROPERTY_KEY_MAX * 4 && value.size() < PROPERTY_VALUE_MAX) {
                values[key] = value;
            }
        }
    }
};

PropertyStore& store() {
    static PropertyStore* s = new PropertyStore();  // never destroyed: threads may read at exit
    return *s;
}

// Writes at most PROPERTY_VALUE_MAX bytes including the terminator, cutting longer text; the
// caller's buffer must have that much room.
void copyOut(char* value, const std::string& v) {
    const size_t n = v.size() < PROPERTY_VALUE_MAX - 1 ? v.size() : PROPERTY_VALUE_MAX - 1;
    memcpy(value, v.data(), n);
    value[n] = '\0';
}

}  // namespace

int property_get(const char* key, char* value, const char* default_value) {
    if (!value) return 0;
    std::string result;
    bool found = false;
    if (key) {
        PropertyStore& s = store();
        std::lock_guard<std::mutex> l(s.lock);
        auto it = s.values.find(key);
        if (it != s.values.end()) {
            result = it->second;
            found = true;
        }
    }
    // The default applies only to a key that is not stored. With neither, the result is an empty
    // string of length 0.
    if (!found && default_value) result = default_value;
    copyOut(value, result);
    return static_cast<int>(strlen(value));
}

int property_set(const char* key, const char* value) {
    if (!key || !*key) return -1;
    // Too long a value is refused and the old one stays, whereas a long default in property_get is
    // cut.
    if (value && strlen(value) >= PROPERTY_VALUE_MAX) return -1;
    PropertyStore& s = store();
    std::lock_guard<std::mutex> l(s.lock);
    // A null or empty value removes the key, so later reads get their default again.
    if (!value || !*value) {
        s.values.erase(key);
    } else {
        s.values[key] = value;
    }
    return 0;
}

}  // namespace android
