// DataSource: random-access bytes of a media file. Safe to read from several threads at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

class DataSource : public RefBase {
public:
    virtual status_t initCheck() const = 0;
    // Reads up to size bytes at offset: the count read (short or 0 at the end), or a negative error.
    virtual ssize_t readAt(off64_t offset, void* data, size_t size) = 0;
    virtual status_t getSize(off64_t* size) = 0;

    // Exact reads of big-endian integers; false on a short read.
    bool getUInt16(off64_t offset, uint16_t* x);
    bool getUInt24(off64_t offset, uint32_t* x);
    bool getUInt32(off64_t offset, uint32_t* x);
    bool getUInt64(off64_t offset, uint64_t* x);

protected:
    DataSource() = default;
    ~DataSource() override = default;
};

// Bytes held in memory (tests and fuzzing).
class MemoryDataSource : public DataSource {
public:
    MemoryDataSource(const void* data, size_t size);
    explicit MemoryDataSource(std::vector<uint8_t> bytes) : mBytes(std::move(bytes)) {}

    status_t initCheck() const override { return OK; }
    ssize_t readAt(off64_t offset, void* data, size_t size) override;
    status_t getSize(off64_t* size) override;

private:
    const std::vector<uint8_t> mBytes;
};

}  // namespace android
