// VideoRenderer: the Renderer of the video track.
//
// Runs on "VideoRenderer" (the engine's looper); owns its generator and "Generator Looper" (Renderer), the
// platform frame scheduler and its four presentation modes; borrows the clock (shared with the engine and
// the audio renderer, which it drives only while it is the anchor) and the client's surface. Reports to
// the engine only by posting copies of mNotify. Forward frames go back to the generator with "render" and "timestampNs" (the
// codec shows them); backward frames are CPU copies that the modes draw through the image library.
//
// Control (start, pause, seek, frame steps, mode switches, the drain cycle, anchoring, capture, zoom,
// speed) is the VideoControl it owns (renderer/VideoControl.h, with the mode diagram); this class is its
// presenter: its codec shows forward frames, so without a surface a frame step ends at once, and it
// passes surface changes to the generator.
#pragma once

#include <cstdint>

#include <foundation/AMessage.h>
#include <foundation/MediaCodecBuffer.h>
#include <gui/GraphicBuffer.h>
#include <utils/RefBase.h>
#include <vendor/VekImageExtractor.h>

#include "ravlo/RavloErrors.h"
#include "renderer/Renderer.h"
#include "renderer/VideoControl.h"

namespace android {

class Surface;
struct VideoFrameScheduler;

struct VideoRenderer : public Renderer, public VideoRendering {
    // recordingMode: the file's 'srmd' (1, a slow-motion recording, turns thinning off).
    VideoRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock, const sp<AMessage>& notify,
                  const sp<AMessage>& format, const sp<Surface>& surface, uint64_t recordingMode);

    // Caller's thread: while the anchor, takes the speed (the clock gets it on the looper).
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
    friend class VideoControl<VideoRenderer>;

    // --- What the control asks its presenter (renderer/VideoControl.h).
    using OneFrameBase = OneFrameMode;
    static constexpr const char* kLogTag = "VideoRenderer";
    static constexpr bool kRunsWithoutSurface = false;
    static constexpr bool kLogsEveryStart = true;
    static constexpr bool kNamedDrainLogs = false;
    bool refuses(const char* /* request */) const { return false; }
    // Draws the stored frame again through the image library.
    void redrawPaused(OneFrameMode& mode);

    VideoControl<VideoRenderer> mControl{*this};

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
