// Scans a file's top-level boxes for those of type 'kvfd' and collects their name and text entries
// in memory. checkKVFInFP builds the collection and returns it as an opaque handle;
// extractKVFDataFromFilebyName then looks up one name and returns a separately allocated copy. The
// caller releases each copy with destroyKVFDATA_UNIT and the handle with destroyKVFDATA. Copies do
// not depend on the handle, so the two can be released in either order.
#define LOG_TAG "KVF"
#include <vendor/KVF.h>

#include <sys/types.h>

#include <cstring>
#include <string>
#include <vector>

#include <log/log.h>
#include <media/ByteReader.h>

namespace {

struct KVFEntry {
    std::string mName;
    std::string mData;
};

struct KVFDATA {
    std::vector<KVFEntry> mEntries;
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

void parseEntries(const std::vector<uint8_t>& payload, KVFDATA* data) {
    android::ByteReader r(payload.data(), payload.size());
    while (r.remaining() > 0) {
        uint32_t nameLength, dataLength;
        android::ByteReader name, value;
        // An entry is a name length, the name, a data length and the data. When one is cut off,
        // the entries already read are kept.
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
    // The NUL lies beyond the lengths stored in the unit, which count only the text.
    copy[s.size()] = '\0';
    return copy;
}

}  // namespace

extern "C" void* checkKVFInFP(FILE* stream) {
    if (stream == nullptr || fseeko(stream, 0, SEEK_END) != 0) return nullptr;
    const off_t fileSize = ftello(stream);
    // Too short for one box header; this also catches the -1 of a failed ftello.
    if (fileSize < 8) return nullptr;

    KVFDATA* data = new KVFDATA;
    off_t offset = 0;
    while (offset <= fileSize - 8) {
        uint8_t header[16];
        if (!readAt(stream, offset, header, 8)) break;
        uint64_t size = bigEndian(header, 4);
        const uint32_t type = static_cast<uint32_t>(bigEndian(header + 4, 4));
        uint64_t headerSize = 8;
        // A size field of 1 means the real size follows as 64 bits, making the header 16 bytes
        // long; 0 means the box runs to the end of the file.
        if (size == 1) {
            if (offset > fileSize - 16 || !readAt(stream, offset + 8, header + 8, 8)) break;
            size = bigEndian(header + 8, 8);
            headerSize = 16;
        } else if (size == 0) {
            size = static_cast<uint64_t>(fileSize - offset);
        }
        // A size below the header length would let the loop stall or step into the header, and one
        // past the end of the file cannot be read. Either ends the scan but keeps earlier entries.
        if (size < headerSize || size > static_cast<uint64_t>(fileSize - offset)) break;
        if (type == 'kvfd') {
            // Tested before the payload is allocated; an oversized box is skipped and the scan
            // goes on behind it.
            if (size - headerSize > kKVFMaxBoxSize) {
                ALOGW("region metadata box of %llu bytes ignored", (unsigned long long)size);
            } else {
                std::vector<uint8_t> payload(size - headerSize);
                if (!readAt(stream, offset + static_cast<off_t>(headerSize), payload.data(), payload.size())) break;
                parseEntries(payload, data);
            }
        }
        offset += static_cast<off_t>(size);
    }
    // A non-null handle therefore always holds at least one entry.
    if (data->mEntries.empty()) {
        delete data;
        return nullptr;
    }
    return data;
}

extern "C" void* extractKVFDataFromFilebyName(void* handle, const char* name, int nameLength) {
    if (handle == nullptr || name == nullptr || nameLength < 0) return nullptr;
    const KVFDATA* data = static_cast<const KVFDATA*>(handle);
    for (const KVFEntry& entry : data->mEntries) {
        // Lengths are compared first, so name needs no final NUL and a mere prefix does not match.
        // With duplicate names the first in file order wins.
        if (entry.mName.size() != static_cast<size_t>(nameLength) || memcmp(entry.mName.data(), name, nameLength) != 0) {
            continue;
        }
        KVFDATA_UNIT* unit = new KVFDATA_UNIT;
        unit->mNameLength = static_cast<uint32_t>(entry.mName.size());
        unit->mDataLength = static_cast<uint32_t>(entry.mData.size());
        unit->mName = copyString(entry.mName);
        unit->mData = copyString(entry.mData);
        return unit;
    }
    return nullptr;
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
