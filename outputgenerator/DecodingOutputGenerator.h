// DecodingOutputGenerator: the seek, flush and direction-switch protocol that the two decoding generators
// (MediaCodecOutputGenerator over the platform codec, ADecoderOutputGenerator over the library's own
// decoder) run alike around the decoder each of them drives.
//
// Runs on the generator's looper. The protocol, with the hooks where the two differ:
// - Direction switch (kWhatSetOutputType): a mode other than forward or backward is refused before
//   anything is flushed (onUnsupportedOutputType logs it); a switch to the current ordering completes at
//   once where it stands. Otherwise the switch is pending, the decoder is flushed (onFlush), the subclass
//   switches its strategy (onSetOutputGeneratorType; a refusal ends the switch unreported), the reader
//   restarts in the new direction (from readerSwitchTimeUs), forward output before the switch time is
//   given back unqueued, and the switch completes either at once a second ahead ("notify" 1, decoding
//   waits for the next seek) or as the subclass resumes decoding (resumeAfterSwitch) with the first
//   output queued in the new order.
// - Seek: a continuing seek forward is served from the queue when it can (seekInPlace); every other seek
//   flushes and positions the reader from a sync sample (seekFromSync), an exact one giving back what
//   comes before the target.
// - The renderer took an item at or below the low watermark: feeding, stopped at the high one, resumes.
// The subclass owns the output item's shape, the ordering strategies and the order in which a queued item
// completes a pending seek and a pending switch.
#pragma once

#include <cstdint>

#include "outputgenerator/OutputGenerator.h"

namespace android {

struct DecodingOutputGenerator : public OutputGenerator {
    // Own messages; every other code goes to OutputGenerator's table.
    enum {
        kWhatSetOutputType = 'sOut',    // {"mode" int32, "timeUs" int64, "notify" int32}
        kWhatGetOutputFormat = 'gOPf',  // sync; the reply's shape is the subclass's
    };

    // logTag: the subclass's, which the protocol's log lines carry.
    DecodingOutputGenerator(const sp<InputReader>& reader, const char* logTag);

protected:
    ~DecodingOutputGenerator() override = default;

    // Handles the codes above; passes every other code to OutputGenerator.
    void onMessageReceived(const sp<AMessage>& msg) override;

    void onRequestOutputBuffer() override;

    // Posts kWhatSetOutputType.
    void postSetOutputType(ravlo_mode_type mode, int64_t lastRenderTimeUs, bool immediateNotify);

    // Hooks.
    // Switch the ordering strategy, mOutputGeneratorType, the watermarks and the target time; called after
    // the flush of a switch to the other valid mode. A non-zero answer refuses the switch.
    virtual status_t onSetOutputGeneratorType(ravlo_mode_type mode, int64_t timeUs) = 0;
    // Logs a switch to a mode that does not exist (nothing else happens).
    virtual void onUnsupportedOutputType(int32_t mode) = 0;
    // Where the reader restarts for a switch to mode from timeUs.
    virtual int64_t readerSwitchTimeUs(ravlo_mode_type mode, int64_t timeUs);
    // A switch without immediate notification has positioned the reader: decoding goes on in the new
    // order (nothing here: a decoder that resumes by itself).
    virtual void resumeAfterSwitch(int64_t timeUs);
    // A switch with immediate notification has completed at firstTimeUs; nothing decodes until the next
    // seek (nothing more here).
    virtual void afterImmediateSwitch(int64_t firstTimeUs);
    // Where the reader seeks for a target.
    virtual int64_t readerSeekTimeUs(int64_t seekTimeUs);
    // The current ordering strategy's target time (seek target, or the time a switch starts from).
    virtual void setModeTargetTime(int64_t timeUs) = 0;
    // Feeds the decoder from the reader, unless feeding waits (a retry pending, the queue full, ...).
    virtual void requestInput() = 0;
    // Answers kWhatGetOutputFormat.
    virtual void onGetOutputFormat(const sp<AMessage>& msg) = 0;

    enum SeekInPlace {
        kSeekCompleted,  // an item at or after the target (or the end item) was at the front: completed
        kSeekContinues,  // the queue ran empty: decoding goes on, the first output at or after completes it
        kSeekNotInPlace, // not a continuing seek forward, or the end was handed out: seekFromSync it
    };
    // A continuing seek while not backward: posts back the queued items before the target. After the end
    // item was handed out nothing more decodes in place: *type becomes RAVLO_FRAME_EXACT.
    SeekInPlace seekInPlace(int64_t seekTimeUs, ravlo_frame_type* type);
    // Flushes, gives the strategy the target and seeks the reader (failedText follows the name in the
    // error line of a failed seek, which is also notified). An exact seek while not backward gives back
    // output before the target. true: the seek is pending on the next queued output.
    bool seekFromSync(int64_t seekTimeUs, ravlo_frame_type type, const char* failedText);

    // Under mOutputLock: posts every queued item back and empties the queue.
    void postBackOutputBuffers_l();

    // --- Generator looper thread.
    bool mOutputTypeChangePending = false;  // a switch waits for its first queued output
    bool mSeekPending = false;              // a seek waits for its first queued output
    bool mOutputQueueFull = false;          // the queue reached the high watermark: feeding stops
    // Output earlier than this is given back unqueued; -1 none (the software decoder's generator counts
    // only a time above 0).
    int64_t mResumeAtUs = -1;
    int64_t mSwitchTimeUs = -1;  // the time the last direction switch started from

private:
    static constexpr int64_t kImmediateSwitchLeadUs = 1000000;

    const char* const mLogTag;

    void onSetOutputType(const sp<AMessage>& msg);
};

}  // namespace android
