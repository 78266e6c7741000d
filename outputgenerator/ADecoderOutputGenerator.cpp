#define LOG_TAG "ADecoderOutputGenerator"

#include "outputgenerator/ADecoderOutputGenerator.h"

#include <strings.h>

#include <foundation/ADebug.h>
#include <log/log.h>

#include "adecoder/ADecoder.h"
#include "adecoder/ADecoderFactory.h"
#include "inputreader/InputReader.h"
#include "outputgenerator/BufferCopies.h"

namespace android {

namespace {

double secs(int64_t us) {
    return us / 1E6;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

ADecoderOutputGenerator::Mode::Mode(bool isAudio) : mIsAudio(isAudio) {}

// Default for a mode that holds nothing between buffers. onFlush calls it after telling the
// decoder to flush and before it empties the output queue.
status_t ADecoderOutputGenerator::Mode::flush() {
    return OK;
}

// ---------------------------------------------------------------------------------------------------

ADecoderOutputGenerator::ADecoderOutputGenerator(const sp<InputReader>& reader, const sp<AMessage>& format)
    : DecodingOutputGenerator(reader, LOG_TAG), mInputFormat(format) {}

// Tears the decoder down even if nobody asked for a reset. After an earlier onReset, mDecoder is
// null and the teardown is skipped.
ADecoderOutputGenerator::~ADecoderOutputGenerator() {
    ALOGI("[%s] ~ADecoderOutputGenerator", mName.c_str());
    onReset();
}

status_t ADecoderOutputGenerator::setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs,
                                                         bool immediateNotify) {
    ALOGI("[%s] setOutputGeneratorType mode (%d), lastRenderTime %lld us (%.2f secs)", mName.c_str(), mode,
          (long long)lastRenderTimeUs, secs(lastRenderTimeUs));
    postSetOutputType(mode, lastRenderTimeUs, immediateNotify);
    return OK;
}

// Waits for onGetOutputFormat to reply on this handler's looper, so a call from that looper would
// wait for itself. On an error *format keeps its old value.
status_t ADecoderOutputGenerator::getOutputFormat(sp<AMessage>* format) {
    sp<AMessage> response;
    const status_t err = PostAndAwaitResponse(new AMessage(kWhatGetOutputFormat, this), &response);
    if (err == OK && response != nullptr) {
        *format = response;
    }
    return err;
}

void ADecoderOutputGenerator::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatCodecNotify:
            onCodecNotify(msg);
            break;

        case kWhatRequestInputBuffers: {
            if (mDecoderFlushing) {
                break;
            }
            int32_t generation = 0;
            msg->findInt32("generation", &generation);
            if (generation == mGeneration) {
                mInputRequestPending = false;
                onRequestInputBuffer();
            }
            break;
        }

        default:
            DecodingOutputGenerator::onMessageReceived(msg);
            break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Decoder control.

status_t ADecoderOutputGenerator::onInit(bool /*softwareCodec*/) {
    AString mime;
    // A format without a mime aborts here. The prefix test ignores case, and a type that is
    // neither video nor audio leaves mIsAudio and mName as they were.
    CHECK(mInputFormat->findString("mime", &mime));
    if (!strncasecmp(mime.c_str(), "video/", 6)) {
        mIsAudio = false;
        mName = "ADVideo";
    } else if (!strncasecmp(mime.c_str(), "audio/", 6)) {
        mIsAudio = true;
        mName = "ADAudio";
    }
    ALOGI("[%s] onInit", mName.c_str());

    mDecoder = ADecoderFactory::Create(mInputFormat, new AMessage(kWhatCodecNotify, this));
    if (mDecoder == nullptr) {
        return NO_INIT;
    }
    if (mDecoderLooper == nullptr) {
        mDecoderLooper = new ALooper;
        mDecoderLooper->setName(mName.c_str());
        // The decoder gets a thread of its own: the arguments mean not on the calling thread, no
        // calls into Java, priority -16.
        mDecoderLooper->start(false, false, -16);
    }
    mDecoderLooper->registerHandler(mDecoder);

    // After a failure the decoder stays registered on its looper until onReset or the destructor
    // removes both.
    const status_t err = mDecoder->init();
    if (err != OK) {
        ALOGE("[%s] create ADecoder failed, err (%d)", mName.c_str(), err);
        return err;
    }
    // Only video needs the converter. It is kept if onInit runs again and reaches the consumer
    // inside the output format.
    if (!mIsAudio && mImageExtractor == nullptr) {
        mImageExtractor = new VekImageExtractor;
    }
    return OK;
}

void ADecoderOutputGenerator::onStart() {
    if (mDecoder == nullptr) {
        ALOGE("[%s] ADecoder is null", mName.c_str());
        notifyError(UNKNOWN_ERROR);
        return;
    }
    mInputReader->start();
    onRequestInputBuffer();
}

void ADecoderOutputGenerator::onPause() {}

void ADecoderOutputGenerator::onSetParameters(const sp<AMessage>& /*params*/) {}

void ADecoderOutputGenerator::onCodecNotify(const sp<AMessage>& msg) {
    int32_t what;
    CHECK(msg->findInt32("what", &what));
    switch (what) {
        case ADecoder::kWhatDecodedBuffer: {
            sp<AMessage> buffer;
            CHECK(msg->findMessage("buffer", &buffer));
            // Whatever comes out while a flush is under way was decoded for the old position and
            // must not enter the queue that onFlush has just emptied.
            if (mDecoderFlushing) {
                buffer->post();  // straight back to the decoder's pool
            } else {
                handleAnOutputBuffer(buffer);
            }
            break;
        }

        case ADecoder::kWhatDecoderOutputFormatChanged: {
            sp<AMessage> format;
            CHECK(msg->findMessage("format", &format));
            handleOutputFormatChanged(format);
            break;
        }

        case ADecoder::kWhatDecoderError:
            notifyError(UNKNOWN_ERROR);
            break;

        case ADecoder::kWhatDecoderFlushCompleted:
            mDecoderFlushing = false;
            // Input resumes here only for a seek or switch still waiting for its first output.
            // Otherwise the decoder stays idle until something else asks for input.
            if (mSeekPending || mOutputTypeChangePending) {
                mInputRequestPending = false;
                onRequestInputBuffer();
            }
            break;

        default:
            // The end arrives as the end message of kWhatDecodedBuffer.
            break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Input side.

void ADecoderOutputGenerator::onRequestInputBuffer() {
    // At most one retry message is outstanding, so repeated requests do not multiply the loop.
    // During a flush nothing is fed, because the decoder would refuse the unit.
    if (mInputRequestPending || mOutputQueueFull || mDecoderFlushing) {
        return;
    }
    if (doRequestInputBuffer()) {
        mInputRequestPending = true;
        sp<AMessage> msg = new AMessage(kWhatRequestInputBuffers, this);
        msg->setInt32("generation", mGeneration);
        // The delay depends on who blocked: kSlowInputRetryDelayUs when the decoder took no more
        // input, kInputRetryDelayUs when the reader had nothing ready. mSlowRetry is cleared below
        // so that it counts for this one wait.
        msg->post(mSlowRetry ? kSlowInputRetryDelayUs : kInputRetryDelayUs);
        mSlowRetry = false;
    }
}

// Feeds units until the reader or the decoder blocks or the stream ends. True means that something
// blocked and the caller should try again later; after the end has been queued the answer is false
// until a flush.
bool ADecoderOutputGenerator::doRequestInputBuffer() {
    if (mInputReader == nullptr || mDecoder == nullptr || mInputEOSQueued) {
        return false;
    }

    status_t status = OK;
    for (;;) {
        if (mPendingInputBuffer != nullptr) {
            // A unit the decoder refused has already left the reader, so it is offered again
            // before another is read. Reading on first would put the units out of order.
            const status_t err = mDecoder->queueInputBuffer(mPendingInputBuffer, false, OK);
            if (err == WOULD_BLOCK) {
                mSlowRetry = true;
                status = WOULD_BLOCK;
                break;
            }
            if (err == OK) {
                mPendingInputBuffer.clear();
            }
        }

        sp<ABuffer> unit;
        status = mInputReader->getInputBuffer(&unit);
        if (status == OK) {
            status = mDecoder->queueInputBuffer(unit, false, OK);
            if (status == WOULD_BLOCK) {
                // Kept for the next round, since the reader will not deliver this unit again by
                // itself.
                mPendingInputBuffer = unit;
                mSlowRetry = true;
            }
            if (status == OK) {
                continue;
            }
            break;
        }
        if (status == WOULD_BLOCK) {
            break;
        }

        // The end of the stream, or a read error that ends it: the decoder drains what it has and
        // reports the end; an error also goes to the renderer.
        mDecoder->queueInputBuffer(nullptr, true, status);
        // Stops all further reading, including retries, until onFlush clears it for a new
        // position.
        mInputEOSQueued = true;
        if (status != ERROR_END_OF_STREAM) {
            ALOGE("[%s] read error (%d) ends the stream", mName.c_str(), status);
            notifyError(status);
        }
        break;
    }
    return status == WOULD_BLOCK;
}

// ---------------------------------------------------------------------------------------------------
// Output side.

void ADecoderOutputGenerator::handleAnOutputBuffer(const sp<AMessage>& item) {
    int64_t timeUs = -1;
    item->findInt64("timeUs", &timeUs);
    int32_t eos = 0;
    item->findInt32("eos", &eos);

    // Drops output before the resume point. With mResumeAtUs at 1000000, a buffer at 966000 goes
    // back to the pool; one at 1000000 passes and switches the filter off. A resume point of 0
    // needs no filter. The end item passes whatever its time, so a seek beyond the last buffer can
    // still complete.
    if (mResumeAtUs > 0 && !eos) {
        if (timeUs < mResumeAtUs) {
            item->post();  // back to the decoder's pool, unqueued
            return;
        }
        mResumeAtUs = -1;
    }

    CHECK(mMode != nullptr);
    // Held to the end of the method, so the completion notices below are sent with mOutputLock
    // taken.
    Mutex::Autolock autoLock(mOutputLock);
    // Handed over with each buffer so that the mode follows a change of the audio format.
    mMode->mAudioFrameSize = mAudioFrameSize;
    if (mMode->processOutputBuffer(item, &mOutputBuffers, eos != 0) != OK) {
        return;
    }

    mOutputRequestArmed = true;
    // A watermark of 0 means no limit. Reaching it stops input, not output: with a limit of 4 the
    // fourth entry sets the flag, yet units already in the decoder still come out and are queued.
    if (mHighWatermark != 0 && mOutputBuffers.size() >= mHighWatermark) {
        mOutputQueueFull = true;
    }
    // The seek completion goes before the switch completion.
    if (mSeekPending && !mOutputBuffers.empty()) {
        mSeekPending = false;
        // Reports where output really starts. For a seek to 1000000 whose first queued buffer is
        // at 1001000, the completion carries 1001000.
        notifySeekCompleted(frontTimeUs_l(mSeekTimeUs));
    }
    if (mOutputTypeChangePending && !mOutputBuffers.empty()) {
        mOutputTypeChangePending = false;
        notifySetOutputTypeCompleted(frontTimeUs_l(mSwitchTimeUs));
    }
}

void ADecoderOutputGenerator::handleOutputFormatChanged(const sp<AMessage>& format) {
    mOutputFormat = format;
    if (mIsAudio) {
        // The decoders write 16-bit samples only.
        int32_t channels = 0;
        // Channels stays 0 if the format does not carry the count.
        mOutputFormat->findInt32("channel-count", &channels);
        mAudioFrameSize = PcmFrameBytes(channels);
    } else if (mImageExtractor != nullptr) {
        // The converter learns the format first and then travels inside it, so the receiver of the
        // format change gets both together.
        mImageExtractor->setFormat(mOutputFormat);
        mOutputFormat->setObject("converter", mImageExtractor);
    }
    notifyFormatChanged(mOutputFormat);
}

// Call with mOutputLock held and the queue not empty, as the first entry is read unchecked. An end
// item counts as fallbackUs.
int64_t ADecoderOutputGenerator::frontTimeUs_l(int64_t fallbackUs) const {
    int64_t timeUs = fallbackUs;
    const sp<AMessage>& front = *mOutputBuffers.begin();
    if (!front->contains("eos")) {
        front->findInt64("timeUs", &timeUs);
    }
    return timeUs;
}

// ---------------------------------------------------------------------------------------------------
// Seek, flush, reset, direction switch.

void ADecoderOutputGenerator::onSeek(int64_t seekTimeUs, ravlo_frame_type frameType) {
    ALOGI("[%s] onSeek timeUs %lld us (%.2f secs), type (%d)", mName.c_str(), (long long)seekTimeUs,
          secs(seekTimeUs), frameType);
    mOutputQueueFull = false;
    mResumeAtUs = -1;

    const SeekInPlace inPlace = seekInPlace(seekTimeUs, &frameType);
    if (inPlace == kSeekContinues) {
        mSeekTimeUs = seekTimeUs;
    }
    if (inPlace != kSeekNotInPlace) {
        return;
    }
    // Input resumes on the decoder's flush completion.
    if (seekFromSync(seekTimeUs, frameType, "failed to InputReader::seekTo")) {
        mSeekTimeUs = seekTimeUs;
    }
}

void ADecoderOutputGenerator::setModeTargetTime(int64_t timeUs) {
    if (mMode != nullptr) {
        mMode->mTargetTimeUs = timeUs;
    }
}

void ADecoderOutputGenerator::onFlush() {
    {
        Mutex::Autolock autoLock(mOutputLock);
        ALOGI("[%s] onFlush, mOutputBuffers count (%zu)", mName.c_str(), mOutputBuffers.size());
    }
    if (mDecoder != nullptr && !mDecoderFlushing) {
        // A flush still under way (its completion not heard yet) covers this one: nothing has gone to the
        // decoder since. Flushing again could complete after that completion resumed input into a decoder
        // that refuses it while flushing, and the unit would be lost.
        const status_t err = mDecoder->flush();
        if (err != OK) {
            notifyError(err);
        } else {
            // Input resumes on the decoder's flush completion.
            mDecoderFlushing = true;
        }
    }
    mSlowRetry = false;
    mInputEOSQueued = false;
    if (mMode != nullptr) {
        mMode->flush();
    }
    mPendingInputBuffer.clear();

    {
        Mutex::Autolock autoLock(mOutputLock);
        mOutputStatus = OK;
        // Decoder buffers go back to the decoder; copies go nowhere.
        postBackOutputBuffers_l();
    }

    // A pending input request is stale from here on.
    ++mGeneration;
    mInputRequestPending = false;
}

// May be called repeatedly. The handler is unregistered before its looper stops, and the looper is
// dropped so that the next onInit creates a fresh one. The output queue is not touched here.
void ADecoderOutputGenerator::onReset() {
    ALOGI("[%s] onReset", mName.c_str());
    if (mDecoder != nullptr) {
        mDecoder->reset();
        if (mDecoderLooper != nullptr) {
            mDecoderLooper->unregisterHandler(mDecoder->id());
            mDecoderLooper->stop();
            mDecoderLooper.clear();
        }
        mDecoder.clear();
    }
    // No flush completion comes from a decoder that is gone.
    mDecoderFlushing = false;
}

void ADecoderOutputGenerator::onUnsupportedOutputType(int32_t /*mode*/) {
    ALOGE("[%s] Unsupported mode", mName.c_str());
}

void ADecoderOutputGenerator::onGetOutputFormat(const sp<AMessage>& msg) {
    sp<AReplyToken> replyID;
    CHECK(msg->senderAwaitsResponse(&replyID));
    // The stored format is itself the reply. Until the decoder has reported a format there is
    // none, and the reply carries only an error.
    if (mOutputFormat != nullptr) {
        mOutputFormat->postReply(replyID);
        return;
    }
    sp<AMessage> response = new AMessage;
    response->setInt32("err", UNKNOWN_ERROR);
    response->postReply(replyID);
}

}  // namespace android
