// Passes the public generator operations straight to a wrapped generator and gives that one its
// own looper thread. init builds the looper before the inner init, and reset takes it down after
// the inner reset; destruction releases a looper that is still there. Since the release clears the
// pointer, a later init starts with a new looper.
#define LOG_TAG "PostGenerator"

#include "outputgenerator/postgenerator/PostGenerator.h"

#include <log/log.h>

namespace android {

PostGenerator::PostGenerator(const sp<OutputGenerator>& inner, const sp<InputReader>& reader)
    : OutputGenerator(reader), mGenerator(inner) {}

PostGenerator::~PostGenerator() {
    releaseLooper();
}

status_t PostGenerator::init(const sp<AMessage>& notify, bool softwareCodec) {
    mGeneratorLooper = new ALooper;
    mGeneratorLooper->setName("Generator Looper");
    mGeneratorLooper->start(false, false, -16);
    // Registered before its init runs, so that messages the inner generator posts to itself
    // already have a looper.
    mGeneratorLooper->registerHandler(mGenerator);
    return mGenerator->init(notify, softwareCodec);
}

status_t PostGenerator::start() {
    return mGenerator->start();
}

status_t PostGenerator::pause() {
    return mGenerator->pause();
}

status_t PostGenerator::seekTo(int64_t seekTimeUs, ravlo_frame_type type) {
    return mGenerator->seekTo(seekTimeUs, type);
}

status_t PostGenerator::reset() {
    // The inner reset goes first, while its looper still runs; its status is kept across the
    // release and returned.
    const status_t err = mGenerator->reset();
    releaseLooper();
    return err;
}

status_t PostGenerator::setParameters(const sp<AMessage>& params) {
    return mGenerator->setParameters(params);
}

int64_t PostGenerator::getCurrentOutputTime() {
    return mGenerator->getCurrentOutputTime();
}

status_t PostGenerator::getOutputBuffer(sp<AMessage>* buffer) {
    return mGenerator->getOutputBuffer(buffer);
}

status_t PostGenerator::setPlaybackRange(bool enable, int64_t startTimeUs, int64_t endTimeUs) {
    return mGenerator->setPlaybackRange(enable, startTimeUs, endTimeUs);
}

status_t PostGenerator::setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs,
                                               bool immediateNotify) {
    return mGenerator->setOutputGeneratorType(mode, lastRenderTimeUs, immediateNotify);
}

status_t PostGenerator::setVideoSurface(const sp<Surface>& surface) {
    return mGenerator->setVideoSurface(surface);
}

// The overridden init does the set-up, so nothing is left for this hook.
status_t PostGenerator::onInit(bool /*softwareCodec*/) {
    return OK;
}

void PostGenerator::releaseLooper() {
    // Makes a second call harmless, as when destruction follows a reset.
    if (mGeneratorLooper == nullptr) {
        return;
    }
    if (mGenerator != nullptr) {
        mGeneratorLooper->unregisterHandler(mGenerator->id());
    }
    mGeneratorLooper->stop();
    mGeneratorLooper.clear();
}

}  // namespace android
