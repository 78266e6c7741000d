// Recordings whose video sample times are odd (a timescale of 1, huge deltas, offsets and edits, a
// media duration of 2^61, every sample at one time), made from a fixture by changing its video trak.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "media/MediaTestUtil.h"
#include "media/Mp4Boxes.h"

namespace android {
namespace test {

struct OddTimesCase {
    const char* what;
    bool needsCtts;  // changes the composition offsets (the fixture must have them)
    std::function<void(Mp4Box* videoTrak)> mutate;
};

inline std::vector<OddTimesCase> oddTimesCases() {
    auto payload = [](Mp4Box* trak, std::vector<std::string> path) -> std::vector<uint8_t>& {
        return trak->find(path)->payload;
    };
    auto stbl = [](const char* box) { return std::vector<std::string>{"mdia", "minf", "stbl", box}; };
    // The media header of version 1 with a duration of 2^61 units, and no edit list.
    auto hugeMediaDuration = [=](Mp4Box* t) {
        t->remove("edts");
        std::vector<uint8_t>& mdhd = payload(t, {"mdia", "mdhd"});
        const uint32_t timescale = getU32(mdhd, 12);
        std::vector<uint8_t> v1 = fullBox(1, 0, {0, 0, 0, 0, timescale});
        appendU64(&v1, uint64_t(1) << 61);
        v1.insert(v1.end(), mdhd.begin() + 20, mdhd.end());
        mdhd = v1;
    };
    return {
            {"video timescale 1", false, [=](Mp4Box* t) { putU32(&payload(t, {"mdia", "mdhd"}), 12, 1); }},
            {"a video delta of 2^31", false, [=](Mp4Box* t) { putU32(&payload(t, stbl("stts")), 12, 0x80000000u); }},
            {"every video delta 0", false, [=](Mp4Box* t) { putU32(&payload(t, stbl("stts")), 12, 0); }},
            {"a media duration of 2^61 and no edit", false, hugeMediaDuration},
            // The samples really span 192 days: more than the player's milliseconds hold.
            {"a video delta of 2^31, a media duration of 2^61 and no edit", false,
             [=](Mp4Box* t) {
                 putU32(&payload(t, stbl("stts")), 12, 0x80000000u);
                 hugeMediaDuration(t);
             }},
            {"an edit of 2^32 - 1 ms", false,
             [=](Mp4Box* t) { putU32(&payload(t, {"edts", "elst"}), 8, 0xffffffffu); }},
            {"an edit starting at 2^31 - 1 units", false,
             [=](Mp4Box* t) { putU32(&payload(t, {"edts", "elst"}), 12, 0x7fffffffu); }},
            {"a composition offset of INT_MIN", true,
             [=](Mp4Box* t) { putU32(&payload(t, stbl("ctts")), 12, 0x80000000u); }},
            {"every composition offset INT_MIN", true,
             [=](Mp4Box* t) {
                 std::vector<uint8_t>& ctts = payload(t, stbl("ctts"));
                 for (size_t at = 12; at + 4 <= ctts.size(); at += 8) putU32(&ctts, at, 0x80000000u);
             }},
    };
}

// The fixture with its first (video) trak changed as the case says.
inline std::vector<uint8_t> withOddTimes(const char* fixture, const OddTimesCase& c) {
    std::vector<Mp4Box> boxes = parseMp4(readFile(fixturePath(fixture)));
    for (Mp4Box& b : boxes) {
        if (b.type == "moov") c.mutate(b.find({"trak"}));
    }
    return writeMp4(boxes);
}

}  // namespace test
}  // namespace android
