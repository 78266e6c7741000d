// Test support for the codec suites: fixtures demuxed with libavformat (so the tests do not depend on our
// own parser), reference hashes, and a surface with a display behind it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <foundation/AMessage.h>
#include <gui/DisplayConsumer.h>
#include <gui/GraphicBuffer.h>
#include <gui/Surface.h>

#include "support/Fixtures.h"

namespace android {
namespace codectest {

using test::fixturePath;
using test::md5Hex;
using test::readFile;
using test::referenceHashes;

struct Sample {
    std::vector<uint8_t> data;
    int64_t timeUs = 0;
    bool sync = false;
    uint32_t flags = 0;  // queued with these codec flags
};

enum class StreamForm {
    kFile,    // as the MP4 holds it: avcC in "csd-0", length-prefixed samples
    kAnnexB,  // parameter sets behind start codes in "csd-0" and "csd-1", samples with start codes
};

struct Track {
    std::vector<Sample> samples;  // decoding order
    sp<AMessage> format;          // "mime", "csd-*", "width"/"height" or "sample-rate"/"channel-count", "max-input-size"
    std::vector<std::vector<uint8_t>> csd;
};

// The first video or audio track of a fixture. Fails the test (and answers false) when it cannot be read.
bool loadTrack(const std::string& fixture, bool video, StreamForm form, Track* track);

// MD5 of a width x height I420 picture packed without padding (as framemd5 hashes it).
std::string md5OfI420(const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t yStride, size_t chromaStride,
                      size_t width, size_t height);
// The same for a codec buffer laid out with stride and slice height, and for a locked I420 graphic buffer.
std::string md5OfI420Buffer(const uint8_t* base, size_t stride, size_t sliceHeight, size_t width, size_t height);
std::string md5OfGraphicBuffer(const sp<GraphicBuffer>& buffer, size_t width, size_t height);

// A Surface over a buffer queue with a virtual display on its consumer end (frames shown at once and
// recorded, with their pixels when asked).
struct TestSurface {
    explicit TestSurface(bool keepPixels = false);
    ~TestSurface();

    // Buffers dequeued from the queue and neither queued nor cancelled yet.
    uint64_t outstandingCount() const;

    sp<Surface> surface;
    sp<DisplayConsumer> display;
};

}  // namespace codectest
}  // namespace android
