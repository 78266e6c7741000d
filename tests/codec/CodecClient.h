// CodecClient: drives a MediaCodec through its asynchronous API the way the system's codec generator
// does, on a looper of its own, and records what comes out.
//
// Feeds the track's samples in decoding order as input indices are offered, then the end of stream;
// hashes every output (the picture packed without padding, or the PCM bytes); releases (or renders) each
// output at once unless told to hold them. A flush is followed by a self-posted restart, so callbacks
// posted before the flush reach the client while it is paused and are dropped, as the generator does.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <codec/MediaCodec.h>
#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

#include "codec/CodecTestSupport.h"

namespace android {
namespace codectest {

class CodecClient : public AHandler {
public:
    struct Options {
        bool video = true;
        bool releaseOutputs = true;  // false: hold every output until releaseHeld
        bool render = false;         // surface mode: render outputs instead of releasing them
        size_t feedLimit = SIZE_MAX; // feed samples below this index only
        bool sendEos = true;
        size_t garbageSample = SIZE_MAX;  // this sample is replaced by garbageSize bytes of garbage
        size_t garbageSize = 0;
    };

    struct Output {
        size_t index = 0;
        int64_t timeUs = 0;
        int32_t flags = 0;
        size_t size = 0;
        std::string md5;
        std::vector<uint8_t> pcm;  // audio: the output's bytes
        sp<GraphicBuffer> graphicBuffer;
        int epoch = 0;  // flushes before it
    };

    CodecClient(const Track& track, const Options& options);

    // Starts the client's looper, sets the callback and starts the codec (configured already).
    status_t start(const sp<MediaCodec>& codec);
    void shutdown();

    // Flushes the codec on the client's looper, as the system does, so that it never falls between the
    // client's reading of an index and its handing it back; the client then drops what comes until a start.
    status_t flush();

    // All posted to the client's looper.
    void flushAndSeek(size_t sample);
    void setFeedLimit(size_t limit);
    void releaseHeld(size_t count);
    // From now on outputs are released as they come (the held ones at once).
    void releaseFromNowOn();

    // Waits (at most timeoutMs) until cond, evaluated under the client's lock, holds.
    bool waitFor(const std::function<bool()>& cond, int timeoutMs = 10000);

    // Under the client's lock: read only inside waitFor's condition or after snapshot().
    struct State {
        std::vector<Output> outputs;
        std::vector<sp<AMessage>> formats;
        std::vector<int32_t> errors;       // callback 3
        std::vector<int32_t> queueErrors;  // refused queueInputBuffer
        std::vector<size_t> held;
        size_t outputsBeforeFormat = 0;
        size_t staleCallbacks = 0;
        size_t inputsQueued = 0;
        bool eosSeen = false;
        int epoch = 0;
    };
    State snapshot() const;
    const State& state() const { return mState; }  // inside waitFor only

protected:
    ~CodecClient() override;
    void onMessageReceived(const sp<AMessage>& msg) override;

private:
    enum {
        kWhatCallback = 'call',       // the codec's callback message
        kWhatFlush = 'flus',          // {}  reply {"err"}
        kWhatFlushAndSeek = 'flsk',   // {"sample" size}
        kWhatRestart = 'rsta',        // {}
        kWhatSetFeedLimit = 'sfdl',   // {"limit" size}
        kWhatReleaseHeld = 'rlsh',    // {"count" size}
        kWhatReleaseAll = 'rlsa',     // {}
    };

    void onCallback_l(const sp<AMessage>& msg);
    status_t flush_l();
    void onOutput_l(int32_t index, size_t offset, size_t size, int64_t timeUs, int32_t flags,
                    const sp<GraphicBuffer>& graphicBuffer);
    void feed_l();

    const Track mTrack;
    sp<ALooper> mLooper;
    sp<MediaCodec> mCodec;

    mutable Mutex mLock;
    Condition mCondition;
    Options mOptions;
    State mState;
    bool mPaused = false;
    size_t mNextSample = 0;
    bool mEosQueued = false;
    std::vector<size_t> mFreeInputs;
    sp<AMessage> mFormat;
};

}  // namespace codectest
}  // namespace android
