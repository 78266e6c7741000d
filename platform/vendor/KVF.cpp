#define LOG_TAG "KVF"
#include <vendor/KVF.h>

#include <sys/types.h>

#include <cstring>
#include <string>
#include <vector>

#include <log/log.h>
#include <media/ByteReader.h>
#include <media/DataSource.h>

namespace {

struct KVFEntry {
    std::string mName;
    std::string mData;
};

struct KVFDATA {
    std::vector<KVFEntry> mEntries;
};

bool readAt(FILE* stream, off_t offset, void* data, size_t size) {
    return fseeko(stream, offset, SEEK_SET) == 0 && fread(data, 1, size, stream) == size;
}

uint64_t bigEndian(const uint8_t* p, size_t size) {
    uint64_t x = 0;
    for (size_t i = 0; i < size; ++i) x = (x << 8) | p[i];
    return x;
}

void parseEntries(const std::vector<uint8_t>& payload, KVFDATA* data) {
    android::ByteReader r(payload.data(), payload.size());
    while (r.remaining() > 0) {
        uint32_t nameLength, dataLength;
        android::ByteReader name, value;
        if (!r.u32(&nameLength) || !r.sub(nameLength, &name) || !r.u32(&dataLength) ||
            !r.sub(dataLength, &value)) {
            ALOGW("region metadata entry %zu is cut off", data->mEntries.size());
            return;
        }
        KVFEntry entry;
        entry.mName.assign(reinterpret_cast<const char*>(name.current()), name.remaining());
        // Up to the first NUL: the text the entry holds.
        const char* text = reinterpret_cast<const char*>(value.current());
        entry.mData.assign(text, strnlen(text, value.remaining()));
        data->mEntries.push_back(std::move(entry));
    }
}

char* copyString(const std::string& s) {
    char* copy = new char[s.size() + 1];
    memcpy(copy, s.data(), s.size());
    copy[s.size()] = '\0';
    return copy;
}

// Every entry of the 'kvfd' boxes among the top-level boxes of fileSize bytes, read with readAt.
template <typename ReadAt>
void readEntries(uint64_t fileSize, ReadAt readAt, KVFDATA* data) {
    uint64_t offset = 0;
    while (fileSize >= 8 && offset <= fileSize - 8) {
        uint8_t header[16];
        if (!readAt(offset, header, 8)) break;
        uint64_t size = bigEndian(header, 4);
        const uint32_t type = static_cast<uint32_t>(bigEndian(header + 4, 4));
        uint64_t headerSize = 8;
        if (size == 1) {
            if (fileSize < 16 || offset > fileSize - 16 || !readAt(offset + 8, header + 8, 8)) break;
            size = bigEndian(header + 8, 8);
            headerSize = 16;
        } else if (size == 0) {
            size = fileSize - offset;
        }
        if (size < headerSize || size > fileSize - offset) break;
        if (type == 'kvfd') {
            if (size - headerSize > kKVFMaxBoxSize) {
                ALOGW("region metadata box of %llu bytes ignored", (unsigned long long)size);
            } else {
                std::vector<uint8_t> payload(size - headerSize);
                if (!readAt(offset + headerSize, payload.data(), payload.size())) break;
                parseEntries(payload, data);
            }
        }
        offset += size;
    }
}

const KVFEntry* findEntry(const KVFDATA& data, const char* name, size_t nameLength) {
    for (const KVFEntry& entry : data.mEntries) {
        if (entry.mName.size() == nameLength && memcmp(entry.mName.data(), name, nameLength) == 0) return &entry;
    }
    return nullptr;
}

}  // namespace

extern "C" void* checkKVFInFP(FILE* stream) {
    if (stream == nullptr || fseeko(stream, 0, SEEK_END) != 0) return nullptr;
    const off_t fileSize = ftello(stream);
    if (fileSize < 8) return nullptr;

    KVFDATA* data = new KVFDATA;
    readEntries(static_cast<uint64_t>(fileSize),
                [stream](uint64_t offset, void* bytes, size_t size) {
                    return readAt(stream, static_cast<off_t>(offset), bytes, size);
                },
                data);
    if (data->mEntries.empty()) {
        delete data;
        return nullptr;
    }
    return data;
}

bool KVFReadEntryText(android::DataSource* source, const char* name, std::string* text) {
    off64_t size;
    if (source == nullptr || name == nullptr || source->getSize(&size) != android::OK || size < 8) return false;
    KVFDATA data;
    readEntries(static_cast<uint64_t>(size),
                [source](uint64_t offset, void* bytes, size_t length) {
                    return source->readAt(static_cast<off64_t>(offset), bytes, length) == static_cast<ssize_t>(length);
                },
                &data);
    const KVFEntry* entry = findEntry(data, name, strlen(name));
    if (entry == nullptr) return false;
    *text = entry->mData;
    return true;
}

extern "C" void* extractKVFDataFromFilebyName(void* handle, const char* name, int nameLength) {
    if (handle == nullptr || name == nullptr || nameLength < 0) return nullptr;
    const KVFEntry* entry = findEntry(*static_cast<const KVFDATA*>(handle), name, static_cast<size_t>(nameLength));
    if (entry == nullptr) return nullptr;
    KVFDATA_UNIT* unit = new KVFDATA_UNIT;
    unit->mNameLength = static_cast<uint32_t>(entry->mName.size());
    unit->mDataLength = static_cast<uint32_t>(entry->mData.size());
    unit->mName = copyString(entry->mName);
    unit->mData = copyString(entry->mData);
    return unit;
}

extern "C" int destroyKVFDATA_UNIT(void* unit) {
    if (unit == nullptr) return -1;
    KVFDATA_UNIT* u = static_cast<KVFDATA_UNIT*>(unit);
    delete[] u->mName;
    delete[] u->mData;
    delete u;
    return 0;
}

extern "C" int destroyKVFDATA(void* handle) {
    if (handle == nullptr) return -1;
    delete static_cast<KVFDATA*>(handle);
    return 0;
}
