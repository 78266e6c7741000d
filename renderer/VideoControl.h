// VideoControl: the control the two video renderers share, VideoRenderer (the codec shows forward frames)
// and YUVRenderer (it draws every frame itself), and what their presentation modes share.
//
// Each renderer R owns a VideoControl<R> and hands it start, pause, seek, frame steps, mode switches, the
// two-step drain, anchoring, capture, zoom and speed. The control runs on the renderer's looper (the
// caller-thread operations only post or, for the speed, write mSpeed) and works on the renderer's own
// fields: those of Renderer, the four mode pointers, mStoredRendererMode, mPendingSeekType, mEOS,
// mRenderingStartedNotified, mSurface, mConverter, mFrameRate, mVideoFrameScheduler, mSchedulerSpeed.
// What differs it asks the renderer, its presenter, for:
//   R::kLogTag              the log tag of the renderer's lines
//   R::kRunsWithoutSurface  a renderer that draws itself plays on without a surface (nothing is drawn);
//                           one whose codec shows the frames ends a frame step at once without one
//   R::kLogsEveryStart      "[%s] onStart" at every start, or only once rendering started
//   R::kNamedDrainLogs      the drain's warnings carry the instance name, and a drain step without modes
//                           is logged
//   R::OneFrameBase         the common base of its two one-frame modes
//   bool R::refuses(const char* request)    start, seek and mode requests it cannot serve (no modes)
//   void R::redrawPaused(R::OneFrameBase&)  redraws the paused picture after a zoom
// Its modes do the rest: fetch, show or draw, post back or drop (the shared parts in videomode below).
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
// generator is told then (and only then); a held frame moves only between twins; every switch raises
// the drain generation.
//
// Drain cycle: kWhatPostDrainOutput asks the mode for the next frame and its delay, kWhatDrainOutput
// (posted after that delay) shows, draws or drops it. Both carry the drain generation, which seeks and
// every mode switch raise. Only the one-frame modes run while paused or sync-blocked.
//
// While the anchor (no audio) the renderer drives the clock: rate on start, pause and speed changes
// (applied on its looper), anchors and starting times from the one-frame modes (only then: a picture
// never holds a clock the sound drives) and from direction-switch completions, the clock strategy with
// the direction, and a start of a clock nobody anchored at the picture.
#pragma once

#include <cstdint>

#include <foundation/AMessage.h>
#include <foundation/AString.h>
#include <foundation/MediaCodecBuffer.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include "interface/RavloTypes.h"
#include "renderer/Renderer.h"

namespace android {

struct AClock;
struct OutputGenerator;
struct VideoFrameScheduler;

// The messages, drain status and pacing of both video renderers.
struct VideoRendering {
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
};

template <class R>
class VideoControl : public VideoRendering {
public:
    explicit VideoControl(R& renderer) : mR(renderer) {}

    // Caller's thread.
    status_t setPlaybackSettings(float speed);
    status_t getCurrentFrame(sp<AMessage>* reply);
    status_t setVideoZoom(int left, int right, int top, int bottom);
    status_t updateVideoScheduler(float speed);

    // The renderer's looper. False: the renderer passes msg on to the base table (generator
    // notifications are pre-handled here and passed on too).
    bool onMessageReceived(const sp<AMessage>& msg);
    void onStart();
    void onPause();
    void onSeekTo(int64_t seekTimeUs, ravlo_frame_type type);
    void onPostDrainOutput(const sp<AMessage>& msg);
    void onDrainOutput(const sp<AMessage>& msg);
    void onSetRendererMode(ravlo_mode_type mode);
    // The anchor flag, into both one-frame modes; a playing anchor starts a clock nobody runs.
    void onSetVideoAsAnchor(int anchor);
    // Reports a pending next-frame step as done at the last shown frame.
    void completeNextFrameStep();
    // The mode object of a mode number, null for others or before the modes exist.
    sp<Renderer::Mode> modeFor(int32_t mode) const;

private:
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
    void postDrainStep(int64_t delayUs);
    // A switch to the one-frame twin of a continuous mode (0 to 2, 1 to 3); others stay.
    void switchToOneFrameTwin();
    // As the anchor, starts a clock that nobody anchored (the sound ended without being heard) at the
    // picture, now; true when it did.
    bool anchorIdleClock();
    void notifyRenderingStarted();
    // (A member template: R is not complete where the renderer declares its control.)
    template <class Q = R>
    typename Q::OneFrameBase* currentOneFrameMode() const;

    R& mR;
};

// What the presentation modes of both renderers share. name is the instance name, modeTag the mode's tag
// in its log lines, logTag the renderer's log tag.
namespace videomode {

int64_t timeOf(const sp<AMessage>& item);
sp<MediaCodecBuffer> cpuBufferOf(const sp<AMessage>& item);
// The format's "frame-rate" (int32 or float), -1 when it has none.
int32_t frameRateOf(const sp<AMessage>& format);
// A deep copy of a frame's CPU data (its source goes back to the generator with the message).
sp<MediaCodecBuffer> deepCopy(const sp<MediaCodecBuffer>& source);

// Whether an item is of the other direction than the mode's, left in the queue by a direction switch
// that the generator has not made yet.
using OtherDirection = bool (*)(const sp<AMessage>& item, bool backward);

struct Fetch {
    const char* logTag;
    const AString& name;
    const char* modeTag;
    const sp<OutputGenerator>& generator;
    OtherDirection otherDirection;
    bool backward;
};

// The first part of every postDrainOutput: keeps the held item, or takes the generator's front item.
// *delayUs is the poll interval when there is none.
status_t fetch(const Fetch& f, sp<AMessage>* held, int64_t* delayUs);
// The continuous modes' fetch: the held frame and the delay after which it is to be shown.
status_t timedFetch(const Fetch& f, const sp<AClock>& clock, const sp<VideoFrameScheduler>& scheduler,
                    sp<AMessage>* held, int64_t* delayUs);
// The one-frame modes' fetch: due at once.
status_t oneFrameFetch(const Fetch& f, sp<AMessage>* held, int64_t* delayUs);
// Forward thinning of high effective rates (clock rate x frame rate above 90, never in a slow-motion
// recording): whether a frame is dropped; a late one is, and restarts the cycle.
bool dropped(float clockRate, int32_t frameRate, uint64_t recordingMode, bool late, int32_t* thinningCounter);

}  // namespace videomode

}  // namespace android
