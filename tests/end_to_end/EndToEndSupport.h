// Helpers of the end-to-end suites: recordings on descriptors, recordings made in place from the
// fixtures, and a listener that keeps every event with a copy of its Parcel.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <foundation/ALooper.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "interface/RavloWrapperListener.h"
#include "support/MediaTestUtil.h"

namespace android {
namespace e2e {

// The shared recordings, and the ones of this folder.
inline std::string sharedFixture(const char* name) { return test::fixturePath(name); }
inline std::string ownFixture(const char* name) {
    return std::string(RAVLO_SOURCE_DIR) + "/tests/end_to_end/fixtures/" + name;
}

// A recording on an open descriptor: a file, or bytes in an unlinked temporary file.
class Recording {
public:
    static std::unique_ptr<Recording> file(const std::string& path) {
        std::unique_ptr<Recording> r(new Recording);
        r->mFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(r->mFd, 0) << path;
        r->mLength = r->mFd >= 0 ? lseek(r->mFd, 0, SEEK_END) : 0;
        if (r->mFd >= 0) {
            lseek(r->mFd, 0, SEEK_SET);
        }
        return r;
    }
    static std::unique_ptr<Recording> bytes(const std::vector<uint8_t>& data) {
        std::unique_ptr<Recording> r(new Recording);
        char path[] = "/tmp/ravlo-e2e-XXXXXX";
        r->mFd = mkstemp(path);
        EXPECT_GE(r->mFd, 0);
        unlink(path);
        EXPECT_EQ(static_cast<ssize_t>(data.size()), write(r->mFd, data.data(), data.size()));
        lseek(r->mFd, 0, SEEK_SET);
        r->mLength = static_cast<int64_t>(data.size());
        return r;
    }
    ~Recording() {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    int fd() const { return mFd; }
    int64_t length() const { return mLength; }

private:
    Recording() = default;
    int mFd = -1;
    int64_t mLength = 0;
};

// Threads of this process whose name is name (as far as the kernel keeps it: 15 characters).
inline int threadsNamed(const std::string& name) {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        n += line == name.substr(0, 15);
    }
    closedir(dir);
    return n;
}

// The file with a region-metadata box appended (one entry: name, NUL-terminated text).
inline std::vector<uint8_t> withRegionEntry(std::vector<uint8_t> file, const std::string& name,
                                            const std::string& text) {
    std::vector<uint8_t> box(8);
    auto u32 = [&box](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            box.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    u32(static_cast<uint32_t>(name.size()));
    box.insert(box.end(), name.begin(), name.end());
    u32(static_cast<uint32_t>(text.size() + 1));
    box.insert(box.end(), text.begin(), text.end());
    box.push_back(0);
    test::putU32(&box, 0, static_cast<uint32_t>(box.size()));
    box[4] = 'k', box[5] = 'v', box[6] = 'f', box[7] = 'd';
    file.insert(file.end(), box.begin(), box.end());
    return file;
}

// A Parcel's int32s and strings in order, as the reader of a report takes them.
struct ParcelReader {
    explicit ParcelReader(const Parcel& p) : parcel(p) { parcel.setDataPosition(0); }
    int32_t i32() { return parcel.readInt32(); }
    std::string str() {
        String16 s = parcel.readString16();
        return String8(s).c_str();
    }
    const Parcel& parcel;
};

// Keeps every listener event, with a copy of its Parcel and the time it arrived.
class EventLog : public RavloWrapperListener {
public:
    struct Event {
        int msg;
        int ext1;
        int ext2;
        std::shared_ptr<Parcel> parcel;  // null when the event had none
        int64_t timeUs;
    };

    // Called inside notify, after the event is recorded (the facade's lock is not held).
    std::function<void(const Event&)> onEvent;

    void notify(int msg, int ext1, int ext2, const Parcel* obj) override {
        Event e{msg, ext1, ext2, nullptr, ALooper::GetNowUs()};
        if (obj != nullptr) {
            e.parcel = std::make_shared<Parcel>();
            e.parcel->setData(obj->data(), obj->dataSize());
        }
        {
            std::lock_guard<std::mutex> l(mLock);
            mEvents.push_back(e);
            mCond.notify_all();
        }
        if (onEvent) {
            onEvent(e);
        }
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> l(mLock);
        return mEvents;
    }
    // The codes in order of arrival.
    std::vector<int> codes() {
        std::vector<int> out;
        for (const Event& e : events()) {
            out.push_back(e.msg);
        }
        return out;
    }
    // Waits until an event with msg (and ext1, unless -1) has arrived; a copy of the first such event.
    bool waitFor(int msg, Event* out = nullptr, int ext1 = -1, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> l(mLock);
        const bool found = mCond.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
            for (const Event& e : mEvents) {
                if (e.msg == msg && (ext1 == -1 || e.ext1 == ext1)) {
                    if (out != nullptr) {
                        *out = e;
                    }
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mLock);
        mEvents.clear();
    }
    // Waits until one of msgs has arrived.
    bool waitForAny(std::initializer_list<int> msgs, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> l(mLock);
        return mCond.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
            for (const Event& e : mEvents) {
                for (int m : msgs) {
                    if (e.msg == m) {
                        return true;
                    }
                }
            }
            return false;
        });
    }
    size_t count(int msg) {
        size_t n = 0;
        for (const Event& e : events()) {
            n += e.msg == msg;
        }
        return n;
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<Event> mEvents;
};

}  // namespace e2e
}  // namespace android
