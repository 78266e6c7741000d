// Forms of the sample tables that other writers use, made from the fixtures by box surgery: 64-bit chunk
// offsets, 2-byte NAL length fields, signed (version 1) composition offsets. Each reads as the original.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <media/DataSource.h>

#include "media/MediaTestUtil.h"

namespace android {
namespace {

using test::Sample;
using Bytes = std::vector<uint8_t>;

const std::vector<std::string> kVideoStbl = {"moov", "trak", "mdia", "minf", "stbl"};

std::vector<std::string> videoBox(const char* name) {
    std::vector<std::string> path = kVideoStbl;
    path.push_back(name);
    return path;
}

std::vector<Sample> videoSamples(const Bytes& file) {
    sp<MPEG4Extractor> extractor = new MPEG4Extractor(new MemoryDataSource(file));
    sp<IMediaSource> video = test::trackOf(extractor, "video/");
    EXPECT_NE(nullptr, video);
    return video != nullptr ? test::readAll(video) : std::vector<Sample>();
}

void putU16(Bytes* b, size_t at, uint32_t v) {
    (*b)[at] = static_cast<uint8_t>(v >> 8);
    (*b)[at + 1] = static_cast<uint8_t>(v);
}

// The table body after the version, flags and count: count entries of width bytes.
struct Table {
    size_t body;  // offset of the first entry in the file
    uint32_t count;
};

Table tableOf(const Bytes& file, const char* name) {
    const int64_t at = test::findBox(file, videoBox(name));
    EXPECT_GE(at, 0) << name;
    return {static_cast<size_t>(at) + 16, test::getU32(file, static_cast<size_t>(at) + 12)};
}

// Where each video sample lies in the file, in decoding order (stsz, stsc, stco).
std::vector<std::pair<size_t, uint32_t>> videoSampleRanges(const Bytes& file) {
    const int64_t stsz = test::findBox(file, videoBox("stsz"));
    const Table stsc = tableOf(file, "stsc"), stco = tableOf(file, "stco");
    EXPECT_EQ(0u, test::getU32(file, static_cast<size_t>(stsz) + 12)) << "sizes of their own";
    const uint32_t count = test::getU32(file, static_cast<size_t>(stsz) + 16);
    std::vector<std::pair<size_t, uint32_t>> ranges;
    for (uint32_t chunk = 1, run = 0; chunk <= stco.count && ranges.size() < count; ++chunk) {
        while (run + 1 < stsc.count && test::getU32(file, stsc.body + (run + 1) * 12) <= chunk) ++run;
        const uint32_t perChunk = test::getU32(file, stsc.body + run * 12 + 4);
        size_t offset = test::getU32(file, stco.body + (chunk - 1) * 4);
        for (uint32_t k = 0; k < perChunk && ranges.size() < count; ++k) {
            const uint32_t size = test::getU32(file, static_cast<size_t>(stsz) + 20 + ranges.size() * 4);
            ranges.emplace_back(offset, size);
            offset += size;
        }
    }
    return ranges;
}

TEST(SampleTableFormTest, SixtyFourBitChunkOffsets) {
    const Bytes original = test::readFile(test::fixturePath("av_baseline.mp4"));  // moov after mdat
    Bytes file = original;
    const Table stco = tableOf(file, "stco");
    Bytes body = {0, 0, 0, 0, 0, 0, 0, 0};
    test::putU32(&body, 4, stco.count);
    for (uint32_t i = 0; i < stco.count; ++i) {
        const uint32_t offset = test::getU32(file, stco.body + i * 4);
        body.insert(body.end(), {0, 0, 0, 0, 0, 0, 0, 0});
        test::putU32(&body, body.size() - 4, offset);
    }
    ASSERT_TRUE(test::replaceBox(&file, videoBox("stco"), "co64", body));
    ASSERT_LT(test::findBox(file, videoBox("stco")), 0);

    const std::vector<Sample> want = videoSamples(original), got = videoSamples(file);
    ASSERT_EQ(120u, got.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(want[i].bytes, got[i].bytes) << "sample " << i;
        EXPECT_EQ(want[i].timeUs, got[i].timeUs) << "sample " << i;
    }
}

// Each NAL unit's 4-byte length becomes a 2-byte one, and the unit gains two trailing zero bytes, so the
// samples keep their size and place; the avcC record says 2.
TEST(SampleTableFormTest, TwoByteNalLengths) {
    const Bytes original = test::readFile(test::fixturePath("av_baseline.mp4"));
    Bytes file = original;
    Bytes expected;  // every sample's Annex B form, back to back
    for (const auto& [offset, size] : videoSampleRanges(original)) {
        for (size_t pos = offset; pos < offset + size;) {
            const uint32_t length = test::getU32(original, pos);
            ASSERT_LT(length + 2, 0x10000u);
            putU16(&file, pos, length + 2);
            memmove(&file[pos + 2], &original[pos + 4], length);
            file[pos + 2 + length] = file[pos + 3 + length] = 0;
            expected.insert(expected.end(), {0, 0, 0, 1});
            expected.insert(expected.end(), original.begin() + pos + 4, original.begin() + pos + 4 + length);
            expected.insert(expected.end(), {0, 0});
            pos += 4 + length;
        }
    }
    const int64_t stsd = test::findBox(file, videoBox("stsd"));
    ASSERT_GE(stsd, 0);
    const auto avcC = std::search(file.begin() + stsd, file.begin() + stsd + test::getU32(file, stsd),
                                  std::begin("avcC"), std::begin("avcC") + 4);
    ASSERT_NE(file.begin() + stsd + test::getU32(file, stsd), avcC);
    uint8_t& lengthSize = *(avcC + 4 + 4);  // version, profile, compatibility, level, then the size
    ASSERT_EQ(0xff, lengthSize);
    lengthSize = 0xfd;

    Bytes got;
    for (const Sample& s : videoSamples(file)) got.insert(got.end(), s.bytes.begin(), s.bytes.end());
    EXPECT_TRUE(got == expected) << got.size() << " bytes, " << expected.size() << " expected";
}

// The composition offsets of a B-frame stream as signed offsets from the decoding time (version 1; the
// B-frames' are negative), with no edit to cancel a delay: the same presentation times.
TEST(SampleTableFormTest, SignedCompositionOffsets) {
    const Bytes original = test::readFile(test::fixturePath("av_main_bframes.mp4"));
    Bytes file = original;
    const int64_t ctts = test::findBox(file, videoBox("ctts"));
    ASSERT_GE(ctts, 0);
    const Table entries = tableOf(file, "ctts");
    const int64_t elst = test::findBox(file, {"moov", "trak", "edts", "elst"});
    ASSERT_GE(elst, 0);
    ASSERT_EQ(0u, file[elst + 8]) << "version 0 elst";
    const uint32_t mediaTime = test::getU32(file, static_cast<size_t>(elst) + 20);
    ASSERT_GT(mediaTime, 0u);
    file[ctts + 8] = 1;
    bool negative = false;
    for (uint32_t e = 0; e < entries.count; ++e) {
        const size_t at = entries.body + e * 8 + 4;
        const int32_t offset = static_cast<int32_t>(test::getU32(file, at)) - static_cast<int32_t>(mediaTime);
        negative = negative || offset < 0;
        test::putU32(&file, at, static_cast<uint32_t>(offset));
    }
    ASSERT_TRUE(negative);
    test::putU32(&file, static_cast<size_t>(elst) + 20, 0);

    const std::vector<Sample> want = videoSamples(original), got = videoSamples(file);
    ASSERT_EQ(120u, got.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i].timeUs, got[i].timeUs) << "sample " << i;
}

}  // namespace
}  // namespace android
