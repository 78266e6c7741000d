// Test support for the software-decoder suites: tracks read through our own extractor (as the readers
// read them), reference hashes, and a handler that collects notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <foundation/ABuffer.h>
#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <foundation/MediaCodecBuffer.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

#include "support/Fixtures.h"

namespace android {

struct ADecoder;

namespace adtest {

using test::fixturePath;
using test::md5Hex;
using test::md5OfI420;
using test::referenceHashes;

struct Track {
    sp<AMessage> format;             // convertMetaDataToMessage of the track
    std::vector<sp<ABuffer>> units;  // decoding order, meta "timeUs" (and "sync" int32 on sync samples)
};

// The first video or audio track of a recording. Fails the test (and answers false) when unreadable.
bool loadTrack(const std::string& fixture, bool video, Track* track);


// Collects every message posted to it, on a looper of its own.
class Collector : public AHandler {
public:
    Collector();
    ~Collector() override;

    // A message addressed to this collector with int32 "what".
    sp<AMessage> notifyMessage();

    // Waits up to timeoutMs for a message that pred accepts, removes it from the collection and answers
    // it; null on timeout.
    sp<AMessage> waitFor(const std::function<bool(const sp<AMessage>&)>& pred, int64_t timeoutMs = 5000);
    sp<AMessage> waitForWhat(int32_t what, int64_t timeoutMs = 5000);
    // The oldest message, waiting up to timeoutMs; null on timeout.
    sp<AMessage> next(int64_t timeoutMs = 5000);
    // Every message collected so far (removed from the collection).
    std::vector<sp<AMessage>> takeAll();
    // How many collected messages carry this "what" (left in the collection).
    size_t count(int32_t what);

protected:
    void onMessageReceived(const sp<AMessage>& msg) override;

private:
    sp<ALooper> mLooper;
    Mutex mLock;
    Condition mCondition;
    std::vector<sp<AMessage>> mMessages;
};

int32_t whatOf(const sp<AMessage>& msg);

// A decoder made by the factory for a track format, on its own looper, reporting to a Collector.
class DecoderHarness {
public:
    explicit DecoderHarness(const sp<AMessage>& format, const char* looperName = "ADAudio");
    ~DecoderHarness();

    struct Output {
        int64_t timeUs;
        std::string hash;
        size_t size;
    };
    struct Result {
        std::vector<Output> outputs;
        int errors = 0;               // 'dErr' notifications
        bool refused = false;         // the decoder stopped taking input (error state)
        std::vector<sp<AMessage>> formats;  // 'dOfm' notifications' formats
    };
    using HashFn = std::function<std::string(const sp<AMessage>& format, const sp<MediaCodecBuffer>& buffer)>;

    // Feeds the units and the end of stream, returns every output at once and collects until 'dEos';
    // then flushes (so that the next call starts clean) unless a unit failed. With refused, stops at the first refused unit
    // and collects what comes within a short while.
    Result decode(const std::vector<sp<ABuffer>>& units, const HashFn& hash);

    sp<Collector> collector;
    sp<ADecoder> decoder;
    sp<ALooper> looper;
};

// Hashes of decoded output: PCM bytes, or the picture of an I420 buffer laid out as the format says.
std::string hashPcm(const sp<AMessage>& format, const sp<MediaCodecBuffer>& buffer);
std::string hashPicture(const sp<AMessage>& format, const sp<MediaCodecBuffer>& buffer);

}  // namespace adtest
}  // namespace android
