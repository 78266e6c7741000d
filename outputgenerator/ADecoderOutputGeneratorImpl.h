// ADecoderOutputGeneratorImpl: the concrete software-decoder generator, with its two orderings and their
// watermarks.
//
// Forward: decoded output is queued as it comes (the decoder emits in decoding order).
// Backward: the backward reader feeds runs (each from a sync sample before what was shown last up to it);
// a run is collected as copies and moved into the queue newest first, and every decoder buffer goes back
// to the decoder at once. Audio copies hold their PCM with whole frames (of all channels) in reverse order.
//
//   backward states:  SeekTarget --output before the target--> Collect --output at or after the target,
//                          ^                                      |        or time going backwards-->
//                          +------------ run queued <------- Done (the end of stream also closes a run)
//
// Runs on the generator's looper, inside the output step, under mOutputLock.
#pragma once

#include "outputgenerator/ADecoderOutputGenerator.h"

namespace android {

struct ADecoderOutputGeneratorImpl : public ADecoderOutputGenerator {
    // Watermarks by ordering and track kind.
    static constexpr size_t kForwardLowWatermark = 1;
    static constexpr size_t kAudioHighWatermark = 500;
    static constexpr size_t kVideoHighWatermark = 60;
    static constexpr size_t kAudioBackwardLowWatermark = 50;
    static constexpr size_t kVideoBackwardLowWatermark = 30;

    struct ForwardMode : public Mode {
        explicit ForwardMode(bool isAudio) : Mode(isAudio) {}
        // Appends the item; 0.
        status_t processOutputBuffer(const sp<AMessage>& item, List<sp<AMessage>>* queue, bool eos) override;
    };

    struct BackwardMode : public Mode {
        enum State {
            kStateSeekTarget = 1,  // waiting for the first output of a run
            kStateCollect = 2,     // collecting the run
            kStateDone = 3,        // the run is complete and goes to the queue
        };
        // A video run is announced (answer 0) only once the queue holds this many items.
        static constexpr size_t kVideoReadyCount = 15;

        explicit BackwardMode(bool isAudio) : Mode(isAudio) {}

        // 0 when the queue is ready for the renderer, INVALID_OPERATION otherwise. The item itself is
        // always posted back (its buffer returns to the decoder).
        status_t processOutputBuffer(const sp<AMessage>& item, List<sp<AMessage>>* queue, bool eos) override;
        // Drops the pending copies and forgets the run: state SeekTarget, no target.
        status_t flush() override;

        // A bare message: "timeUs" and a "buffer" holding the bytes of source, or with reverse its PCM
        // frames of frameSize bytes in reverse order (see MakeReversedPcmCopy).
        static sp<AMessage> MakeCopy(int64_t timeUs, const sp<MediaCodecBuffer>& source, bool reverse,
                                     size_t frameSize);

    private:
        status_t collect(const sp<AMessage>& item, List<sp<AMessage>>* queue, bool eos);
        // The run ends, having reached reachedUs (-1: cut short): the next run ends where this one began.
        void closeRun(int64_t reachedUs);
        // Into the pending run by time (newest first); nothing for null.
        void insertByTime(const sp<AMessage>& copy);
        // Moves the pending run into the queue, newest first, and waits for the next run.
        status_t completeRun(List<sp<AMessage>>* queue, bool eos);
        const char* tag() const { return mIsAudio ? "ADAudio" : "ADVideo"; }

        int32_t mState = kStateSeekTarget;
        List<sp<AMessage>> mPendingBuffers;  // copies of the run being collected, newest at the front
        int64_t mNewTargetTimeUs = -1;       // time of the output that began the run; the next run's target
        int64_t mDetectReverseTimeUs = -1;   // time of the last collected output
        sp<AMessage> mRunStartCopy;          // video: the frame that began the latest run
        sp<AMessage> mTargetCopy;            // video: the frame at the target, until a run reaches it
    };

    ADecoderOutputGeneratorImpl(const sp<InputReader>& reader, const sp<AMessage>& format, bool isAudio);

protected:
    ~ADecoderOutputGeneratorImpl() override = default;

    void onMessageReceived(const sp<AMessage>& msg) override;
    // 0 to a valid mode (the current one changes nothing); INVALID_OPERATION ("Unsupported mode") else.
    status_t onSetOutputGeneratorType(ravlo_mode_type mode, int64_t timeUs) override;

private:
    const sp<Mode> mForwardMode;
    const sp<Mode> mBackwardMode;
    const bool mIsAudioTrack;  // picks the watermarks
};

}  // namespace android
