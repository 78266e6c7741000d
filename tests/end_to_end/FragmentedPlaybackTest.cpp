// Fragmented recordings as ffmpeg writes them, over the real pipeline: forward play shows and sounds
// the whole file as its reference decode does, backward play shows every frame newest first, and an
// exact seek into a later fragment shows its frame.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "direction/PlaybackSupport.h"
#include "end_to_end/Playback.h"

namespace android {
namespace {

constexpr int kFrames = 120;
constexpr int kSoundUnits = 174;  // without an edit list the priming unit is part of the reference

const char* const kFiles[] = {"frag_empty_moov.mp4", "frag_base_moof.mp4", "frag_dash.mp4", "frag_moov_samples.mp4"};

TEST(FragmentedPlaybackTest, ForwardPlayShowsAndSoundsTheWholeFileAsTheReference) {
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        const std::string path = e2e::sharedFixture(name);
        const e2e::Reference reference = e2e::Reference::of(path);
        ASSERT_EQ(size_t(kFrames), reference.video.size());
        ASSERT_EQ(size_t(kSoundUnits), reference.audio.size());
        e2e::Playback playback(path);
        ASSERT_TRUE(playback.prepare());
        ASSERT_TRUE(playback.playToEnd());
        playback.finish();
        std::vector<int> all(kFrames), units(kSoundUnits);
        for (int i = 0; i < kFrames; ++i) all[i] = i;
        for (int i = 0; i < kSoundUnits; ++i) units[i] = i;
        EXPECT_EQ(all, playback.shownFrames(reference));
        EXPECT_EQ(units, playback.soundUnits(reference));
        EXPECT_EQ(0u, playback.events()->count(MEDIA_ERROR));
    }
}

TEST(FragmentedPlaybackTest, BackwardPlayAndSeeksReachEveryFragment) {
    for (const char* name : kFiles) {
        SCOPED_TRACE(name);
        // The frame an exact seek to 2.5 s shows: the first one from then on.
        sp<MPEG4Extractor> extractor = test::openFixture(name);
        sp<IMediaSource> video = test::trackOf(extractor, "video/");
        video->start();
        std::vector<int64_t> times;
        for (const test::Sample& s : test::readAll(video)) times.push_back(s.timeUs);
        std::sort(times.begin(), times.end());
        const int atSeek = int(std::lower_bound(times.begin(), times.end(), 2500000) - times.begin());

        Player p(name);
        ASSERT_TRUE(p.seekAndWait(2500, RAVLO_SEEK_EXACT));
        EXPECT_TRUE(eventually([&] { return p.shown() == atSeek; })) << p.shown() << " shown, " << atSeek << " wanted";

        ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
        ASSERT_TRUE(p.seekAndWait(4100, RAVLO_SEEK_EXACT));
        ASSERT_TRUE(eventually([&] { return p.shown() == kFrames - 1; })) << p.shown();
        const size_t start = p.frames().size() - 1;
        ASSERT_EQ(OK, p.mWrapper->start());
        EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, p.waitForCompletion());
        std::vector<int> expected, shown;
        for (int n = kFrames - 1; n >= 0; --n) expected.push_back(n);
        const std::vector<Player::Frame> frames = p.frames();
        for (size_t i = start; i < frames.size(); ++i) shown.push_back(frames[i].number);
        EXPECT_EQ(expected, shown);
        EXPECT_EQ(0u, p.mListener->count(MEDIA_ERROR));
    }
}

}  // namespace
}  // namespace android
