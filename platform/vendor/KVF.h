// The region-metadata library: named entries of a recording's extended container metadata.
//
// Our storage: one top-level box of type 'kvfd' anywhere in the file (we append it after the last
// box; MP4 readers skip unknown top-level boxes), holding entries
//   uint32 name length (big-endian), name bytes, uint32 data length (big-endian), data bytes,
// where the data of a region entry ("SlowMotion_Data", "Super_SlowMotion_Data") is NUL-terminated
// text. The reader walks the top-level boxes of the whole stream from byte 0 (whatever offset the data
// source was given), may move the stream position and never closes the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace android {
class DataSource;
}

extern "C" {

// One extracted entry. The region text pointer sits at byte offset 16, where callers read it.
struct KVFDATA_UNIT {
    uint32_t mNameLength;
    uint32_t mDataLength;  // bytes of mData before its terminating NUL
    char* mName;           // NUL-terminated copy of the name
    char* mData;           // NUL-terminated copy of the data; owned by the unit
};
static_assert(offsetof(KVFDATA_UNIT, mData) == 16, "callers read the text pointer at offset 16");

// A handle on the stream's entries, or NULL when it holds none.
void* checkKVFInFP(FILE* stream);
// The named entry as a new unit, or NULL when absent (or for a null handle or name).
void* extractKVFDataFromFilebyName(void* handle, const char* name, int nameLength);
// 0, or -1 for a null pointer.
int destroyKVFDATA_UNIT(void* unit);
int destroyKVFDATA(void* handle);

}  // extern "C"

// For the host's media sources, which read their file's region metadata themselves: the text of the
// named entry of the data (a 'kvfd' box among its top-level boxes, as checkKVFInFP finds it, within the
// same limits); false when the data holds none.
bool KVFReadEntryText(android::DataSource* source, const char* name, std::string* text);

// Entries are read from 'kvfd' boxes of at most this size each, and of at most kKVFMaxTotalSize together
// (boxes past it are ignored). A handle holds the bytes read and a word per box; a unit, copies of its
// name and text.
constexpr size_t kKVFMaxBoxSize = 4 * 1024 * 1024;
constexpr size_t kKVFMaxTotalSize = 4 * 1024 * 1024;
