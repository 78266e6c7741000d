// The background-music fader over a real sink (virtual audio track) and a real clock. The clock runs at
// rate 0, so the media time the fader reads is the one a test anchors; the steps then follow from the
// fader's own timing alone.
#define LOG_TAG "FaderTest"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <audio/VirtualAudioTrack.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <log/log_capture.h>

#include "services/AClock.h"
#include "services/AVolumeFader.h"
#include "services/AudioOutput.h"

using namespace android;

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int64_t kFade = 200000;  // steps 20 ms apart

bool waitFor(const std::function<bool()>& cond, int timeoutMs = 3000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string toString(const std::vector<float>& v) {
    std::string s;
    for (float f : v) s += std::to_string(f) + " ";
    return s;
}

class FaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        AudioDevice::reset();
        mSink = new AudioOutput(5, 1000, 1000, nullptr);
        ASSERT_EQ(OK, mSink->open(48000, 2, AUDIO_CHANNEL_NONE, AUDIO_FORMAT_PCM_16_BIT, 0, nullptr, nullptr,
                                  AUDIO_OUTPUT_FLAG_NONE, nullptr, false, 4800));
        mTrack = AudioDevice::lastTrack();
        ASSERT_NE(nullptr, mTrack.get());
        mClock = new AClock;
    }

    void TearDown() override {
        mFader.clear();
        mSink.clear();
        mTrack.clear();
        AudioDevice::reset();
    }

    // The media time the fader reads from now on.
    void holdMediaTime(int64_t mediaUs) {
        mClock->setPlaybackRate(0.0f);
        mClock->updateAnchor(mediaUs, ALooper::GetNowUs(), INT64_MAX);
    }

    void makeFader(int64_t startUs, int64_t endUs, int64_t fadeUs, int mode) {
        mFader = new AVolumeFader(mClock, mSink, startUs, endUs, fadeUs, mode);
        ASSERT_EQ(OK, mFader->init());
    }

    std::vector<AudioTrackEvent> volumeEvents() const {
        std::vector<AudioTrackEvent> out;
        for (const AudioTrackEvent& e : mTrack->events()) {
            if (e.kind == AudioTrackEvent::kVolume) out.push_back(e);
        }
        return out;
    }

    // The track volumes set since event index `from`.
    std::vector<float> volumesSince(size_t from) const {
        std::vector<AudioTrackEvent> events = volumeEvents();
        std::vector<float> out;
        for (size_t i = from; i < events.size(); ++i) out.push_back(events[i].left);
        return out;
    }

    // Waits until the track volume stays unchanged for quietMs (the fader polls every 100 ms when steady).
    void settle(int quietMs = 150) {
        size_t count = volumeEvents().size();
        for (int i = 0; i < 100; ++i) {
            sleepMs(quietMs);
            const size_t now = volumeEvents().size();
            if (now == count) return;
            count = now;
        }
        FAIL() << "the volume never settled";
    }

    // Drops our reference and waits until the fader is gone: a poll in flight keeps it alive on its
    // looper for a moment, and its destructor is what gives the caller's volume back.
    void releaseFader(sp<AVolumeFader>& fader) {
        wp<AVolumeFader> gone = fader;
        fader.clear();
        ASSERT_TRUE(waitFor([&] { return gone.promote() == nullptr; }));
    }

    sp<AudioOutput> mSink;
    sp<VirtualAudioTrack> mTrack;
    sp<AClock> mClock;
    sp<AVolumeFader> mFader;
};

std::vector<float> ramp(float from, int steps, float step) {
    std::vector<float> out;
    for (int i = 1; i <= steps; ++i) out.push_back(from + step * i);
    return out;
}

void expectVolumes(const std::vector<float>& expected, const std::vector<float>& actual) {
    ASSERT_EQ(expected.size(), actual.size()) << "got " << toString(actual);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(expected[i], actual[i], 1e-5) << "step " << i << " of " << toString(actual);
    }
}

// What one start does at a given media time, by mode and window: the volumes given to the sink until
// the fader rests (steady polling, or the end of a fade-out).
TEST_F(FaderTest, StartStepsByModeAndPosition) {
    struct Case {
        const char* name;
        int mode;
        int64_t startUs, endUs, mediaUs;
        float first;                 // given at construction
        std::vector<float> steps;    // given after start
    };
    const Case cases[] = {
            {"fade-in from the window start", AVolumeFader::kFaderModeFadeInOut, 0, 10 * kSecond, 0, 0.0f,
             ramp(0.0f, 10, 0.1f)},
            {"fade-in before the window start", AVolumeFader::kFaderModeFadeInOut, 2 * kSecond, 10 * kSecond,
             kSecond, 0.0f, ramp(0.0f, 10, 0.1f)},
            {"steady part: full volume at once", AVolumeFader::kFaderModeFadeInOut, 0, 10 * kSecond,
             5 * kSecond, 0.0f, {1.0f}},
            {"fade-out part from silence: nothing", AVolumeFader::kFaderModeFadeInOut, 0, 10 * kSecond,
             9900000, 0.0f, {}},
            {"window shorter than two fades: no fade-in", AVolumeFader::kFaderModeFadeInOut, 0, 300000, 50000,
             0.0f, {1.0f}},
            {"fade-out mode before the fade", AVolumeFader::kFaderModeFadeOut, 0, 10 * kSecond, 0, 1.0f, {}},
            {"fade-out mode inside the fade", AVolumeFader::kFaderModeFadeOut, 0, 10 * kSecond, 9900000, 1.0f,
             ramp(1.0f, 10, -0.1f)},
            {"mute", AVolumeFader::kFaderModeMute, 0, 10 * kSecond, 5 * kSecond, 0.0f, {}},
            {"unknown mode", 7, 0, 10 * kSecond, 5 * kSecond, 0.0f, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        holdMediaTime(c.mediaUs);
        const size_t before = volumeEvents().size();
        makeFader(c.startUs, c.endUs, kFade, c.mode);
        ASSERT_EQ(before + 1, volumeEvents().size());
        EXPECT_FLOAT_EQ(c.first, volumeEvents().back().left);
        mFader->start();
        settle();
        expectVolumes(c.steps, volumesSince(before + 1));
        // Every value was one the track takes: the track's own volume is the last one given.
        EXPECT_EQ(volumeEvents().size(), mTrack->counters().volumeChanges);
        EXPECT_FLOAT_EQ(volumeEvents().back().left, mTrack->leftVolume());
        releaseFader(mFader);
    }
}

TEST_F(FaderTest, FadeStepsAreATenthOfTheFadeApartAndEndInsideTheRange) {
    holdMediaTime(0);
    makeFader(0, 10 * kSecond, kFade, AVolumeFader::kFaderModeFadeInOut);
    mFader->start();
    ASSERT_TRUE(waitFor([&] { return mTrack->leftVolume() == 1.0f; }));
    std::vector<AudioTrackEvent> in = volumeEvents();
    ASSERT_EQ(12u, in.size());  // the open, the construction, then ten steps
    const int64_t spanUs = in.back().timeUs - in[2].timeUs;
    EXPECT_GE(spanUs, 9 * kFade / 10 - 5000);
    EXPECT_LT(spanUs, 9 * kFade / 10 + 300000);  // late wake-ups on a loaded machine add up
    EXPECT_EQ(1.0f, in.back().left);  // exactly full, not a hair above

    holdMediaTime(9900000);  // inside the fade-out
    ASSERT_TRUE(waitFor([&] { return mTrack->leftVolume() == 0.0f; }));
    settle();
    expectVolumes(ramp(1.0f, 10, -0.1f), volumesSince(12));
    EXPECT_EQ(0.0f, mTrack->leftVolume());
    EXPECT_EQ(volumeEvents().size(), mTrack->counters().volumeChanges);
}

// A seek flushes: silence, then the poll that comes back about 10 ms later sets the volume from the
// media time. After a fade-out ended the polling, a flush or a new range starts it again.
TEST_F(FaderTest, FlushAndRangeChangeRestartTheFade) {
    holdMediaTime(5 * kSecond);
    makeFader(0, 10 * kSecond, kFade, AVolumeFader::kFaderModeFadeInOut);
    mFader->start();
    ASSERT_TRUE(waitFor([&] { return mTrack->leftVolume() == 1.0f; }));

    size_t mark = volumeEvents().size();
    mFader->flush();
    ASSERT_TRUE(waitFor([&] { return volumeEvents().size() >= mark + 2; }));
    std::vector<AudioTrackEvent> events = volumeEvents();
    EXPECT_EQ(0.0f, events[mark].left);
    EXPECT_EQ(1.0f, events[mark + 1].left);
    // The steady poll in flight comes back (within 100 ms), stale, and is posted again 10 ms later.
    EXPECT_LT(events[mark + 1].timeUs - events[mark].timeUs, 400000);

    // Fade out to the end: the polling ends.
    holdMediaTime(9900000);
    ASSERT_TRUE(waitFor([&] { return mTrack->leftVolume() == 0.0f; }));
    settle();

    // A seek back into the window brings the music back.
    holdMediaTime(3 * kSecond);
    mark = volumeEvents().size();
    mFader->flush();
    ASSERT_TRUE(waitFor([&] { return mTrack->leftVolume() == 1.0f; }));
    expectVolumes({0.0f, 1.0f}, volumesSince(mark));

    // Faded out again at the end; a later range end lets it play on.
    holdMediaTime(9900000);
    ASSERT_TRUE(waitFor([&] { return mTrack->leftVolume() == 0.0f; }));
    settle();
    mark = volumeEvents().size();
    ASSERT_EQ(OK, mFader->updateRangeEndTimeUs(20 * kSecond));
    ASSERT_TRUE(waitFor([&] { return mTrack->leftVolume() == 1.0f; }));
    expectVolumes({1.0f}, volumesSince(mark));

    // A new range start puts the media time inside the fade-in.
    mFader->flush();
    ASSERT_EQ(OK, mFader->updateRangeStartTimeUs(9800000));
    ASSERT_TRUE(waitFor([&] { return mTrack->leftVolume() == 1.0f; }));
    settle();
    std::vector<float> fadeIn = volumesSince(mark + 1);
    ASSERT_FALSE(fadeIn.empty());
    EXPECT_EQ(0.0f, fadeIn.front());
    EXPECT_GT(fadeIn.size(), 5u) << toString(fadeIn);  // step by step, not at once
}

TEST_F(FaderTest, PauseHoldsTheVolumeAndStartResumesWithAStepAtOnce) {
    holdMediaTime(0);
    makeFader(0, 10 * kSecond, 20 * kFade, AVolumeFader::kFaderModeFadeInOut);  // steps 400 ms apart
    mFader->start();
    ASSERT_TRUE(waitFor([&] { return mTrack->leftVolume() >= 0.19f; }));
    mFader->pause();
    sleepMs(450);  // a step already on its way lands before this
    const size_t paused = volumeEvents().size();
    const float held = mTrack->leftVolume();
    sleepMs(900);
    EXPECT_EQ(paused, volumeEvents().size());
    EXPECT_FLOAT_EQ(held, mTrack->leftVolume());

    mFader->start();
    // At once: well before the next step of the schedule would be due.
    ASSERT_TRUE(waitFor([&] { return volumeEvents().size() > paused; }, 300));
    EXPECT_NEAR(held + 0.1f, mTrack->leftVolume(), 1e-5);
    // A second start while running adds no step.
    mFader->start();
    sleepMs(50);
    EXPECT_EQ(paused + 1, volumeEvents().size());
}

TEST_F(FaderTest, UnanchoredClockOnlyDelaysThePolling) {
    makeFader(0, 10 * kSecond, kFade, AVolumeFader::kFaderModeFadeInOut);
    const size_t built = volumeEvents().size();
    mFader->start();
    sleepMs(300);
    EXPECT_EQ(built, volumeEvents().size());
    holdMediaTime(5 * kSecond);
    ASSERT_TRUE(waitFor([&] { return mTrack->leftVolume() == 1.0f; }, 1000));
    expectVolumes({1.0f}, volumesSince(built));
}

// The fader scales the caller's volume and gives it back when it goes; a fader that was replaced by a
// newer one no longer touches the sink.
TEST_F(FaderTest, CallersVolumeIsKeptAndComesBack) {
    mSink->setVolume(0.5f, 0.4f);
    holdMediaTime(5 * kSecond);
    makeFader(0, 10 * kSecond, kFade, AVolumeFader::kFaderModeFadeInOut);
    EXPECT_EQ(0.0f, mTrack->leftVolume());
    mFader->start();
    ASSERT_TRUE(waitFor([&] { return mSink->getFadeVolume() == 1.0f; }));
    EXPECT_FLOAT_EQ(0.5f, mTrack->leftVolume());
    EXPECT_FLOAT_EQ(0.4f, mTrack->rightVolume());

    mSink->setVolume(0.8f, 0.8f);  // the caller, while the music plays
    EXPECT_FLOAT_EQ(0.8f, mTrack->leftVolume());
    float left = 0, right = 0;
    mSink->getVolume(&left, &right);
    EXPECT_FLOAT_EQ(0.8f, left);

    sp<AVolumeFader> old = mFader;
    makeFader(0, 10 * kSecond, kFade, AVolumeFader::kFaderModeFadeInOut);  // music set again
    EXPECT_EQ(0.0f, mTrack->leftVolume());
    old->flush();
    old->start();
    sleepMs(100);
    EXPECT_EQ(0.0f, mSink->getFadeVolume());
    releaseFader(old);  // the replaced one leaves the newer one's volume alone
    EXPECT_EQ(0.0f, mSink->getFadeVolume());

    releaseFader(mFader);  // the music goes: the caller's volume is back
    EXPECT_EQ(1.0f, mSink->getFadeVolume());
    EXPECT_FLOAT_EQ(0.8f, mTrack->leftVolume());
    // And applies to the next track, as the recording's sound is rebuilt.
    mSink->close();
    ASSERT_EQ(OK, mSink->open(48000, 2, AUDIO_CHANNEL_NONE, AUDIO_FORMAT_PCM_16_BIT, 0, nullptr, nullptr,
                              AUDIO_OUTPUT_FLAG_NONE, nullptr, false, 4800));
    EXPECT_FLOAT_EQ(0.8f, AudioDevice::lastTrack()->leftVolume());
}

TEST_F(FaderTest, LogsItsWindowAndItsEnd) {
    ScopedLogCapture capture;
    makeFader(1500000, 20 * kSecond, 1000000, AVolumeFader::kFaderModeFadeInOut);
    mFader.clear();
    EXPECT_TRUE(capture.contains("AVolumeFader startTimeUs(1500 ms), endTimeUs(20000 ms), fadeDuration(1000), mode(2)",
                                 "AVolumeFader"));
    EXPECT_TRUE(capture.contains("~AVolumeFader", "AVolumeFader"));
}

TEST_F(FaderTest, UnknownMessageIsFatal) {
    EXPECT_DEATH(
            {
                makeFader(0, 10 * kSecond, kFade, AVolumeFader::kFaderModeFadeInOut);
                sp<AMessage> msg = new AMessage('xxxx', mFader);
                msg->post();
                sleepMs(2000);
            },
            "Should not be here");
}

}  // namespace
