// MediaCodecOutputGeneratorImpl: the platform-codec generator of a track (audio, video on the client's
// surface, or video to memory).
//
// Runs on its "Generator Looper" like MediaCodecOutputGenerator, which does the feeding, the queue, seeks,
// flushes and the direction-switch protocol. This class chooses, configures and starts the codec on its
// own "MediaCodec_looper", owns the two output orderings (ForwardMode, presentation order; BackwardMode,
// runs handed out newest first) and switches between them with their watermarks; for video it owns the
// image extractor, published in the output format as "converter", and, once it first plays backward on a
// surface, the post-processor that makes the CPU copies of reverse frames on "postProcess". It replaces
// the codec when the renderer hands over a new surface. Borrows the surface.
//
// Watermarks (low / high):      audio        video
//   forward                     1 / 1000     1 / 60
//   backward                    100 / 1000   40 / 60
#pragma once

#include <cstdint>

#include <gui/Surface.h>
#include <utils/List.h>

#include "outputgenerator/MediaCodecOutputGenerator.h"

namespace android {

class VekImageExtractor;
struct VideoCodecBufferPostProcess;

struct MediaCodecOutputGeneratorImpl : public MediaCodecOutputGenerator {
    struct ForwardMode;
    struct BackwardMode;

    // Own messages, handled before those of MediaCodecOutputGenerator.
    enum {
        kWhatNativeBufferReady = 'pPNf',  // {"post-processing": the output-buffer item with its CPU copy
                                          //  as "buffer", or without "buffer" when the copy failed}
        kWhatSetSurface = 'mvSv',         // sync {"surface" object, may be null}  reply {"err"}
    };

    MediaCodecOutputGeneratorImpl(const sp<InputReader>& reader, const sp<AMessage>& format,
                                  const sp<Surface>& surface, bool isAudio, const sp<ARegionInfo>& regionInfo);

    // Renderer thread; blocks twice (reset, then the surface change on the looper). Never call it on the
    // generator's own looper. The new codec comes up in the ordering the generator had.
    status_t setVideoSurface(const sp<Surface>& surface) override;

protected:
    ~MediaCodecOutputGeneratorImpl() override;

    void onMessageReceived(const sp<AMessage>& msg) override;
    status_t onInit(bool softwareCodec) override;

    status_t onSetOutputGeneratorType(ravlo_mode_type mode, int64_t timeUs) override;
    status_t onOutputFormatChanged() override;
    status_t signalFlush() override;
    status_t signalResume() override;
    bool handleAGraphicBuffer(sp<AMessage>& item, sp<MediaCodecBuffer>& buffer) override;

private:
    // The codec for mime on mCodecLooper: the first software one with softwareCodec, the vendor AAC
    // decoder by name for AAC, else by type.
    sp<MediaCodec> createCodec(const AString& mime, bool softwareCodec, status_t* err);
    // mMode, mOutputGeneratorType and the watermarks of an ordering; backward video on a surface also
    // gets its post-processor.
    void applyOrdering(ravlo_mode_type mode);
    // Puts the item's CPU copy into "buffer"; -38 when the copy failed.
    status_t extractNativeBuffer(const sp<AMessage>& item);
    void handleANativeBuffer(const sp<AMessage>& msg);
    // The codec's end of stream must not overtake the frames still being copied: true when the callback
    // was kept until the post-processor has handed every frame back.
    bool holdBackEndOfStream(const sp<AMessage>& msg);
    status_t onSurface(const sp<Surface>& surface);

protected:
    // --- Generator looper thread.
    sp<BackwardMode> mBackwardMode;
    sp<ForwardMode> mForwardMode;
    sp<VideoCodecBufferPostProcess> mPostProcess;  // made at the first backward switch with a surface
    size_t mPostProcessInFlight = 0;               // frames handed to it since the last flush, not back yet
    sp<AMessage> mPendingEndOfStream;              // the codec's end-of-stream callback, held back meanwhile
    sp<Surface> mSurface;                          // null for audio and video to memory
    sp<VekImageExtractor> mImageExtractor;         // video only
};

// Presentation order: the base ordering, unchanged.
struct MediaCodecOutputGeneratorImpl::ForwardMode : public MediaCodecOutputGenerator::Mode {
    explicit ForwardMode(const sp<AMessage>& renderMessage) : Mode(renderMessage) {}

protected:
    ~ForwardMode() override = default;
};

// Reverse order. The reader feeds the codec run by run, each run earlier than the one before and decoded
// forward; this strategy collects the output of a run as copies and moves the whole run into the queue
// newest first. Every codec buffer goes back to the codec at once (the item is posted back); only copies
// (generation -1, "buffer-ix" all bits set: posting one back releases nothing) reach the queue.
//
// Video: a run begins with an output earlier than mTargetTimeUs (that output is not queued with this run:
// the next run, whose reading ends at it, shows it) and ends with the first output at or after the
// target, which is its newest. Audio: the first output at or before the target begins the run and is
// queued with it; the output at or after the target ends it and is not (the previous run played it).
// An output earlier than the last one collected means the run ended before its target: the run is
// queued without it, and it begins the next run. A frame that begins a run is kept as a copy until a later
// run shows it, so that the first frame of the file (which no later run shows) still plays at the end.
// The end of stream is a separate item ("eos" 1, "timeUs" 0), always behind every copy.
//
//   kStateSeekTarget --first output of a run--> kStateCollect --end of the run--> kStateDone
//          ^                                                                          |
//          +---------------------------- run queued -------------------------------+
//
// Runs on the generator's looper, under mOutputLock inside the post step.
struct MediaCodecOutputGeneratorImpl::BackwardMode : public MediaCodecOutputGenerator::Mode {
    BackwardMode(const sp<AMessage>& renderMessage, bool isAudio);

    // Drops every pending copy; the next run ends at timeUs.
    void setTargetTime(int64_t timeUs) override;
    // 0 when the queue is ready for the renderer (audio: a run was queued; video: at least 20 items, or
    // the end of stream), -38 otherwise.
    status_t processOutputBuffer(const sp<AMessage>& item, List<sp<AMessage>>* queue, bool eos) override;
    status_t flush() override;

    // Audio: the decoder's channel count, so that a copy reverses whole frames of all channels.
    void setChannelCount(int32_t channelCount);

protected:
    ~BackwardMode() override = default;

private:
    enum {
        kStateSeekTarget = 1,  // waiting for the first output of a run
        kStateCollect = 2,     // collecting the run
        kStateDone = 3,        // the run is complete and goes to the queue
    };
    // The video queue is announced ready from this many items on.
    static constexpr size_t kVideoReadyCount = 20;

    const char* tag() const { return mIsAudio ? "Audio" : "Video"; }
    sp<AMessage> makeCopy(const sp<AMessage>& item, int64_t timeUs, const sp<MediaCodecBuffer>& buffer) const;
    // The state-1 handling of an output: it may begin a run.
    void startRun(const sp<AMessage>& item, int64_t timeUs, const sp<MediaCodecBuffer>& buffer);
    void collect(const sp<AMessage>& item, int64_t timeUs, const sp<MediaCodecBuffer>& buffer);
    // Ends the run being collected; reachedUs is the output that reached its target, -1 when none did.
    void closeRun(int64_t reachedUs);
    // Moves every pending item to the back of queue, front first.
    void completeRun(List<sp<AMessage>>* queue);
    status_t answer(const List<sp<AMessage>>* queue, bool eos) const;
    status_t onEndOfStream(int64_t timeUs, List<sp<AMessage>>* queue);
    // Into mPendingBuffers, which stays newest first.
    void insertByTime(const sp<AMessage>& copy);
    void dropPending();

    // --- Immutable after construction.
    const bool mIsAudio;

    // --- Generator looper thread.
    size_t mFrameBytes;                     // audio: one PCM frame of all channels
    int32_t mState = kStateSeekTarget;
    List<sp<AMessage>> mPendingBuffers;     // copies of the run being collected, newest at the front
    int64_t mNewTargetTimeUs = -1;          // first output of the run being collected; the next target
    int64_t mDetectReverseTimeUs = -1;      // last output collected; -1 none
    sp<AMessage> mRunStartCopy;             // video: copy of the output that began the run being collected
    sp<AMessage> mUnshownCopy;              // video: copy of the frame at mTargetTimeUs, not shown yet
};

}  // namespace android
