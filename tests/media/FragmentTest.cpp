// Fragmented recordings (moov/mvex, then moof + mdat): every fragment's samples read as the recording
// they were cut from, seeks reach every fragment, and fragments the parser cannot follow leave their
// track out whole (and the file refused, where that is its video or sound) instead of a part playing.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include <media/MPEG4Extractor.h>

#include "media/MediaTestUtil.h"
#include "media/Mp4Boxes.h"

namespace android {
namespace {

using test::Mp4Box;
using test::Sample;
using Options = IMediaSource::ReadOptions;
using Bytes = std::vector<uint8_t>;

struct FragmentedFile {
    const char* name;
    const char* source;      // the recording it was cut from
    int64_t videoShiftUs;    // the source's video edit, which the fragmented file does not carry
    // As ffprobe reports them (the fragmenter sets the last samples' durations to the source's).
    int64_t videoDurationUs;
    int64_t audioDurationUs;
};

const FragmentedFile kFiles[] = {
        {"frag_empty_moov.mp4", "av_main_bframes.mp4", 66666, 4000000, 4066666},
        {"frag_base_moof.mp4", "av_baseline.mp4", 0, 4023242, 4023219},
        {"frag_dash.mp4", "av_main_bframes.mp4", 66666, 4000000, 4066666},
        {"frag_moov_samples.mp4", "av_baseline.mp4", 0, 4023242, 4023219},
};

// The presentation times of a stream of the file's reference decode (X.framemd5), in us.
std::vector<int64_t> referenceTimes(const char* name, int stream, int64_t timebase) {
    std::string path = test::fixturePath(name);
    path = path.substr(0, path.size() - 4) + ".framemd5";
    const Bytes text = test::readFile(path);
    std::vector<int64_t> out;
    std::string line;
    for (uint8_t c : text) {
        if (c != '\n') {
            line.push_back(char(c));
            continue;
        }
        int s;
        long long pts;
        if (line[0] != '#' && sscanf(line.c_str(), "%d, %*d, %lld", &s, &pts) == 2 && s == stream) {
            out.push_back(pts * 1000000 / timebase);
        }
        line.clear();
    }
    return out;
}

class FragmentedFileTest : public ::testing::TestWithParam<FragmentedFile> {};

TEST_P(FragmentedFileTest, EverySampleReadsAsInTheUnfragmentedRecording) {
    const FragmentedFile& f = GetParam();
    sp<MPEG4Extractor> fragmented = test::openFixture(f.name);
    sp<MPEG4Extractor> original = test::openFixture(f.source);
    ASSERT_EQ(2u, fragmented->countTracks());
    for (const char* kind : {"video/", "audio/"}) {
        SCOPED_TRACE(kind);
        const bool video = kind[0] == 'v';
        sp<IMediaSource> a = test::trackOf(fragmented, kind), b = test::trackOf(original, kind);
        a->start();
        b->start();
        status_t end;
        const std::vector<Sample> got = test::readAll(a, &end), want = test::readAll(b);
        EXPECT_EQ(ERROR_END_OF_STREAM, end);
        ASSERT_EQ(want.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(want[i].bytes, got[i].bytes);
            EXPECT_EQ(want[i].sync, got[i].sync);
        }
        // The times are the fragments' own, as the reference decode has them (this fragmenter moves
        // the samples after the first by a few ms): exact for the sound, to the frame for the
        // pictures (the reference counts in frames), in presentation order.
        std::vector<int64_t> times;
        for (const Sample& s : got) times.push_back(s.timeUs);
        std::sort(times.begin(), times.end());
        const std::vector<int64_t> reference = referenceTimes(f.name, video ? 0 : 1, video ? 30 : 44100);
        ASSERT_EQ(reference.size(), times.size());
        for (size_t i = 0; i < times.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(reference[i], times[i], video ? 16667 : 1);
        }
        EXPECT_NEAR(video ? f.videoShiftUs : 0, times[0], 1);
        int64_t durationUs = -1;
        EXPECT_TRUE(a->getFormat()->findInt64(kKeyDuration, &durationUs));
        EXPECT_NEAR(video ? f.videoDurationUs : f.audioDurationUs, durationUs, 1);
    }
    int64_t fileDurationUs = -1;
    EXPECT_TRUE(fragmented->getMetaData()->findInt64(kKeyDuration, &fileDurationUs));
    EXPECT_NEAR(std::max(f.videoDurationUs, f.audioDurationUs), fileDurationUs, 1);
}

TEST_P(FragmentedFileTest, SeeksLandOnTheSyncSamplesOfEveryFragment) {
    sp<MPEG4Extractor> extractor = test::openFixture(GetParam().name);
    sp<IMediaSource> video = test::trackOf(extractor, "video/");
    video->start();
    const std::vector<Sample> all = test::readAll(video);
    size_t syncCount = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (!all[i].sync) continue;
        ++syncCount;
        SCOPED_TRACE(all[i].timeUs);
        for (auto [mode, targetUs] : {std::make_pair(Options::SEEK_PREVIOUS_SYNC, all[i].timeUs + 1000),
                                      std::make_pair(Options::SEEK_NEXT_SYNC, all[i].timeUs - 1000)}) {
            Options options;
            options.setSeekTo(std::max<int64_t>(0, targetUs), mode);
            int64_t syncUs = -1;
            ASSERT_EQ(OK, video->getSyncSampleTime(&options, &syncUs));
            EXPECT_EQ(all[i].timeUs, syncUs);
            Sample s;
            ASSERT_EQ(OK, test::readOne(video, &s, &options));
            EXPECT_EQ(all[i].bytes, s.bytes);
            // Decoding goes on from there, across the fragment's end.
            for (size_t k = i + 1; k < std::min(all.size(), i + 20); ++k) {
                ASSERT_EQ(OK, test::readOne(video, &s));
                ASSERT_EQ(all[k].bytes, s.bytes);
            }
        }
    }
    EXPECT_EQ(8u, syncCount);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FragmentedFileTest, ::testing::ValuesIn(kFiles),
                         [](const ::testing::TestParamInfo<FragmentedFile>& info) {
                             std::string name = info.param.name;
                             return name.substr(0, name.size() - 4);
                         });

// With the edit lists of the recording it was cut from, a fragmented file reads on that recording's
// timeline: the same encoder delay and padding, durations, frame rate and last sample (frag_base_moof:
// its data offsets count from each moof, so the edits may grow the moov).
TEST(FragmentTest, EditListsApplyToFragmentedTracksAsToWholeOnes) {
    std::vector<Mp4Box> source = test::parseMp4(test::readFile(test::fixturePath("av_baseline.mp4")));
    std::vector<Mp4Box> boxes = test::parseMp4(test::readFile(test::fixturePath("frag_base_moof.mp4")));
    Mp4Box* sourceMoov = nullptr;
    for (Mp4Box& b : source) sourceMoov = b.type == "moov" ? &b : sourceMoov;
    ASSERT_NE(nullptr, sourceMoov);
    for (int t = 0; t < 2; ++t) {
        const Mp4Box* edts = sourceMoov->find({"trak", "edts"}, t);
        ASSERT_NE(nullptr, edts);
        Mp4Box* trak = boxes[1].find({"trak"}, t);
        ASSERT_NE(nullptr, trak);
        trak->remove("edts");
        trak->children.insert(trak->children.begin() + 1, *edts);
    }
    sp<MPEG4Extractor> fragmented = new MPEG4Extractor(new MemoryDataSource(test::writeMp4(boxes)));
    sp<MPEG4Extractor> original = test::openFixture("av_baseline.mp4");
    ASSERT_EQ(2u, fragmented->countTracks());
    for (const char* kind : {"video/", "audio/"}) {
        SCOPED_TRACE(kind);
        sp<IMediaSource> a = test::trackOf(fragmented, kind), b = test::trackOf(original, kind);
        int32_t value;
        ASSERT_TRUE(b->getFormat()->findInt32(kind[0] == 'v' ? kKeyFrameRateNum : kKeyEncoderDelay, &value));
        for (uint32_t key : {kKeyFrameRate, kKeyFrameRateNum, kKeyFrameRateDen, kKeyEncoderDelay, kKeyEncoderPadding}) {
            int32_t got = -1, want = -1;
            EXPECT_EQ(b->getFormat()->findInt32(key, &want), a->getFormat()->findInt32(key, &got)) << key;
            EXPECT_EQ(want, got) << key;
        }
        int64_t got = -1, want = -1;
        EXPECT_TRUE(a->getFormat()->findInt64(kKeyDuration, &got));
        EXPECT_TRUE(b->getFormat()->findInt64(kKeyDuration, &want));
        EXPECT_EQ(want, got);
        a->start();
        b->start();
        const std::vector<Sample> gotSamples = test::readAll(a), wantSamples = test::readAll(b);
        ASSERT_EQ(wantSamples.size(), gotSamples.size());
        EXPECT_EQ(wantSamples[0].timeUs, gotSamples[0].timeUs);
        EXPECT_EQ(wantSamples.back().bytes, gotSamples.back().bytes);
    }
}

// frag_empty_moov changed by mutate; the tracks left and what their reads end with (kGone: the track
// was left out; a file whose video or sound is left out is refused whole, never played in part).
struct BrokenCase {
    const char* what;
    std::function<void(std::vector<Mp4Box>*)> mutate;
    status_t videoEnd;
    status_t audioEnd;
};

const status_t kGone = 1;

// The n-th moof of the file.
Mp4Box* moof(std::vector<Mp4Box>* boxes, int n) {
    for (Mp4Box& b : *boxes) {
        if (b.type == "moof" && n-- == 0) return &b;
    }
    return nullptr;
}

TEST(FragmentTest, FragmentsTheParserCannotFollowRefuseTheFile) {
    const BrokenCase cases[] = {
            {"a traf of the video uses a second sample description",
             [](std::vector<Mp4Box>* b) {
                 Bytes& tfhd = moof(b, 3)->find({"traf", "tfhd"})->payload;
                 ASSERT_EQ(1u, test::getU32(tfhd, 4));  // the video's track id
                 const uint32_t flags = test::getU32(tfhd, 0) & 0xffffff;
                 test::putU32(&tfhd, 0, flags | 0x02);
                 Bytes fields(tfhd.begin() + 8, tfhd.end());
                 tfhd.resize(8 + (flags & 1 ? 8 : 0));
                 fields.erase(fields.begin(), fields.begin() + (flags & 1 ? 8 : 0));
                 test::appendU32(&tfhd, 2);
                 tfhd.insert(tfhd.end(), fields.begin(), fields.end());
             },
             kGone, kGone},
            {"a video trun claims more samples than it holds",
             [](std::vector<Mp4Box>* b) {
                 Bytes& trun = moof(b, 2)->find({"traf", "trun"})->payload;
                 test::putU32(&trun, 4, 100000);
             },
             kGone, kGone},
            // As in a file cut short: the reads fail there.
            {"a video trun's data lies past the file",
             [](std::vector<Mp4Box>* b) {
                 Bytes& trun = moof(b, 2)->find({"traf", "trun"})->payload;
                 test::putU32(&trun, 8, 0x7fffffff);
             },
             ERROR_IO, ERROR_END_OF_STREAM},
            {"a box between the fragments overruns the file",
             [](std::vector<Mp4Box>* b) { b->insert(b->begin() + 6, Mp4Box::leaf("big!", Bytes(4))); }, kGone,
             kGone},
            {"the file is cut inside a moof", [](std::vector<Mp4Box>* b) { moof(b, 4)->type = "cut!"; }, kGone,
             kGone},
            {"the file is cut inside the last fragment's data", nullptr, ERROR_IO, ERROR_IO},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = test::readFile(test::fixturePath("frag_empty_moov.mp4"));
        std::vector<Mp4Box> boxes = test::parseMp4(bytes);
        if (c.mutate) {
            c.mutate(&boxes);
            if (HasFatalFailure()) return;
            bytes = test::writeMp4(boxes);
            // A box named "cut!" marks where the file ends: halfway into it; one named "big!" becomes a
            // free box whose size runs past the file.
            int64_t at = test::findBox(bytes, {"cut!"});
            if (at >= 0) bytes.resize(at + test::getU32(bytes, at) / 2);
            if ((at = test::findBox(bytes, {"big!"})) >= 0) {
                test::putU32(&bytes, at, 0x7ffffff0);
                memcpy(&bytes[at + 4], "free", 4);
            }
        } else {
            int64_t lastMdat = -1;
            for (int64_t at = 0; at + 8 <= int64_t(bytes.size()); at += test::getU32(bytes, at)) {
                if (!memcmp(&bytes[at + 4], "mdat", 4)) lastMdat = at;
            }
            bytes.resize(lastMdat + 16);
        }
        sp<MPEG4Extractor> extractor = new MPEG4Extractor(new MemoryDataSource(bytes));
        for (const char* kind : {"video/", "audio/"}) {
            SCOPED_TRACE(kind);
            const status_t want = kind[0] == 'v' ? c.videoEnd : c.audioEnd;
            const ssize_t index = test::findTrack(extractor, kind);
            ASSERT_EQ(want == kGone, index < 0);
            if (index < 0) continue;
            sp<IMediaSource> source = extractor->getTrack(index);
            source->start();
            status_t end;
            test::readAll(source, &end);
            EXPECT_EQ(want, end);
        }
    }
}

}  // namespace
}  // namespace android
