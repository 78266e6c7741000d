// IPCThreadState: who is calling. On the host every call comes from this process.
#pragma once

#include <sys/types.h>

namespace android {

class IPCThreadState {
public:
    static IPCThreadState* self();

    pid_t getCallingPid() const;
    uid_t getCallingUid() const;

private:
    IPCThreadState() = default;
};

}  // namespace android
