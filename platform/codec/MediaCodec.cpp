// Runs one decoder behind an asynchronous buffer interface. Lifecycle calls are carried out on the
// looper, buffer calls on the caller's thread, and a decoding thread feeds queued inputs to
// LibavDecoder and appends the frames to mDecoded. A delivery message on the looper then moves
// those frames into free output slots and tells the client. Slot ownership decides who may use a
// buffer, and mEpoch with flushPending lets a flush overtake a decoder that is working without the
// lock. Methods ending in _l expect mLock to be held.
#define LOG_TAG "MediaCodec"
#include <codec/MediaCodec.h>

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include <codec/MediaCodecList.h>
#include <codec/YuvPlanes.h>
#include <foundation/ABuffer.h>
#include <foundation/ADebug.h>
#include <log/log.h>

namespace android {

namespace {

constexpr size_t kDefaultVideoInputs = 8;
constexpr size_t kDefaultVideoOutputs = 16;
// Video output buffers: as many as this much picture memory holds, at least kMinVideoOutputs and at most
// kDefaultVideoOutputs (16 up to 1080p, 4 at 2160p). A forward pipeline holds them all (its queue is
// longer), and half of them go by before decoding resumes: enough to ride out a burst of decoding.
constexpr size_t kVideoOutputBudgetBytes = 48u * 1024 * 1024;
constexpr size_t kMinVideoOutputs = 4;
constexpr size_t kDefaultAudioInputs = 16;
constexpr size_t kDefaultAudioOutputs = 32;
constexpr size_t kMaxBufferCount = 256;
constexpr int32_t kMaxDimension = 8192;
constexpr size_t kMaxInputSize = 32 * 1024 * 1024;
constexpr size_t kDefaultAudioInputSize = 64 * 1024;
// Room for 2048 stereo samples (an HE-AAC frame); larger frames grow their buffer.
constexpr size_t kDefaultAudioOutputSize = 8192;
// When the surface has no free buffer, try again after this long.
constexpr int64_t kSurfaceRetryUs = 5000;
// IDR pictures kept for a second showing in backward play: the run being decoded began with one, the
// run before it (decoded next) ends with it.
constexpr size_t kKeptSyncPictures = 2;
// A stalled decoder waits at most this long for its resume count of free outputs: the client normally
// returns them as it plays, this only keeps one that holds on to a few from waiting for good.
constexpr int64_t kMaxStallUs = 500000;
constexpr int32_t kColorFormatYuv420Planar = 19;
// The decoder's "no time" (libavutil's AV_NOPTS_VALUE).
constexpr int64_t kNoPts = INT64_MIN;

// Shared by the codecs of the process. A count of 0 means the normal count for that kind of
// buffer.
struct TestSettings {
    Mutex lock;
    size_t videoInputs = 0, videoOutputs = 0, audioInputs = 0, audioOutputs = 0;
    std::function<void(const sp<MediaCodec>&)> hook;
};

// Allocated once and not destroyed, so it can still be used while other static objects are being
// torn down at exit.
TestSettings& testSettings() {
    static TestSettings* settings = new TestSettings;
    return *settings;
}

bool isVideoMime(const char* mime) { return strncasecmp(mime, "video/", 6) == 0; }

}  // namespace

// --- Creation.

MediaCodec::MediaCodec(const AString& componentName, const char* mime)
    : mComponentName(componentName), mMime(mime), mIsVideo(isVideoMime(mime)) {}

// Frees the frame held so far and empties the source, so that exactly one object owns each frame.
// The sequence number moves along with it.
MediaCodec::DecodedFrame& MediaCodec::DecodedFrame::operator=(DecodedFrame&& other) noexcept {
    if (this != &other) {
        av_frame_free(&frame);
        frame = other.frame;
        sequence = other.sequence;
        other.frame = nullptr;
    }
    return *this;
}

MediaCodec::DecodedFrame::~DecodedFrame() { av_frame_free(&frame); }

MediaCodec::DecodeContext::~DecodeContext() {
    forgetPending();
    forgetKeptSyncs();
}

// The entries hold plain pointers, so the pictures must be freed before the list is cleared.
void MediaCodec::DecodeContext::forgetKeptSyncs() {
    for (KeptSync& k : keptSyncs) av_frame_free(&k.picture);
    keptSyncs.clear();
}

// Drops what is half done for sync picture reuse: a copy waiting to go out, a sync unit whose
// picture is still awaited, a unit that was skipped. The kept pictures themselves stay, so that a
// flush between two runs of backward play does not lose them.
void MediaCodec::DecodeContext::forgetPending() {
    av_frame_free(&reusedPicture);
    awaitingSync = false;
    awaitedSyncUnit.clear();
    haveSkipped = false;
    skippedUnit.clear();
    dropOutput = false;
}

// Buffers go back to the surface before it is disconnected, since cancelling them needs mSurface.
// The thread is stopped after mLock is released because it needs that lock to leave its loop.
MediaCodec::~MediaCodec() {
    {
        Mutex::Autolock l(mLock);
        if (mState != RELEASED) {
            takeBackAllBuffers_l();
            disconnectSurface_l();
            freeBuffers_l();
        }
        mContext.reset();
    }
    stopDecodingThread();
}

sp<MediaCodec> MediaCodec::Create(const sp<ALooper>& looper, const char* componentName, const char* mime,
                                  status_t* err) {
    sp<MediaCodec> codec = new MediaCodec(AString(componentName), mime);
    looper->registerHandler(codec);
    // The hook is copied out and called without the settings lock, so that it can itself change
    // the test settings.
    std::function<void(const sp<MediaCodec>&)> hook;
    {
        Mutex::Autolock l(testSettings().lock);
        hook = testSettings().hook;
    }
    if (hook) hook(codec);
    ALOGV("created %s", componentName);
    if (err != nullptr) *err = OK;
    return codec;
}

sp<MediaCodec> MediaCodec::CreateByType(const sp<ALooper>& looper, const AString& mime, bool encoder,
                                        status_t* err, pid_t, uid_t) {
    const char* name = encoder ? nullptr : MediaCodecList::componentForMime(mime.c_str());
    if (name == nullptr) {
        ALOGE("no %s for \"%s\"", encoder ? "encoder" : "decoder", mime.c_str());
        if (err != nullptr) *err = NAME_NOT_FOUND;
        return nullptr;
    }
    if (looper == nullptr) {
        if (err != nullptr) *err = BAD_VALUE;
        return nullptr;
    }
    // The MIME type comes from the component and not from the caller; onConfigure later compares
    // the format's type with it, ignoring case.
    return Create(looper, name, MediaCodecList::mimeForComponent(name), err);
}

sp<MediaCodec> MediaCodec::CreateByComponentName(const sp<ALooper>& looper, const AString& name, status_t* err,
                                                 pid_t, uid_t) {
    const char* mime = MediaCodecList::mimeForComponent(name.c_str());
    if (mime == nullptr) {
        ALOGE("no component \"%s\"", name.c_str());
        if (err != nullptr) *err = NAME_NOT_FOUND;
        return nullptr;
    }
    if (looper == nullptr) {
        if (err != nullptr) *err = BAD_VALUE;
        return nullptr;
    }
    return Create(looper, name.c_str(), mime, err);
}

// --- Lifecycle calls: answered on the looper.

status_t MediaCodec::configure(const sp<AMessage>& format, const sp<ANativeWindow>& surface,
                               const sp<ICrypto>& crypto, uint32_t flags) {
    {
        // The call is logged before any check, so refused calls are counted as well. The format is
        // duplicated: what the caller changes afterwards does not alter the record. The lock ends
        // with this block because the handler on the looper takes it too.
        Mutex::Autolock l(mLock);
        sp<AMessage> args = new AMessage;
        if (format != nullptr) args->setMessage("format", format->dup());
        args->setInt32("flags", static_cast<int32_t>(flags));
        args->setInt32("surface", surface != nullptr ? 1 : 0);
        logCall_l("configure", args);
        status_t err;
        if (takeInjectedFailure_l("configure", &err)) return err;
    }
    if (format == nullptr) return BAD_VALUE;
    if (crypto != nullptr) {
        ALOGE("[%s] no decryption on this host", mComponentName.c_str());
        return ERROR_UNSUPPORTED;
    }
    sp<AMessage> msg = new AMessage(kWhatConfigure, this);
    msg->setMessage("format", format->dup());
    msg->setObject("surface", surface);
    msg->setInt32("flags", static_cast<int32_t>(flags));
    return runOnLooper(msg);
}

status_t MediaCodec::start() { return lifecycleCall("start", kWhatStart); }
status_t MediaCodec::stop() { return lifecycleCall("stop", kWhatStop); }
status_t MediaCodec::flush() { return lifecycleCall("flush", kWhatFlush); }
status_t MediaCodec::reset() { return lifecycleCall("reset", kWhatReset); }
status_t MediaCodec::release() { return lifecycleCall("release", kWhatRelease); }

// Common path of the calls without arguments. An injected failure is used up here and the looper
// is not reached, so the codec's state stays as it was.
status_t MediaCodec::lifecycleCall(const char* name, uint32_t what) {
    {
        Mutex::Autolock l(mLock);
        logCall_l(name);
        status_t err;
        if (takeInjectedFailure_l(name, &err)) return err;
    }
    return runOnLooper(new AMessage(what, this));
}

// Waits for the handler's answer and returns the "err" in it. A status other than OK from the post
// itself means that no answer came, and the handler is then run directly on this thread.
status_t MediaCodec::runOnLooper(const sp<AMessage>& msg) {
    sp<AMessage> response;
    const status_t err = msg->postAndAwaitResponse(&response);
    if (err == OK) {
        int32_t result = OK;
        CHECK(response != nullptr && response->findInt32("err", &result));
        return result;
    }
    // The looper is gone or stopped, or this is its own thread: nothing runs beside us.
    return handleLifecycle(msg);
}

void MediaCodec::onMessageReceived(const sp<AMessage>& msg) {
    if (msg->what() == kWhatDeliver) {
        Mutex::Autolock work(mWorkLock);
        onDeliver();
        return;
    }
    sp<AReplyToken> replyID;
    // Apart from delivery, the messages are posted by runOnLooper, which blocks until the reply,
    // so a sender must be waiting.
    CHECK(msg->senderAwaitsResponse(&replyID));
    sp<AMessage> response = new AMessage;
    response->setInt32("err", handleLifecycle(msg));
    response->postReply(replyID);
}

status_t MediaCodec::handleLifecycle(const sp<AMessage>& msg) {
    // Held for the whole of a lifecycle step or a delivery, even when the former runs on a
    // caller's thread. onDeliver lets go of mLock in the middle and relies on this. The order is
    // mWorkLock first, then mLock.
    Mutex::Autolock work(mWorkLock);
    switch (msg->what()) {
        case kWhatConfigure: {
            sp<AMessage> format;
            sp<RefBase> obj;
            int32_t flags = 0;
            CHECK(msg->findMessage("format", &format));
            CHECK(msg->findObject("surface", &obj));
            CHECK(msg->findInt32("flags", &flags));
            // obj holds the reference while the raw pointer is passed on. A null surface arrives
            // as null and means output into plain buffers.
            return onConfigure(format, static_cast<ANativeWindow*>(obj.get()), static_cast<uint32_t>(flags));
        }
        case kWhatStart:
            return onStart();
        case kWhatStop:
            return onStop();
        case kWhatFlush:
            return onFlush();
        case kWhatReset:
            return onReset();
        case kWhatRelease:
            return onRelease();
        default:
            ALOGE("unknown message %#x", msg->what());
            TRESPASS();
    }
}

// Takes the codec from UNINITIALIZED to CONFIGURED. The state changes only at the very end, so
// that after a failure configure can be called again. The format is checked and the decoder is
// opened before the surface is connected, which spares the failures up to there a disconnect.
status_t MediaCodec::onConfigure(const sp<AMessage>& format, const sp<ANativeWindow>& surface, uint32_t flags) {
    Mutex::Autolock l(mLock);
    if (mState != UNINITIALIZED) {
        ALOGE("[%s] configure in state %d", mComponentName.c_str(), mState);
        return INVALID_OPERATION;
    }
    if (flags & CONFIGURE_FLAG_ENCODE) return INVALID_OPERATION;
    AString mime;
    if (format->findString("mime", &mime) && strcasecmp(mime.c_str(), mMime.c_str()) != 0) {
        ALOGE("[%s] cannot decode \"%s\"", mComponentName.c_str(), mime.c_str());
        return BAD_VALUE;
    }

    int32_t width = 0, height = 0;
    size_t inputSize = kDefaultAudioInputSize;
    if (mIsVideo) {
        if (!format->findInt32("width", &width) || !format->findInt32("height", &height) || width <= 0 ||
            height <= 0 || width > kMaxDimension || height > kMaxDimension) {
            ALOGE("[%s] configure without a usable \"width\" and \"height\"", mComponentName.c_str());
            return BAD_VALUE;
        }
        int32_t colorFormat = kColorFormatYuv420Planar;
        // The requested colour format matters only for plain output buffers; on a surface the
        // window's format is set in connectSurface_l.
        if (surface == nullptr && format->findInt32("color-format", &colorFormat) &&
            colorFormat != kColorFormatYuv420Planar) {
            ALOGE("[%s] colour format %d is not supported", mComponentName.c_str(), colorFormat);
            return ERROR_UNSUPPORTED;
        }
        // Room for a whole uncompressed picture, 1920 * 1088 * 3 / 2 = 3133440 bytes at 1080p.
        // "max-input-size" can raise this but not lower it.
        inputSize = i420Size(align16(width), align16(height));
    }
    int32_t maxInputSize = 0;
    if (format->findInt32("max-input-size", &maxInputSize) && maxInputSize > 0) {
        if (static_cast<size_t>(maxInputSize) > kMaxInputSize) return BAD_VALUE;
        inputSize = std::max(inputSize, static_cast<size_t>(maxInputSize));
    }

    // Shared, because the decoding thread takes its own reference for each step: a reset or
    // release can drop mContext while the decoder is working without the lock, and the context is
    // destroyed only after that step.
    std::shared_ptr<DecodeContext> context = std::make_shared<DecodeContext>();
    status_t err = buildExtradata_l(format, context.get());
    if (err != OK) return err;
    LibavDecoder::Options options;
    // Pictures from the pool, and in surface mode handed to the surface without a copy.
    options.pooledPictures = mIsVideo;
    LibavDecoder* decoder =
            LibavDecoder::Create(mIsVideo ? LibavDecoder::kAvc : LibavDecoder::kAac, context->extradata, options, &err);
    if (decoder == nullptr) return err;
    context->decoder.reset(decoder);
    mPcmEdit = mIsVideo ? PcmEdit() : PcmEdit(format);

    // Set before the surface is connected, since connectSurface_l reads the rotation from it;
    // cleared again if connecting fails.
    mInputFormat = format;
    if (mIsVideo && surface != nullptr) {
        err = connectSurface_l(surface);
        if (err != OK) {
            mInputFormat.clear();
            return err;
        }
    }
    mContext = context;
    mUncopiedPictures = 0;
    // The decoding thread outlives a reset and may still be busy with the previous context. The
    // new epoch makes it throw away what that step yields.
    ++mEpoch;

    size_t inputCount, outputCount;
    {
        TestSettings& t = testSettings();
        Mutex::Autolock tl(t.lock);
        inputCount = mIsVideo ? (t.videoInputs ? t.videoInputs : kDefaultVideoInputs)
                              : (t.audioInputs ? t.audioInputs : kDefaultAudioInputs);
        const size_t pictureBytes = i420Size(align16(width), align16(height));
        // At 1080p the budget of 50331648 bytes holds 16 pictures of 3133440 bytes. At 2560 x 1440
        // it holds 9 of 5529600, and at 3840 x 2160 it holds 4 of 12441600. At 1280 x 720 it would
        // hold 36, which is cut to 16.
        const size_t videoOutputs =
                std::clamp(kVideoOutputBudgetBytes / std::max<size_t>(pictureBytes, 1), kMinVideoOutputs, kDefaultVideoOutputs);
        outputCount = mIsVideo ? (t.videoOutputs ? t.videoOutputs : videoOutputs)
                               : (t.audioOutputs ? t.audioOutputs : kDefaultAudioOutputs);
    }
    // On a surface the pixels lie in the graphic buffer, so the slot's own buffer stays empty and
    // only carries range, format and time.
    const size_t outputSize = !mIsVideo ? kDefaultAudioOutputSize
                                        : (mSurface != nullptr ? 0 : i420Size(align16(width), align16(height)));
    mInputs.assign(inputCount, BufferSlot());
    for (BufferSlot& slot : mInputs) slot.mBuffer = new MediaCodecBuffer(nullptr, new ABuffer(inputSize));
    mOutputs.assign(outputCount, BufferSlot());
    for (BufferSlot& slot : mOutputs) slot.mBuffer = new MediaCodecBuffer(nullptr, new ABuffer(outputSize));
    // Sound is cheap to decode, and a client may keep most of its buffers for a while (music that loops
    // queues its new start in front of what it had): audio decodes whenever a buffer is free.
    mResumeCount = mIsVideo ? std::max<size_t>(1, outputCount / 2) : 1;
    startDecodingThread_l();

    mOutputFormat.clear();
    mFormatAnnounced = false;
    mState = CONFIGURED;
    if (mIsVideo) {
        ALOGI("[%s] configured: %d x %d, %zu inputs of %zu bytes, %zu outputs%s", mComponentName.c_str(), width,
              height, inputCount, inputSize, outputCount, mSurface != nullptr ? " on a surface" : "");
    } else {
        ALOGI("[%s] configured: %zu inputs of %zu bytes, %zu outputs", mComponentName.c_str(), inputCount, inputSize,
              outputCount);
    }
    return OK;
}

// Collects the decoder's configuration. Audio needs "csd-0" or a rate and channel count from which
// one can be built, and fails without them. Video may end up with nothing at all: the parameter
// sets can still arrive with the input.
status_t MediaCodec::buildExtradata_l(const sp<AMessage>& format, DecodeContext* context) {
    std::vector<uint8_t>* extradata = &context->extradata;
    extradata->clear();
    // Zero means that no avcC was seen; sendInput then judges each unit by whether it has a start
    // code.
    context->nalLengthSize = 0;
    if (!mIsVideo) {
        sp<ABuffer> csd;
        if (format->findBuffer("csd-0", &csd) && csd != nullptr && csd->size() > 0) {
            extradata->assign(csd->data(), csd->data() + csd->size());
            return OK;
        }
        int32_t rate = 0, channels = 0;
        if (format->findInt32("sample-rate", &rate) && format->findInt32("channel-count", &channels)) {
            *extradata = makeAacLcConfig(rate, channels);
        }
        if (extradata->empty()) {
            ALOGE("[%s] configure without \"csd-0\" or a usable rate and channel count", mComponentName.c_str());
            return BAD_VALUE;
        }
        return OK;
    }
    // Reads csd-0, csd-1 and so on up to the first missing key. An empty buffer is skipped without
    // ending the search.
    for (int i = 0;; ++i) {
        sp<ABuffer> csd;
        const std::string key = "csd-" + std::to_string(i);
        if (!format->findBuffer(key.c_str(), &csd) || csd == nullptr) break;
        const uint8_t* data = csd->data();
        const size_t size = csd->size();
        if (size == 0) continue;
        // An avcC record begins with its version byte, 1, where start-code form begins with zeros.
        // Besides the parameter sets it tells the size of the length prefixes in the samples to
        // come.
        if (i == 0 && data[0] == 1 && !startsWithStartCode(data, size)) {
            std::vector<uint8_t> sets;
            if (!parseAvcC(data, size, &sets, &context->nalLengthSize)) {
                ALOGE("[%s] malformed avcC in \"csd-0\"", mComponentName.c_str());
                return BAD_VALUE;
            }
            extradata->insert(extradata->end(), sets.begin(), sets.end());
            continue;
        }
        // A bare parameter set gets a start code, so that the joined configuration can be split
        // again.
        if (!startsWithStartCode(data, size)) {
            static const uint8_t kStartCode[4] = {0, 0, 0, 1};
            extradata->insert(extradata->end(), kStartCode, kStartCode + 4);
        }
        extradata->insert(extradata->end(), data, data + size);
    }
    return OK;
}

status_t MediaCodec::connectSurface_l(const sp<ANativeWindow>& surface) {
    const int err = native_window_api_connect(surface.get(), NATIVE_WINDOW_API_MEDIA);
    if (err != 0) {
        ALOGE("[%s] cannot connect the surface: %d", mComponentName.c_str(), err);
        return err;
    }
    mSurface = surface;
    mSurfaceConnected = true;
    // No picture has this size, so the first frame delivered sets the window's dimensions.
    mSurfaceWidth = mSurfaceHeight = 0;
    native_window_set_usage(surface.get(), GRALLOC_USAGE_SW_WRITE_OFTEN | GRALLOC_USAGE_HW_TEXTURE);
    // The same planar layout as the decoder's pooled pictures, which is what allows deliverFrame
    // to attach a picture in place of copying it.
    native_window_set_buffers_format(surface.get(), HAL_PIXEL_FORMAT_I420);
    // The picture's rotation travels with the frames as the buffers' transform.
    int32_t rotation = 0;
    if (mInputFormat != nullptr && mInputFormat->findInt32("rotation-degrees", &rotation)) {
        // An angle other than 90, 180 or 270 gives transform 0, no rotation.
        const int transform = rotation == 90 ? HAL_TRANSFORM_ROT_90
                              : rotation == 180 ? HAL_TRANSFORM_ROT_180
                              : rotation == 270 ? HAL_TRANSFORM_ROT_270 : 0;
        native_window_set_buffers_transform(surface.get(), transform);
    }
    return OK;
}

// The reference is dropped even when the disconnect fails, and a second call does nothing.
void MediaCodec::disconnectSurface_l() {
    if (mSurface != nullptr && mSurfaceConnected) {
        const int err = native_window_api_disconnect(mSurface.get(), NATIVE_WINDOW_API_MEDIA);
        ALOGW_IF(err != 0, "[%s] surface disconnect failed: %d", mComponentName.c_str(), err);
    }
    mSurfaceConnected = false;
    mSurface.clear();
}

status_t MediaCodec::onStart() {
    Mutex::Autolock l(mLock);
    if (mState != CONFIGURED && mState != FLUSHED) {
        ALOGE("[%s] start in state %d", mComponentName.c_str(), mState);
        return INVALID_OPERATION;
    }
    if (mFatalError != OK) return INVALID_OPERATION;
    // Buffers are announced through the callback alone, so without one the client could not learn
    // of any index.
    if (mCallback == nullptr) {
        ALOGE("[%s] start without a callback: only the asynchronous mode is offered", mComponentName.c_str());
        return INVALID_OPERATION;
    }
    mState = STARTED;
    // All inputs are handed out anew, after a flush as well as after configure; this is where a
    // flushed codec starts to move again.
    for (size_t i = 0; i < mInputs.size(); ++i) postInputAvailable_l(i);
    mWorkCondition.signal();
    ALOGV("[%s] started", mComponentName.c_str());
    return OK;
}

status_t MediaCodec::onStop() {
    Mutex::Autolock l(mLock);
    // Stopping a codec that was configured but not started succeeds without doing anything.
    // Otherwise buffers, decoder and surface are kept, so that start can follow without another
    // configure.
    if (mState != STARTED && mState != FLUSHED) return mState == CONFIGURED ? OK : INVALID_OPERATION;
    takeBackAllBuffers_l();
    resetDecodingState_l();
    // Makes the first frame after the next start announce the output format again, even if it is
    // the same.
    mFormatAnnounced = false;
    mState = CONFIGURED;
    return OK;
}

// A started codec becomes FLUSHED and hands out no buffers until start is called again; one that
// is only configured stays so. Indices the client held are void from here on, and using them
// answers an error.
status_t MediaCodec::onFlush() {
    Mutex::Autolock l(mLock);
    if (mState == UNINITIALIZED || mState == RELEASED || mFatalError != OK) {
        ALOGE("[%s] flush in state %d (error %d)", mComponentName.c_str(), mState, mFatalError);
        return INVALID_OPERATION;
    }
    takeBackAllBuffers_l();
    resetDecodingState_l();
    if (mState == STARTED) mState = FLUSHED;
    ALOGV("[%s] flushed", mComponentName.c_str());
    return OK;
}

// Back to the state before configure. The decoding thread keeps running and sleeps while there is
// no context. The stored fatal error is cleared, which lets the codec be used again after a
// failure.
status_t MediaCodec::onReset() {
    Mutex::Autolock l(mLock);
    if (mState == RELEASED) return INVALID_OPERATION;
    takeBackAllBuffers_l();
    resetDecodingState_l();
    disconnectSurface_l();
    freeBuffers_l();
    mContext.reset();  // the decoding thread lets go of it after the unit in progress
    mFatalError = OK;
    mState = UNINITIALIZED;
    return OK;
}

// A second release answers OK and does nothing. The callback is dropped so that the codec no
// longer holds the client's message, and the thread is joined outside the lock it needs for
// ending.
status_t MediaCodec::onRelease() {
    {
        Mutex::Autolock l(mLock);
        if (mState == RELEASED) return OK;
        takeBackAllBuffers_l();
        resetDecodingState_l();
        disconnectSurface_l();
        freeBuffers_l();
        mContext.reset();
        mCallback.clear();
        mState = RELEASED;
    }
    stopDecodingThread();
    ALOGV("[%s] released", mComponentName.c_str());
    return OK;
}

// Ends every claim of the client at once: queued inputs are forgotten and all slots belong to the
// codec. Graphic buffers not yet rendered must be cancelled here while mSurface is still set, or
// the surface would go on counting them as dequeued.
void MediaCodec::takeBackAllBuffers_l() {
    mQueuedInputs.clear();
    for (BufferSlot& slot : mInputs) slot.mOwner = OWNED_BY_CODEC;
    for (BufferSlot& slot : mOutputs) {
        if (slot.mGraphicBuffer != nullptr && mSurface != nullptr) {
            mSurface->cancelBuffer(slot.mGraphicBuffer->getNativeBuffer(), -1);
        }
        slot.mGraphicBuffer.clear();
        slot.mOwner = OWNED_BY_CODEC;
    }
    // With the end of stream forgotten, input is accepted again and another end can be delivered.
    mInputEOS = false;
    mOutputEOSSent = false;
}

void MediaCodec::resetDecodingState_l() {
    // The decoding thread flushes the decoder before its next step; what it decodes meanwhile is dropped.
    ++mEpoch;
    // Frames waiting for an output are freed. A stall ends too, since no outputs are left with the
    // client.
    mDecoded.clear();
    mStalled = false;
    // The decoder itself is not touched here: the decoding thread may be inside it without holding
    // the lock.
    if (mContext != nullptr) mContext->flushPending = true;
    mWorkCondition.signal();
}

void MediaCodec::freeBuffers_l() {
    mInputs.clear();
    mOutputs.clear();
    mQueuedInputs.clear();
    mInputFormat.clear();
    mOutputFormat.clear();
    mFormatAnnounced = false;
}

// --- Buffer and parameter calls: on the caller's thread.

status_t MediaCodec::setCallback(const sp<AMessage>& callback) {
    Mutex::Autolock l(mLock);
    logCall_l("setCallback");
    status_t err;
    if (takeInjectedFailure_l("setCallback", &err)) return err;
    if (mState == RELEASED) return INVALID_OPERATION;
    mCallback = callback;
    return OK;
}

status_t MediaCodec::getInputBuffer(size_t index, sp<MediaCodecBuffer>* buffer) {
    Mutex::Autolock l(mLock);
    buffer->clear();
    // An index that does not exist answers -ERANGE; one that exists but is not the client's at the
    // moment answers -EACCES.
    if (index >= mInputs.size()) return -ERANGE;
    BufferSlot& slot = mInputs[index];
    if (mState != STARTED || slot.mOwner != OWNED_BY_CLIENT) return -EACCES;
    *buffer = slot.mBuffer;
    return OK;
}

status_t MediaCodec::queueInputBuffer(size_t index, size_t offset, size_t size, int64_t presentationTimeUs,
                                      uint32_t flags, AString* errorDetailMsg) {
    Mutex::Autolock l(mLock);
    sp<AMessage> args = new AMessage;
    args->setSize("index", index);
    args->setSize("offset", offset);
    args->setSize("size", size);
    args->setInt64("timeUs", presentationTimeUs);
    args->setInt32("flags", static_cast<int32_t>(flags));
    logCall_l("queueInputBuffer", args);
    status_t err;
    if (takeInjectedFailure_l("queueInputBuffer", &err)) return err;
    if (mState != STARTED || mFatalError != OK) return INVALID_OPERATION;
    if (index >= mInputs.size()) return -ERANGE;
    BufferSlot& slot = mInputs[index];
    if (slot.mOwner != OWNED_BY_CLIENT) return -EACCES;
    // The size is compared with what is left after offset, so that a huge value cannot wrap the
    // sum. With a capacity of 64 and an offset of 60, a size of 8 is refused because 8 > 4.
    if (offset > slot.mBuffer->capacity() || size > slot.mBuffer->capacity() - offset) {
        if (errorDetailMsg != nullptr) errorDetailMsg->setTo("range beyond the buffer's capacity");
        return BAD_VALUE;
    }
    if (mInputEOS) {
        if (errorDetailMsg != nullptr) errorDetailMsg->setTo("input after the end of stream");
        return INVALID_OPERATION;
    }
    // From here until decodeStep_l takes the unit the slot belongs to neither side's free set, so
    // the client can neither fetch nor queue it again.
    slot.mOwner = QUEUED;
    slot.mOffset = offset;
    slot.mSize = size;
    slot.mTimeUs = presentationTimeUs;
    slot.mFlags = flags;
    // Recorded when the unit is queued, not when it is decoded: further input is refused at once,
    // and the decoding thread stops offering inputs.
    if (flags & BUFFER_FLAG_EOS) mInputEOS = true;
    mQueuedInputs.push_back(index);
    mWorkCondition.signal();
    return OK;
}

// Common check for the calls that take an output index; after a stop or flush it fails even for
// indices the client held before.
status_t MediaCodec::checkOwnedOutput_l(size_t index) const {
    if (index >= mOutputs.size()) return -ERANGE;
    if (mState != STARTED || mOutputs[index].mOwner != OWNED_BY_CLIENT) return -EACCES;
    return OK;
}

status_t MediaCodec::getOutputBuffer(size_t index, sp<MediaCodecBuffer>* buffer) {
    Mutex::Autolock l(mLock);
    buffer->clear();
    const status_t err = checkOwnedOutput_l(index);
    if (err != OK) return err;
    *buffer = mOutputs[index].mBuffer;
    return OK;
}

status_t MediaCodec::getOutputFormat(sp<AMessage>* format) const {
    Mutex::Autolock l(mLock);
    // There is no format until the first frame has been delivered. After that the caller gets a
    // duplicate, so that changing it does not disturb the comparison in deliverFrame.
    if (mOutputFormat == nullptr) return INVALID_OPERATION;
    *format = mOutputFormat->dup();
    return OK;
}

status_t MediaCodec::releaseOutputBuffer(size_t index) {
    Mutex::Autolock l(mLock);
    sp<AMessage> args = new AMessage;
    args->setSize("index", index);
    logCall_l("releaseOutputBuffer", args);
    status_t err;
    if (takeInjectedFailure_l("releaseOutputBuffer", &err)) return err;
    err = checkOwnedOutput_l(index);
    if (err != OK) return err;
    BufferSlot& slot = mOutputs[index];
    if (slot.mGraphicBuffer != nullptr) {
        // The frame is dropped unseen: its graphic buffer goes back to the surface without being
        // queued.
        mSurface->cancelBuffer(slot.mGraphicBuffer->getNativeBuffer(), -1);
        slot.mGraphicBuffer.clear();
    }
    slot.mOwner = OWNED_BY_CODEC;
    // A free slot can matter to both sides: the decoding thread may have stalled for lack of room,
    // and frames already decoded may be waiting for a delivery.
    mWorkCondition.signal();
    if (!mDecoded.empty()) scheduleDelivery_l();
    return OK;
}

status_t MediaCodec::renderOutputBufferAndRelease(size_t index, int64_t timestampNs) {
    Mutex::Autolock l(mLock);
    sp<AMessage> args = new AMessage;
    args->setSize("index", index);
    args->setInt64("timestampNs", timestampNs);
    logCall_l("renderOutputBufferAndRelease", args);
    status_t err;
    if (takeInjectedFailure_l("renderOutputBufferAndRelease", &err)) return err;
    err = checkOwnedOutput_l(index);
    if (err != OK) return err;
    BufferSlot& slot = mOutputs[index];
    if (slot.mGraphicBuffer != nullptr) {
        // The timestamp is a property of the window that applies to the next buffer queued, so it
        // has to be set first.
        native_window_set_buffers_timestamp(mSurface.get(), timestampNs);
        ANativeWindowBuffer* anb = slot.mGraphicBuffer->getNativeBuffer();
        err = mSurface->queueBuffer(anb, -1);
        if (err != OK) {
            ALOGE("[%s] the surface refused a frame: %d", mComponentName.c_str(), err);
            // A refused frame is given back to the surface. The slot is freed all the same, and
            // the error goes to the caller.
            mSurface->cancelBuffer(anb, -1);
        }
        slot.mGraphicBuffer.clear();
    }
    slot.mOwner = OWNED_BY_CODEC;
    mWorkCondition.signal();
    if (!mDecoded.empty()) scheduleDelivery_l();
    return err;
}

// The parameters are recorded in the call log and accepted, but change nothing in the decoding.
status_t MediaCodec::setParameters(const sp<AMessage>& params) {
    Mutex::Autolock l(mLock);
    logCall_l("setParameters", params != nullptr ? params->dup() : nullptr);
    status_t err;
    if (takeInjectedFailure_l("setParameters", &err)) return err;
    return mState == RELEASED ? INVALID_OPERATION : OK;
}

// Like setParameters, this only records its arguments; the speed and rate given do not affect the
// output.
status_t MediaCodec::setBoosterMode(int32_t enableBoost, float speed, float rate) {
    Mutex::Autolock l(mLock);
    sp<AMessage> args = new AMessage;
    args->setInt32("enableBoost", enableBoost);
    args->setFloat("speed", speed);
    args->setFloat("rate", rate);
    logCall_l("setBoosterMode", args);
    status_t err;
    if (takeInjectedFailure_l("setBoosterMode", &err)) return err;
    ALOGV("[%s] booster mode %d, speed %.2f, rate %.2f", mComponentName.c_str(), enableBoost, speed, rate);
    return OK;
}

status_t MediaCodec::getName(AString* name) const {
    *name = mComponentName;
    return OK;
}

// --- Delivery, on the looper.

void MediaCodec::scheduleDelivery_l(int64_t delayUs) {
    // One delivery message at a time is enough, since onDeliver works through all it can. While
    // one is pending, a second request is dropped, also when the pending one is delayed.
    if (mDeliveryPending || mState != STARTED) return;
    mDeliveryPending = true;
    (new AMessage(kWhatDeliver, this))->post(delayUs);
}

// Answers the lowest free index, or -1 when the client holds them all.
ssize_t MediaCodec::findFreeOutput_l() const {
    for (size_t i = 0; i < mOutputs.size(); ++i) {
        if (mOutputs[i].mOwner == OWNED_BY_CODEC) return static_cast<ssize_t>(i);
    }
    return -1;
}

size_t MediaCodec::freeOutputCount_l() const {
    return static_cast<size_t>(std::count_if(mOutputs.begin(), mOutputs.end(),
                                             [](const BufferSlot& s) { return s.mOwner == OWNED_BY_CODEC; }));
}

void MediaCodec::onDeliver() {
    Mutex::Autolock l(mLock);
    // Cleared before the work starts, so that deliverFrame can schedule the surface retry from
    // inside this loop.
    mDeliveryPending = false;
    while (!mDecoded.empty() && mState == STARTED && mFatalError == OK) {
        // A null frame marks the end of the stream. It stands in the same queue as the frames, and
        // therefore goes out after the last of them.
        if (mDecoded.front().frame == nullptr) {
            if (deliverEndOfStream_l() != OK) return;  // a release brings the next delivery
            mDecoded.pop_front();
            continue;
        }
        // Delivery and every flush run on this looper, so the front stays while the lock is down;
        // deliverFrame takes it off in the step that gives it its output, so that the decoding thread
        // counts the room it leaves exactly.
        const AVFrame* frame = mDecoded.front().frame;
        // Tells afterwards whether deliverFrame took the frame off the queue. If frame 7 was
        // delivered, the front is now 8 or missing and nothing more is removed; if the front is
        // still 7, it had nothing to hand out and is dropped below.
        const uint64_t sequence = mDecoded.front().sequence;
        mLock.unlock();
        const status_t err = deliverFrame(frame);
        mLock.lock();
        if (err == WOULD_BLOCK) return;  // a release, or the surface retry, brings the next delivery
        if (err != OK) {
            postError_l(err);
            return;
        }
        // Delivered without an output of its own (nothing to hand out): it goes all the same.
        if (!mDecoded.empty() && mDecoded.front().sequence == sequence) mDecoded.pop_front();
    }
}

// --- Decoding, on the decoding thread.

void MediaCodec::startDecodingThread_l() {
    // After a reset the old thread is still there and is used again for the next configuration.
    if (mThread.joinable()) return;
    mThreadExit = false;
    mThread = std::thread([this] { decodingLoop(); });
}

void MediaCodec::stopDecodingThread() {
    {
        Mutex::Autolock l(mLock);
        // Set under the lock, so that the decoding thread cannot check the flag, miss the
        // broadcast and then go to sleep.
        mThreadExit = true;
        mWorkCondition.broadcast();
    }
    if (mThread.joinable()) {
        if (mThread.get_id() == std::this_thread::get_id()) {
            mThread.detach();
        } else {
            mThread.join();
        }
    }
}

void MediaCodec::decodingLoop() {
    pthread_setname_np(pthread_self(), "MediaCodec_dec");
    Mutex::Autolock l(mLock);
    while (!mThreadExit) {
        // mLock is held throughout the loop, except where a step works with the decoder and while
        // waiting. A step that did something is followed at once by another.
        if (decodeStep_l()) continue;
        // Every event that can make work (input queued, output returned, start, flush) signals; a stall
        // with some outputs back also ends by itself.
        int64_t waitUs = -1;
        if (mStalled && roomForFrame_l(ALooper::GetNowUs(), &waitUs)) waitUs = -1;
        if (waitUs > 0) {
            // The condition counts in nanoseconds.
            mWorkCondition.waitRelative(mLock, waitUs * 1000);
        } else {
            mWorkCondition.wait(mLock);
        }
    }
}

bool MediaCodec::roomForFrame_l(int64_t nowUs, int64_t* waitUs) {
    const size_t free = freeOutputCount_l();
    // Each frame already waiting in mDecoded will take one free output: with 10 free outputs and 3
    // frames waiting, there is room for 7 more.
    const size_t room = free > mDecoded.size() ? free - mDecoded.size() : 0;
    if (room == 0) {
        if (!mStalled) {
            mStalled = true;
            mStalledSinceUs = nowUs;
        }
        *waitUs = -1;  // a returned output signals
        return false;
    }
    if (mStalled) {
        const int64_t stalledUs = nowUs - mStalledSinceUs;
        // Once stalled, decoding does not resume for a single output. With a resume count of 8,
        // room for 3 is not enough until 500 ms have passed since the stall began; room for 8 ends
        // it at once. This lets the decoder work in bursts.
        if (room < mResumeCount && stalledUs < kMaxStallUs) {
            *waitUs = kMaxStallUs - stalledUs;
            return false;
        }
        mStalled = false;
    }
    return true;
}

// Does one piece of work and answers whether to come back at once; false means there is nothing to
// do until something changes. The order matters: a pending flush first, then frames of earlier
// units, then the end of the stream, and only then a new unit.
bool MediaCodec::decodeStep_l() {
    if (mState != STARTED || mFatalError != OK || mContext == nullptr) return false;
    // The copied reference keeps the context alive while the lock is down, and the epoch noted
    // here shows after relocking whether a flush, stop, reset or configure came in between.
    std::shared_ptr<DecodeContext> context = mContext;
    const uint64_t epoch = mEpoch;
    DecodeContext& c = *context;

    if (c.flushPending) {
        // Cleared before the lock is released, so that another flush arriving while the decoder is
        // being flushed sets it again and gets its own pass. The kept sync pictures survive this.
        c.flushPending = false;
        c.mayHaveFrames = false;
        c.drained = false;
        c.pendingConfig.clear();
        c.forgetPending();
        mLock.unlock();
        c.decoder->flush();
        mLock.lock();
        return true;
    }

    int64_t waitUs;
    if (c.mayHaveFrames) {
        // Frames first: a new unit is decoded only once every frame of the previous ones has room.
        if (!roomForFrame_l(ALooper::GetNowUs(), &waitUs)) return false;
        mLock.unlock();
        const AVFrame* frame = nullptr;
        status_t err = c.decoder->receiveFrame(&frame);
        AVFrame* kept = nullptr;
        if (err == OK) {
            // The decoder uses its frame object again on the next call. The clone takes references
            // to the same buffers, so no picture or sound data is copied.
            kept = av_frame_clone(frame);
            if (kept == nullptr) err = NO_MEMORY;
        }
        // This end of stream was caused by reuseKeptSync, not by the client: everything before the
        // kept picture has come out, and now it is the picture's turn. The flush is needed because
        // a drained decoder takes no more packets.
        const bool reused = err == ERROR_END_OF_STREAM && c.reusedPicture != nullptr;
        if (reused) c.decoder->flush();  // drained for the kept picture: the decoder starts afresh
        mLock.lock();
        // What was decoded belongs to the time before the flush and must not reach the client. The
        // flags of the context are left for the flush step to reset.
        if (epoch != mEpoch || c.flushPending) {
            av_frame_free(&kept);
            return true;  // a flush came meanwhile
        }
        if (err == OK) {
            if (c.dropOutput && kept->pts == c.dropOutputUs) {
                c.dropOutput = false;  // decoded again only for what refers to it: it went out already
                av_frame_free(&kept);
                return true;
            }
            if (c.awaitingSync && kept->pts == c.awaitedSyncUs && frameIsKey(kept)) {
                c.awaitingSync = false;
                // Forward play (a later sync sample) needs no earlier one again: only backward keeps two.
                if (!c.keptSyncs.empty() && c.awaitedSyncUs > c.keptSyncs.back().timeUs) c.forgetKeptSyncs();
                // The picture is kept with the unit it came from, since a later unit is recognised
                // by its bytes. If the clone fails, the picture is simply not kept, and playing
                // goes on.
                AVFrame* picture = av_frame_clone(kept);
                if (picture != nullptr) {
                    c.keptSyncs.push_back(DecodeContext::KeptSync{c.awaitedSyncUs, std::move(c.awaitedSyncUnit), picture});
                    // In backward play with sync pictures at 4 s, 2 s and 0 s, the list holds 4
                    // and 2 while the run from 2 s is decoded, and the picture at 4 s can be shown
                    // again at its end. Adding 0 s drops 4 s, which is not needed any more.
                    while (c.keptSyncs.size() > kKeptSyncPictures) {
                        av_frame_free(&c.keptSyncs.front().picture);
                        c.keptSyncs.pop_front();
                    }
                }
                c.awaitedSyncUnit.clear();
            }
            // The running number identifies the entry for onDeliver, which must tell this frame
            // from the next one after it has let go of the lock.
            mDecoded.emplace_back(kept, ++mDecodedCount);
            scheduleDelivery_l();
        } else if (reused) {
            // Ownership passes to the queue, hence the null below: otherwise forgetPending would
            // free the picture a second time.
            mDecoded.emplace_back(c.reusedPicture, ++mDecodedCount);
            c.reusedPicture = nullptr;
            c.mayHaveFrames = false;
            scheduleDelivery_l();
        } else if (err == WOULD_BLOCK) {
            c.mayHaveFrames = false;
        } else if (err == ERROR_END_OF_STREAM) {
            c.mayHaveFrames = false;
            c.drained = true;
        } else if (err == NO_MEMORY) {
            // Other errors mean one lost frame. mayHaveFrames stays set in that case, so the next
            // step asks for the frame after it.
            postError_l(err);
        }
        return true;
    }

    if (c.drained) {
        // The end of stream takes an output slot of its own, so it waits for room just as a frame
        // does.
        if (!mOutputEOSSent && !roomForFrame_l(ALooper::GetNowUs(), &waitUs)) return false;
        if (!mOutputEOSSent) {
            mDecoded.emplace_back(nullptr, ++mDecodedCount);
            scheduleDelivery_l();
        }
        c.drained = false;  // handed on: the end of stream goes out once
        return true;
    }

    if (mQueuedInputs.empty()) return false;
    const size_t index = mQueuedInputs.front();
    mQueuedInputs.pop_front();
    BufferSlot& slot = mInputs[index];
    const uint8_t* bytes = slot.mBuffer->base() + slot.mOffset;
    // The bytes are copied, and time and flags read, before the slot goes back to the client,
    // which may overwrite the buffer as soon as it is told of it.
    std::vector<uint8_t> data(bytes, bytes + slot.mSize);
    const int64_t timeUs = slot.mTimeUs;
    const uint32_t flags = slot.mFlags;
    // The data is ours now: the index goes back to the client unless the stream has ended.
    slot.mOwner = OWNED_BY_CODEC;
    if (!mInputEOS) postInputAvailable_l(index);

    mLock.unlock();
    // Decoding runs without the lock, so that the client can queue and release buffers and the
    // looper can deliver meanwhile.
    const status_t err = sendInput(c, data, timeUs, flags);
    mLock.lock();
    if (epoch != mEpoch || c.flushPending) return true;
    if (err != OK) {
        postError_l(err);
        return true;
    }
    // Set after any unit, even one that only carried configuration. If nothing comes of it,
    // receiveFrame answers WOULD_BLOCK and the flag is cleared again.
    c.mayHaveFrames = true;
    return true;
}

// Brings one unit into the form the decoder wants and sends it. Units that cannot be used are
// dropped and still answer OK; the one failure passed on is lack of memory, which the caller makes
// fatal. An end-of-stream flag is honoured even if the unit itself came to nothing.
status_t MediaCodec::sendInput(DecodeContext& c, const std::vector<uint8_t>& data, int64_t timeUs,
                               uint32_t flags) {
    const uint8_t* bytes = data.data();
    size_t size = data.size();
    std::vector<uint8_t> converted;
    if (flags & BUFFER_FLAG_CODECCONFIG) {
        if (!mIsVideo) {
            // A new AudioSpecificConfig: the decoder starts again with it.
            if (size > 0 && data != c.extradata) {
                status_t err;
                LibavDecoder* decoder = LibavDecoder::Create(LibavDecoder::kAac, data, LibavDecoder::Options(), &err);
                if (decoder == nullptr) {
                    ALOGW("[%s] dropped an unusable AudioSpecificConfig", mComponentName.c_str());
                } else {
                    // The new decoder replaces the old one only after it was opened, so an
                    // unusable configuration leaves the old one at work. Storing the bytes makes a
                    // repeat of the same configuration a no-op.
                    c.decoder.reset(decoder);
                    c.extradata = data;
                }
            }
            size = 0;
        } else if (size > 0 && bytes[0] == 1 && !startsWithStartCode(bytes, size)) {
            // New parameter sets can change how the same bytes decode, so pictures kept from
            // before must not be matched any more.
            c.forgetKeptSyncs();
            if (parseAvcC(bytes, size, &converted, &c.nalLengthSize)) {
                c.pendingConfig.insert(c.pendingConfig.end(), converted.begin(), converted.end());
            } else {
                ALOGW("[%s] dropped a malformed avcC", mComponentName.c_str());
            }
            size = 0;
        } else if (size > 0) {
            // Parameter sets travel with the next picture: alone they make the decoder complain.
            c.forgetKeptSyncs();
            c.pendingConfig.insert(c.pendingConfig.end(), bytes, bytes + size);
            size = 0;
        }
        timeUs = kNoPts;
    } else if (mIsVideo && size > 0 && (c.nalLengthSize > 0 || !startsWithStartCode(bytes, size))) {
        // Length-prefixed as the file holds it: always after an avcC (a prefix such as 00 00 01 c6 looks
        // like a start code), otherwise when the unit has no start code (4-byte prefixes).
        if (lengthPrefixedToAnnexB(bytes, size, c.nalLengthSize > 0 ? c.nalLengthSize : 4, &converted)) {
            // If the lengths do not add up, the unit goes on as it came and the decoder decides
            // what to do with it.
            bytes = converted.data();
            size = converted.size();
        }
    }
    if (size > 0 && !c.pendingConfig.empty()) {
        // The sets go first, the picture behind them. bytes may point into converted, so it is
        // copied here before the swap takes that storage away, and is set anew afterwards.
        c.pendingConfig.insert(c.pendingConfig.end(), bytes, bytes + size);
        converted.swap(c.pendingConfig);
        c.pendingConfig.clear();
        bytes = converted.data();
        size = converted.size();
    }
    // A unit with the end-of-stream flag is decoded normally: reuse drains the decoder for its own
    // purpose, and that end of stream would be taken for the kept picture's and not for the
    // client's.
    if (mIsVideo && size > 0 && (flags & (BUFFER_FLAG_CODECCONFIG | BUFFER_FLAG_EOS)) == 0 &&
        reuseKeptSync(c, bytes, size, timeUs)) {
        return OK;
    }
    if (size > 0) {
        status_t err = c.decoder->sendPacket(bytes, size, timeUs);
        if (err == WOULD_BLOCK) {
            // Cannot happen while every frame is received before the next unit; keep the unit anyway.
            ALOGW("[%s] decoder full, unit dropped", mComponentName.c_str());
        } else if (err == NO_MEMORY) {
            return err;
        }
        // ERROR_MALFORMED: the unit is dropped; decoding goes on.
    }
    if (flags & BUFFER_FLAG_EOS) c.decoder->sendEndOfStream();
    return OK;
}

// Answers true when the picture of this unit is already at hand and nothing needs to be sent. In
// backward play the sync picture that closes a run was decoded earlier, as the start of the run
// shown before. Otherwise the unit goes to the decoder, and if it is an IDR picture it is
// remembered so that its result can be kept.
bool MediaCodec::reuseKeptSync(DecodeContext& c, const uint8_t* bytes, size_t size, int64_t timeUs) {
    const bool idr = containsIdrSlice(bytes, size);
    if (c.haveSkipped) {
        c.haveSkipped = false;
        // If the next unit is again an IDR picture, nothing refers to the skipped one and it is
        // forgotten without being decoded.
        if (!idr) {
            // This unit refers to the picture handed out in place of decoding: decode its unit now,
            // without handing the picture out again.
            c.dropOutput = true;
            c.dropOutputUs = c.skippedUs;
            c.decoder->sendPacket(c.skippedUnit.data(), c.skippedUnit.size(), c.skippedUs);
        }
        c.skippedUnit.clear();
    }
    if (!idr) return false;
    for (const DecodeContext::KeptSync& k : c.keptSyncs) {
        // Time and bytes must both agree. The kept picture carries its original time, so the same
        // bytes at another time would show up in the wrong place.
        if (k.timeUs != timeUs || k.unit.size() != size || memcmp(k.unit.data(), bytes, size) != 0) continue;
        c.reusedPicture = av_frame_clone(k.picture);
        if (c.reusedPicture == nullptr) return false;
        c.skippedUnit = k.unit;
        c.skippedUs = timeUs;
        c.haveSkipped = true;
        c.decoder->sendEndOfStream();  // what came before it comes out first
        // This method runs without mLock, but reusedSyncPictureCount reads the counter from other
        // threads.
        Mutex::Autolock l(mLock);
        ++c.reusedCount;
        return true;
    }
    // The picture may come out several units later when the decoder reorders, so time and bytes
    // wait here until decodeStep_l sees a key frame with this time.
    c.awaitingSync = true;
    c.awaitedSyncUs = timeUs;
    c.awaitedSyncUnit.assign(bytes, bytes + size);
    return false;
}

// The crop rectangle includes its last column and row: 1920 x 1080 gives a stride of 1920, a slice
// height of 1088 and a crop of 0, 0, 1919, 1079.
sp<AMessage> MediaCodec::makeVideoFormat_l(int32_t width, int32_t height) const {
    sp<AMessage> format = new AMessage;
    format->setString("mime", "video/raw");
    format->setInt32("width", width);
    format->setInt32("height", height);
    format->setInt32("stride", static_cast<int32_t>(align16(width)));
    format->setInt32("slice-height", static_cast<int32_t>(align16(height)));
    format->setRect("crop", 0, 0, width - 1, height - 1);
    format->setInt32("color-format", kColorFormatYuv420Planar);
    int32_t rotation;
    if (mInputFormat != nullptr && mInputFormat->findInt32("rotation-degrees", &rotation)) {
        format->setInt32("rotation-degrees", rotation);
    }
    return format;
}

// Puts one decoded frame into a free output and tells the client. OK means that the frame is done
// with, delivered or not wanted; WOULD_BLOCK leaves it at the front for another try; anything else
// is made fatal by onDeliver. Called without mLock, which it takes for short stretches.
status_t MediaCodec::deliverFrame(const AVFrame* frame) {
    // Pictures before the edit's start were decoded only as references; sound before the encoder
    // delay's end and after the padding's start is not part of the recording.
    PcmEdit::Cut cut;
    if (mIsVideo) {
        if (framePts(frame) < 0) return OK;
    } else {
        cut = mPcmEdit.apply(framePts(frame), frameSampleRate(frame),
                             static_cast<size_t>(std::max(frameSampleCount(frame), 0)));
        if (cut.keepFrames == 0) return OK;
    }
    sp<GraphicBuffer> graphicBuffer;
    sp<ANativeWindow> surface;
    ssize_t index;
    {
        Mutex::Autolock l(mLock);
        // The slot is not reserved, yet it stays free while the lock is down: outputs are handed
        // out only in a delivery, and mWorkLock admits one at a time.
        index = findFreeOutput_l();
        if (index < 0) return WOULD_BLOCK;
        surface = mSurface;
    }
    const int32_t width = mIsVideo ? frameWidth(frame) : 0;
    const int32_t height = mIsVideo ? frameHeight(frame) : 0;
    if (mIsVideo) {
        if (!isYuv420Frame(frame) || width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) {
            ALOGE("[%s] decoded a picture this host cannot output (%d x %d)", mComponentName.c_str(), width, height);
            return ERROR_UNSUPPORTED;
        }
        if (surface != nullptr) {
            if (width != mSurfaceWidth || height != mSurfaceHeight) {
                native_window_set_buffers_dimensions(surface.get(), width, height);
                mSurfaceWidth = width;
                mSurfaceHeight = height;
            }
            ANativeWindowBuffer* anb = nullptr;
            // Getting a buffer from the surface can take a while, so it is done without mLock and
            // does not hold up the client or the decoding thread.
            const int err = native_window_dequeue_buffer_and_wait(surface.get(), &anb);
            if (err != 0 || anb == nullptr) {
                Mutex::Autolock l(mLock);
                ALOGV("[%s] no free surface buffer (%d), retrying", mComponentName.c_str(), err);
                scheduleDelivery_l(kSurfaceRetryUs);
                return WOULD_BLOCK;
            }
            graphicBuffer = GraphicBuffer::from(anb);
            // A larger buffer will do, since only width x height is filled; a smaller one or one
            // of another layout cannot take the picture.
            if (graphicBuffer->getWidth() < static_cast<uint32_t>(width) ||
                graphicBuffer->getHeight() < static_cast<uint32_t>(height) ||
                !GraphicBuffer::IsYuv420(graphicBuffer->getPixelFormat())) {
                ALOGE("[%s] the surface handed out a %u x %u buffer of format %#x", mComponentName.c_str(),
                      graphicBuffer->getWidth(), graphicBuffer->getHeight(), graphicBuffer->getPixelFormat());
                surface->cancelBuffer(anb, -1);
                return ERROR_UNSUPPORTED;
            }
        }
    }

    Mutex::Autolock l(mLock);
    if (mState != STARTED) {
        // The dequeued buffer is not yet tied to a slot, so nothing else would return it to the
        // surface.
        if (graphicBuffer != nullptr) surface->cancelBuffer(graphicBuffer->getNativeBuffer(), -1);
        return WOULD_BLOCK;
    }
    BufferSlot& slot = mOutputs[index];
    sp<AMessage> format;
    if (mIsVideo) {
        format = makeVideoFormat_l(width, height);
    } else {
        format = new AMessage;
        format->setString("mime", "audio/raw");
        format->setInt32("sample-rate", frameSampleRate(frame));
        format->setInt32("channel-count", frameChannelCount(frame));
    }
    int32_t aw = 0, ah = 0, ar = 0, ac = 0;
    // A format is announced before the first output and again when the picture size, or the rate
    // or channel count, differs from the last one. The message is posted ahead of the output's
    // own, so the client knows the format when the buffer arrives.
    const bool changed = !mFormatAnnounced || mOutputFormat == nullptr ||
                         (mIsVideo ? !(mOutputFormat->findInt32("width", &aw) && mOutputFormat->findInt32("height", &ah) &&
                                       aw == width && ah == height)
                                   : !(mOutputFormat->findInt32("sample-rate", &ar) &&
                                       mOutputFormat->findInt32("channel-count", &ac) && ar == frameSampleRate(frame) &&
                                       ac == frameChannelCount(frame)));
    if (changed) postFormatChange_l(format);

    size_t size = 0;
    uint32_t flags = 0;
    if (mIsVideo) {
        if (frameIsKey(frame)) flags |= BUFFER_FLAG_SYNCFRAME;
        if (graphicBuffer != nullptr) {
            // The decoder's picture itself when it lies in the buffer's layout, else a copy of it.
            const sp<PixelStorage> picture =
                    graphicBuffer->getPixelFormat() == HAL_PIXEL_FORMAT_I420
                            ? framePictureStorage(frame, graphicBuffer->getStride(), graphicBuffer->getVerticalStride())
                            : nullptr;
            // Works only if the decoder's picture has the stride and row count of the graphic
            // buffer. If it has not, or the buffer does not accept the storage, the planes are
            // copied.
            if (picture != nullptr && graphicBuffer->attachStorage(picture) == OK) {
                ++mUncopiedPictures;
            } else {
                void* base = nullptr;
                YuvPlanes dst;
                if (graphicBuffer->lock(GRALLOC_USAGE_SW_WRITE_OFTEN, &base) != OK ||
                    !graphicBufferPlanes(*graphicBuffer, static_cast<uint8_t*>(base), &dst)) {
                    surface->cancelBuffer(graphicBuffer->getNativeBuffer(), -1);
                    return ERROR_UNSUPPORTED;
                }
                copyYuv420(framePlanes(frame), dst, width, height);
                graphicBuffer->unlock();
            }
            slot.mGraphicBuffer = graphicBuffer;
        } else {
            const size_t stride = align16(width), sliceHeight = align16(height);
            size = i420Size(stride, sliceHeight);
            // A stream can turn out larger than configured; the slot then gets a bigger buffer and
            // keeps it.
            if (slot.mBuffer->capacity() < size) slot.mBuffer = new MediaCodecBuffer(nullptr, new ABuffer(size));
            copyYuv420(framePlanes(frame), i420Planes(slot.mBuffer->base(), stride, sliceHeight), width, height);
        }
    } else {
        // 2048 stereo samples need 2048 * 2 * 2 = 8192 bytes, just the default size. With 6
        // channels it is 24576, and the buffer is replaced by a larger one.
        const size_t needed = static_cast<size_t>(std::max(frameSampleCount(frame), 0)) *
                              static_cast<size_t>(std::max(frameChannelCount(frame), 0)) * sizeof(int16_t);
        if (slot.mBuffer->capacity() < needed) slot.mBuffer = new MediaCodecBuffer(nullptr, new ABuffer(needed));
        size = writePcm16(frame, slot.mBuffer->base(), slot.mBuffer->capacity());
        if (size == 0 && needed > 0) {
            ALOGE("[%s] decoded audio this host cannot convert", mComponentName.c_str());
            return ERROR_UNSUPPORTED;
        }
        const size_t frameBytes = static_cast<size_t>(std::max(frameChannelCount(frame), 0)) * sizeof(int16_t);
        // With 1000 of 1024 stereo frames to skip, the 24 kept ones, 96 bytes, move from offset
        // 4000 to the start. memmove is used because the two ranges overlap when more is kept than
        // skipped.
        if (cut.skipFrames > 0) {
            memmove(slot.mBuffer->base(), slot.mBuffer->base() + cut.skipFrames * frameBytes,
                    cut.keepFrames * frameBytes);
        }
        size = std::min(size, cut.keepFrames * frameBytes);
        flags |= BUFFER_FLAG_SYNCFRAME;
    }
    const int64_t timeUs = mIsVideo ? framePts(frame) : cut.timeUs;
    slot.mBuffer->setRange(0, size);
    // A format change installs a new message and does not alter this one, so buffers already
    // handed out keep the format they were filled in.
    slot.mBuffer->setFormat(mOutputFormat);
    slot.mBuffer->meta()->clear();
    slot.mBuffer->meta()->setInt64("timeUs", timeUs);
    // Taking the slot and removing the frame happen under one hold of the lock, which keeps the
    // room count steady: 5 free outputs and 3 waiting frames leave 2, and so do 4 and 2
    // afterwards.
    slot.mOwner = OWNED_BY_CLIENT;
    mDecoded.pop_front();  // frame, the front, has its output: not used from here on

    sp<AMessage> cb = mCallback->dup();
    cb->setInt32("callbackID", CB_OUTPUT_AVAILABLE);
    cb->setInt32("index", static_cast<int32_t>(index));
    cb->setSize("offset", 0);
    cb->setSize("size", size);
    cb->setInt64("timeUs", timeUs);
    cb->setInt32("flags", static_cast<int32_t>(flags));
    if (slot.mGraphicBuffer != nullptr) cb->setObject("graphic-buffer", slot.mGraphicBuffer);
    cb->post();
    return OK;
}

// The end of stream goes out as an empty buffer with the EOS flag, which the client releases like
// any other. Without a free slot the marker stays queued and the next release triggers another
// try.
status_t MediaCodec::deliverEndOfStream_l() {
    const ssize_t index = findFreeOutput_l();
    if (index < 0) return WOULD_BLOCK;
    BufferSlot& slot = mOutputs[index];
    slot.mBuffer->setRange(0, 0);
    slot.mBuffer->meta()->clear();
    slot.mBuffer->meta()->setInt64("timeUs", 0);
    slot.mOwner = OWNED_BY_CLIENT;
    mOutputEOSSent = true;
    sp<AMessage> cb = mCallback->dup();
    cb->setInt32("callbackID", CB_OUTPUT_AVAILABLE);
    cb->setInt32("index", static_cast<int32_t>(index));
    cb->setSize("offset", 0);
    cb->setSize("size", 0);
    cb->setInt64("timeUs", 0);
    cb->setInt32("flags", BUFFER_FLAG_EOS);
    cb->post();
    ALOGV("[%s] end of stream", mComponentName.c_str());
    return OK;
}

// The stored message is the reference for later comparisons and the client gets a duplicate, so
// nothing it does to its copy can hide or fake a change.
void MediaCodec::postFormatChange_l(const sp<AMessage>& format) {
    mOutputFormat = format;
    mFormatAnnounced = true;
    sp<AMessage> cb = mCallback->dup();
    cb->setInt32("callbackID", CB_OUTPUT_FORMAT_CHANGED);
    cb->setMessage("format", format->dup());
    cb->post();
}

// The range is widened to the whole buffer and the old metadata removed, since both may be left
// over from the slot's last use.
void MediaCodec::postInputAvailable_l(size_t index) {
    BufferSlot& slot = mInputs[index];
    slot.mOwner = OWNED_BY_CLIENT;
    slot.mBuffer->setRange(0, slot.mBuffer->capacity());
    slot.mBuffer->meta()->clear();
    sp<AMessage> cb = mCallback->dup();
    cb->setInt32("callbackID", CB_INPUT_AVAILABLE);
    cb->setInt32("index", static_cast<int32_t>(index));
    cb->post();
}

// Only the first error counts: later ones are neither logged nor reported. While it is set,
// decoding and delivery stand still and start, flush and queueInputBuffer refuse; onReset clears
// it. It is stored even when there is no callback to tell.
void MediaCodec::postError_l(status_t err) {
    if (mFatalError != OK) return;
    ALOGE("[%s] fatal error %d", mComponentName.c_str(), err);
    mFatalError = err;
    if (mCallback == nullptr) return;
    sp<AMessage> cb = mCallback->dup();
    cb->setInt32("callbackID", CB_ERROR);
    cb->setInt32("err", err);
    cb->setInt32("actionCode", ACTION_CODE_FATAL);
    cb->post();
}

// --- Test seams.

void MediaCodec::logCall_l(const char* name, const sp<AMessage>& args) {
    mCallLog.push_back(CallRecord{AString(name), args != nullptr ? args : sp<AMessage>(new AMessage)});
    if (mCallLog.size() > kMaxCallLog) mCallLog.pop_front();
    // The counts are kept apart from the log, which drops its oldest entry when it is full, so
    // countCalls stays right after records were lost.
    const auto count = mCallCounts.find(name);
    if (count != mCallCounts.end()) {
        ++count->second;
    } else {
        mCallCounts.emplace(name, 1);
    }
}

// Each injected failure works once and is then removed, so that the next call of that name takes
// its normal course.
bool MediaCodec::takeInjectedFailure_l(const char* name, status_t* err) {
    auto it = mInjectedFailures.find(name);
    if (it == mInjectedFailures.end()) return false;
    *err = it->second;
    mInjectedFailures.erase(it);
    return true;
}

std::vector<MediaCodec::CallRecord> MediaCodec::getCallLog() const {
    Mutex::Autolock l(mLock);
    return std::vector<CallRecord>(mCallLog.begin(), mCallLog.end());
}

size_t MediaCodec::countCalls(const char* name) const {
    Mutex::Autolock l(mLock);
    const auto it = mCallCounts.find(name);
    return it != mCallCounts.end() ? it->second : 0;
}

void MediaCodec::clearCallLog() {
    Mutex::Autolock l(mLock);
    mCallLog.clear();
    mCallCounts.clear();
}

size_t MediaCodec::reusedSyncPictureCount() const {
    Mutex::Autolock l(mLock);
    // The counter belongs to the decoding context: it starts at 0 with each configure, and answers
    // 0 after a reset or release.
    return mContext != nullptr ? mContext->reusedCount : 0;
}

size_t MediaCodec::uncopiedPictureCount() const {
    Mutex::Autolock l(mLock);
    return mUncopiedPictures;
}

size_t MediaCodec::clientOwnedInputCount() const {
    Mutex::Autolock l(mLock);
    return static_cast<size_t>(std::count_if(mInputs.begin(), mInputs.end(),
                                             [](const BufferSlot& s) { return s.mOwner == OWNED_BY_CLIENT; }));
}

size_t MediaCodec::clientOwnedOutputCount() const {
    Mutex::Autolock l(mLock);
    return static_cast<size_t>(std::count_if(mOutputs.begin(), mOutputs.end(),
                                             [](const BufferSlot& s) { return s.mOwner == OWNED_BY_CLIENT; }));
}

size_t MediaCodec::inputBufferCount() const {
    Mutex::Autolock l(mLock);
    return mInputs.size();
}

size_t MediaCodec::outputBufferCount() const {
    Mutex::Autolock l(mLock);
    return mOutputs.size();
}

// The name must be the one the call logs itself under, such as "start" or "queueInputBuffer". A
// second failure for the same name replaces a first one not yet used.
void MediaCodec::failNextCall(const char* name, status_t err) {
    Mutex::Autolock l(mLock);
    mInjectedFailures[name] = err;
}

void MediaCodec::signalFatalError(status_t err) {
    Mutex::Autolock l(mLock);
    // Takes the same path as a real decoding error, the client's error callback included.
    postError_l(err);
}

// Applies to codecs configured from now on; those already configured keep their buffers. A count
// of 0 brings back the default, and larger counts are cut to 256.
void MediaCodec::SetBufferCountsForTest(bool video, size_t inputCount, size_t outputCount) {
    TestSettings& t = testSettings();
    Mutex::Autolock l(t.lock);
    inputCount = std::min(inputCount, kMaxBufferCount);
    outputCount = std::min(outputCount, kMaxBufferCount);
    (video ? t.videoInputs : t.audioInputs) = inputCount;
    (video ? t.videoOutputs : t.audioOutputs) = outputCount;
}

// The hook sees each codec after it was registered with its looper and before Create returns it.
// An empty function removes the hook.
void MediaCodec::SetCreationHookForTest(std::function<void(const sp<MediaCodec>&)> hook) {
    TestSettings& t = testSettings();
    Mutex::Autolock l(t.lock);
    t.hook = std::move(hook);
}

}  // namespace android
