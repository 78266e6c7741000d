// MetaData: typed values under four-character keys, describing a file, a track or one access unit.
//
// A find succeeds only for a value set with the same type; a miss answers false and leaves the out
// value untouched. Setting a key again replaces its value and type. Not synchronised: an object is
// filled by one thread and then handed on (getters of the extractors and sources return fresh copies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include <utils/RefBase.h>

namespace android {

// Keys. File level: 'dura', 'mime' and the vendor keys; track level: the rest but the buffer keys.
enum {
    kKeyMIMEType = 'mime',          // C string
    kKeyDuration = 'dura',          // int64 us (track, file and, per access unit, its own length)
    kKeyWidth = 'widt',             // int32
    kKeyHeight = 'heig',            // int32
    kKeyRotation = 'rotA',          // int32 degrees: 0, 90, 180, 270
    kKeySARWidth = 'sarW',          // int32, from 'pasp'
    kKeySARHeight = 'sarH',         // int32
    kKeyFrameRate = 'frmR',         // int32 frames per second
    kKeyFrameRateNum = 'frmN',      // int32: the frame rate as the fraction frmN / frmD (30000 / 1001)
    kKeyFrameRateDen = 'frmD',      // int32
    kKeyAvgSyncInterval = 'avgI',   // int64 us, mean spacing of the sync samples
    kKeySampleRate = 'srte',        // int32
    kKeyChannelCount = '#chn',      // int32
    kKeyChannelMask = 'chnm',       // int32 (never set by the MP4 parser)
    kKeyBitRate = 'brte',           // int32 bits per second
    kKeyAACProfile = 'aacp',        // int32 AAC audio object type
    kKeyEncoderDelay = 'encd',      // int32 samples
    kKeyEncoderPadding = 'encp',    // int32 samples
    kKeyEditDelayUs = 'edly',       // int64 us: how long the track's empty edits delay it (when > 0)
    kKeyMaxInputSize = 'inpS',      // int32 bytes: the largest access unit the source hands out
    kKeyAVCC = 'avcc',              // raw data: the avcC record
    kKeyHVCC = 'hvcc',              // raw data: the hvcC record
    kKeyAudioSpecificConfig = 'ascf',  // raw data: the AAC AudioSpecificConfig from 'esds'

    // Vendor file keys (from moov/udta).
    kKeyOrvaneRecording = 'smrd',   // int32; 1 marks the recording
    kKeyAudioRecordType = 'saut',   // int32
    kKeyRecordingMode = 'srmd',     // int32: 1 slow motion, 2 fast motion

    // Access-unit keys.
    kKeyTime = 'time',              // int64 us, presentation time
    kKeyIsSyncFrame = 'sync',       // int32 1 on sync samples
    kKeyValidSamples = 'valD',      // int32 (Vorbis only; never set by the MP4 parser)
};

// Value types.
enum {
    kTypeInt32 = 'in32',
    kTypeInt64 = 'in64',
    kTypeFloat = 'floa',
    kTypeCString = 'cstr',
    kTypePointer = 'ptr ',
};

class MetaData : public RefBase {
public:
    MetaData() = default;
    MetaData(const MetaData& from);

    void clear();
    // True when the key was present.
    bool remove(uint32_t key);
    bool hasData(uint32_t key) const;

    void setInt32(uint32_t key, int32_t value);
    void setInt64(uint32_t key, int64_t value);
    void setFloat(uint32_t key, float value);
    void setCString(uint32_t key, const char* value);
    void setPointer(uint32_t key, void* value);
    // Raw bytes of a caller-named type (an int type above, or a key such as 'avcc').
    void setData(uint32_t key, uint32_t type, const void* data, size_t size);

    bool findInt32(uint32_t key, int32_t* value) const;
    bool findInt64(uint32_t key, int64_t* value) const;
    bool findFloat(uint32_t key, float* value) const;
    // The string stays valid until the key is set again, removed or the object dies.
    bool findCString(uint32_t key, const char** value) const;
    bool findPointer(uint32_t key, void** value) const;
    bool findData(uint32_t key, uint32_t* type, const void** data, size_t* size) const;

    // One line per key at info level, under the caller's tag.
    void dumpToLog(const char* tag = "MetaData") const;

protected:
    ~MetaData() override = default;

private:
    struct Item {
        uint32_t mType = 0;
        std::vector<uint8_t> mBytes;
    };
    std::map<uint32_t, Item> mItems;

    const Item* find(uint32_t key, uint32_t type) const;
    MetaData& operator=(const MetaData&) = delete;
};

// 'abcd' as text, for logs.
struct FourCC {
    explicit FourCC(uint32_t v);
    const char* c_str() const { return mText; }
    char mText[5];
};

}  // namespace android
