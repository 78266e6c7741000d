// Turns a generator type into a newly built generator around the given reader, adding a
// RangeGenerator for the types that need one and leaving init to the caller.
#define LOG_TAG "OutputGeneratorFactory"

#include "outputgenerator/OutputGeneratorFactory.h"

#include <log/log.h>

#include "outputgenerator/ADecoderOutputGeneratorImpl.h"
#include "outputgenerator/MediaCodecOutputGeneratorImpl.h"
#include "outputgenerator/OutputGenerator.h"
#include "outputgenerator/PassThroughOutputGenerator.h"
#include "outputgenerator/postgenerator/RangeGenerator.h"

namespace android {

// static
sp<OutputGenerator> OutputGeneratorFactory::Create(const sp<InputReader>& reader, sp<AMessage> trackFormat,
                                                   GeneratorType type, const sp<Surface>& surface,
                                                   const sp<ARegionInfo>& regionInfo) {
    switch (type) {
        case kMediaCodecAudio:
            // The wrapper and the generator inside it share one reader. Audio ignores the surface
            // argument and is the one case that passes on regionInfo.
            return new RangeGenerator(
                new MediaCodecOutputGeneratorImpl(reader, trackFormat, nullptr, true, regionInfo), reader);
        case kMediaCodecVideo:
            return new RangeGenerator(
                new MediaCodecOutputGeneratorImpl(reader, trackFormat, surface, false, nullptr), reader);
        case kMediaCodecVideoBuffer:
            // Passes a null surface even if the caller supplied one, which is what sends the
            // decoded video to memory; it also goes without the range wrapper.
            return new MediaCodecOutputGeneratorImpl(reader, trackFormat, nullptr, false, nullptr);
        case kADecoderAudio:
            return new RangeGenerator(new ADecoderOutputGeneratorImpl(reader, trackFormat, true), reader);
        case kADecoderVideo:
            return new RangeGenerator(new ADecoderOutputGeneratorImpl(reader, trackFormat, false), reader);
        case kPassThrough:
            return new PassThroughOutputGenerator(reader, trackFormat);
        default:
            // Callers must test for null before using the result.
            return nullptr;
    }
}

}  // namespace android
