// PassThroughOutputGenerator: the generator of the offloaded audio path. It decodes nothing: it takes the
// track's compressed access units from its InputReader, packs small ones into aggregates and queues them,
// unchanged otherwise, as kWhatBufferConsumed items for the OffloadAudioRenderer.
//
// Runs on "Generator Looper" (every on... operation and the messages below); owns its reader through the
// base. The renderer takes items with getOutputBuffer on the platform audio callback thread and posts a
// data item back once it has copied all of it; that returns the item's bytes to the in-flight budget,
// which stands in for the queue watermarks (both stay 0, and no output request is ever armed): fetching
// goes on while fewer than kMaxPassThroughBytesInFlight bytes are queued or held by the renderer. Every
// change of the queue and of mOutputStatus is made under mOutputLock; the budget and the flags below are
// used on the looper only.
//
// kWhatBufferConsumed item (this generator's output-buffer message), addressed to the generator:
//   data item {"buffer" ABuffer: one access unit as the reader gave it, or an aggregate of several;
//              meta int64 "timeUs" of its (first) unit when that unit had one,
//              "size" int32: its byte count}                           posted back once copied
//   end item  {"eos" int32 1}                                          never posted back
// The end item follows the last data; every reader error, INFO_DISCONTINUITY included, ends the stream
// that way, and fetching stops until the next seek or reset.
#pragma once

#include <cstddef>
#include <cstdint>

#include <foundation/ABuffer.h>
#include <foundation/AMessage.h>

#include "outputgenerator/OutputGenerator.h"

namespace android {

struct PassThroughOutputGenerator : public OutputGenerator {
    // Own messages; every other code goes to the base table.
    enum {
        kWhatRequestInputBuffers = 'reqB',  // {}             the retry of a fetch that met a reader behind
        kWhatBufferConsumed = 'bufC',       // {"size" int32} a data item posted back by the renderer
    };

    // Fetching goes on only while fewer bytes than this are in flight.
    static constexpr size_t kMaxPassThroughBytesInFlight = 200000;
    // Only an access unit smaller than this opens an aggregate (any unit that fits joins an open one).
    static constexpr size_t kAggregateThreshold = 8192;
    static constexpr size_t kAggregateBufferSize = 24576;
    // A fetch that met a reader with nothing queued is tried again after this long.
    static constexpr int64_t kInputRetryDelayUs = 10000;

    // The format is not used.
    PassThroughOutputGenerator(const sp<InputReader>& reader, const sp<AMessage>& format);

protected:
    ~PassThroughOutputGenerator() override;

    void onMessageReceived(const sp<AMessage>& msg) override;

    status_t onInit(bool softwareCodec) override;  // 0
    void onStart() override;
    void onPause() override;
    // Drops everything queued, seeks the reader to the closest sync sample and fetches at once; the seek
    // completes with the first fetch result ("actualSeekTimeUs": that unit's time, 0 for an error).
    void onSeek(int64_t seekTimeUs, ravlo_frame_type type) override;
    void onReset() override;
    void onFlush() override {}
    void onSetParameters(const sp<AMessage>& /*params*/) override {}
    void onRequestOutputBuffer() override {}

private:
    // Fetches now unless a retry is outstanding; arms the retry when the reader is behind.
    void onRequestInputBuffers();
    // Fetches while the budget allows; true when it stopped because the reader would block.
    bool doRequestInputBuffers();
    // 0 with msg {"buffer"} or {"err"}; WOULD_BLOCK (an open aggregate stays open).
    status_t fetchInputData(sp<AMessage>& msg);
    void onInputBufferFetched(const sp<AMessage>& msg);
    // The held-back unit first, else the reader's next one; completes a pending seek.
    status_t dequeueAccessUnit(sp<ABuffer>* unit);
    // The buffer to hand out now, or null when the unit went into the open aggregate.
    sp<ABuffer> aggregateBuffer(const sp<ABuffer>& unit);
    void onBufferConsumed(int32_t size);
    void releaseAndResetBuffers();

    // --- Generator looper only.
    sp<ABuffer> mPendingAccessUnit;  // taken from the reader, did not fit the open aggregate; goes first
    sp<ABuffer> mAggregateBuffer;    // the open aggregate, filled from offset 0
    status_t mSavedError = OK;       // the status that goes with mPendingAccessUnit
    size_t mBytesInFlight = 0;       // data items queued or held by the renderer, not yet posted back
    bool mPaused = false;            // no fetching while set
    bool mReachedEOS = false;        // the end item is queued; no fetching until a seek or reset
    bool mInputRequestPending = false;  // a delayed kWhatRequestInputBuffers is outstanding
    bool mSeekPending = false;          // the next fetch result completes a seek
};

}  // namespace android
