// Test double of the audio generator: serves a script of PCM buffers through the real output queue of
// OutputGenerator, forward (buffers in time order, each released by posting it back) or backward (copies
// in decreasing time with their 4-byte frames reversed, then a bare end item), with seeks, direction
// switches and a playback range like the codec generator's.
//
// Runs on the renderer's "Generator Looper"; feed() and the observers may be called from the test thread.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <foundation/AMessage.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

#include "inputreader/InputReader.h"  // the base holds the (here absent) reader
#include "outputgenerator/OutputGenerator.h"

namespace android {

struct ScriptedBuffer {
    int64_t timeUs = 0;
    std::vector<uint8_t> pcm;
    bool hasSpeed = false;  // "speed" and, when changeTimeUs >= 0, "changeTimeUs" (slow/fast renderer)
    float speed = 1.0f;
    int64_t changeTimeUs = -1;
};

// Buffers of framesPerBuffer stereo 16-bit frames at sampleRate: frame n holds the pattern of PcmFrame(n).
std::vector<ScriptedBuffer> MakePcmScript(size_t bufferCount, size_t framesPerBuffer = 1024,
                                          int32_t sampleRate = 44100);
// The 4 bytes of frame n of a script (left and right sample).
uint32_t PcmFrame(uint32_t n);

// A recording with speed regions as the codec generator marks it: each segment is bufferCount buffers
// at speed, its media times stretched (slow) or shrunk (fast) by 1 / speed as on the playback timeline,
// every buffer carrying "speed" and "changeTimeUs" = the segment's start.
struct SpeedSegment {
    size_t bufferCount;
    float speed;
};
std::vector<ScriptedBuffer> MakeSpeedScript(const std::vector<SpeedSegment>& segments, size_t framesPerBuffer = 1024,
                                            int32_t sampleRate = 44100);

struct ScriptedGenerator : public OutputGenerator {
    enum {
        kWhatRenderBuffer = 'RndB',  // an item posted back by the renderer {"id" int32}
        kWhatSetOutputType = 'sOty',  // {"mode" int32, "timeUs" int64}
    };

    // feedAtStart: every buffer is queued when the renderer first starts the generator; otherwise the
    // test queues them with feed().
    explicit ScriptedGenerator(const std::vector<ScriptedBuffer>& script, bool feedAtStart = true);

    // Queues the next count buffers in the current direction (all that are left for -1), with the end
    // item after the last one.
    void feed(int count = -1);
    // Every later take answers err (a decoding failure).
    void failWith(status_t err);

    // Renderer thread: the base's take, answering INFO_RANGE_MODE_END_OF_STREAM once a forward item lies
    // past an enabled range's end.
    status_t getOutputBuffer(sp<AMessage>* buffer) override;
    status_t setPlaybackRange(bool enable, int64_t startTimeUs, int64_t endTimeUs) override;
    // Flushes, then serves the script from the buffer at lastRenderTimeUs in the new direction.
    status_t setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs, bool immediateNotify) override;

    // --- Observation (any thread).
    struct TypeRequest {
        int32_t mode;
        int64_t timeUs;
    };
    std::vector<TypeRequest> typeRequests() const;
    std::vector<int64_t> seeks() const;
    // Forward items queued and not yet posted back, and items posted back more than once.
    size_t outstanding() const;
    size_t doubleReleases() const;
    bool started() const;
    // True once everything queued has been taken.
    bool queueEmpty();

protected:
    ~ScriptedGenerator() override = default;

    void onMessageReceived(const sp<AMessage>& msg) override;
    status_t onInit(bool softwareCodec) override;
    void onStart() override;
    void onPause() override {}
    void onSeek(int64_t seekTimeUs, ravlo_frame_type type) override;
    void onReset() override {}
    void onFlush() override;
    void onSetParameters(const sp<AMessage>&) override {}
    void onRequestOutputBuffer() override {}

private:
    // Index of the buffer holding timeUs (the first or last one outside the script).
    size_t indexAt(int64_t timeUs) const;
    void restartAt_l(size_t index, int32_t mode);
    void feed_l(int count);
    sp<AMessage> makeItem_l(size_t index);

    const std::vector<ScriptedBuffer> mScript;
    const bool mFeedAtStart;

    // --- Guarded by mOutputLock (with the base's queue).
    int32_t mMode = RAVLO_MODE_FORWARD;
    size_t mNext = 0;       // next script index to queue
    bool mEnded = false;    // the end item is queued
    bool mRangeEnabled = false;
    int64_t mRangeEndUs = -1;
    bool mRangeEOS = false;
    status_t mFailure = OK;

    // --- Guarded by mStateLock (observation).
    mutable Mutex mStateLock;
    std::vector<TypeRequest> mTypeRequests;
    std::vector<int64_t> mSeeks;
    std::map<int32_t, int> mReleases;  // item id -> times posted back (forward items only)
    int32_t mNextId = 0;
    bool mStarted = false;
};

}  // namespace android
