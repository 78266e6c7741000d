// Thread priorities and ids.
#pragma once

#include <sys/types.h>

namespace android {

enum {
    ANDROID_PRIORITY_LOWEST = 19,
    ANDROID_PRIORITY_BACKGROUND = 10,
    ANDROID_PRIORITY_NORMAL = 0,
    ANDROID_PRIORITY_FOREGROUND = -2,
    ANDROID_PRIORITY_DISPLAY = -4,
    ANDROID_PRIORITY_URGENT_DISPLAY = -8,
    ANDROID_PRIORITY_AUDIO = -16,
    ANDROID_PRIORITY_URGENT_AUDIO = -19,
    ANDROID_PRIORITY_HIGHEST = -20,
    ANDROID_PRIORITY_DEFAULT = ANDROID_PRIORITY_NORMAL,
};

// Sets the nice value of thread tid (0: the calling thread). Where the process may not raise its
// priority, logs that once and answers 0: priority is a wish on the host, never a failure.
int androidSetThreadPriority(pid_t tid, int prio);

// The kernel id of the calling thread.
pid_t androidGetTid();

}  // namespace android
