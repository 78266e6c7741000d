// Test support of the reverse-ordering and range suites: a handler that records what is posted to it, a
// scripted inner generator, the real codec generator with a probe onto its looper, and a pipeline over a
// shared recording driven the way a renderer drives it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <codec/MediaCodec.h>
#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <foundation/MediaCodecBuffer.h>
#include <gui/DisplayConsumer.h>
#include <gui/Surface.h>
#include <media/IMediaSource.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>
#include <vendor/VekImageExtractor.h>

#include "support/Fixtures.h"

#include "inputreader/InputReader.h"
#include "outputgenerator/MediaCodecOutputGeneratorImpl.h"
#include "outputgenerator/postgenerator/RangeGenerator.h"
#include "services/ARegionInfo.h"

namespace android {
namespace reversetest {

// --- Small helpers.

using test::fixturePath;
using test::md5OfI420;
using test::openTrack;
using test::referenceHashes;
// MD5 of the bytes (the reference decode hashes audio units so).
inline std::string md5Of(const std::vector<uint8_t>& bytes) { return test::md5Hex(bytes); }
sp<MediaCodecBuffer> bufferOf(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> bytesOf(const sp<AMessage>& item);  // its "buffer" object's data
int64_t timeOf(const sp<AMessage>& item);                // its "timeUs", -1 without
bool waitUntil(const std::function<bool()>& cond, int64_t timeoutUs = 5000000);

// --- Records every message posted to it, on a looper of its own.

struct Recorder : public AHandler {
    static sp<Recorder> Create(const char* name = "Recorder");
    void stop();

    std::vector<sp<AMessage>> messages();
    size_t count();
    // Waits until at least n messages arrived.
    bool waitForCount(size_t n, int64_t timeoutUs = 3000000);
    // The first message not yet taken whose int32 "what" (notifications) equals what; null on time-out.
    sp<AMessage> waitForWhat(int32_t what, int64_t timeoutUs = 5000000);
    // "what" values of every message so far, in arrival order.
    std::vector<int32_t> whats();

protected:
    Recorder() = default;
    ~Recorder() override = default;
    void onMessageReceived(const sp<AMessage>& msg) override;

private:
    sp<ALooper> mLooper;
    Mutex mLock;
    Condition mChanged;
    std::vector<sp<AMessage>> mMessages;
    std::vector<bool> mTaken;
};

// --- An inner generator serving a scripted queue, recording the calls it gets.

struct FakeGenerator : public OutputGenerator {
    FakeGenerator();

    struct Call {
        std::string name;
        int64_t a = 0;
        int64_t b = 0;
        int64_t c = 0;
    };

    // Queued items are handed out front first; with an empty queue the take answers mEmptyStatus.
    void queue(const sp<AMessage>& item);
    void setEmptyStatus(status_t status);
    void setFormat(const sp<AMessage>& format);  // null: getOutputFormat answers UNKNOWN_ERROR
    std::vector<Call> calls();
    void clearCalls();
    size_t queued();

    status_t init(const sp<AMessage>& notify, bool softwareCodec) override;
    status_t start() override;
    status_t pause() override;
    status_t seekTo(int64_t seekTimeUs, ravlo_frame_type type) override;
    status_t reset() override;
    status_t setParameters(const sp<AMessage>& params) override;
    int64_t getCurrentOutputTime() override;
    status_t getOutputBuffer(sp<AMessage>* buffer) override;
    status_t setPlaybackRange(bool enable, int64_t startTimeUs, int64_t endTimeUs) override;
    status_t setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs, bool immediateNotify) override;
    status_t setVideoSurface(const sp<Surface>& surface) override;
    status_t getOutputFormat(sp<AMessage>* format) override;

    // The looper the generator is registered on when init ran, by name ("" when none).
    std::string initLooperName();

protected:
    ~FakeGenerator() override = default;
    status_t onInit(bool) override { return OK; }
    void onStart() override {}
    void onPause() override {}
    void onSeek(int64_t, ravlo_frame_type) override {}
    void onReset() override {}
    void onFlush() override {}
    void onSetParameters(const sp<AMessage>&) override {}
    void onRequestOutputBuffer() override {}

private:
    void record(const char* name, int64_t a = 0, int64_t b = 0, int64_t c = 0);

    Mutex mLock;
    std::deque<sp<AMessage>> mItems;
    status_t mEmptyStatus = WOULD_BLOCK;
    sp<AMessage> mFormat;
    std::vector<Call> mCalls;
    std::string mInitLooperName;
};

// --- An image extractor whose every n-th CPU copy fails.

struct FailingExtractor : public VekImageExtractor {
    explicit FailingExtractor(int every) : mEvery(every) {}
    status_t extractNativeBufferFromGraphicBuffer(ANativeWindowBuffer* frame, sp<MediaCodecBuffer>& out) override;
    int failures() const { return mFailures; }

protected:
    ~FailingExtractor() override = default;

private:
    const int mEvery;
    std::atomic<int> mCalls{0};
    std::atomic<int> mFailures{0};
};

// --- The real codec generator, with a probe that runs code on its looper.

struct TestImpl : public MediaCodecOutputGeneratorImpl {
    // extractor: used in place of the one the generator would make (video).
    TestImpl(const sp<InputReader>& reader, const sp<AMessage>& format, const sp<Surface>& surface, bool isAudio,
             const sp<VekImageExtractor>& extractor = nullptr);

    struct Probe {
        int32_t ordering = -1;
        size_t lowWatermark = 0;
        size_t highWatermark = 0;
        int32_t generation = 0;
        bool hasCodec = false;
        bool hasPostProcess = false;
        const void* postProcess = nullptr;
        const void* imageExtractor = nullptr;
        size_t queued = 0;
        AString codecName;
        sp<AMessage> inputFormat;
    };
    // Read on the generator's looper.
    Probe probe();
    sp<MediaCodec> codec();

protected:
    ~TestImpl() override = default;
    void onMessageReceived(const sp<AMessage>& msg) override;

private:
    enum { kWhatProbe = 'tPrb' };
};

// --- A pipeline over a recording: reader, generator (optionally range-wrapped), loopers and a display.

class Pipeline {
public:
    struct Options {
        bool audio = false;
        bool surface = false;      // video on a surface over a display
        bool wrapInRange = false;  // a RangeGenerator around the codec generator
        bool softwareCodec = false;
        std::string mime;          // replaces the track's "mime" when set
        sp<VekImageExtractor> extractor;  // the generator's, when set
    };

    // One item taken.
    struct Item {
        status_t status = OK;
        int64_t timeUs = -1;
        bool eos = false;
        int32_t generation = 0;
        size_t bufferIx = 0;
        bool isCopy = false;       // generation -1 and no buffer index
        std::string md5;           // video: of the picture
        std::vector<uint8_t> pcm;  // audio
    };

    Pipeline(const std::string& fixture, const Options& options);
    ~Pipeline();

    // Builds and initialises; answers the init notification's "err" (UNKNOWN_ERROR on time-out).
    status_t open();
    void start() { mGenerator->start(); }

    // Takes the next item, waiting up to timeoutUs while the generator answers WOULD_BLOCK, and posts it
    // back (video with "render" 1 and a timestamp), unless held is given.
    Item take(int64_t timeoutUs = 5000000, sp<AMessage>* held = nullptr);
    // Takes until the end of stream (the end item included) or max items.
    std::vector<Item> takeAll(size_t max = SIZE_MAX);
    Item describe(const sp<AMessage>& msg, status_t status);

    const sp<OutputGenerator>& generator() const { return mGenerator; }
    const sp<TestImpl>& impl() const { return mImpl; }
    const sp<Recorder>& listener() const { return mListener; }
    const sp<Surface>& surface() const { return mSurface; }
    // The output format from notification 1 (waits for it once).
    sp<AMessage> outputFormat();
    // Presentation times of the track's access units, in order.
    std::vector<int64_t> sampleTimes();
    // A new surface over a display of its own.
    sp<Surface> newSurface();

private:
    const std::string mFixture;
    const Options mOptions;
    sp<IMediaSource> mSource;
    sp<AMessage> mFormat;
    sp<InputReader> mReader;
    sp<TestImpl> mImpl;
    sp<OutputGenerator> mGenerator;
    sp<ALooper> mLooper;
    sp<Recorder> mListener;
    sp<AMessage> mOutputFormat;
    std::vector<sp<DisplayConsumer>> mDisplays;
    sp<Surface> mSurface;
};

}  // namespace reversetest
}  // namespace android
