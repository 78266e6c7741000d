// Implements the byte access that parsers stand on: big-endian integers are built from readAt,
// which each source supplies from memory or from a window of a file descriptor. A FileSource
// settles its window once in init and reads nothing unless that succeeded. Its readAt does the
// real read first and then passes the result through an optional process-wide hook. The window
// does not change after construction and pread takes its own position, so concurrent reads share
// no cursor; only the hook needs a lock.
#define LOG_TAG "DataSource"
#include <media/DataSource.h>
#include <media/FileSource.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <log/log.h>

namespace android {

namespace {

std::mutex gReadHookLock;
// Lets readAt skip the mutex while no hook is set; gReadHook itself is only touched under
// gReadHookLock.
std::atomic<bool> gReadHookSet{false};
FileSource::ReadHook gReadHook;

// Exactly size big-endian bytes at offset.
bool readBigEndian(DataSource* source, off64_t offset, size_t size, uint64_t* x) {
    uint8_t b[8];
    // A short count and a negative error both fail here, before *x is written. size must not
    // exceed the 8 bytes of b.
    if (source->readAt(offset, b, size) != static_cast<ssize_t>(size)) return false;
    *x = 0;
    for (size_t i = 0; i < size; ++i) *x = (*x << 8) | b[i];
    return true;
}

}  // namespace

bool DataSource::getUInt16(off64_t offset, uint16_t* x) {
    uint64_t v;
    if (!readBigEndian(this, offset, 2, &v)) return false;
    *x = static_cast<uint16_t>(v);
    return true;
}

bool DataSource::getUInt24(off64_t offset, uint32_t* x) {
    uint64_t v;
    if (!readBigEndian(this, offset, 3, &v)) return false;
    *x = static_cast<uint32_t>(v);
    return true;
}

bool DataSource::getUInt32(off64_t offset, uint32_t* x) {
    uint64_t v;
    if (!readBigEndian(this, offset, 4, &v)) return false;
    *x = static_cast<uint32_t>(v);
    return true;
}

bool DataSource::getUInt64(off64_t offset, uint64_t* x) {
    return readBigEndian(this, offset, 8, x);
}

MemoryDataSource::MemoryDataSource(const void* data, size_t size)
    : mBytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

ssize_t MemoryDataSource::readAt(off64_t offset, void* data, size_t size) {
    if (offset < 0) return BAD_VALUE;
    if (static_cast<uint64_t>(offset) >= mBytes.size()) return 0;
    const size_t n = std::min(size, mBytes.size() - static_cast<size_t>(offset));
    if (n > 0) memcpy(data, mBytes.data() + offset, n);  // an empty read may come with no buffer
    return static_cast<ssize_t>(n);
}

status_t MemoryDataSource::getSize(off64_t* size) {
    *size = static_cast<off64_t>(mBytes.size());
    return OK;
}

FileSource::FileSource(int fd, int64_t offset, int64_t length) : mFd(fd) {
    init(offset, length);
}

FileSource::FileSource(const char* path) : mFd(open(path, O_RDONLY | O_CLOEXEC)) {
    if (mFd < 0) ALOGE("cannot open %s: %s", path, strerror(errno));
    init(0, -1);
}

void FileSource::init(int64_t offset, int64_t length) {
    struct stat st;
    if (mFd < 0 || offset < 0 || fstat(mFd, &st) != 0) return;
    const int64_t fileSize = S_ISREG(st.st_mode) ? st.st_size : -1;
    if (fileSize >= 0) {
        // A start past the end gives an empty but valid window. With a 1000-byte file and offset
        // 900, a length of 500 or -1 becomes 100.
        const int64_t available = offset < fileSize ? fileSize - offset : 0;
        length = (length < 0 || length > available) ? available : length;
    } else if (length < 0) {
        return;  // an unbounded stream that is not a regular file cannot be read at random
    }
    mOffset = offset;
    mLength = length;
    mInitCheck = OK;
}

FileSource::~FileSource() {
    if (mFd >= 0) close(mFd);
}

status_t FileSource::initCheck() const {
    return mInitCheck;
}

ssize_t FileSource::readAt(off64_t offset, void* data, size_t size) {
    const ssize_t result = readFromFile(offset, data, size);
    if (!gReadHookSet.load(std::memory_order_acquire)) return result;
    ReadHook hook;
    {
        // The hook is copied under the lock and called outside it, so a hook may itself read or
        // replace the hook without deadlock.
        std::lock_guard<std::mutex> l(gReadHookLock);
        hook = gReadHook;
    }
    return hook ? hook(offset, data, size, result) : result;
}

ssize_t FileSource::readFromFile(off64_t offset, void* data, size_t size) {
    if (mInitCheck != OK) return NO_INIT;
    if (offset < 0) return BAD_VALUE;
    if (offset >= mLength) return 0;
    size = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), mLength - offset));
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(mFd, static_cast<uint8_t*>(data) + done, size - done, mOffset + offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already read win over a later error: the caller gets the short count, and the
            // error shows only if a following read meets it again.
            return done > 0 ? static_cast<ssize_t>(done) : -errno;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void FileSource::SetReadHookForTest(ReadHook hook) {
    std::lock_guard<std::mutex> l(gReadHookLock);
    gReadHookSet.store(static_cast<bool>(hook), std::memory_order_release);
    gReadHook = std::move(hook);
}

status_t FileSource::getSize(off64_t* size) {
    if (mInitCheck != OK) return NO_INIT;
    *size = mLength;
    return OK;
}

}  // namespace android
