/*
 * Feeds a track's samples to an asynchronous MediaCodec and records the outputs, errors, formats
 * and counters for a test to check. Codec callbacks and the test's requests both arrive as
 * messages on one looper, where they are handled one at a time with mLock held. Free input indices
 * collect in mFreeInputs until feed_l() pairs them with samples; outputs are hashed in
 * onOutput_l() and then released or held. A test calls start() first, follows progress through
 * waitFor() and snapshot(), and ends with shutdown().
 */
#include "codec/CodecClient.h"

#include <gtest/gtest.h>

#include <cstring>

#include <utils/Timers.h>

namespace android {
namespace codectest {

CodecClient::CodecClient(const Track& track, const Options& options)
    : mTrack(track), mOptions(options) {}

CodecClient::~CodecClient() = default;

status_t CodecClient::start(const sp<MediaCodec>& codec) {
    mCodec = codec;
    mLooper = new ALooper;
    mLooper->setName("CodecClient");
    mLooper->start();
    mLooper->registerHandler(this);
    // The handler must already be registered, since the codec posts its callbacks to it through
    // this message.
    status_t err = codec->setCallback(new AMessage(kWhatCallback, this));
    if (err != OK) return err;
    // Holding the lock across the codec's start makes callbacks that arrive early wait until it
    // has returned.
    Mutex::Autolock l(mLock);
    return codec->start();
}

void CodecClient::shutdown() {
    // Makes a call before start(), or a second call, do nothing.
    if (mLooper == nullptr) return;
    mLooper->unregisterHandler(id());
    mLooper->stop();
    mLooper.clear();
}

// Runs the flush on the looper thread, in turn with the callbacks, and blocks for its result.
// Calling it from that thread or with mLock held would deadlock. Feeding stays paused afterwards:
// only the restart that flushAndSeek() posts clears mPaused.
status_t CodecClient::flush() {
    sp<AMessage> response;
    const status_t err = (new AMessage(kWhatFlush, this))->postAndAwaitResponse(&response);
    if (err != OK) return err;
    int32_t result = UNKNOWN_ERROR;
    return response != nullptr && response->findInt32("err", &result) ? result : UNKNOWN_ERROR;
}

// Returns at once; the flush, the move to the sample and the restart happen later on the looper. A
// changed epoch in the state shows that the seek was carried out.
void CodecClient::flushAndSeek(size_t sample) {
    sp<AMessage> msg = new AMessage(kWhatFlushAndSeek, this);
    msg->setSize("sample", sample);
    msg->post();
}

// The limit is an absolute sample index, exclusive: 10 lets samples 0 to 9 through. While it is
// below the track's size, the end of stream is held back too.
void CodecClient::setFeedLimit(size_t limit) {
    sp<AMessage> msg = new AMessage(kWhatSetFeedLimit, this);
    msg->setSize("limit", limit);
    msg->post();
}

void CodecClient::releaseFromNowOn() { (new AMessage(kWhatReleaseAll, this))->post(); }

void CodecClient::releaseHeld(size_t count) {
    sp<AMessage> msg = new AMessage(kWhatReleaseHeld, this);
    msg->setSize("count", count);
    msg->post();
}

// The condition runs with mLock held, so it may read the state directly but must not call
// snapshot(), which takes the same lock. The deadline is fixed up front, so repeated wakeups don't
// lengthen the wait.
bool CodecClient::waitFor(const std::function<bool()>& cond, int timeoutMs) {
    Mutex::Autolock l(mLock);
    const nsecs_t deadline = systemTime() + ms2ns(timeoutMs);
    while (!cond()) {
        const nsecs_t left = deadline - systemTime();
        if (left <= 0) return false;
        mCondition.waitRelative(mLock, left);
    }
    return true;
}

CodecClient::State CodecClient::snapshot() const {
    Mutex::Autolock l(mLock);
    return mState;
}

void CodecClient::onMessageReceived(const sp<AMessage>& msg) {
    Mutex::Autolock l(mLock);
    switch (msg->what()) {
        case kWhatCallback:
            onCallback_l(msg);
            break;
        case kWhatFlush: {
            sp<AReplyToken> replyID;
            ASSERT_TRUE(msg->senderAwaitsResponse(&replyID));
            sp<AMessage> response = new AMessage;
            response->setInt32("err", flush_l());
            response->postReply(replyID);
            break;
        }
        case kWhatFlushAndSeek: {
            size_t sample = 0;
            ASSERT_TRUE(msg->findSize("sample", &sample));
            ASSERT_EQ(flush_l(), OK);
            mNextSample = sample;
            mEosQueued = false;
            mState.eosSeen = false;
            // Outputs are stamped with this number, which tells those from before the seek from
            // those after it.
            mState.epoch++;
            (new AMessage(kWhatRestart, this))->post();
            break;
        }
        // Being a separate message, the restart queues behind callbacks posted before the flush.
        // Those are still handled while paused and counted as stale; restarting in place would let
        // their outdated indices through.
        case kWhatRestart:
            mPaused = false;
            EXPECT_EQ(mCodec->start(), OK);
            break;
        case kWhatSetFeedLimit:
            ASSERT_TRUE(msg->findSize("limit", &mOptions.feedLimit));
            // Inputs may already be waiting at the old limit, and no new callback need come to get
            // them moving.
            feed_l();
            break;
        case kWhatReleaseHeld:
        case kWhatReleaseAll: {
            // For a release of everything the loop ends when the list is empty. With a count of 2
            // and 4, 7, 9 held, it releases 4 and 7, oldest first, and keeps 9.
            size_t count = SIZE_MAX;
            if (msg->what() == kWhatReleaseAll) {
                mOptions.releaseOutputs = true;
            } else {
                ASSERT_TRUE(msg->findSize("count", &count));
            }
            while (count-- > 0 && !mState.held.empty()) {
                EXPECT_EQ(mCodec->releaseOutputBuffer(mState.held.front()), OK);
                mState.held.erase(mState.held.begin());
            }
            break;
        }
        default:
            FAIL() << "unknown message";
    }
    // Wakes waitFor() to test its condition again on the updated state.
    mCondition.broadcast();
}

status_t CodecClient::flush_l() {
    const status_t err = mCodec->flush();
    if (err != OK) return err;
    mPaused = true;
    // After a flush the codec owns all its buffers again, so indices gathered earlier must not be
    // used.
    mFreeInputs.clear();
    mState.held.clear();
    return OK;
}

void CodecClient::onCallback_l(const sp<AMessage>& msg) {
    int32_t id = 0;
    ASSERT_TRUE(msg->findInt32("callbackID", &id));
    // A format change counts even while paused, because later outputs are read by it; other
    // callbacks, errors included, are only tallied.
    if (mPaused && id != MediaCodec::CB_OUTPUT_FORMAT_CHANGED) {
        mState.staleCallbacks++;
        return;
    }
    switch (id) {
        case MediaCodec::CB_INPUT_AVAILABLE: {
            int32_t index = -1;
            ASSERT_TRUE(msg->findInt32("index", &index));
            mFreeInputs.push_back(static_cast<size_t>(index));
            feed_l();
            break;
        }
        case MediaCodec::CB_OUTPUT_AVAILABLE: {
            int32_t index = -1, flags = 0;
            size_t offset = 0, size = 0;
            int64_t timeUs = 0;
            ASSERT_TRUE(msg->findInt32("index", &index));
            ASSERT_TRUE(msg->findSize("offset", &offset));
            ASSERT_TRUE(msg->findSize("size", &size));
            ASSERT_TRUE(msg->findInt64("timeUs", &timeUs));
            ASSERT_TRUE(msg->findInt32("flags", &flags));
            sp<RefBase> obj;
            sp<GraphicBuffer> graphicBuffer;
            if (msg->findObject("graphic-buffer", &obj)) graphicBuffer = static_cast<GraphicBuffer*>(obj.get());
            onOutput_l(index, offset, size, timeUs, flags, graphicBuffer);
            break;
        }
        case MediaCodec::CB_ERROR: {
            int32_t err = 0, action = 0;
            ASSERT_TRUE(msg->findInt32("err", &err));
            ASSERT_TRUE(msg->findInt32("actionCode", &action));
            mState.errors.push_back(err);
            break;
        }
        case MediaCodec::CB_OUTPUT_FORMAT_CHANGED: {
            sp<AMessage> format;
            ASSERT_TRUE(msg->findMessage("format", &format));
            mFormat = format;
            mState.formats.push_back(format);
            break;
        }
        default:
            FAIL() << "callback " << id;
    }
}

void CodecClient::onOutput_l(int32_t index, size_t offset, size_t size, int64_t timeUs, int32_t flags,
                             const sp<GraphicBuffer>& graphicBuffer) {
    Output out;
    out.index = static_cast<size_t>(index);
    out.timeUs = timeUs;
    out.flags = flags;
    out.size = size;
    out.graphicBuffer = graphicBuffer;
    out.epoch = mState.epoch;
    const bool eos = (flags & MediaCodec::BUFFER_FLAG_EOS) != 0;
    if (!eos && mFormat == nullptr) mState.outputsBeforeFormat++;
    sp<MediaCodecBuffer> buffer;
    if (mCodec->getOutputBuffer(out.index, &buffer) != OK) {
        // Taken back by a flush the test made itself.
        mState.staleCallbacks++;
        return;
    }
    if (!eos && buffer != nullptr && mFormat != nullptr) {
        if (mOptions.video) {
            int32_t width = 0, height = 0, stride = 0, sliceHeight = 0;
            EXPECT_TRUE(mFormat->findInt32("width", &width) && mFormat->findInt32("height", &height) &&
                        mFormat->findInt32("stride", &stride) && mFormat->findInt32("slice-height", &sliceHeight));
            if (graphicBuffer != nullptr) {
                EXPECT_EQ(size, 0u);
                out.md5 = md5OfGraphicBuffer(graphicBuffer, width, height);
            } else {
                // I420 holds a full luma plane and two quarter-size chroma planes: stride 320 and
                // slice height 240 need 115200 bytes.
                EXPECT_GE(size, static_cast<size_t>(stride) * sliceHeight * 3 / 2);
                out.md5 = md5OfI420Buffer(buffer->base() + offset, stride, sliceHeight, width, height);
            }
        } else {
            out.md5 = md5Hex(buffer->base() + offset, size);
            // Copied now, since the buffer may go back to the codec just below.
            out.pcm.assign(buffer->base() + offset, buffer->base() + offset + size);
        }
    }
    if (eos) mState.eosSeen = true;
    mState.outputs.push_back(out);
    if (!mOptions.releaseOutputs) {
        mState.held.push_back(out.index);
    } else if (mOptions.render) {
        // The render time is in nanoseconds: 33333 us becomes 33333000.
        EXPECT_EQ(mCodec->renderOutputBufferAndRelease(out.index, timeUs * 1000), OK);
    } else {
        EXPECT_EQ(mCodec->releaseOutputBuffer(out.index), OK);
    }
}

// Runs until the free inputs, or the samples allowed, are used up. An index leaves the list only
// once it is queued or found to be taken back.
void CodecClient::feed_l() {
    const size_t end = std::min(mOptions.feedLimit, mTrack.samples.size());
    while (!mFreeInputs.empty()) {
        const size_t index = mFreeInputs.front();
        sp<MediaCodecBuffer> buffer;
        if (mNextSample < end) {
            if (mCodec->getInputBuffer(index, &buffer) != OK) {
                // Taken back by a flush the test made itself.
                mFreeInputs.erase(mFreeInputs.begin());
                continue;
            }
            const Sample& s = mTrack.samples[mNextSample];
            // Works on a copy, so the garbage bytes never reach the track and its timestamp and
            // flags still apply.
            std::vector<uint8_t> data = s.data;
            if (mNextSample == mOptions.garbageSample) {
                data.resize(mOptions.garbageSize);
                for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
            }
            ASSERT_LE(data.size(), buffer->capacity());
            memcpy(buffer->base(), data.data(), data.size());
            const status_t err = mCodec->queueInputBuffer(index, 0, data.size(), s.timeUs, s.flags);
            if (err != OK) {
                mState.queueErrors.push_back(err);
                return;
            }
            mNextSample++;
            mState.inputsQueued++;
        } else if (mNextSample == mTrack.samples.size() && mOptions.sendEos && !mEosQueued) {
            // The end goes in an empty input of its own, once until a seek clears mEosQueued.
            ASSERT_EQ(mCodec->queueInputBuffer(index, 0, 0, 0, MediaCodec::BUFFER_FLAG_EOS), OK);
            mEosQueued = true;
        } else {
            return;
        }
        mFreeInputs.erase(mFreeInputs.begin());
    }
}

}  // namespace codectest
}  // namespace android
