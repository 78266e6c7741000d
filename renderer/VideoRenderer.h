// VideoRenderer: the Renderer of the video track.
//
// Runs on "VideoRenderer" (the engine's looper); owns its generator and "Generator Looper" (Renderer), the
// platform frame scheduler and its four presentation modes; borrows the clock (shared with the engine and
// the audio renderer: it changes the clock's rate, anchor and strategy only while it is the anchor, and
// its one-frame modes set the starting time) and the client's surface. Reports to the engine only by
// posting copies of mNotify. Forward frames go back to the generator with "render" and "timestampNs" (the
// codec shows them); backward frames are CPU copies that the modes draw through the image library.
//
// Modes (mRendererMode); 0 and 2, 1 and 3 are twins (one direction, continuous and one-frame):
//
//              pause, seek completion, next-frame step
//   0 FORWARD  ─────────────────────────────────────►  2 FORWARD_ONE_FRAME  ◄── init
//              ◄─────────────────────────────────────
//              first frame shown while playing, or a start once rendering started
//   1 BACKWARD ─────────────── (the same) ──────────►  3 BACKWARD_ONE_FRAME
//
// The engine's setRendererMode(0 or 1), and a next-frame step out of 1 or 3, cross directions: the
// generator is told then (and only then); a held frame moves only between twins.
//
// Drain cycle: kWhatPostDrainOutput asks the mode for the next frame and its delay, kWhatDrainOutput
// (posted after that delay) shows or drops it. Both carry the drain generation, which seeks and every
// mode switch raise. Only the one-frame modes run while paused or sync-blocked.
#pragma once

#include <cstdint>

#include <foundation/AMessage.h>
#include <foundation/MediaCodecBuffer.h>
#include <gui/GraphicBuffer.h>
#include <utils/RefBase.h>
#include <vendor/VekImageExtractor.h>

#include "base/RavloErrors.h"
#include "renderer/Renderer.h"

namespace android {

class Surface;
struct VideoFrameScheduler;

struct VideoRenderer : public Renderer {
    // Own messages, besides the base table.
    enum {
        kWhatGetCurrentFrame = 'gCFr',       // {}                                   reply {"buffer" RGBA or null, "err"}
        kWhatSetVideoZoom = 'sVdZ',          // {"left", "right", "top", "bottom" int32}
        kWhatUpdateVideoScheduler = 'uVSr',  // {"speed" float}
        kWhatApplyClockSpeed = 'aCkS',       // {}  the anchor's clock takes mSpeed, unless paused
    };

    // Drain status of postDrainOutput: a frame is held but cannot be placed yet. The modes also answer
    // OK, kOneFrameRendered (a one-frame mode showed its frame), the generator's and the clock's statuses.
    enum { kFrameHeld = 1 };

    // A mode asks again after this long when it has nothing to place.
    static constexpr int64_t kPollIntervalUs = 10000;
    // A continuous mode shows a frame at most this late; later ones are dropped (forward) or skipped.
    static constexpr int64_t kLateBoundUs = 40000;
    // A frame further ahead than this is polled for rather than waited for.
    static constexpr int64_t kMaxWaitUs = 500000;
    // Frame period of a previous-frame step on a track without a usable frame rate.
    static constexpr int64_t kDefaultFramePeriodUs = 33333;

    // recordingMode: the file's 'srmd' (1, a slow-motion recording, turns thinning off).
    VideoRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock, const sp<AMessage>& notify,
                  const sp<AMessage>& format, const sp<Surface>& surface, uint64_t recordingMode);

    // Caller's thread: while the anchor, takes the speed and gives it to the clock.
    status_t setPlaybackSettings(float speed) override;
    // Waits for the renderer's looper; *reply = {"buffer", "err"}. The post status.
    status_t getCurrentFrame(sp<AMessage>* reply) override;
    status_t setVideoZoom(int left, int right, int top, int bottom) override;
    status_t updateVideoScheduler(float speed) override;

    // ---------------------------------------------------------------------------------------------
    // Presentation modes. They run on the renderer's looper only.

    // 0: continuous forward play, paced to the clock and the display refresh; late frames dropped, high
    // effective rates thinned.
    struct ForwardMode : public Renderer::Mode {
        ForwardMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator,
                    const sp<VideoFrameScheduler>& scheduler);

        status_t drainOutput() override;
        status_t postDrainOutput(int64_t* delayUs) override;
        void flush() override;

        void setFrameRate(int frameRate) { mFrameRate = frameRate; }
        void setRecordingMode(uint64_t recordingMode) { mRecordingMode = recordingMode; }

    private:
        sp<VideoFrameScheduler> mVideoFrameScheduler;  // may be null
        int32_t mFrameRate = -1;
        int32_t mThinningCounter = 0;   // position in the current thinning cycle
        uint64_t mRecordingMode = 0;    // 1: a slow-motion recording, never thinned
    };

    // 1: continuous backward play of CPU copies, drawn through the image library.
    struct BackwardMode : public Renderer::Mode {
        BackwardMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator,
                     const sp<VideoFrameScheduler>& scheduler);

        status_t drainOutput() override;
        status_t postDrainOutput(int64_t* delayUs) override;
        void flush() override;

        void setConverter(const sp<VekImageExtractor>& converter) { mConverter = converter; }

    private:
        sp<VideoFrameScheduler> mVideoFrameScheduler;
        sp<VekImageExtractor> mConverter;  // null until the output format brings one
    };

    // Shows one frame at once, whatever its time, and keeps it for capture and redrawing.
    struct OneFrameMode : public Renderer::Mode {
        OneFrameMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator);

        status_t postDrainOutput(int64_t* delayUs) override;

        // Keeps the held frame: its graphic buffer, or a deep copy of its CPU data.
        void storeRenderedBuffer();
        // kind 1: RGBA (capture); 0: native layout (redraw). OK with out set, else UNKNOWN_ERROR.
        status_t getStoredBuffer(sp<MediaCodecBuffer>& out, int kind);
        void setVideoAsAnchor(bool anchor) { mVideoAsAnchor = anchor; }
        void setConverter(const sp<VekImageExtractor>& converter) { mConverter = converter; }
        const sp<VekImageExtractor>& converter() const { return mConverter; }
        void clearStoredBuffer();

    protected:
        virtual const char* tag() const = 0;
        virtual bool isBackward() const = 0;

        sp<VekImageExtractor> mConverter;
        sp<MediaCodecBuffer> mStoredBuffer;        // deep copy of the last shown CPU frame
        sp<GraphicBuffer> mStoredGraphicBuffer;    // the last shown surface frame
        bool mVideoAsAnchor = false;               // showing a frame anchors the clock
    };

    // 2: the next forward frame, shown by the codec now.
    struct ForwardOneFrameMode : public OneFrameMode {
        using OneFrameMode::OneFrameMode;
        status_t drainOutput() override;
        void flush() override;

    protected:
        const char* tag() const override { return "FOFM"; }
        bool isBackward() const override { return false; }
    };

    // 3: the next backward frame, drawn now.
    struct BackwardOneFrameMode : public OneFrameMode {
        using OneFrameMode::OneFrameMode;
        status_t drainOutput() override;
        void flush() override;

    protected:
        const char* tag() const override { return "BOFM"; }
        bool isBackward() const override { return true; }
    };

protected:
    ~VideoRenderer() override;

    void onMessageReceived(const sp<AMessage>& msg) override;

    status_t onInit() override;
    void onStart() override;
    void onPause() override;
    void onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) override;
    void onDrainOutput(const sp<AMessage>& msg) override;
    void onPostDrainOutput(const sp<AMessage>& msg) override;
    void onSetRendererMode(ravlo_mode_type mode) override;
    void onSetPlaybackRange(bool enable, int64_t startUs, int64_t endUs) override;
    void onSetVideoSurface(const sp<Surface>& surface) override;
    void onSetVideoAsAnchor(int anchor) override;
    void onChangeFormatSetting(sp<AMessage>& format) override;

private:
    friend struct VideoRendererTestPeer;

    void onGetCurrentFrame(const sp<AMessage>& reply);
    void onSetVideoZoom(const sp<AMessage>& msg);
    void onUpdateVideoScheduler(float speed);
    // The anchoring that precedes the base's report of a direction switch (generator notification 4).
    void onSetOutputTypeCompleted(int64_t actualFirstTimeUs);
    // The mode switch that precedes the base's report of a seek completion (generator notification 2).
    void onGeneratorSeekCompleted();

    // Switches the mode (a request for the current one is reported done at once); true when the
    // generator was told to change direction, which reports completion itself. A next-frame step out of
    // backward play starts forward after the frame shown.
    bool switchRendererMode(int32_t mode, bool nextFrameStep);
    void postDrainOutputStep(int64_t delayUs = 0);
    // A switch to the one-frame twin of a continuous mode (0 to 2, 1 to 3); others stay.
    void switchToOneFrameTwin();
    // As the anchor, starts a clock that nobody anchored (the sound ended without being heard) at the
    // picture, now; true when it did.
    bool anchorIdleClock();
    // Reports a pending next-frame step as done at the last shown frame.
    void completeNextFrameStep();
    void notifyRenderingStarted();
    sp<Renderer::Mode> modeFor(int32_t mode) const;
    OneFrameMode* currentOneFrameMode() const;

    // --- Immutable after construction.
    const int32_t mFrameRate;        // the track's "frame-rate", -1 when it has none
    const uint64_t mRecordingMode;   // the file's 'srmd'

    // --- Renderer looper only.
    sp<Surface> mSurface;            // replaced only by a surface change the generator accepted
    sp<VideoFrameScheduler> mVideoFrameScheduler;
    sp<ForwardMode> mForwardMode;
    sp<BackwardMode> mBackwardMode;
    sp<ForwardOneFrameMode> mForwardOneFrameMode;
    sp<BackwardOneFrameMode> mBackwardOneFrameMode;
    bool mRenderingStartedNotified = false;  // 'vrdS' sent since construction or the last surface change
    sp<AMessage> mOutputFormat;
    sp<VekImageExtractor> mConverter;        // the output format's "converter"
    int32_t mStoredRendererMode = RAVLO_MODE_FORWARD;  // the mode before the last mode change
    int32_t mPendingSeekType = -1;   // frame type of the seek in flight, -1 when none
    bool mEOS = false;               // end of stream or range reported, no seek since
    float mSchedulerSpeed = 1.0f;    // the speed the scheduler and the codec's operating rate were set for
};

}  // namespace android
