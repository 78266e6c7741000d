// VekImageExtractor: the closed image library's frame copier, as the host offers it. Makes CPU-readable
// copies of decoded frames (from graphic buffers), RGBA copies for capture, and draws CPU frames on a
// window.
//
// Layouts: a CPU copy ("native buffer") is planar I420 in the decoder's output layout from setFormat:
// "stride" x "slice-height" luma (defaults align16 of "width" and "height"), then U and V of
// stride/2 x slice-height/2, i.e. stride x slice-height x 3/2 bytes. When the graphic buffer holds its
// picture in exactly that layout, the copy is that memory itself, shared (a picture is never written
// while shared: GraphicBuffer, PixelStorage), with the buffer's padding; otherwise it is made anew with
// zero padding. render shows such a shared copy without copying it again. An RGBA copy holds
// the format's "crop" rectangle (inclusive edges; the whole picture without one) as tight rows of
// crop width x 4 bytes, BT.601 limited range, each chroma sample covering its 2 x 2 block; its meta
// carries int32 "cropWidth", "cropheight" and "rotation" (the format's "rotation-degrees", 0 without).
// Graphic buffers may be any 4:2:0 format (I420, YV12, NV12, NV21).
//
// Thread-safe: the generator's looper, "postProcess", the renderer's looper and the renderer's thread all
// call it (one mutex, also held across the window calls of render).
#pragma once

#include <string>
#include <vector>

#include <codec/YuvPlanes.h>
#include <foundation/AMessage.h>
#include <foundation/MediaCodecBuffer.h>
#include <gui/ANativeWindow.h>
#include <utils/Errors.h>
#include <vendor/VekImageConverter.h>

namespace android {

class VekImageExtractor : public VekImageConverter {
public:
    VekImageExtractor() = default;

    // The frame layout: "width", "height" (required), "stride", "slice-height", "color-format" (19 or
    // absent), "crop", "rotation-degrees". BAD_VALUE (and no layout) otherwise.
    virtual status_t setFormat(const sp<AMessage>& format);
    // render draws there; the window is never connected here.
    virtual status_t setNativeWindow(const sp<ANativeWindow>& window);
    // out = a CPU copy of the frame in the layout above that nobody changes while it is held, or null with
    // an error (no frame, no layout, a frame smaller than the layout's picture, or not 4:2:0).
    virtual status_t extractNativeBufferFromGraphicBuffer(ANativeWindowBuffer* frame, sp<MediaCodecBuffer>& out);
    // out = the RGBA copy of the frame, or null with an error.
    virtual status_t extractRGBAFromGraphicBuffer(ANativeWindowBuffer* frame, sp<MediaCodecBuffer>& out);
    // The same from a CPU copy in the layout above (its size is the layout's).
    virtual status_t extractRGBAFromNativeBuffer(const void* data, sp<MediaCodecBuffer>& out);
    // Draws a CPU copy on the window: dequeues a buffer, fills it, applies the crop set with setCropSize
    // (if any) and queues it with the timestamp given (ns; by default the automatic one, the time it is
    // queued). 0 when drawn; non-zero without a window or a layout, or when the window refuses (not
    // connected, no free buffer).
    virtual int render(const void* data, int64_t timestampNs);
    int render(const void* data) { return render(data, NATIVE_WINDOW_TIMESTAMP_AUTO); }

    // Test seam: the operations called ("setFormat", "render", ...), oldest first; the newest 1024 kept.
    std::vector<std::string> getCallLog() const;

protected:
    ~VekImageExtractor() override = default;

private:
    struct Layout {
        bool valid = false;
        int32_t width = 0, height = 0;
        size_t stride = 0, sliceHeight = 0;
        int32_t cropLeft = 0, cropTop = 0, cropRight = -1, cropBottom = -1;
        int32_t rotation = 0;
    };

    // A CPU copy in the layout, from 4:2:0 planes of a picture at least as large as the layout's.
    sp<MediaCodecBuffer> makeNativeCopy_l(const YuvPlanes& src) const;
    sp<MediaCodecBuffer> makeRgbaCopy_l(const YuvPlanes& src) const;
    void logCall_l(const char* name);

    // --- Guarded by mLock.
    Layout mLayout;
    sp<AMessage> mFormat;
    sp<ANativeWindow> mWindow;
    std::vector<std::string> mCallLog;
};

}  // namespace android
