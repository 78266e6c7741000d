// Opens a codec for one video or audio track, puts its output through a forward or a backward
// ordering, and can take a new surface later. Backward output arrives in runs whose times rise:
// BackwardMode copies a run's outputs, gives the codec buffers back at once, and appends the
// copies to the queue newest first when the run closes. Backward video on a surface first passes
// the post-processor, whose frames return as kWhatNativeBufferReady; a separate end of stream
// waits until none is out there. setVideoSurface hands the surface to the generator's looper by
// message and waits for the answer.
#define LOG_TAG "MediaCodecOutputGeneratorImpl"

#include "outputgenerator/MediaCodecOutputGeneratorImpl.h"

#include <strings.h>

#include <cstdint>

#include <codec/MediaCodecList.h>
#include <foundation/ADebug.h>
#include <foundation/MediaDefs.h>
#include <log/log.h>
#include <utils/Vector.h>
#include <vendor/VekImageExtractor.h>

#include "outputgenerator/BufferCopies.h"
#include "outputgenerator/VideoCodecBufferPostProcess.h"

namespace android {

namespace {

constexpr int32_t kColorFormatYUV420Planar = 19;
constexpr uint32_t kConfigureFlags = 0x1000;
constexpr const char* kVendorAacDecoder = "OMX.VEK.aac.dec";
// Goes into "buffer-ix" of a copy, which has no codec buffer behind it; SIZE_MAX cannot be a real
// index.
constexpr size_t kNoBufferIndex = SIZE_MAX;

struct Watermarks {
    size_t low;
    size_t high;
};

// Only the low mark depends on the direction: 1 forward, but 100 for sound and 40 for video
// backward. The high mark is 1000 for sound and 60 for video either way.
Watermarks watermarksFor(ravlo_mode_type mode, bool isAudio) {
    if (mode == RAVLO_MODE_BACKWARD) {
        return isAudio ? Watermarks{100, 1000} : Watermarks{40, 60};
    }
    return isAudio ? Watermarks{1, 1000} : Watermarks{1, 60};
}

double secs(int64_t us) {
    return us / 1E6;
}

long long ms(int64_t us) {
    return static_cast<long long>(us / 1000);
}

// Answers -1 for a message without "timeUs"; the copies made by makeCopy carry one.
int64_t timeOf(const sp<AMessage>& msg) {
    int64_t timeUs = -1;
    msg->findInt64("timeUs", &timeUs);
    return timeUs;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Reverse ordering.

MediaCodecOutputGeneratorImpl::BackwardMode::BackwardMode(const sp<AMessage>& renderMessage, bool isAudio)
    : Mode(renderMessage), mIsAudio(isAudio), mFrameBytes(PcmFrameBytes(0)) {}

// Sound is reversed by whole frames (one sample of every channel), which keeps the channels in
// their order. The count comes from onOutputFormatChanged and has to be here before the first
// sound is copied.
void MediaCodecOutputGeneratorImpl::BackwardMode::setChannelCount(int32_t channelCount) {
    mFrameBytes = PcmFrameBytes(channelCount);
}

// Leaves the state and the target alone; setTargetTime and flush set those themselves afterwards.
void MediaCodecOutputGeneratorImpl::BackwardMode::dropPending() {
    // Copies own no codec buffer: nothing is posted.
    mPendingBuffers.clear();
    mRunStartCopy.clear();
    mUnshownCopy.clear();
}

// Starts a fresh search: nothing is collected until an output fits as the start of a run that ends
// at timeUs. Copies gathered for the earlier target are lost.
void MediaCodecOutputGeneratorImpl::BackwardMode::setTargetTime(int64_t timeUs) {
    dropPending();
    mTargetTimeUs = timeUs;
    mNewTargetTimeUs = -1;
    mDetectReverseTimeUs = -1;
    mState = kStateSeekTarget;
}

status_t MediaCodecOutputGeneratorImpl::BackwardMode::flush() {
    dropPending();
    mState = kStateCollect;
    mTargetTimeUs = -1;
    mNewTargetTimeUs = -1;
    mLatestTimeUs = -1;
    return OK;
}

// Sorts one output into the current run. Video example with target 200 ms: 100 starts the run, 133
// and 166 are collected, and 200 closes it, so the queue gets 200, 166, 133. The 100 is held back
// and becomes the next target; a following run of 0, 33, 66, 100 then adds 100, 66, 33.
status_t MediaCodecOutputGeneratorImpl::BackwardMode::processOutputBuffer(const sp<AMessage>& item,
                                                                          List<sp<AMessage>>* queue, bool eos) {
    int64_t timeUs;
    CHECK(item->findInt64("timeUs", &timeUs));

    status_t result;
    if (eos) {
        result = onEndOfStream(timeUs, queue);
    } else {
        sp<RefBase> obj;
        CHECK(item->findObject("buffer", &obj));
        sp<MediaCodecBuffer> buffer = static_cast<MediaCodecBuffer*>(obj.get());

        bool queued = false;
        if (mState == kStateDone) {
            completeRun(queue);
            queued = true;
        }
        // Times rise within a run, so one below the last collected means that an earlier run has
        // begun. With target 200, a start at 100 and 133 collected, an output at 0 closes the run
        // at 133 and starts the next, whose target is 100.
        if (mState == kStateCollect && mDetectReverseTimeUs >= 0 && timeUs < mDetectReverseTimeUs) {
            ALOGI("[%s][BM] processOutputBuffer - detect reverse time, target (%lld) ms, time (%lld) ms, "
                  "detectReverseTime (%lld) ms",
                  tag(), ms(mTargetTimeUs), ms(timeUs), ms(mDetectReverseTimeUs));
            // The run ended before its target: it goes to the queue without this output, which begins
            // the next run.
            closeRun(-1);
            completeRun(queue);
            queued = true;
        }

        // Has to come after the check above: completeRun has just set kStateSeekTarget there, so
        // the output that revealed the jump back is taken as the start of the next run.
        if (mState == kStateSeekTarget) {
            startRun(item, timeUs, buffer);
        } else {
            collect(item, timeUs, buffer);
        }
        // Closing can happen even on the first sound output of a run: one exactly on the target
        // closes it with nothing collected.
        if (mState == kStateDone) {
            completeRun(queue);
            queued = true;
        }
        // INVALID_OPERATION is the normal answer while a run is still being collected, not a
        // failure.
        result = queued ? answer(queue, false) : INVALID_OPERATION;
    }

    // The codec buffer goes back at once; for video the CPU copy lives on in the copy.
    item->post();
    return result;
}

// Video and sound pick the start differently. With target 200, video needs a frame before 200 and
// holds it back for the next run. Sound takes the first output at or before 200 and, when it is
// earlier, plays it as the oldest part of this run.
void MediaCodecOutputGeneratorImpl::BackwardMode::startRun(const sp<AMessage>& item, int64_t timeUs,
                                                          const sp<MediaCodecBuffer>& buffer) {
    if (mIsAudio) {
        if (timeUs > mTargetTimeUs) {
            return;  // after the run's end: not kept
        }
        mNewTargetTimeUs = timeUs;
        mState = kStateCollect;
        collect(item, timeUs, buffer);
        return;
    }

    if (timeUs < mTargetTimeUs) {
        // Begins the run; the next run, whose reading ends here, shows it.
        mNewTargetTimeUs = timeUs;
        mState = kStateCollect;
        mRunStartCopy = makeCopy(item, timeUs, buffer);
    } else if (timeUs == mTargetTimeUs && mUnshownCopy == nullptr) {
        // The frame the next run ends at: kept in case no run shows it.
        mUnshownCopy = makeCopy(item, timeUs, buffer);
    }
}

// push_front turns the rising times of a run into falling ones. Sound with target 200: 100, 140,
// 180 are kept as 180, 140, 100, and the output at 200 only closes the run.
void MediaCodecOutputGeneratorImpl::BackwardMode::collect(const sp<AMessage>& item, int64_t timeUs,
                                                         const sp<MediaCodecBuffer>& buffer) {
    if (timeUs >= mTargetTimeUs) {
        // The run reached its end. Video: this output is its newest. Audio: the previous run already
        // played it as its oldest.
        if (!mIsAudio) {
            mPendingBuffers.push_front(makeCopy(item, timeUs, buffer));
        }
        closeRun(timeUs);
        return;
    }
    mPendingBuffers.push_front(makeCopy(item, timeUs, buffer));
    // Lets processOutputBuffer notice a jump back. The held-back first video frame does not set
    // it, so for video the check works from the second output of a run on.
    mDetectReverseTimeUs = timeUs;
}

// reachedUs is the time of the output that closed the run, or -1 when the run stopped short of its
// target. The start found by startRun becomes the new target, so the next run ends where this one
// began.
void MediaCodecOutputGeneratorImpl::BackwardMode::closeRun(int64_t reachedUs) {
    if (mUnshownCopy != nullptr) {
        // This run shows the frame again when it ended exactly there.
        if (reachedUs < 0 || reachedUs != timeOf(mUnshownCopy)) {
            insertByTime(mUnshownCopy);
        }
        mUnshownCopy.clear();
    }
    // This run's start may take the place only now that the older held frame is settled. For sound
    // both stay null, because startRun holds nothing back.
    mUnshownCopy = mRunStartCopy;
    mRunStartCopy.clear();

    mTargetTimeUs = mNewTargetTimeUs;
    mNewTargetTimeUs = -1;
    mDetectReverseTimeUs = -1;
    mState = kStateDone;
}

// The copies go behind those of earlier runs, which lie later in time, so the queue as a whole
// keeps falling. The state then makes the next output count as a possible start.
void MediaCodecOutputGeneratorImpl::BackwardMode::completeRun(List<sp<AMessage>>* queue) {
    ALOGW("[%s][BM] processOutputBuffer - Done! new_target (%lld) ms", tag(), ms(mTargetTimeUs));
    mState = kStateSeekTarget;
    for (const sp<AMessage>& copy : mPendingBuffers) {
        queue->push_back(copy);
    }
    mPendingBuffers.clear();
}

// Judges the whole queue, not just the run added last. One item is enough for sound or at the end
// of stream; video needs kVideoReadyCount, so several short runs may have to add up first.
status_t MediaCodecOutputGeneratorImpl::BackwardMode::answer(const List<sp<AMessage>>* queue, bool eos) const {
    if (queue->empty()) {
        return INVALID_OPERATION;
    }
    if (eos || mIsAudio || queue->size() >= kVideoReadyCount) {
        ALOGI("err : OK");
        return OK;
    }
    return INVALID_OPERATION;
}

status_t MediaCodecOutputGeneratorImpl::BackwardMode::onEndOfStream(int64_t timeUs, List<sp<AMessage>>* queue) {
    // The comparison only chooses the log line; the run ends the same way in both cases.
    if (timeUs < mDetectReverseTimeUs) {
        ALOGI("[%s][BM][EOS] processOutputBuffer - detect reverse time, target (%lld) ms, time (%lld) ms, "
              "detectReverseTimeUs (%lld) ms",
              tag(), ms(mTargetTimeUs), ms(timeUs), ms(mDetectReverseTimeUs));
    } else {
        ALOGI("[%s][BM][EOS] processOutputBuffer", tag());
    }

    // Whatever no later run will show goes out now, then the end, behind every copy.
    if (mUnshownCopy != nullptr) {
        insertByTime(mUnshownCopy);
        mUnshownCopy.clear();
    }
    // With 200 held from the former run, 100 as this run's start, and 133 and 166 collected, the
    // queue gets 200, 166, 133, 100 and then the end.
    if (mRunStartCopy != nullptr) {
        insertByTime(mRunStartCopy);
        mRunStartCopy.clear();
    }
    // Appended after both inserts: the end item has time 0, and insertByTime would put a copy that
    // is also at 0 behind it.
    sp<AMessage> end = new AMessage;
    end->setInt32("eos", 1);
    end->setInt64("timeUs", 0);
    mPendingBuffers.push_back(end);

    mState = kStateDone;
    completeRun(queue);
    return answer(queue, true);
}

// Keeps the list falling in time, with a copy going behind others of equal time: 150 put into 200,
// 166, 133 lands between 166 and 133.
void MediaCodecOutputGeneratorImpl::BackwardMode::insertByTime(const sp<AMessage>& copy) {
    const int64_t timeUs = timeOf(copy);
    auto it = mPendingBuffers.begin();
    while (it != mPendingBuffers.end() && timeOf(*it) >= timeUs) {
        ++it;
    }
    mPendingBuffers.insert(it, copy);
}

sp<AMessage> MediaCodecOutputGeneratorImpl::BackwardMode::makeCopy(const sp<AMessage>& item, int64_t timeUs,
                                                                   const sp<MediaCodecBuffer>& buffer) const {
    sp<AMessage> copy = mRenderMessage->dup();
    // The copy is a render message like a codec item's, but -1 and kNoBufferIndex show that it
    // holds no codec buffer.
    copy->setInt32("generation", -1);
    copy->setSize("buffer-ix", kNoBufferIndex);
    copy->setInt64("timeUs", timeUs);
    if (mIsAudio) {
        copy->setObject("buffer", MakeReversedPcmCopy(buffer, mFrameBytes));
        int32_t empty;
        // The copy is built from mRenderMessage, not from the item, so "empty" and "speed" would
        // be lost if not carried over.
        if (item->findInt32("empty", &empty)) {
            copy->setInt32("empty", empty);
        }
        float speed;
        if (item->findFloat("speed", &speed)) {
            copy->setFloat("speed", speed);
        }
    } else if (item->contains("graphic-buffer")) {
        copy->setObject("buffer", buffer);  // the CPU copy the image extractor made
    } else {
        // This data still sits in the codec's buffer, which processOutputBuffer gives back right
        // after, so the bytes have to be copied now.
        copy->setObject("buffer", MakeByteCopy(buffer));
    }
    return copy;
}

// ---------------------------------------------------------------------------------------------------

MediaCodecOutputGeneratorImpl::MediaCodecOutputGeneratorImpl(const sp<InputReader>& reader,
                                                             const sp<AMessage>& format, const sp<Surface>& surface,
                                                             bool isAudio, const sp<ARegionInfo>& regionInfo)
    : MediaCodecOutputGenerator(reader, format, regionInfo), mSurface(surface) {
    mIsAudio = isAudio;
}

MediaCodecOutputGeneratorImpl::~MediaCodecOutputGeneratorImpl() {
    ALOGI("[%s] ~MediaCodecOutputGeneratorImpl", mName.c_str());
    mPostProcess.clear();
}

void MediaCodecOutputGeneratorImpl::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatNativeBufferReady:
            handleANativeBuffer(msg);
            break;

        case kWhatCodecNotify:
            // An end of stream that is held back reaches the base later, from handleANativeBuffer.
            if (!holdBackEndOfStream(msg)) {
                MediaCodecOutputGenerator::onMessageReceived(msg);
            }
            break;

        case kWhatSetSurface: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            sp<RefBase> obj;
            CHECK(msg->findObject("surface", &obj));
            sp<AMessage> response = new AMessage;
            response->setInt32("err", onSurface(static_cast<Surface*>(obj.get())));
            response->postReply(replyID);
            break;
        }

        default:
            MediaCodecOutputGenerator::onMessageReceived(msg);
            break;
    }
}

// Runs again for a new surface, through onSurface. It ends in forward ordering, so a caller that
// wants backward output has to apply that afterwards.
status_t MediaCodecOutputGeneratorImpl::onInit(bool softwareCodec) {
    if (mCodecLooper == nullptr) {
        mCodecLooper = new ALooper;
        mCodecLooper->setName("MediaCodec_looper");
        mCodecLooper->start(false, false, ALooper::PRIORITY_DEFAULT);
    }

    AString mime;
    CHECK(mInputFormat->findString("mime", &mime));
    if (strncasecmp(mime.c_str(), "video/", 6) == 0) {
        mName = "Video";
        if (mImageExtractor == nullptr) {
            mImageExtractor = new VekImageExtractor;
        }
        if (mSurface == nullptr) {
            mInputFormat->setInt32("color-format", kColorFormatYUV420Planar);
        } else {
            // The codec connects to the window itself in configure, and a window takes one
            // producer at a time, so an existing connection has to go first. A failure here is
            // only logged.
            const int err = native_window_api_disconnect(mSurface.get(), NATIVE_WINDOW_API_MEDIA);
            if (err != OK) {
                ALOGW("failed to disconnect from surface: %d", err);
            }
            mImageExtractor->setNativeWindow(mSurface);
        }
    } else if (strncasecmp(mime.c_str(), "audio/", 6) == 0) {
        mName = "Audio";
    } else {
        ALOGE("onInit - unsupported mime %s", mime.c_str());
        return INVALID_OPERATION;
    }
    ALOGI("[%s] onInit", mName.c_str());

    status_t err = OK;
    mCodec = createCodec(mime, softwareCodec, &err);
    if (mCodec == nullptr) {
        ALOGE("[%s] no codec for %s (err=%d)", mName.c_str(), mime.c_str(), err);
        return err != OK ? err : UNKNOWN_ERROR;
    }

    err = mCodec->configure(mInputFormat, mSurface, nullptr, kConfigureFlags);
    if (err == OK) {
        // Has to happen before start: MediaCodec refuses a new callback while it is running.
        err = mCodec->setCallback(new AMessage(kWhatCodecNotify, this));
    }
    if (err == OK) {
        err = mCodec->start();
    }
    if (err != OK) {
        ALOGE("[%s] codec set-up failed (err=%d)", mName.c_str(), err);
        // mCodec must not keep a half-configured codec, so it is released and cleared before the
        // error goes back.
        mCodec->release();
        mCodec.clear();
        return err;
    }

    mCodecPaused = false;
    sp<AMessage> renderMessage = new AMessage(kWhatRenderBuffer, this);
    // Both orderings are made anew with each codec, so no copies or targets of a former one
    // survive; applyOrdering only chooses between them.
    mBackwardMode = new BackwardMode(renderMessage, mIsAudio);
    mForwardMode = new ForwardMode(renderMessage);
    applyOrdering(RAVLO_MODE_FORWARD);
    return OK;
}

// Takes the first match of a software-preferring search, the named vendor component for AAC, or
// the platform's choice for any other type. Null means failure, with the reason in err.
sp<MediaCodec> MediaCodecOutputGeneratorImpl::createCodec(const AString& mime, bool softwareCodec, status_t* err) {
    if (softwareCodec) {
        Vector<AString> names;
        MediaCodecList::findMatchingCodecs(mime.c_str(), false, MediaCodecList::kPreferSoftwareCodecs, &names,
                                           nullptr);
        if (names.empty()) {
            *err = NAME_NOT_FOUND;
            return nullptr;
        }
        return MediaCodec::CreateByComponentName(mCodecLooper, names[0], err, -1, -1);
    }
    if (strcasecmp(mime.c_str(), MEDIA_MIMETYPE_AUDIO_AAC) == 0) {
        return MediaCodec::CreateByComponentName(mCodecLooper, AString(kVendorAacDecoder), err, -1, -1);
    }
    return MediaCodec::CreateByType(mCodecLooper, mime, false, err, -1, -1);
}

// Sets the ordering, the type and the watermarks together, but neither the target time nor the
// generation: those are left to the caller.
void MediaCodecOutputGeneratorImpl::applyOrdering(ravlo_mode_type mode) {
    if (mode == RAVLO_MODE_BACKWARD) {
        mMode = mBackwardMode;
        // Made on the first switch to backward and kept through later switches; only video on a
        // surface needs it.
        if (mPostProcess == nullptr && !mIsAudio && mSurface != nullptr) {
            mPostProcess = new VideoCodecBufferPostProcess(new AMessage(kWhatNativeBufferReady, this),
                                                           mImageExtractor);
            mPostProcess->prepare(0);
            mPostProcess->execute();
        }
    } else {
        mMode = mForwardMode;
    }
    mOutputGeneratorType = mode;
    const Watermarks marks = watermarksFor(mode, mIsAudio);
    setWatermarks(marks.low, marks.high);
}

// Refuses a switch to the direction already in force, and any switch before onInit has made the
// orderings.
status_t MediaCodecOutputGeneratorImpl::onSetOutputGeneratorType(ravlo_mode_type mode, int64_t timeUs) {
    ALOGI("[%s] onSetOutputGeneratorType mode (%d), currentMode (%d), lastRenderTime %lld us (%.2f secs)",
          mName.c_str(), mode, mOutputGeneratorType, (long long)timeUs, secs(timeUs));
    if (mode != RAVLO_MODE_FORWARD && mode != RAVLO_MODE_BACKWARD) {
        ALOGE("[%s] unsupported mode", mName.c_str());
        return INVALID_OPERATION;
    }
    if (mode == mOutputGeneratorType || mForwardMode == nullptr) {
        return INVALID_OPERATION;
    }
    applyOrdering(mode);
    // mMode must already be the new ordering here, or the target would go to the one just left.
    mMode->setTargetTime(timeUs);
    // Items handed out before the switch now carry an old generation and can be told apart when
    // they come back.
    ++mGeneration;
    return OK;
}

status_t MediaCodecOutputGeneratorImpl::onOutputFormatChanged() {
    ALOGI("[%s] OutputFormatChanged", mName.c_str());
    if (mOutputFormat == nullptr) {
        return OK;
    }
    // Our own copy: the codec's message is not ours to extend.
    mOutputFormat = mOutputFormat->dup();
    if (mIsAudio && mBackwardMode != nullptr) {
        int32_t channelCount = 0;
        mOutputFormat->findInt32("channel-count", &channelCount);
        mBackwardMode->setChannelCount(channelCount);
    }
    if (mImageExtractor != nullptr) {
        // The extractor gets the format without itself in it.
        mImageExtractor->setFormat(mOutputFormat);
        // A second copy, because "converter" puts the extractor into the message: if the extractor
        // keeps the format it was given, sharing one message would make it hold a reference to
        // itself.
        mOutputFormat = mOutputFormat->dup();
        mOutputFormat->setObject("converter", mImageExtractor);
    }
    return OK;
}

status_t MediaCodecOutputGeneratorImpl::signalFlush() {
    if (mPostProcess != nullptr && mOutputGeneratorType == RAVLO_MODE_BACKWARD) {
        mPostProcess->flush();
    }
    // What it still had comes back with an old generation; the codec flush drops the end of stream.
    mPostProcessInFlight = 0;
    mPendingEndOfStream.clear();
    return OK;
}

// The counterpart of signalFlush: the post-processor flushed there is set going again once the
// codec has restarted.
status_t MediaCodecOutputGeneratorImpl::signalResume() {
    if (mPostProcess != nullptr && mOutputGeneratorType == RAVLO_MODE_BACKWARD) {
        mPostProcess->execute();
    }
    return OK;
}

// Forward output keeps the codec's own buffer and goes on to the queue. Backward output needs a
// copy of the pixels, made by the post-processor or, without one, right here.
bool MediaCodecOutputGeneratorImpl::handleAGraphicBuffer(sp<AMessage>& item, sp<MediaCodecBuffer>& buffer) {
    if (mOutputGeneratorType != RAVLO_MODE_BACKWARD) {
        item->setObject("buffer", buffer);
        return false;
    }
    if (mPostProcess != nullptr) {
        mPostProcess->queueDecodedBuffer(item);  // back as kWhatNativeBufferReady
        // handleANativeBuffer counts this down again; above zero, a separate end of stream has to
        // wait.
        ++mPostProcessInFlight;
        return true;
    }
    // An item with "eos" goes on even when its copy failed, or the end of the stream would be
    // lost; BackwardMode reads no buffer from such an item.
    if (extractNativeBuffer(item) != OK && !item->contains("eos")) {
        item->post();  // skipped: its codec buffer goes back
        return true;
    }
    return false;
}

// BackwardMode aborts on an ordinary output without a "buffer", so after a failure the caller must
// not queue the item unless it carries the end of stream.
status_t MediaCodecOutputGeneratorImpl::extractNativeBuffer(const sp<AMessage>& item) {
    sp<MediaCodecBuffer> copy = MakeFrameCopy(mImageExtractor, item);
    if (copy == nullptr) {
        ALOGE("[%s] buffer is null", mName.c_str());
        return INVALID_OPERATION;
    }
    item->setObject("buffer", copy);
    return OK;
}

void MediaCodecOutputGeneratorImpl::handleANativeBuffer(const sp<AMessage>& msg) {
    sp<AMessage> item;
    CHECK(msg->findMessage("post-processing", &item));

    int32_t generation;
    // A stale frame is not counted down: signalFlush has already zeroed the count, and taking one
    // off would wrongly shorten the wait for frames queued since.
    if (item->findInt32("generation", &generation) && generation != mGeneration) {
        ALOGI("[%s] handleANativeBuffer - generation was not matched", mName.c_str());
        item->post();  // its stale generation makes the release path ignore it
        return;
    }

    if (mPostProcessInFlight > 0) {
        --mPostProcessInFlight;
    }
    int32_t eos = 0;
    item->findInt32("eos", &eos);
    sp<RefBase> obj;
    if (!eos && (!item->findObject("buffer", &obj) || obj == nullptr)) {
        ALOGE("[%s] buffer is null", mName.c_str());
        item->post();  // the copy failed: the frame is skipped, its codec buffer goes back
    } else {
        handleAnOutputBuffer_post(item, eos != 0);
    }

    // The last frame is back and queued, so the end can follow it. It goes straight to the base,
    // not through holdBackEndOfStream again.
    if (mPostProcessInFlight == 0 && mPendingEndOfStream != nullptr) {
        sp<AMessage> endOfStream = mPendingEndOfStream;
        mPendingEndOfStream.clear();
        MediaCodecOutputGenerator::onMessageReceived(endOfStream);
    }
}

// Without this the end of stream would overtake frames still in the post-processor, and
// BackwardMode would queue its end item ahead of them. True means that the message was kept for
// later.
bool MediaCodecOutputGeneratorImpl::holdBackEndOfStream(const sp<AMessage>& msg) {
    // While the codec is paused the message goes to the base, which drops it; if held, it could
    // come out after the restart.
    if (mPostProcessInFlight == 0 || mCodecPaused) {
        return false;
    }
    int32_t callbackID = 0, flags = 0;
    if (!msg->findInt32("callbackID", &callbackID) || callbackID != MediaCodec::CB_OUTPUT_AVAILABLE ||
        !msg->findInt32("flags", &flags) || (flags & MediaCodec::BUFFER_FLAG_EOS) == 0 ||
        msg->contains("graphic-buffer")) {
        // An end that comes with a graphic buffer travels through the post-processor together with
        // its frame and needs no holding back.
        return false;
    }
    mPendingEndOfStream = msg;
    return true;
}

// Blocks until the generator's looper replies, so it must not be called on that looper, which
// would then wait for itself.
status_t MediaCodecOutputGeneratorImpl::setVideoSurface(const sp<Surface>& surface) {
    ALOGI("[%s] setVideoSurface", mIsAudio ? "Audio" : "Video");
    if (mIsAudio) {
        return INVALID_OPERATION;
    }
    // Releases the codec, if there is one; the extractor is made anew with the next codec.
    reset();

    sp<AMessage> msg = new AMessage(kWhatSetSurface, this);
    msg->setObject("surface", surface);
    sp<AMessage> response;
    status_t err = msg->postAndAwaitResponse(&response);
    if (err != OK) {
        return err;
    }
    CHECK(response->findInt32("err", &err));
    return err;
}

status_t MediaCodecOutputGeneratorImpl::onSurface(const sp<Surface>& surface) {
    ALOGI("[%s] onSurface", mName.c_str());
    if (mIsAudio) {
        return INVALID_OPERATION;
    }

    status_t err = OK;
    if (mSurface != nullptr) {
        // This result is returned only when no new surface follows; otherwise onInit's result
        // replaces it.
        err = native_window_api_connect(mSurface.get(), NATIVE_WINDOW_API_MEDIA);
    }
    if (surface == nullptr) {
        ALOGI("[%s] surface is null", mName.c_str());
        // The codec went with the old surface and nothing decodes until a surface brings one: a seek
        // under way lands on its target now, as a seek made without a codec does, and a direction
        // switch under way completes where it started.
        if (mOutputTypeChangePending) {
            mOutputTypeChangePending = false;
            notifySetOutputTypeCompleted(mSwitchTimeUs);
        }
        if (mSeekPending) {
            mSeekPending = false;
            notifySeekCompleted(mSeekTargetUs);
        }
        return err;
    }

    // Read before onInit, which resets mOutputGeneratorType to forward.
    const ravlo_mode_type ordering = static_cast<ravlo_mode_type>(mOutputGeneratorType);
    mSurface = surface;
    // The new codec comes with an image extractor of its own, which alone learns the frames' layout: a
    // post-processor made for the old one (which may never have learnt it) goes too.
    mPostProcess.clear();
    mPostProcessInFlight = 0;
    mPendingEndOfStream.clear();
    mImageExtractor.clear();
    err = onInit(false);
    if (err != OK) {
        return err;
    }
    if (ordering == RAVLO_MODE_BACKWARD) {
        // The reader and the renderer stay backward: so does the new codec's output.
        applyOrdering(RAVLO_MODE_BACKWARD);
        // The new BackwardMode has no target yet; it takes up from the current output time, so the
        // first run ends there.
        mMode->setTargetTime(getCurrentOutputTime());
    }
    onStart();
    return OK;
}

}  // namespace android
