// AHandler: receives the messages addressed to it on the thread of the looper it is registered on.
#pragma once

#include <atomic>
#include <mutex>

#include <foundation/ALooper.h>
#include <utils/RefBase.h>

namespace android {

struct AMessage;

struct AHandler : public RefBase {
    AHandler() : mID(0) {}

    // 0 until registered.
    ALooper::handler_id id() const { return mID.load(std::memory_order_acquire); }
    wp<ALooper> looper() const {
        std::lock_guard<std::mutex> l(mLock);
        return mLooper;
    }
    // Null before registration, after unregistering, or once the looper is gone, since the handler
    // holds it only weakly.
    sp<ALooper> getLooper() const { return looper().promote(); }
    wp<AHandler> getHandler() const { return const_cast<AHandler*>(this); }

protected:
    virtual void onMessageReceived(const sp<AMessage>& msg) = 0;

private:
    friend struct AMessage;
    friend struct ALooper;

    void setID(ALooper::handler_id id, const wp<ALooper>& looper) {
        std::lock_guard<std::mutex> l(mLock);
        mLooper = looper;
        // Stored after mLooper, with release order, so a thread that reads this ID through id()
        // and then calls looper() cannot get the looper from before this call.
        mID.store(id, std::memory_order_release);
    }
    // Holds no lock during the callback, so onMessageReceived may itself call looper(), which
    // takes mLock.
    void deliverMessage(const sp<AMessage>& msg) { onMessageReceived(msg); }

    std::atomic<ALooper::handler_id> mID;
    mutable std::mutex mLock;
    wp<ALooper> mLooper;

    AHandler(const AHandler&) = delete;
    AHandler& operator=(const AHandler&) = delete;
};

}  // namespace android
