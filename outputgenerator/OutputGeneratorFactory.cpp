#define LOG_TAG "OutputGeneratorFactory"

#include "outputgenerator/OutputGeneratorFactory.h"

#include <log/log.h>

#include "outputgenerator/OutputGenerator.h"

namespace android {

// static
sp<OutputGenerator> OutputGeneratorFactory::Create(const sp<InputReader>& /*reader*/, sp<AMessage> /*trackFormat*/,
                                                   GeneratorType type, const sp<Surface>& /*surface*/,
                                                   const sp<ARegionInfo>& /*regionInfo*/) {
    switch (type) {
        // The concrete generators and their range wrapper are not built yet: no type has a generator.
        case kMediaCodecAudio:
        case kMediaCodecVideo:
        case kPassThrough:
        case kADecoderAudio:
        case kADecoderVideo:
        case kMediaCodecVideoBuffer:
            ALOGW("Create: generator type %d is not available", type);
            return nullptr;
        default:
            return nullptr;
    }
}

}  // namespace android
