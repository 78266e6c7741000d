// Backward audio reading chunk by chunk, over scripted sources with exact times.
#include <utility>

#include <ostream>

#include <gtest/gtest.h>

#include <log/log_capture.h>

#include "ScriptedSource.h"
#include "inputreader/AudioInputReader.h"

namespace android {
namespace test {
namespace {

using Chunks = std::vector<std::pair<int64_t, int64_t>>;  // first and last time of each chunk, as delivered

Chunks chunksOf(ReaderHarness& h, const ScriptedSource& source, status_t* final) {
    Chunks out;
    // Bounded: a reader that never ends shows up as a failure, not a hang.
    for (const auto& run : splitRuns(indicesOf(h.drain(final, 5000)))) {
        out.emplace_back(source.samples()[run.front()].timeUs, source.samples()[run.back()].timeUs);
    }
    return out;
}

struct ChunkCase {
    const char* name;
    std::vector<ScriptedSource::Sample> samples;
    int64_t targetUs;  // switch to backward here
    Chunks chunks;
};

void PrintTo(const ChunkCase& c, std::ostream* os) {
    *os << c.name;
}

class AudioBackwardTest : public ::testing::TestWithParam<ChunkCase> {};

// The first chunk covers the 300 ms before the target, each later one the 3 s before the previous
// chunk's start (corrected to where the source landed); the sample completing a chunk is delivered with
// it, so it comes again as the last sample of the next chunk. Reading ends at the start of the track.
TEST_P(AudioBackwardTest, ChunksStepBackToTheStart) {
    sp<ScriptedSource> source = new ScriptedSource(GetParam().samples);
    ReaderHarness h(new AudioInputReader(source));
    ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, GetParam().targetUs));
    status_t final;
    EXPECT_EQ(GetParam().chunks, chunksOf(h, *source, &final));
    EXPECT_EQ(ERROR_END_OF_STREAM, final);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, AudioBackwardTest,
        ::testing::Values(
                ChunkCase{"FromTenSeconds",
                          ScriptedSource::Frames(601, 20000, 1),
                          10000000,
                          {{9700000, 10000000}, {6700000, 9700000}, {3700000, 6700000}, {700000, 3700000},
                           {0, 700000}}},
                // The track's first sample is at 10000: the chunk that lands on it again after reaching
                // it is the end, not an endless repeat.
                ChunkCase{"FirstSampleNotAtZero",
                          ScriptedSource::Frames(601, 20000, 1, 10000),
                          1000000,
                          {{690000, 1010000}, {10000, 690000}}},
                ChunkCase{"TargetAtTheFirstSample", ScriptedSource::Frames(601, 20000, 1, 10000), 10000, {}},
                ChunkCase{"TargetAtZero", ScriptedSource::Frames(601, 20000, 1), 0, {}}),
        [](const ::testing::TestParamInfo<ChunkCase>& info) { return info.param.name; });

// A backward seek: the first chunk is the 300 ms before the target, sought with the frame type's mode;
// the first sample after the seek never completes a chunk by itself.
TEST(AudioInputReaderTest, BackwardSeekReadsTheChunkBeforeTheTarget) {
    struct Case {
        ravlo_frame_type type;
        int64_t targetUs;
        Chunks chunks;
    };
    // Sync samples every 100000: EXACT lands at the one at or before 4710000, the others at the nearest.
    const Case cases[] = {
            // The chunk's start stays 4710000, so the next chunk ends at the first sample after it.
            {RAVLO_FRAME_EXACT, 5010000, {{4700000, 5020000}, {1700000, 4720000}, {0, 1700000}}},
            {RAVLO_FRAME_CLOSEST_SYNC, 5090000, {{4800000, 5100000}, {1800000, 4800000}, {0, 1800000}}},
    };
    for (const Case& c : cases) {
        sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(601, 20000, 5));
        ReaderHarness h(new AudioInputReader(source));
        ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, 12000000));
        ASSERT_EQ(OK, h.reader()->seekTo(c.targetUs, c.type));
        status_t final;
        EXPECT_EQ(c.chunks, chunksOf(h, *source, &final)) << "type " << c.type;
        EXPECT_EQ(ERROR_END_OF_STREAM, final);
    }
}

// The end of the file inside a chunk closes it; reading goes on with the chunk before.
TEST(AudioInputReaderTest, EndOfFileClosesTheChunk) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(101, 20000, 1));  // to 2000000
    ReaderHarness h(new AudioInputReader(source));
    ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, 2000000));
    ScopedLogCapture log;
    ASSERT_EQ(OK, h.reader()->seekTo(2100000, RAVLO_FRAME_CLOSEST_SYNC));
    status_t final;
    EXPECT_EQ((Chunks{{1800000, 2000000}, {0, 1800000}}), chunksOf(h, *source, &final));
    EXPECT_EQ(ERROR_END_OF_STREAM, final);
    EXPECT_TRUE(log.contains("[Audio][BM] reached end of stream, do internal seek", "AudioInputReader"));
}

}  // namespace
}  // namespace test
}  // namespace android
