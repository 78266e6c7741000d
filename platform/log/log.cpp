/*
 * Formats log lines and sends them to two independent destinations: the registered captures, and
 * standard error when the priority reaches the global minimum. The print entry point first asks
 * whether either destination wants the line, then formats it and passes it to emit. Captures
 * register themselves on construction and leave on destruction, and the lowest of their thresholds
 * is cached in an atomic so that unwanted lines are turned away without a lock.
 */
#include <log/log.h>
#include <log/log_capture.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace android {
namespace {

// A leading letter decides alone, so "warn" and "W" both mean WARN. Anything else is read as a
// number from 2 to 8: "5" gives WARN, while "1", "9" and unreadable text fall back to INFO.
int initialMinPriority() {
    const char* v = getenv("RAVLO_LOG_LEVEL");
    if (!v || !*v) return ANDROID_LOG_INFO;
    switch (v[0]) {
        case 'V': case 'v': return ANDROID_LOG_VERBOSE;
        case 'D': case 'd': return ANDROID_LOG_DEBUG;
        case 'I': case 'i': return ANDROID_LOG_INFO;
        case 'W': case 'w': return ANDROID_LOG_WARN;
        case 'E': case 'e': return ANDROID_LOG_ERROR;
        case 'F': case 'f': return ANDROID_LOG_FATAL;
        case 'S': case 's': return ANDROID_LOG_SILENT;
        default: break;
    }
    const int n = atoi(v);
    return n >= ANDROID_LOG_VERBOSE && n <= ANDROID_LOG_SILENT ? n : ANDROID_LOG_INFO;
}

// The environment is read once, at the first use, which also makes the threshold ready for code
// that logs during static initialization.
std::atomic<int>& minPriority() {
    static std::atomic<int> sMin(initialMinPriority());
    return sMin;
}

// Captures in force; the lowest threshold among them is kept for the fast check.
struct Captures {
    std::mutex lock;
    std::vector<ScopedLogCapture*> list;
    std::atomic<int> lowest{ANDROID_LOG_SILENT + 1};

    // Callers must hold lock. Captures at 3 and 5 give 3; with none the value is 9, above every
    // priority in the enum, so the quick check in emit fails for all of them.
    void recompute() {
        int low = ANDROID_LOG_SILENT + 1;
        for (ScopedLogCapture* c : list) low = std::min(low, c->minPrio());
        lowest.store(low);
    }
};

Captures& captures() {
    static Captures* c = new Captures();  // never destroyed: threads may log at exit
    return *c;
}

char levelLetter(int prio) {
    switch (prio) {
        case ANDROID_LOG_VERBOSE: return 'V';
        case ANDROID_LOG_DEBUG: return 'D';
        case ANDROID_LOG_INFO: return 'I';
        case ANDROID_LOG_WARN: return 'W';
        case ANDROID_LOG_ERROR: return 'E';
        case ANDROID_LOG_FATAL: return 'F';
        default: return '?';
    }
}

void emit(int prio, const char* tag, const char* msg) {
    if (!tag) tag = "";
    // Captures come before the print threshold, so they also receive lines that are not printed.
    // The lock is held during add, which keeps a capture from being destroyed while it is in use.
    if (prio >= captures().lowest.load(std::memory_order_relaxed)) {
        Captures& c = captures();
        std::lock_guard<std::mutex> l(c.lock);
        for (ScopedLogCapture* cap : c.list) {
            if (prio >= cap->minPrio()) cap->add(prio, tag, msg);
        }
    }
    if (prio < minPriority().load(std::memory_order_relaxed)) return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv;
    localtime_r(&ts.tv_sec, &tmv);
    char line[4096];
    int n = snprintf(line, sizeof(line), "%02d-%02d %02d:%02d:%02d.%03ld %5d %5d %c %s: %s\n", tmv.tm_mon + 1,
                     tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, ts.tv_nsec / 1000000L,
                     static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)), levelLetter(prio), tag,
                     msg);
    if (n < 0) return;
    // snprintf returns the length the full line would have had. For 5000 in this 4096-byte buffer,
    // n becomes 4095 and the last kept character, at index 4094, is replaced by the newline.
    if (static_cast<size_t>(n) >= sizeof(line)) {
        n = sizeof(line) - 1;
        line[n - 1] = '\n';
    }
    // One write per line keeps lines of concurrent threads whole.
    ssize_t ignored = write(STDERR_FILENO, line, static_cast<size_t>(n));
    (void)ignored;
}

}  // namespace

void setMinLogPriority(int prio) { minPriority().store(prio); }
int getMinLogPriority() { return minPriority().load(); }

ScopedLogCapture::ScopedLogCapture(int minPrio) : mMinPrio(minPrio) {
    Captures& c = captures();
    std::lock_guard<std::mutex> l(c.lock);
    c.list.push_back(this);
    c.recompute();
}

// Leaves the list under the lock that emit holds while delivering, so no add can reach this
// capture once the lock is released here.
ScopedLogCapture::~ScopedLogCapture() {
    Captures& c = captures();
    std::lock_guard<std::mutex> l(c.lock);
    c.list.erase(std::remove(c.list.begin(), c.list.end(), this), c.list.end());
    c.recompute();
}

void ScopedLogCapture::add(int prio, const char* tag, const char* message) {
    std::lock_guard<std::mutex> l(mLock);
    mLines.push_back(LogLine{prio, tag, message});
}

std::vector<LogLine> ScopedLogCapture::lines() const {
    std::lock_guard<std::mutex> l(mLock);
    return mLines;
}

// Counts matching lines, not occurrences: a line that holds the text twice adds 1. A null tag
// accepts lines of any tag.
size_t ScopedLogCapture::count(const std::string& text, const char* tag) const {
    std::lock_guard<std::mutex> l(mLock);
    size_t n = 0;
    for (const LogLine& line : mLines) {
        if (tag && line.tag != tag) continue;
        if (line.message.find(text) != std::string::npos) n++;
    }
    return n;
}

bool ScopedLogCapture::contains(const std::string& text, const char* tag) const { return count(text, tag) > 0; }

void ScopedLogCapture::clear() {
    std::lock_guard<std::mutex> l(mLock);
    mLines.clear();
}

}  // namespace android

// With the minimum at INFO (4) and a capture at VERBOSE (2), a DEBUG line (3) passes here and is
// captured but not printed.
bool __android_log_is_loggable_prio(int prio) {
    return prio >= android::minPriority().load(std::memory_order_relaxed) ||
           prio >= android::captures().lowest.load(std::memory_order_relaxed);
}

// Does no priority check of its own, since emit applies both thresholds. Messages are cut to 3071
// characters, and the result is 1 even when the line goes nowhere.
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    char msg[3072];
    vsnprintf(msg, sizeof(msg), fmt, ap);
    android::emit(prio, tag, msg);
    return 1;
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    // Returns before any formatting, so a line nobody wants costs little more than two atomic
    // loads.
    if (!__android_log_is_loggable_prio(prio)) return 0;
    va_list ap;
    va_start(ap, fmt);
    const int r = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}

// The caller's own message takes precedence over the condition text, which is used when fmt is
// null.
void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    char msg[3072];
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(msg, sizeof(msg), fmt, ap);
        va_end(ap);
    } else if (cond) {
        snprintf(msg, sizeof(msg), "Assertion failed: %s", cond);
    } else {
        snprintf(msg, sizeof(msg), "Unspecified assertion failed");
    }
    // Always printed, whatever the threshold.
    android::minPriority().store(ANDROID_LOG_VERBOSE);
    // A minimum of SILENT (8) would otherwise hold back this FATAL (7) line. It is written before
    // abort ends the process.
    android::emit(ANDROID_LOG_FATAL, tag, msg);
    abort();
}
