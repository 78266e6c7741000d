// Helpers of the media suites: fixtures, whole-track reads and box surgery on MP4 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <media/FileSource.h>
#include <media/IMediaSource.h>
#include <media/MPEG4Extractor.h>

namespace android {
namespace test {

std::string fixturePath(const char* name);
std::vector<uint8_t> readFile(const std::string& path);
sp<MPEG4Extractor> openFixture(const char* name);
// The first track whose mime starts with prefix ("video/", "audio/"), or -1.
ssize_t findTrack(const sp<IMediaExtractor>& extractor, const char* prefix);
sp<IMediaSource> trackOf(const sp<IMediaExtractor>& extractor, const char* prefix);

struct Sample {
    int64_t timeUs = -1;
    int64_t durationUs = -1;
    bool sync = false;
    std::vector<uint8_t> bytes;
};
// One read with options (null: none); on OK *sample holds what the buffer held.
status_t readOne(const sp<IMediaSource>& source, Sample* sample,
                 const IMediaSource::ReadOptions* options = nullptr);
// Reads until an error (at most limit samples); *end gets the error.
std::vector<Sample> readAll(const sp<IMediaSource>& source, status_t* end = nullptr, size_t limit = 100000);

// Offset of the box at path (e.g. {"moov", "trak", "mdia", "mdhd"}), taking the n-th match of the
// first box named "trak" when trak is given; -1 when absent. Offsets point at the box header.
int64_t findBox(const std::vector<uint8_t>& file, const std::vector<std::string>& path, int trak = 0);
uint32_t getU32(const std::vector<uint8_t>& file, size_t offset);
void putU32(std::vector<uint8_t>* file, size_t offset, uint32_t value);
// Replaces the box at path (32-bit size) by a box of type with body; the boxes around it grow or shrink
// by as much. Chunk offsets stay: for files whose moov follows mdat. False when there is no such box.
bool replaceBox(std::vector<uint8_t>* file, const std::vector<std::string>& path, const char* type,
                const std::vector<uint8_t>& body, int trak = 0);

}  // namespace test
}  // namespace android
