// Counts acquires per object under its mutex, and moves a process-wide atomic total only when an
// object's count leaves zero or comes back to it.
#define LOG_TAG "AWakeLock"
#include <foundation/AWakeLock.h>

#include <log/log.h>

namespace android {

static std::atomic<int32_t> gHeld(0);

AWakeLock::AWakeLock() : mCount(0) {}

AWakeLock::~AWakeLock() { release(true); }

bool AWakeLock::acquire() {
    std::lock_guard<std::mutex> l(mLock);
    if (mCount++ == 0) {
        gHeld.fetch_add(1);
        ALOGV("wake lock %p acquired", this);
    }
    return true;
}

void AWakeLock::release(bool force) {
    std::lock_guard<std::mutex> l(mLock);
    // Without this exit a forced release of a lock not held would still take one from gHeld.
    if (mCount == 0) return;
    mCount = force ? 0 : mCount - 1;
    if (mCount == 0) {
        gHeld.fetch_sub(1);
        ALOGV("wake lock %p released", this);
    }
}

int32_t AWakeLock::count() const {
    std::lock_guard<std::mutex> l(mLock);
    return mCount;
}

int32_t AWakeLock::HeldCount() { return gHeld.load(); }

}  // namespace android
