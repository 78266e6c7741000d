// Runs a closed decoder as a pipeline between two threads. The owner's calls check mState under
// mLock, queue input and post messages; the handlers below decode and answer with copies of
// mNotify. A decode pass ends when input or free pool buffers run out, and either a queued unit or
// a returned buffer posts the next one, so neither side polls. The hook doDecode runs with mLock
// released, which is why a pass compares its generation with mGeneration before and after it.
// Methods ending in _l expect the caller to hold mLock.
#define LOG_TAG "ADecoder"

#include "adecoder/ADecoder.h"

#include <cstring>

#include <foundation/ADebug.h>
#include <log/log.h>

namespace android {

ADecoder::ADecoder(const sp<AMessage>& format, const sp<AMessage>& notify)
    : mInputFormat(format), mOutputFormat(new AMessage), mNotify(notify), mName("Unknown") {
    CHECK(mNotify != nullptr);
}

ADecoder::~ADecoder() {
    Mutex::Autolock autoLock(mLock);
    freeOutputBuffers_l();
    mInputBuffers.clear();
}

// ---------------------------------------------------------------------------------------------------
// Owner's thread.

status_t ADecoder::init() {
    Mutex::Autolock autoLock(mLock);
    if (mState != ADECODER_STATE_UNINITIALIZED && mState != ADECODER_STATE_RESETTING) {
        ALOGW("[%s] called init in wrong state (%d)", mName.c_str(), mState);
        return UNKNOWN_ERROR;
    }
    if (initDecoder() != OK || createOutputFormat() != OK) {
        mState = ADECODER_STATE_ERROR;
        return UNKNOWN_ERROR;
    }

    CHECK(mOutputBufferCount != 0);
    CHECK(mOutputBufferSize != 0);
    freeOutputBuffers_l();
    mOutputBuffers.reserve(mOutputBufferCount);
    for (size_t i = 0; i < mOutputBufferCount; ++i) {
        OutputBufferInfo info;
        sp<ABuffer> data = new ABuffer(mOutputBufferSize);
        memset(data->base(), 0, mOutputBufferSize);  // padding rows stay defined
        info.mBuffer = new MediaCodecBuffer(nullptr, data);
        // The index equals the position in the pool; onDecodedBufferDone uses it to find the entry
        // again.
        info.mIndex = static_cast<int32_t>(i);
        info.mOwnedByUs = true;
        mOutputBuffers.push_back(info);
    }
    mState = ADECODER_STATE_RUNNING;
    return OK;
}

// Unless this is called, the count stays 0 and the subclass's hooks pick one. 9 and 101 are
// refused, 10 and 100 are taken; a refused call keeps the former value.
status_t ADecoder::setOutputBufferCount(size_t n) {
    Mutex::Autolock autoLock(mLock);
    if (mState != ADECODER_STATE_UNINITIALIZED) {
        ALOGW("[%s] called setOutputBufferCount in wrong state (%d)", mName.c_str(), mState);
        return UNKNOWN_ERROR;
    }
    if (n > kMaxOutputBufferCount) {
        ALOGE("[%s] setOutputBufferCount requested outputBufferCount is over max num, request output buffer "
              "count(%zu), max output buffer count (%zu)",
              mName.c_str(), n, kMaxOutputBufferCount);
        return UNKNOWN_ERROR;
    }
    if (n < kMinOutputBufferCount) {
        ALOGE("[%s] setOutputBufferCount requested outputBufferCount is less than min num, request output "
              "buffer count(%zu), min output buffer count (%zu)",
              mName.c_str(), n, kMinOutputBufferCount);
        return UNKNOWN_ERROR;
    }
    mOutputBufferCount = n;
    return OK;
}

status_t ADecoder::queueInputBuffer(const sp<ABuffer>& buffer, bool eos, int32_t finalResult) {
    Mutex::Autolock autoLock(mLock);
    if (mState != ADECODER_STATE_RUNNING) {
        ALOGW("[%s] called queueInputBuffer in wrong state (%d)", mName.c_str(), mState);
        return UNKNOWN_ERROR;
    }
    // The end of stream takes no place in the queue, so it is accepted even when the queue is
    // full.
    if (eos) {
        mFinalResult = finalResult;
        mInputEOS = true;
        // An idle decoder reports the end at once.
        postDecode_l();
        return OK;
    }
    // A refused unit stays with the caller, who has to queue it again. With the default limit, 50
    // units may wait and the next one gets WOULD_BLOCK.
    if (mInputBuffers.size() >= mMaxInputBufferCount) {
        return WOULD_BLOCK;
    }
    mInputBuffers.push_back(buffer);
    postDecode_l();
    return OK;
}

status_t ADecoder::flush() {
    Mutex::Autolock autoLock(mLock);
    switch (mState) {
        case ADECODER_STATE_UNINITIALIZED:
        case ADECODER_STATE_RESETTING:
        case ADECODER_STATE_ERROR:
            ALOGW("[%s] called flush in wrong state (%d)", mName.c_str(), mState);
            return UNKNOWN_ERROR;
        case ADECODER_STATE_FLUSHING:
            ALOGI("[%s] called flush in FLUSHING state", mName.c_str());
            return OK;
        default:
            break;
    }
    // From here queueInputBuffer refuses input until completeFlush_l sets RUNNING again, and a
    // running pass drops its result because the generation no longer matches.
    mState = ADECODER_STATE_FLUSHING;
    ++mGeneration;
    clearInput_l();
    // If the last missing buffer comes back first, onDecodedBufferDone completes the flush while
    // this message is still queued. A second flush can then start, and that one message serves it.
    if (!mFlushPending) {
        mFlushPending = true;
        (new AMessage(kWhatFlush, this))->post();
    }
    return OK;
}

// Blocks until onReset has replied, so it must not run on the decoder's own looper, which could
// then never answer.
status_t ADecoder::reset() {
    {
        Mutex::Autolock autoLock(mLock);
        ++mGeneration;
        clearInput_l();
        mState = ADECODER_STATE_RESETTING;
    }
    sp<AMessage> response;
    // mLock is released before the wait because onReset takes it; holding it here would deadlock
    // both threads.
    status_t err = (new AMessage(kWhatReset, this))->postAndAwaitResponse(&response);
    if (err == OK && response != nullptr && !response->findInt32("err", &err)) {
        err = OK;
    }
    return err;
}

// ---------------------------------------------------------------------------------------------------
// Decoder's looper.

void ADecoder::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatDecode: {
            int32_t generation;
            CHECK(msg->findInt32("decodegeneration", &generation));
            onDecode(generation);
            break;
        }

        case kWhatFlush:
            onFlush();
            break;

        case kWhatReset:
            onReset(msg);
            break;

        case kWhatDecodedBufferDone:
            onDecodedBufferDone(msg);
            break;

        default:
            ALOGE("[%s] onMessageReceived unhandled message %d", mName.c_str(), msg->what());
            TRESPASS();
    }
}

void ADecoder::onDecode(int32_t generation) {
    {
        Mutex::Autolock autoLock(mLock);
        // Cleared before the queue is looked at, so a unit queued while this pass runs posts
        // another message instead of relying on a pass that may just have found the queue empty.
        mDecodePending = false;
    }

    // As many units as there are free pool buffers.
    for (;;) {
        sp<ABuffer> in;
        sp<MediaCodecBuffer> out;
        size_t slot = 0;
        bool endOfStream = false;
        status_t finalResult = OK;
        {
            Mutex::Autolock autoLock(mLock);
            // A flush or reset happened, or the end was reported already.
            if (generation != mGeneration || mEOSNotified) {
                return;
            }
            // Takes the lowest free slot. This comes before the look at the input, so a unit stays
            // queued while the owner holds the whole pool, and the end of stream waits for a free
            // buffer as well.
            while (slot < mOutputBuffers.size() && !mOutputBuffers[slot].mOwnedByUs) {
                ++slot;
            }
            if (slot == mOutputBuffers.size()) {
                return;
            }
            if (mInputBuffers.empty()) {
                if (!mInputEOS) {
                    return;
                }
                // Set under the same lock as the decision, so the end goes out once; clearInput_l
                // takes it back for the stream after a flush or reset.
                mEOSNotified = true;
                endOfStream = true;
                finalResult = mFinalResult;
            } else {
                in = *mInputBuffers.begin();
                mInputBuffers.erase(mInputBuffers.begin());
                out = mOutputBuffers[slot].mBuffer;
            }
        }

        if (endOfStream) {
            sp<AMessage> eosMessage = new AMessage;
            eosMessage->setInt32("eos", 1);
            notifyDecodedBuffer(eosMessage);
            notifyEOS(finalResult);
            return;
        }

        // The buffer still has the range of its last use. With an empty range, a hook that returns
        // OK without touching it counts as having produced nothing.
        out->setRange(0, 0);
        const status_t err = doDecode(in, out);

        sp<AMessage> outputMessage;
        bool sendFormat = false;
        {
            Mutex::Autolock autoLock(mLock);
            if (generation != mGeneration) {
                // Flushed or reset while decoding: this unit's output belongs to before.
                return;
            }
            if (err != OK) {
                // Later calls to queueInputBuffer fail from now on. The slot stays marked as ours,
                // as it does for a unit without output, so the next round can use it again.
                mState = ADECODER_STATE_ERROR;
            } else if (out->size() > 0) {
                int64_t timeUs;
                // A unit that yields output must carry "timeUs" in its meta data; without it the
                // process aborts.
                CHECK(in->meta()->findInt64("timeUs", &timeUs));
                sendFormat = !mOutputFormatSent;
                mOutputFormatSent = true;
                mOutputBuffers[slot].mOwnedByUs = false;
                outputMessage = new AMessage(kWhatDecodedBufferDone, this);
                outputMessage->setObject("buffer", out);
                outputMessage->setInt32("buffer-index", mOutputBuffers[slot].mIndex);
                outputMessage->setInt64("timeUs", timeUs);
            }
        }

        if (err != OK) {
            // The pass goes on: the units already queued are still decoded.
            notifyError();
        } else if (outputMessage != nullptr) {
            if (sendFormat) {
                notifyOutputFormatChanged();
            }
            notifyDecodedBuffer(outputMessage);
        }
    }
}

void ADecoder::onFlush() {
    Mutex::Autolock autoLock(mLock);
    mFlushPending = false;
    // With buffers still out nothing happens here; the last one to return completes the flush. If
    // a reset has replaced the FLUSHING state, no completion is sent.
    if (mState == ADECODER_STATE_FLUSHING && allBuffersOwnedByUs_l()) {
        completeFlush_l();
    }
}

void ADecoder::onReset(const sp<AMessage>& msg) {
    sp<AReplyToken> replyID;
    CHECK(msg->senderAwaitsResponse(&replyID));
    const status_t err = resetDecoder();
    {
        Mutex::Autolock autoLock(mLock);
        freeOutputBuffers_l();
    }
    sp<AMessage> response = new AMessage;
    response->setInt32("err", err);
    response->postReply(replyID);
}

void ADecoder::onDecodedBufferDone(const sp<AMessage>& msg) {
    int32_t index;
    CHECK(msg->findInt32("buffer-index", &index));
    sp<RefBase> obj;
    msg->findObject("buffer", &obj);

    Mutex::Autolock autoLock(mLock);
    // Matched by object too: a buffer from a pool freed by a reset may carry an index of the new one.
    if (index < 0 || static_cast<size_t>(index) >= mOutputBuffers.size() ||
        mOutputBuffers[index].mBuffer.get() != obj.get()) {
        ALOGV("[%s] buffer %d is not in the pool, ignored", mName.c_str(), index);
        return;
    }
    mOutputBuffers[index].mOwnedByUs = true;

    switch (mState) {
        case ADECODER_STATE_RESETTING:
            break;
        case ADECODER_STATE_FLUSHING:
            if (allBuffersOwnedByUs_l()) {
                completeFlush_l();
            }
            break;
        default:
            // A lack of free buffers may be what stopped the last pass, so another is posted. This
            // holds in ERROR too, where units queued earlier are still decoded.
            if (!mEOSNotified) {
                postDecode_l();
            }
            break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Helpers.

void ADecoder::postDecode_l() {
    // One outstanding message is enough, since a pass takes as many units as it can: ten units
    // queued in a row may cost a single message.
    if (mDecodePending) {
        return;
    }
    mDecodePending = true;
    sp<AMessage> msg = new AMessage(kWhatDecode, this);
    msg->setInt32("decodegeneration", mGeneration);
    msg->post();
}

bool ADecoder::allBuffersOwnedByUs_l() const {
    for (const OutputBufferInfo& info : mOutputBuffers) {
        if (!info.mOwnedByUs) {
            return false;
        }
    }
    return true;
}

// Stays under the caller's lock throughout, so the owner cannot queue input before flushDecoder
// has finished.
void ADecoder::completeFlush_l() {
    flushDecoder();
    mState = ADECODER_STATE_RUNNING;
    notifyFlushComplete();
}

void ADecoder::freeOutputBuffers_l() {
    // An output message still held by the owner keeps its own reference to its buffer.
    while (!mOutputBuffers.empty()) {
        mOutputBuffers.pop_back();
    }
}

void ADecoder::clearInput_l() {
    mInputBuffers.clear();
    mInputEOS = false;
    mFinalResult = OK;
    mEOSNotified = false;
}

// Works on a copy, since mNotify is the shared template and each notification sets its own fields.
sp<AMessage> ADecoder::newNotification(int32_t what) const {
    sp<AMessage> notify = mNotify->dup();
    notify->setInt32("what", what);
    return notify;
}

void ADecoder::notifyDecodedBuffer(const sp<AMessage>& buffer) {
    sp<AMessage> notify = newNotification(kWhatDecodedBuffer);
    notify->setMessage("buffer", buffer);
    notify->post();
}

void ADecoder::notifyOutputFormatChanged() {
    sp<AMessage> notify = newNotification(kWhatDecoderOutputFormatChanged);
    notify->setMessage("format", mOutputFormat);
    notify->post();
}

void ADecoder::notifyError() {
    ALOGE("[%s] notifyError", mName.c_str());
    newNotification(kWhatDecoderError)->post();
}

void ADecoder::notifyFlushComplete() {
    ALOGI("[%s] notifyFlushComplete", mName.c_str());
    newNotification(kWhatDecoderFlushCompleted)->post();
}

void ADecoder::notifyEOS(int32_t finalResult) {
    ALOGI("[%s] notifyEOS", mName.c_str());
    sp<AMessage> notify = newNotification(kWhatDecoderEOS);
    notify->setInt32("finalResult", finalResult);
    notify->post();
}

}  // namespace android
