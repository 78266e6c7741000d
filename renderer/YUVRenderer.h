// YUVRenderer: a video renderer that draws decoded CPU frames itself.
//
// Runs on the looper its owner gives it ("VideoRenderer"); owns its generator and "Generator Looper"
// (Renderer), the platform frame scheduler, its four presentation modes and the platform SoftwareRenderer
// that draws into the client's window; borrows the clock (shared with the engine and the audio renderer,
// which it drives only while it is the anchor) and the client's surface. Reports to the engine only by
// posting copies of mNotify. Every frame, forward or backward, is drawn from its "buffer" (a
// MediaCodecBuffer in the output format's layout) by the modes and then posted back unchanged, which only
// releases it: the generator never renders, and is never told the surface.
//
// The window: init connects the surface for media use, and every surface change connects the new one
// with the same rotation ("rotation-degrees" of the track). A connect that fails (the window is
// connected already) is logged and left alone; a connection this renderer made is undone when it lets
// the window go (surface change, destruction).
//
// Control (start, pause, seek, frame steps, mode switches, the drain cycle, anchoring, capture, zoom,
// speed) is the VideoControl it owns (renderer/VideoControl.h, with the mode diagram), as the video
// renderer's is; this class is its presenter: it draws every frame itself, so it plays on without a
// surface (drawing nothing), and it keeps the window and the software renderer.
//
// Without a window to draw into at init there are no modes: start, seek and mode requests are refused
// with a 'rErr' report (INVALID_OPERATION) until a surface change brings a surface, which builds them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <foundation/AMessage.h>
#include <foundation/MediaCodecBuffer.h>
#include <utils/RefBase.h>
#include <vendor/VekImageExtractor.h>

#include "ravlo/RavloErrors.h"
#include "renderer/Renderer.h"
#include "renderer/VideoControl.h"

namespace android {

class Surface;
class SoftwareRenderer;
struct VideoFrameScheduler;

struct YUVRenderer : public Renderer, public VideoRendering {
    // recordingMode: the file's 'srmd' (1, a slow-motion recording, turns thinning off).
    YUVRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock, const sp<AMessage>& notify,
                const sp<AMessage>& format, const sp<Surface>& surface, uint64_t recordingMode);

    // Caller's thread: while the anchor, takes the speed (the clock gets it on the looper).
    status_t setPlaybackSettings(float speed) override;
    // Waits for the renderer's looper; *reply = {"buffer", "err"}. The post status.
    status_t getCurrentFrame(sp<AMessage>* reply) override;
    status_t setVideoZoom(int left, int right, int top, int bottom) override;
    status_t updateVideoScheduler(float speed) override;

    // ---------------------------------------------------------------------------------------------
    // Presentation modes. They run on the renderer's looper only, and draw through the renderer's
    // SoftwareRenderer (not owned; null: frames are not drawn but otherwise treated as shown).

    struct YUVMode : public Renderer::Mode {
        YUVMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator, SoftwareRenderer* renderer);

        void setRenderer(SoftwareRenderer* renderer) { mSoftwareRenderer = renderer; }
        // Drawn frames take their layout from the format; its "converter" (when it has one) serves capture.
        void setOutputFormat(const sp<AMessage>& format);
        void setVideoAsAnchor(bool anchor) { mVideoAsAnchor = anchor; }

        // Keeps a deep copy of the held frame's CPU data (nothing without one).
        void storeRenderedBuffer();
        // kind 1: RGBA (capture); 0: the copy itself (redraw). OK with out set, else UNKNOWN_ERROR.
        status_t getStoredBuffer(sp<MediaCodecBuffer>& out, int kind);
        void clearStoredBuffer() { mStoredBuffer.clear(); }

        const sp<AMessage>& outputFormat() const { return mOutputFormat; }
        const sp<VekImageExtractor>& converter() const { return mConverter; }

    protected:
        // "ForwardMode", "BackwardMode", ...: the tag of the mode's log lines.
        virtual const char* tag() const = 0;
        virtual bool isBackward() const = 0;

        // The continuous modes' fetch: the held frame and when it is to be drawn (videomode::timedFetch).
        status_t timedFetch(const sp<VideoFrameScheduler>& scheduler, int64_t* delayUs);
        // The one-frame modes' fetch: due at once.
        status_t oneFrameFetch(int64_t* delayUs);
        // The continuous modes' drain: the held frame's media time and the real time the clock gives it;
        // UNKNOWN_ERROR without a held frame, the clock's status when it cannot place it (it stays held).
        status_t placeHeldFrame(int64_t* timeUs, int64_t* realUs);
        void logNoFrame() const;
        void logLate(int64_t lateUs, int64_t timeUs) const;
        // The one-frame modes' drain: shows the held frame at once and anchors the clock when the
        // renderer is the anchor (maxMediaUs: INT64_MAX forward, the floor 0 backward).
        status_t showOneFrame(int64_t maxMediaUs);
        // Draws the held frame's buffer, to appear at renderTimeNs (monotonic).
        void draw(int64_t renderTimeNs);
        // Posts the held frame back unchanged (it releases a decoder buffer) and lets it go.
        void postBack();
        // Lets the held frame go without posting it, unless it holds a decoder buffer.
        void dropHeld();

        SoftwareRenderer* mSoftwareRenderer;
        sp<AMessage> mOutputFormat;
        sp<VekImageExtractor> mConverter;  // the output format's "converter": capture only
        sp<MediaCodecBuffer> mStoredBuffer;  // deep copy of the last frame a one-frame mode showed
        bool mVideoAsAnchor = false;         // one-frame modes: showing a frame anchors the clock
    };

    // 0: continuous forward play, paced to the clock and the display refresh; late frames dropped, high
    // effective rates thinned.
    struct ForwardMode : public YUVMode {
        ForwardMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator,
                    const sp<VideoFrameScheduler>& scheduler, SoftwareRenderer* renderer);

        status_t drainOutput() override;
        status_t postDrainOutput(int64_t* delayUs) override;
        void flush() override;

        void setFrameRate(int frameRate) { mFrameRate = frameRate; }
        void setRecordingMode(uint64_t recordingMode) { mRecordingMode = recordingMode; }

    protected:
        const char* tag() const override { return "ForwardMode"; }
        bool isBackward() const override { return false; }

    private:
        sp<VideoFrameScheduler> mVideoFrameScheduler;  // may be null
        int32_t mFrameRate = -1;
        int32_t mThinningCounter = 0;  // position in the current thinning cycle
        uint64_t mRecordingMode = 0;   // 1: a slow-motion recording, never thinned
    };

    // 1: continuous backward play of the generator's reverse copies.
    struct BackwardMode : public YUVMode {
        BackwardMode(const sp<AClock>& clock, const sp<OutputGenerator>& generator,
                     const sp<VideoFrameScheduler>& scheduler, SoftwareRenderer* renderer);

        status_t drainOutput() override;
        status_t postDrainOutput(int64_t* delayUs) override;
        void flush() override;

    protected:
        const char* tag() const override { return "BackwardMode"; }
        bool isBackward() const override { return true; }

    private:
        sp<VideoFrameScheduler> mVideoFrameScheduler;  // may be null
    };

    // 2: the next forward frame, drawn now and kept.
    struct ForwardOneFrameMode : public YUVMode {
        using YUVMode::YUVMode;
        status_t drainOutput() override;
        status_t postDrainOutput(int64_t* delayUs) override;
        void flush() override;

    protected:
        const char* tag() const override { return "ForwardOneFrameMode"; }
        bool isBackward() const override { return false; }
    };

    // 3: the next backward frame, drawn now and kept.
    struct BackwardOneFrameMode : public YUVMode {
        using YUVMode::YUVMode;
        status_t drainOutput() override;
        status_t postDrainOutput(int64_t* delayUs) override;
        void flush() override;

    protected:
        const char* tag() const override { return "BackwardOneFrameMode"; }
        bool isBackward() const override { return true; }
    };

protected:
    ~YUVRenderer() override;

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
    friend struct YUVRendererTestPeer;
    friend class VideoControl<YUVRenderer>;

    // --- What the control asks its presenter (renderer/VideoControl.h).
    using OneFrameBase = YUVMode;
    static constexpr const char* kLogTag = "YUVRenderer";
    static constexpr bool kRunsWithoutSurface = true;
    static constexpr bool kLogsEveryStart = false;
    static constexpr bool kNamedDrainLogs = true;
    bool refuses(const char* request) { return !haveModes(request); }
    // Draws the stored copy again into this renderer's window.
    void redrawPaused(YUVMode& mode);

    // Connects the surface's window for media use and makes the software renderer that draws into it.
    void attachWindow(const sp<Surface>& surface);
    // Deletes the software renderer and undoes the connection this renderer made.
    void detachWindow();
    // The four modes, drawing with format (null: until the generator reports one); mode 2 current.
    void createModes(const sp<AMessage>& format);
    // False, with an error report, when there are no modes to do what was asked (no surface yet).
    bool haveModes(const char* request);

    // The four modes, 0 to 3; null before they exist.
    std::array<YUVMode*, 4> modes() const;

    VideoControl<YUVRenderer> mControl{*this};

    // --- Immutable after construction.
    const int32_t mFrameRate;        // the track's "frame-rate", -1 when it has none
    const uint64_t mRecordingMode;   // the file's 'srmd'
    const int32_t mRotationDegrees;  // the track's "rotation-degrees", 0 when it has none
    const sp<VideoFrameScheduler> mVideoFrameScheduler;

    // --- Renderer looper only.
    sp<VekImageExtractor> mConverter;  // the output format's "converter"
    sp<Surface> mSurface;
    bool mWindowConnected = false;     // this renderer connected mSurface for media use
    sp<AMessage> mOutputFormat;        // the track format until the generator reports one
    std::unique_ptr<SoftwareRenderer> mSoftwareRenderer;  // draws into mSurface; the modes borrow it
    sp<ForwardMode> mForwardMode;
    sp<BackwardMode> mBackwardMode;
    sp<ForwardOneFrameMode> mForwardOneFrameMode;
    sp<BackwardOneFrameMode> mBackwardOneFrameMode;
    bool mRenderingStartedNotified = false;  // 'vrdS' sent since construction or the last surface change
    int32_t mStoredRendererMode = RAVLO_MODE_FORWARD;  // the mode before the last mode change
    bool mEOS = false;               // end of stream or range reported, no seek since
    int32_t mPendingSeekType = -1;   // frame type of the seek in flight, -1 when none
    float mSchedulerSpeed = 1.0f;    // the speed the scheduler and the decoder's operating rate were set for
};

}  // namespace android
