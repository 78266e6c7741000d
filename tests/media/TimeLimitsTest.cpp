// Odd sample times stay in the player's range: durations and times are kept near the samples, a track
// too long for the player's milliseconds is left out, nothing overflows.
#include <algorithm>

#include <gtest/gtest.h>

#include <media/MPEG4Extractor.h>

#include "media/MediaTestUtil.h"
#include "media/OddTimes.h"

namespace android {
namespace {

// Rewrites the timing of two fixtures with each odd-times case and reads the result from memory.
// The limits are checked on the file's duration, then on the video track's duration, then on its
// samples.
TEST(TimeLimitsTest, OddTimesStayNearTheSamplesAndWithinThePlayersRange) {
    const int64_t pastEndUs = MPEG4Extractor::kMaxTimePastEndUs;
    for (const char* fixture : {"av_main_bframes.mp4", "video_only.mp4"}) {
        for (const test::OddTimesCase& c : test::oddTimesCases()) {
            // Index 3 is 'm' in av_main_bframes.mp4 and 'e' in video_only.mp4, so cases that need
            // composition offsets run only on the B-frame fixture.
            if (c.needsCtts && fixture[3] != 'm') continue;
            SCOPED_TRACE(std::string(fixture) + ", " + c.what);
            sp<MPEG4Extractor> extractor = new MPEG4Extractor(new MemoryDataSource(test::withOddTimes(fixture, c)));
            // The expectation hangs on the wording of the case: rewording its description would
            // change what is asserted here.
            const bool tooLong = std::string(c.what).find("delta of 2^31, a media duration") != std::string::npos;
            const ssize_t index = test::findTrack(extractor, "video/");
            // Checks both directions: the too-long case must lose its video track, and every other
            // case must keep it.
            ASSERT_EQ(tooLong, index < 0);
            int64_t longestUs = 0;
            for (size_t i = 0; i < extractor->countTracks(); ++i) {
                int64_t durationUs = -1;
                ASSERT_TRUE(extractor->getTrackMetaData(i)->findInt64(kKeyDuration, &durationUs));
                longestUs = std::max(longestUs, durationUs);
            }
            // With its only track left out, video_only.mp4 may list none, and then no file
            // duration is required.
            if (extractor->countTracks() > 0) {
                int64_t fileUs = -1;
                ASSERT_TRUE(extractor->getMetaData()->findInt64(kKeyDuration, &fileUs));
                EXPECT_GE(fileUs, 0);
                EXPECT_LE(fileUs, longestUs + pastEndUs);
            }
            if (index < 0) continue;

            sp<IMediaSource> video = extractor->getTrack(index);
            int64_t durationUs = -1;
            ASSERT_TRUE(video->getFormat()->findInt64(kKeyDuration, &durationUs));
            video->start();
            int64_t endUs = 0;
            for (const test::Sample& s : test::readAll(video)) {
                EXPECT_LE(s.timeUs, durationUs + pastEndUs);
                EXPECT_GE(s.durationUs, 0);
                // A running maximum, because B-frame samples are not read in presentation order
                // and the last one read need not end last.
                endUs = std::max(endUs, s.timeUs + s.durationUs);
            }
            EXPECT_GE(durationUs, 0);
            EXPECT_LE(durationUs, MPEG4Extractor::kMaxDurationUs);
            // The slack runs both ways: the duration may pass the samples' end by at most
            // pastEndUs, and above no sample may start later than that past the duration.
            EXPECT_LE(durationUs, endUs + pastEndUs);
            // A duration claimed far past the samples is where they end.
            if (std::string(c.what).find("2^61") != std::string::npos ||
                std::string(c.what).find("2^32") != std::string::npos) {
                EXPECT_EQ(endUs, durationUs);
            }
        }
    }
}

}  // namespace
}  // namespace android
