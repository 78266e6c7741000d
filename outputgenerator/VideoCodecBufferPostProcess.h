// VideoCodecBufferPostProcess: makes the CPU copies of decoded video frames for reverse play off the
// generator's looper.
//
// Runs on its own looper "postProcess" (made by prepare). Owns that looper and the output-buffer messages
// waiting for their copy (oldest first); borrows the generator's image extractor. Takes the frames the
// codec generator hands over with queueDecodedBuffer, copies them one at a time in arrival order through
// VekImageExtractor::extractNativeBufferFromGraphicBuffer, sets the copy as the item's "buffer" (left
// unset when the copy fails) and posts the item back inside a duplicate of mReply
// (kWhatNativeBufferReady {"post-processing": item}, addressed to the generator). Calls nothing else
// outside itself.
#pragma once

#include <atomic>
#include <cstdint>

#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <utils/List.h>
#include <utils/RefBase.h>

namespace android {

class VekImageExtractor;

struct VideoCodecBufferPostProcess : public AHandler {
    // Own messages; codes it does not know are ignored.
    enum {
        kWhatFlush = 0,               // sync {}                               reply {"err" 0}
        kWhatExecute = 1,             // {"generation" int32}                  copies one waiting frame
        kWhatQueueDecodedBuffer = 2,  // {"generation" int32, "buffer" message: the output-buffer item}
    };

    VideoCodecBufferPostProcess(const sp<AMessage>& reply, const sp<VekImageExtractor>& extractor);

    // --- Called on the generator's looper.

    // Makes and starts "postProcess" once; index only goes to the log.
    void prepare(size_t index);
    void execute();
    // item: the output-buffer message of one decoded frame, carrying "graphic-buffer".
    void queueDecodedBuffer(const sp<AMessage>& item);
    // Blocks until every waiting item was posted back unconverted; messages posted before are then
    // ignored. Answers the post status.
    status_t flush();

protected:
    ~VideoCodecBufferPostProcess() override;

    void onMessageReceived(const sp<AMessage>& msg) override;

private:
    void onQueueDecodedBuffer(const sp<AMessage>& item);
    void onExecute();
    void onFlush();
    status_t dequeueDecodedBuffer(sp<AMessage>* item);

    // --- Immutable after construction.
    const sp<AMessage> mReply;

    // --- Set by prepare on the generator's looper, before any message.
    sp<ALooper> mLooper;

    // --- "postProcess" looper only.
    sp<VekImageExtractor> mImageExtractor;
    List<sp<AMessage>> mDecodedBuffers;  // waiting for their copy, oldest first

    // Stamped on the generator's looper, raised on "postProcess" inside a flush the generator waits for.
    std::atomic<int32_t> mGeneration{0};

    VideoCodecBufferPostProcess(const VideoCodecBufferPostProcess&) = delete;
    VideoCodecBufferPostProcess& operator=(const VideoCodecBufferPostProcess&) = delete;
};

}  // namespace android
