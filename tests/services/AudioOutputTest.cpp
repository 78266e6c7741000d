#define LOG_TAG "AudioOutputTest"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <audio/VirtualAudioTrack.h>
#include <foundation/ALooper.h>
#include <log/log_capture.h>
#include <utils/Mutex.h>

#include "services/AudioOutput.h"

using namespace android;

namespace {

// Three different values, so that a session, uid or pid passed in the wrong place shows up when
// the track's config is compared.
constexpr audio_session_t kSession = 77;
constexpr int kUid = 1013;
constexpr int kPid = 4242;

// Splits microseconds into the seconds and nanoseconds of a timespec: 49700000 us becomes 49 s and
// 700000000 ns. It expects a time of zero or more, since the remainder of a negative one would
// give a negative tv_nsec.
AudioTimestamp timestampAt(uint32_t frames, int64_t timeUs) {
    AudioTimestamp ts;
    ts.mPosition = frames;
    ts.mTime.tv_sec = static_cast<time_t>(timeUs / 1000000);
    ts.mTime.tv_nsec = static_cast<long>((timeUs % 1000000) * 1000);
    return ts;
}

// Polls cond for up to two seconds of real time.
bool waitFor(const std::function<bool()>& cond) {
    // The condition is tested before each sleep, so one that already holds costs no delay. The
    // sleeps use the real clock and still advance while ALooper's time is frozen by a test.
    for (int i = 0; i < 400; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One more look, for a change that came during the last sleep.
    return cond();
}

class AudioOutputTest : public ::testing::Test {
protected:
    void SetUp() override { AudioDevice::reset(); }
    void TearDown() override {
        // The sink goes before the device is reset, so its track is closed while the device is
        // still in the state the test gave it. In callback tests this also ends the callbacks
        // while their recorder exists.
        mSink.clear();
        AudioDevice::reset();
        // A frozen time left in place would carry over into the tests that run next in this
        // process.
        ALooper::ClearNowUsForTest();
    }

    // Opens in write mode: both callback arguments are null, so data comes in through write().
    // With the default mask the sink has to derive one from channelCount. A suggestedFrameCount
    // above zero is turned into a buffer count by the sink; with zero, bufferCount decides.
    status_t openPcm(uint32_t sampleRate, int channelCount, int bufferCount, uint32_t suggestedFrameCount,
                     audio_channel_mask_t mask = AUDIO_CHANNEL_NONE) {
        return mSink->open(sampleRate, channelCount, mask, AUDIO_FORMAT_PCM_16_BIT, bufferCount, nullptr, nullptr,
                           AUDIO_OUTPUT_FLAG_DEEP_BUFFER, nullptr, false, suggestedFrameCount);
    }

    sp<VirtualAudioTrack> track() { return AudioDevice::lastTrack(); }

    // Built without attributes, so the stream type set by the caller applies. This is the
    // fixture's only strong reference; clearing it destroys the sink unless a test has taken
    // another.
    sp<AudioOutput> mSink = new AudioOutput(kSession, kUid, kPid, nullptr);
};

// --- Open.

TEST_F(AudioOutputTest, WriteModeOpenSizesTheTrackFromTheOutput) {
    // The expected size is a whole number of output periods, converted to the track's rate:
    // outputFrames * sampleRate / outputRate. For 8000 Hz over 960 frames at 48000 that is 160
    // frames; 2000 suggested frames need 12.5 periods, rounded up to 13, hence 2080. Fewer than 4
    // buffers become 4, but a count of 0 stays 0 and leaves the size to the platform.
    struct Case {
        uint32_t sampleRate;
        uint32_t outputRate;
        size_t outputFrames;
        int bufferCount;
        uint32_t suggested;
        size_t trackFrames;  // 0: left to the platform
    };
    const Case cases[] = {
            {48000, 48000, 960, 0, 2000, 3840},    // 3 buffers raised to 4
            {48000, 48000, 960, 0, 24000, 24000},  // 25 buffers
            {44100, 48000, 960, 0, 22050, 22050},  // 882-frame periods, 25 buffers
            {48000, 48000, 960, 6, 0, 5760},
            {48000, 48000, 960, 2, 0, 3840},       // raised to 4
            {48000, 48000, 960, 0, 0, 0},          // no buffers asked for
            {48000, 48000, 0, 0, 2000, 0},         // a period of 0 frames is not divided by
            {48000, 0, 960, 0, 2000, 0},
            {8000, 48000, 960, 0, 2000, 2080},     // 160-frame periods, 13 buffers
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz over " + std::to_string(c.outputFrames) + " @ " +
                     std::to_string(c.outputRate) + ", buffers " + std::to_string(c.bufferCount) + ", suggested " +
                     std::to_string(c.suggested));
        AudioDevice::setOutput(c.outputRate, c.outputFrames);
        mSink->close();
        // Fresh for each case, so an open that never reaches the factory cannot pass on the frame
        // count of the case before.
        AudioTrackConfig asked;
        // The factory sees the config before the track exists, so the request is captured even if
        // the open then fails.
        AudioDevice::setTrackFactory([&asked](const AudioTrackConfig& config) -> sp<VirtualAudioTrack> {
            asked = config;
            return new VirtualAudioTrack(config);
        });
        const status_t err = openPcm(c.sampleRate, 2, c.bufferCount, c.suggested);
        // The lambda holds a reference to asked, which ends with this iteration; the factory must
        // be gone before then.
        AudioDevice::setTrackFactory(nullptr);
        // Whether a device without an output rate takes a track is the device's business.
        if (c.outputRate != 0) {
            ASSERT_EQ(OK, err);
        }
        EXPECT_EQ(c.trackFrames, asked.frameCount);
    }

    // The rest of the track's arguments, on the last one.
    const AudioTrackConfig& config = track()->config();
    EXPECT_EQ(AUDIO_STREAM_MUSIC, config.streamType);
    EXPECT_EQ(AUDIO_FORMAT_PCM_16_BIT, config.format);
    EXPECT_EQ(AUDIO_CHANNEL_OUT_STEREO, config.channelMask);  // derived from the count
    EXPECT_EQ(AUDIO_OUTPUT_FLAG_DEEP_BUFFER, config.flags);
    EXPECT_EQ(nullptr, config.cbf);
    EXPECT_EQ(nullptr, config.user);
    EXPECT_EQ(0, config.notificationFrames);
    EXPECT_EQ(kSession, config.sessionId);
    EXPECT_EQ(AudioTrack::TRANSFER_DEFAULT, config.transferType);
    EXPECT_FALSE(config.hasOffloadInfo);
    EXPECT_EQ(static_cast<uid_t>(kUid), config.uid);
    EXPECT_EQ(kPid, config.pid);
    EXPECT_FALSE(config.hasAttributes);
    EXPECT_FLOAT_EQ(1.0f, config.maxRequiredSpeed);

    // Started after the loop, so the message found below can only come from the one open that
    // follows: 2000 frames over 960 make 3 buffers.
    ScopedLogCapture capture;
    AudioDevice::setOutput(48000, 960);
    mSink->close();
    ASSERT_EQ(OK, openPcm(48000, 1, 0, 2000, AUDIO_CHANNEL_OUT_STEREO));
    EXPECT_TRUE(capture.contains("bufferCount (3) increased to 4", "AudioOutput"));
    EXPECT_EQ(AUDIO_CHANNEL_OUT_STEREO, track()->config().channelMask);  // a given mask is kept
}

// Goes through the failures in the order open can meet them: the device query, the channel mask,
// the track itself, the frame count, then the offload arguments. Each is told apart by its status
// or log line.
TEST_F(AudioOutputTest, OpenFailuresLeaveTheSinkAsItWas) {
    ScopedLogCapture capture;
    AudioDevice::setOutputQueryResult(NO_INIT);
    EXPECT_EQ(NO_INIT, openPcm(48000, 2, 0, 2000));
    // Put back at once, or the failures below would all stop at the query and never reach their
    // own cause.
    AudioDevice::setOutputQueryResult(OK);

    EXPECT_EQ(NO_INIT, openPcm(48000, 0, 0, 2000));
    EXPECT_TRUE(capture.contains("open() error, can't derive mask for 0 audio channels", "AudioOutput"));
    EXPECT_EQ(NO_INIT, openPcm(48000, 9, 0, 2000));  // no standard mask: the track refuses
    EXPECT_TRUE(capture.contains("Unable to create audio track", "AudioOutput"));
    // 0x7fffffff buffers of 960 frames come to about 2 * 10^12 frames, far beyond 32 bits. The
    // sink must refuse this rather than wrap round to a small, plausible size.
    EXPECT_EQ(NO_INIT, openPcm(48000, 2, 0x7fffffff, 0));
    EXPECT_TRUE(capture.contains("open() frame count out of range", "AudioOutput"));

    audio_offload_info_t info = AUDIO_INFO_INITIALIZER;
    auto noop = [](AudioOutput*, void*, size_t, void*, AudioOutput::cb_event_t) -> size_t { return 0; };
    // Offload needs both a callback and an offload info. This call lacks only the callback and the
    // next one only the info, so each half of the condition is tested by itself.
    EXPECT_EQ(BAD_VALUE, mSink->open(48000, 2, 0, AUDIO_FORMAT_AAC, 0, nullptr, nullptr,
                                     AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD, &info, false, 0));
    EXPECT_EQ(BAD_VALUE, mSink->open(48000, 2, 0, AUDIO_FORMAT_AAC, 0, noop, nullptr,
                                     AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD, nullptr, false, 0));
    EXPECT_EQ(2u, capture.count("OffloadInfo or CB is not present", "AudioOutput"));
    // After all these failures there is still no track, so the sink answers as if it had never
    // been opened.
    EXPECT_EQ(NO_INIT, mSink->frameSize());

    // A failed open keeps the track of an earlier one.
    ASSERT_EQ(OK, openPcm(44100, 2, 0, 22050));
    EXPECT_EQ(NO_INIT, openPcm(96000, 9, 0, 2000));
    // The values of the first open, not the 96000 Hz just refused. The frame size is 2 channels of
    // 2 bytes.
    EXPECT_EQ(44100u, mSink->getSampleRate());
    EXPECT_EQ(4, mSink->frameSize());
}

// The speed passed to the track is the stored one held between 1 and 8: 0.5 is raised to 1, 2 goes
// through, and 10 is cut to 8 with a warning.
TEST_F(AudioOutputTest, TheStoredSpeedBoundsTheWriteModeTrack) {
    struct Case {
        float speed;
        float maxRequiredSpeed;
        bool warned;
    };
    const Case cases[] = {{0.5f, 1.0f, false}, {1.0f, 1.0f, false}, {2.0f, 2.0f, false}, {10.0f, 8.0f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed));
        mSink->close();
        // Without a track the rate is only stored, and the next open uses it.
        EXPECT_EQ(OK, mSink->setPlaybackRate(AudioPlaybackRate(c.speed, 1.0f)));
        AudioPlaybackRate rate;
        // Storing a rate does not make it readable: without a track the getter fails, although the
        // next open will use the value.
        EXPECT_EQ(NO_INIT, mSink->getPlaybackRate(&rate));
        ScopedLogCapture capture;
        ASSERT_EQ(OK, openPcm(48000, 2, 0, 24000));
        EXPECT_FLOAT_EQ(c.maxRequiredSpeed, track()->config().maxRequiredSpeed);
        EXPECT_EQ(c.warned, capture.contains("track target speed:8.000000 clamped from playback speed:10.000000"));
        // Uses the stored speed, not the bounded one: at speed 10 a frame lasts 1000 / 480000 ms,
        // even though the track was only asked for 8.
        EXPECT_FLOAT_EQ(1000.0f / (c.speed * 48000.0f), mSink->msecsPerFrame());
    }
}

// The same answers are expected in two states: round 0 runs on a sink that never had a track, and
// the open and close at the end of the loop body prepare round 1, where anything left over from
// the closed track would show.
TEST_F(AudioOutputTest, WithoutATrackCallsAnswerTheirDefaults) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "never opened" : "closed");
        uint8_t pcm[64] = {};
        EXPECT_EQ(NO_INIT, mSink->start());
        EXPECT_EQ(NO_INIT, mSink->write(pcm, sizeof(pcm), false));
        mSink->stop();
        mSink->flush();
        mSink->pause();
        mSink->setVolume(0.5f, 0.5f);
        AudioPlaybackRate rate;
        EXPECT_EQ(NO_INIT, mSink->getPlaybackRate(&rate));
        EXPECT_EQ(NO_INIT, mSink->setParameters(String8("trackVolume=0.5")));
        EXPECT_EQ(String8(""), mSink->getParameters(String8("any")));
        // No track counts as nothing played, which is 0. The -1 is for a track that can give
        // neither a timestamp nor a position.
        EXPECT_EQ(0, mSink->getPlayedOutDurationUs(ALooper::GetNowUs()));
        uint32_t frames = 0;
        EXPECT_EQ(NO_INIT, mSink->getPosition(&frames));
        AudioTimestamp ts;
        EXPECT_EQ(NO_INIT, mSink->getTimestamp(ts));
        EXPECT_EQ(NO_INIT, mSink->getFramesWritten(&frames));
        EXPECT_EQ(0, mSink->getBufferDurationInUs());
        EXPECT_EQ(0u, mSink->latency());
        // The getters with a signed result hand back NO_INIT itself, a negative number, while
        // latency and getSampleRate answer 0. Callers must check the sign before using these as
        // sizes.
        EXPECT_EQ(NO_INIT, mSink->frameSize());
        EXPECT_EQ(NO_INIT, mSink->frameCount());
        EXPECT_EQ(NO_INIT, mSink->bufferSize());
        EXPECT_EQ(NO_INIT, mSink->channelCount());
        EXPECT_EQ(0u, mSink->getSampleRate());
        // The session id belongs to the sink, not to the track, so it is there in both rounds.
        EXPECT_EQ(kSession, mSink->getSessionId());
        ASSERT_EQ(OK, openPcm(48000, 2, 0, 24000));
        mSink->close();
        mSink->close();  // twice is harmless
    }
}

// --- Feeding the virtual device, on the test time.

TEST_F(AudioOutputTest, DrivesTheTrackAndMeasuresWhatHasPlayed) {
    int64_t now = 100000000;
    // From here time moves only when the test sets it, which makes the frame counts below exact.
    ALooper::SetNowUsForTest(now);
    ASSERT_EQ(OK, openPcm(48000, 2, 0, 2000));  // 3840 frames
    EXPECT_EQ(4, mSink->frameSize());
    EXPECT_EQ(3840, mSink->frameCount());
    // 3840 frames of 4 bytes. At 48000 Hz they last 80 ms, which is the buffer duration and, added
    // to the device's 20 ms, the latency.
    EXPECT_EQ(15360, mSink->bufferSize());
    EXPECT_EQ(2, mSink->channelCount());
    EXPECT_EQ(48000u, mSink->getSampleRate());
    EXPECT_EQ(80000, mSink->getBufferDurationInUs());
    EXPECT_EQ(20u + 80u, mSink->latency());

    std::vector<uint8_t> pcm(20000, 0);
    EXPECT_EQ(15360, mSink->write(pcm.data(), pcm.size(), false));  // what fits
    uint32_t frames = 0;
    // The status says there is no timestamp yet, but the frame count is filled in all the same.
    EXPECT_EQ(WOULD_BLOCK, mSink->getFramesWritten(&frames));
    EXPECT_EQ(3840u, frames);
    EXPECT_EQ(0, mSink->getPlayedOutDurationUs(now));

    ASSERT_EQ(OK, mSink->start());
    // 50 ms at 48000 Hz take 2400 of the 3840 frames, so the buffer does not run dry.
    now += 50000;
    ALooper::SetNowUsForTest(now);
    ASSERT_EQ(OK, mSink->getPosition(&frames));
    EXPECT_EQ(2400u, frames);
    // Heard: 50 ms taken minus the device's 20 ms.
    EXPECT_EQ(30000, mSink->getPlayedOutDurationUs(now));

    // Paused, the timestamp would block: the last count holds, at now.
    mSink->pause();
    now += 200000;
    ALooper::SetNowUsForTest(now);
    EXPECT_EQ(30000, mSink->getPlayedOutDurationUs(now));
    // Flush drops the remembered count too. Otherwise the 30 ms from before it would go on being
    // reported.
    mSink->flush();
    EXPECT_EQ(0, mSink->getPlayedOutDurationUs(now));
}

// The duration is the presented frames at 44100 Hz plus the time since they were presented. With
// 44100 frames shown 50 ms ago that is 1000000 + 50000 us. The age is capped at 100 ms, and a
// negative sum becomes 0: 441 frames are 10000 us, and 50000 us ahead of now gives -40000. Without
// a timestamp the position is used, less half of the 100 ms latency, hence 950000.
TEST_F(AudioOutputTest, PlayedOutDurationFollowsTheTimestampRules) {
    const int64_t now = 50000000;
    struct Case {
        const char* name;
        // -1 skips the priming. Cases that expect the last count need it, because the sink only
        // remembers what an earlier timestamp gave it.
        int primeFrames;  // >= 0: one good timestamp of this many frames first
        bool flushAfterPrime;
        status_t tsResult;
        uint32_t tsFrames;
        int64_t tsAgeUs;  // how long before now the frame was presented
        status_t posResult;
        int64_t expectedUs;
    };
    const Case cases[] = {
            {"stale timestamp counts as 100 ms old", -1, false, OK, 44100, 300000, OK, 1100000},
            {"fresh timestamp", -1, false, OK, 44100, 50000, OK, 1050000},
            {"timestamp ahead of now", -1, false, OK, 44100, -20000, OK, 980000},
            {"nothing presented", -1, false, OK, 0, 0, OK, 0},
            {"negative duration", -1, false, OK, 441, -50000, OK, 0},
            {"position read as signed", -1, false, OK, 0xFFFFFFFFu, 0, OK, 0},
            {"would block: the last count", 44100, false, WOULD_BLOCK, 0, 0, OK, 1000000},
            {"would block after a flush", 44100, true, WOULD_BLOCK, 0, 0, OK, 0},
            {"no timestamp: position, half the latency ahead", -1, false, INVALID_OPERATION, 0, 0, OK, 950000},
            {"neither timestamp nor position", -1, false, INVALID_OPERATION, 0, 0, NO_INIT, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new track, so the results scripted for one cannot reach the next.
        mSink->close();
        ASSERT_EQ(OK, openPcm(44100, 2, 0, 22050));
        sp<VirtualAudioTrack> t = track();
        t->scriptLatency(100);
        t->scriptPosition(c.posResult, 44100);
        if (c.primeFrames >= 0) {
            t->scriptTimestamp(OK, timestampAt(c.primeFrames, now));
            // The LL keeps the product in 64 bits: 44100 * 1000000 does not fit an int. This call
            // is also what makes the sink remember the count.
            ASSERT_EQ(c.primeFrames * 1000000LL / 44100, mSink->getPlayedOutDurationUs(now));
        }
        if (c.flushAfterPrime) mSink->flush();
        t->scriptTimestamp(c.tsResult, timestampAt(c.tsFrames, now - c.tsAgeUs));
        EXPECT_EQ(c.expectedUs, mSink->getPlayedOutDurationUs(now));
    }
}

// The sink keeps the caller's volume apart from the trackVolume factor. The factor scales only
// what the track gets, and the next start or setVolume sends the unscaled volume again.
TEST_F(AudioOutputTest, TrackVolumeScalesUntilTheNextVolumeOrStart) {
    // Set before there is a track, so it is only stored; the open has to apply it.
    mSink->setVolume(1.0f, 0.8f);
    ASSERT_EQ(OK, openPcm(48000, 2, 0, 24000));
    sp<VirtualAudioTrack> t = track();
    EXPECT_FLOAT_EQ(1.0f, t->leftVolume());
    EXPECT_FLOAT_EQ(0.8f, t->rightVolume());

    {
        ScopedLogCapture capture;
        EXPECT_EQ(OK, mSink->setParameters(String8("trackVolume=0.5")));
        EXPECT_TRUE(capture.contains("AudioOutput::setParameters: trackVolume rate = 0.500000", "AudioOutput"));
    }
    EXPECT_FLOAT_EQ(0.5f, t->leftVolume());
    EXPECT_FLOAT_EQ(0.4f, t->rightVolume());
    // With "trackVolume" among them, none of the keys reaches the track.
    EXPECT_EQ(OK, mSink->setParameters(String8("delay_samples=10;trackVolume=0.2;padding_samples=3")));
    // 0.2 of the stored 1.0. Had the factor been applied on top of the earlier 0.5, this would be
    // 0.1.
    EXPECT_FLOAT_EQ(0.2f, t->leftVolume());
    EXPECT_EQ(String8(""), t->lastParameters());
    // Other strings go to the track as they are.
    EXPECT_EQ(OK, mSink->setParameters(String8("delay_samples=10;padding_samples=3")));
    EXPECT_EQ(String8("delay_samples=10;padding_samples=3"), t->lastParameters());

    ASSERT_EQ(OK, mSink->start());
    EXPECT_FLOAT_EQ(1.0f, t->leftVolume());
    EXPECT_FLOAT_EQ(0.8f, t->rightVolume());
    EXPECT_EQ(OK, mSink->setParameters(String8("trackVolume=0.5")));
    mSink->setVolume(0.6f, 0.3f);
    // The full new volume: the 0.5 set just before does not carry over, or this would be 0.3.
    EXPECT_FLOAT_EQ(0.6f, t->leftVolume());
    EXPECT_FLOAT_EQ(0.3f, t->rightVolume());

    // The stored volume applies to the next track.
    mSink->close();
    ASSERT_EQ(OK, openPcm(48000, 2, 0, 24000));
    EXPECT_FLOAT_EQ(0.6f, track()->leftVolume());
    EXPECT_FLOAT_EQ(0.3f, track()->rightVolume());
}

// With a track open, the track decides first and the sink stores a rate only once it has been
// accepted. That keeps msecsPerFrame and the next open in step with what really plays.
TEST_F(AudioOutputTest, PlaybackRateGoesToTheTrackFirst) {
    ASSERT_EQ(OK, openPcm(48000, 2, 0, 24000));
    EXPECT_EQ(OK, mSink->setPlaybackRate(AudioPlaybackRate(2.0f, 1.0f)));
    EXPECT_FLOAT_EQ(1000.0f / 96000.0f, mSink->msecsPerFrame());
    AudioPlaybackRate rate;
    ASSERT_EQ(OK, mSink->getPlaybackRate(&rate));
    EXPECT_FLOAT_EQ(2.0f, rate.mSpeed);

    // Refused by the track: its status, and the old rate stays (also for the next open).
    EXPECT_EQ(BAD_VALUE, mSink->setPlaybackRate(AudioPlaybackRate(0.0f, 1.0f)));
    track()->scriptPlaybackRateResult(INVALID_OPERATION);
    EXPECT_EQ(INVALID_OPERATION, mSink->setPlaybackRate(AudioPlaybackRate(4.0f, 1.0f)));
    EXPECT_FLOAT_EQ(1000.0f / 96000.0f, mSink->msecsPerFrame());
    mSink->close();
    ASSERT_EQ(OK, openPcm(48000, 2, 0, 24000));
    // The refused 0 and 4 left no trace; the last accepted speed sizes this track.
    EXPECT_FLOAT_EQ(2.0f, track()->config().maxRequiredSpeed);
}

// A track that accepts any rate: a speed of 0 accepted is a broken invariant of the sink.
class AcceptingTrack : public VirtualAudioTrack {
public:
    using VirtualAudioTrack::VirtualAudioTrack;
    // A plain VirtualAudioTrack refuses a speed of 0 with BAD_VALUE, so the sink's own check is
    // never reached. Accepting everything lets the 0 through to it.
    status_t setPlaybackRate(const AudioPlaybackRate&) override { return OK; }
};

TEST_F(AudioOutputTest, BrokenInvariantsAbort) {
    // The statement runs in a child process, so the factory and sink set up inside it do not touch
    // this one. The pattern is a regular expression matched against the child's error output,
    // hence the escaped brackets and dots.
    EXPECT_DEATH(
            {
                AudioDevice::setTrackFactory(
                        [](const AudioTrackConfig& config) -> sp<VirtualAudioTrack> { return new AcceptingTrack(config); });
                sp<AudioOutput> sink = new AudioOutput(kSession, kUid, kPid, nullptr);
                sink->open(48000, 2, 0, AUDIO_FORMAT_PCM_16_BIT, 0, nullptr, nullptr, AUDIO_OUTPUT_FLAG_DEEP_BUFFER,
                           nullptr, false, 24000);
                sink->setPlaybackRate(AudioPlaybackRate(0.0f, 1.0f));
            },
            "CHECK_GT\\( rate\\.mSpeed,0\\.f\\) failed: 0 vs\\. 0");

    // The callback check in write must come before the test for a track. In the other order this
    // write would return NO_INIT, as on any sink without a track, and nothing would abort.
    EXPECT_DEATH(
            {
                // The callback is set even by an open that fails.
                audio_offload_info_t info = AUDIO_INFO_INITIALIZER;
                sp<AudioOutput> sink = new AudioOutput(kSession, kUid, kPid, nullptr);
                sink->open(48000, 2, 0, AUDIO_FORMAT_AAC, 0,
                           [](AudioOutput*, void*, size_t, void*, AudioOutput::cb_event_t) -> size_t { return 0; },
                           nullptr, AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD, &info, false, 0);
                uint8_t pcm[4] = {};
                sink->write(pcm, sizeof(pcm), false);
            },
            "Don't call write if supplying a callback\\.");
}

// Attributes take precedence: while they are set, the stream type is worked out from them, so
// media usage gives MUSIC although ALARM was asked for. Clearing them hands the choice back to
// setAudioStreamType.
TEST_F(AudioOutputTest, StreamTypeFollowsAttributesOrTheCaller) {
    mSink->setAudioStreamType(AUDIO_STREAM_ALARM);
    ASSERT_EQ(OK, openPcm(48000, 2, 0, 24000));
    EXPECT_EQ(AUDIO_STREAM_ALARM, track()->config().streamType);

    audio_attributes_t attributes = {};
    attributes.usage = AUDIO_USAGE_MEDIA;
    sp<AudioOutput> withAttributes = new AudioOutput(kSession, kUid, kPid, &attributes);
    withAttributes->setAudioStreamType(AUDIO_STREAM_ALARM);  // ignored while attributes are set
    ASSERT_EQ(OK, withAttributes->open(48000, 2, 0, AUDIO_FORMAT_PCM_16_BIT, 0, nullptr, nullptr,
                                       AUDIO_OUTPUT_FLAG_DEEP_BUFFER, nullptr, false, 24000));
    // track() is the device's latest track, whichever sink opened it, so here it is the one of
    // withAttributes and not of mSink.
    EXPECT_EQ(AUDIO_STREAM_MUSIC, track()->config().streamType);
    EXPECT_TRUE(track()->config().hasAttributes);
    withAttributes->close();
    withAttributes->setAudioAttributes(nullptr);
    withAttributes->setAudioStreamType(AUDIO_STREAM_ALARM);
    ASSERT_EQ(OK, withAttributes->open(48000, 2, 0, AUDIO_FORMAT_PCM_16_BIT, 0, nullptr, nullptr,
                                       AUDIO_OUTPUT_FLAG_DEEP_BUFFER, nullptr, false, 24000));
    EXPECT_EQ(AUDIO_STREAM_ALARM, track()->config().streamType);
    EXPECT_FALSE(track()->config().hasAttributes);
}

// --- Callback mode.

// Records what the sink's callback sees; answers fills with the bytes it is told to.
struct Recorder {
    // One callback as it arrived. Only whether there was a buffer is kept, not the pointer, as the
    // memory belongs to the track and is not to be read later.
    struct Call {
        AudioOutput::cb_event_t event;
        bool hasBuffer;
        size_t size;
    };

    static size_t Callback(AudioOutput* sink, void* buffer, size_t size, void* cookie,
                           AudioOutput::cb_event_t event) {
        Recorder* me = static_cast<Recorder*>(cookie);
        if (event == AudioOutput::CB_EVENT_FILL_BUFFER && me->touchSink.load()) {
            // The callback runs outside the sink's lock: calling back in must not block.
            (void)sink->getPlayedOutDurationUs(ALooper::GetNowUs());
            (void)sink->latency();
        }
        {
            Mutex::Autolock autoLock(me->lock);
            me->calls.push_back({event, buffer != nullptr, size});
        }
        if (me->slowFillUs.load() > 0) usleep(static_cast<useconds_t>(me->slowFillUs.load()));
        if (event == AudioOutput::CB_EVENT_FILL_BUFFER && me->closeInFill.exchange(false)) {
            sink->close();
            me->closedInFill = true;
            return 0;
        }
        return std::min(size, me->answer.load());
    }

    size_t count(AudioOutput::cb_event_t event) {
        Mutex::Autolock autoLock(lock);
        size_t n = 0;
        for (const Call& c : calls) n += c.event == event;
        return n;
    }
    size_t total() {
        Mutex::Autolock autoLock(lock);
        return calls.size();
    }

    Mutex lock;
    std::vector<Call> calls;
    std::atomic<size_t> answer{0};
    std::atomic<bool> touchSink{false};
    std::atomic<int> slowFillUs{0};
    std::atomic<bool> closeInFill{false};   // the next fill closes the sink
    std::atomic<bool> closedInFill{false};  // and that close has returned
};

class AudioOutputCallbackTest : public AudioOutputTest {
protected:
    void SetUp() override {
        // The base resets the device, so it has to run before offload support is switched on.
        AudioOutputTest::SetUp();
        AudioDevice::setOffloadSupported(true);
    }

    // Opens in callback mode with mRecorder as cookie. Rate, mask and format are given both as
    // arguments and in info, and the two must agree when one is changed.
    status_t openOffload() {
        audio_offload_info_t info = AUDIO_INFO_INITIALIZER;
        info.sample_rate = 44100;
        info.channel_mask = AUDIO_CHANNEL_OUT_STEREO;
        info.format = AUDIO_FORMAT_AAC_LC;
        info.stream_type = AUDIO_STREAM_MUSIC;
        info.bit_rate = 128000;
        info.duration_us = 10000000;
        info.has_video = true;
        return mSink->open(44100, 2, AUDIO_CHANNEL_OUT_STEREO, AUDIO_FORMAT_AAC_LC, 0, Recorder::Callback,
                           &mRecorder, AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD, &info, false, 0);
    }

    // A member of the derived fixture is destroyed before mSink in the base. This holds only
    // because TearDown has cleared the sink by then, so no callback can reach a dead recorder.
    Recorder mRecorder;
};

TEST_F(AudioOutputCallbackTest, OffloadOpenHandsTheWrapperToTheTrack) {
    ASSERT_EQ(OK, openOffload());
    const AudioTrackConfig& config = track()->config();
    EXPECT_EQ(&AudioOutput::CallbackWrapper, config.cbf);
    EXPECT_NE(nullptr, config.user);
    EXPECT_EQ(AudioTrack::TRANSFER_CALLBACK, config.transferType);
    // No size is asked for, so the platform picks one; the sink must still report a count above
    // zero further down.
    EXPECT_EQ(0u, config.frameCount);
    EXPECT_TRUE(config.hasOffloadInfo);
    // Read after openOffload has returned and its local info is gone, so the config has to hold
    // its own copy.
    EXPECT_EQ(128000u, config.offloadInfo.bit_rate);
    EXPECT_FLOAT_EQ(1.0f, config.maxRequiredSpeed);
    // Compressed data has no fixed PCM frame, so a frame counts as one byte.
    EXPECT_EQ(1, mSink->frameSize());
    EXPECT_GT(mSink->frameCount(), 0);
}

// The wrapper called directly, as the track's thread calls it: exact, and no thread timing involved.
TEST_F(AudioOutputCallbackTest, WrapperTurnsTrackEventsIntoSinkEvents) {
    ASSERT_EQ(OK, openOffload());
    // The track's user pointer is what the wrapper expects as its second argument; passing the
    // recorder itself here would be wrong.
    void* user = track()->config().user;
    ScopedLogCapture capture;

    uint8_t data[256];
    AudioTrack::Buffer buffer;
    buffer.raw = data;
    buffer.size = sizeof(data);
    mRecorder.answer = 100;
    AudioOutput::CallbackWrapper(AudioTrack::EVENT_MORE_DATA, user, &buffer);
    // buffer.size works both ways: it goes in as the room offered, 256, and comes back as the
    // bytes filled, 100. That is why it is set again before the next call.
    EXPECT_EQ(100u, buffer.size);
    buffer.size = sizeof(data);
    mRecorder.answer = 0;
    AudioOutput::CallbackWrapper(AudioTrack::EVENT_MORE_DATA, user, &buffer);
    EXPECT_EQ(0u, buffer.size);
    EXPECT_TRUE(capture.contains("callbackwrapper: empty buffer returned", "AudioOutput"));

    AudioOutput::CallbackWrapper(AudioTrack::EVENT_UNDERRUN, user, nullptr);
    EXPECT_TRUE(capture.contains("callbackwrapper: EVENT_UNDERRUN (discarded)", "AudioOutput"));
    AudioOutput::CallbackWrapper(AudioTrack::EVENT_NEW_IAUDIOTRACK, user, nullptr);
    EXPECT_TRUE(capture.contains("callbackwrapper: deliver EVENT_TEAR_DOWN", "AudioOutput"));
    AudioOutput::CallbackWrapper(AudioTrack::EVENT_STREAM_END, user, nullptr);
    EXPECT_TRUE(capture.contains("callbackwrapper: deliver EVENT_STREAM_END", "AudioOutput"));
    uint32_t position = 1234;
    // Events the wrapper has no case for are only logged. They come with a plain integer, so
    // writing a size into it as if it were a Buffer would corrupt memory; the check after the loop
    // covers this.
    for (int event : {2, 3, 4, 5, 8, 42}) {
        AudioOutput::CallbackWrapper(event, user, &position);
        EXPECT_TRUE(capture.contains("received unknown event type: " + std::to_string(event) +
                                     " inside CallbackWrapper !"));
    }
    EXPECT_EQ(1234u, position);  // a record that is not a buffer is left alone

    Mutex::Autolock autoLock(mRecorder.lock);
    // Two fills, the tear-down and the stream end. The underrun and the six unknown events must
    // not reach the callback.
    ASSERT_EQ(4u, mRecorder.calls.size());
    EXPECT_EQ(AudioOutput::CB_EVENT_FILL_BUFFER, mRecorder.calls[0].event);
    EXPECT_TRUE(mRecorder.calls[0].hasBuffer);
    EXPECT_EQ(sizeof(data), mRecorder.calls[0].size);
    EXPECT_EQ(AudioOutput::CB_EVENT_TEAR_DOWN, mRecorder.calls[2].event);
    EXPECT_FALSE(mRecorder.calls[2].hasBuffer);
    EXPECT_EQ(0u, mRecorder.calls[2].size);
    EXPECT_EQ(AudioOutput::CB_EVENT_STREAM_END, mRecorder.calls[3].event);
}

// The same path with the track's real thread in between. Timing is not fixed here, so the test
// waits for at least one fill, but for exactly one tear-down.
TEST_F(AudioOutputCallbackTest, TheTracksThreadFillsAndReportsATearDown) {
    ASSERT_EQ(OK, openOffload());
    mRecorder.answer = 4096;
    mRecorder.touchSink = true;
    ASSERT_EQ(OK, mSink->start());
    ASSERT_TRUE(waitFor([&] { return mRecorder.count(AudioOutput::CB_EVENT_FILL_BUFFER) > 0; }));
    track()->injectTearDown();
    ASSERT_TRUE(waitFor([&] { return mRecorder.count(AudioOutput::CB_EVENT_TEAR_DOWN) == 1; }));
    mSink->close();
}

// Closing while the track's thread is inside a callback that calls back into the sink: the track dies
// outside the sink's lock, and no callback runs after close returns.
TEST_F(AudioOutputCallbackTest, CloseWhileACallbackRunsNeitherDeadlocksNorCallsLater) {
    mRecorder.answer = 1024;
    mRecorder.touchSink = true;
    // A fill now lasts 2 ms or more, which makes it likely that close arrives in the middle of
    // one. If close kept the sink's lock while waiting for the thread, and the callback wanted
    // that lock, neither could go on.
    mRecorder.slowFillUs = 2000;
    ASSERT_EQ(OK, openOffload());
    ASSERT_EQ(OK, mSink->start());
    ASSERT_TRUE(waitFor([&] { return mRecorder.count(AudioOutput::CB_EVENT_FILL_BUFFER) >= 2; }));
    // Weak on purpose: a strong reference would keep the track alive and make the check after
    // close fail.
    wp<VirtualAudioTrack> device = track();
    mSink->close();
    EXPECT_EQ(nullptr, device.promote());
    const size_t calls = mRecorder.total();
    // Long enough for several more 2 ms fills, so a thread that was still running would raise the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls, mRecorder.total());
}

// A callback may close the sink: the close returns, the track goes once the callback is over, and no
// callback follows.
TEST_F(AudioOutputCallbackTest, CloseFromInsideTheCallbackReturns) {
    mRecorder.answer = 1024;
    ASSERT_EQ(OK, openOffload());
    wp<VirtualAudioTrack> device = track();
    mRecorder.closeInFill = true;
    ASSERT_EQ(OK, mSink->start());
    ASSERT_TRUE(waitFor([&] { return mRecorder.closedInFill.load(); }));
    ASSERT_TRUE(waitFor([&] { return device.promote() == nullptr; }));
    EXPECT_EQ(NO_INIT, mSink->frameCount());
    const size_t calls = mRecorder.total();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(calls, mRecorder.total());
    // The sink opens again as usual.
    mRecorder.answer = 1024;
    ASSERT_EQ(OK, openOffload());
    ASSERT_EQ(OK, mSink->start());
    ASSERT_TRUE(waitFor([&] { return mRecorder.total() > calls; }));
    mSink->close();
}

// Each open's callback record goes with its track: repeated opens and tear-downs leak nothing (the
// leak checker of the sanitizer build sees the rest).
TEST_F(AudioOutputCallbackTest, RepeatedOpensReleaseEveryTrackAndRecord) {
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(OK, openOffload());
        ASSERT_EQ(OK, mSink->start());
        mSink->stop();
        mSink->flush();
        mSink->close();
    }
    // An open over an open track replaces it; the old track and its record go.
    ASSERT_EQ(OK, openOffload());
    wp<VirtualAudioTrack> first = track();
    // Opened without a close in between, so open itself has to let go of the previous track.
    ASSERT_EQ(OK, openOffload());
    EXPECT_EQ(nullptr, first.promote());
    // Changes from callback to write mode on the same sink, and the offload open after it changes
    // back, each over an open track.
    ASSERT_EQ(OK, openPcm(48000, 2, 0, 24000));
    EXPECT_EQ(nullptr, first.promote());
    // The sink's destructor closes an open offload track.
    ASSERT_EQ(OK, openOffload());
    wp<VirtualAudioTrack> last = track();
    // Drops the last strong reference, which runs the sink's destructor here, while the recorder
    // still exists.
    mSink.clear();
    EXPECT_EQ(nullptr, last.promote());
}

}  // namespace
