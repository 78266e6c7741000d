// Public calls on a decoding stage become messages to its own looper, where onMessageReceived
// unpacks them and runs the subclass's on... hooks. Seek, flush and reset wait for a reply; init,
// start and pause return once posted, so their OK says nothing about the outcome. The output queue
// bypasses the messages: getOutputBuffer takes from it directly under mOutputLock and posts a
// request when it runs low. Results travel back as copies of mNotify, so init has to come before
// anything worth reporting.
#define LOG_TAG "OutputGenerator"

#include "outputgenerator/OutputGenerator.h"

#include <foundation/ADebug.h>
#include <log/log.h>

#include "inputreader/InputReader.h"

namespace android {

OutputGenerator::OutputGenerator(const sp<InputReader>& reader) : mInputReader(reader) {}

OutputGenerator::~OutputGenerator() {
    // Null when init was never called; then there is no registration and no thread to undo.
    if (mReaderLooper != nullptr) {
        if (mInputReader != nullptr) {
            mReaderLooper->unregisterHandler(mInputReader->id());
        }
        mReaderLooper->stop();
    }
    mReaderLooper.clear();
    mNotify.clear();
}

status_t OutputGenerator::init(const sp<AMessage>& notify, bool softwareCodec) {
    // Stored before kWhatInit is posted, because the handler of that message already needs it to
    // report the result.
    mNotify = notify;

    mReaderLooper = new ALooper;
    mReaderLooper->setName("Reader Looper");
    mReaderLooper->start(false, false, -16);
    if (mInputReader != nullptr) {
        // The reader gets its looper before its init runs, since a handler without a looper cannot
        // receive messages.
        mReaderLooper->registerHandler(mInputReader);
        mInputReader->init();
    }

    sp<AMessage> msg = new AMessage(kWhatInit, this);
    msg->setInt32("softwareCodec", softwareCodec ? 1 : 0);
    msg->post();
    return OK;
}

status_t OutputGenerator::start() {
    (new AMessage(kWhatStart, this))->post();
    return OK;
}

status_t OutputGenerator::pause() {
    (new AMessage(kWhatPause, this))->post();
    return OK;
}

status_t OutputGenerator::seekTo(int64_t seekTimeUs, ravlo_frame_type type) {
    sp<AMessage> msg = new AMessage(kWhatSeek, this);
    msg->setInt64("seekTimeUs", seekTimeUs);
    msg->setInt32("type", type);
    sp<AMessage> response;
    // Blocks the calling thread until the looper has answered, so a call from the generator's own
    // looper would wait for itself.
    return PostAndAwaitResponse(msg, &response);
}

status_t OutputGenerator::reset() {
    sp<AMessage> response;
    PostAndAwaitResponse(new AMessage(kWhatFlush, this), &response);
    return PostAndAwaitResponse(new AMessage(kWhatReset, this), &response);
}

status_t OutputGenerator::setParameters(const sp<AMessage>& params) {
    sp<AMessage> msg = new AMessage(kWhatSetParameters, this);
    msg->setMessage("params", params);
    msg->post();
    return OK;
}

int64_t OutputGenerator::getCurrentOutputTime() {
    return mCurrentOutputTimeUs.load(std::memory_order_relaxed);
}

status_t OutputGenerator::getOutputBuffer(sp<AMessage>* buffer) {
    // Cleared first, so a caller that gets WOULD_BLOCK or a repeated end of stream is not left
    // holding an earlier item.
    buffer->clear();

    Mutex::Autolock autoLock(mOutputLock);
    if (mOutputBuffers.empty()) {
        return mOutputStatus == OK ? WOULD_BLOCK : mOutputStatus;
    }

    *buffer = *mOutputBuffers.begin();
    int64_t timeUs;
    // An item without a time, or with a negative one, leaves the reported position where it was.
    if ((*buffer)->findInt64("timeUs", &timeUs) && timeUs >= 0) {
        mCurrentOutputTimeUs.store(timeUs, std::memory_order_relaxed);
    }
    int32_t eos;
    // The end item is returned together with ERROR_END_OF_STREAM, and the stored status then
    // answers later calls on the empty queue.
    mOutputStatus = ((*buffer)->findInt32("eos", &eos) && eos == 1) ? (status_t)ERROR_END_OF_STREAM : (status_t)OK;

    // The size still counts the item being taken, which is erased below. With a low mark of 1 the
    // request goes out on taking the last item; with 0 it never does, as the size here is at least
    // 1. Disarming keeps further takes from posting again before something new is queued.
    if (mOutputBuffers.size() <= mLowWatermark && mOutputRequestArmed) {
        mOutputRequestArmed = false;
        requestOutputBuffer();
    }

    mOutputBuffers.erase(mOutputBuffers.begin());
    return mOutputStatus;
}

status_t OutputGenerator::setPlaybackRange(bool enable, int64_t startTimeUs, int64_t endTimeUs) {
    if (!enable) {
        return INVALID_OPERATION;
    }
    sp<AMessage> msg = new AMessage(kWhatSetPlaybackRange, this);
    msg->setInt64("startTimeUs", startTimeUs);
    msg->setInt64("endTimeUs", endTimeUs);
    msg->post();
    return OK;
}

status_t OutputGenerator::setOutputGeneratorType(ravlo_mode_type /*mode*/, int64_t /*lastRenderTimeUs*/,
                                                 bool /*immediateNotify*/) {
    return INVALID_OPERATION;
}

status_t OutputGenerator::setVideoSurface(const sp<Surface>& /*surface*/) {
    return INVALID_OPERATION;
}

status_t OutputGenerator::getOutputFormat(sp<AMessage>* /*format*/) {
    return INVALID_OPERATION;
}

void OutputGenerator::requestOutputBuffer() {
    (new AMessage(kWhatRequestOutputBuffer, this))->post();
}

// static
status_t OutputGenerator::PostAndAwaitResponse(const sp<AMessage>& msg, sp<AMessage>* response) {
    status_t err = msg->postAndAwaitResponse(response);
    if (err != OK) {
        return err;
    }
    // An empty reply, as seek, flush and reset send, counts as OK, so for those the result only
    // tells whether the message got through.
    if (*response == nullptr || !(*response)->findInt32("err", &err)) {
        err = OK;
    }
    return err;
}

void OutputGenerator::onSetPlaybackRange(int64_t startUs, int64_t endUs) {
    if (mInputReader != nullptr) {
        mInputReader->setPlaybackRange(startUs, endUs);
    }
}

sp<AMessage> OutputGenerator::newNotification(int32_t what) const {
    if (mNotify == nullptr) {
        ALOGW("[%s] notification %d before init dropped", mName.c_str(), what);
        return nullptr;
    }
    // Each notification gets its own copy; writing into mNotify itself would alter messages posted
    // earlier but not yet delivered.
    sp<AMessage> notify = mNotify->dup();
    notify->setInt32("what", what);
    return notify;
}

void OutputGenerator::notifyFormatChanged(const sp<AMessage>& format) {
    sp<AMessage> notify = newNotification(kWhatFormatChanged);
    if (notify == nullptr) return;
    notify->setMessage("format", format);
    notify->post();
}

void OutputGenerator::notifySetOutputTypeCompleted(int64_t actualFirstTimeUs) {
    sp<AMessage> notify = newNotification(kWhatSetOutputTypeCompleted);
    if (notify == nullptr) return;
    notify->setInt64("actualFirstTimeUs", actualFirstTimeUs);
    notify->post();
}

void OutputGenerator::notifySeekCompleted(int64_t actualSeekTimeUs) {
    sp<AMessage> notify = newNotification(kWhatSeekCompleted);
    if (notify == nullptr) return;
    notify->setInt64("actualSeekTimeUs", actualSeekTimeUs);
    notify->post();
}

void OutputGenerator::notifyError(int32_t err) {
    ALOGE("[%s] notifyError err (%d)", mName.c_str(), err);
    // Raised even when the notification is then dropped. The counter has no lock, so this must run
    // on the generator looper.
    ++mGeneration;
    sp<AMessage> notify = newNotification(kWhatError);
    if (notify == nullptr) return;
    notify->setInt32("err", err);
    notify->post();
}

void OutputGenerator::setWatermarks(size_t low, size_t high) {
    // New marks post no request by themselves. Going from 1 to 40 with 30 items queued, the next
    // take is the one that asks for more, if a request is armed.
    Mutex::Autolock autoLock(mOutputLock);
    mLowWatermark = low;
    mHighWatermark = high;
}

void OutputGenerator::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatInit: {
            int32_t softwareCodec;
            // CHECK aborts the process when a field is missing, so whoever posts a code must fill
            // in all the fields read here.
            CHECK(msg->findInt32("softwareCodec", &softwareCodec));
            const status_t err = onInit(softwareCodec != 0);
            sp<AMessage> notify = newNotification(kWhatInitCompleted);
            if (notify != nullptr) {
                // Sent on failure too: init has long returned OK, so this is how the renderer
                // learns that onInit failed.
                notify->setInt32("err", err);
                notify->post();
            }
            break;
        }

        case kWhatStart:
            onStart();
            break;

        case kWhatPause:
            onPause();
            break;

        case kWhatSeek: {
            sp<AReplyToken> replyID;
            // The token identifies the blocked caller; a path that leaves without postReply would
            // keep seekTo waiting. Replying after onSeek means its work on this looper is done
            // when the caller resumes.
            CHECK(msg->senderAwaitsResponse(&replyID));
            int64_t seekTimeUs;
            CHECK(msg->findInt64("seekTimeUs", &seekTimeUs));
            int32_t type;
            CHECK(msg->findInt32("type", &type));
            onSeek(seekTimeUs, static_cast<ravlo_frame_type>(type));
            (new AMessage)->postReply(replyID);
            break;
        }

        case kWhatFlush: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            onFlush();
            (new AMessage)->postReply(replyID);
            break;
        }

        case kWhatReset: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            onReset();
            (new AMessage)->postReply(replyID);
            break;
        }

        case kWhatSetParameters: {
            sp<AMessage> params;
            CHECK(msg->findMessage("params", &params));
            onSetParameters(params);
            break;
        }

        case kWhatSetPlaybackRange: {
            int64_t startTimeUs, endTimeUs;
            CHECK(msg->findInt64("startTimeUs", &startTimeUs));
            CHECK(msg->findInt64("endTimeUs", &endTimeUs));
            onSetPlaybackRange(startTimeUs, endTimeUs);
            break;
        }

        case kWhatRequestOutputBuffer:
            onRequestOutputBuffer();
            break;

        default:
            // An unknown code aborts, so a subclass must consume its own codes before passing a
            // message on.
            TRESPASS();
    }
}

}  // namespace android
