// ALooper: one named thread that delivers timed messages to its handlers.
//
// Messages run in due-time order, first posted first among equal due times; a delay <= 0 is due at
// once. A message whose handler is gone or was unregistered is dropped (logged at verbose level); so is
// everything still queued when the looper stops. stop() from another thread joins the thread after the
// running message; from the looper's own thread it only asks the thread to end and returns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace android {

struct AHandler;
struct AMessage;
struct AReplyToken;

struct ALooper : public RefBase {
    typedef int32_t event_id;
    typedef int32_t handler_id;

    enum { PRIORITY_DEFAULT = 0 };

    ALooper();

    void setName(const char* name);
    const char* getName() const;

    // Answers the handler's id (> 0). Registering a handler that is registered already is fatal.
    handler_id registerHandler(const sp<AHandler>& handler);
    void unregisterHandler(handler_id handlerID);

    // canCallJava is ignored; priority is the nice value of the thread.
    status_t start(bool runOnCallingThread = false, bool canCallJava = false, int32_t priority = PRIORITY_DEFAULT);
    status_t stop();

    // The monotonic clock in microseconds (or the test time, when a test has set one).
    static int64_t GetNowUs();
    // Test seam: GetNowUs answers this time until cleared. Loopers keep scheduling on the real clock.
    static void SetNowUsForTest(int64_t nowUs);
    static void ClearNowUsForTest();

    // True on this looper's own thread.
    bool isCurrentThread() const;

protected:
    ~ALooper() override;

private:
    friend struct AMessage;
    friend struct AReplyToken;
    struct State;

    status_t post(const sp<AMessage>& msg, int64_t delayUs);
    void addPendingReply(const sp<AReplyToken>& token);
    void removePendingReply(const sp<AReplyToken>& token);
    void joinThread();

    std::shared_ptr<State> mState;

    ALooper(const ALooper&) = delete;
    ALooper& operator=(const ALooper&) = delete;
};

}  // namespace android
