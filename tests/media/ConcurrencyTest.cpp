// One source used from two threads at once: the reader thread reads while another thread asks for
// sync samples and the format and tells region data.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/MediaTestUtil.h"

namespace android {
namespace {

using Options = IMediaSource::ReadOptions;

TEST(MediaConcurrencyTest, ReadWhileQueryingAndRetiming) {
    sp<IMediaSource> video = test::trackOf(test::openFixture("slowmo.mp4"), "video/");
    std::atomic<bool> done{false};
    std::thread other([&] {
        int i = 0;
        while (!done.load()) {
            Options options;
            options.setSeekTo((i * 137000) % 4000000, Options::SEEK_PREVIOUS_SYNC);
            int64_t syncUs = -1;
            EXPECT_EQ(OK, video->getSyncSampleTime(&options, &syncUs));
            EXPECT_TRUE(video->getFormat()->hasData(kKeyDuration));
            video->setRegionData(i % 2 ? "1000:2000:2\n" : "DEFAULT", 1);
            ++i;
        }
    });
    for (int pass = 0; pass < 20; ++pass) {
        Options options;
        options.setSeekTo(0, Options::SEEK_PREVIOUS_SYNC);
        test::Sample s;
        ASSERT_EQ(OK, test::readOne(video, &s, &options));
        status_t end;
        EXPECT_EQ(119u, test::readAll(video, &end).size());
        EXPECT_EQ(ERROR_END_OF_STREAM, end);
    }
    done = true;
    other.join();
}

// Forced normal speed reads the file's region metadata at its first call, from whichever thread
// calls first, while the reader reads and skips the units it drops.
TEST(MediaConcurrencyTest, ReadWhileForcingNormalSpeed) {
    sp<IMediaSource> audio = test::trackOf(test::openFixture("superslow.mp4"), "audio/");
    std::atomic<bool> done{false};
    auto tell = [&](int first) {
        for (int i = first; !done.load(); ++i) {
            audio->setRegionData(i % 2 ? "DEFAULT" : "1000:1050:2600:9\n1450:1750:1750:1\n2", i % 2 ? 0 : 3);
            EXPECT_TRUE(audio->getFormat()->hasData(kKeyDuration));
        }
    };
    std::thread one(tell, 0), two(tell, 1);
    for (int pass = 0; pass < 20; ++pass) {
        Options options;
        options.setSeekTo(0, Options::SEEK_PREVIOUS_SYNC);
        test::Sample s;
        ASSERT_EQ(OK, test::readOne(audio, &s, &options));
        status_t end;
        const size_t read = test::readAll(audio, &end).size();
        EXPECT_GE(read, 174u - 67 - 1);
        EXPECT_LE(read, 174u - 1);
        EXPECT_EQ(ERROR_END_OF_STREAM, end);
    }
    done = true;
    one.join();
    two.join();
    // Forced, the 67 units of the slowed span that do not fit are never read.
    audio->setRegionData("DEFAULT", 0);
    Options options;
    options.setSeekTo(0, Options::SEEK_PREVIOUS_SYNC);
    test::Sample s;
    ASSERT_EQ(OK, test::readOne(audio, &s, &options));
    EXPECT_EQ(174u - 67 - 1, test::readAll(audio).size());
}

}  // namespace
}  // namespace android
