// MediaMonitor: the platform's media usage monitor, as a recording fake. Each monitor keeps the last
// media information and the newest kMaxRecords statuses it was told; the process keeps the newest
// kMaxRecords events of all monitors (so a test still reads what a monitor heard after its owner dropped
// it; neither grows with a long life of players). Calls are logged at debug level.
//
// Statuses the player sends: 1 first start, 2 pause, 3 resume, 4 reset or destruction.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include <foundation/AMessage.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

namespace android {

class MediaMonitor : public RefBase {
public:
    enum {
        STATUS_FIRST_START = 1,
        STATUS_PAUSE = 2,
        STATUS_RESUME = 3,
        STATUS_RESET = 4,
    };

    static constexpr size_t kMaxRecords = 4096;

    MediaMonitor();

    // Keeps a copy of info ("pid", "mime", "duration", "protocol", "recordType", "recordMode").
    void setMediaInfo(const sp<AMessage>& info);
    void updateStatus(int32_t status);

    // --- Observation.
    int32_t id() const { return mId; }
    sp<AMessage> getMediaInfo() const;     // null until set
    std::vector<int32_t> getStatuses() const;

    struct Event {
        int32_t monitorId;
        bool isInfo;            // setMediaInfo, else updateStatus
        int32_t status;
        sp<AMessage> info;
        int64_t timeUs;
    };
    static std::vector<Event> history();
    static void clearHistory();
    // The most recently made monitor while it lives, else null.
    static sp<MediaMonitor> lastInstance();

protected:
    ~MediaMonitor() override;
    // Recorded as the last instance only once held: a weak reference taken in the constructor would be
    // the only one until the creator's sp<>, and replacing it from another thread meanwhile deleted it.
    void onFirstRef() override;

private:
    const int32_t mId;
    mutable Mutex mLock;
    sp<AMessage> mInfo;
    std::deque<int32_t> mStatuses;
};

}  // namespace android
