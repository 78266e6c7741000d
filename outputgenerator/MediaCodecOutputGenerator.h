// MediaCodecOutputGenerator: the OutputGenerator that decodes one track through the platform MediaCodec
// in asynchronous callback mode.
//
// Runs on its "Generator Looper" (or the inner one of a wrapping generator). The codec's callbacks arrive
// there as kWhatCodecNotify, so the input vectors and region fields need no lock; the output queue is
// shared with the renderer's thread under mOutputLock.
//
// Abstract: an implementation creates, configures and starts mCodec in onInit (on mCodecLooper, with
// setCallback(new AMessage(kWhatCodecNotify, this))), sets mName, mIsAudio, mMode and the watermarks
// (setWatermarks), and fills in the hooks below. This class feeds the codec from the reader (codec-specific
// data, end of stream, silence in very fast audio regions), queues decoded output in the order of mMode,
// renders or releases a codec buffer when its item is posted back, and runs seek, flush and reset; the
// seek and direction-switch protocol it shares with the software decoder's generator is the base's.
#pragma once

#include <cstdint>
#include <vector>

#include <codec/MediaCodec.h>
#include <foundation/MediaCodecBuffer.h>
#include <gui/GraphicBuffer.h>

#include "outputgenerator/DecodingOutputGenerator.h"

namespace android {

struct ARegionInfo;

struct MediaCodecOutputGenerator : public DecodingOutputGenerator {
    // Output ordering strategy; this base is the forward ordering: the queue stays in presentation
    // order and the end item always goes last. Runs on the generator's looper, under mOutputLock.
    struct Mode : public RefBase {
        explicit Mode(const sp<AMessage>& renderMessage);

        virtual void setTargetTime(int64_t timeUs);
        // 0: the item is in the queue. Anything else: the strategy kept or released it.
        virtual status_t processOutputBuffer(const sp<AMessage>& item, List<sp<AMessage>>* queue, bool eos);
        virtual status_t flush();

    protected:
        ~Mode() override = default;

        sp<AMessage> mRenderMessage;  // a kWhatRenderBuffer message addressed to the generator
        int64_t mTargetTimeUs = 0;    // seek target, or the time a direction switch starts from
        int64_t mLatestTimeUs = -1;   // greatest "timeUs" queued since the last flush; -1 none
    };

    enum {
        kWhatRenderBuffer = 'RndB',         // an output item posted back {"generation", "buffer-ix",
                                            // optional "render", "timestampNs", "empty"}
        kWhatCodecNotify = 'cNot',          // codec callback {"callbackID" int32, ...}
        kWhatEmptyAudioBuffer = 'cptB',     // {"timeUs" int64, "eos" int32, "speed" float, "generation",
                                            // "after" int64: units queued to the codec before it}
        kWhatStartCodec = 'sTCd',           // {}
        kWhatRequestInputBuffers = 'reqB',  // {} the 10 ms retry of input feeding
    };
    // The base's kWhatSetOutputType and kWhatGetOutputFormat (here the reply is {"err", "outputformat"}).

    MediaCodecOutputGenerator(const sp<InputReader>& reader, const sp<AMessage>& format,
                              const sp<ARegionInfo>& regionInfo);

    // Posts kWhatSetOutputType; completion is notification 4.
    status_t setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs, bool immediateNotify) override;
    // Blocks until the looper answers; UNKNOWN_ERROR before the codec reported a format.
    status_t getOutputFormat(sp<AMessage>* format) override;

protected:
    ~MediaCodecOutputGenerator() override;

    // Handles the codes above; passes every other code to DecodingOutputGenerator.
    void onMessageReceived(const sp<AMessage>& msg) override;

    status_t onInit(bool softwareCodec) override;
    void onStart() override;
    void onPause() override;
    void onSeek(int64_t seekTimeUs, ravlo_frame_type type) override;
    void onReset() override;
    void onFlush() override;
    void onSetParameters(const sp<AMessage>& params) override;

    // The protocol's hooks.
    void onUnsupportedOutputType(int32_t mode) override;
    // The sound's encoder delay shifts a backward reader's times.
    int64_t readerSwitchTimeUs(ravlo_mode_type mode, int64_t timeUs) override;
    int64_t readerSeekTimeUs(int64_t seekTimeUs) override;
    // Starts the codec again; without a codec the switch completes where it stands.
    void resumeAfterSwitch(int64_t timeUs) override;
    // A seek under way completes where the output starts.
    void afterImmediateSwitch(int64_t firstTimeUs) override;
    void setModeTargetTime(int64_t timeUs) override;
    void requestInput() override { onRequestInputBuffers(); }
    void onGetOutputFormat(const sp<AMessage>& msg) override;

    // Hooks for the implementation.
    // Switch mMode, mOutputGeneratorType, the watermarks and the target time, raise mGeneration (the
    // base's hook; here it accepts every switch).
    status_t onSetOutputGeneratorType(ravlo_mode_type mode, int64_t timeUs) override;
    // mOutputFormat has just been replaced; entries may be added to it before notification 1.
    virtual status_t onOutputFormatChanged();
    // Every flush, before the queue is emptied.
    virtual status_t signalFlush();
    // After the codec was started again.
    virtual status_t signalResume();
    // An output that came with a "graphic-buffer" (already set in item). true: the implementation took
    // the item over and queues it later through handleAnOutputBuffer_post.
    virtual bool handleAGraphicBuffer(sp<AMessage>& item, sp<MediaCodecBuffer>& buffer);

    // Posts kWhatStartCodec: the codec restarts after a flush.
    void startCodec();
    // Queues an output item through mMode and runs the completions of a pending switch and seek.
    void handleAnOutputBuffer_post(const sp<AMessage>& item, bool eos);
    // Drops held input indices and pending input, clears mResumeAtUs.
    void releaseAndResetBuffers();

    // --- Generator looper thread.
    sp<MediaCodec> mCodec;
    sp<Mode> mMode;
    sp<ALooper> mCodecLooper;
    sp<AMessage> mInputFormat;
    sp<AMessage> mOutputFormat;
    bool mCodecPaused = false;              // set by flush and pause: callbacks other than 4 are dropped
    bool mCodecFlushed = false;             // flushed and not started since: kWhatStartCodec starts it
    bool mIsAudio = false;
    int64_t mSeekTargetUs = -1;  // the target of the last seek
    // Audio seeks: an output counts as earlier while its middle is (the first kept is the one that
    // begins nearest the target).
    bool mResumeByMiddle = false;

    // Audio: the encoder delay of the format ("encoder-delay" at "sample-rate"), in us. The codec cuts
    // it from the sound and stamps each output with its input's time minus it, so the reader's units lie
    // this much after the sound they decode to: times given to the reader and compared with its units
    // are shifted by it. 0 for video.
    int64_t mEncoderDelayUs = 0;

    std::vector<sp<MediaCodecBuffer>> mInputCodecBuffers;  // by index, as the codec offers them
    std::vector<bool> mInputBufferOwned;                   // held by us and not queued back yet
    std::vector<size_t> mAvailableInputIndices;            // held indices waiting for data, oldest first
    List<sp<AMessage>> mPendingInputMessages;              // fetched input waiting for a buffer
    bool mInputRequestPending = false;                     // a delayed kWhatRequestInputBuffers is out
    bool mInputEOSQueued = false;                          // the end of stream went to the codec

    // Silence of a very fast region goes out after the decoded output of every unit queued before it.
    struct HeldSilence {
        size_t size;
        int64_t timeUs;
        uint32_t flags;
        int64_t after;  // mUnitsQueued when it was made
    };
    std::vector<HeldSilence> mHeldSilences;  // waiting for the codec, oldest first
    int64_t mUnitsQueued = 0;                // units with data queued to the codec since the last flush
    int64_t mUnitsOut = 0;                   // outputs the codec returned since the last flush

    sp<ARegionInfo> mRegionInfo;  // only the file's audio generator has one
    int64_t mRegionStartUs = -1;  // the region that input feeding tracks
    int64_t mRegionEndUs = -1;
    uint8_t mRegionPlayType = 0;  // play type of the table's first region; 0 not read yet
    size_t mRegionIndex = kRegionNotSearched;

    // Not a region index (a table may hold more than 255 regions).
    static constexpr size_t kRegionNotSearched = SIZE_MAX;

private:
    // Input side.
    bool handleAnInputBuffer(size_t index);
    void onRequestInputBuffers();
    // true: the reader would block, retry later.
    bool doRequestInputBuffers();
    status_t fetchInputData(const sp<AMessage>& msg);
    // true: the message is done with (queued, or dropped).
    bool onInputBufferFetched(const sp<AMessage>& msg);
    void offerInputIndex(size_t index);

    // Output side.
    void onCodecNotify(const sp<AMessage>& msg);
    bool handleAnOutputBuffer(size_t index, size_t offset, size_t size, int64_t timeUs, int32_t flags,
                              const sp<GraphicBuffer>& graphicBuffer);
    float getPlaySpeed(int64_t timeUs, int64_t* changeTimeUs) const;
    // true: output of size bytes at timeUs lies before mResumeAtUs and is released unqueued.
    bool beforeResumePoint(int64_t timeUs, size_t size) const;
    void handleAnEmptyAudioBuffer(size_t size, int64_t timeUs, uint32_t flags);
    // Queues the held silences that may go before an output at beforeUs (every one when endOfStream),
    // then those whose units have all come out.
    void releaseHeldSilences(int64_t beforeUs, bool endOfStream);
    void onRenderBuffer(const sp<AMessage>& msg);
    void onStartCodec();
    // A seek of the sound that the encoder delay shifts.
    bool isSoundSeek(int64_t seekTimeUs) const;
};

}  // namespace android
