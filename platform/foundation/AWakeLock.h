// AWakeLock: a counted wake lock. It has no effect on the host; tests read its state.
#pragma once

#include <atomic>
#include <mutex>

#include <utils/RefBase.h>

namespace android {

struct AWakeLock : public RefBase {
    AWakeLock();

    // +1; true.
    bool acquire();
    // -1 (not below 0); force drops the count to 0.
    void release(bool force = false);

    int32_t count() const;
    bool isHeld() const { return count() > 0; }

    // Wake locks held in the process right now, for tests.
    static int32_t HeldCount();

protected:
    ~AWakeLock() override;

private:
    mutable std::mutex mLock;
    int32_t mCount;
};

}  // namespace android
