// Feeds a MediaCodec from an input reader and queues what it decodes, all driven by messages on
// one looper. Input callbacks hand over buffer indices, which are filled with access units. Output
// callbacks wrap each decoded buffer in a kWhatRenderBuffer item, which mMode places in
// mOutputBuffers under mOutputLock; the same item, posted back, renders or releases the codec
// buffer. A flush raises mGeneration, so older items are dropped on arrival, and codec callbacks
// are ignored until kWhatStartCodec. Audio units in very fast regions skip the codec and return as
// silence, kept in order by counting units in and out.
#define LOG_TAG "MediaCodecOutputGenerator"

#include "outputgenerator/MediaCodecOutputGenerator.h"

#include <algorithm>
#include <cstring>

#include <foundation/ABuffer.h>
#include <foundation/ADebug.h>
#include <log/log.h>

#include "inputreader/InputReader.h"
#include "ravlo/ARegionInfo.h"
#include "ravlo/RavloErrors.h"

namespace android {

namespace {

constexpr int32_t kFlagEndOfStream = MediaCodec::BUFFER_FLAG_EOS;
constexpr int32_t kFlagReleaseUnshown = 0x2000;  // vendor output flag: release without showing
constexpr int64_t kInputRetryDelayUs = 10000;
constexpr int64_t kMuteMarginUs = 20000;  // normal-speed audio this close to a super-slow region is muted

double secs(int64_t us) {
    return us / 1E6;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Forward ordering.

MediaCodecOutputGenerator::Mode::Mode(const sp<AMessage>& renderMessage) : mRenderMessage(renderMessage) {}

// Merely stored here: the forward ordering below does not consult the target.
void MediaCodecOutputGenerator::Mode::setTargetTime(int64_t timeUs) {
    mTargetTimeUs = timeUs;
}

// Keeps the queue in rising time. With 100, 200 and 300 queued, a late 200 passes the first two
// and stops at 300, giving 100, 200, 200, 300. The end item goes to the back whatever its time,
// since an empty end buffer may carry time 0 and would otherwise sort to the front. The caller
// holds mOutputLock.
status_t MediaCodecOutputGenerator::Mode::processOutputBuffer(const sp<AMessage>& item,
                                                              List<sp<AMessage>>* queue, bool eos) {
    int64_t timeUs = 0;
    item->findInt64("timeUs", &timeUs);

    if (mLatestTimeUs != -1 && mLatestTimeUs > timeUs && !eos) {
        // An output reported out of order: before the first later one, after any equal ones.
        auto it = queue->begin();
        // When the later items have already been taken from the queue, the loop runs to the end
        // and the late item is appended.
        for (; it != queue->end(); ++it) {
            int64_t queuedUs;
            if ((*it)->findInt64("timeUs", &queuedUs) && queuedUs > timeUs) {
                break;
            }
        }
        queue->insert(it, item);
    } else {
        queue->push_back(item);
    }
    // The maximum, so that a late item does not lower the mark: after 300 then 200 it stays 300,
    // and a following 250 still takes the sorted path.
    mLatestTimeUs = std::max(mLatestTimeUs, timeUs);
    return OK;
}

// Back to "nothing seen yet", so the first output after a flush is appended whatever its time. The
// queue itself is emptied by onFlush.
status_t MediaCodecOutputGenerator::Mode::flush() {
    mLatestTimeUs = -1;
    return OK;
}

// ---------------------------------------------------------------------------------------------------

MediaCodecOutputGenerator::MediaCodecOutputGenerator(const sp<InputReader>& reader, const sp<AMessage>& format,
                                                     const sp<ARegionInfo>& regionInfo)
    : DecodingOutputGenerator(reader, LOG_TAG), mInputFormat(format), mRegionInfo(regionInfo) {
    // Converts the delay from samples to microseconds: 1105 samples at 44100 Hz give 25056 us. The
    // widening comes before the multiplication because 2148 samples times 1000000 already exceeds
    // 32 bits. If either key is absent or not positive, mEncoderDelayUs keeps its initial value.
    int32_t delay = 0, rate = 0;
    if (format != nullptr && format->findInt32("encoder-delay", &delay) && format->findInt32("sample-rate", &rate) &&
        delay > 0 && rate > 0) {
        mEncoderDelayUs = static_cast<int64_t>(delay) * 1000000 / rate;
    }
}

// The codec is released first, while its looper and the buffer tables are still referenced.
MediaCodecOutputGenerator::~MediaCodecOutputGenerator() {
    ALOGI("[%s] ~MediaCodecOutputGenerator", mName.c_str());
    if (mCodec != nullptr) {
        mCodec->release();
    }
    releaseAndResetBuffers();
    mRegionInfo.clear();
    mPendingInputMessages.clear();
    mInputCodecBuffers.clear();
    mInputBufferOwned.clear();
    mAvailableInputIndices.clear();
    mInputFormat.clear();
    mOutputFormat.clear();
    mCodecLooper.clear();
    mMode.clear();
    mCodec.clear();
}

// OK means that the request was posted, not that the switch has happened; its completion is
// reported later through notifySetOutputTypeCompleted.
status_t MediaCodecOutputGenerator::setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs,
                                                           bool immediateNotify) {
    ALOGI("[%s] setOutputGeneratorType mode (%d), lastRenderTime %lld us (%.2f secs), immediateNotify (%d)",
          mName.c_str(), mode, (long long)lastRenderTimeUs, secs(lastRenderTimeUs), immediateNotify);
    postSetOutputType(mode, lastRenderTimeUs, immediateNotify);
    return OK;
}

// Blocks until onGetOutputFormat replies on the looper, so a call from the looper thread itself
// would wait for its own reply. *format is left untouched when no format comes back.
status_t MediaCodecOutputGenerator::getOutputFormat(sp<AMessage>* format) {
    sp<AMessage> response;
    status_t err = PostAndAwaitResponse(new AMessage(kWhatGetOutputFormat, this), &response);
    if (err == OK) {
        sp<AMessage> outputFormat;
        if (response->findMessage("outputformat", &outputFormat)) {
            *format = outputFormat;
        }
    }
    return err;
}

void MediaCodecOutputGenerator::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatRenderBuffer: {
            int32_t generation;
            CHECK(msg->findInt32("generation", &generation));
            // Buffer indices are reused after a flush: index 3 of an older generation may by now
            // name a buffer that the codec has filled again, and releasing it would lose that
            // output.
            if (generation == mGeneration) {
                onRenderBuffer(msg);
            }
            break;
        }

        case kWhatCodecNotify:
            onCodecNotify(msg);
            break;

        case kWhatEmptyAudioBuffer: {
            int64_t timeUs;
            CHECK(msg->findInt64("timeUs", &timeUs));
            int32_t eos;
            CHECK(msg->findInt32("eos", &eos));
            // The speed sets the length of the silence: 4096 / 16 makes 256 bytes for a region
            // played at 16 times.
            float speed;
            CHECK(msg->findFloat("speed", &speed));
            int32_t generation;
            CHECK(msg->findInt32("generation", &generation));
            int64_t after;
            // The number of units that must have come out of the codec before this silence may
            // follow them.
            CHECK(msg->findInt64("after", &after));
            // A request from before a flush would put stale silence into the new output.
            if (generation != mGeneration || mCodecPaused) {
                break;
            }
            // The codec may still hold units read before this one: their audio goes first.
            mHeldSilences.push_back(
                    {static_cast<size_t>(4096.0f / speed), timeUs, eos ? kFlagEndOfStream : 0u, after});
            // With -1 as the time, no later output pushes the silence out; the unit count decides.
            // If nothing is outstanding in the codec, it is queued right here.
            releaseHeldSilences(-1, false);
            break;
        }

        case kWhatStartCodec:
            onStartCodec();
            break;

        case kWhatRequestInputBuffers:
            // Cleared before the call, which may post the next retry. Left set, it would make
            // onRequestInputBuffers return at once and feeding would stall.
            mInputRequestPending = false;
            onRequestInputBuffers();
            break;

        default:
            DecodingOutputGenerator::onMessageReceived(msg);
            break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Codec control.

status_t MediaCodecOutputGenerator::onInit(bool /*softwareCodec*/) {
    return OK;
}

// Opens the gate for codec callbacks and starts the reader, but not the codec. After a flush the
// codec's own start still comes from onStartCodec, which is why mCodecFlushed is left alone here.
void MediaCodecOutputGenerator::onStart() {
    if (mCodec == nullptr) {
        ALOGE("MediaCodec is null");
        notifyError(UNKNOWN_ERROR);
        return;
    }
    mCodecPaused = false;
    mInputReader->start();
}

// Closes the gate in onCodecNotify; neither the codec nor the reader is stopped here.
void MediaCodecOutputGenerator::onPause() {
    if (!mCodecPaused) {
        mCodecPaused = true;
    }
}

// Posted, not called, so the start runs in a later looper turn, once the seek or switch that asked
// for it has finished setting its state.
void MediaCodecOutputGenerator::startCodec() {
    (new AMessage(kWhatStartCodec, this))->post();
}

// With both flags clear the codec is already running, so a second start message does nothing: two
// posts in a row start the codec once.
void MediaCodecOutputGenerator::onStartCodec() {
    // A start that came between the flush and this restart cleared mCodecPaused but did not start the
    // codec: the flush still owes the codec its start.
    if (!mCodecPaused && !mCodecFlushed) {
        return;
    }
    mCodecPaused = false;
    mCodecFlushed = false;
    if (mCodec != nullptr) {
        // In asynchronous mode a flushed MediaCodec hands out no buffers until start() is called,
        // so without this a seek would wait for output that does not come.
        status_t err = mCodec->start();
        if (err != OK) {
            ALOGE("[%s] failed to start the codec (err=%d)", mName.c_str(), err);
            notifyError(err);
        }
    }
    signalResume();
}

// A message with "enableBoost" is used up by the booster call: its other keys do not reach
// setParameters. A missing speed or rate counts as 1.0.
void MediaCodecOutputGenerator::onSetParameters(const sp<AMessage>& params) {
    if (mCodec == nullptr) {
        ALOGW("[%s] onSetParameters called before codec is created.", mName.c_str());
        return;
    }
    int32_t enableBoost;
    if (params->findInt32("enableBoost", &enableBoost)) {
        float speed = 1.0f, rate = 1.0f;
        params->findFloat("speed", &speed);
        params->findFloat("rate", &rate);
        mCodec->setBoosterMode(enableBoost, speed, rate);
        return;
    }
    mCodec->setParameters(params);
}

// This default accepts the switch but leaves mMode and mOutputGeneratorType as they are; an
// override has to change them for a new order to take effect.
status_t MediaCodecOutputGenerator::onSetOutputGeneratorType(ravlo_mode_type /*mode*/, int64_t /*timeUs*/) {
    return OK;
}

// Called with mOutputFormat already replaced and before the listener is notified, so an override
// can work on the new format first.
status_t MediaCodecOutputGenerator::onOutputFormatChanged() {
    return OK;
}

// Hook that onFlush calls before the queued items are posted back and before the codec is flushed.
status_t MediaCodecOutputGenerator::signalFlush() {
    return OK;
}

// Hook at the end of onStartCodec, after the codec's start.
status_t MediaCodecOutputGenerator::signalResume() {
    return OK;
}

// Answering true takes the item over: handleAnOutputBuffer then does not queue it. This default
// leaves each item to the queue.
bool MediaCodecOutputGenerator::handleAGraphicBuffer(sp<AMessage>& /*item*/, sp<MediaCodecBuffer>& /*buffer*/) {
    return false;
}

void MediaCodecOutputGenerator::onCodecNotify(const sp<AMessage>& msg) {
    int32_t cbID;
    CHECK(msg->findInt32("callbackID", &cbID));
    // Callbacks still under way when a flush happens name indices that the flush took back, so
    // they are dropped. A format change holds no index and must get through: beforeResumePoint
    // reads the channel count and sample rate from mOutputFormat.
    if (mCodecPaused && cbID != MediaCodec::CB_OUTPUT_FORMAT_CHANGED) {
        return;
    }

    switch (cbID) {
        case MediaCodec::CB_INPUT_AVAILABLE: {
            int32_t index;
            CHECK(msg->findInt32("index", &index));
            handleAnInputBuffer(index);
            break;
        }

        case MediaCodec::CB_OUTPUT_AVAILABLE: {
            int32_t index;
            size_t offset, size;
            int64_t timeUs;
            int32_t flags;
            CHECK(msg->findInt32("index", &index));
            CHECK(msg->findSize("offset", &offset));
            CHECK(msg->findSize("size", &size));
            CHECK(msg->findInt64("timeUs", &timeUs));
            CHECK(msg->findInt32("flags", &flags));
            sp<RefBase> obj;
            sp<GraphicBuffer> graphicBuffer;
            if (msg->findObject("graphic-buffer", &obj)) {
                graphicBuffer = static_cast<GraphicBuffer*>(obj.get());
            }
            if (!mIsAudio) {
                handleAnOutputBuffer(index, offset, size, timeUs, flags, graphicBuffer);
                break;
            }
            // Audio comes out in time order: held silence of earlier times goes first.
            const bool eos = (flags & kFlagEndOfStream) != 0;
            releaseHeldSilences(timeUs, eos);
            // Counted between the two releases so that a silence follows the exact unit it waits
            // for. With 4 units out and a silence waiting for 5, this output raises the count to 5
            // and is queued, and then the silence goes.
            ++mUnitsOut;
            handleAnOutputBuffer(index, offset, size, timeUs, flags, graphicBuffer);
            releaseHeldSilences(-1, false);
            break;
        }

        case MediaCodec::CB_ERROR: {
            int32_t err;
            CHECK(msg->findInt32("err", &err));
            notifyError(err);
            break;
        }

        case MediaCodec::CB_OUTPUT_FORMAT_CHANGED: {
            sp<AMessage> format;
            CHECK(msg->findMessage("format", &format));
            mOutputFormat = format;
            onOutputFormatChanged();
            notifyFormatChanged(mOutputFormat);
            break;
        }

        default:
            break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Input side.

bool MediaCodecOutputGenerator::handleAnInputBuffer(size_t index) {
    // False means that the index was not taken, either because there is no codec or because it has
    // no buffer for the index.
    if (mCodec == nullptr) {
        return false;
    }
    sp<MediaCodecBuffer> buffer;
    mCodec->getInputBuffer(index, &buffer);
    if (buffer == nullptr) {
        ALOGW("[%s] handleAnInputBuffer - buffer is null ", mName.c_str());
        return false;
    }

    // Indices may arrive in any order: if 5 comes first, both tables grow to 6 entries, with 0 to
    // 4 null and not owned.
    if (index >= mInputCodecBuffers.size()) {
        mInputCodecBuffers.resize(index + 1);
        mInputBufferOwned.resize(index + 1, false);
    }
    mInputCodecBuffers[index] = buffer;
    mInputBufferOwned[index] = true;

    // Messages already waiting go in before anything new is read, so units reach the codec in the
    // order the reader gave them. A false answer leaves the message at the head for the next
    // round.
    while (!mPendingInputMessages.empty()) {
        if (!onInputBufferFetched(*mPendingInputMessages.begin())) {
            break;
        }
        mPendingInputMessages.erase(mPendingInputMessages.begin());
    }

    // A waiting message may just have queued this very index. The codec then owns it again, and
    // offering it would fill a buffer that is no longer ours.
    if (mInputBufferOwned[index]) {
        offerInputIndex(index);
        onRequestInputBuffers();
    }
    return true;
}

void MediaCodecOutputGenerator::offerInputIndex(size_t index) {
    // Each held index waits at most once.
    if (std::find(mAvailableInputIndices.begin(), mAvailableInputIndices.end(), index) ==
        mAvailableInputIndices.end()) {
        mAvailableInputIndices.push_back(index);
    }
}

// Feeds until indices, data or stream run out. When the reader has nothing yet, a retry is posted
// 10 ms ahead, and mInputRequestPending keeps further calls from stacking more retries. While the
// output queue is full nothing is read.
void MediaCodecOutputGenerator::onRequestInputBuffers() {
    if (mInputRequestPending || mOutputQueueFull) {
        return;
    }
    if (doRequestInputBuffers()) {
        mInputRequestPending = true;
        (new AMessage(kWhatRequestInputBuffers, this))->post(kInputRetryDelayUs);
    }
}

// True asks the caller for a retry because the reader would block. False means no retry is useful:
// no index is left, or the stream has ended.
bool MediaCodecOutputGenerator::doRequestInputBuffers() {
    // Nothing more goes in once the end of stream was queued, until a flush.
    while (!mAvailableInputIndices.empty() && !mInputEOSQueued) {
        // The index is only looked at here and is removed once a unit or an end has been fetched
        // for it, so after WOULD_BLOCK or a skipped unit it is still first in line.
        const size_t index = mAvailableInputIndices.front();
        sp<AMessage> msg = new AMessage;
        msg->setSize("buffer-ix", index);

        const status_t err = fetchInputData(msg);
        if (err == INFO_INPUT_SKIPPED) {
            continue;  // replaced by silence; the index serves the next access unit
        }
        if (err == WOULD_BLOCK) {
            return true;
        }

        mAvailableInputIndices.erase(mAvailableInputIndices.begin());
        if (err != OK && err != ERROR_END_OF_STREAM) {
            // A read error ends the stream like its end, and is reported once the end is queued.
            msg->setInt32("err", err);
        }
        // Fed directly, this unit would overtake those still waiting in mPendingInputMessages.
        if (!mPendingInputMessages.empty() || !onInputBufferFetched(msg)) {
            mPendingInputMessages.push_back(msg);
        }
        // Returning here also covers an end that still waits among the pending messages:
        // mInputEOSQueued is not set yet, and the loop would read on past the end.
        if (err != OK) {
            return false;
        }
    }
    return false;
}

// Reads one access unit. It either puts it into msg as "buffer" or, in a fast region, posts a
// request for silence in its place and returns INFO_INPUT_SKIPPED. Reader errors are passed
// through, with msg left without a buffer.
status_t MediaCodecOutputGenerator::fetchInputData(const sp<AMessage>& msg) {
    if (mInputReader == nullptr) {
        return INVALID_OPERATION;
    }
    sp<ABuffer> accessUnit;
    status_t err = mInputReader->getInputBuffer(&accessUnit);
    if (err != OK) {
        return err;
    }

    if (mIsAudio && mRegionInfo != nullptr && mRegionInfo->size() > 0) {
        const size_t count = mRegionInfo->size();
        int64_t unitUs = 0;
        accessUnit->meta()->findInt64("timeUs", &unitUs);
        // Where the unit's sound is heard, the time decoded output carries: regions and silences are
        // on that timeline.
        const int64_t timeUs = unitUs - mEncoderDelayUs;

        // Zero serves as "not read yet"; the type of the first region then counts for all of them.
        if (mRegionPlayType == 0) {
            mRegionPlayType = mRegionInfo->getRegionPlayType(0);
        }
        // The first unit after a seek looks for the first region that is not over yet. With
        // regions at 1-2 s and 4-5 s, a unit at 3 s is past the first and before the second, so
        // index 1 is tracked. An index equal to count means that no region lies ahead. The regions
        // have to be in rising order for this.
        if (mRegionIndex == kRegionNotSearched) {
            mRegionIndex = count;
            for (size_t i = 0; i < count; ++i) {
                if (timeUs < mRegionInfo->getRegionStartTimeUs(i) || timeUs <= mRegionInfo->getRegionEndTimeUs(i)) {
                    mRegionIndex = i;
                    mRegionStartUs = mRegionInfo->getRegionStartTimeUs(i);
                    mRegionEndUs = mRegionInfo->getRegionEndTimeUs(i);
                    break;
                }
            }
        }

        if (mRegionIndex != count && timeUs >= mRegionStartUs) {
            if (timeUs <= mRegionEndUs) {
                const float speed = mRegionInfo->getRegionSpeed(mRegionIndex);
                // Both conditions are needed: at 8 times, or with another play type, the unit is
                // decoded like the rest.
                if (speed >= 16.0f && mRegionPlayType == ARegionInfo::kSpeedPlayFast) {
                    int32_t eos = 0;
                    accessUnit->meta()->findInt32("eos", &eos);
                    sp<AMessage> silence = new AMessage(kWhatEmptyAudioBuffer, this);
                    silence->setInt64("timeUs", timeUs);
                    silence->setInt32("eos", eos);
                    silence->setFloat("speed", speed);
                    silence->setInt32("generation", mGeneration);
                    // The units ahead of this one: with 10 queued in the codec and 2 still
                    // pending, the silence waits until 12 have come out.
                    silence->setInt64("after", mUnitsQueued + static_cast<int64_t>(mPendingInputMessages.size()));
                    silence->post();
                    return INFO_INPUT_SKIPPED;
                }
            } else {
                // The tracked region is over: this unit is fed normally, the next one meets the next region.
                ++mRegionIndex;
                // Past the last region the index stays at count, and the region test above is
                // skipped until a seek starts a new search.
                if (mRegionIndex < count) {
                    mRegionStartUs = mRegionInfo->getRegionStartTimeUs(mRegionIndex);
                    mRegionEndUs = mRegionInfo->getRegionEndTimeUs(mRegionIndex);
                } else {
                    mRegionStartUs = mRegionEndUs = -1;
                }
            }
        }
    }

    msg->setBuffer("buffer", accessUnit);
    return OK;
}

// Queues what one message carries, a unit or the end of the stream, into the buffer it names. The
// index must have been recorded by handleAnInputBuffer, or the check aborts. Each path returns
// true, even after a dropped unit or a codec error, so the message is not tried again.
bool MediaCodecOutputGenerator::onInputBufferFetched(const sp<AMessage>& msg) {
    size_t bufferIx;
    CHECK(msg->findSize("buffer-ix", &bufferIx));
    CHECK_LT(bufferIx, mInputCodecBuffers.size());
    sp<MediaCodecBuffer> codecBuffer = mInputCodecBuffers[bufferIx];

    sp<ABuffer> buffer;
    const bool hasBuffer = msg->findBuffer("buffer", &buffer);
    if (hasBuffer) {
        sp<AMessage> extra;
        int64_t resumeAtMediaTimeUs;
        if (buffer->meta()->findMessage("extra", &extra) && extra != nullptr &&
            extra->findInt64("resume-at-mediaTimeUs", &resumeAtMediaTimeUs)) {
            ALOGI("[%s] suppressing rendering until %lld us", mName.c_str(), (long long)resumeAtMediaTimeUs);
            // From here on, outputs before this time are given back unqueued; the first one that
            // reaches it clears the mark.
            mResumeAtUs = resumeAtMediaTimeUs;
        }

        int32_t csd = 0, eos = 0;
        buffer->meta()->findInt32("csd", &csd);
        buffer->meta()->findInt32("eos", &eos);
        int64_t timeUs = 0;
        // Codec configuration has no playing time and goes in with 0; for other units a missing
        // time aborts.
        if (!csd) {
            CHECK(buffer->meta()->findInt64("timeUs", &timeUs));
        }
        const uint32_t flags = eos ? kFlagEndOfStream : (csd ? MediaCodec::BUFFER_FLAG_CODECCONFIG : 0);

        if (buffer->size() > codecBuffer->capacity()) {
            // Dropped: the index stays ours and serves the next access unit.
            ALOGW("[%s] access unit of %zu bytes at %lld us exceeds the input buffer (%zu bytes), dropped",
                  mName.c_str(), buffer->size(), (long long)timeUs, codecBuffer->capacity());
            offerInputIndex(bufferIx);
            return true;
        }

        codecBuffer->setRange(0, buffer->size());
        if (buffer->size() > 0) {
            memcpy(codecBuffer->data(), buffer->data(), buffer->size());
        }
        AString errorDetail;
        status_t err = mCodec->queueInputBuffer(bufferIx, codecBuffer->offset(), codecBuffer->size(), timeUs,
                                                flags, &errorDetail);
        if (err == OK) {
            mInputBufferOwned[bufferIx] = false;
            // Configuration and empty units are left out because this count is compared with the
            // outputs: a silence placed after them would wait for output that they do not produce.
            if (!csd && buffer->size() > 0) {
                ++mUnitsQueued;
            }
            if (flags & kFlagEndOfStream) {
                // The last data unit can carry the end itself; then no empty end buffer has to
                // follow.
                mInputEOSQueued = true;
            }
        } else {
            notifyError(err);
        }
        return true;
    }

    // The end of the stream, or the read error that ended it.
    int32_t streamErr = ERROR_END_OF_STREAM;
    msg->findInt32("err", &streamErr);
    CHECK(streamErr != OK);

    codecBuffer->setRange(0, 0);
    AString errorDetail;
    // The end goes in as an empty buffer with time 0, so its output may come back with a time that
    // says nothing about its place.
    status_t err = mCodec->queueInputBuffer(bufferIx, 0, 0, 0, kFlagEndOfStream, &errorDetail);
    // Set whether or not the codec took the buffer, so feeding stops until a flush in both cases.
    mInputEOSQueued = true;
    if (err == OK) {
        mInputBufferOwned[bufferIx] = false;
        // A read error is reported in preference to a codec error from queueing the end, because
        // it is what ended the stream.
        if (streamErr != ERROR_END_OF_STREAM) {
            notifyError(streamErr);
        }
    } else if (streamErr != ERROR_END_OF_STREAM) {
        notifyError(streamErr);
    } else {
        notifyError(err);
    }
    return true;
}

// Forgets the indices, counts and resume point of one codec run, after the codec was flushed or
// released. The buffer table keeps its size, with each entry marked not owned.
// mInputRequestPending stays, since a retry already posted still arrives and clears it. Because
// mResumeAtUs is reset, a seek has to set its resume point after the flush, not before.
void MediaCodecOutputGenerator::releaseAndResetBuffers() {
    mInputBufferOwned.assign(mInputCodecBuffers.size(), false);
    mPendingInputMessages.clear();
    mAvailableInputIndices.clear();
    mInputEOSQueued = false;
    mResumeAtUs = -1;
    mResumeByMiddle = false;
    mHeldSilences.clear();
    mUnitsQueued = 0;
    mUnitsOut = 0;
}

// ---------------------------------------------------------------------------------------------------
// Output side.

bool MediaCodecOutputGenerator::handleAnOutputBuffer(size_t index, size_t offset, size_t size, int64_t timeUs,
                                                     int32_t flags, const sp<GraphicBuffer>& graphicBuffer) {
    sp<MediaCodecBuffer> buffer;
    if (mCodec != nullptr) {
        mCodec->getOutputBuffer(index, &buffer);
    }
    if (buffer == nullptr) {
        ALOGW("[%s] handleAnOutputBuffer - buffer is null", mName.c_str());
        return false;
    }

    // The range comes from the callback, and the metadata is emptied first so that entries from an
    // earlier use of this buffer do not stick to the new output.
    buffer->setRange(offset, size);
    buffer->meta()->clear();
    buffer->meta()->setInt64("timeUs", timeUs);

    sp<AMessage> item = new AMessage(kWhatRenderBuffer, this);
    item->setInt64("timeUs", timeUs);
    item->setSize("buffer-ix", index);
    item->setInt32("generation", mGeneration);

    // Posted back without "render", the item makes onRenderBuffer release the buffer. An output
    // that also carries the end goes on below, because the queue has to learn that the stream is
    // over.
    if ((flags & (kFlagReleaseUnshown | kFlagEndOfStream)) == kFlagReleaseUnshown) {
        item->post();
        return true;
    }

    if (mIsAudio) {
        int64_t changeTimeUs = 0;
        const float speed = getPlaySpeed(timeUs, &changeTimeUs);
        item->setInt64("changeTimeUs", changeTimeUs);
        item->setFloat("speed", speed);

        // Zeroes normal-speed samples in place, in the codec's own buffer. For a region at 1.0-2.0
        // s, outputs timed from 0.98 to 2.02 s fall silent, both limits included; the lower limit
        // does not go below 0.
        if (mRegionInfo != nullptr && speed == 1.0f && mRegionPlayType == ARegionInfo::kSpeedPlaySuperSlow) {
            for (size_t i = 0; i < (size_t)mRegionInfo->size(); ++i) {
                const int64_t lo = std::max<int64_t>(mRegionInfo->getRegionStartTimeUs(i) - kMuteMarginUs, 0);
                const int64_t hi = mRegionInfo->getRegionEndTimeUs(i) + kMuteMarginUs;
                if (lo <= timeUs && timeUs <= hi) {
                    memset(buffer->base() + offset, 0, size);
                    break;
                }
            }
        }
    }

    const bool eos = (flags & kFlagEndOfStream) != 0;
    // The end item is not tested against the resume point and leaves mResumeAtUs set. That is how
    // handleAnOutputBuffer_post sees that the stream ended short of the target.
    if (eos) {
        item->setInt32("eos", 1);
    } else if (mResumeAtUs >= 0) {
        if (beforeResumePoint(timeUs, size)) {
            item->post();
            return true;
        }
        // The first output that passes ends the suppression; later ones are queued whatever their
        // time.
        mResumeAtUs = -1;
        mResumeByMiddle = false;
    }

    if (graphicBuffer == nullptr) {
        item->setObject("buffer", buffer);
    } else {
        item->setObject("graphic-buffer", graphicBuffer);
        if (handleAGraphicBuffer(item, buffer)) {
            return true;
        }
    }

    handleAnOutputBuffer_post(item, eos);
    return true;
}

// Normally compares the start of the output with the target; with mResumeByMiddle it compares the
// middle. 4096 bytes of 16-bit stereo are 1024 frames, 21333 us at 48000 Hz, so half is 10666. For
// a target of 100000, an output at 80000 has its middle at 90666 and is dropped, while one at
// 90000 reaches 100666 and is kept. Without a known format the half is 0 and the start decides.
bool MediaCodecOutputGenerator::beforeResumePoint(int64_t timeUs, size_t size) const {
    if (!mResumeByMiddle) {
        return timeUs < mResumeAtUs;
    }
    int32_t channels = 0, rate = 0;
    int64_t halfUs = 0;
    if (mOutputFormat != nullptr && mOutputFormat->findInt32("channel-count", &channels) &&
        mOutputFormat->findInt32("sample-rate", &rate) && channels > 0 && rate > 0) {
        const int64_t frames = static_cast<int64_t>(size / (sizeof(int16_t) * static_cast<size_t>(channels)));
        halfUs = frames * 1000000 / rate / 2;
    }
    return timeUs + halfUs < mResumeAtUs;
}

// Returns the speed at a time and, in *changeTimeUs, when that speed began. With regions at 1-2 s
// and 4-5 s, 4.5 s gives the second region's speed from 4 s, 3 s gives 1.0 from 2 s, and 0.5 s
// gives 1.0 from 0. Region ends are inclusive, and region 0 has to be the earliest.
float MediaCodecOutputGenerator::getPlaySpeed(int64_t timeUs, int64_t* changeTimeUs) const {
    *changeTimeUs = 0;
    if (mRegionInfo == nullptr || mRegionInfo->size() <= 0) {
        return 1.0f;
    }
    const size_t count = mRegionInfo->size();
    if (timeUs < mRegionInfo->getRegionStartTimeUs(0)) {
        return 1.0f;
    }
    for (size_t i = 0; i < count; ++i) {
        const int64_t startUs = mRegionInfo->getRegionStartTimeUs(i);
        if (startUs <= timeUs && timeUs <= mRegionInfo->getRegionEndTimeUs(i)) {
            *changeTimeUs = startUs;
            return mRegionInfo->getRegionSpeed(i);
        }
    }
    // Between or after regions, normal speed began at the latest end already passed, so all ends
    // are compared.
    for (size_t i = 0; i < count; ++i) {
        const int64_t endUs = mRegionInfo->getRegionEndTimeUs(i);
        if (endUs < timeUs) {
            *changeTimeUs = std::max(*changeTimeUs, endUs);
        }
    }
    return 1.0f;
}

// Queues held silences from the front and stops at the first that must wait, so they keep their
// order. A silence at 500000 us waiting for 12 units, with 11 out, stays held for an output at
// 480000 but goes ahead of one at 600000, or once the twelfth is counted.
void MediaCodecOutputGenerator::releaseHeldSilences(int64_t beforeUs, bool endOfStream) {
    while (!mHeldSilences.empty()) {
        // A copy, since the entry is erased before its values are used.
        const HeldSilence s = mHeldSilences.front();
        // A unit the decoder dropped never comes out: a later output or the end lets the silence go.
        if (!endOfStream && s.timeUs >= beforeUs && s.after > mUnitsOut) {
            return;
        }
        mHeldSilences.erase(mHeldSilences.begin());
        handleAnEmptyAudioBuffer(s.size, s.timeUs, s.flags);
    }
}

// The zeroed memory belongs to the item, not to the codec. "empty" tells onRenderBuffer so, and
// the buffer-ix of 0 is not used to release anything.
void MediaCodecOutputGenerator::handleAnEmptyAudioBuffer(size_t size, int64_t timeUs, uint32_t flags) {
    sp<AMessage> item = new AMessage(kWhatRenderBuffer, this);
    item->setInt64("timeUs", timeUs);
    item->setSize("buffer-ix", 0);
    item->setInt32("empty", 1);
    item->setInt32("generation", mGeneration);

    const bool eos = (flags & kFlagEndOfStream) != 0;
    if (eos) {
        item->setInt32("eos", 1);
    } else if (mResumeAtUs >= 0) {
        // Silence obeys the same resume point as decoded sound; otherwise it could complete a seek
        // before its target.
        if (beforeResumePoint(timeUs, size)) {
            item->post();
            return;
        }
        mResumeAtUs = -1;
        mResumeByMiddle = false;
    }

    // Its length was already divided by the region's speed, so the item is marked 1.0 and not with
    // that speed.
    item->setFloat("speed", 1.0f);
    sp<MediaCodecBuffer> buffer = new MediaCodecBuffer(nullptr, new ABuffer(size));
    memset(buffer->base(), 0, size);
    buffer->setRange(0, size);
    item->setObject("buffer", buffer);

    handleAnOutputBuffer_post(item, eos);
}

// Queues one item and then settles what waited for it, all under mOutputLock. If the ordering
// answers anything but OK, the watermark and the pending seek and switch stay as they are.
void MediaCodecOutputGenerator::handleAnOutputBuffer_post(const sp<AMessage>& item, bool eos) {
    CHECK(mMode != nullptr);
    Mutex::Autolock autoLock(mOutputLock);
    if (mMode->processOutputBuffer(item, &mOutputBuffers, eos) != OK) {
        return;
    }

    mOutputRequestArmed = true;
    // A high watermark of 0 means no limit. Once full, onRequestInputBuffers stops reading, though
    // outputs already in the codec are still queued.
    if (mHighWatermark != 0 && mOutputBuffers.size() >= mHighWatermark) {
        mOutputQueueFull = true;
    }

    int64_t frontTimeUs = 0;
    // Completion reports the front of the queue, not the item just added, because the ordering
    // decides which one is handed out first. If the queue is still empty, both stay pending.
    const bool hasFront = !mOutputBuffers.empty();
    if (hasFront) {
        (*mOutputBuffers.begin())->findInt64("timeUs", &frontTimeUs);
    }

    // The switch is reported before the seek when one item completes both.
    if (mOutputTypeChangePending && hasFront) {
        mOutputTypeChangePending = false;
        notifySetOutputTypeCompleted(frontTimeUs);
    }

    if (mSeekPending) {
        if (eos && mResumeAtUs >= 0) {
            // The stream ended before the target was reached.
            mSeekPending = false;
            // The target itself is reported: for an exact seek to 5 s in a stream ending at 4.8 s,
            // the seek completes at 5 s, whatever time the end item carries.
            notifySeekCompleted(mResumeAtUs);
            mResumeAtUs = -1;
        } else if (hasFront) {
            mSeekPending = false;
            notifySeekCompleted(frontTimeUs);
        }
    }
}

// The last step of a codec buffer's trip. An item comes back with "render" and "timestampNs" to be
// shown at that time, or without them to be released unshown. Each item must come back, or the
// codec runs short of output buffers.
void MediaCodecOutputGenerator::onRenderBuffer(const sp<AMessage>& msg) {
    if (mCodec == nullptr) {
        ALOGE("onRenderBuffer - codec is null");
        notifyError(UNKNOWN_ERROR);
        return;
    }

    if (msg->contains("empty")) {
        return;  // a silent buffer owns no codec buffer
    }

    size_t bufferIx;
    CHECK(msg->findSize("buffer-ix", &bufferIx));

    status_t err;
    int32_t render;
    if (msg->findInt32("render", &render) && render != 0) {
        int64_t timestampNs;
        if (msg->findInt64("timestampNs", &timestampNs)) {
            err = mCodec->renderOutputBufferAndRelease(bufferIx, timestampNs);
        } else {
            ALOGW("[%s] buffer %zu posted back to render without a timestamp, released", mName.c_str(), bufferIx);
            err = mCodec->releaseOutputBuffer(bufferIx);
        }
    } else {
        err = mCodec->releaseOutputBuffer(bufferIx);
    }

    if (err != OK) {
        ALOGE("failed to release output buffer for %s (err=%d)", mName.c_str(), err);
        notifyError(err);
    }
}

// ---------------------------------------------------------------------------------------------------
// Seek, flush, reset, direction switch.

void MediaCodecOutputGenerator::onSeek(int64_t seekTimeUs, ravlo_frame_type frameType) {
    ALOGI("[%s] onSeek timeUs %lld us (%.2f secs), frameType : %d", mName.c_str(), (long long)seekTimeUs,
          secs(seekTimeUs), frameType);

    // A new seek replaces a pending one, which is then not reported separately. The full mark is
    // lifted so that feeding can resume.
    mSeekPending = false;
    mSeekTargetUs = seekTimeUs;
    mOutputQueueFull = false;
    // The tracked region moves forward only, so after a jump it has to be searched for again from
    // the next unit read.
    mRegionIndex = kRegionNotSearched;
    mRegionStartUs = mRegionEndUs = -1;

    if (mCodec == nullptr) {
        // No codec (a video generator whose surface was taken away): nothing decodes until a surface
        // brings one, so the seek lands on its target at once.
        notifySeekCompleted(seekTimeUs);
        return;
    }

    // A seek served in place has not flushed the codec, so it needs no restart. frameType goes in
    // by address because seekInPlace may turn it into an exact seek, which the code below then has
    // to honour.
    if (seekInPlace(seekTimeUs, &frameType) != kSeekNotInPlace) {
        return;
    }
    if (!seekFromSync(seekTimeUs, frameType, "onSeek - seek Fail")) {
        return;
    }
    // Must follow seekFromSync, whose flush resets the resume point. Backward seeks are left out
    // because readerSeekTimeUs has already shifted their read position.
    if (frameType != RAVLO_FRAME_EXACT && mOutputGeneratorType != RAVLO_MODE_BACKWARD && isSoundSeek(seekTimeUs)) {
        // Reading from the target itself starts the encoder delay early: that decoded lead-in is dropped
        // up to the output that begins nearest the target.
        mResumeAtUs = seekTimeUs;
        mResumeByMiddle = true;
    }
    startCodec();
}

// True for audio with a known encoder delay, a target of 0 or later and a reader that can seek to
// unit times.
bool MediaCodecOutputGenerator::isSoundSeek(int64_t seekTimeUs) const {
    return mIsAudio && mEncoderDelayUs > 0 && seekTimeUs >= 0 && mInputReader->seeksToUnitTimes();
}

// With a delay of 25056 us, a backward seek to 1000000 reads from 1025056, while a forward one
// reads from 1000000.
int64_t MediaCodecOutputGenerator::readerSeekTimeUs(int64_t seekTimeUs) {
    // Sound cut by an encoder delay: backward, the reader's chunks end where the sound ends (its units
    // lie the delay later).
    const bool backward = mOutputGeneratorType == RAVLO_MODE_BACKWARD;
    return backward && isSoundSeek(seekTimeUs) ? seekTimeUs + mEncoderDelayUs : seekTimeUs;
}

void MediaCodecOutputGenerator::setModeTargetTime(int64_t timeUs) {
    if (mMode != nullptr) {
        mMode->setTargetTime(timeUs);
    }
}

// The order matters: ordering state first, then queued items are posted back, then the codec is
// flushed and the generation raised, and last the input state is reset and the gate closed.
void MediaCodecOutputGenerator::onFlush() {
    ALOGI("[%s] onFlush", mName.c_str());
    if (mCodec == nullptr) {
        return;
    }

    if (mMode != nullptr) {
        mMode->flush();
    }
    signalFlush();

    {
        Mutex::Autolock autoLock(mOutputLock);
        // Their arrival finds a new generation: the codec flush below takes every buffer back.
        postBackOutputBuffers_l();
    }

    status_t err = mCodec->flush();
    // Raised within this looper turn, before the posted items can arrive. Requests for silence
    // made before the flush carry the old number too and are dropped.
    ++mGeneration;
    if (err != OK) {
        notifyError(err);
    }

    {
        Mutex::Autolock autoLock(mOutputLock);
        // An end or error recorded before the flush must not be taken for the state of the output
        // that follows.
        mOutputStatus = OK;
    }
    releaseAndResetBuffers();
    mCodecPaused = true;
    // Kept apart from mCodecPaused, which onStart may clear before the restart message arrives.
    mCodecFlushed = true;
}

// The buffer tables are emptied before releaseAndResetBuffers, which sizes the ownership table by
// them and so leaves it empty too.
void MediaCodecOutputGenerator::onReset() {
    ALOGI("[%s] onReset", mName.c_str());
    mInputCodecBuffers.clear();
    mInputBufferOwned.clear();
    mOutputFormat.clear();
    if (mCodec != nullptr) {
        mCodec->release();
        mCodec.clear();
        // Items still on their way belong to the released codec; with the old generation they
        // would reach onRenderBuffer, find no codec and raise an error.
        ++mGeneration;
    }
    mCodecLooper.clear();
    releaseAndResetBuffers();
}

void MediaCodecOutputGenerator::onUnsupportedOutputType(int32_t mode) {
    ALOGE("[%s] setOutputGeneratorType - unsupported mode (%d)", mName.c_str(), mode);
}

// Goes by the mode asked for, not by mOutputGeneratorType. A switch to backward at 2000000 us with
// a delay of 25056 restarts the reader at 2025056.
int64_t MediaCodecOutputGenerator::readerSwitchTimeUs(ravlo_mode_type mode, int64_t timeUs) {
    // Backward, the reader's chunks end where the sound does (a delay after it, in the units' times);
    // forward it reads from the time itself, the delay early, and what precedes the time is dropped.
    const bool shift = mIsAudio && mode == RAVLO_MODE_BACKWARD && timeUs >= 0 && mInputReader->seeksToUnitTimes();
    return shift ? timeUs + mEncoderDelayUs : timeUs;
}

void MediaCodecOutputGenerator::resumeAfterSwitch(int64_t timeUs) {
    if (mCodec == nullptr) {
        // No codec (a video generator whose surface was taken away): nothing decodes until a surface
        // brings one, in the ordering switched to now, so the switch completes where it stands.
        mOutputTypeChangePending = false;
        notifySetOutputTypeCompleted(timeUs);
        return;
    }
    // The switch flushed the codec, so it has to be started again. The switch stays pending until
    // handleAnOutputBuffer_post has a first item to report.
    startCodec();
}

void MediaCodecOutputGenerator::afterImmediateSwitch(int64_t firstTimeUs) {
    // The output comes from elsewhere now (a range's copies) and nothing decodes until the next seek: a
    // seek under way completes where the output starts, as the switch does.
    if (mSeekPending) {
        mSeekPending = false;
        notifySeekCompleted(firstTimeUs);
    }
}

// Replies in both cases, since the thread in getOutputFormat is blocked until an answer arrives.
// Without a format, as after onReset, the answer is an error.
void MediaCodecOutputGenerator::onGetOutputFormat(const sp<AMessage>& msg) {
    sp<AReplyToken> replyID;
    CHECK(msg->senderAwaitsResponse(&replyID));
    sp<AMessage> response = new AMessage;
    if (mOutputFormat != nullptr) {
        response->setInt32("err", OK);
        response->setMessage("outputformat", mOutputFormat);
    } else {
        response->setInt32("err", UNKNOWN_ERROR);
    }
    response->postReply(replyID);
}

}  // namespace android
