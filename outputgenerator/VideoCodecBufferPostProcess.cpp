// Copies decoded frames on a separate looper, one per execute message, and sends each back inside
// a reply message. A frame goes from queueDecodedBuffer to the waiting list; onExecute takes it
// from there and posts a further execute while others wait, so a flush can get in between two
// copies. Queue and execute messages carry the generation of their posting, which a flush raises
// to void those still under way. prepare has to come first, since it supplies the looper that
// delivers the messages.
#define LOG_TAG "VideoCodecBufferPostProcess"

#include "outputgenerator/VideoCodecBufferPostProcess.h"

#include <foundation/ADebug.h>
#include <foundation/MediaCodecBuffer.h>
#include <log/log.h>
#include <vendor/VekImageExtractor.h>

#include "outputgenerator/BufferCopies.h"

namespace android {

VideoCodecBufferPostProcess::VideoCodecBufferPostProcess(const sp<AMessage>& reply,
                                                         const sp<VekImageExtractor>& extractor)
    : mReply(reply), mImageExtractor(extractor) {
    ALOGI("VideoCodecBufferPostProcess");
}

VideoCodecBufferPostProcess::~VideoCodecBufferPostProcess() {
    ALOGI("~VideoCodecBufferPostProcess");
    if (mLooper != nullptr) {
        mLooper->unregisterHandler(id());
        mLooper->stop();
        mLooper.clear();
    }
    mDecodedBuffers.clear();
    mImageExtractor.clear();
}

void VideoCodecBufferPostProcess::prepare(size_t index) {
    ALOGI("prepare index : %zu", index);
    if (mLooper != nullptr) {
        return;
    }
    mLooper = new ALooper;
    mLooper->setName("postProcess");
    mLooper->start(false, false, -16);
    // An AMessage takes its looper from its handler when it is built, so a message made before
    // this registration would have nowhere to go.
    mLooper->registerHandler(this);
}

void VideoCodecBufferPostProcess::execute() {
    sp<AMessage> msg = new AMessage(kWhatExecute, this);
    msg->setInt32("generation", mGeneration);
    msg->post();
}

void VideoCodecBufferPostProcess::queueDecodedBuffer(const sp<AMessage>& item) {
    sp<AMessage> msg = new AMessage(kWhatQueueDecodedBuffer, this);
    msg->setInt32("generation", mGeneration);
    msg->setMessage("buffer", item);
    msg->post();
}

// Not for use on "postProcess" itself: it would wait there for a reply that the same looper has to
// send.
status_t VideoCodecBufferPostProcess::flush() {
    ALOGI("flush");
    sp<AMessage> response;
    return (new AMessage(kWhatFlush, this))->postAndAwaitResponse(&response);
}

void VideoCodecBufferPostProcess::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatFlush: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            // No generation check here: the caller stays blocked until the reply, which goes out
            // after the waiting items were posted.
            onFlush();
            sp<AMessage> response = new AMessage;
            response->setInt32("err", OK);
            response->postReply(replyID);
            break;
        }

        case kWhatExecute: {
            int32_t generation;
            CHECK(msg->findInt32("generation", &generation));
            if (generation == mGeneration) {
                onExecute();
            }
            break;
        }

        case kWhatQueueDecodedBuffer: {
            int32_t generation;
            CHECK(msg->findInt32("generation", &generation));
            sp<AMessage> buffer;
            CHECK(msg->findMessage("buffer", &buffer));
            if (generation == mGeneration) {
                onQueueDecodedBuffer(buffer);
            }
            break;
        }

        default:
            break;
    }
}

void VideoCodecBufferPostProcess::onQueueDecodedBuffer(const sp<AMessage>& item) {
    mDecodedBuffers.push_back(item);
    // Frames A and B post two executes; copying A while B waits posts a third, which then finds
    // the list empty and ends there.
    execute();
}

status_t VideoCodecBufferPostProcess::dequeueDecodedBuffer(sp<AMessage>* item) {
    if (mDecodedBuffers.empty()) {
        return WOULD_BLOCK;
    }
    *item = *mDecodedBuffers.begin();
    mDecodedBuffers.erase(mDecodedBuffers.begin());
    return OK;
}

void VideoCodecBufferPostProcess::onExecute() {
    sp<AMessage> item;
    if (dequeueDecodedBuffer(&item) != OK) {
        return;
    }

    sp<MediaCodecBuffer> copy = MakeFrameCopy(mImageExtractor, item);
    // A failed copy goes back without "buffer": the generator releases its codec buffer and drops it.
    if (copy != nullptr) {
        item->setObject("buffer", copy);
    }

    // mReply is the template for all frames, so each frame gets its own duplicate to carry its
    // item.
    sp<AMessage> reply = mReply->dup();
    reply->setMessage("post-processing", item);
    reply->post();

    if (!mDecodedBuffers.empty()) {
        execute();
    }
}

void VideoCodecBufferPostProcess::onFlush() {
    // Back to the generator unconverted: their kWhatRenderBuffer code makes that its release path.
    for (const sp<AMessage>& item : mDecodedBuffers) {
        item->post();
    }
    mDecodedBuffers.clear();
    // An execute stamped 0 may still be queued; with the generation now at 1 it is ignored.
    ++mGeneration;
}

}  // namespace android
