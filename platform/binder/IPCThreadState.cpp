/*
 * Answers with this process's own pid and uid, through one instance shared by all threads.
 */
#include <binder/IPCThreadState.h>

#include <unistd.h>

namespace android {

IPCThreadState* IPCThreadState::self() {
    static IPCThreadState sState;
    return &sState;
}

pid_t IPCThreadState::getCallingPid() const { return getpid(); }
uid_t IPCThreadState::getCallingUid() const { return getuid(); }

}  // namespace android
