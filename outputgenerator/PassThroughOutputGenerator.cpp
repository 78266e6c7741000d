#define LOG_TAG "PassThroughOutputGenerator"

#include "outputgenerator/PassThroughOutputGenerator.h"

#include <cstring>

#include <foundation/ADebug.h>
#include <log/log.h>
#include <utils/Errors.h>

#include "inputreader/InputReader.h"

namespace android {

PassThroughOutputGenerator::PassThroughOutputGenerator(const sp<InputReader>& reader,
                                                       const sp<AMessage>& /*format*/)
    : OutputGenerator(reader) {
    onReset();
}

PassThroughOutputGenerator::~PassThroughOutputGenerator() = default;

void PassThroughOutputGenerator::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatRequestInputBuffers:
            mInputRequestPending = false;
            onRequestInputBuffers();
            break;

        case kWhatBufferConsumed: {
            int32_t size;
            CHECK(msg->findInt32("size", &size));
            onBufferConsumed(size);
            break;
        }

        default:
            OutputGenerator::onMessageReceived(msg);
            break;
    }
}

status_t PassThroughOutputGenerator::onInit(bool /*softwareCodec*/) { return OK; }

void PassThroughOutputGenerator::onStart() {
    mInputReader->start();
    mPaused = false;
    onRequestInputBuffers();
}

void PassThroughOutputGenerator::onPause() { mPaused = true; }

void PassThroughOutputGenerator::onSeek(int64_t seekTimeUs, ravlo_frame_type /*type*/) {
    {
        Mutex::Autolock autoLock(mOutputLock);
        mOutputStatus = OK;
    }
    mPaused = true;
    mReachedEOS = false;
    releaseAndResetBuffers();

    // The frame type is not used: always the closest sync sample; the reader's answer is not used.
    mInputReader->seekTo(seekTimeUs, RAVLO_FRAME_CLOSEST_SYNC);

    // A seek leaves the generator fetching, also when it was paused.
    mPaused = false;
    mSeekPending = true;
    onRequestInputBuffers();
}

void PassThroughOutputGenerator::onReset() {
    {
        Mutex::Autolock autoLock(mOutputLock);
        mOutputStatus = OK;
    }
    mPaused = false;
    mReachedEOS = false;
    mInputRequestPending = false;
    mSeekPending = false;
    releaseAndResetBuffers();
}

void PassThroughOutputGenerator::releaseAndResetBuffers() {
    mBytesInFlight = 0;
    {
        // Items still queued are dropped, not posted: they return nothing to the budget just zeroed.
        Mutex::Autolock autoLock(mOutputLock);
        mOutputBuffers.clear();
    }
    mPendingAccessUnit.clear();
    mAggregateBuffer.clear();
    mSavedError = OK;
}

void PassThroughOutputGenerator::onRequestInputBuffers() {
    if (mInputRequestPending) {
        return;
    }
    if (doRequestInputBuffers()) {
        mInputRequestPending = true;
        (new AMessage(kWhatRequestInputBuffers, this))->post(kInputRetryDelayUs);
    }
}

bool PassThroughOutputGenerator::doRequestInputBuffers() {
    status_t err = OK;
    // The budget is tested before each fetch, so it may be passed by the size of the last item.
    while (mBytesInFlight < kMaxPassThroughBytesInFlight && !mReachedEOS && !mPaused) {
        sp<AMessage> msg = new AMessage;
        err = fetchInputData(msg);
        if (err != OK) {
            break;
        }
        onInputBufferFetched(msg);
    }
    return err == WOULD_BLOCK;
}

status_t PassThroughOutputGenerator::fetchInputData(sp<AMessage>& msg) {
    for (;;) {
        sp<ABuffer> unit;
        const status_t err = dequeueAccessUnit(&unit);
        if (err == WOULD_BLOCK) {
            return err;  // an open aggregate stays open, to be continued at the next try
        }
        if (err != OK) {
            msg->setInt32("err", err);
            return OK;
        }
        sp<ABuffer> out = aggregateBuffer(unit);
        if (out != nullptr) {
            msg->setBuffer("buffer", out);
            return OK;
        }
        // The unit went into the aggregate: take the next one.
    }
}

status_t PassThroughOutputGenerator::dequeueAccessUnit(sp<ABuffer>* unit) {
    status_t err;
    if (mPendingAccessUnit != nullptr) {
        *unit = mPendingAccessUnit;
        err = mSavedError;
        mPendingAccessUnit.clear();
    } else {
        err = mInputReader->getInputBuffer(unit);
    }

    if ((err == ERROR_END_OF_STREAM || err == INFO_DISCONTINUITY) && mAggregateBuffer != nullptr) {
        // The open aggregate goes out first; the reader repeats its final status at the next fetch.
        mSavedError = err;
        mPendingAccessUnit = *unit;  // none comes with an error
        unit->clear();
        ALOGD("return aggregated buffer and save err(=%d) for later", err);
        err = OK;
    }

    if (mSeekPending && err != WOULD_BLOCK) {
        int64_t timeUs = 0;
        if (err == OK && *unit != nullptr) {
            (*unit)->meta()->findInt64("timeUs", &timeUs);
        }
        notifySeekCompleted(timeUs);
        mSeekPending = false;
    }
    return err;
}

sp<ABuffer> PassThroughOutputGenerator::aggregateBuffer(const sp<ABuffer>& unit) {
    if (unit == nullptr) {
        sp<ABuffer> out = mAggregateBuffer;
        mAggregateBuffer.clear();
        return out;
    }

    const size_t unitSize = unit->size();
    if (unitSize < kAggregateThreshold && mAggregateBuffer == nullptr) {
        mAggregateBuffer = new ABuffer(kAggregateBufferSize);
        mAggregateBuffer->setRange(0, 0);
    }
    if (mAggregateBuffer == nullptr) {
        return unit;  // a large unit with no aggregate open goes alone
    }

    const size_t filled = mAggregateBuffer->size();
    int64_t unitTimeUs = 0;
    const bool unitTimed = unit->meta()->findInt64("timeUs", &unitTimeUs);
    int64_t aggregateTimeUs = 0;
    const bool aggregateTimed = mAggregateBuffer->meta()->findInt64("timeUs", &aggregateTimeUs);

    // An aggregate carries one time, its first unit's: a timed unit never follows untimed data in it.
    if (unitSize <= kAggregateBufferSize - filled && (filled == 0 || aggregateTimed || !unitTimed)) {
        if (filled == 0 && unitTimed) {
            mAggregateBuffer->meta()->setInt64("timeUs", unitTimeUs);
        }
        memcpy(mAggregateBuffer->base() + filled, unit->data(), unitSize);
        mAggregateBuffer->setRange(0, filled + unitSize);
        return nullptr;
    }

    // The unit waits for the next fetch; the aggregate goes out now.
    mSavedError = OK;
    mPendingAccessUnit = unit;
    sp<ABuffer> out = mAggregateBuffer;
    mAggregateBuffer.clear();
    return out;
}

void PassThroughOutputGenerator::onInputBufferFetched(const sp<AMessage>& msg) {
    if (mReachedEOS) {
        return;
    }

    sp<ABuffer> buffer;
    sp<AMessage> item = new AMessage(kWhatBufferConsumed, this);
    if (msg->findBuffer("buffer", &buffer) && buffer != nullptr) {
        mBytesInFlight += buffer->size();
        item->setInt32("size", static_cast<int32_t>(buffer->size()));
        item->setBuffer("buffer", buffer);
        Mutex::Autolock autoLock(mOutputLock);
        mOutputBuffers.push_back(item);
        return;
    }

    int32_t err = ERROR_END_OF_STREAM;
    msg->findInt32("err", &err);
    item->setInt32("eos", 1);
    {
        Mutex::Autolock autoLock(mOutputLock);
        mOutputBuffers.push_back(item);
    }
    if (err != OK) {
        mReachedEOS = true;
    }
}

void PassThroughOutputGenerator::onBufferConsumed(int32_t size) {
    // An item handed out before a seek or reset zeroed the count returns nothing to the budget.
    const size_t returned = size > 0 ? static_cast<size_t>(size) : 0;
    mBytesInFlight = returned < mBytesInFlight ? mBytesInFlight - returned : 0;
    onRequestInputBuffers();
}

}  // namespace android
