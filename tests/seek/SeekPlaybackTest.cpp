// Seeks, steps, looping and the video output requests over the real pipeline and the recordings: the
// frame on the virtual display is read back from the number painted into its pixels.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>

#include <gui/DisplayConsumer.h>
#include <gui/DisplayedFrame.h>
#include <gui/VideoFrame.h>

#include "seek/SeekTestSupport.h"
#include "support/Fixtures.h"

using namespace android;

namespace {

constexpr int kFrames = 120;  // every recording: 30 fps, 4 s

using test::fixturePath;

// Frame n starts at n * 1000000 / 30 us.
int64_t frameTimeUs(int n) { return int64_t{n} * 1000000 / 30; }

// The frame number painted in the bottom rows: 16 blocks of 20 px, bit i white at (i * 20 + 10, 232).
int paintedNumber(const std::function<int(int x, int y)>& luma) {
    int n = 0;
    for (int i = 0; i < 16; ++i) {
        n |= (luma(i * 20 + 10, 232) > 128 ? 1 : 0) << i;
    }
    return n;
}

// The reference decode's checksum of each video frame (the fixture's .framemd5, stream 0 by pts).
std::map<int, std::string> referenceHashes(const char* name) {
    std::map<int, std::string> out;
    for (const test::FrameMd5::Frame& f : test::readFrameMd5(name).frames) {
        if (f.stream == 0) out[static_cast<int>(f.pts)] = f.hash;
    }
    return out;
}

// A facade playing a recording onto a virtual display (immediate mode, every shown frame kept).
class Player {
public:
    explicit Player(const char* name) : mName(name) {
        mDisplay = newDisplay(&mProducer);
        mListener = new RecordingListener;
        mWrapper = new RavloWrapper;
        mWrapper->setListener(mListener);
        EXPECT_EQ(OK, mWrapper->setVideoSurfaceTexture(mProducer, 0));
        mFd = open(fixturePath(name).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(mFd, 0) << name;
        EXPECT_EQ(OK, mWrapper->init(mFd, 0, lseek(mFd, 0, SEEK_END)));
        mPrepared = mListener->waitForCount(MEDIA_PREPARED, 1) && mListener->count(MEDIA_ERROR) == 0;
        EXPECT_TRUE(mPrepared) << name;
    }
    ~Player() {
        mWrapper->reset();
        mWrapper.clear();
        for (const sp<DisplayConsumer>& d : mExtraDisplays) d->stop();
        mDisplay->stop();
        close(mFd);
    }

    static sp<DisplayConsumer> newDisplay(sp<IGraphicBufferProducer>* producer) {
        DisplayConsumer::Options options;
        options.keepFrames = true;
        options.keepPixels = true;
        return DisplayConsumer::create(options, producer);
    }

    // The number painted in the frame on screen; -1 before any.
    static int shownNumber(const sp<DisplayConsumer>& display, I420Image* image = nullptr) {
        FrameRecord r;
        I420Image local;
        I420Image* out = image != nullptr ? image : &local;
        if (!display->lastFrame(&r) || r.pixels.empty() || !toDisplayedI420(r.source(), r.crop, r.transform, out)) {
            return -1;
        }
        return paintedNumber([&](int x, int y) { return out->y()[size_t(y) * out->width + x]; });
    }
    int shown() { return shownNumber(mDisplay); }
    // The numbers of every frame a display has shown so far, in order (-1 for one that can't be read);
    // numbers already read are kept in *history.
    static void readHistory(const sp<DisplayConsumer>& display, std::vector<int>* history) {
        const std::vector<FrameRecord> frames = display->frames();
        for (size_t i = history->size(); i < frames.size(); ++i) {
            const FrameRecord& r = frames[i];
            I420Image image;
            history->push_back(toDisplayedI420(r.source(), r.crop, r.transform, &image)
                                       ? paintedNumber([&](int x, int y) { return image.y()[size_t(y) * image.width + x]; })
                                       : -1);
        }
    }
    // PCM frames the audio device has consumed so far, over every track.
    static uint64_t soundPlayed() { return AudioDevice::totals().framesPlayed; }
    bool waitForShown(int n, int timeoutMs = 3000) {
        return eventually([&] { return shown() == n; }, timeoutMs);
    }
    // Seeks and waits for the seek's MEDIA_SEEK_COMPLETE.
    bool seekAndWait(int msec, ravlo_seek_type type) {
        const size_t before = mListener->count(MEDIA_SEEK_COMPLETE);
        return mWrapper->seekTo(msec, type) == OK && mListener->waitForCount(MEDIA_SEEK_COMPLETE, before + 1);
    }

    const char* mName;
    sp<IGraphicBufferProducer> mProducer;
    sp<DisplayConsumer> mDisplay;
    std::vector<sp<DisplayConsumer>> mExtraDisplays;
    sp<RecordingListener> mListener;
    sp<RavloWrapper> mWrapper;
    int mFd = -1;
    bool mPrepared = false;
};

// --- Seeks while paused.

TEST(SeekPlaybackTest, SeeksWhilePausedShowTheFrameTheirTypeReaches) {
    const struct Case {
        int msec;
        ravlo_seek_type type;
        int frame;
    } cases[] = {
            // Exact: the first frame at or after the target.
            {1000, RAVLO_SEEK_EXACT, 30},
            {1010, RAVLO_SEEK_EXACT, 31},
            {2345, RAVLO_SEEK_EXACT, 71},
            {3966, RAVLO_SEEK_EXACT, 119},
            {0, RAVLO_SEEK_EXACT, 0},
            // Fast: the closest sync sample (every 15 frames), a tie taking the earlier.
            {1200, RAVLO_SEEK_FAST, 30},
            {1300, RAVLO_SEEK_FAST, 45},
            {1250, RAVLO_SEEK_FAST, 30},
            {3700, RAVLO_SEEK_VIDEO_FAST, 105},
            {400, RAVLO_SEEK_VIDEO_FAST, 15},
    };
    for (const char* file : {"av_baseline.mp4", "av_main_bframes.mp4"}) {
        SCOPED_TRACE(file);
        Player p(file);
        ASSERT_TRUE(p.mPrepared);
        size_t completes = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.msec << " ms, type " << c.type);
            ASSERT_TRUE(p.seekAndWait(c.msec, c.type));
            ++completes;
            EXPECT_TRUE(p.waitForShown(c.frame)) << "shown " << p.shown();
            // The facade reports where the seek arrived.
            int msec = -1;
            p.mWrapper->getCurrentPosition(&msec);
            if (c.type == RAVLO_SEEK_EXACT) {
                EXPECT_NEAR(frameTimeUs(c.frame) / 1000.0, msec, 34);
            }
        }
        EXPECT_EQ(completes, p.mListener->count(MEDIA_SEEK_COMPLETE));
    }
}

TEST(SeekPlaybackTest, BurstOfSeeksCoalescesToTheLatest) {
    Player p("av_baseline.mp4");
    ASSERT_TRUE(p.mPrepared);
    for (int msec : {1000, 2000, 3000}) {
        ASSERT_EQ(OK, p.mWrapper->seekTo(msec, RAVLO_SEEK_EXACT));
    }
    // The first one, then the latest: one completion each; the middle one was replaced.
    ASSERT_TRUE(p.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 2));
    EXPECT_TRUE(p.waitForShown(90));
    usleep(200000);
    EXPECT_EQ(2u, p.mListener->count(MEDIA_SEEK_COMPLETE));
    EXPECT_EQ(90, p.shown());
}

TEST(SeekPlaybackTest, FrameStepsMoveByExactlyOneFrame) {
    Player p("av_baseline.mp4");
    ASSERT_TRUE(p.mPrepared);
    ASSERT_TRUE(p.seekAndWait(1000, RAVLO_SEEK_EXACT));
    ASSERT_TRUE(p.waitForShown(30));
    const struct {
        ravlo_seek_type type;
        int frame;
    } steps[] = {{RAVLO_SEEK_NEXT_FRAME, 31}, {RAVLO_SEEK_NEXT_FRAME, 32}, {RAVLO_SEEK_NEXT_FRAME, 33},
                 {RAVLO_SEEK_PREVIOUS_FRAME, 32}, {RAVLO_SEEK_PREVIOUS_FRAME, 31}, {RAVLO_SEEK_PREVIOUS_FRAME, 30},
                 // Across a sync sample.
                 {RAVLO_SEEK_PREVIOUS_FRAME, 29}, {RAVLO_SEEK_NEXT_FRAME, 30}};
    for (const auto& s : steps) {
        int msec = 0;
        p.mWrapper->getCurrentPosition(&msec);
        ASSERT_TRUE(p.seekAndWait(msec, s.type));
        EXPECT_TRUE(p.waitForShown(s.frame)) << "type " << s.type << " shown " << p.shown();
    }

    // Playing on from a step: the audio follows the video, and frames keep coming in order.
    const uint64_t sound = Player::soundPlayed();
    ASSERT_EQ(OK, p.mWrapper->start());
    ASSERT_TRUE(eventually([&] { return p.shown() >= 45; }));
    EXPECT_TRUE(eventually([&] { return Player::soundPlayed() > sound; }));
    // The clock and the picture agree: the position read between two looks at the screen lies between
    // the frames seen, give or take a few frames.
    int before = -1, after = -1, msec = -1;
    EXPECT_TRUE(eventually([&] {
        before = p.shown();
        p.mWrapper->getCurrentPosition(&msec);
        after = p.shown();
        return frameTimeUs(before) / 1000 - 100 <= msec && msec <= frameTimeUs(after) / 1000 + 100;
    })) << "frames " << before << ".." << after << " at " << msec << " ms";
}

// --- Looping.

TEST(SeekPlaybackTest, LoopingRestartsAtTheStartOrTheEndWithoutListenerEvents) {
    const struct Case {
        ravlo_playback_direction direction;
        int fromMsec;
        std::function<bool(int)> nearTheEnd, restarted;
    } cases[] = {
            {RAVLO_PLAYBACK_DIRECTION_FORWARD, 3500, [](int n) { return n >= 115; },
             [](int n) { return n >= 0 && n < 20; }},
            {RAVLO_PLAYBACK_DIRECTION_BACKWARD, 1000, [](int n) { return n >= 0 && n <= 4; },
             [](int n) { return n > 100; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction);
        Player p("av_baseline.mp4");
        ASSERT_TRUE(p.mPrepared);
        ASSERT_EQ(OK, p.mWrapper->setLooping(true));
        ASSERT_TRUE(p.seekAndWait(c.fromMsec, RAVLO_SEEK_EXACT));
        p.mListener->clear();
        // Every frame shown is looked at (the last ones before a restart are on screen for a few tens of
        // milliseconds only).
        std::vector<int> history;
        auto shownAfter = [&](size_t from, const std::function<bool(int)>& pred, size_t* at) {
            return eventually([&] {
                Player::readHistory(p.mDisplay, &history);
                for (size_t i = from; i < history.size(); ++i) {
                    if (pred(history[i])) {
                        *at = i;
                        return true;
                    }
                }
                return false;
            }, 5000, 20);
        };
        Player::readHistory(p.mDisplay, &history);
        size_t started = history.size(), end = 0, restart = 0;
        ASSERT_EQ(OK, p.mWrapper->start());
        ASSERT_TRUE(shownAfter(started, [&](int n) { return n > c.fromMsec * 30 / 1000; }, &started));
        ASSERT_EQ(OK, p.mWrapper->setPlaybackDirection(c.direction));
        Player::readHistory(p.mDisplay, &history);
        ASSERT_TRUE(shownAfter(history.size(), c.nearTheEnd, &end)) << "shown " << p.shown();
        ASSERT_TRUE(shownAfter(end + 1, c.restarted, &restart)) << "shown " << p.shown();
        EXPECT_TRUE(p.mWrapper->isPlaying());
        // The sound plays on after the restart.
        const uint64_t sound = Player::soundPlayed();
        EXPECT_TRUE(eventually([&] { return Player::soundPlayed() > sound; }));
        EXPECT_EQ(0u, p.mListener->count(MEDIA_PLAYBACK_COMPLETE));
        EXPECT_EQ(0u, p.mListener->count(MEDIA_SEEK_COMPLETE));
        // A seek of the embedder's still completes with its own event.
        ASSERT_TRUE(p.seekAndWait(2000, RAVLO_SEEK_EXACT));
    }
}

// --- Video size, surface, capture, zoom.

TEST(SeekPlaybackTest, VideoSizeReportsRotationAndPixelAspect) {
    const struct {
        const char* file;
        int width, height;
    } cases[] = {{"av_baseline.mp4", 320, 240}, {"av_rotated90.mp4", 240, 320}, {"av_pasp.mp4", 426, 240}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Player p(c.file);
        ASSERT_TRUE(p.mPrepared);
        ASSERT_TRUE(p.mListener->waitForCount(MEDIA_SET_VIDEO_SIZE, 1));
        for (const RecordingListener::Event& e : p.mListener->events()) {
            if (e.msg == MEDIA_SET_VIDEO_SIZE) {
                EXPECT_EQ(c.width, e.ext1);
                EXPECT_EQ(c.height, e.ext2);
            }
        }
    }
}

TEST(SeekPlaybackTest, NewSurfaceWhilePlayingKeepsFramesFlowing) {
    Player p("av_baseline.mp4");
    ASSERT_TRUE(p.mPrepared);
    ASSERT_EQ(OK, p.mWrapper->start());
    ASSERT_TRUE(eventually([&] { return p.shown() >= 15; }));

    sp<IGraphicBufferProducer> producer;
    sp<DisplayConsumer> second = Player::newDisplay(&producer);
    p.mExtraDisplays.push_back(second);
    ASSERT_EQ(OK, p.mWrapper->setVideoSurfaceTexture(producer, 0));
    const uint64_t before = p.mDisplay->counters().shown;
    ASSERT_TRUE(second->waitForFrames(20, 3000000));
    // The new surface shows frames in order from about where playback was (the re-show seek may step
    // back once, to a sync sample); the old one gets none.
    std::vector<int> numbers;
    Player::readHistory(second, &numbers);
    ASSERT_EQ(numbers.end(), std::find(numbers.begin(), numbers.end(), -1));
    int stepsBack = 0;
    for (size_t i = 1; i < numbers.size(); ++i) {
        stepsBack += numbers[i] <= numbers[i - 1];
    }
    EXPECT_LE(stepsBack, 1);
    EXPECT_GT(numbers.back(), numbers[numbers.size() - 10]);
    EXPECT_GE(*std::min_element(numbers.begin(), numbers.end()), 15);
    EXPECT_LE(p.mDisplay->counters().shown, before + 2);
    EXPECT_EQ(0u, p.mListener->count(MEDIA_SEEK_COMPLETE));
}

TEST(SeekPlaybackTest, CapturedFrameIsTheReferenceDecodeOfTheFrameShown) {
    const std::map<int, std::string> hashes = referenceHashes("av_baseline.mp4");
    ASSERT_EQ(size_t{kFrames}, hashes.size());
    Player p("av_baseline.mp4");
    ASSERT_TRUE(p.mPrepared);
    for (int frame : {60, 61, 119}) {
        SCOPED_TRACE(frame);
        ASSERT_TRUE(p.seekAndWait(static_cast<int>(frameTimeUs(frame) / 1000), RAVLO_SEEK_EXACT));
        ASSERT_TRUE(p.waitForShown(frame));
        I420Image shown;
        ASSERT_EQ(frame, Player::shownNumber(p.mDisplay, &shown));
        EXPECT_EQ(hashes.at(frame), test::md5Hex(shown.data));

        std::unique_ptr<VideoFrame> capture(p.mWrapper->getCurrentFrame(0));
        ASSERT_NE(nullptr, capture.get());
        ASSERT_EQ(shown.width, capture->mWidth);
        ASSERT_EQ(shown.height, capture->mHeight);
        // RGBA of that picture (BT.601, video range), within rounding.
        int worst = 0;
        for (uint32_t y = 0; y < shown.height; ++y) {
            for (uint32_t x = 0; x < shown.width; ++x) {
                const size_t c = size_t(y / 2) * ((shown.width + 1) / 2) + x / 2;
                const double l = 1.164 * (shown.y()[size_t(y) * shown.width + x] - 16);
                const double u = shown.u()[c] - 128.0, v = shown.v()[c] - 128.0;
                const double rgb[3] = {l + 1.596 * v, l - 0.391 * u - 0.813 * v, l + 2.018 * u};
                const uint8_t* px = capture->mData + size_t(y) * capture->mRowBytes + x * 4;
                for (int k = 0; k < 3; ++k) {
                    const int want = static_cast<int>(std::min(255.0, std::max(0.0, rgb[k])) + 0.5);
                    worst = std::max(worst, std::abs(want - px[k]));
                }
            }
        }
        EXPECT_LE(worst, 2);
    }
}

TEST(SeekPlaybackTest, ZoomSetsTheWindowCrop) {
    Player p("av_baseline.mp4");
    ASSERT_TRUE(p.mPrepared);
    ASSERT_TRUE(p.seekAndWait(1000, RAVLO_SEEK_EXACT));
    ASSERT_TRUE(p.waitForShown(30));
    ASSERT_EQ(OK, p.mWrapper->setVideoCrop(0, 40, 30, 280, 210));
    sp<Surface> surface;
    LooperRunner::on(RavloWrapperTestPeer::looper(p.mWrapper))->run([&] {
        surface = RavloTestPeer::surface(RavloWrapperTestPeer::engine(p.mWrapper));
    });
    ASSERT_NE(nullptr, surface.get());
    ASSERT_TRUE(eventually([&] {
        const android_native_rect_t crop = surface->getCrop();
        return crop.left == 40 && crop.top == 30 && crop.right == 280 && crop.bottom == 210;
    }));
}

}  // namespace
