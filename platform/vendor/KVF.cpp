#define LOG_TAG "KVF"
#include <vendor/KVF.h>

#include <sys/types.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <log/log.h>
#include <media/ByteReader.h>
#include <media/DataSource.h>

namespace {

// The payloads of the 'kvfd' boxes read, one after the other, and where each box's entries end: entries
// are looked up in place, so that the handle costs the bytes read and a word per box, whatever number
// of entries they hold.
struct KVFDATA {
    std::vector<uint8_t> mBytes;
    std::vector<uint32_t> mBoxEnds;  // offsets in mBytes, one per box
};

// One entry of a box: its name and its data, as the box holds them.
struct KVFEntry {
    const uint8_t* mName;
    uint32_t mNameLength;
    const uint8_t* mData;
    uint32_t mDataLength;
};

bool readAt(FILE* stream, off_t offset, void* data, size_t size) {
    // A short read counts as failure, so callers never work on a partly filled buffer.
    return fseeko(stream, offset, SEEK_SET) == 0 && fread(data, 1, size, stream) == size;
}

uint64_t bigEndian(const uint8_t* p, size_t size) {
    uint64_t x = 0;
    // Each step shifts the earlier bytes up: 00 00 01 10 gives 0x110, or 272. Up to 8 bytes fit
    // the result.
    for (size_t i = 0; i < size; ++i) x = (x << 8) | p[i];
    return x;
}

// The next entry of a box; false at its end or at an entry cut off (the entries before it count).
bool nextEntry(android::ByteReader* r, KVFEntry* entry) {
    uint32_t nameLength, dataLength;
    android::ByteReader name, value;
    if (!r->u32(&nameLength) || !r->sub(nameLength, &name) || !r->u32(&dataLength) || !r->sub(dataLength, &value)) {
        return false;
    }
    *entry = KVFEntry{name.current(), nameLength, value.current(), dataLength};
    return true;
}

// Calls visit(offset, payload size) for each 'kvfd' box among the top-level boxes of fileSize bytes (read
// with readAt) within the size limits, in file order, until it answers false; false when the data could
// not be read.
template <typename ReadAt, typename Visit>
bool forEachBox(uint64_t fileSize, ReadAt readAt, Visit visit) {
    uint64_t offset = 0;
    uint64_t total = 0;
    bool overBudget = false;
    while (fileSize >= 8 && offset <= fileSize - 8) {
        uint8_t header[16];
        if (!readAt(offset, header, 8)) return false;
        uint64_t size = bigEndian(header, 4);
        const uint32_t type = static_cast<uint32_t>(bigEndian(header + 4, 4));
        uint64_t headerSize = 8;
        if (size == 1) {
            if (fileSize < 16 || offset > fileSize - 16 || !readAt(offset + 8, header + 8, 8)) return true;
            size = bigEndian(header + 8, 8);
            headerSize = 16;
        } else if (size == 0) {
            size = fileSize - offset;
        }
        if (size < headerSize || size > fileSize - offset) return true;
        const uint64_t payload = size - headerSize;
        if (type == 'kvfd' && payload > 0) {
            if (payload > kKVFMaxBoxSize) {
                ALOGW("region metadata box of %llu bytes ignored", (unsigned long long)size);
            } else if (total + payload > kKVFMaxTotalSize) {
                if (!overBudget) {
                    ALOGW("region metadata boxes beyond %zu bytes ignored", kKVFMaxTotalSize);
                    overBudget = true;
                }
            } else {
                total += payload;
                if (!visit(offset + headerSize, static_cast<size_t>(payload))) return true;
            }
        }
        offset += size;
    }
    return true;
}

// The 'kvfd' boxes of fileSize bytes read with readAt; null when they hold no entry.
template <typename ReadAt>
std::unique_ptr<KVFDATA> readBoxes(uint64_t fileSize, ReadAt readAt) {
    // The boxes' sizes first, so that their bytes take one allocation of their size.
    size_t total = 0;
    size_t boxes = 0;
    forEachBox(fileSize, readAt, [&](uint64_t, size_t payload) {
        total += payload;
        ++boxes;
        return true;
    });
    if (total == 0) return nullptr;

    std::unique_ptr<KVFDATA> data(new KVFDATA);
    data->mBytes.reserve(total);
    data->mBoxEnds.reserve(boxes);
    size_t entries = 0;
    const bool read = forEachBox(fileSize, readAt, [&](uint64_t offset, size_t payload) {
        const size_t at = data->mBytes.size();
        if (payload > data->mBytes.capacity() - at) return false;  // the data changed meanwhile
        data->mBytes.resize(at + payload);
        if (!readAt(offset, data->mBytes.data() + at, payload)) {
            data->mBytes.resize(at);
            return false;
        }
        android::ByteReader r(data->mBytes.data() + at, payload);
        KVFEntry entry;
        size_t found = 0;
        while (r.remaining() > 0 && nextEntry(&r, &entry)) ++found;
        if (r.remaining() > 0) {
            ALOGW("region metadata entry %zu is cut off", entries + found);
        }
        entries += found;
        data->mBoxEnds.push_back(static_cast<uint32_t>(at + payload));
        return true;
    });
    if (!read) {
        ALOGW("region metadata could not be read past %zu bytes", data->mBytes.size());
    }
    if (entries == 0) return nullptr;
    return data;
}

// The first entry of that name, in file order.
bool findEntry(const KVFDATA& data, const char* name, size_t nameLength, KVFEntry* found) {
    size_t boxStart = 0;
    for (const uint32_t boxEnd : data.mBoxEnds) {
        android::ByteReader r(data.mBytes.data() + boxStart, boxEnd - boxStart);
        boxStart = boxEnd;
        KVFEntry entry;
        while (r.remaining() > 0 && nextEntry(&r, &entry)) {
            if (entry.mNameLength == nameLength && memcmp(entry.mName, name, nameLength) == 0) {
                *found = entry;
                return true;
            }
        }
    }
    return false;
}

// Up to the first NUL: the text an entry holds.
size_t textLength(const KVFEntry& entry) {
    return strnlen(reinterpret_cast<const char*>(entry.mData), entry.mDataLength);
}

char* copyString(const uint8_t* bytes, size_t size) {
    char* copy = new char[size + 1];
    memcpy(copy, bytes, size);
    copy[size] = '\0';
    return copy;
}

}  // namespace

extern "C" void* checkKVFInFP(FILE* stream) {
    if (stream == nullptr || fseeko(stream, 0, SEEK_END) != 0) return nullptr;
    const off_t fileSize = ftello(stream);
    if (fileSize < 8) return nullptr;
    return readBoxes(static_cast<uint64_t>(fileSize),
                     [stream](uint64_t offset, void* bytes, size_t size) {
                         return readAt(stream, static_cast<off_t>(offset), bytes, size);
                     })
            .release();
}

bool KVFReadEntryText(android::DataSource* source, const char* name, std::string* text) {
    off64_t size;
    if (source == nullptr || name == nullptr || source->getSize(&size) != android::OK || size < 8) return false;
    const std::unique_ptr<KVFDATA> data =
            readBoxes(static_cast<uint64_t>(size), [source](uint64_t offset, void* bytes, size_t length) {
                return source->readAt(static_cast<off64_t>(offset), bytes, length) == static_cast<ssize_t>(length);
            });
    KVFEntry entry;
    if (data == nullptr || !findEntry(*data, name, strlen(name), &entry)) return false;
    text->assign(reinterpret_cast<const char*>(entry.mData), textLength(entry));
    return true;
}

extern "C" void* extractKVFDataFromFilebyName(void* handle, const char* name, int nameLength) {
    if (handle == nullptr || name == nullptr || nameLength < 0) return nullptr;
    KVFEntry entry;
    if (!findEntry(*static_cast<const KVFDATA*>(handle), name, static_cast<size_t>(nameLength), &entry)) {
        return nullptr;
    }
    const size_t length = textLength(entry);
    std::unique_ptr<KVFDATA_UNIT> unit(new KVFDATA_UNIT{});
    std::unique_ptr<char[]> unitName(copyString(entry.mName, entry.mNameLength));
    unit->mData = copyString(entry.mData, length);
    unit->mName = unitName.release();
    unit->mNameLength = entry.mNameLength;
    unit->mDataLength = static_cast<uint32_t>(length);
    return unit.release();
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
