// Turns requests posted to the renderer's handler into calls of the subclass's hooks, and turns
// the generator's notifications into reports to the engine. Both arrive as messages in
// onMessageReceived, so the hooks it calls run one after another on the renderer's looper and use
// the shared state there without a lock. init has to come first: it gives the generator a looper
// and, through the notify message it hands over, a way back into the same table. Reports leave
// through newNotification, which copies mNotify and adds the "what".
#define LOG_TAG "Renderer"

#include "renderer/Renderer.h"

#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <gui/Surface.h>
#include <log/log.h>

#include "outputgenerator/OutputGenerator.h"
#include "services/AClock.h"

namespace android {

// ---------------------------------------------------------------------------------------------------
// Renderer::Mode

Renderer::Mode::Mode(const sp<AClock>& clock, const sp<OutputGenerator>& generator)
    : mClock(clock), mOutputGenerator(generator) {}

// Defined here because releasing the sp members needs AClock and OutputGenerator as complete
// types; the header only forward-declares them.
Renderer::Mode::~Mode() = default;

// ---------------------------------------------------------------------------------------------------
// Construction, initialisation, destruction.

Renderer::Renderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock, const sp<AMessage>& notify,
                   const sp<AMessage>& inputFormat)
    : mOutputGenerator(generator), mClock(clock), mInputFormat(inputFormat), mNotify(notify) {}

// The order matters: the generator is reset while its looper still exists, then unregistered, and
// only then is the looper stopped. The references go last, because the steps above still use them.
// If init never got as far as making the looper, only the reset and the releases take place.
Renderer::~Renderer() {
    ALOGI("[%s] ~Renderer in", mName.c_str());
    if (mOutputGenerator != nullptr) {
        mOutputGenerator->reset();
        if (mGeneratorLooper != nullptr) {
            mGeneratorLooper->unregisterHandler(mOutputGenerator->id());
        }
    }
    if (mGeneratorLooper != nullptr) {
        mGeneratorLooper->stop();
        mGeneratorLooper.clear();
    }
    ALOGI("[%s] ~Renderer out", mName.c_str());
    mCurrentMode.clear();
    mNotify.clear();
    mInputFormat.clear();
    mClock.clear();
    mOutputGenerator.clear();
}

// Runs on the caller's thread and waits for the renderer's looper, so a call from that looper
// would wait for itself. The renderer must already be registered with a running looper, otherwise
// the post fails and INVALID_OPERATION comes back. mGeneratorLooper also marks that init has run:
// it stays set when a later step fails, so a failed init can't be repeated on the same object.
status_t Renderer::init(bool softwareCodec) {
    ALOGI("[%s] init", mName.c_str());
    if (mOutputGenerator == nullptr || mGeneratorLooper != nullptr) {
        ALOGE("[%s] init without a generator, or a second time", mName.c_str());
        return INVALID_OPERATION;
    }

    mGeneratorLooper = new ALooper;
    mGeneratorLooper->setName("Generator Looper");
    // Gives the looper a thread of its own that can't call Java, at priority -16 (lower values are
    // more urgent).
    mGeneratorLooper->start(false, false, -16);
    mGeneratorLooper->registerHandler(mOutputGenerator);

    // onInit runs on the renderer's looper and has to succeed before the generator is initialised;
    // its error is returned unchanged.
    sp<AMessage> response;
    if ((new AMessage(kWhatInit, this))->postAndAwaitResponse(&response) != OK || response == nullptr) {
        return INVALID_OPERATION;
    }
    int32_t err = OK;
    if (response->findInt32("err", &err) && err != OK) {
        return err;
    }

    // OK from here doesn't cover the generator's own result. That arrives later as a notification,
    // which onOutputGeneratorNotify passes on as kWhatInitCompleted with its "err".
    mOutputGenerator->init(new AMessage(kWhatOutputGeneratorNotify, this), softwareCodec);
    return OK;
}

// Kept out of the header because storing the surface as a RefBase needs the complete Surface type.
status_t Renderer::setVideoSurface(const sp<Surface>& surface) {
    sp<AMessage> msg = new AMessage(kWhatSetVideoSurface, this);
    msg->setObject("surface", surface);
    return post(msg);
}

// ---------------------------------------------------------------------------------------------------
// Defaults of the optional operations.

status_t Renderer::setPlaybackSettings(float /*speed*/) { return OK; }

status_t Renderer::getPlaybackSettings(AudioPlaybackRate* /*rate*/) { return OK; }

status_t Renderer::getCurrentFrame(sp<AMessage>* /*reply*/) { return INVALID_OPERATION; }

status_t Renderer::setVideoZoom(int /*left*/, int /*right*/, int /*top*/, int /*bottom*/) {
    return INVALID_OPERATION;
}

status_t Renderer::updateVideoScheduler(float /*speed*/) { return INVALID_OPERATION; }

void Renderer::onSetVideoSurface(const sp<Surface>& /*surface*/) {}

void Renderer::onSetVideoAsAnchor(int /*anchor*/) {}

void Renderer::onChangeFormatSetting(sp<AMessage>& /*format*/) {}

// ---------------------------------------------------------------------------------------------------
// Reports to the engine.

sp<AMessage> Renderer::newNotification(int32_t what) const {
    // The shifts in the log line print the code as its four letters: for 'rErr' (0x72457272), what
    // >> 16 is 0x7245, and the cast keeps 0x45, 'E'. Returning an untargeted message instead of
    // null lets callers set fields and post without a check.
    if (mNotify == nullptr) {
        // Posting a message without a target delivers nothing.
        ALOGW("[%s] no notify message: report '%c%c%c%c' dropped", mName.c_str(), (char)(what >> 24),
              (char)(what >> 16), (char)(what >> 8), (char)what);
        return new AMessage;
    }
    // The copy keeps one report's fields out of mNotify and so out of the next report.
    sp<AMessage> notify = mNotify->dup();
    notify->setInt32("what", what);
    return notify;
}

void Renderer::notifyError(int32_t err) {
    sp<AMessage> notify = newNotification(kWhatError);
    notify->setInt32("finalResult", err);
    notify->post();
}

void Renderer::notifyEOS(int32_t finalResult, int64_t delayUs) {
    sp<AMessage> notify = newNotification(kWhatEOS);
    notify->setInt32("finalResult", finalResult);
    notify->post(delayUs);
}

void Renderer::notifyRangeModeEOS(int64_t delayUs) { newNotification(kWhatPlaybackRangeEOS)->post(delayUs); }

void Renderer::startGeneratorOnce() {
    if (!mGeneratorStarted) {
        mOutputGenerator->start();
        mGeneratorStarted = true;
    }
}

// ---------------------------------------------------------------------------------------------------
// The base message table.

void Renderer::onMessageReceived(const sp<AMessage>& msg) {
    // A CHECK below aborts the process when a field is missing, so the keys and types must match
    // those set by the posting methods.
    switch (msg->what()) {
        case kWhatInit: {
            sp<AReplyToken> replyID;
            // The caller blocks until the reply is posted, so each path through this case must
            // reach postReply, also when onInit fails.
            CHECK(msg->senderAwaitsResponse(&replyID));
            sp<AMessage> response = new AMessage;
            response->setInt32("err", onInit());
            response->postReply(replyID);
            break;
        }

        // The generator is started before onStart, so the hook can count on a started one. mPaused
        // isn't changed here.
        case kWhatStart:
            startGeneratorOnce();
            onStart();
            break;

        case kWhatPause:
            onPause();
            break;

        case kWhatSeek: {
            int64_t seekTimeUs;
            int32_t seekType;
            CHECK(msg->findInt64("seekTimeUs", &seekTimeUs));
            CHECK(msg->findInt32("seekType", &seekType));
            onSeekTo(seekTimeUs, static_cast<ravlo_frame_type>(seekType));
            break;
        }

        case kWhatSetRendererMode: {
            int32_t mode;
            CHECK(msg->findInt32("mode", &mode));
            onSetRendererMode(static_cast<ravlo_mode_type>(mode));
            break;
        }

        case kWhatSetParameters: {
            sp<AMessage> params;
            CHECK(msg->findMessage("params", &params));
            mOutputGenerator->setParameters(params);
            break;
        }

        case kWhatSetPlaybackRange: {
            int32_t enable;
            int64_t startUs, endUs;
            CHECK(msg->findInt32("enable", &enable));
            CHECK(msg->findInt64("starttime", &startUs));
            CHECK(msg->findInt64("endtime", &endUs));
            onSetPlaybackRange(enable > 0, startUs, endUs);
            break;
        }

        case kWhatSetVideoSurface: {
            sp<RefBase> obj;
            CHECK(msg->findObject("surface", &obj));
            // A null surface passes the CHECK, since the entry exists, and reaches the hook as
            // null.
            onSetVideoSurface(static_cast<Surface*>(obj.get()));
            break;
        }

        case kWhatSetSyncBlock: {
            int32_t syncBlock;
            CHECK(msg->findInt32("syncBlock", &syncBlock));
            ALOGI("[%s] kWhatSetSyncBlock syncBlock (%d)", mName.c_str(), syncBlock);
            mSyncBlock = syncBlock != 0;
            // Unblocking a paused renderer only clears the flag; playback then waits for the next
            // start. The old flag isn't compared, so a repeated unblock calls onStart again.
            if (!mSyncBlock && !mPaused) {
                onStart();
            }
            break;
        }

        case kWhatSetVideoAsAnchor: {
            int32_t anchor;
            CHECK(msg->findInt32("videoAnchor", &anchor));
            onSetVideoAsAnchor(anchor);
            break;
        }

        case kWhatGetLastRenderTime: {
            sp<AReplyToken> replyID;
            CHECK(msg->senderAwaitsResponse(&replyID));
            // Stays -1 when there is neither a mode nor a clock to ask.
            int64_t timeUs = -1;
            if (mCurrentMode != nullptr) {
                timeUs = mCurrentMode->getLastRenderMediaTime();
            } else {
                ALOGE("kWhatGetLastRenderTime mCurrentMode is NULL, use mClock->getMediaTime()");
                if (mClock != nullptr) {
                    mClock->getMediaTime(ALooper::GetNowUs(), &timeUs, false);
                }
            }
            sp<AMessage> response = new AMessage;
            response->setInt64("timeUs", timeUs);
            response->postReply(replyID);
            break;
        }

        case kWhatDrainOutput:
            onDrainOutput(msg);
            break;

        case kWhatPostDrainOutput:
            onPostDrainOutput(msg);
            break;

        case kWhatOutputGeneratorNotify:
            onOutputGeneratorNotify(msg);
            break;

        // An unknown code aborts the process, so a subclass must handle its own codes before
        // passing the rest on.
        default:
            ALOGE("[%s] onMessageReceived() undefined message msg->what() : %d", mName.c_str(), (int)msg->what());
            TRESPASS();
    }
}

// More lenient than the table above: a notification without a "what", or with an unknown one, is
// ignored.
void Renderer::onOutputGeneratorNotify(const sp<AMessage>& msg) {
    int32_t what;
    if (!msg->findInt32("what", &what)) {
        return;
    }
    switch (what) {
        case OutputGenerator::kWhatInitCompleted: {
            int32_t err = OK;
            msg->findInt32("err", &err);
            sp<AMessage> notify = newNotification(kWhatInitCompleted);
            notify->setMessage("input-format", mInputFormat);
            notify->setInt32("err", err);
            notify->post();
            break;
        }

        case OutputGenerator::kWhatFormatChanged: {
            sp<AMessage> format;
            // Without a "format" entry the hook is given a null message.
            msg->findMessage("format", &format);
            onChangeFormatSetting(format);
            break;
        }

        case OutputGenerator::kWhatSeekCompleted: {
            int64_t actualSeekTimeUs = -1;
            msg->findInt64("actualSeekTimeUs", &actualSeekTimeUs);
            ALOGI("[%s] kWhatSeekCompleted actualSeekTimeUs %lld us (%.2f secs)", mName.c_str(),
                  (long long)actualSeekTimeUs, actualSeekTimeUs / 1E6);
            sp<AMessage> notify = newNotification(kWhatSeekCompleted);
            notify->setInt64("actualSeekTimeUs", actualSeekTimeUs);
            notify->post();
            break;
        }

        case OutputGenerator::kWhatError: {
            // An error that comes without a code is still reported as a failure.
            int32_t err = UNKNOWN_ERROR;
            msg->findInt32("err", &err);
            notifyError(err);
            break;
        }

        case OutputGenerator::kWhatSetOutputTypeCompleted: {
            // The time is only logged; the report to the engine doesn't carry it.
            int64_t actualFirstTimeUs = -1;
            msg->findInt64("actualFirstTimeUs", &actualFirstTimeUs);
            ALOGI("[%s] kWhatSetOutputTypeCompleted actualFirstTimeUs %lld us (%.2f secs)", mName.c_str(),
                  (long long)actualFirstTimeUs, actualFirstTimeUs / 1E6);
            newNotification(kWhatSetRendererModeCompleted)->post();
            break;
        }

        default:
            break;  // a "what" the renderer does not know
    }
}

}  // namespace android
