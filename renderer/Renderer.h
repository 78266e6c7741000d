// Renderer: the abstract presentation stage of one track, and the format of its reports to the engine.
//
// Runs on a looper of its own that the engine creates ("VideoRenderer" or "AudioRenderer"). Owns the
// track's OutputGenerator and the generator's looper ("Generator Looper", made by init); shares the
// player's AClock with the engine and the other renderers (the background-music renderer has none).
// Reports to the engine only by posting copies of mNotify: the engine's message 16 (audio side) or 17
// (video), carrying "r-id", with an int32 "what" from the notification table below.
//
// The public operations post a message to the renderer's own handler and return at once, except init
// and getLastRenderTime, which wait for the renderer's looper. Slots 2 to 6 of the virtual table
// (setPlaybackSettings ... updateVideoScheduler) run directly on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>

#include <foundation/AHandler.h>
#include <foundation/AMessage.h>
#include <foundation/AString.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include "base/PipelineTypes.h"

namespace android {

struct AClock;
struct OutputGenerator;
class Surface;
struct AudioPlaybackRate;

struct Renderer : public AHandler {
    // Messages to the renderer's own handler.
    enum {
        kWhatInit = 'rInt',                   // {}                                     reply {"err"}
        kWhatStart = 'rSta',                  // {}
        kWhatPause = 'rPau',                  // {}
        kWhatSeek = 'rSek',                   // {"seekTimeUs" int64, "seekType" int32}  reports 'sekC'
        kWhatSetRendererMode = 'rSrm',        // {"mode" int32}                         reports 'sRmc'
        kWhatSetParameters = 'sPrm',          // {"params" message}
        kWhatSetPlaybackRange = 'sPbr',       // {"enable" int32, "starttime", "endtime" int64}
        kWhatSetVideoSurface = 'rSvS',        // {"surface" object, may be null}        video reports 'sVsc'
        kWhatSetSyncBlock = 'sSyB',           // {"syncBlock" int32}
        kWhatSetVideoAsAnchor = 'svaA',       // {"videoAnchor" int32}
        kWhatGetLastRenderTime = 'gLRt',      // {}                                     reply {"timeUs"}
        kWhatDrainOutput = 'rDoo',            // {"generation" int32}
        kWhatPostDrainOutput = 'rPdo',        // {"generation" int32}
        kWhatOutputGeneratorNotify = 'ogNt',  // generator notification {"what" int32, ...}
    };

    // "what" of the notifications to the engine.
    enum {
        kWhatInitCompleted = 'intC',             // {"err" int32, "input-format" message}
        kWhatSeekCompleted = 'sekC',             // {"actualSeekTimeUs" int64}
        kWhatEOS = 'rEos',                       // {"finalResult" int32}
        kWhatError = 'rErr',                     // {"finalResult" int32}
        kWhatPlaybackRangeEOS = 'rmes',          // {}
        kWhatOffloadAudioTearDown = 'oaTD',      // {"reason" int32, "positionUs" int64}
        kWhatSetVideoSurfaceCompleted = 'sVsc',  // {"err" int32}
        kWhatSetRendererModeCompleted = 'sRmc',  // {}
        kWhatVideoRenderingStarted = 'vrdS',     // {}
    };

    enum OffloadAudioTearDownReason {
        kDueToError = 0,
        kDueToTimeout = 1,
    };

    // A drain strategy, owned by its renderer and swapped on a mode change.
    struct Mode : public RefBase {
        Mode(const sp<AClock>& clock, const sp<OutputGenerator>& generator);

        // Presents or drops mOutputBuffer.
        virtual status_t drainOutput() = 0;
        // Fetches the next buffer into mOutputBuffer; *delayUs says when drainOutput is due.
        virtual status_t postDrainOutput(int64_t* delayUs) = 0;
        // Drops the held buffer and resets the mode's counters.
        virtual void flush() = 0;

        int64_t getLastRenderMediaTime() const { return mLastRenderMediaTimeUs; }
        void setLastRenderMediaTime(int64_t timeUs) { mLastRenderMediaTimeUs = timeUs; }
        void setOutputBuffer(const sp<AMessage>& buffer) { mOutputBuffer = buffer; }
        sp<AMessage> getOutputBuffer() const { return mOutputBuffer; }

    protected:
        ~Mode() override;

        AString mName;
        sp<AClock> mClock;
        sp<OutputGenerator> mOutputGenerator;
        sp<AMessage> mOutputBuffer;
        int64_t mLastRenderMediaTimeUs = 0;
    };

    Renderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock, const sp<AMessage>& notify,
             const sp<AMessage>& inputFormat);

    // Starts "Generator Looper", runs onInit on the renderer's looper and initialises the generator.
    // Called once by the engine after registering the renderer.
    status_t init(bool softwareCodec);

    status_t start() { return post(new AMessage(kWhatStart, this)); }
    status_t pause() { return post(new AMessage(kWhatPause, this)); }
    status_t seekTo(int64_t seekTimeUs, ravlo_frame_type type) {
        sp<AMessage> msg = new AMessage(kWhatSeek, this);
        msg->setInt64("seekTimeUs", seekTimeUs);
        msg->setInt32("seekType", type);
        return post(msg);
    }
    status_t setRendererMode(ravlo_mode_type mode) {
        sp<AMessage> msg = new AMessage(kWhatSetRendererMode, this);
        msg->setInt32("mode", mode);
        return post(msg);
    }
    status_t setParameters(const sp<AMessage>& params) {
        sp<AMessage> msg = new AMessage(kWhatSetParameters, this);
        msg->setMessage("params", params);
        return post(msg);
    }
    status_t setPlaybackRange(bool enable, int64_t startUs, int64_t endUs) {
        sp<AMessage> msg = new AMessage(kWhatSetPlaybackRange, this);
        msg->setInt32("enable", enable ? 1 : 0);
        msg->setInt64("starttime", startUs);
        msg->setInt64("endtime", endUs);
        return post(msg);
    }
    status_t setVideoSurface(const sp<Surface>& surface);
    status_t setSyncBlock(bool block) {
        sp<AMessage> msg = new AMessage(kWhatSetSyncBlock, this);
        msg->setInt32("syncBlock", block ? 1 : 0);
        return post(msg);
    }
    status_t setVideoAsAnchor(bool anchor) {
        sp<AMessage> msg = new AMessage(kWhatSetVideoAsAnchor, this);
        msg->setInt32("videoAnchor", anchor ? 1 : 0);
        return post(msg);
    }
    // Waits for the renderer's looper. The post status; *timeUs is written only on success.
    status_t getLastRenderTime(int64_t* timeUs) {
        if (timeUs == nullptr) {
            return BAD_VALUE;
        }
        sp<AMessage> response;
        status_t err = (new AMessage(kWhatGetLastRenderTime, this))->postAndAwaitResponse(&response);
        if (err == OK && response != nullptr) {
            response->findInt64("timeUs", timeUs);
        }
        return err;
    }
    status_t reset() {
        mDrainOutputPending = false;
        return OK;
    }

    // Called on the caller's thread; the base answers as noted.
    virtual status_t setPlaybackSettings(float speed);            // 0
    virtual status_t getPlaybackSettings(AudioPlaybackRate* rate);  // 0, rate untouched
    virtual status_t getCurrentFrame(sp<AMessage>* reply);         // INVALID_OPERATION
    virtual status_t setVideoZoom(int left, int right, int top, int bottom);  // INVALID_OPERATION
    virtual status_t updateVideoScheduler(float speed);             // INVALID_OPERATION

protected:
    ~Renderer() override;

    // The base message table; subclasses handle their own codes first and pass the rest here.
    void onMessageReceived(const sp<AMessage>& msg) override;

    virtual status_t onInit() = 0;
    virtual void onStart() = 0;
    virtual void onPause() = 0;
    virtual void onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) = 0;
    virtual void onDrainOutput(const sp<AMessage>& msg) = 0;
    virtual void onPostDrainOutput(const sp<AMessage>& msg) = 0;
    virtual void onSetRendererMode(ravlo_mode_type mode) = 0;
    virtual void onSetPlaybackRange(bool enable, int64_t startUs, int64_t endUs) = 0;
    virtual void onSetVideoSurface(const sp<Surface>& surface);
    virtual void onSetVideoAsAnchor(int anchor);
    virtual void onChangeFormatSetting(sp<AMessage>& format);

    // Starts the generator the first time: at the first start, or at a frame step before it (the step
    // takes the next decoded frame, which a generator never started does not make).
    void startGeneratorOnce();

    // A copy of mNotify with "what" set, for the subclasses' own reports.
    sp<AMessage> newNotification(int32_t what) const;
    // Each posts a copy of mNotify.
    void notifyError(int32_t err);
    void notifyEOS(int32_t finalResult, int64_t delayUs);
    void notifyRangeModeEOS(int64_t delayUs);

    // --- Renderer looper only (set up by the constructor and init).
    AString mName;                      // "[%s]" at the head of log lines
    int32_t mAudioDrainGeneration = 0;  // drain self-messages of another generation are stale
    sp<OutputGenerator> mOutputGenerator;
    sp<AClock> mClock;                  // null for the background-music renderer
    sp<AMessage> mInputFormat;
    sp<AMessage> mNotify;
    sp<ALooper> mGeneratorLooper;
    sp<Mode> mCurrentMode;
    int32_t mRendererMode = RAVLO_MODE_FORWARD;
    bool mSyncBlock = false;
    bool mPaused = true;
    bool mGeneratorStarted = false;
    bool mDrainOutputPending = false;

    // --- Renderer looper, also read (and mSpeed written) by setPlaybackSettings on the caller's thread.
    std::atomic<float> mSpeed{1.0f};
    std::atomic<bool> mVideoAsAnchor{false};

private:
    static status_t post(const sp<AMessage>& msg) { return msg->post(); }
    // Turns a generator notification ('ogNt') into the renderer's report to the engine.
    void onOutputGeneratorNotify(const sp<AMessage>& msg);
};

}  // namespace android
