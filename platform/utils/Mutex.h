// Non-recursive mutex and scoped lock.
#pragma once

#include <pthread.h>

#include <utils/Errors.h>

namespace android {

class Condition;

class Mutex {
public:
    Mutex() { pthread_mutex_init(&mMutex, nullptr); }
    // The name is accepted but not kept.
    explicit Mutex(const char*) : Mutex() {}
    ~Mutex() { pthread_mutex_destroy(&mMutex); }

    // pthread calls return a positive error number, negated here to fit status_t.
    status_t lock() { return -pthread_mutex_lock(&mMutex); }
    void unlock() { pthread_mutex_unlock(&mMutex); }
    // OK when taken, an error when another thread holds it.
    status_t tryLock() { return -pthread_mutex_trylock(&mMutex); }

    // Holds the mutex from construction to the end of the scope, early returns included. It keeps
    // only a reference, so the mutex must outlive it.
    class Autolock {
    public:
        explicit Autolock(Mutex& mutex) : mLock(mutex) { mLock.lock(); }
        explicit Autolock(Mutex* mutex) : mLock(*mutex) { mLock.lock(); }
        ~Autolock() { mLock.unlock(); }

    private:
        Autolock(const Autolock&) = delete;
        Autolock& operator=(const Autolock&) = delete;
        Mutex& mLock;
    };

private:
    // Condition hands the raw mMutex to the pthread wait calls, which release and retake it.
    friend class Condition;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    pthread_mutex_t mMutex;
};

typedef Mutex::Autolock AutoMutex;

}  // namespace android
