// Chooses the concrete renderer for a stream from its type and, for PCM audio, also from the two
// recording values, and returns a new object wired to the caller's generator, clock and notify
// message. The sink goes to the audio renderers and the surface to the picture renderers; no state
// is kept between calls.
#define LOG_TAG "RendererFactory"

#include "renderer/RendererFactory.h"

#include <gui/Surface.h>
#include <log/log.h>

#include "services/AudioOutput.h"
#include "renderer/AudioRenderer.h"
#include "renderer/OffloadAudioRenderer.h"
#include "renderer/SlowFastAudioRenderer.h"
#include "renderer/VideoRenderer.h"
#include "renderer/YUVRenderer.h"

namespace android {

// static
sp<Renderer> RendererFactory::Create(const sp<OutputGenerator>& generator, const sp<AClock>& clock,
                                     const sp<AMessage>& notify, const sp<AMessage>& format, RendererType type,
                                     uint64_t recordType, uint64_t recordingMode, const sp<AudioOutput>& sink,
                                     const sp<Surface>& surface) {
    switch (type) {
        case kVideo:
            return new VideoRenderer(generator, clock, notify, format, surface, recordingMode);
        case kAudio:
            // A slow- or fast-motion recording whose audio follows its regions.
            if (recordType == 0 && (recordingMode == 1 || recordingMode == 2)) {
                // Both values must match: recordType 0 with recordingMode 2 comes here, while
                // recordType 1 with the same mode gets the plain AudioRenderer below.
                return new SlowFastAudioRenderer(generator, clock, notify, format, sink, recordingMode);
            }
            return new AudioRenderer(generator, clock, notify, format, sink);
        case kOffloadAudio:
            return new OffloadAudioRenderer(generator, clock, notify, format, sink);
        case kYUV:
            return new YUVRenderer(generator, clock, notify, format, surface, recordingMode);
        default:
            return nullptr;
    }
}

}  // namespace android
