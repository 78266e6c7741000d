// Test doubles of the offloaded audio path's neighbours, and helpers to wait on loopers.
//
// - ScriptedSource: an audio media source over a scripted list of access units (size, time or none)
//   with a final status; every byte is a function of its unit and offset, so any run of data can be told
//   apart from another. A gate makes reads answer WOULD_BLOCK.
// - NotificationTap: a handler on a looper of its own that records every message it gets (a renderer's
//   reports as the engine receives them, or a generator's notifications as a renderer does).
// - Barrier: tells when everything posted to a looper before has run; LooperGate holds a looper.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <foundation/ABuffer.h>
#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <media/IMediaSource.h>
#include <media/MetaData.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

#include "inputreader/InputReader.h"

namespace android {
namespace offloadtest {

constexpr int64_t kWaitUs = 5000000;  // generous: only a broken component waits this long

// Waits on cond under lock until pred holds or the time is up.
template <typename Pred>
bool waitUntil(Mutex& lock, Condition& cond, int64_t timeoutUs, Pred pred) {
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    while (!pred()) {
        const int64_t leftUs = deadlineUs - ALooper::GetNowUs();
        if (leftUs <= 0) return false;
        cond.waitRelative(lock, leftUs * 1000);
    }
    return true;
}

// Polls pred every millisecond until it holds or the time is up.
bool pollUntil(int64_t timeoutUs, const std::function<bool()>& pred);

// The byte at `offset` of scripted unit `unitIndex`.
uint8_t patternByte(size_t unitIndex, size_t offset);

struct ScriptedSource : public IMediaSource {
    struct Unit {
        size_t size;
        int64_t timeUs;  // -1: the unit carries no time
    };

    ScriptedSource(std::vector<Unit> units, status_t finalStatus);

    // Units of `size` bytes at n * periodUs.
    static std::vector<Unit> Uniform(size_t count, size_t size, int64_t periodUs);

    // The bytes of units [from, to) back to back.
    std::string bytes(size_t from, size_t to) const;
    const std::vector<Unit>& units() const { return mUnits; }

    // Closed: every read answers WOULD_BLOCK (a pending seek still applies).
    void setGate(bool open);
    size_t readCount() const;

    status_t start(MetaData* params = nullptr) override;
    status_t stop() override;
    sp<MetaData> getFormat() override;
    status_t read(MediaBuffer** buffer, const ReadOptions* options = nullptr) override;
    status_t setRegionData(const char* regionText, int32_t mode) override;
    status_t getSyncSampleTime(const ReadOptions* options, int64_t* syncTimeUs) override;

private:
    const std::vector<Unit> mUnits;
    const status_t mFinalStatus;
    mutable Mutex mLock;
    size_t mNext = 0;
    bool mGateOpen = true;
    size_t mReads = 0;
};

struct NotificationTap : public AHandler {
    NotificationTap();
    ~NotificationTap() override;

    // Every message received, in order.
    std::vector<sp<AMessage>> messages() const;
    // Those whose int32 "what" is `what`.
    std::vector<sp<AMessage>> withWhat(int32_t what) const;
    size_t count(int32_t what) const;
    // Waits until `n` messages with that "what" have come; the n-th, or null.
    sp<AMessage> waitFor(int32_t what, size_t n = 1, int64_t timeoutUs = kWaitUs);
    void clear();

    // The message to give a renderer as its notify message (engine code 16, "r-id" 0).
    sp<AMessage> engineNotify();

protected:
    void onMessageReceived(const sp<AMessage>& msg) override;

private:
    sp<ALooper> mLooper;
    mutable Mutex mLock;
    Condition mCond;
    std::vector<sp<AMessage>> mMessages;
};

struct Barrier : public AHandler {
    // Returns once every message posted to `looper` before the call has been handled.
    static void Sync(const sp<ALooper>& looper);

protected:
    void onMessageReceived(const sp<AMessage>& msg) override;
};

// Holds a looper's thread inside one message until released, so that messages queue up behind it.
struct LooperGate : public AHandler {
    static sp<LooperGate> Block(const sp<ALooper>& looper);
    void release();

protected:
    void onMessageReceived(const sp<AMessage>& msg) override;

private:
    sp<ALooper> mLooper;
    Mutex mLock;
    Condition mCond;
    bool mEntered = false;
    bool mOpen = false;
};

// The bytes of an ABuffer as a string.
inline std::string bufferBytes(const sp<ABuffer>& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->data()), buffer->size());
}

}  // namespace offloadtest

}  // namespace android
