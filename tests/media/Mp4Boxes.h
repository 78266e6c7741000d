// A recording as a tree of boxes, for tests that build odd files from the fixtures: parse, change
// what a box holds (sizes follow), write out again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace android {
namespace test {

struct Mp4Box {
    std::string type;
    std::vector<uint8_t> payload;  // the body of a leaf box
    std::vector<Mp4Box> children;  // the boxes of a container
    bool container = false;

    static Mp4Box leaf(const std::string& type, std::vector<uint8_t> payload);
    static Mp4Box parent(const std::string& type, std::vector<Mp4Box> children);

    // The n-th box named by path below this one (e.g. {"trak", "mdia", "minf", "stbl", "stsz"}), or null.
    Mp4Box* find(const std::vector<std::string>& path, int n = 0);
    // Children named type removed.
    void remove(const std::string& type);
    std::vector<uint8_t> bytes() const;
};

// The top-level boxes of a file (moov, trak, mdia, minf, stbl, edts, dinf, mvex, moof and traf are
// opened as containers, the others kept whole).
std::vector<Mp4Box> parseMp4(const std::vector<uint8_t>& file);
std::vector<uint8_t> writeMp4(const std::vector<Mp4Box>& boxes);

// Big-endian payload pieces.
void appendU32(std::vector<uint8_t>* out, uint32_t v);
void appendU64(std::vector<uint8_t>* out, uint64_t v);
// A full box payload: version, flags, then the given 32-bit fields.
std::vector<uint8_t> fullBox(uint8_t version, uint32_t flags, const std::vector<uint32_t>& fields);

}  // namespace test
}  // namespace android
