// ADecoderOutputGenerator: the OutputGenerator that decodes one track with the library's own software
// decoder (ADecoder) instead of the platform codec.
//
// Runs on its "Generator Looper" (or the inner one of a wrapping generator). Owns the decoder, made by
// onInit through ADecoderFactory, and the decoder's looper ("ADVideo" or "ADAudio"); the decoder reaches
// the generator only through kWhatCodecNotify messages, and its public operations are called here. The
// output queue is shared with the renderer's thread under mOutputLock.
//
// Output item: the decoder's own output message ('adod' addressed to the decoder, with "buffer",
// "buffer-index", "timeUs"); posting it back returns the buffer to the decoder's pool. The end item is the
// decoder's end message ("eos" 1, no target). Reverse-order copies are bare messages (no code, no target,
// "timeUs" and "buffer"). Items carry no "generation": a flush posts every queued item back itself.
//
// Abstract: an implementation supplies the ordering strategies (mMode), the watermarks and the direction
// switch (onSetOutputGeneratorType). The seek and direction-switch protocol it shares with the platform
// codec's generator is the base's.
#pragma once

#include <cstdint>

#include <foundation/ABuffer.h>
#include <foundation/MediaCodecBuffer.h>
#include <vendor/VekImageExtractor.h>

#include "outputgenerator/DecodingOutputGenerator.h"

namespace android {

struct ADecoder;

struct ADecoderOutputGenerator : public DecodingOutputGenerator {
    // Output ordering strategy. Runs on the generator's looper, under mOutputLock.
    struct Mode : public RefBase {
        explicit Mode(bool isAudio);

        // 0: the queue is ready for the renderer. The strategy may keep, copy or post back the item.
        virtual status_t processOutputBuffer(const sp<AMessage>& item, List<sp<AMessage>>* queue, bool eos) = 0;
        virtual status_t flush();

        // Written directly by the generator: the seek target, or the time a switch starts from.
        int64_t mTargetTimeUs = -1;
        // Bytes of one audio frame of all channels (reverse copies keep frames whole); set by the
        // generator from the decoder's output format.
        size_t mAudioFrameSize = 4;
        const bool mIsAudio;

    protected:
        ~Mode() override = default;
    };

    // Own messages; every other code goes to DecodingOutputGenerator's table (kWhatSetOutputType, and
    // kWhatGetOutputFormat, whose reply here is the output format itself, or {"err"}).
    enum {
        kWhatCodecNotify = 'cNot',          // a decoder notification, int32 "what" (ADecoder's codes)
        kWhatRequestInputBuffers = 'reqB',  // {"generation" int32} the delayed retry of input feeding
    };

    ADecoderOutputGenerator(const sp<InputReader>& reader, const sp<AMessage>& format);

    // Posts kWhatSetOutputType; completion is notification 4.
    status_t setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs, bool immediateNotify) override;
    // Blocks until the looper answers; UNKNOWN_ERROR (format untouched) before the decoder reported one.
    status_t getOutputFormat(sp<AMessage>* format) override;

protected:
    ~ADecoderOutputGenerator() override;

    void onMessageReceived(const sp<AMessage>& msg) override;

    status_t onInit(bool softwareCodec) override;
    void onStart() override;
    void onPause() override;
    void onSeek(int64_t seekTimeUs, ravlo_frame_type type) override;
    void onReset() override;
    void onFlush() override;
    void onSetParameters(const sp<AMessage>& params) override;

    // The protocol's hooks. The switch resumes input on the decoder's flush completion.
    void onUnsupportedOutputType(int32_t mode) override;
    void setModeTargetTime(int64_t timeUs) override;
    void requestInput() override { onRequestInputBuffer(); }
    void onGetOutputFormat(const sp<AMessage>& msg) override;
    // Switches mMode, mOutputGeneratorType, the watermarks and the new strategy's target (the base's hook).
    status_t onSetOutputGeneratorType(ravlo_mode_type mode, int64_t timeUs) override = 0;

    // --- Generator looper thread.
    sp<Mode> mMode;                         // set by the implementation
    bool mIsAudio = false;                  // from the track's "mime" (onInit)
    bool mDecoderFlushing = false;          // from onFlush to the decoder's flush completion
    sp<ABuffer> mPendingInputBuffer;        // refused by a full decoder queue; offered again first
    bool mInputRequestPending = false;      // a delayed kWhatRequestInputBuffers is out
    bool mSlowRetry = false;                // the decoder's queue was full: the next retry waits longer
    int64_t mSeekTimeUs = -1;               // the pending seek's target (reported when the end comes first;
                                            // a switch reports the base's mSwitchTimeUs so)
    bool mInputEOSQueued = false;           // the end of stream went to the decoder
    sp<ADecoder> mDecoder;
    sp<ALooper> mDecoderLooper;
    const sp<AMessage> mInputFormat;
    sp<AMessage> mOutputFormat;             // the decoder's output format; null until reported
    size_t mAudioFrameSize = 4;             // from the output format
    sp<VekImageExtractor> mImageExtractor;  // video only; published as "converter"

private:
    static constexpr int64_t kInputRetryDelayUs = 10000;
    static constexpr int64_t kSlowInputRetryDelayUs = 500000;

    void onCodecNotify(const sp<AMessage>& msg);

    void onRequestInputBuffer();
    // true: something would block, retry later.
    bool doRequestInputBuffer();
    void handleAnOutputBuffer(const sp<AMessage>& item);
    void handleOutputFormatChanged(const sp<AMessage>& format);
    // "timeUs" of the front item, or fallbackUs for an item without one (the end item).
    int64_t frontTimeUs_l(int64_t fallbackUs) const;
};

}  // namespace android
