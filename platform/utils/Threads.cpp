// Gets the calling thread's kernel id by a direct system call and sets nice values with
// setpriority, which on Linux accepts a thread id under PRIO_PROCESS.
#define LOG_TAG "Threads"
#include <utils/Threads.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <log/log.h>

namespace android {

pid_t androidGetTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int androidSetThreadPriority(pid_t tid, int prio) {
    if (tid == 0) tid = androidGetTid();
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), prio) == 0) return 0;
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == EPERM || err == EACCES) {
        static std::atomic<bool> sWarned(false);
        // exchange lets exactly one thread see false, so concurrent refusals log one message.
        if (!sWarned.exchange(true)) {
            ALOGI("thread priority %d not allowed here (%s); running at the default priority", prio,
                  strerror(err));
        }
        return 0;
    }
    return -err;
}

}  // namespace android
