// libFuzzer target: the region-metadata reader over an arbitrary stream, and the region timeline over
// every text it finds (built by scripts/fuzz).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <media/DataSource.h>
#include <media/RegionTimeMap.h>
#include <vendor/KVF.h>

using namespace android;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> copy(data, data + size);
    FILE* stream = fmemopen(copy.data(), copy.size(), "r");
    if (stream == nullptr) return 0;
    if (void* handle = checkKVFInFP(stream)) {
        for (const char* name : {"Super_SlowMotion_Data", "SlowMotion_Data", ""}) {
            void* unit = extractKVFDataFromFilebyName(handle, name, static_cast<int>(strlen(name)));
            if (unit == nullptr) continue;
            const char* text = static_cast<KVFDATA_UNIT*>(unit)->mData;
            for (int32_t mode : {0, 1, 3}) {
                const RegionTimeMap map(mode == 0 ? "DEFAULT" : text, mode, text);
                for (int64_t t = -1000000; t < 10000000; t += 333333) {
                    int64_t audioUs;
                    map.toPlayTimeUs(t);
                    map.toAudioPlayTimeUs(t, 23219, &audioUs);
                }
            }
            destroyKVFDATA_UNIT(unit);
        }
        destroyKVFDATA(handle);
    }
    fclose(stream);
    // The sources' own reading of the same bytes.
    sp<DataSource> source = new MemoryDataSource(data, size);
    std::string text;
    KVFReadEntryText(source.get(), "Super_SlowMotion_Data", &text);
    // The bytes as a region text of their own.
    copy.push_back(0);
    for (int32_t mode : {0, 1, 3}) {
        const char* bytes = reinterpret_cast<const char*>(copy.data());
        const RegionTimeMap map(bytes, mode, bytes);
        for (int64_t t = 0; t < 5000000; t += 250000) map.toPlayTimeUs(t);
    }
    return 0;
}
