// Test double of a renderer's side of the generator protocol: collects generator notifications ('ogNt')
// on a looper of its own and lets a test wait for them.
#pragma once

#include <cstdint>
#include <vector>

#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

namespace android {

struct NotificationListener : public AHandler {
    enum { kWhatOutputGeneratorNotify = 'ogNt' };

    static sp<NotificationListener> Create() {
        sp<NotificationListener> listener = new NotificationListener;
        listener->mLooper = new ALooper;
        listener->mLooper->setName("ListenerLooper");
        listener->mLooper->start();
        listener->mLooper->registerHandler(listener);
        return listener;
    }

    void stop() {
        if (mLooper != nullptr) {
            mLooper->unregisterHandler(id());
            mLooper->stop();
            mLooper.clear();
        }
    }

    sp<AMessage> notifyMessage() { return new AMessage(kWhatOutputGeneratorNotify, this); }

    // The first notification with this "what" not yet taken, waiting up to timeoutUs; null on time-out.
    sp<AMessage> waitFor(int32_t what, int64_t timeoutUs = 3000000) {
        Mutex::Autolock autoLock(mLock);
        const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
        for (;;) {
            for (auto it = mPending.begin(); it != mPending.end(); ++it) {
                int32_t w;
                if ((*it)->findInt32("what", &w) && w == what) {
                    sp<AMessage> msg = *it;
                    mPending.erase(it);
                    return msg;
                }
            }
            const int64_t leftUs = deadlineUs - ALooper::GetNowUs();
            if (leftUs <= 0) {
                return nullptr;
            }
            mCondition.waitRelative(mLock, leftUs * 1000);
        }
    }

    // Every notification received so far (taken or not), in arrival order, as "what" values.
    std::vector<int32_t> history() {
        Mutex::Autolock autoLock(mLock);
        return mHistory;
    }

    size_t count(int32_t what) {
        Mutex::Autolock autoLock(mLock);
        size_t n = 0;
        for (int32_t w : mHistory) n += (w == what);
        return n;
    }

    void clear() {
        Mutex::Autolock autoLock(mLock);
        mPending.clear();
        mHistory.clear();
    }

protected:
    NotificationListener() = default;
    ~NotificationListener() override = default;

    void onMessageReceived(const sp<AMessage>& msg) override {
        int32_t what = -1;
        msg->findInt32("what", &what);
        Mutex::Autolock autoLock(mLock);
        mPending.push_back(msg);
        mHistory.push_back(what);
        mCondition.broadcast();
    }

private:
    sp<ALooper> mLooper;
    Mutex mLock;
    Condition mCondition;
    std::vector<sp<AMessage>> mPending;
    std::vector<int32_t> mHistory;
};

}  // namespace android
