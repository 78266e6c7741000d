// Fence: a synchronisation point of a buffer. On the host every buffer is ready when handed over, so a
// fence is always signalled: wait() answers at once and descriptors are -1.
#pragma once

#include <utils/Errors.h>
#include <utils/RefBase.h>
#include <utils/Timers.h>

namespace android {

class Fence : public RefBase {
public:
    static const sp<Fence> NO_FENCE;
    static constexpr nsecs_t SIGNAL_TIME_INVALID = -1;
    static constexpr nsecs_t SIGNAL_TIME_PENDING = INT64_MAX;

    Fence() = default;
    // Takes a descriptor; the host never has real ones (-1).
    explicit Fence(int fenceFd) : mFenceFd(fenceFd) {}

    bool isValid() const { return mFenceFd != -1; }
    status_t wait(int timeoutMs) const {
        (void)timeoutMs;
        return OK;
    }
    status_t waitForever(const char* logname) const {
        (void)logname;
        return OK;
    }
    int dup() const { return -1; }
    nsecs_t getSignalTime() const { return 0; }

protected:
    ~Fence() override = default;

private:
    int mFenceFd = -1;
};

}  // namespace android
