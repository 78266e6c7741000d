// Keeps a map from a 32-bit key to a type code and a byte copy of the value. The typed setters all
// go through setData, and the typed getters through find, which demands the same type code again.
// findData is the untyped way in, and dumpToLog prints each entry by its type. There is no locking
// here, so callers sharing an object across threads must arrange their own.
#define LOG_TAG "MetaData"
#include <media/MetaData.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include <log/log.h>

namespace android {

FourCC::FourCC(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
        mText[i] = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    mText[4] = '\0';
}

// Copies the items but starts RefBase afresh, so the copy has its own reference count.
MetaData::MetaData(const MetaData& from) : RefBase(), mItems(from.mItems) {}

void MetaData::clear() {
    mItems.clear();
}

bool MetaData::remove(uint32_t key) {
    return mItems.erase(key) > 0;
}

bool MetaData::hasData(uint32_t key) const {
    return mItems.count(key) > 0;
}

void MetaData::setData(uint32_t key, uint32_t type, const void* data, size_t size) {
    // Creates the entry or reuses it, so setting a key again replaces both type and value. Null
    // data stores an empty value whatever the size.
    Item& item = mItems[key];
    item.mType = type;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    item.mBytes.assign(bytes, bytes + (data ? size : 0));
}

void MetaData::setInt32(uint32_t key, int32_t value) {
    setData(key, kTypeInt32, &value, sizeof(value));
}

void MetaData::setInt64(uint32_t key, int64_t value) {
    setData(key, kTypeInt64, &value, sizeof(value));
}

void MetaData::setFloat(uint32_t key, float value) {
    setData(key, kTypeFloat, &value, sizeof(value));
}

void MetaData::setCString(uint32_t key, const char* value) {
    if (value == nullptr) value = "";
    // Stores the terminator too, since findCString hands the bytes out as a C string.
    setData(key, kTypeCString, value, strlen(value) + 1);
}

void MetaData::setPointer(uint32_t key, void* value) {
    // Stores the address itself, not what it points to; the pointed-to object's lifetime stays
    // with the caller.
    setData(key, kTypePointer, &value, sizeof(value));
}

const MetaData::Item* MetaData::find(uint32_t key, uint32_t type) const {
    auto it = mItems.find(key);
    // A key held under another type counts as absent: an int32 entry is not found by findInt64.
    if (it == mItems.end() || it->second.mType != type) return nullptr;
    return &it->second;
}

bool MetaData::findData(uint32_t key, uint32_t* type, const void** data, size_t* size) const {
    auto it = mItems.find(key);
    if (it == mItems.end()) return false;
    if (type) *type = it->second.mType;
    // Points into the stored entry, so it must not be used after the key is set again or removed.
    if (data) *data = it->second.mBytes.data();
    if (size) *size = it->second.mBytes.size();
    return true;
}

// The size is checked because setData accepts any length under any type code. On failure the
// caller's value is left untouched.
#define RAVLO_FIND_SCALAR(T, typeCode)                                         \
    const Item* item = find(key, typeCode);                                     \
    if (item == nullptr || item->mBytes.size() != sizeof(T)) return false;      \
    memcpy(value, item->mBytes.data(), sizeof(T));                              \
    return true

bool MetaData::findInt32(uint32_t key, int32_t* value) const {
    RAVLO_FIND_SCALAR(int32_t, kTypeInt32);
}

bool MetaData::findInt64(uint32_t key, int64_t* value) const {
    RAVLO_FIND_SCALAR(int64_t, kTypeInt64);
}

bool MetaData::findFloat(uint32_t key, float* value) const {
    RAVLO_FIND_SCALAR(float, kTypeFloat);
}

bool MetaData::findPointer(uint32_t key, void** value) const {
    RAVLO_FIND_SCALAR(void*, kTypePointer);
}

#undef RAVLO_FIND_SCALAR

bool MetaData::findCString(uint32_t key, const char** value) const {
    const Item* item = find(key, kTypeCString);
    // The string stays owned by this object, and a later change to the key can invalidate the
    // pointer.
    if (item == nullptr || item->mBytes.empty()) return false;
    *value = reinterpret_cast<const char*>(item->mBytes.data());
    return true;
}

void MetaData::dumpToLog(const char* tag) const {
    for (const auto& [key, item] : mItems) {
        std::string value;
        char text[64];
        if (item.mType == kTypeInt32 && item.mBytes.size() == 4) {
            int32_t v;
            memcpy(&v, item.mBytes.data(), 4);
            snprintf(text, sizeof(text), "int32_t %d", v);
            value = text;
        } else if (item.mType == kTypeInt64 && item.mBytes.size() == 8) {
            int64_t v;
            memcpy(&v, item.mBytes.data(), 8);
            snprintf(text, sizeof(text), "int64_t %" PRId64, v);
            value = text;
        } else if (item.mType == kTypeFloat && item.mBytes.size() == 4) {
            float v;
            memcpy(&v, item.mBytes.data(), 4);
            snprintf(text, sizeof(text), "float %f", v);
            value = text;
        } else if (item.mType == kTypeCString) {
            value = "string '";
            value.append(reinterpret_cast<const char*>(item.mBytes.data()));
            value += "'";
        } else {
            // Other types, and scalars of an unexpected size, show only their type code and
            // length.
            snprintf(text, sizeof(text), "%s, %zu bytes", FourCC(item.mType).c_str(), item.mBytes.size());
            value = text;
        }
        __android_log_print(ANDROID_LOG_INFO, tag, "  %s: %s", FourCC(key).c_str(), value.c_str());
    }
}

}  // namespace android
