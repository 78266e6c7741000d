// One source used from two threads at once: the reader thread reads while another thread asks for
// sync samples and the format and tells region data.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "media/MediaTestUtil.h"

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

}  // namespace
}  // namespace android
