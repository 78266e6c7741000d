// Backward video reading run by run, over scripted sources with exact times.
#include <set>
#include <utility>

#include <ostream>

#include <gtest/gtest.h>

#include <log/log_capture.h>

#include "ScriptedSource.h"
#include "inputreader/VideoInputReader.h"

namespace android {
namespace test {
namespace {

using Runs = std::vector<std::pair<int64_t, int64_t>>;  // first and last time of each run, as delivered

// Drains the reader and cuts what it delivered into runs of consecutive decoding indices.
std::vector<std::vector<int32_t>> drainRuns(ReaderHarness& h, status_t* final) {
    return splitRuns(indicesOf(h.drain(final, 10000)));
}

Runs spans(const std::vector<std::vector<int32_t>>& runs, const ScriptedSource& source) {
    Runs out;
    for (const auto& run : runs) {
        out.emplace_back(source.samples()[run.front()].timeUs, source.samples()[run.back()].timeUs);
    }
    return out;
}

// Every run starts on a sync sample and ends with the sample the run after it in time began with.
void expectRunsJoin(const std::vector<std::vector<int32_t>>& runs, const ScriptedSource& source) {
    for (size_t k = 0; k < runs.size(); ++k) {
        EXPECT_TRUE(source.samples()[runs[k].front()].sync) << "run " << k << " starts on a sync sample";
        if (k > 0) {
            EXPECT_EQ(runs[k - 1].front(), runs[k].back()) << "run " << k << " joins the one after it";
        }
    }
}

struct BackwardCase {
    const char* name;
    std::vector<ScriptedSource::Sample> samples;
    int64_t targetUs;
    Runs runs;
};

void PrintTo(const BackwardCase& c, std::ostream* os) {
    *os << c.name;
}

class VideoBackwardTest : public ::testing::TestWithParam<BackwardCase> {};

// A switch to backward at the last frame shown reads runs that step back to the start of the file.
TEST_P(VideoBackwardTest, RunsFromTheLastFrameShownToTheStart) {
    sp<ScriptedSource> source = new ScriptedSource(GetParam().samples);
    ReaderHarness h(new VideoInputReader(source));
    ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, GetParam().targetUs));
    status_t final;
    const auto runs = drainRuns(h, &final);
    EXPECT_EQ(ERROR_END_OF_STREAM, final);
    EXPECT_EQ(GetParam().runs, spans(runs, *source));
    expectRunsJoin(runs, *source);
    sp<ABuffer> b;
    EXPECT_EQ(ERROR_END_OF_STREAM, h.reader()->getInputBuffer(&b)) << "the end repeats";
}

INSTANTIATE_TEST_SUITE_P(
        Cases, VideoBackwardTest,
        ::testing::Values(
                // Sync samples every second: the probe before 5000000 answers 4000000.
                BackwardCase{"SyncEverySecond",
                             ScriptedSource::Frames(121, 50000, 20),
                             5000000,
                             {{4000000, 5000000}, {3000000, 4000000}, {2000000, 3000000}, {1000000, 2000000},
                              {0, 1000000}}},
                // The probe answers 1100000, within 200000 of the end: the run starts one sync earlier.
                BackwardCase{"ShortRunStartsAtTheSyncBefore",
                             ScriptedSource::FramesWithSyncAt(31, 50000, {0, 1000000, 1100000}),
                             1200000,
                             {{1000000, 1200000}, {0, 1000000}}},
                // One sync sample only: one run, then the next probe finds nothing before 0.
                BackwardCase{"SingleSyncSample", ScriptedSource::Frames(5, 10000, 0), 20000, {{0, 20000}}},
                // A target that is no frame time: the run meets the end of the file and closes there.
                BackwardCase{"TargetBetweenFramesRunsToTheEnd",
                             ScriptedSource::Frames(40, 50000, 20),
                             1525000,
                             {{1000000, 1950000}, {0, 1000000}}}),
        [](const ::testing::TestParamInfo<BackwardCase>& info) { return info.param.name; });

// A backward seek delivers the sync sample at or after the target as a run by itself, then runs that
// end there and step back.
TEST(VideoInputReaderTest, BackwardSeekStartsAtTheNextSyncSample) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(121, 50000, 20));
    ReaderHarness h(new VideoInputReader(source));
    ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, 6000000));
    ASSERT_EQ(OK, h.reader()->seekTo(2500000, RAVLO_FRAME_CLOSEST_SYNC));
    status_t final;
    const auto runs = drainRuns(h, &final);
    EXPECT_EQ(ERROR_END_OF_STREAM, final);
    EXPECT_EQ((Runs{{3000000, 3000000}, {2000000, 3000000}, {1000000, 2000000}, {0, 1000000}}),
              spans(runs, *source));
    expectRunsJoin(runs, *source);

    // After the end, a seek reads again.
    ASSERT_EQ(OK, h.reader()->seekTo(1000000, RAVLO_FRAME_EXACT));
    EXPECT_EQ((Runs{{1000000, 1000000}, {0, 1000000}}), spans(drainRuns(h, &final), *source));
}

// Past the last sync sample the seek falls back to the sync sample before it; the run then meets the
// end of the file and the next run ends where it began.
TEST(VideoInputReaderTest, BackwardSeekPastTheLastSyncSampleRunsToTheEnd) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(110, 50000, 20));  // to 5450000
    ReaderHarness h(new VideoInputReader(source));
    ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, 5450000));
    ScopedLogCapture log;
    ASSERT_EQ(OK, h.reader()->seekTo(5475000, RAVLO_FRAME_EXACT));
    status_t final;
    const auto runs = drainRuns(h, &final);
    EXPECT_EQ((Runs{{5000000, 5450000}, {4000000, 5000000}, {3000000, 4000000}, {2000000, 3000000},
                    {1000000, 2000000}, {0, 1000000}}),
              spans(runs, *source));
    EXPECT_TRUE(log.contains("[Video][BM] seek() err (-1011), use SEEK_PREIVOUS_SYNC flag", "VideoInputReader"));
    EXPECT_TRUE(log.contains("[Video][BM] reached end of stream, do internal seek", "VideoInputReader"));
}

// A source that cannot tell its sync samples: seeks use the previous sync sample, and backward play ends
// at the first run positioning.
TEST(VideoInputReaderTest, SourceWithoutSyncSampleTimes) {
    sp<ScriptedSource> source = new ScriptedSource(ScriptedSource::Frames(121, 50000, 20));
    source->setCanReportSyncSamples(false);
    ReaderHarness h(new VideoInputReader(source));
    ScopedLogCapture log;
    ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, 5000000));
    status_t final;
    EXPECT_TRUE(h.drain(&final).empty());
    EXPECT_EQ(ERROR_END_OF_STREAM, final);
    EXPECT_TRUE(log.contains("[Video][BM] read() EOS, mLastRenderMediaTimeUs (5000000) us, syncTimeUs (-1) us"));

    ASSERT_EQ(OK, h.reader()->seekTo(2500000, RAVLO_FRAME_CLOSEST_SYNC));
    EXPECT_EQ((Runs{{2000000, 2500000}}), spans(drainRuns(h, &final), *source));
    EXPECT_EQ(ERROR_END_OF_STREAM, final);
}

// Frames decoded after the run's end but shown before it (B-frames) still belong to the run; the first
// later frame closes it unseen. GOPs of six frames, decoded I0 P3 B1 B2 P5 B4.
TEST(VideoInputReaderTest, RunKeepsTheFramesShownBeforeItsEnd) {
    std::vector<ScriptedSource::Sample> samples;
    const int order[] = {0, 3, 1, 2, 5, 4};
    for (int gop = 0; gop < 4; ++gop) {
        for (int k : order) samples.push_back({(gop * 6 + k) * 100000, k == 0});
    }
    sp<ScriptedSource> source = new ScriptedSource(samples);
    ReaderHarness h(new VideoInputReader(source));
    ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, 1500000));  // a P-frame
    status_t final;
    const std::vector<sp<ABuffer>> buffers = h.drain(&final, 1000);
    EXPECT_EQ(ERROR_END_OF_STREAM, final);
    const auto runs = splitRuns(indicesOf(buffers));
    expectRunsJoin(runs, *source);
    ASSERT_EQ(3u, runs.size());
    EXPECT_EQ((std::vector<int32_t>{12, 13, 14, 15}), runs[0]) << "I12 P15 B13 B14; P17 closes the run";

    std::set<int64_t> shown;
    for (const sp<ABuffer>& b : buffers) shown.insert(timeOf(b));
    for (int64_t t = 0; t <= 1500000; t += 100000) EXPECT_EQ(1u, shown.count(t)) << t;
    EXPECT_EQ(*shown.rbegin(), 1500000) << "nothing shown after the last frame shown";
}

}  // namespace
}  // namespace test
}  // namespace android
