// Test support of the YUV renderer suites, beside the scripted generator and the engine tap of the video
// renderer's suites (video_renderer/RendererTestSupport.h):
// - screens: a virtual display with its surface, and what a shown frame holds (its flat luma, or the frame
//   number the shared recordings paint into their bottom rows);
// - YUVHost: the engine's side of a YUV renderer built through RendererFactory (type 3), on its
//   "VideoRenderer" looper with a clock and a report tap;
// - FilePipeline: a recording's video track read and decoded by the software-decoder generator, as the
//   generator factory builds it, under a YUV renderer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <gui/DisplayConsumer.h>
#include <gui/Surface.h>
#include <media/IMediaSource.h>

#include "renderer/RendererFactory.h"
#include "renderer/YUVRenderer.h"
#include "video_renderer/RendererTestSupport.h"

namespace android {

struct YUVRendererTestPeer {
    static int32_t mode(const sp<YUVRenderer>& r) { return r->mRendererMode; }
    static bool haveModes(const sp<YUVRenderer>& r) { return r->mCurrentMode != nullptr; }
};

namespace yuvtest {

// The scripted frames: 32 x 16 planar 4:2:0 without padding.
constexpr int32_t kWidth = 32;
constexpr int32_t kHeight = 16;
constexpr size_t kFrameBytes = kWidth * kHeight * 3 / 2;

// A decoder output format of that layout (color format 19), with the track's frame rate (-1: none) and
// rotation.
sp<AMessage> yuvFormat(int32_t frameRate = 30, int32_t rotation = 0);

// A display and its surface (not connected). keepPixels keeps a copy of every shown frame.
struct Screen {
    sp<DisplayConsumer> display;
    sp<Surface> surface;

    static Screen make(bool keepPixels = true);
    std::vector<FrameRecord> frames() const { return display->frames(); }
    size_t shown() const { return display->counters().shown; }
    // Waits until count frames were shown.
    bool waitShown(size_t count, int64_t timeoutUs = rtest::kWaitUs) const {
        return display->waitForFrames(count, timeoutUs);
    }
};

// The luma of a shown frame's first pixel: the scripted items are filled with (timeUs / 1000) & 0xff.
int lumaOf(const FrameRecord& frame);
// The frame number the shared recordings paint into a frame (read before the frame's transform).
int paintedFrameNumber(const FrameRecord& frame);
std::vector<int> paintedFrameNumbers(const std::vector<FrameRecord>& frames);

// The engine's side of one YUV renderer.
struct YUVHost {
    YUVHost();
    ~YUVHost();

    // Builds the renderer through the factory, registers it and initialises it as the engine does;
    // waits for its 'intC'.
    void build(const sp<OutputGenerator>& generator, const sp<AMessage>& format, const sp<Surface>& surface,
               uint64_t recordingMode = 0);
    // Behind everything the renderer's looper was given so far.
    void barrier() { rtest::runOn(looper, [] {}); }
    int32_t mode() {
        int32_t m = -1;
        rtest::runOn(looper, [&] { m = YUVRendererTestPeer::mode(renderer); });
        return m;
    }
    // The reply of a capture request.
    sp<AMessage> capture();

    sp<ALooper> looper;
    sp<rtest::EngineTap> tap;
    sp<AClock> clock;
    sp<YUVRenderer> renderer;
};

// A recording's first video track under the software-decoder generator and a YUV renderer.
struct FilePipeline {
    explicit FilePipeline(const std::string& fixture, bool keepPixels = true);
    ~FilePipeline() = default;

    // The generator's seek completion or a step's, as the renderer reports it ('sekC' number index).
    int64_t waitSeek(size_t index) { return rtest::seekTimeOf(host.tap->waitFor(Renderer::kWhatSeekCompleted, index)); }

    Screen screen;
    sp<AMessage> format;  // the track format
    YUVHost host;         // last: torn down first, with the generator and reader
};

// Frame n of the shared recordings (30 frames per second).
inline int64_t frameTimeUs(int n) { return int64_t(n) * 1000000 / 30; }

}  // namespace yuvtest
}  // namespace android
