// ADecoder: the library's own decoder component, an alternative to the platform codec.
//
// Runs on a looper of its owner's ("ADVideo" or "ADAudio"); the owner (the software-decoder output
// generator) calls the public operations from its own thread. A subclass wraps one closed decoder
// library (ADecoderAac, ADecoderAvc) behind the five hooks below.
//
// Owns a fixed pool of output buffers, allocated by init. A decode pass takes queued access units one by
// one, decodes each into a free pool buffer and hands every filled buffer to the owner as an output
// message ('adod', addressed to this decoder); the owner posts that message back, unchanged, to return the
// buffer. Everything goes to the owner as copies of mNotify.
//
//   UNINITIALIZED --init ok--> RUNNING --flush--> FLUSHING --all buffers back--> RUNNING ('dFcm')
//        |                      |
//        +--init failed--> ERROR <--decode error
//   any state --reset--> RESETTING (pool freed; init may follow)
//
// Input is taken only in RUNNING, a flush only from RUNNING. Every flush and reset raises mGeneration,
// so decode passes posted before stop at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <foundation/ABuffer.h>
#include <foundation/AHandler.h>
#include <foundation/AMessage.h>
#include <foundation/AString.h>
#include <foundation/MediaCodecBuffer.h>
#include <utils/List.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

namespace android {

struct ADecoder : public AHandler {
    // Notifications to the owner: a copy of mNotify with int32 "what".
    enum {
        kWhatDecodedBuffer = 'dDcm',               // {"buffer": the output message, or at the end a
                                                   //  message holding only "eos" = 1}
        kWhatDecoderOutputFormatChanged = 'dOfm',  // {"format": mOutputFormat}; once, before the first output
        kWhatDecoderError = 'dErr',                // {} a unit failed to decode
        kWhatDecoderFlushCompleted = 'dFcm',       // {}
        kWhatDecoderEOS = 'dEos',                  // {"finalResult" int32}; right after the end 'dDcm'
    };

    // Own messages, all addressed to the decoder itself.
    enum {
        kWhatDecode = 'addc',              // {"decodegeneration" int32}  one decode pass
        kWhatFlush = 'adfu',               // {}                          completes a flush once the pool is back
        kWhatReset = 'adrt',               // sync; reply {"err"}         resets the closed decoder, frees the pool
        kWhatDecodedBufferDone = 'adod',   // {"buffer" MediaCodecBuffer, "buffer-index" int32, "timeUs" int64}
                                           // the output message, posted back by the owner
    };

    enum State {
        ADECODER_STATE_UNINITIALIZED = 0,
        ADECODER_STATE_RUNNING = 1,
        ADECODER_STATE_FLUSHING = 2,
        ADECODER_STATE_RESETTING = 3,
        ADECODER_STATE_ERROR = 5,
    };

    static constexpr size_t kDefaultMaxInputBufferCount = 50;
    static constexpr size_t kMinOutputBufferCount = 10;
    static constexpr size_t kMaxOutputBufferCount = 100;

    // --- Called on the owner's thread; each takes mLock.

    // initDecoder, then createOutputFormat; both OK: the pool is allocated and the decoder runs (OK).
    // Otherwise state ERROR and UNKNOWN_ERROR. Only before the first init or after a reset.
    status_t init();
    // Before init only; n in [10, 100].
    status_t setOutputBufferCount(size_t n);
    // RUNNING only. eos: the end of stream with finalResult (the buffer is ignored); a pass reports it
    // once every queued unit is decoded. Otherwise WOULD_BLOCK when mMaxInputBufferCount units wait.
    status_t queueInputBuffer(const sp<ABuffer>& buffer, bool eos, int32_t finalResult);
    // From RUNNING: drops the queued input; 'dFcm' follows once every pool buffer is back.
    status_t flush();
    // Drops the queued input, resets the closed decoder and frees the pool; waits for the looper.
    status_t reset();

    // The decoder's output format (filled by the subclass).
    sp<AMessage> getOutputFormat() const { return mOutputFormat; }

protected:
    ADecoder(const sp<AMessage>& format, const sp<AMessage>& notify);
    ~ADecoder() override;

    void onMessageReceived(const sp<AMessage>& msg) override;

    // --- Subclass hooks. init calls initDecoder and createOutputFormat on the owner's thread; the others
    // run on the decoder's looper (doDecode and resetDecoder without mLock, flushDecoder with it). Never
    // two at once: init runs only while no decode pass can (before the first init or after a reset).

    // Creates the closed decoder and sets mOutputBufferCount/mOutputBufferSize where it knows them.
    virtual status_t initDecoder() = 0;
    // Fills mOutputFormat.
    virtual status_t createOutputFormat() = 0;
    // Decodes one access unit into out and sets out's range to the bytes produced (an empty range: no
    // output for this unit). Never writes beyond out's capacity.
    virtual status_t doDecode(const sp<ABuffer>& in, const sp<MediaCodecBuffer>& out) = 0;
    virtual status_t flushDecoder() = 0;
    virtual status_t resetDecoder() = 0;

    // --- Immutable after construction (the messages themselves are thread-safe).
    const sp<AMessage> mInputFormat;   // the track format ("mime", "csd-0", ...)
    const sp<AMessage> mOutputFormat;  // filled by the subclass
    const sp<AMessage> mNotify;        // every notification is a copy of it

    // --- Set by the subclass's constructor.
    AString mName;  // "[%s]" in log lines

    // --- Set by initDecoder/createOutputFormat or setOutputBufferCount, under mLock; read by the hooks.
    size_t mMaxInputBufferCount = kDefaultMaxInputBufferCount;
    size_t mOutputBufferCount = 0;  // 0 until set
    size_t mOutputBufferSize = 0;   // bytes per output buffer; 0 until set

private:
    struct OutputBufferInfo {
        sp<MediaCodecBuffer> mBuffer;
        int32_t mIndex;
        bool mOwnedByUs;  // free for decoding; false while the owner holds it
    };

    void onDecode(int32_t generation);
    void onFlush();
    void onReset(const sp<AMessage>& msg);
    void onDecodedBufferDone(const sp<AMessage>& msg);

    // Called with mLock held.
    void postDecode_l();
    bool allBuffersOwnedByUs_l() const;
    void completeFlush_l();
    void freeOutputBuffers_l();
    void clearInput_l();

    sp<AMessage> newNotification(int32_t what) const;
    void notifyDecodedBuffer(const sp<AMessage>& buffer);
    void notifyOutputFormatChanged();
    void notifyError();
    void notifyFlushComplete();
    void notifyEOS(int32_t finalResult);

    // --- Guarded by mLock (the owner's thread and the decoder's looper).
    mutable Mutex mLock;
    int32_t mState = ADECODER_STATE_UNINITIALIZED;
    bool mOutputFormatSent = false;
    List<sp<ABuffer>> mInputBuffers;  // queued access units, oldest first; meta "timeUs"
    status_t mFinalResult = OK;       // given with the end of stream
    bool mInputEOS = false;           // the end of stream has been queued
    std::vector<OutputBufferInfo> mOutputBuffers;  // the pool
    bool mEOSNotified = false;
    bool mDecodePending = false;  // a decode message is outstanding
    int32_t mGeneration = 0;      // raised by flush and reset
    bool mFlushPending = false;   // a flush message is outstanding

    ADecoder(const ADecoder&) = delete;
    ADecoder& operator=(const ADecoder&) = delete;
};

}  // namespace android
