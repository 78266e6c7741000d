// A codec generator over a real recording, driven the way a renderer drives it: the test takes items with
// getOutputBuffer and posts them back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <codec/MediaCodec.h>
#include <foundation/ABuffer.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <media/IMediaSource.h>

#include "NotificationListener.h"
#include "inputreader/InputReader.h"
#include "outputgenerator/MediaCodecOutputGenerator.h"
#include "ravlo/ARegionInfo.h"

namespace android {

// Creates and starts the codec for forward decoding, as an implementation does: by type, to memory,
// forward ordering, low watermark 1 and the given high watermark.
struct TestCodecGenerator : public MediaCodecOutputGenerator {
    TestCodecGenerator(const sp<InputReader>& reader, const sp<AMessage>& format, const sp<ARegionInfo>& regions,
                       bool isAudio, size_t highWatermark);

    size_t queued();
    // The newest queued item carries "eos".
    bool endQueued();

protected:
    status_t onInit(bool softwareCodec) override;

private:
    const size_t mHigh;
};

// A reader over a source whose access units a test may change, replace or fail (answer an error instead).
struct ScriptedReader : public InputReader {
    // Called with the index of each access unit read (decoding order) and the unit; may replace *unit.
    // A non-zero answer ends reading with that error instead of delivering the unit.
    using Edit = std::function<status_t(size_t index, sp<ABuffer>* unit)>;

    ScriptedReader(const sp<IMediaSource>& source, size_t maxQueueSize, Edit edit);

    // Seeks answer this error (and seek nothing) while it is set.
    std::atomic<status_t> seekError{OK};
    // The last playback range the reader was told; -1 none.
    std::atomic<int64_t> rangeStartUs{-1}, rangeEndUs{-1};

protected:
    void onSeek(const sp<AMessage>& msg) override;
    void onSetPlaybackRange(int64_t startUs, int64_t endUs) override;
    status_t onSetInputReaderType(ravlo_mode_type type, int64_t timeUs) override;
    status_t checkInputReaderType_l(ravlo_mode_type type, bool* needSwitch) override;

private:
    struct ScriptedMode;
};

class CodecPipeline {
public:
    struct Options {
        bool audio = false;
        bool scripted = false;      // a ScriptedReader in place of the track reader, also without edit
        sp<ARegionInfo> regions;
        size_t highWatermark = 0;  // 0: the default of the track kind (audio 1000, video 60)
        ScriptedReader::Edit edit;  // set: a ScriptedReader in place of the track reader
        size_t outputBuffers = 0;   // the codec's output pool; 0: the codec's default
        size_t inputBuffers = 0;    // the codec's input pool; 0: the codec's default
    };

    // One taken item.
    struct Item {
        status_t status = OK;
        int64_t timeUs = -1;
        bool eos = false;
        bool empty = false;
        size_t size = 0;
        bool allZero = false;
        bool hasSpeed = false;
        float speed = 0;
        int64_t changeTimeUs = -1;
        std::string md5;  // video: of the picture, packed as framemd5 hashes it
        std::vector<uint8_t> pcm;  // audio: the samples
    };

    CodecPipeline(const std::string& fixture, const Options& options);
    ~CodecPipeline();

    // Builds the pipeline and waits for the init notification; false (with a test failure) on error.
    bool open();
    void start() { mGenerator->start(); }

    // Takes the next item, waiting up to timeoutUs while the generator answers WOULD_BLOCK. The item is
    // posted back at once (video with "render" 1 and a timestamp) unless hold is set, in which case it is
    // kept in *held.
    Item take(int64_t timeoutUs = 5000000, sp<AMessage>* held = nullptr);
    // Takes until the end of stream (the end item included) or max items.
    std::vector<Item> takeAll(size_t max = SIZE_MAX);
    // Waits until the queue stops growing (no change for 200 ms) and answers its length.
    size_t waitQueueSettled();
    // Waits until cond holds (polled), up to timeoutUs.
    static bool waitUntil(const std::function<bool()>& cond, int64_t timeoutUs = 5000000);

    // The item's data (MediaCodecBuffer "buffer") into an Item.
    Item describe(const sp<AMessage>& msg, status_t status);

    const sp<TestCodecGenerator>& generator() const { return mGenerator; }
    const sp<MediaCodec>& codec() const { return mCodec; }
    const sp<NotificationListener>& listener() const { return mListener; }
    const sp<AMessage>& trackFormat() const { return mFormat; }
    const sp<IMediaSource>& source() const { return mSource; }
    // The reader, when it is a ScriptedReader.
    sp<ScriptedReader> scriptedReader() const;
    // Output format from notification 1 (waits for it).
    sp<AMessage> outputFormat();

    // The presentation times of the track's access units, from a second source over the fixture.
    std::vector<int64_t> sampleTimes();

private:
    const std::string mFixture;
    const Options mOptions;
    sp<IMediaSource> mSource;
    sp<AMessage> mFormat;
    sp<InputReader> mReader;
    sp<TestCodecGenerator> mGenerator;
    sp<MediaCodec> mCodec;
    sp<ALooper> mLooper;
    sp<NotificationListener> mListener;
    sp<AMessage> mOutputFormat;
};

std::string fixturePath(const std::string& name);
// The hashes of one stream (0 video, 1 audio) of a fixture's .framemd5, in order.
std::vector<std::string> referenceHashes(const std::string& fixture, int stream);

}  // namespace android
