/*
 * Supplies predictable input, message recording and thread control for the offload tests. Reads
 * walk the source's unit list under one lock and fill buffers from a byte formula that also builds
 * the expected strings, so the two can be compared directly. Messages reach the tap on its own
 * looper thread, are stored under its mutex and are searched from the test thread. The barrier and
 * the gate both rely on a looper handling one message at a time: one waits for its message to be
 * answered, the other keeps its handler from returning.
 */
#include "OffloadTestSupport.h"

#include <unistd.h>

#include <cstring>

#include <media/MediaBuffer.h>


namespace android {
namespace offloadtest {

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep.
bool pollUntil(int64_t timeoutUs, const std::function<bool()>& pred) {
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    while (!pred()) {
        if (ALooper::GetNowUs() >= deadlineUs) return false;
        usleep(1000);
    }
    return true;
}

// The sum is cut to its low eight bits: unit 2, offset 3 gives 62 + 21 + 1 = 84. The pattern
// repeats every 256 offsets, and units 256 apart hold the same bytes.
uint8_t patternByte(size_t unitIndex, size_t offset) {
    return static_cast<uint8_t>(unitIndex * 31 + offset * 7 + 1);
}

// ---------------------------------------------------------------------------------------------------
// ScriptedSource

ScriptedSource::ScriptedSource(std::vector<Unit> units, status_t finalStatus)
    : mUnits(std::move(units)), mFinalStatus(finalStatus) {}

std::vector<ScriptedSource::Unit> ScriptedSource::Uniform(size_t count, size_t size, int64_t periodUs) {
    std::vector<Unit> units;
    for (size_t i = 0; i < count; ++i) units.push_back({size, static_cast<int64_t>(i) * periodUs});
    return units;
}

std::string ScriptedSource::bytes(size_t from, size_t to) const {
    std::string out;
    for (size_t i = from; i < to && i < mUnits.size(); ++i) {
        for (size_t j = 0; j < mUnits[i].size; ++j) out.push_back(static_cast<char>(patternByte(i, j)));
    }
    return out;
}

void ScriptedSource::setGate(bool open) {
    Mutex::Autolock l(mLock);
    mGateOpen = open;
}

size_t ScriptedSource::readCount() const {
    Mutex::Autolock l(mLock);
    return mReads;
}

status_t ScriptedSource::start(MetaData*) { return OK; }
status_t ScriptedSource::stop() { return OK; }

sp<MetaData> ScriptedSource::getFormat() {
    sp<MetaData> meta = new MetaData;
    meta->setCString(kKeyMIMEType, "audio/mp4a-latm");
    meta->setInt32(kKeySampleRate, 44100);
    meta->setInt32(kKeyChannelCount, 2);
    return meta;
}

status_t ScriptedSource::read(MediaBuffer** buffer, const ReadOptions* options) {
    *buffer = nullptr;
    Mutex::Autolock l(mLock);
    int64_t seekTimeUs;
    ReadOptions::SeekMode mode;
    if (options != nullptr && options->getSeekTo(&seekTimeUs, &mode)) {
        // Every unit is a sync sample; the first one at or after the time.
        mNext = mUnits.size();
        // With units at 0, 100000, 200000 and 300000 us, a seek to 250000 stops at index 3. If no
        // unit qualifies, mNext stays at the list's size and an open gate leads to the final
        // status.
        for (size_t i = 0; i < mUnits.size(); ++i) {
            if (mUnits[i].timeUs >= seekTimeUs) {
                mNext = i;
                break;
            }
        }
    }
    // The seek above has already moved mNext, so a caller refused here can retry without the seek
    // option. Refused reads are not counted.
    if (!mGateOpen) return WOULD_BLOCK;
    ++mReads;
    if (mNext >= mUnits.size()) return mFinalStatus;

    const Unit& unit = mUnits[mNext];
    MediaBuffer* out = new MediaBuffer(unit.size);
    uint8_t* data = static_cast<uint8_t*>(out->data());
    for (size_t j = 0; j < unit.size; ++j) data[j] = patternByte(mNext, j);
    out->set_range(0, unit.size);
    if (unit.timeUs >= 0) out->meta_data()->setInt64(kKeyTime, unit.timeUs);
    out->meta_data()->setInt32(kKeyIsSyncFrame, 1);
    ++mNext;
    *buffer = out;
    return OK;
}

status_t ScriptedSource::setRegionData(const char*, int32_t) { return OK; }

status_t ScriptedSource::getSyncSampleTime(const ReadOptions*, int64_t*) { return INVALID_OPERATION; }

// ---------------------------------------------------------------------------------------------------
// NotificationTap

NotificationTap::NotificationTap() : mLooper(new ALooper) {
    mLooper->setName("NotificationTap");
    mLooper->start();
}

NotificationTap::~NotificationTap() { mLooper->stop(); }

sp<AMessage> NotificationTap::engineNotify() {
    // In the constructor no sp holds the object yet, and a temporary one would delete it on
    // release, so registration happens here, once.
    if (id() == 0) mLooper->registerHandler(this);
    sp<AMessage> notify = new AMessage(16, this);
    notify->setInt32("r-id", 0);
    return notify;
}

void NotificationTap::onMessageReceived(const sp<AMessage>& msg) {
    Mutex::Autolock l(mLock);
    mMessages.push_back(msg);
    mCond.broadcast();
}

std::vector<sp<AMessage>> NotificationTap::messages() const {
    Mutex::Autolock l(mLock);
    return mMessages;
}

std::vector<sp<AMessage>> NotificationTap::withWhat(int32_t what) const {
    std::vector<sp<AMessage>> out;
    Mutex::Autolock l(mLock);
    for (const sp<AMessage>& m : mMessages) {
        int32_t w;
        if (m->findInt32("what", &w) && w == what) out.push_back(m);
    }
    return out;
}

size_t NotificationTap::count(int32_t what) const { return withWhat(what).size(); }

sp<AMessage> NotificationTap::waitFor(int32_t what, size_t n, int64_t timeoutUs) {
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    for (;;) {
        // withWhat takes mLock itself, so it must run before the lock below. A message landing in
        // between wakes nobody, so each wait is capped at 10 ms and the search repeated. n counts
        // from 1.
        std::vector<sp<AMessage>> found = withWhat(what);
        if (found.size() >= n) return found[n - 1];
        Mutex::Autolock l(mLock);
        const int64_t leftUs = deadlineUs - ALooper::GetNowUs();
        if (leftUs <= 0) return nullptr;
        mCond.waitRelative(mLock, std::min<int64_t>(leftUs, 10000) * 1000);
    }
}

void NotificationTap::clear() {
    Mutex::Autolock l(mLock);
    mMessages.clear();
}

// ---------------------------------------------------------------------------------------------------
// Barrier

void Barrier::Sync(const sp<ALooper>& looper) {
    // Must not run on the looper's own thread, which would then wait for a reply that only it can
    // send.
    sp<Barrier> barrier = new Barrier;
    looper->registerHandler(barrier);
    sp<AMessage> response;
    (new AMessage(0, barrier))->postAndAwaitResponse(&response);
    looper->unregisterHandler(barrier->id());
}

void Barrier::onMessageReceived(const sp<AMessage>& msg) {
    sp<AReplyToken> replyID;
    if (msg->senderAwaitsResponse(&replyID)) (new AMessage)->postReply(replyID);
}

// ---------------------------------------------------------------------------------------------------
// LooperGate

sp<LooperGate> LooperGate::Block(const sp<ALooper>& looper) {
    sp<LooperGate> gate = new LooperGate;
    gate->mLooper = looper;
    looper->registerHandler(gate);
    (new AMessage(0, gate))->post();
    Mutex::Autolock l(gate->mLock);
    // The handler may have run before this thread got the lock; mEntered remembers that, so the
    // wakeup cannot be lost.
    waitUntil(gate->mLock, gate->mCond, kWaitUs, [&] { return gate->mEntered; });
    return gate;
}

void LooperGate::release() {
    {
        Mutex::Autolock l(mLock);
        mOpen = true;
        mCond.broadcast();
    }
    mLooper->unregisterHandler(id());
}

void LooperGate::onMessageReceived(const sp<AMessage>&) {
    Mutex::Autolock l(mLock);
    mEntered = true;
    mCond.broadcast();
    // Waiting gives up mLock, which lets release() set mOpen. The time limit frees the looper if
    // release() never comes.
    waitUntil(mLock, mCond, kWaitUs, [&] { return mOpen; });
}

}  // namespace offloadtest
}  // namespace android
