/*
 * Wraps a pthread condition variable and turns relative timeouts into absolute deadlines on the
 * monotonic clock, so wall-clock changes do not stretch or cut a wait. The caller holds the mutex
 * when it starts to wait and holds it again on return; since wakeups may be spurious, it must
 * recheck its condition.
 */
#include <utils/Condition.h>

#include <ctime>

namespace android {

Condition::Condition() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&mCond, &attr);
    pthread_condattr_destroy(&attr);
}

Condition::~Condition() { pthread_cond_destroy(&mCond); }

status_t Condition::wait(Mutex& mutex) { return -pthread_cond_wait(&mCond, &mutex.mMutex); }

status_t Condition::waitRelative(Mutex& mutex, nsecs_t reltime) {
    if (reltime < 0) reltime = 0;
    struct timespec ts;
    // Must be the clock set in the constructor, or the deadline would be meaningless.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t kBillion = 1000000000LL;
    int64_t ns = ts.tv_nsec + reltime % kBillion;
    int64_t sec = ts.tv_sec + reltime / kBillion;
    // With tv_nsec at 800000000 and reltime 1500000000, ns reaches 1300000000 and becomes
    // 300000000 with one more second carried.
    if (ns >= kBillion) {
        ns -= kBillion;
        sec++;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(ns);
    const int err = pthread_cond_timedwait(&mCond, &mutex.mMutex, &ts);
    return err == ETIMEDOUT ? TIMED_OUT : -err;
}

void Condition::signal() { pthread_cond_signal(&mCond); }
void Condition::broadcast() { pthread_cond_broadcast(&mCond); }

}  // namespace android
