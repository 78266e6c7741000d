#define LOG_TAG "OutputGeneratorFactory"

#include "outputgenerator/OutputGeneratorFactory.h"

#include <log/log.h>

#include "outputgenerator/ADecoderOutputGeneratorImpl.h"
#include "outputgenerator/OutputGenerator.h"

namespace android {

// static
sp<OutputGenerator> OutputGeneratorFactory::Create(const sp<InputReader>& reader, sp<AMessage> trackFormat,
                                                   GeneratorType type, const sp<Surface>& /*surface*/,
                                                   const sp<ARegionInfo>& /*regionInfo*/) {
    switch (type) {
        // The software decoders' generators; the range wrapper is not built yet.
        case kADecoderAudio:
            return new ADecoderOutputGeneratorImpl(reader, trackFormat, true);
        case kADecoderVideo:
            return new ADecoderOutputGeneratorImpl(reader, trackFormat, false);
        // The platform codec's generators and the range wrapper are not built yet.
        case kMediaCodecAudio:
        case kMediaCodecVideo:
        case kPassThrough:
        case kMediaCodecVideoBuffer:
            ALOGW("Create: generator type %d is not available", type);
            return nullptr;
        default:
            return nullptr;
    }
}

}  // namespace android
