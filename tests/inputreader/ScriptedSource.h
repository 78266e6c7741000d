// A media source scripted with integer sample times, and helpers to drive a reader on its own looper.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <foundation/ABuffer.h>
#include <foundation/ALooper.h>
#include <media/IMediaSource.h>

#include "inputreader/InputReader.h"

namespace android {
namespace test {

// Samples in decoding order. Seeks resolve on the presentation times of the sync samples as the host's
// sources do: previous (none: the first), next (none: end of stream), closest (a tie takes the earlier).
// Each buffer holds its decoding index as an int32, padded to 4 + index % 3 bytes.
class ScriptedSource : public IMediaSource {
public:
    struct Sample {
        int64_t timeUs;
        bool sync;
        bool hasTime = true;
        bool hasValidSamples = false;
        int32_t validSamples = 0;
    };

    explicit ScriptedSource(std::vector<Sample> samples);

    // count frames every periodUs from firstUs, a sync sample every syncEvery frames (0: only the first).
    static std::vector<Sample> Frames(int count, int64_t periodUs, int syncEvery, int64_t firstUs = 0);
    // Frames every periodUs with sync samples exactly at the given times.
    static std::vector<Sample> FramesWithSyncAt(int count, int64_t periodUs, std::vector<int64_t> syncTimes);

    // --- Knobs.
    void setCanReportSyncSamples(bool can);
    // The next n reads answer WOULD_BLOCK (after positioning for their seek).
    void answerWouldBlock(int n);
    // Read call number index (0-based, counting every call) answers err.
    void failReadAt(int index, status_t err);
    // While closed, reads wait inside read().
    void setGateClosed(bool closed);
    // Waits until a read waits at the closed gate.
    bool waitForReadAtGate(int64_t timeoutUs = 2000000);

    // --- Records.
    int readCount() const;
    int wouldBlockLeft() const;
    // readCount() when the last WOULD_BLOCK was answered.
    int readsAtLastWouldBlock() const;
    bool waitForReadCount(int n, int64_t timeoutUs = 2000000) const;
    int startCount() const;
    int stopCount() const;
    const std::vector<Sample>& samples() const { return mSamples; }
    // Decoding index of the sample with this presentation time, -1 if none.
    int indexOfTime(int64_t timeUs) const;

    // --- IMediaSource.
    status_t start(MetaData* params = nullptr) override;
    status_t stop() override;
    sp<MetaData> getFormat() override;
    status_t read(MediaBuffer** buffer, const ReadOptions* options = nullptr) override;
    status_t setRegionData(const char* regionText, int32_t mode) override;
    status_t getSyncSampleTime(const ReadOptions* options, int64_t* syncTimeUs) override;

private:
    // Decoding index of the sync sample a seek reaches, -1 for none.
    int resolve_l(int64_t timeUs, ReadOptions::SeekMode mode) const;

    const std::vector<Sample> mSamples;
    mutable std::mutex mLock;
    mutable std::condition_variable mCondition;
    size_t mPosition = 0;
    bool mCanReportSync = true;
    int mWouldBlock = 0;
    int mReadsAtLastWouldBlock = 0;
    int mFailAt = -1;
    status_t mFailWith = OK;
    bool mGateClosed = false;
    bool mAtGate = false;
    int mReads = 0;
    int mStarts = 0;
    int mStops = 0;
};

// A reader registered on its own started looper, as its generator would hold it.
class ReaderHarness {
public:
    explicit ReaderHarness(const sp<InputReader>& reader);
    ~ReaderHarness();

    const sp<InputReader>& reader() const { return mReader; }
    // Waits up to timeoutUs while the reader would block; answers the first other result.
    status_t take(sp<ABuffer>* out, int64_t timeoutUs = 2000000);
    // Takes until the reader answers an error (returned in *final), at most max buffers.
    std::vector<sp<ABuffer>> drain(status_t* final, size_t max = 100000);

private:
    sp<ALooper> mLooper;
    sp<InputReader> mReader;
};

// The buffer's meta "timeUs", or -1.
int64_t timeOf(const sp<ABuffer>& buffer);
// The decoding index a ScriptedSource wrote into the buffer.
int32_t indexOf(const sp<ABuffer>& buffer);
std::vector<int64_t> timesOf(const std::vector<sp<ABuffer>>& buffers);
std::vector<int32_t> indicesOf(const std::vector<sp<ABuffer>>& buffers);
// Splits a sequence of decoding indices into runs of consecutive indices.
std::vector<std::vector<int32_t>> splitRuns(const std::vector<int32_t>& indices);

}  // namespace test
}  // namespace android
