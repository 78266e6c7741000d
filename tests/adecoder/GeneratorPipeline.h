// A software-decoder generator over a recording, built through the generator factory (range-wrapped) or
// directly, and driven the way a renderer drives it: the test takes items with getOutputBuffer and posts
// them back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <media/IMediaSource.h>

#include "adecoder/DecoderTestSupport.h"
#include "inputreader/InputReader.h"
#include "outputgenerator/OutputGenerator.h"

namespace android {
namespace adtest {

// A track source whose read number failAt (0 = the first) answers failWith instead of a unit.
struct FailingSource : public IMediaSource {
    FailingSource(const sp<IMediaSource>& source, size_t failAt, status_t failWith)
        : mSource(source), mFailAt(failAt), mFailWith(failWith) {}

    status_t start(MetaData* params) override { return mSource->start(params); }
    status_t stop() override { return mSource->stop(); }
    sp<MetaData> getFormat() override { return mSource->getFormat(); }
    status_t read(MediaBuffer** buffer, const ReadOptions* options) override;
    status_t setRegionData(const char* text, int32_t mode) override { return mSource->setRegionData(text, mode); }
    status_t getSyncSampleTime(const ReadOptions* options, int64_t* syncTimeUs) override {
        return mSource->getSyncSampleTime(options, syncTimeUs);
    }

private:
    const sp<IMediaSource> mSource;
    const size_t mFailAt;
    const status_t mFailWith;
    std::atomic<size_t> mReads{0};
};

class GeneratorPipeline {
public:
    struct Options {
        bool audio = false;
        size_t failReadAt = SIZE_MAX;  // the source's read that fails with ERROR_IO
        const char* mime = nullptr;    // replaces the track's "mime"
        int32_t sampleRate = 0;        // replaces the track's "sample-rate" when set
        bool direct = false;           // the generator itself, not the factory's range-wrapped one
                                       // (its decoder's looper is then in reach)
        size_t highWatermark = 0;      // direct only: a forward high watermark in place of the usual one
    };

    // One taken item.
    struct Item {
        status_t status = OK;
        int64_t timeUs = -1;
        bool eos = false;
        bool copy = false;  // a bare message (a reverse copy)
        size_t size = 0;
        std::string hash;   // video: of the picture, as framemd5 hashes it; audio: of the bytes
        std::vector<uint8_t> bytes;  // audio only
    };

    GeneratorPipeline(const std::string& fixture, const Options& options);
    ~GeneratorPipeline();

    // Builds the pipeline and waits for the init notification; answers its "err" (or a test failure).
    status_t open();
    void start() { mGenerator->start(); }

    // Takes the next item, waiting up to timeoutMs while the generator answers WOULD_BLOCK; posts it
    // back at once unless held is given.
    Item take(int64_t timeoutMs = 5000, sp<AMessage>* held = nullptr);
    // Takes until the end item (included) or max items.
    std::vector<Item> takeAll(size_t max = SIZE_MAX);
    // Nothing to take for a while.
    bool staysEmpty(int64_t ms);

    const sp<OutputGenerator>& generator() const { return mGenerator; }
    // The generator's looper, and (direct generators only, once open) its decoder's.
    const sp<ALooper>& looper() const { return mLooper; }
    sp<ALooper> decoderLooper() const;
    const sp<Collector>& listener() const { return mListener; }
    const sp<AMessage>& trackFormat() const { return mFormat; }
    // The format of notification 1 (waits for it once).
    sp<AMessage> outputFormat();
    // The next generator notification of that "what".
    sp<AMessage> waitFor(int32_t what, int64_t timeoutMs = 5000) { return mListener->waitForWhat(what, timeoutMs); }

private:
    Item describe(const sp<AMessage>& msg, status_t status);

    const std::string mFixture;
    const Options mOptions;
    sp<IMediaSource> mSource;
    sp<AMessage> mFormat;
    sp<InputReader> mReader;
    sp<OutputGenerator> mGenerator;
    sp<ALooper> mLooper;
    sp<Collector> mListener;
    sp<AMessage> mOutputFormat;
};

// Runs fn on a looper's thread behind what was posted there before; keep the answer until it ran.
sp<AHandler> postOn(const sp<ALooper>& looper, const std::function<void()>& fn);

// Opens once; waiters on any thread go on from then.
class Latch {
public:
    void open();
    bool wait(int64_t timeoutMs = 5000);

private:
    std::mutex mLock;
    std::condition_variable mCondition;
    bool mOpen = false;
};

// Times and hashes of taken items.
std::vector<int64_t> timesOf(const std::vector<GeneratorPipeline::Item>& items);
std::vector<std::string> hashesOf(const std::vector<GeneratorPipeline::Item>& items);
// The first video or audio access unit times of a recording, in decoding order.
std::vector<int64_t> unitTimes(const std::string& fixture, bool video);

}  // namespace adtest
}  // namespace android
