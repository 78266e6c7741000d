#define LOG_TAG "PixelStorage"
#include <gui/PixelStorage.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <log/log.h>
#include <utils/Timers.h>

#if defined(__SANITIZE_ADDRESS__)
#define RAVLO_STORAGE_ON_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAVLO_STORAGE_ON_HEAP 1
#endif
#endif

namespace android {

namespace {

constexpr size_t kAlignment = 64;
// Blocks this large come straight from the system and go straight back to it.
constexpr size_t kMappedFrom = 64 * 1024;
// A pooled block unused for this long is given back.
constexpr nsecs_t kIdleNs = 1000000000;
// The pool never keeps more than this.
constexpr size_t kMaxPooledBytes = 512u * 1024 * 1024;

size_t roundUp(size_t v, size_t to) { return (v + to - 1) / to * to; }

bool mapped(size_t size) {
#if defined(RAVLO_STORAGE_ON_HEAP)
    (void)size;
    return false;  // the sanitizer watches the bounds of heap blocks only
#else
    return size >= kMappedFrom;
#endif
}

uint8_t* systemAllocate(size_t size) {
    if (mapped(size)) {
        void* p = mmap(nullptr, roundUp(size, 4096), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    return static_cast<uint8_t*>(aligned_alloc(kAlignment, roundUp(size, kAlignment)));
}

void systemFree(uint8_t* data, size_t size) {
    if (mapped(size)) {
        munmap(data, roundUp(size, 4096));
    } else {
        free(data);
    }
}

struct Block {
    uint8_t* data;
    nsecs_t freedAt;
};

class Pool {
public:
    // A pooled block of exactly size, or null.
    uint8_t* take(size_t size) {
        std::lock_guard<std::mutex> l(mLock);
        ++mHandedOut;
        auto it = mFree.find(size);
        if (it == mFree.end() || it->second.empty()) {
            ++mFresh;
            return nullptr;
        }
        uint8_t* data = it->second.back().data;  // the most recently used: warmest in cache
        it->second.pop_back();
        mPooledBytes -= size;
        return data;
    }

    void give(uint8_t* data, size_t size) {
        std::vector<std::pair<uint8_t*, size_t>> drop;
        {
            std::lock_guard<std::mutex> l(mLock);
            const nsecs_t now = systemTime();
            mFree[size].push_back(Block{data, now});
            mPooledBytes += size;
            trim_l(now, &drop);
        }
        for (const auto& d : drop) systemFree(d.first, d.second);
    }

    void trimAll() {
        std::vector<std::pair<uint8_t*, size_t>> drop;
        {
            std::lock_guard<std::mutex> l(mLock);
            for (auto& entry : mFree) {
                for (const Block& b : entry.second) drop.emplace_back(b.data, entry.first);
            }
            mFree.clear();
            mPooledBytes = 0;
        }
        for (const auto& d : drop) systemFree(d.first, d.second);
    }

    size_t pooledBlocks() {
        std::lock_guard<std::mutex> l(mLock);
        size_t n = 0;
        for (const auto& entry : mFree) n += entry.second.size();
        return n;
    }

    size_t fresh() {
        std::lock_guard<std::mutex> l(mLock);
        return mFresh;
    }

    // Registry of the live storages by their first byte.
    std::mutex mRegistryLock;
    std::unordered_map<const void*, PixelStorage*> mLive;

private:
    void trim_l(nsecs_t now, std::vector<std::pair<uint8_t*, size_t>>* drop) {
        for (auto it = mFree.begin(); it != mFree.end();) {
            std::vector<Block>& blocks = it->second;
            // Oldest first: the front was freed longest ago.
            size_t idle = 0;
            while (idle < blocks.size() &&
                   (now - blocks[idle].freedAt > kIdleNs || mPooledBytes > kMaxPooledBytes)) {
                drop->emplace_back(blocks[idle].data, it->first);
                mPooledBytes -= it->first;
                ++idle;
            }
            blocks.erase(blocks.begin(), blocks.begin() + idle);
            it = blocks.empty() ? mFree.erase(it) : std::next(it);
        }
    }

    std::mutex mLock;
    std::map<size_t, std::vector<Block>> mFree;
    size_t mPooledBytes = 0;
    size_t mHandedOut = 0;
    size_t mFresh = 0;
};

Pool& pool() {
    static Pool* p = new Pool;  // lives as long as the process: storages may die during its exit
    return *p;
}

}  // namespace

PixelStorage::PixelStorage(uint8_t* data, size_t size) : mData(data), mSize(size) {}

sp<PixelStorage> PixelStorage::Allocate(size_t size, bool zeroed) {
    if (size == 0) size = 1;
    uint8_t* data = pool().take(size);
    const bool reused = data != nullptr;
    if (data == nullptr) data = systemAllocate(size);
    if (data == nullptr) {
        ALOGE("no memory for a picture of %zu bytes", size);
        return nullptr;
    }
    // Fresh mapped pages are zero already.
    if (zeroed && (reused || !mapped(size))) memset(data, 0, size);
    sp<PixelStorage> storage = new PixelStorage(data, size);
    Pool& p = pool();
    std::lock_guard<std::mutex> l(p.mRegistryLock);
    p.mLive[data] = storage.get();
    return storage;
}

PixelStorage::~PixelStorage() {
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> l(p.mRegistryLock);
        p.mLive.erase(mData);
    }
    p.give(mData, mSize);
}

sp<PixelStorage> PixelStorage::Find(const void* data) {
    if (data == nullptr) return nullptr;
    Pool& p = pool();
    std::lock_guard<std::mutex> l(p.mRegistryLock);
    auto it = p.mLive.find(data);
    if (it == p.mLive.end()) return nullptr;
    // Its destructor waits for the registry lock: the object is still there, and a dying one refuses.
    PixelStorage* storage = it->second;
    if (!storage->getWeakRefs()->attemptIncStrong(&p)) return nullptr;
    sp<PixelStorage> result = storage;
    storage->decStrong(&p);
    return result;
}

size_t PixelStorage::PooledBlockCountForTest() { return pool().pooledBlocks(); }

size_t PixelStorage::FreshAllocationCountForTest() { return pool().fresh(); }

void PixelStorage::TrimPoolForTest() { pool().trimAll(); }

}  // namespace android
