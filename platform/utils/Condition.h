// Condition variable timed on the monotonic clock.
#pragma once

#include <pthread.h>

#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/Timers.h>

namespace android {

class Condition {
public:
    Condition();
    ~Condition();

    status_t wait(Mutex& mutex);
    // Waits at most reltime ns; OK when signalled, TIMED_OUT otherwise.
    status_t waitRelative(Mutex& mutex, nsecs_t reltime);
    void signal();
    void broadcast();

private:
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    pthread_cond_t mCond;
};

}  // namespace android
