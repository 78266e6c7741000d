// PostGenerator: an OutputGenerator that decodes nothing itself but wraps an inner generator, hosts it
// on a looper of its own and forwards the public operations to it, so that a subclass can stand between
// the renderer and the inner generator's output.
//
// The renderer registers the wrapper on its "Generator Looper", where it stays idle; the inner generator
// runs on the wrapper's own "Generator Looper" (made by init, stopped by reset) and reports directly to
// the renderer through the notify message init hands on unchanged. Owns the inner generator and that
// looper. Every forward runs on the caller's thread; the wrapper keeps no state that needs a lock.
#pragma once

#include <foundation/ALooper.h>

#include "outputgenerator/OutputGenerator.h"

namespace android {

struct PostGenerator : public OutputGenerator {
    // reader: the inner generator's reader; kept, never registered or read.
    PostGenerator(const sp<OutputGenerator>& inner, const sp<InputReader>& reader);

    // Starts the wrapper's looper with the inner generator on it, then the inner init.
    status_t init(const sp<AMessage>& notify, bool softwareCodec) override;
    status_t start() override;
    status_t pause() override;
    status_t seekTo(int64_t seekTimeUs, ravlo_frame_type type) override;
    // The inner reset, then the wrapper's looper (if any) is stopped and released.
    status_t reset() override;
    status_t setParameters(const sp<AMessage>& params) override;
    int64_t getCurrentOutputTime() override;
    status_t getOutputBuffer(sp<AMessage>* buffer) override;
    status_t setPlaybackRange(bool enable, int64_t startTimeUs, int64_t endTimeUs) override;
    status_t setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs, bool immediateNotify) override;
    status_t setVideoSurface(const sp<Surface>& surface) override;
    // getOutputFormat is not forwarded: INVALID_OPERATION (a subclass asks mGenerator itself).

protected:
    ~PostGenerator() override;

    status_t onInit(bool softwareCodec) override;
    void onStart() override {}
    void onPause() override {}
    void onSeek(int64_t /*seekTimeUs*/, ravlo_frame_type /*type*/) override {}
    void onReset() override {}
    void onFlush() override {}
    void onSetParameters(const sp<AMessage>& /*params*/) override {}
    void onRequestOutputBuffer() override {}

    // --- Immutable after construction.
    const sp<OutputGenerator> mGenerator;

    // --- Renderer's threads (init, then reset and destruction, one after the other).
    sp<ALooper> mGeneratorLooper;

private:
    void releaseLooper();
};

}  // namespace android
