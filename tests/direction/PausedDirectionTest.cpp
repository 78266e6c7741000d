// A direction change while paused over the real pipeline and a recording: once started, frames flow in the
// new direction, also when the pipelines had never played before the change.
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "direction/PlaybackSupport.h"

using namespace android;

namespace {

TEST(PausedDirectionTest, StartAfterAChangeWhilePausedPlaysInTheNewDirection) {
    Player p("av_baseline.mp4");  // 30 fps, 4 s
    ASSERT_TRUE(p.seekAndWait(2000, RAVLO_SEEK_EXACT));
    ASSERT_TRUE(eventually([&] { return p.shown() == 60; })) << p.shown();

    // The first change comes before the first start, the second after playing.
    const struct {
        ravlo_playback_direction direction;
        int sign;  // +1 frames count up, -1 down
    } switches[] = {{RAVLO_PLAYBACK_DIRECTION_BACKWARD, -1}, {RAVLO_PLAYBACK_DIRECTION_FORWARD, 1}};
    for (const auto& s : switches) {
        SCOPED_TRACE(testing::Message() << "direction " << s.direction);
        const size_t from = p.frames().size();
        const int at = p.shown();
        ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(s.direction));
        ASSERT_EQ(OK, p.mWrapper->start());
        // Twenty frames on from where it was paused, every one a step in the new direction.
        std::vector<int> shown;
        EXPECT_TRUE(eventually([&] {
            shown.clear();
            const std::vector<Player::Frame> frames = p.frames();
            for (size_t i = from; i < frames.size(); ++i) shown.push_back(frames[i].number);
            return !shown.empty() && (shown.back() - at) * s.sign >= 20;
        }, 10000, 10)) << "paused at " << at << ", shown " << testing::PrintToString(shown);
        int against = 0;
        for (size_t i = 1; i < shown.size(); ++i) {
            against += (shown[i] - shown[i - 1]) * s.sign < 0;
        }
        EXPECT_EQ(0, against) << testing::PrintToString(shown);
        EXPECT_EQ(s.direction, p.mWrapper->getPlaybackDirection());
        ASSERT_EQ(OK, p.mWrapper->pause());
        // Paused: the picture stays.
        ASSERT_TRUE(eventually([&] {
            const size_t n = p.frames().size();
            usleep(100000);
            return p.frames().size() == n;
        }));
    }
    EXPECT_EQ(0u, p.mListener->count(MEDIA_ERROR));
}

}  // namespace
