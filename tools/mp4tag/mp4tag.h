// mp4tag: adds our vendor udta values and region entries to an MP4 file, and prints what a file holds.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace android {

struct TagRequest {
    std::vector<std::pair<uint32_t, int32_t>> mUdta;          // key, value
    std::vector<std::pair<std::string, std::string>> mRegions;  // entry name, text
    // Handler type ('vide', 'soun'), new length in ms of the first edit of its tracks that plays media.
    std::vector<std::pair<uint32_t, uint32_t>> mEditLengths;
};

int runInfo(const char* path, bool listSamples);
// Prints the region entries the region-metadata reader finds.
void printRegions(const char* path);
int runSet(const char* in, const char* out, const TagRequest& request);

}  // namespace android
