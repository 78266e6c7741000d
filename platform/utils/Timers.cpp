/*
 * Reads a system clock and folds its seconds and nanoseconds into one 64-bit count.
 */
#include <utils/Timers.h>

#include <ctime>

namespace android {

nsecs_t systemTime(int clock) {
    struct timespec ts;
    clock_gettime(clock == SYSTEM_TIME_REALTIME ? CLOCK_REALTIME : CLOCK_MONOTONIC, &ts);
    return static_cast<nsecs_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace android
