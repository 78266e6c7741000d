// OutputGenerator: the decoding stage of one track's pipeline.
//
// Runs on "Generator Looper", which its renderer creates; every on... operation runs there. Owns the
// track's InputReader and the "Reader Looper" it runs on, and the output queue of output-buffer messages
// that the renderer pulls with getOutputBuffer (a direct call on the renderer's thread, under
// mOutputLock). Reports to the renderer only by posting copies of mNotify ("what" below).
//
// Lock order inside a pipeline: a range generator's copy lock, then mOutputLock, then the reader's queue
// lock (InputReader::getInputBuffer). While holding mOutputLock a generator may post, never call into its
// renderer.
#pragma once

#include <atomic>
#include <cstdint>

#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <foundation/AString.h>
#include <gui/Surface.h>
#include <utils/List.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

#include "base/PipelineTypes.h"

namespace android {

struct InputReader;

struct OutputGenerator : public AHandler {
    // Generator notification: a copy of mNotify with int32 "what".
    enum {
        kWhatInitCompleted = 0,           // {"err" int32: onInit's result}
        kWhatFormatChanged = 1,           // {"format" message}
        kWhatSeekCompleted = 2,           // {"actualSeekTimeUs" int64}
        kWhatError = 3,                   // {"err" int32}
        kWhatSetOutputTypeCompleted = 4,  // {"actualFirstTimeUs" int64}
    };

    // Own messages; "sync" ones are posted with postAndAwaitResponse and answered with an empty reply.
    enum {
        kWhatInit = 'oInt',                 // {"softwareCodec" int32}            async; sends notification 0
        kWhatStart = 'sTat',                // {}                                 async
        kWhatPause = 'pAus',                // {}                                 async
        kWhatSeek = 'seeK',                 // {"seekTimeUs" int64, "type" int32}  sync
        kWhatFlush = 'flSh',                // {}                                 sync
        kWhatReset = 'reST',                // {}                                 sync
        kWhatSetParameters = 'Parm',        // {"params" message}                 async
        kWhatSetPlaybackRange = 'sPbR',     // {"startTimeUs", "endTimeUs" int64}  async
        kWhatRequestOutputBuffer = 'rbOb',  // {}                                 async; the renderer drained the queue
    };

    explicit OutputGenerator(const sp<InputReader>& reader);

    // Called once by the renderer after registering the generator: starts "Reader Looper" with the
    // reader on it, inits the reader and posts kWhatInit. Answers 0; readiness is notification 0.
    virtual status_t init(const sp<AMessage>& notify, bool softwareCodec);
    virtual status_t start();
    virtual status_t pause();
    // Blocks until onSeek has run; completion is notification 2.
    virtual status_t seekTo(int64_t seekTimeUs, ravlo_frame_type type);
    // Blocks: flush, then reset. Answers the reset's result.
    virtual status_t reset();
    virtual status_t setParameters(const sp<AMessage>& params);
    // "timeUs" of the last item handed out that carried a time >= 0. Any thread.
    virtual int64_t getCurrentOutputTime();
    // Renderer thread. OK with the front item; WOULD_BLOCK with none; ERROR_END_OF_STREAM with the last
    // item (its "eos" is 1) and without an item on every later call until a flush.
    virtual status_t getOutputBuffer(sp<AMessage>* buffer);
    // Disable: INVALID_OPERATION. Enable: the range reaches the reader.
    virtual status_t setPlaybackRange(bool enable, int64_t startTimeUs, int64_t endTimeUs);
    // Optional operations: INVALID_OPERATION unless a generator implements them.
    virtual status_t setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs, bool immediateNotify);
    virtual status_t setVideoSurface(const sp<Surface>& surface);
    virtual status_t getOutputFormat(sp<AMessage>* format);

protected:
    ~OutputGenerator() override;

    // A subclass handles its own codes first and passes every other code here.
    void onMessageReceived(const sp<AMessage>& msg) override;

    virtual status_t onInit(bool softwareCodec) = 0;
    virtual void onStart() = 0;
    virtual void onPause() = 0;
    virtual void onSeek(int64_t seekTimeUs, ravlo_frame_type type) = 0;
    virtual void onReset() = 0;
    virtual void onFlush() = 0;
    virtual void onSetParameters(const sp<AMessage>& params) = 0;
    virtual void onRequestOutputBuffer() = 0;

    // Posts kWhatRequestOutputBuffer to this generator.
    void requestOutputBuffer();
    // The post error, else the reply's "err" (0 when the reply has none).
    static status_t PostAndAwaitResponse(const sp<AMessage>& msg, sp<AMessage>* response);
    void onSetPlaybackRange(int64_t startUs, int64_t endUs);

    // Generator notifications (posted at once). notifyError also raises mGeneration first, so items
    // queued before are dead when they come back.
    void notifyFormatChanged(const sp<AMessage>& format);
    void notifySetOutputTypeCompleted(int64_t actualFirstTimeUs);
    void notifySeekCompleted(int64_t actualSeekTimeUs);
    void notifyError(int32_t err);

    // Sets both watermarks under mOutputLock (getOutputBuffer reads them on the renderer's thread).
    void setWatermarks(size_t low, size_t high);

    // --- Guarded by mOutputLock (the queue is shared with the renderer's thread).
    Mutex mOutputLock;
    List<sp<AMessage>> mOutputBuffers;  // output-buffer messages, front first
    status_t mOutputStatus = OK;        // answer for an empty queue: OK, or ERROR_END_OF_STREAM once the
                                        // end item was handed out; a flush sets it back to OK
    bool mOutputRequestArmed = false;   // set on every queueing; cleared when a take posts 'rbOb'
    size_t mLowWatermark = 0;           // a take that finds at most this many items asks for more
    size_t mHighWatermark = 0;          // the queue length at which decoding stops; 0: no limit
    // Written under mOutputLock, read from any thread.
    std::atomic<int64_t> mCurrentOutputTimeUs{0};

    // --- Immutable after construction.
    const sp<InputReader> mInputReader;

    // --- Generator looper thread (set by init before the first message).
    int32_t mOutputGeneratorType = RAVLO_MODE_FORWARD;  // current ordering
    AString mName;                                      // "[%s]" in log lines
    int32_t mGeneration = 0;  // stamped into messages a flush must invalidate; raised by every flush,
                              // codec release, error notification and direction switch
    sp<ALooper> mReaderLooper;
    sp<AMessage> mNotify;

private:
    // A copy of mNotify with "what" set; null before init.
    sp<AMessage> newNotification(int32_t what) const;

    OutputGenerator(const OutputGenerator&) = delete;
    OutputGenerator& operator=(const OutputGenerator&) = delete;
};

}  // namespace android
