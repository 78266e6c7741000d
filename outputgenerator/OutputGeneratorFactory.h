// OutputGeneratorFactory: maps a generator type to a concrete output generator.
#pragma once

#include <foundation/AMessage.h>
#include <gui/Surface.h>
#include <utils/RefBase.h>

#include "inputreader/InputReader.h"
#include "services/ARegionInfo.h"

namespace android {

struct OutputGenerator;

struct OutputGeneratorFactory {
    enum GeneratorType {
        kMediaCodecAudio = 0,        // platform codec, audio, with the region table; range-wrapped
        kMediaCodecVideo = 1,        // platform codec, video on the surface; range-wrapped
        kPassThrough = 2,            // compressed audio for offload
        kADecoderAudio = 3,          // software decoder, audio; range-wrapped
        kADecoderVideo = 4,          // software decoder, video; range-wrapped
        kMediaCodecVideoBuffer = 5,  // platform codec, video to memory
    };

    // The new generator, or null for a type that has no generator. The caller hands it to its renderer,
    // which registers it on "Generator Looper" and calls init.
    static sp<OutputGenerator> Create(const sp<InputReader>& reader, sp<AMessage> trackFormat, GeneratorType type,
                                      const sp<Surface>& surface, const sp<ARegionInfo>& regionInfo);
};

}  // namespace android
