// Keeps a queue of input samples filled ahead of its consumer. Reads, seeks and direction switches
// run as messages on the reader's looper, where bursts of reads move samples from the current Mode
// into mInputBuffers; getInputBuffer() takes them out on the caller's thread and asks for more
// when few are left. The queue and the flags that stop, schedule and end reading are shared under
// mLock. A seek or switch first stops reading and drops the queue on the caller's thread, then
// waits until the looper has repositioned the mode.
#define LOG_TAG "InputReader"

#include "inputreader/InputReader.h"

#include <cstring>

#include <foundation/ADebug.h>
#include <log/log.h>
#include <media/MetaData.h>

namespace android {

InputReader::InputReader(const sp<IMediaSource>& source) : mSource(source) {}

InputReader::~InputReader() {
    mCurrentMode.clear();
    // stop() is called only if init() claimed the start, which keeps the two calls paired.
    if (mSourceStarted && mSource != nullptr) {
        mSource->stop();
    }
    mInputBuffers.clear();
}

void InputReader::init() {
    {
        Mutex::Autolock autoLock(mLock);
        if (mSourceStarted || mSource == nullptr) {
            return;
        }
        // Claimed under the lock but started outside it: the source is started once, and a second
        // caller may return before that start has finished.
        mSourceStarted = true;
    }
    mSource->start();
}

void InputReader::start() {
    (new AMessage(kWhatStart, this))->post();
}

void InputReader::pause() {
    (new AMessage(kWhatPause, this))->post();
}

// Does not wait, but a seekTo() made afterwards from the same thread is handled later on the
// looper and so sees the new range.
void InputReader::setPlaybackRange(int64_t startUs, int64_t endUs) {
    sp<AMessage> msg = new AMessage(kWhatSetPlaybackRange, this);
    msg->setInt64("startTimeUs", startUs);
    msg->setInt64("endTimeUs", endUs);
    msg->post();
}

// Blocks until the looper has handled the seek, so it must not be called on the reader's own
// looper thread, which would wait for itself. A negative time keeps the queue but still clears a
// reached end and resumes reading.
status_t InputReader::seekTo(int64_t timeUs, ravlo_frame_type type) {
    if (timeUs >= 0) {
        // A read finishing after this point finds mStopReading set and is dropped.
        Mutex::Autolock autoLock(mLock);
        mStopReading = true;
        mInputBuffers.clear();
    }
    sp<AMessage> msg = new AMessage(kWhatSeek, this);
    msg->setInt64("seekTimeUs", timeUs);
    msg->setInt32("frameType", type);
    return postAndAwaitErr(msg);
}

status_t InputReader::setInputReaderType(ravlo_mode_type type, int64_t timeUs) {
    {
        Mutex::Autolock autoLock(mLock);
        bool needSwitch = true;
        status_t err = checkInputReaderType_l(type, &needSwitch);
        // A reader that needs no switch returns its OK here, with its queue and reading
        // undisturbed.
        if (err != OK || !needSwitch) {
            return err;
        }
        mStopReading = true;
        mInputBuffers.clear();
    }
    sp<AMessage> msg = new AMessage(kWhatSetInputReaderType, this);
    msg->setInt32("type", type);
    msg->setInt64("timeUs", timeUs);
    return postAndAwaitErr(msg);
}

// Returns the delivery error if no reply came, otherwise the handler's own result. Each handler
// reached this way has to put "err" in its reply, or the CHECK aborts.
status_t InputReader::postAndAwaitErr(const sp<AMessage>& msg) {
    sp<AMessage> response;
    status_t err = msg->postAndAwaitResponse(&response);
    if (err != OK) {
        return err;
    }
    CHECK(response->findInt32("err", &err));
    return err;
}

status_t InputReader::getInputBuffer(sp<ABuffer>* out) {
    out->clear();
    Mutex::Autolock autoLock(mLock);
    // Samples still queued are handed out before the final result, so the consumer meets the end
    // or an error only once the queue is empty.
    if (mInputBuffers.empty()) {
        if (mFinalResult != OK) {
            return mFinalResult;
        }
        ALOGI("[%s] getInputBuffer - WOULD_BLOCK", mName.c_str());
        postReadBuffer();
        return WOULD_BLOCK;
    }
    *out = *mInputBuffers.begin();
    mInputBuffers.erase(mInputBuffers.begin());
    // With a limit of 32 the refill starts below 16: from a full queue, the 17th sample taken
    // leaves 15 and posts a read.
    if (!mReachedInputEOS && mInputBuffers.size() < mMaxQueueSize / 2) {
        postReadBuffer();
    }
    return OK;
}

void InputReader::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatReadBuffer:
            onReadBufferDone();
            break;
        case kWhatSeek:
            onSeek(msg);
            break;
        case kWhatStart: {
            Mutex::Autolock autoLock(mLock);
            mStopReading = false;
            postReadBuffer();
            break;
        }
        // Pausing changes no state here; reading goes on until the queue is full.
        case kWhatPause:
            break;
        case kWhatSetPlaybackRange: {
            int64_t startUs;
            int64_t endUs;
            CHECK(msg->findInt64("startTimeUs", &startUs));
            CHECK(msg->findInt64("endTimeUs", &endUs));
            onSetPlaybackRange(startUs, endUs);
            break;
        }
        case kWhatSetInputReaderType:
            onTypeSwitch(msg);
            break;
        default:
            ALOGV("[%s] ignoring message %u", mName.c_str(), msg->what());
            break;
    }
}

void InputReader::postReadBuffer() {
    scheduleRead_l(0);
}

// Call with mLock held. At most one read message is outstanding, and none is posted while reading
// is stopped, so whoever clears mStopReading must also schedule a read.
void InputReader::scheduleRead_l(int64_t delayUs) {
    if (mStopReading || mReadPending) {
        return;
    }
    mReadPending = true;
    if ((new AMessage(kWhatReadBuffer, this))->post(delayUs) != OK) {
        mReadPending = false;  // not registered yet, or the looper is gone
    }
}

void InputReader::onReadBufferDone() {
    const status_t err = onReadBuffer();
    Mutex::Autolock autoLock(mLock);
    // Has to be cleared before the check below, since scheduleRead_l() does nothing while a read
    // is pending.
    mReadPending = false;
    // Never idle below the refill mark: the generator may have drained the queue while the burst ran,
    // or every read of the burst would block.
    if (!mReachedInputEOS && mInputBuffers.size() < mMaxQueueSize / 2) {
        // The delay applies when a whole burst brought no sample, so that a source with nothing to
        // give is not polled without pause.
        scheduleRead_l(err == WOULD_BLOCK ? kReadRetryDelayUs : 0);
    }
}

void InputReader::onSeek(const sp<AMessage>& msg) {
    int64_t seekTimeUs;
    int32_t frameType;
    sp<AReplyToken> replyID;
    CHECK(msg->findInt64("seekTimeUs", &seekTimeUs));
    CHECK(msg->findInt32("frameType", &frameType));
    CHECK(msg->senderAwaitsResponse(&replyID));

    // Needs no lock: the mode is read and repositioned on this looper alone, so no read can be
    // running now.
    const status_t err = mCurrentMode->seek(seekTimeUs, static_cast<ravlo_frame_type>(frameType));
    {
        // Cleared before the reply: input asked for right after seekTo is WOULD_BLOCK, not a stale end.
        Mutex::Autolock autoLock(mLock);
        if (seekTimeUs >= 0) {
            // A start handled between seekTo's drop and this message lets reads in; they are stale.
            mInputBuffers.clear();
        }
        mReachedInputEOS = false;
        mFinalResult = OK;
        mStopReading = false;
    }
    sp<AMessage> response = new AMessage;
    response->setInt32("err", err);
    response->postReply(replyID);

    // The caller may already be running and have asked for input itself; mReadPending then turns
    // this call into a no-op.
    Mutex::Autolock autoLock(mLock);
    postReadBuffer();
}

void InputReader::onSetPlaybackRange(int64_t /*startUs*/, int64_t /*endUs*/) {}

status_t InputReader::onReadBuffer() {
    size_t n;
    {
        Mutex::Autolock autoLock(mLock);
        if (mStopReading || mReachedInputEOS) {
            return OK;
        }
        // This counts attempts, not samples: with 10 of 32 queued there are 22 turns, and a turn
        // that answers WOULD_BLOCK is used up without filling a place.
        n = mInputBuffers.size() < mMaxQueueSize ? mMaxQueueSize - mInputBuffers.size() : 0;
    }
    bool queued = false;
    for (size_t i = 0; i < n; ++i) {
        sp<ABuffer> buffer;
        // Read without the lock, so a slow source holds up neither getInputBuffer() nor the part
        // of seekTo() that drops the queue.
        const status_t err = mCurrentMode->read(&buffer);

        Mutex::Autolock autoLock(mLock);
        if (mStopReading) {
            // A seek or type switch began while reading: whatever this read gave is stale.
            return BAD_VALUE;
        }
        if (err == WOULD_BLOCK || (err == OK && buffer == nullptr)) {
            continue;
        }
        // Any other error ends reading just as the end of the stream does, until a seek or a type
        // switch clears it.
        if (err != OK) {
            mFinalResult = err;
            mReachedInputEOS = true;
            ALOGI("[%s] onReadBuffer mFinalResult (%d), mReachedInputEOS (%d), remained InputBuffer (%zu)",
                  mName.c_str(), mFinalResult, mReachedInputEOS, mInputBuffers.size());
            return err;
        }
        mInputBuffers.push_back(buffer);
        queued = true;
    }
    // A full queue counts as OK, because nothing was tried and so no retry delay is due.
    return (queued || n == 0) ? OK : WOULD_BLOCK;
}

void InputReader::onTypeSwitch(const sp<AMessage>& msg) {
    int32_t type;
    int64_t timeUs;
    sp<AReplyToken> replyID;
    CHECK(msg->findInt32("type", &type));
    CHECK(msg->findInt64("timeUs", &timeUs));
    CHECK(msg->senderAwaitsResponse(&replyID));

    sp<AMessage> response = new AMessage;
    // The switch is done before the reply goes out, so setInputReaderType() returns with the new
    // mode already in place.
    response->setInt32("err", onSetInputReaderType(static_cast<ravlo_mode_type>(type), timeUs));
    response->postReply(replyID);
}

// Call with mLock held, as mCurrentType is compared. The direction already in use is refused with
// an error, not accepted as a no-op.
status_t InputReader::checkDirectionSwitch_l(ravlo_mode_type type, const char* logTag) {
    if (type != RAVLO_MODE_FORWARD && type != RAVLO_MODE_BACKWARD) {
        ALOG(ANDROID_LOG_ERROR, logTag, "[%s] onSetInputReaderType - unsupported mode", mName.c_str());
        return INVALID_OPERATION;
    }
    return type == mCurrentType ? INVALID_OPERATION : OK;
}

status_t InputReader::switchDirection(ravlo_mode_type type, int64_t timeUs, const sp<Mode>& forward,
                                      const sp<Mode>& backward, ravlo_frame_type forwardSeekType) {
    {
        Mutex::Autolock autoLock(mLock);
        // Checked again because the lock was released since checkDirectionSwitch_l(): two callers
        // may both have passed that check, and the second one's message then finds its direction
        // already current.
        if ((type != RAVLO_MODE_FORWARD && type != RAVLO_MODE_BACKWARD) || type == mCurrentType) {
            return INVALID_OPERATION;
        }
        mCurrentMode = type == RAVLO_MODE_BACKWARD ? backward : forward;
        mCurrentType = type;
        mInputBuffers.clear();  // whatever a start let in since the caller dropped the queue
    }
    // The new mode gets its position before reading resumes; otherwise its first sample would come
    // from wherever the other mode left the shared source.
    if (type == RAVLO_MODE_BACKWARD) {
        backward->setTargetTime(timeUs);
    } else {
        const status_t err = forward->seek(timeUs, forwardSeekType);
        if (err != OK) {
            return err;
        }
    }
    Mutex::Autolock autoLock(mLock);
    resumeReading_l();
    return OK;
}

// Call with mLock held. The flags come first because postReadBuffer() does nothing while
// mStopReading is set.
void InputReader::resumeReading_l() {
    mReachedInputEOS = false;
    mFinalResult = OK;
    mStopReading = false;
    postReadBuffer();
}

// --- InputReader::Mode

InputReader::Mode::Mode(const sp<IMediaSource>& source, const char* name) : mSource(source), mName(name) {}

InputReader::Mode::~Mode() {}

// Only stores the position; the source moves with the next readSource(). A negative time leaves
// the options as they are.
status_t InputReader::Mode::seek(int64_t timeUs, ravlo_frame_type type) {
    if (timeUs >= 0) {
        mOptions.setSeekTo(timeUs, SeekModeFor(type));
    }
    return OK;
}

void InputReader::Mode::setTargetTime(int64_t timeUs) {
    mTargetTimeUs = timeUs;
}

// Copies just the valid range and then releases the source's buffer, so the caller must not touch
// it afterwards. A sample without a time yields a buffer without "timeUs".
sp<ABuffer> InputReader::Mode::mediaBufferToABuffer(MediaBuffer* buffer) {
    sp<ABuffer> out = new ABuffer(buffer->range_length());
    memcpy(out->data(), static_cast<const uint8_t*>(buffer->data()) + buffer->range_offset(),
           buffer->range_length());
    int64_t timeUs;
    if (FindSampleTime(buffer, &timeUs)) {
        out->meta()->setInt64("timeUs", timeUs);
    }
    buffer->release();
    return out;
}

// An exact target needs the sync sample at or before it, from which decoding can run up to the
// target; the closest one may lie after it.
IMediaSource::ReadOptions::SeekMode InputReader::Mode::SeekModeFor(ravlo_frame_type type) {
    return type == RAVLO_FRAME_EXACT ? IMediaSource::ReadOptions::SEEK_PREVIOUS_SYNC
                                     : IMediaSource::ReadOptions::SEEK_CLOSEST_SYNC;
}

// Leaves *timeUs untouched when there is no time, so callers that use the value regardless preset
// it to -1.
bool InputReader::Mode::FindSampleTime(MediaBuffer* buffer, int64_t* timeUs) {
    sp<MetaData> meta = buffer->meta_data();
    return meta != nullptr && meta->findInt64(kKeyTime, timeUs);
}

status_t InputReader::Mode::readSource(MediaBuffer** buffer) {
    *buffer = nullptr;
    if (mSource == nullptr) {
        return NO_INIT;
    }
    status_t err = mSource->read(buffer, &mOptions);
    // A seek counts for one read. Left in the options, it would send every later read back to the
    // same position.
    mOptions.clearSeekTo();
    // Turned into an error so that callers can use the buffer whenever the result is OK.
    if (err == OK && *buffer == nullptr) {
        ALOGE("[%s] read() answered OK without a buffer", mName.c_str());
        err = UNKNOWN_ERROR;
    }
    return err;
}

status_t InputReader::Mode::readForward(sp<ABuffer>* out, const char* logTag) {
    MediaBuffer* buffer;
    const status_t err = readSource(&buffer);
    // The end is passed on unchanged, and onReadBuffer() keeps it as the final result; the
    // separate branch just logs it as information, not as an error.
    if (err == ERROR_END_OF_STREAM) {
        ALOG(ANDROID_LOG_INFO, logTag, "[%s][FM] read() reached EOS", mName.c_str());
        return err;
    }
    if (err != OK) {
        ALOG(ANDROID_LOG_ERROR, logTag, "[%s][FM] read() err (%d)", mName.c_str(), err);
        return err;
    }
    *out = mediaBufferToABuffer(buffer);
    return OK;
}

}  // namespace android
