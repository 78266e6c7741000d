// RendererFactory: maps a renderer type to a concrete renderer.
#pragma once

#include <cstdint>

#include <foundation/AMessage.h>
#include <utils/RefBase.h>

namespace android {

struct AClock;
struct AudioOutput;
struct OutputGenerator;
struct Renderer;
class Surface;

struct RendererFactory {
    enum RendererType {
        kAudio = 0,         // PCM audio; the slow/fast-motion renderer for recordType 0 with recordingMode 1 or 2
        kVideo = 1,         // the video renderer on the surface
        kOffloadAudio = 2,  // compressed audio into an offloaded track
        kYUV = 3,           // software YUV video on the surface
    };

    // The new renderer (not yet registered on a looper), or null for a type that has none. recordType is
    // the file's audio record type ('saut'), recordingMode its recording mode ('srmd': 1 slow, 2 fast).
    static sp<Renderer> Create(const sp<OutputGenerator>& generator, const sp<AClock>& clock,
                               const sp<AMessage>& notify, const sp<AMessage>& format, RendererType type,
                               uint64_t recordType, uint64_t recordingMode, const sp<AudioOutput>& sink,
                               const sp<Surface>& surface);
};

}  // namespace android
