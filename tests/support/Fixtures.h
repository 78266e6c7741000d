// Test recordings and their reference decodes: where a recording is, its bytes, its tracks, and the
// per-frame MD5s ffmpeg wrote beside it (X.framemd5 beside X.mp4).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <media/IMediaSource.h>
#include <media/MetaData.h>

namespace android {
namespace test {

// A shared recording (tests/fixtures) or, failing that, one the build makes (make-fixtures --generated).
std::string fixturePath(const std::string& name);
std::vector<uint8_t> readFile(const std::string& path);

// The first audio or video track of a recording through the media extractor (not started), with its
// metadata in *meta; null when there is none.
sp<IMediaSource> openTrack(const std::string& fixture, bool audio, sp<MetaData>* meta);

// A framemd5 file: its header (a media type, time base and, for audio, sample rate per stream) and
// one line per decoded frame.
struct FrameMd5 {
    struct Frame {
        int stream = 0;
        int64_t dts = 0, pts = 0, duration = 0;
        size_t size = 0;
        std::string hash;
    };
    std::vector<std::string> mediaTypes;                 // "#media_type N: video"
    std::vector<std::pair<int64_t, int64_t>> timeBases;  // "#tb N: 1/30"
    uint32_t sampleRate = 0;                             // "#sample_rate N: 44100"
    std::vector<Frame> frames;                           // in the file's order

    std::vector<std::string> hashes(int stream) const;
};
// Reads the framemd5 of a recording: name is X.framemd5 or X.mp4, a fixture's name or a path. Fails the
// test when it cannot be read.
FrameMd5 readFrameMd5(const std::string& name);
// The hashes of one stream (0 video, 1 audio in the shared recordings), in order.
std::vector<std::string> referenceHashes(const std::string& name, int stream = 0);

std::string md5Hex(const uint8_t* data, size_t size);
std::string md5Hex(const std::vector<uint8_t>& bytes);
// MD5 of the width x height picture of an I420 buffer laid out with stride and slice height, packed
// without padding (as framemd5 hashes it).
std::string md5OfI420(const uint8_t* base, size_t stride, size_t sliceHeight, size_t width, size_t height);

}  // namespace test
}  // namespace android
