// Records what each monitor is told twice: in the monitor's own fields under mLock, and as an
// event in one process-wide history under that history's lock. The static methods read or clear
// the history, so they work without a live monitor.
#define LOG_TAG "MediaMonitor"

#include <monitor/MediaMonitor.h>

#include <atomic>
#include <mutex>

#include <foundation/ALooper.h>
#include <log/log.h>

namespace android {

namespace {

// The lock guards both the events and last. The weak pointer lets the history name a monitor
// without keeping it alive.
struct History {
    std::mutex lock;
    std::deque<MediaMonitor::Event> events;
    wp<MediaMonitor> last;
};

History& monitorHistory() {
    // Created at first use and never deleted, so it stays usable while other statics are being
    // destroyed at exit.
    static History* h = new History();
    return *h;
}

std::atomic<int32_t> gNextId(1);

// Called with the history's lock held.
void addEvent_l(MediaMonitor::Event event) {
    std::deque<MediaMonitor::Event>& events = monitorHistory().events;
    events.push_back(std::move(event));
    // One event goes in per call, so dropping one is enough to hold the limit: the 4097th pushes
    // out the first.
    if (events.size() > MediaMonitor::kMaxRecords) events.pop_front();
}

}  // namespace

MediaMonitor::MediaMonitor() : mId(gNextId.fetch_add(1)) { ALOGD("[%d] MediaMonitor", mId); }

void MediaMonitor::onFirstRef() {
    std::lock_guard<std::mutex> l(monitorHistory().lock);
    monitorHistory().last = this;
}

MediaMonitor::~MediaMonitor() { ALOGD("[%d] ~MediaMonitor", mId); }

void MediaMonitor::setMediaInfo(const sp<AMessage>& info) {
    // The copy keeps later changes to the caller's message out of the record. The monitor and the
    // event share this one copy; a null info is recorded as null.
    sp<AMessage> copy = info != nullptr ? info->dup() : nullptr;
    ALOGD("[%d] setMediaInfo %s", mId, copy != nullptr ? copy->debugString().c_str() : "null");
    {
        Mutex::Autolock l(mLock);
        mInfo = copy;
    }
    // mLock is already released here, so the two locks are never held together.
    std::lock_guard<std::mutex> l(monitorHistory().lock);
    addEvent_l({mId, true, 0, copy, ALooper::GetNowUs()});
}

void MediaMonitor::updateStatus(int32_t status) {
    ALOGD("[%d] updateStatus(%d)", mId, status);
    {
        Mutex::Autolock l(mLock);
        mStatuses.push_back(status);
        if (mStatuses.size() > kMaxRecords) mStatuses.pop_front();
    }
    std::lock_guard<std::mutex> l(monitorHistory().lock);
    addEvent_l({mId, false, status, nullptr, ALooper::GetNowUs()});
}

sp<AMessage> MediaMonitor::getMediaInfo() const {
    Mutex::Autolock l(mLock);
    return mInfo;
}

std::vector<int32_t> MediaMonitor::getStatuses() const {
    Mutex::Autolock l(mLock);
    return std::vector<int32_t>(mStatuses.begin(), mStatuses.end());
}

std::vector<MediaMonitor::Event> MediaMonitor::history() {
    std::lock_guard<std::mutex> l(monitorHistory().lock);
    const std::deque<Event>& events = monitorHistory().events;
    return std::vector<Event>(events.begin(), events.end());
}

void MediaMonitor::clearHistory() {
    std::lock_guard<std::mutex> l(monitorHistory().lock);
    // Leaves last and each monitor's own info and statuses as they were.
    monitorHistory().events.clear();
}

sp<MediaMonitor> MediaMonitor::lastInstance() {
    std::lock_guard<std::mutex> l(monitorHistory().lock);
    // Promotion gives null once the monitor's last strong reference is gone.
    return monitorHistory().last.promote();
}

}  // namespace android
