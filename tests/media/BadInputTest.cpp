// Broken files: open fails (also where the video or the sound cannot be played: the file is refused, never
// played in part), an empty track is left out, reads answer errors; never a crash, an endless loop or an
// allocation sized by what the file claims. Runs under ASan/UBSan with the other suites.
#include <functional>

#include <gtest/gtest.h>

#include <media/Utils.h>

#include "media/MediaTestUtil.h"
#include "media/Mp4Boxes.h"

namespace android {
namespace {

using test::Sample;
using Options = IMediaSource::ReadOptions;
using Bytes = std::vector<uint8_t>;

const std::vector<std::string> kVideoStbl = {"moov", "trak", "mdia", "minf", "stbl"};

std::vector<std::string> videoBox(const char* name) {
    std::vector<std::string> path = kVideoStbl;
    path.push_back(name);
    return path;
}

// Sets the 32-bit field at delta bytes into the box at path (first trak: video).
std::function<void(Bytes*)> setField(std::vector<std::string> path, size_t delta, uint32_t value) {
    // The edit runs later, when the test applies it, so path, delta and value are captured by
    // copy. Deltas count from the box's own 32-bit size: 0 is that size, 4 the type, 8 version and
    // flags, 12 the first field after them. A failed ASSERT leaves only this lambda, with the
    // bytes unchanged.
    return [=](Bytes* b) {
        const int64_t at = test::findBox(*b, path);
        ASSERT_GE(at, 0);
        test::putU32(b, static_cast<size_t>(at) + delta, value);
    };
}

std::function<void(Bytes*)> cutAt(std::function<size_t(const Bytes&)> where) {
    // The position is computed from the bytes at hand when the edit runs, so one case can cut
    // relative to a box and another at a fraction of the size.
    return [=](Bytes* b) { b->resize(where(*b)); };
}

struct BadCase {
    const char* what;
    const char* fixture;
    std::function<void(Bytes*)> mutate;
    // 0 means the whole file is refused; 1 comes up where the empty video track is left out and
    // the sound stays.
    size_t tracks;           // tracks left
    status_t firstVideoRead;  // result of the first read of the video track; 1: no video track
};

// Positive, so it cannot be mistaken for OK or for one of the negative error codes a read answers.
const status_t kNoVideo = 1;

// Each case damages one fixture in one place, so a wrong result points at one check. Field
// positions follow the box layouts: in stsz, 12 is the uniform sample size, 16 the sample count
// and 20 the first entry; in stsc, 16 is the first entry's first chunk and 20 its samples per
// chunk; in version 0 mdhd and mvhd boxes, 20 is the timescale.
std::vector<BadCase> badCases() {
    auto moovAt = [](const Bytes& b) { return static_cast<size_t>(test::findBox(b, {"moov"})); };
    return {
            {"cut inside moov", "av_faststart.mp4", cutAt([=](const Bytes& b) { return moovAt(b) + 100; }), 0,
             kNoVideo},
            {"cut inside mdat, moov first", "av_faststart.mp4",
             cutAt([](const Bytes& b) { return b.size() * 6 / 10; }), 2, OK},
            {"cut inside mdat, moov last", "av_baseline.mp4", cutAt([](const Bytes& b) { return b.size() / 2; }),
             0, kNoVideo},
            {"moov overruns the file", "av_faststart.mp4", setField({"moov"}, 0, 0x7fffffff), 0, kNoVideo},
            {"stbl overruns its parent", "av_faststart.mp4", setField(kVideoStbl, 0, 0x7fffffff), 0, kNoVideo},
            {"absurd sample count", "av_faststart.mp4", setField(videoBox("stsz"), 16, 0xffffffff), 0, kNoVideo},
            {"sample count past the size table", "av_faststart.mp4", setField(videoBox("stsz"), 16, 100000), 0,
             kNoVideo},
            {"no samples", "av_faststart.mp4", setField(videoBox("stsz"), 16, 0), 1, kNoVideo},
            {"uniform sample size past the file", "av_faststart.mp4", setField(videoBox("stsz"), 12, 0x10000000), 0,
             kNoVideo},
            {"sample larger than the file", "av_faststart.mp4", setField(videoBox("stsz"), 20, 0x7fffffff), 2,
             ERROR_IO},
            {"chunk offset past the end", "av_faststart.mp4", setField(videoBox("stco"), 16, 0xfffffff0), 2,
             ERROR_IO},
            {"chunk offset count past the table", "av_faststart.mp4", setField(videoBox("stco"), 12, 0x40000000), 0,
             kNoVideo},
            {"zero media timescale", "av_faststart.mp4",
             setField({"moov", "trak", "mdia", "mdhd"}, 20, 0), 0, kNoVideo},
            {"empty decoding-time table", "av_faststart.mp4", setField(videoBox("stts"), 12, 0), 0, kNoVideo},
            {"absurd decoding-time entry count", "av_faststart.mp4", setField(videoBox("stts"), 12, 0xffffffff), 2,
             OK},
            {"absurd composition entry count", "av_main_bframes.mp4", setField(videoBox("ctts"), 12, 0xffffffff), 2,
             OK},
            {"sync sample numbers out of range", "av_faststart.mp4",
             [](Bytes* b) {
                 const int64_t at = test::findBox(*b, videoBox("stss"));
                 ASSERT_GE(at, 0);
                 const uint32_t n = test::getU32(*b, at + 12);
                 // Sample numbers count from 1, so both values are invalid: three entries become
                 // 0xffffffff, 0, 0xffffffff. The count at 12 is kept, so the table itself stays
                 // well formed and the track is still expected to read.
                 for (uint32_t i = 0; i < n; ++i) test::putU32(b, at + 16 + 4 * i, i % 2 ? 0 : 0xffffffff);
             },
             2, OK},
            {"stsc starts after chunk 1", "av_faststart.mp4", setField(videoBox("stsc"), 16, 5), 0, kNoVideo},
            {"stsc with absurd samples per chunk", "av_faststart.mp4", setField(videoBox("stsc"), 20, 0xffffffff), 2,
             OK},
            {"stsc with absurd entry count", "av_faststart.mp4", setField(videoBox("stsc"), 12, 0x7fffffff), 0,
             kNoVideo},
            {"NAL unit overruns its sample", "av_faststart.mp4",
             [](Bytes* b) {
                 const int64_t at = test::findBox(*b, videoBox("stco"));
                 ASSERT_GE(at, 0);
                 // The first stco entry, at 16, is the file offset of the first chunk, where the
                 // first sample begins with the length of its first NAL unit. Only that length
                 // changes; the sample tables stay valid, so the damage shows when the sample is
                 // read and not when the file is opened.
                 test::putU32(b, test::getU32(*b, at + 16), 0x7fffff00);
             },
             2, ERROR_MALFORMED},
            {"sample entry without avcC", "av_faststart.mp4",
             [](Bytes* b) {
                 const int64_t at = test::findBox(*b, videoBox("stsd"));
                 ASSERT_GE(at, 0);
                 const size_t stsd = static_cast<size_t>(at);
                 // The box's own size bounds the search, so a match in media data or in another
                 // table is not touched. Renaming the type in place keeps all sizes and offsets
                 // right; the configuration is simply no longer found.
                 for (size_t i = stsd; i + 4 < stsd + test::getU32(*b, stsd); ++i) {
                     if (memcmp(&(*b)[i], "avcC", 4) == 0) memcpy(&(*b)[i], "xxxx", 4);
                 }
             },
             0, kNoVideo},
            {"zero movie timescale", "av_faststart.mp4", setField({"moov", "mvhd"}, 20, 0), 2, OK},
            {"top-level box of size 0", "av_faststart.mp4", setField({"ftyp"}, 0, 0), 0, kNoVideo},
            {"64-bit size shorter than its header", "av_faststart.mp4",
             [](Bytes* b) {
                 const size_t at = static_cast<size_t>(test::findBox(*b, {"moov"}));
                 // A 32-bit size of 1 says that a 64-bit size follows the type, at 8 (high half)
                 // and 12 (low half). Together they give 4, less than the 16 bytes such a header
                 // takes, so a parser that stepped by it would land inside the header again.
                 test::putU32(b, at, 1);
                 test::putU32(b, at + 8, 0);
                 test::putU32(b, at + 12, 4);
             },
             0, kNoVideo},
            {"not MP4", "av_baseline.framemd5", [](Bytes*) {}, 0, kNoVideo},
            {"empty", "av_baseline.mp4", [](Bytes* b) { b->clear(); }, 0, kNoVideo},
            {"seven bytes", "av_baseline.mp4", [](Bytes* b) { b->resize(7); }, 0, kNoVideo},
    };
}

TEST(BadInputTest, EveryCaseFailsCleanly) {
    for (const BadCase& c : badCases()) {
        SCOPED_TRACE(c.what);
        Bytes bytes = test::readFile(test::fixturePath(c.fixture));
        c.mutate(&bytes);
        sp<MPEG4Extractor> extractor = new MPEG4Extractor(new MemoryDataSource(bytes));
        // Stops the whole test on a mismatch, since the steps below depend on which tracks are
        // left.
        ASSERT_EQ(c.tracks, extractor->countTracks());
        EXPECT_EQ(c.tracks > 0, extractor->getMetaData() != nullptr);
        // Only a file with tracks left is held to a given code, OK; the code of a refused file is
        // left open here.
        EXPECT_EQ(c.tracks > 0 ? OK : extractor->initCheck(), extractor->initCheck());

        Sample s;
        const ssize_t video = test::findTrack(extractor, "video/");
        EXPECT_EQ(c.firstVideoRead == kNoVideo, video < 0);
        if (video >= 0) {
            sp<IMediaSource> source = extractor->getTrack(video);
            source->start();
            EXPECT_EQ(c.firstVideoRead, test::readOne(source, &s));
        }
        // Whatever is left reads to an end, seeks in every mode and converts.
        for (size_t i = 0; i < extractor->countTracks(); ++i) {
            sp<IMediaSource> source = extractor->getTrack(i);
            source->start();
            status_t end;
            const size_t n = test::readAll(source, &end, 1000).size();
            // Reading is capped at 1000 samples, so a source that never answered an error would
            // show as n reaching the cap instead of hanging the test.
            EXPECT_LT(n, 1000u);
            EXPECT_NE(OK, end);
            for (int mode = 0; mode <= 4; ++mode) {
                Options options;
                options.setSeekTo(1000000, static_cast<Options::SeekMode>(mode));
                int64_t syncUs = -1;
                // The results of the query and of the read are not checked, as they differ with
                // the damage; the calls only have to return. syncUs and s are there to be written
                // to.
                source->getSyncSampleTime(&options, &syncUs);
                test::readOne(source, &s, &options);
            }
            sp<AMessage> format;
            EXPECT_EQ(OK, convertMetaDataToMessage(source->getFormat(), &format));
        }
    }
}

// The player plays a file's first video and first audio track: a file is refused (no track, an error to
// the listener) when either cannot be played, and plays on when only tracks it would not play are left out.
TEST(BadInputTest, AFileIsRefusedWhereItsVideoOrSoundCannotPlay) {
    using test::Mp4Box;
    // Takes the trak by value, here and in the two helpers below, so the caller's box stays whole
    // and can be placed in the same list again. A payload starts after the 8-byte box header; in
    // hdlr, version and flags and one more 32-bit field come before the handler type at 8.
    auto withHandler = [](Mp4Box trak, const char* handler) {
        memcpy(&trak.find({"mdia", "hdlr"})->payload[8], handler, 4);
        return trak;
    };
    auto broken = [](Mp4Box trak) {
        // Payload offset 8 is the field setField reaches at 16 from the start of the box: the
        // first chunk of the first entry.
        test::putU32(&trak.find({"mdia", "minf", "stbl", "stsc"})->payload, 8, 5);  // runs start after chunk 1
        return trak;
    };
    auto unknownCodec = [](Mp4Box trak) {
        Bytes& stsd = trak.find({"mdia", "minf", "stbl", "stsd"})->payload;
        // Version and flags, the entry count and the entry's size take 4 bytes each, which puts
        // the type at 12.
        memcpy(&stsd[12], "xxxx", 4);  // the type of the first sample entry
        return trak;
    };
    // moov: mvhd, video trak, audio trak, ...; how the traks are changed and put back.
    struct Case {
        const char* what;
        std::function<std::vector<Mp4Box>(const Mp4Box& video, const Mp4Box& audio)> traks;
        size_t tracks;
    };
    const Case cases[] = {
            {"the sound's codec is unknown", [&](const Mp4Box& v, const Mp4Box& a) {
                 return std::vector<Mp4Box>{v, unknownCodec(a)};
             }, 0},
            {"the first of two video tracks is broken", [&](const Mp4Box& v, const Mp4Box& a) {
                 return std::vector<Mp4Box>{broken(v), v, a};
             }, 0},
            {"a second, broken video track", [&](const Mp4Box& v, const Mp4Box& a) {
                 return std::vector<Mp4Box>{v, a, broken(v)};
             }, 2},
            {"a text and a metadata track besides", [&](const Mp4Box& v, const Mp4Box& a) {
                 // The tracks to be left out stand before the ones to be played, so the choice has
                 // to go by handler and not by position.
                 return std::vector<Mp4Box>{withHandler(a, "text"), v, withHandler(v, "meta"), a};
             }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Mp4Box> boxes = test::parseMp4(test::readFile(test::fixturePath("av_faststart.mp4")));
        // A reference, so that the edits below reach the boxes written out again; the ASSERT
        // guards the assumption that moov is the second box.
        Mp4Box& moov = boxes[1];
        ASSERT_EQ("moov", moov.type);
        // Copies, because the originals are removed from moov before the new list is built from
        // them.
        const Mp4Box video = *moov.find({"trak"}, 0), audio = *moov.find({"trak"}, 1);
        moov.remove("trak");
        const std::vector<Mp4Box> traks = c.traks(video, audio);
        // Position 1 keeps mvhd as the first child and puts the traks right after it, in the order
        // the case gives.
        moov.children.insert(moov.children.begin() + 1, traks.begin(), traks.end());
        sp<MPEG4Extractor> extractor = new MPEG4Extractor(new MemoryDataSource(test::writeMp4(boxes)));
        EXPECT_EQ(c.tracks, extractor->countTracks());
        // Here the code of a refused file is fixed as well. Only the track list and the status are
        // checked; no sample is read.
        EXPECT_EQ(c.tracks > 0 ? status_t(OK) : status_t(ERROR_UNSUPPORTED), extractor->initCheck());
        if (c.tracks > 0) {
            EXPECT_GE(test::findTrack(extractor, "video/"), 0);
            EXPECT_GE(test::findTrack(extractor, "audio/"), 0);
        }
    }
}

TEST(BadInputTest, ZeroMovieTimescaleTakesTheLongestTrack) {
    Bytes bytes = test::readFile(test::fixturePath("av_faststart.mp4"));
    // Applies the edit at once. The movie duration is counted in units of this timescale, so with
    // 0 it gives no time and the duration has to come from the tracks.
    setField({"moov", "mvhd"}, 20, 0)(&bytes);
    sp<MPEG4Extractor> extractor = new MPEG4Extractor(new MemoryDataSource(bytes));
    int64_t durationUs;
    ASSERT_TRUE(extractor->getMetaData()->findInt64(kKeyDuration, &durationUs));
    EXPECT_EQ(4023219, durationUs);
}

TEST(BadInputTest, CutMediaDataReadsUpToTheCut) {
    Bytes bytes = test::readFile(test::fixturePath("av_faststart.mp4"));
    // Keeps the first six tenths, for example 600 of 1000 bytes. With moov first, the sample
    // tables survive whole and still list samples beyond the cut; reading the first of those
    // answers ERROR_IO, not the end of the stream.
    bytes.resize(bytes.size() * 6 / 10);
    sp<MPEG4Extractor> extractor = new MPEG4Extractor(new MemoryDataSource(bytes));
    sp<IMediaSource> video = test::trackOf(extractor, "video/");
    status_t end;
    const size_t n = test::readAll(video, &end).size();
    EXPECT_EQ(ERROR_IO, end);
    // Loose bounds, since the number of frames before the cut depends on how video and sound are
    // laid out in the file.
    EXPECT_GT(n, 10u);
    EXPECT_LT(n, 120u);
    // The reader may seek back and read again.
    Options options;
    options.setSeekTo(0, Options::SEEK_PREVIOUS_SYNC);
    Sample s;
    // The failed read must not be final: a seek to a sample before the cut has to work on the same
    // source.
    EXPECT_EQ(OK, test::readOne(video, &s, &options));
    EXPECT_EQ(0, s.timeUs);
}

}  // namespace
}  // namespace android
