// Test seam of the log: capture lines, change the printed threshold.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace android {

// Lines below this priority are not printed on standard error.
void setMinLogPriority(int prio);
int getMinLogPriority();

struct LogLine {
    int prio;
    std::string tag;
    std::string message;
};

// Collects every line at or above minPrio while it lives; several may live at once.
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(int minPrio = 2 /* verbose */);
    ~ScopedLogCapture();

    std::vector<LogLine> lines() const;
    // True when some line's message contains text (and, when tag is given, has that tag).
    bool contains(const std::string& text, const char* tag = nullptr) const;
    size_t count(const std::string& text, const char* tag = nullptr) const;
    void clear();

    // Called by the log for every line.
    void add(int prio, const char* tag, const char* message);
    int minPrio() const { return mMinPrio; }

private:
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    const int mMinPrio;
    mutable std::mutex mLock;
    std::vector<LogLine> mLines;
};

}  // namespace android
