/*
 * Plays back a scripted list of samples as a media source, and drives an input reader against it
 * on its own looper. Seeks, scripted errors, would-block answers and a gate that holds reads back
 * are all settled inside read, under the one lock that also guards the counters. Tests script the
 * source from their own thread, then wait on the condition that read signals. Each buffer carries
 * its sample's index in its first bytes, and the free helpers at the end turn delivered buffers
 * back into times, indices and runs.
 */
#include "ScriptedSource.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <foundation/AMessage.h>
#include <media/MediaBuffer.h>
#include <media/MetaData.h>

namespace android {
namespace test {

ScriptedSource::ScriptedSource(std::vector<Sample> samples) : mSamples(std::move(samples)) {}

// The first sample is a sync sample even when syncEvery is 0. Frames(121, 50000, 20) puts sync
// samples at indices 0, 20, 40 and so on, which is every 1000000 us.
std::vector<ScriptedSource::Sample> ScriptedSource::Frames(int count, int64_t periodUs, int syncEvery,
                                                           int64_t firstUs) {
    std::vector<Sample> samples;
    for (int i = 0; i < count; ++i) {
        Sample s;
        s.timeUs = firstUs + i * periodUs;
        s.sync = i == 0 || (syncEvery > 0 && i % syncEvery == 0);
        samples.push_back(s);
    }
    return samples;
}

std::vector<ScriptedSource::Sample> ScriptedSource::FramesWithSyncAt(int count, int64_t periodUs,
                                                                     std::vector<int64_t> syncTimes) {
    std::vector<Sample> samples = Frames(count, periodUs, 0);
    for (Sample& s : samples) {
        // Overwrites the flag Frames set, so the first sample too is a sync sample only if its
        // time is listed. Times must match exactly.
        s.sync = std::find(syncTimes.begin(), syncTimes.end(), s.timeUs) != syncTimes.end();
    }
    return samples;
}

void ScriptedSource::setCanReportSyncSamples(bool can) {
    std::lock_guard<std::mutex> l(mLock);
    mCanReportSync = can;
}

// Sets the number of answers still to come; a second call replaces what is left instead of adding
// to it.
void ScriptedSource::answerWouldBlock(int n) {
    std::lock_guard<std::mutex> l(mLock);
    mWouldBlock = n;
}

// The index counts read calls from 0 over the source's whole life, not samples: with 3, the fourth
// call fails, whatever position it has reached.
void ScriptedSource::failReadAt(int index, status_t err) {
    std::lock_guard<std::mutex> l(mLock);
    mFailAt = index;
    mFailWith = err;
}

void ScriptedSource::setGateClosed(bool closed) {
    std::lock_guard<std::mutex> l(mLock);
    mGateClosed = closed;
    mCondition.notify_all();
}

bool ScriptedSource::waitForReadAtGate(int64_t timeoutUs) {
    std::unique_lock<std::mutex> l(mLock);
    return mCondition.wait_for(l, std::chrono::microseconds(timeoutUs), [this] { return mAtGate; });
}

int ScriptedSource::readCount() const {
    std::lock_guard<std::mutex> l(mLock);
    return mReads;
}

// Reads are counted as they begin, so reaching n does not mean that the nth read has returned.
bool ScriptedSource::waitForReadCount(int n, int64_t timeoutUs) const {
    std::unique_lock<std::mutex> l(mLock);
    return mCondition.wait_for(l, std::chrono::microseconds(timeoutUs), [&] { return mReads >= n; });
}

int ScriptedSource::wouldBlockLeft() const {
    std::lock_guard<std::mutex> l(mLock);
    return mWouldBlock;
}

int ScriptedSource::readsAtLastWouldBlock() const {
    std::lock_guard<std::mutex> l(mLock);
    return mReadsAtLastWouldBlock;
}

int ScriptedSource::startCount() const {
    std::lock_guard<std::mutex> l(mLock);
    return mStarts;
}

int ScriptedSource::stopCount() const {
    std::lock_guard<std::mutex> l(mLock);
    return mStops;
}

int ScriptedSource::indexOfTime(int64_t timeUs) const {
    for (size_t i = 0; i < mSamples.size(); ++i) {
        if (mSamples[i].timeUs == timeUs) return static_cast<int>(i);
    }
    return -1;
}

// Only counts the call. The read position stays where it was, so a reader that starts the source
// again continues from there until it seeks.
status_t ScriptedSource::start(MetaData*) {
    std::lock_guard<std::mutex> l(mLock);
    ++mStarts;
    return OK;
}

status_t ScriptedSource::stop() {
    std::lock_guard<std::mutex> l(mLock);
    ++mStops;
    return OK;
}

sp<MetaData> ScriptedSource::getFormat() {
    sp<MetaData> meta = new MetaData;
    meta->setCString(kKeyMIMEType, "video/avc");
    return meta;
}

// Call with mLock held. Scans every sample, so the script need not be in time order; returns -1
// when no sync sample fits.
int ScriptedSource::resolve_l(int64_t timeUs, ReadOptions::SeekMode mode) const {
    int previous = -1;
    int next = -1;
    int first = -1;
    for (size_t i = 0; i < mSamples.size(); ++i) {
        const Sample& s = mSamples[i];
        if (!s.sync) continue;
        const int index = static_cast<int>(i);
        if (first < 0 || s.timeUs < mSamples[first].timeUs) first = index;
        if (s.timeUs <= timeUs && (previous < 0 || s.timeUs > mSamples[previous].timeUs)) previous = index;
        if (s.timeUs >= timeUs && (next < 0 || s.timeUs < mSamples[next].timeUs)) next = index;
    }
    switch (mode) {
        case ReadOptions::SEEK_NEXT_SYNC:
            return next;
        case ReadOptions::SEEK_CLOSEST_SYNC:
            if (previous < 0) return next;
            if (next < 0) return previous;
            // A tie takes the earlier one. With sync samples at 10000 and 20000, 15000 compares
            // 5000 <= 5000 and gives 10000, while 17000 compares 7000 <= 3000 and gives 20000.
            return timeUs - mSamples[previous].timeUs <= mSamples[next].timeUs - timeUs ? previous : next;
        default:
            // A target before every sync sample falls back to the earliest one, so this fails only
            // when the script has none.
            return previous >= 0 ? previous : first;
    }
}

status_t ScriptedSource::read(MediaBuffer** buffer, const ReadOptions* options) {
    *buffer = nullptr;
    std::unique_lock<std::mutex> l(mLock);
    // Counted before the gate and before any outcome is chosen, so failed and would-block reads
    // count as well.
    const int call = mReads++;
    mCondition.notify_all();
    if (mGateClosed) {
        mAtGate = true;
        mCondition.notify_all();
        // The wait releases mLock, so the test can still read counters and open the gate while
        // this read is held.
        mCondition.wait(l, [this] { return !mGateClosed; });
        mAtGate = false;
    }
    int64_t seekTimeUs;
    ReadOptions::SeekMode mode;
    if (options != nullptr && options->getSeekTo(&seekTimeUs, &mode)) {
        const int index = resolve_l(seekTimeUs, mode);
        // The seek takes effect before the scripted answers below, so a read that then fails or
        // would block still leaves the new position for the next one. With no matching sync sample
        // the position goes to the end.
        mPosition = index < 0 ? mSamples.size() : static_cast<size_t>(index);
    }
    // Tested before the would-block count, so a failing call does not use up one of those answers.
    // Neither outcome advances the position, and no sample is lost.
    if (call == mFailAt) {
        return mFailWith;
    }
    if (mWouldBlock > 0) {
        --mWouldBlock;
        mReadsAtLastWouldBlock = mReads;
        return WOULD_BLOCK;
    }
    if (mPosition >= mSamples.size()) {
        return ERROR_END_OF_STREAM;
    }
    const int32_t index = static_cast<int32_t>(mPosition);
    const Sample& s = mSamples[mPosition++];
    // Sizes cycle through 4, 5 and 6 bytes, always leaving room for the index; sample 5 gets 4 + 2
    // = 6 bytes, the last two filled with 0xAB.
    MediaBuffer* out = new MediaBuffer(4 + index % 3);
    memset(out->data(), 0xAB, out->size());
    memcpy(out->data(), &index, sizeof(index));
    if (s.hasTime) out->meta_data()->setInt64(kKeyTime, s.timeUs);
    if (s.sync) out->meta_data()->setInt32(kKeyIsSyncFrame, 1);
    if (s.hasValidSamples) out->meta_data()->setInt32(kKeyValidSamples, s.validSamples);
    *buffer = out;
    return OK;
}

status_t ScriptedSource::setRegionData(const char*, int32_t) {
    return OK;
}

// Resolves the target with the same rules as read, but leaves the read position and the read count
// alone.
status_t ScriptedSource::getSyncSampleTime(const ReadOptions* options, int64_t* syncTimeUs) {
    std::lock_guard<std::mutex> l(mLock);
    if (!mCanReportSync) return INVALID_OPERATION;
    int64_t timeUs;
    ReadOptions::SeekMode mode;
    if (options == nullptr || !options->getSeekTo(&timeUs, &mode)) return BAD_VALUE;
    const int index = resolve_l(timeUs, mode);
    if (index < 0) return ERROR_END_OF_STREAM;
    *syncTimeUs = mSamples[index].timeUs;
    return OK;
}

// --- ReaderHarness

ReaderHarness::ReaderHarness(const sp<InputReader>& reader) : mLooper(new ALooper), mReader(reader) {
    mLooper->setName("Reader Looper");
    mLooper->start();
    // The reader is registered on the running looper before init, and reading still waits for the
    // test to call start or seek.
    mLooper->registerHandler(mReader);
    mReader->init();
}

ReaderHarness::~ReaderHarness() {
    // Unregistering comes first, so the looper stops delivering messages to the reader before it
    // is itself stopped.
    mLooper->unregisterHandler(mReader->id());
    mLooper->stop();
}

// Polls, because an empty queue answers WOULD_BLOCK. At least one attempt is made whatever the
// timeout, and other errors return at once.
status_t ReaderHarness::take(sp<ABuffer>* out, int64_t timeoutUs) {
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    for (;;) {
        const status_t err = mReader->getInputBuffer(out);
        if (err != WOULD_BLOCK || ALooper::GetNowUs() >= deadlineUs) return err;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A final status of OK means that max buffers were taken. WOULD_BLOCK means that a take timed out,
// not that the stream ended.
std::vector<sp<ABuffer>> ReaderHarness::drain(status_t* final, size_t max) {
    std::vector<sp<ABuffer>> buffers;
    *final = OK;
    while (buffers.size() < max) {
        sp<ABuffer> buffer;
        const status_t err = take(&buffer);
        if (err != OK) {
            *final = err;
            break;
        }
        buffers.push_back(buffer);
    }
    return buffers;
}

int64_t timeOf(const sp<ABuffer>& buffer) {
    int64_t timeUs = -1;
    if (buffer != nullptr) buffer->meta()->findInt64("timeUs", &timeUs);
    return timeUs;
}

int32_t indexOf(const sp<ABuffer>& buffer) {
    int32_t index = -1;
    if (buffer != nullptr && buffer->size() >= sizeof(index)) memcpy(&index, buffer->data(), sizeof(index));
    return index;
}

std::vector<int64_t> timesOf(const std::vector<sp<ABuffer>>& buffers) {
    std::vector<int64_t> times;
    for (const sp<ABuffer>& b : buffers) times.push_back(timeOf(b));
    return times;
}

std::vector<int32_t> indicesOf(const std::vector<sp<ABuffer>>& buffers) {
    std::vector<int32_t> indices;
    for (const sp<ABuffer>& b : buffers) indices.push_back(indexOf(b));
    return indices;
}

// Starts a new run wherever an index is not its predecessor plus one: {4, 5, 6, 0, 1} gives {4, 5,
// 6} and {0, 1}. A repeated index also starts a run, and empty input gives no runs.
std::vector<std::vector<int32_t>> splitRuns(const std::vector<int32_t>& indices) {
    std::vector<std::vector<int32_t>> runs;
    for (size_t i = 0; i < indices.size(); ++i) {
        if (i == 0 || indices[i] != indices[i - 1] + 1) runs.emplace_back();
        runs.back().push_back(indices[i]);
    }
    return runs;
}

}  // namespace test
}  // namespace android
