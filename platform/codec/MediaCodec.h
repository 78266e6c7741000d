// MediaCodec: the platform's decoder service in asynchronous mode, over libavcodec (H.264 and AAC).
//
// Runs on the looper handed to the factory (the system passes its "MediaCodec_looper"). configure, start,
// stop, flush, reset and release are answered on that looper, which also hands decoded frames to the
// client; none of them waits for decoding. Decoding runs on the codec's own thread ("MediaCodec_dec"),
// which decodes ahead while output buffers are free. Video: once the client holds every one, it resumes
// only when half of them are back (or after half a second), so that it decodes in bursts with warm
// caches rather than one unit per returned buffer. The buffer and parameter calls work at once on the
// caller's thread under mLock and never wait for decoding.
//
// Owns its decoder, its buffer pools and, in surface mode, the graphic buffers it has dequeued from the
// surface. Borrows the looper and the surface, which it connects for NATIVE_WINDOW_API_MEDIA from
// configure until reset or release. Reports only by posting duplicates of the callback message, with
// int32 "callbackID":
//   1 CB_INPUT_AVAILABLE           {"index" int32}
//   2 CB_OUTPUT_AVAILABLE          {"index" int32, "offset" size, "size" size, "timeUs" int64, "flags" int32;
//                                   surface mode, except the end-of-stream output: "graphic-buffer"}
//   3 CB_ERROR                     {"err" int32, "actionCode" int32}: fatal; nothing follows until release
//   4 CB_OUTPUT_FORMAT_CHANGED     {"format" message}: always before the first output of a new format
// Nothing is posted between flush() and the next start(), nor after release() returns. Callbacks posted
// before a flush may still reach the client, which drops them itself.
//
// Input: H.264 in Annex B (parameter sets in "csd-0"/"csd-1" behind start codes, or in-band) or as the
// MP4 file holds it (an avcC record in "csd-0", length-prefixed samples); AAC as raw access units with the
// AudioSpecificConfig in "csd-0". A unit the decoder refuses is dropped, never reported.
// Output: video as planar I420 ("color-format" 19, stride align16(width), slice-height align16(height)),
// or with a surface as frames in graphic buffers dequeued from it (each output buffer is then empty);
// a picture whose time is negative (a reference before the edit's start) is decoded but never output.
// Audio as interleaved signed 16-bit PCM without the encoder delay and padding of the format (PcmEdit),
// each output at the time of its first remaining sample (the input's time minus the delay); a unit cut
// whole gives no output. After the input with BUFFER_FLAG_EOS every remaining frame comes out, then one
// empty output with BUFFER_FLAG_EOS and "timeUs" 0.
//
// Buffers: fixed pools (video 8 in / 16 out, fewer outputs for pictures above 1080p (4 at 2160p);
// audio 16 in / 32 out; unless a test sets other counts). An
// input index is the client's from callback 1 until queueInputBuffer, an output index from callback 2
// until it is released or rendered; flush, stop, reset and release take every index back, and start
// offers every input index again. While the client holds every output buffer nothing is decoded.
// release (and the destruction) waits for the unit being decoded, if any; flush, stop and reset do not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <codec/ICrypto.h>
#include <codec/LibavDecoder.h>
#include <codec/PcmEdit.h>
#include <foundation/AHandler.h>
#include <foundation/AMessage.h>
#include <foundation/AString.h>
#include <foundation/MediaCodecBuffer.h>
#include <gui/ANativeWindow.h>
#include <gui/GraphicBuffer.h>
#include <utils/Condition.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>

namespace android {

struct MediaCodec : public AHandler {
    enum BufferFlags {
        BUFFER_FLAG_SYNCFRAME = 1,
        BUFFER_FLAG_CODECCONFIG = 2,
        BUFFER_FLAG_EOS = 4,
    };

    enum ConfigureFlags {
        CONFIGURE_FLAG_ENCODE = 1,
    };

    enum CallbackId {
        CB_INPUT_AVAILABLE = 1,
        CB_OUTPUT_AVAILABLE = 2,
        CB_ERROR = 3,
        CB_OUTPUT_FORMAT_CHANGED = 4,
    };

    enum {
        ACTION_CODE_FATAL = 1,
    };

    // A codec for mime (compared without regard to case) on looper, which must be running. Null with
    // *err = NAME_NOT_FOUND for an encoder or an unknown type, BAD_VALUE without a looper. pid and uid are
    // not used.
    static sp<MediaCodec> CreateByType(const sp<ALooper>& looper, const AString& mime, bool encoder,
                                       status_t* err = nullptr, pid_t pid = -1, uid_t uid = -1);
    // A codec by component name (one that MediaCodecList lists). Null with *err = NAME_NOT_FOUND for an
    // unknown name.
    static sp<MediaCodec> CreateByComponentName(const sp<ALooper>& looper, const AString& name,
                                                status_t* err = nullptr, pid_t pid = -1, uid_t uid = -1);

    // Format keys read: "mime" (must match the component), "csd-0", "csd-1", "width", "height" (video,
    // required), "sample-rate", "channel-count" (audio without "csd-0"), "max-input-size", "color-format"
    // (19 or absent), "rotation-degrees"; audio also "encoder-delay", "encoder-padding", "durationUs" and
    // "edit-delay-us" (the cut of PcmEdit). Other keys and the flags are accepted and ignored (only
    // CONFIGURE_FLAG_ENCODE is refused); crypto must be null. With a surface (video only), it is connected
    // here: a failed connect fails configure.
    status_t configure(const sp<AMessage>& format, const sp<ANativeWindow>& surface, const sp<ICrypto>& crypto,
                       uint32_t flags);
    // Callbacks go to duplicates of callback from now on; start refuses to run without one.
    status_t setCallback(const sp<AMessage>& callback);
    // After configure, stop or flush: every input index is offered again. INVALID_OPERATION while running.
    status_t start();
    // Back to configured: every index taken back, decoding starts afresh at the next start.
    status_t stop();
    // Drops pending input and output and takes back every index, client-held ones included; nothing is
    // posted until start(). A flush of a flushed codec answers OK.
    status_t flush();
    // Back to uninitialised (configure again); disconnects the surface.
    status_t reset();
    // Frees everything and disconnects the surface; allowed in any state.
    status_t release();

    // The buffer of an index the client owns: -EACCES when it does not, -ERANGE out of range.
    status_t getInputBuffer(size_t index, sp<MediaCodecBuffer>* buffer);
    status_t getOutputBuffer(size_t index, sp<MediaCodecBuffer>* buffer);
    // Hands input index back with [offset, offset + size) of its buffer. BUFFER_FLAG_CODECCONFIG: parameter
    // sets or AudioSpecificConfig; BUFFER_FLAG_EOS (data optional): the last input until a flush.
    status_t queueInputBuffer(size_t index, size_t offset, size_t size, int64_t presentationTimeUs, uint32_t flags,
                              AString* errorDetailMsg = nullptr);
    // The latest output format; INVALID_OPERATION before the first one.
    status_t getOutputFormat(sp<AMessage>* format) const;
    // Surface mode: the frame's graphic buffer is cancelled back to the surface unshown.
    status_t releaseOutputBuffer(size_t index);
    // Surface mode: queues the frame's graphic buffer to the surface with that timestamp (ns); without a
    // surface, as releaseOutputBuffer.
    status_t renderOutputBufferAndRelease(size_t index, int64_t timestampNs);
    // Accepted and recorded, no effect ("operating-rate", "HDR-ENABLE", ...).
    status_t setParameters(const sp<AMessage>& params);
    // Vendor decoder boost: recorded, no effect.
    status_t setBoosterMode(int32_t enableBoost, float speed, float rate);
    status_t getName(AString* name) const;

    // --- Test seams.

    // One call of the client, with its arguments by name: "configure" {"format", "flags", "surface" 0/1},
    // "setCallback", "start", "stop", "flush", "reset", "release", "queueInputBuffer" {"index", "offset",
    // "size" size_t, "timeUs" int64, "flags" int32}, "releaseOutputBuffer" {"index" size_t},
    // "renderOutputBufferAndRelease" {"index", "timestampNs" int64}, "setParameters" (the parameters),
    // "setBoosterMode" {"enableBoost" int32, "speed", "rate" float}. Only the newest kMaxCallLog calls are
    // kept (the log is always on: it must not grow with playback); countCalls counts every call of that
    // name since the codec was made or the log was cleared.
    static constexpr size_t kMaxCallLog = 1024;
    struct CallRecord {
        AString name;
        sp<AMessage> args;
    };
    std::vector<CallRecord> getCallLog() const;
    size_t countCalls(const char* name) const;
    void clearCallLog();

    // IDR pictures handed out again instead of decoding their unit a second time, since configure.
    size_t reusedSyncPictureCount() const;
    // Surface mode: pictures handed out in the decoder's own memory, without a copy, since configure.
    size_t uncopiedPictureCount() const;

    // Indices the client owns now; both are 0 after a flush, stop, reset or release.
    size_t clientOwnedInputCount() const;
    size_t clientOwnedOutputCount() const;
    // Pool sizes, 0 before configure.
    size_t inputBufferCount() const;
    size_t outputBufferCount() const;

    // The next call of that name ("configure", "setCallback", "start", "stop", "flush", "reset", "release",
    // "queueInputBuffer", "releaseOutputBuffer", "renderOutputBufferAndRelease", "setParameters",
    // "setBoosterMode") answers err and does nothing else.
    void failNextCall(const char* name, status_t err);
    // Acts as a fatal decoder failure: callback 3 with err, then silence until release.
    void signalFatalError(status_t err);

    // Pool sizes of the codecs configured from now on; 0 restores the default.
    static void SetBufferCountsForTest(bool video, size_t inputCount, size_t outputCount);
    // Called with every codec the factories make, before they return it; an empty function clears it.
    static void SetCreationHookForTest(std::function<void(const sp<MediaCodec>&)> hook);

protected:
    ~MediaCodec() override;
    void onMessageReceived(const sp<AMessage>& msg) override;

private:
    enum {
        kWhatConfigure = 'cfgr',  // {"format", "surface" object or null, "flags"}  reply {"err"}
        kWhatStart = 'strt',      // {}                                            reply {"err"}
        kWhatStop = 'stop',       // {}                                            reply {"err"}
        kWhatFlush = 'flsh',      // {}                                            reply {"err"}
        kWhatReset = 'rset',      // {}                                            reply {"err"}
        kWhatRelease = 'rlse',    // {}                                            reply {"err"}
        kWhatDeliver = 'dlvr',    // {}  hands the decoded frames to the client; no reply
    };

    enum State {
        UNINITIALIZED,
        CONFIGURED,
        STARTED,
        FLUSHED,
        RELEASED,
    };

    enum Owner {
        OWNED_BY_CODEC,   // free (input: not offered; output: ready to be filled)
        OWNED_BY_CLIENT,  // offered with callback 1 or 2
        QUEUED,           // input handed back, waiting to be decoded
    };

    struct BufferSlot {
        sp<MediaCodecBuffer> mBuffer;
        Owner mOwner = OWNED_BY_CODEC;
        // Input: the queued range, time and flags.
        size_t mOffset = 0;
        size_t mSize = 0;
        int64_t mTimeUs = 0;
        uint32_t mFlags = 0;
        // Surface-mode output: the frame's buffer, dequeued from the surface.
        sp<GraphicBuffer> mGraphicBuffer;
    };

    // The decoder and what only the decoding thread touches between configure and reset. Shared, so
    // that reset and release drop it without waiting for a unit being decoded.
    struct DecodeContext {
        std::unique_ptr<LibavDecoder> decoder;
        std::vector<uint8_t> extradata;
        int nalLengthSize = 0;            // H.264 samples are length-prefixed with this many bytes; 0 Annex B
        std::vector<uint8_t> pendingConfig;  // H.264 parameter sets queued as input, sent with the next unit
        bool mayHaveFrames = false;
        bool drained = false;             // every frame after the end of stream is out
        bool flushPending = false;        // under mLock: a flush came since; the decoder drops what it has

        // Backward play feeds every sync sample twice: first to begin its own run, then at the end of the
        // run before it, where it is shown. An IDR unit that comes again while its picture is kept is not
        // decoded again: what was decoded before it comes out (the decoder drains and starts afresh, as
        // the IDR would have made it), then the kept picture. The unit itself is decoded (its picture
        // dropped) only if a unit that refers to it follows.
        struct KeptSync {
            int64_t timeUs;
            std::vector<uint8_t> unit;    // as sent to the decoder
            AVFrame* picture;
        };
        std::deque<KeptSync> keptSyncs;   // the newest last
        bool awaitingSync = false;        // an IDR was sent: its picture is kept when it comes out
        int64_t awaitedSyncUs = 0;
        std::vector<uint8_t> awaitedSyncUnit;
        AVFrame* reusedPicture = nullptr; // handed out once the decoder has drained
        bool haveSkipped = false;         // the unit of the picture reused, not decoded yet
        int64_t skippedUs = 0;
        std::vector<uint8_t> skippedUnit;
        bool dropOutput = false;          // the next output at dropOutputUs went out already
        int64_t dropOutputUs = 0;
        size_t reusedCount = 0;           // under mLock

        DecodeContext() = default;
        ~DecodeContext();
        void forgetPending();             // a flush: every unit in flight is gone
        void forgetKeptSyncs();           // new parameter sets: kept pictures may decode otherwise
        DecodeContext(const DecodeContext&) = delete;
        DecodeContext& operator=(const DecodeContext&) = delete;
    };

    // A decoded frame waiting to be handed to the client; null frame: the end of stream.
    struct DecodedFrame {
        AVFrame* frame = nullptr;
        uint64_t sequence = 0;  // counts the frames decoded since configure
        DecodedFrame() = default;
        DecodedFrame(AVFrame* f, uint64_t n) : frame(f), sequence(n) {}
        DecodedFrame(DecodedFrame&& other) noexcept : frame(other.frame), sequence(other.sequence) {
            other.frame = nullptr;
        }
        DecodedFrame& operator=(DecodedFrame&& other) noexcept;
        ~DecodedFrame();
    };

    MediaCodec(const AString& componentName, const char* mime);

    static sp<MediaCodec> Create(const sp<ALooper>& looper, const char* componentName, const char* mime,
                                 status_t* err);

    // Logs the call, applies an injected failure, then runs the message on the looper.
    status_t lifecycleCall(const char* name, uint32_t what);
    // Runs a lifecycle message on the looper and answers its "err"; inline when the looper cannot answer
    // (stopped, or called on the looper itself).
    status_t runOnLooper(const sp<AMessage>& msg);
    status_t handleLifecycle(const sp<AMessage>& msg);

    status_t onConfigure(const sp<AMessage>& format, const sp<ANativeWindow>& surface, uint32_t flags);
    status_t onStart();
    status_t onStop();
    status_t onFlush();
    status_t onReset();
    status_t onRelease();
    void onDeliver();

    status_t buildExtradata_l(const sp<AMessage>& format, DecodeContext* context);
    status_t connectSurface_l(const sp<ANativeWindow>& surface);
    void disconnectSurface_l();

    // --- Delivery, on the looper.
    // OK delivered; WOULD_BLOCK no free output (or graphic buffer) yet; other: fatal.
    status_t deliverFrame(const AVFrame* frame);
    status_t deliverEndOfStream_l();
    void scheduleDelivery_l(int64_t delayUs = 0);

    // --- Decoding, on the decoding thread.
    void decodingLoop();
    // One step: a frame out of the decoder, or the next queued unit into it; false when there is
    // nothing to do. Called and returns with mLock held; runs the decoder without it.
    bool decodeStep_l();
    status_t sendInput(DecodeContext& context, const std::vector<uint8_t>& data, int64_t timeUs, uint32_t flags);
    // A video unit about to be sent (Annex B): true when its picture is handed out from keptSyncs instead.
    bool reuseKeptSync(DecodeContext& context, const uint8_t* bytes, size_t size, int64_t timeUs);
    // Whether the client left room for one more decoded frame, with the resume rule after a stall.
    bool roomForFrame_l(int64_t nowUs, int64_t* waitUs);
    void startDecodingThread_l();
    void stopDecodingThread();

    void takeBackAllBuffers_l();
    void resetDecodingState_l();
    void freeBuffers_l();
    ssize_t findFreeOutput_l() const;
    size_t freeOutputCount_l() const;
    sp<AMessage> makeVideoFormat_l(int32_t width, int32_t height) const;
    void postFormatChange_l(const sp<AMessage>& format);
    void postInputAvailable_l(size_t index);
    void postError_l(status_t err);
    status_t checkOwnedOutput_l(size_t index) const;
    void logCall_l(const char* name, const sp<AMessage>& args = nullptr);
    bool takeInjectedFailure_l(const char* name, status_t* err);

    // --- Immutable after construction.
    const AString mComponentName;
    const std::string mMime;
    const bool mIsVideo;

    // --- Looper work only: every message handler and a lifecycle call run inline hold mWorkLock (taken
    // before mLock), so a looper being stopped under a waiting caller never runs beside it.
    Mutex mWorkLock;
    PcmEdit mPcmEdit;                 // audio: the encoder delay and padding cut from the output
    int32_t mSurfaceWidth = 0;        // geometry last set on the surface
    int32_t mSurfaceHeight = 0;

    // --- Guarded by mLock (shared by the looper and the client's threads).
    mutable Mutex mLock;
    State mState = UNINITIALIZED;
    status_t mFatalError = OK;
    sp<AMessage> mCallback;
    sp<AMessage> mInputFormat;
    sp<AMessage> mOutputFormat;       // latest announced
    bool mFormatAnnounced = false;
    sp<ANativeWindow> mSurface;
    bool mSurfaceConnected = false;
    std::vector<BufferSlot> mInputs;
    std::vector<BufferSlot> mOutputs;
    std::deque<size_t> mQueuedInputs; // decode order
    bool mInputEOS = false;           // the input with BUFFER_FLAG_EOS was queued
    bool mOutputEOSSent = false;
    size_t mUncopiedPictures = 0;
    std::shared_ptr<DecodeContext> mContext;  // from configure until reset or release
    uint64_t mEpoch = 0;              // raised by every flush, stop, reset, release and configure
    std::deque<DecodedFrame> mDecoded;  // decoded, waiting for the looper to hand them out
    uint64_t mDecodedCount = 0;
    bool mDeliveryPending = false;
    size_t mResumeCount = 1;          // free outputs that end a stall: video half the pool, audio 1
    bool mStalled = false;            // the client held every output buffer
    int64_t mStalledSinceUs = 0;
    Condition mWorkCondition;         // the decoding thread waits here
    bool mThreadExit = false;
    std::thread mThread;
    std::deque<CallRecord> mCallLog;
    std::map<std::string, size_t, std::less<>> mCallCounts;
    std::map<std::string, status_t> mInjectedFailures;
};

}  // namespace android
