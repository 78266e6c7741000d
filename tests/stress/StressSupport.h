// Helpers of the stress suites: the run's budget and seed, a census of the process's threads and
// descriptors, a log of the last calls, and a watchdog that turns a hang into a failure with the seed.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "support/Fixtures.h"

namespace android {
namespace stress {

inline std::string fixture(const std::string& name) { return test::fixturePath(name); }
inline std::string ownFixture(const std::string& name) {
    return std::string(RAVLO_SOURCE_DIR) + "/tests/stress/fixtures/" + name;
}

inline int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// How long a suite runs and from which seed. The test command runs the built-in short budget with a
// fixed seed; scripts/stress sets RAVLO_STRESS_SECONDS (and RAVLO_STRESS_SEED, else a random one).
struct Budget {
    int64_t wallMs;
    uint64_t seed;
    bool longRun;

    static Budget fromEnvironment(int64_t defaultWallMs, uint64_t defaultSeed) {
        Budget b{defaultWallMs, defaultSeed, false};
        if (const char* s = getenv("RAVLO_STRESS_SECONDS")) {
            b.wallMs = static_cast<int64_t>(atof(s) * 1000);
            b.longRun = true;
            b.seed = std::random_device()();
        }
        if (const char* s = getenv("RAVLO_STRESS_SEED")) {
            b.seed = strtoull(s, nullptr, 0);
        }
        return b;
    }
};

// A random source with the few draws the drivers need.
class Rng {
public:
    explicit Rng(uint64_t seed) : mEngine(seed) {}
    // Uniform in [lo, hi].
    int64_t range(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(mEngine); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(mEngine) < p; }
    template <typename T>
    const T& pick(const std::vector<T>& v) {
        return v[static_cast<size_t>(range(0, static_cast<int64_t>(v.size()) - 1))];
    }

private:
    std::mt19937_64 mEngine;
};

// The threads and open descriptors of this process.
struct Census {
    std::map<std::string, int> threads;  // by name
    std::map<int, std::string> fds;      // by number: what it points at

    int threadCount() const {
        int n = 0;
        for (const auto& t : threads) {
            n += t.second;
        }
        return n;
    }

    static Census take() {
        Census c;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (dirent* e = readdir(dir)) {
                if (e->d_name[0] == '.') {
                    continue;
                }
                std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
                std::string name;
                std::getline(comm, name);
                ++c.threads[name];
            }
            closedir(dir);
        }
        if (DIR* dir = opendir("/proc/self/fd")) {
            const int own = dirfd(dir);
            while (dirent* e = readdir(dir)) {
                if (e->d_name[0] == '.' || atoi(e->d_name) == own) {
                    continue;
                }
                char target[512] = {};
                const std::string link = std::string("/proc/self/fd/") + e->d_name;
                const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
                c.fds[atoi(e->d_name)] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
            }
            closedir(dir);
        }
        return c;
    }

    // What this census has beyond base, empty when nothing.
    std::string extraOver(const Census& base) const {
        std::string out;
        for (const auto& t : threads) {
            auto it = base.threads.find(t.first);
            const int before = it == base.threads.end() ? 0 : it->second;
            if (t.second > before) {
                out += "thread \"" + t.first + "\" x" + std::to_string(t.second - before) + "; ";
            }
        }
        for (const auto& f : fds) {
            auto it = base.fds.find(f.first);
            if (it == base.fds.end() || it->second != f.second) {
                out += "fd " + std::to_string(f.first) + " -> " + f.second + "; ";
            }
        }
        return out;
    }

    // Waits up to timeoutMs until the process has no thread and no descriptor beyond base (threads end
    // a little after the objects that own them); "" then, else what is left over.
    static std::string waitForBase(const Census& base, int64_t timeoutMs) {
        const int64_t deadline = nowMs() + timeoutMs;
        for (;;) {
            const std::string extra = take().extraOver(base);
            if (extra.empty() || nowMs() > deadline) {
                return extra;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

// The last lines of a run, from every thread, for the report of a failure.
class CallLog {
public:
    explicit CallLog(size_t keep = 200) : mKeep(keep) {}
    void add(const std::string& line) {
        std::lock_guard<std::mutex> l(mLock);
        mLines.push_back(line);
        if (mLines.size() > mKeep) {
            mLines.pop_front();
        }
    }
    std::string tail() const {
        std::lock_guard<std::mutex> l(mLock);
        std::string out;
        for (const std::string& line : mLines) {
            out += "  " + line + "\n";
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mLock);
        mLines.clear();
    }

private:
    const size_t mKeep;
    mutable std::mutex mLock;
    std::deque<std::string> mLines;
};

// Watches steps that must end in bounded time. A step still running after its limit prints what hung,
// the seed and the last calls, then aborts the process: a hang fails the suite instead of stalling it.
class Watchdog {
public:
    // describe() gives the seed and the last calls.
    explicit Watchdog(std::function<std::string()> describe) : mDescribe(std::move(describe)) {
        mThread = std::thread([this] { watch(); });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> l(mLock);
            mStop = true;
        }
        mCond.notify_all();
        mThread.join();
    }

    // A step in flight for its scope.
    class Step {
    public:
        Step(Watchdog& dog, std::string what, int64_t limitMs) : mDog(dog) { mId = dog.begin(std::move(what), limitMs); }
        ~Step() { mDog.end(mId); }
        Step(const Step&) = delete;
        Step& operator=(const Step&) = delete;

    private:
        Watchdog& mDog;
        uint64_t mId;
    };

private:
    struct Entry {
        std::string what;
        int64_t deadlineMs;
    };

    uint64_t begin(std::string what, int64_t limitMs) {
        std::lock_guard<std::mutex> l(mLock);
        const uint64_t id = ++mNextId;
        mSteps[id] = Entry{std::move(what), nowMs() + limitMs};
        return id;
    }
    void end(uint64_t id) {
        std::lock_guard<std::mutex> l(mLock);
        mSteps.erase(id);
    }
    void watch() {
        std::unique_lock<std::mutex> l(mLock);
        while (!mStop) {
            mCond.wait_for(l, std::chrono::milliseconds(100));
            const int64_t now = nowMs();
            for (const auto& s : mSteps) {
                if (now > s.second.deadlineMs) {
                    const std::string what = s.second.what;
                    l.unlock();
                    fprintf(stderr, "\nWATCHDOG: hung in %s\n%s\n", what.c_str(), mDescribe().c_str());
                    fflush(stderr);
                    abort();
                }
            }
        }
    }

    const std::function<std::string()> mDescribe;
    std::mutex mLock;
    std::condition_variable mCond;
    bool mStop = false;
    uint64_t mNextId = 0;
    std::map<uint64_t, Entry> mSteps;
    std::thread mThread;
};

// The name of the calling thread.
inline std::string threadName() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace stress
}  // namespace android
