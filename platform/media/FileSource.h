// FileSource: a DataSource over [offset, offset + length) of a file descriptor.
//
// Owns the descriptor and closes it once, when destroyed (also after a failed initCheck). Reads with
// pread, so the shared file offset of duplicated descriptors never matters. A negative length means
// "to the end of the file"; a length past the end is clamped.
#pragma once

#include <functional>

#include <media/DataSource.h>

namespace android {

class FileSource : public DataSource {
public:
    FileSource(int fd, int64_t offset, int64_t length);
    // Opens the file read-only.
    explicit FileSource(const char* path);

    // OK, or NO_INIT for a negative or unreadable descriptor or a negative offset.
    status_t initCheck() const override;
    ssize_t readAt(off64_t offset, void* data, size_t size) override;
    status_t getSize(off64_t* size) override;

    // Test seam (fault injection): when set, every read of every FileSource ends in the hook, with the
    // offset and buffer asked for and what the read gave; the hook may change the bytes and answers the
    // result (a negative error, a shorter count). An empty hook turns it off (the default).
    typedef std::function<ssize_t(off64_t offset, void* data, size_t size, ssize_t result)> ReadHook;
    static void SetReadHookForTest(ReadHook hook);

protected:
    ~FileSource() override;

private:
    int mFd;
    int64_t mOffset = 0;
    int64_t mLength = 0;
    status_t mInitCheck = NO_INIT;

    void init(int64_t offset, int64_t length);
    ssize_t readFromFile(off64_t offset, void* data, size_t size);
};

}  // namespace android
