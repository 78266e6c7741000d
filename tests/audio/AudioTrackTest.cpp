// The virtual audio device in write mode, driven by the test time: exact positions and timestamps.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <audio/AudioTrack.h>
#include <audio/CaptureFile.h>
#include <audio/VirtualAudioTrack.h>
#include <foundation/ALooper.h>

using namespace android;

namespace {

// Builds tracks on the virtual device, moves a fake clock by hand and compares positions,
// timestamps, events and captured samples with values computed from elapsed time and rate. A
// typical test creates a track with pcm(), fills it with writeFrames(), starts it, calls at() and
// reads position(). Device settings and the fake time are static, so the fixture resets them
// around each test. Two tests read the played sound back from a WAV file, and the last one swaps
// in scripted devices through a factory.
constexpr int64_t kT0 = 1000000000;  // test time of the first call

// SetUp and TearDown both call AudioDevice::reset(), so a latency, capture path, fast mode or
// offload setting made by one test does not reach the next. TearDown also removes the fake time,
// which would otherwise stay set for other tests in the process.
class AudioTrackTest : public ::testing::Test {
protected:
    void SetUp() override {
        AudioDevice::reset();
        at(0);
    }
    void TearDown() override {
        ALooper::ClearNowUsForTest();
        AudioDevice::reset();
    }

    // Moves the test time to kT0 + us.
    static void at(int64_t us) { ALooper::SetNowUsForTest(kT0 + us); }

    // With frames 0 the buffer size is left to the device. The init result is not checked here,
    // which lets a test use the helper for a track that is expected to fail.
    static sp<AudioTrack> pcm(uint32_t rate, audio_channel_mask_t mask, size_t frames) {
        return new AudioTrack(AUDIO_STREAM_MUSIC, rate, AUDIO_FORMAT_PCM_16_BIT, mask, frames,
                              AUDIO_OUTPUT_FLAG_DEEP_BUFFER);
    }

    // Writes frames of silence (stereo 16-bit unless frameBytes says otherwise).
    static ssize_t writeFrames(const sp<AudioTrack>& t, size_t frames) {
        // The byte count comes from the track's own frame size, so a mono track gets 2 bytes a
        // frame and a stereo one 4. The result is in bytes, which is why callers divide by 4 or
        // compare with frames * 4.
        std::vector<uint8_t> data(frames * t->frameSize(), 0);
        return t->write(data.data(), data.size(), false);
    }

    static uint32_t position(const sp<AudioTrack>& t) {
        // The odd start value shows up in the failure if getPosition() returns OK without storing
        // anything; a start value of 0 would pass for a real position.
        uint32_t p = 12345;
        EXPECT_EQ(OK, t->getPosition(&p));
        return p;
    }
};

struct InitCase {
    const char* name;
    uint32_t rate;
    audio_format_t format;
    audio_channel_mask_t mask;
    audio_output_flags_t flags;
    bool withCallback;
    bool withOffloadInfo;
    bool offloadEnabled;
    status_t expected;
};

void nullCallback(int, void*, void*) {}

// The accepted offload row has flag 0x10, a compressed format, offload info, a callback and the
// knob on. The rows after it take away the knob, the info, the callback or the compressed format,
// and each must fail. The row before it shows that a compressed format with flag 8 fails even when
// the rest is present.
TEST_F(AudioTrackTest, InitCheckRefusesWhatTheDeviceCannotPlay) {
    const InitCase cases[] = {
            {"pcm stereo", 44100, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_OUT_STEREO, 8, false, false, false, OK},
            {"pcm 7.1", 48000, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_OUT_7POINT1, 8, false, false, false, OK},
            {"rate 0", 0, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_OUT_STEREO, 8, false, false, false, NO_INIT},
            {"invalid mask", 48000, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_INVALID, 8, false, false, false, NO_INIT},
            {"no mask", 48000, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_NONE, 8, false, false, false, NO_INIT},
            {"float pcm", 48000, AUDIO_FORMAT_PCM_FLOAT, AUDIO_CHANNEL_OUT_STEREO, 8, false, false, false, NO_INIT},
            {"aac without offload", 48000, AUDIO_FORMAT_AAC, AUDIO_CHANNEL_OUT_STEREO, 8, true, true, true, NO_INIT},
            {"offload", 48000, AUDIO_FORMAT_AAC_LC, AUDIO_CHANNEL_OUT_STEREO, 0x10, true, true, true, OK},
            {"offload knob off", 48000, AUDIO_FORMAT_AAC_LC, AUDIO_CHANNEL_OUT_STEREO, 0x10, true, true, false,
             NO_INIT},
            {"offload without info", 48000, AUDIO_FORMAT_AAC, AUDIO_CHANNEL_OUT_STEREO, 0x10, true, false, true,
             NO_INIT},
            {"offload without callback", 48000, AUDIO_FORMAT_AAC, AUDIO_CHANNEL_OUT_STEREO, 0x10, false, true, true,
             NO_INIT},
            {"offload pcm", 48000, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_OUT_STEREO, 0x10, true, true, true,
             NO_INIT},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The setting is static and outlasts a pass of the loop, so every row sets it, on or off,
        // before its track is built.
        AudioDevice::setOffloadSupported(c.offloadEnabled);
        // Declared before the track, so it outlives the track that is given its address.
        audio_offload_info_t info = AUDIO_INFO_INITIALIZER;
        info.sample_rate = c.rate;
        info.format = c.format;
        sp<AudioTrack> t = new AudioTrack(AUDIO_STREAM_MUSIC, c.rate, c.format, c.mask, 0, c.flags,
                                          c.withCallback ? nullCallback : nullptr, nullptr, 0, 1,
                                          AudioTrack::TRANSFER_DEFAULT, c.withOffloadInfo ? &info : nullptr);
        EXPECT_EQ(c.expected, t->initCheck());
        if (c.expected != OK) {
            uint32_t p;
            // A track that failed to initialize is still a usable object: its calls answer
            // NO_INIT. p may stay unset because its value is not read.
            EXPECT_EQ(NO_INIT, t->start());
            EXPECT_EQ(NO_INIT, t->getPosition(&p));
        }
    }
}

TEST_F(AudioTrackTest, GeometryFollowsTheConstructionArguments) {
    // Frame count 0: two mixer periods at the track's rate (960 frames at 48000 Hz -> 1764 at 44100).
    sp<AudioTrack> t = pcm(44100, AUDIO_CHANNEL_OUT_STEREO, 0);
    // One period is 960 * 44100 / 48000 = 882 frames, and two make 1764.
    EXPECT_EQ(1764u, t->frameCount());
    EXPECT_EQ(4u, t->frameSize());
    EXPECT_EQ(2u, t->channelCount());
    EXPECT_EQ(44100u, t->getSampleRate());
    EXPECT_EQ(AUDIO_STREAM_MUSIC, t->streamType());

    sp<AudioTrack> half = pcm(48000, AUDIO_CHANNEL_OUT_MONO, 24000);
    int64_t us = 0;
    EXPECT_EQ(OK, half->getBufferDurationInUs(&us));
    EXPECT_EQ(500000, us);
    EXPECT_EQ(2u, half->frameSize());
    // The latency is the device's 20 ms plus the length of the whole buffer, 24000 / 48000 s = 500
    // ms.
    EXPECT_EQ(20u + 500u, half->latency());

    AudioDevice::setLatencyMs(50);
    // A new track is built here so that the changed device latency is in force from its
    // construction.
    EXPECT_EQ(50u + 500u, pcm(48000, AUDIO_CHANNEL_OUT_MONO, 24000)->latency());
}

TEST_F(AudioTrackTest, NonBlockingWritesTakeWholeFramesThatFit) {
    sp<AudioTrack> t = pcm(48000, AUDIO_CHANNEL_OUT_STEREO, 1000);
    std::vector<uint8_t> data(5000, 0);
    // Not started: data is accepted and waits.
    EXPECT_EQ(4000, t->write(data.data(), data.size(), false));
    EXPECT_EQ(0, t->write(data.data(), data.size(), false));
    EXPECT_EQ(OK, t->start());
    at(1000);  // 48 frames played
    EXPECT_EQ(4 * 48, t->write(data.data(), data.size(), false));
    at(2000);
    // Another 48 frames have been freed by now, so the limit here is the whole-frame rule and not
    // the room: 4 of the 6 bytes go in and the caller keeps the other 2.
    EXPECT_EQ(4, t->write(data.data(), 6, false));  // 1.5 frames: one is taken
    EXPECT_EQ(BAD_VALUE, t->write(nullptr, 4, false));
    EXPECT_EQ(0, t->write(data.data(), 0, false));
    EXPECT_EQ(INVALID_OPERATION, t->start());  // already playing
}

TEST_F(AudioTrackTest, PositionAdvancesAtRateTimesSpeed) {
    // One second of sound is queued and the test consumes 24000 frames of it, so no underrun
    // disturbs the positions.
    sp<AudioTrack> t = pcm(48000, AUDIO_CHANNEL_OUT_STEREO, 48000);
    ASSERT_EQ(48000, writeFrames(t, 48000) / 4);
    EXPECT_EQ(0u, position(t));
    at(100000);
    EXPECT_EQ(0u, position(t));  // nothing plays before start
    ASSERT_EQ(OK, t->start());
    at(350000);
    EXPECT_EQ(12000u, position(t));
    // A new speed counts from the moment it is set and leaves the frames already played alone. The
    // next 100 ms take 48000 * 0.1 * 2 = 9600 frames, and at speed 0.5 the same time takes 2400.
    ASSERT_EQ(OK, t->setPlaybackRate(AudioPlaybackRate(2.0f, 1.0f)));
    at(450000);
    EXPECT_EQ(12000u + 9600u, position(t));
    ASSERT_EQ(OK, t->setPlaybackRate(AudioPlaybackRate(0.5f, 1.0f)));
    at(550000);
    EXPECT_EQ(21600u + 2400u, position(t));
    EXPECT_FLOAT_EQ(0.5f, t->getPlaybackRate().mSpeed);
}

TEST_F(AudioTrackTest, EmptyBufferUnderrunsAndResumesWhenDataComes) {
    sp<AudioTrack> t = pcm(48000, AUDIO_CHANNEL_OUT_STEREO, 48000);
    ASSERT_EQ(OK, t->start());
    at(50000);
    EXPECT_EQ(0u, position(t));  // started empty: no data yet, no underrun
    // Playing starts with this write at 50 ms, not with start() at 0. The 4800 frames therefore
    // last until 150 ms, and half of them are gone at 100 ms.
    writeFrames(t, 4800);        // 100 ms
    at(100000);
    EXPECT_EQ(2400u, position(t));
    at(300000);
    EXPECT_EQ(4800u, position(t));
    EXPECT_EQ(1u, t->getUnderrunCount());
    at(400000);
    writeFrames(t, 4800);  // playing resumes from now, not from when the buffer ran dry
    at(450000);
    EXPECT_EQ(7200u, position(t));
    at(1000000);
    EXPECT_EQ(9600u, position(t));
    EXPECT_EQ(2u, t->getUnderrunCount());

    std::vector<AudioTrackEvent> events = t->device()->events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(AudioTrackEvent::kUnderrun, events[1].kind);
    // The underrun carries the time the buffer ran dry, 50000 + 100000 us, although the track was
    // next asked for its position at 300000.
    EXPECT_EQ(kT0 + 150000, events[1].timeUs);  // when the last frame went
}

TEST_F(AudioTrackTest, TheEventLogKeepsTheNewest) {
    sp<AudioTrack> t = pcm(48000, AUDIO_CHANNEL_OUT_STEREO, 4800);
    const size_t n = VirtualAudioTrack::kMaxEvents + 100;
    for (size_t i = 0; i < n; ++i) {
        // Alternating between 0 and 1 makes each call after the first a real change of the left
        // volume.
        t->setVolume(static_cast<float>(i % 2), 1.0f);
    }
    const std::vector<AudioTrackEvent> events = t->device()->events();
    ASSERT_EQ(VirtualAudioTrack::kMaxEvents, events.size());
    EXPECT_EQ(AudioTrackEvent::kVolume, events.back().kind);
    EXPECT_EQ(static_cast<float>((n - 1) % 2), events.back().left);
    // The counter goes on past the log's limit and includes the changes whose events were dropped.
    EXPECT_EQ(n, t->device()->counters().volumeChanges);
}

TEST_F(AudioTrackTest, PauseHoldsFlushResetsStopPlaysOut) {
    sp<AudioTrack> t = pcm(48000, AUDIO_CHANNEL_OUT_STEREO, 48000);
    writeFrames(t, 48000);
    ASSERT_EQ(OK, t->start());
    at(100000);
    t->pause();
    at(600000);
    // Only the 100 ms before the pause count; the 500 ms spent paused add nothing.
    EXPECT_EQ(4800u, position(t));
    t->flush();  // ignored while playing, applied while paused
    EXPECT_EQ(0u, position(t));
    EXPECT_EQ(0u, t->device()->queuedBytes());
    ASSERT_EQ(OK, t->start());
    at(700000);
    EXPECT_EQ(0u, position(t));  // flushed: nothing left to play

    writeFrames(t, 4800);
    at(750000);
    t->flush();  // playing: ignored
    // 2400 frames are 50 ms of the 4800 just written. Had the flush been applied, the position
    // would be 0.
    EXPECT_EQ(2400u, position(t));
    t->stop();
    EXPECT_EQ(0u, position(t));  // 0 while stopped...
    writeFrames(t, 480);         // ...written after the stop: waits for the next start
    at(900000);
    // At stop() 2400 frames were still queued, and they finished 50 ms later, at 800000. The 4800
    // frames played before the flush are no longer part of this count.
    EXPECT_EQ(4800u, t->device()->playedFrames());  // ...but what was queued played out
    EXPECT_EQ(480u * 4, t->device()->queuedBytes());
    ASSERT_EQ(OK, t->start());
    at(910000);
    // The 480 frames held back since the stop take 10 ms from this start, and the position leaves
    // out the 4800 played before it.
    EXPECT_EQ(480u, position(t));  // from 0 again
    EXPECT_FALSE(t->stopped());

    AudioTrackCounters c = t->device()->counters();
    EXPECT_EQ(3u, c.starts);
    EXPECT_EQ(1u, c.pauses);
    EXPECT_EQ(1u, c.stops);
    // flush() was called twice, but the call ignored while playing is not counted.
    EXPECT_EQ(1u, c.flushes);
}

TEST_F(AudioTrackTest, TimestampsWaitForRealPlayAndReportPresentedFrames) {
    // Latency 20 ms: the frame taken at t is heard at t + 20 ms (960 frames at 48000 Hz).
    sp<AudioTrack> t = pcm(48000, AUDIO_CHANNEL_OUT_STEREO, 48000);
    writeFrames(t, 48000);
    AudioTimestamp ts;
    EXPECT_EQ(WOULD_BLOCK, t->getTimestamp(ts));  // stopped
    ASSERT_EQ(OK, t->start());
    EXPECT_EQ(WOULD_BLOCK, t->getTimestamp(ts));
    at(20000);
    EXPECT_EQ(WOULD_BLOCK, t->getTimestamp(ts));  // the first frame is only now heard
    at(30000);
    ASSERT_EQ(OK, t->getTimestamp(ts));
    // Sound has been audible for 30 - 20 = 10 ms, which is 480 frames, while the device has
    // already taken 1440.
    EXPECT_EQ(480u, ts.mPosition);
    EXPECT_EQ(kT0 + 30000, ts.mTime.tv_sec * 1000000LL + ts.mTime.tv_nsec / 1000);

    t->pause();
    at(80000);
    EXPECT_EQ(WOULD_BLOCK, t->getTimestamp(ts));  // paused: never a frozen timestamp
    ASSERT_EQ(OK, t->start());
    EXPECT_EQ(WOULD_BLOCK, t->getTimestamp(ts));  // no new frame heard yet
    at(81000);
    ASSERT_EQ(OK, t->getTimestamp(ts));
    // After the resume the count goes on from 480 without waiting out the latency again: 1 ms adds
    // 48 frames.
    EXPECT_EQ(480u + 48u, ts.mPosition);

    ExtendedTimestamp ets;
    EXPECT_EQ(OK, t->getTimestamp(&ets));
    EXPECT_EQ(48000, ets.mPosition[ExtendedTimestamp::LOCATION_CLIENT]);
    // The server position counts frames taken by the device: 1440 in the 30 ms before the pause
    // and 48 since the resume. The client position above counts every frame written, played or
    // not.
    EXPECT_EQ(1440 + 48, ets.mPosition[ExtendedTimestamp::LOCATION_SERVER]);

    t->pause();
    t->flush();
    EXPECT_EQ(WOULD_BLOCK, t->getTimestamp(ts));
    EXPECT_EQ(WOULD_BLOCK, t->getTimestamp(&ets));
    // The positions are filled in even though the call returns WOULD_BLOCK, so the old 48000 is
    // gone after the flush.
    EXPECT_EQ(0, ets.mPosition[ExtendedTimestamp::LOCATION_CLIENT]);
}

TEST_F(AudioTrackTest, VolumeAndRateAreValidated) {
    sp<AudioTrack> t = pcm(48000, AUDIO_CHANNEL_OUT_STEREO, 4800);
    EXPECT_EQ(OK, t->setVolume(0.25f, 1.0f));
    // NAN is listed because it compares false with everything, so a plain test for below 0 or
    // above 1 would let it through. Each bad value is tried on both sides.
    for (float bad : {-0.1f, 1.01f, NAN}) {
        EXPECT_EQ(BAD_VALUE, t->setVolume(bad, 0.5f));
        EXPECT_EQ(BAD_VALUE, t->setVolume(0.5f, bad));
    }
    // A refused call must change neither side: the valid 0.5 passed along with each bad value has
    // not been applied.
    EXPECT_FLOAT_EQ(0.25f, t->device()->leftVolume());
    EXPECT_FLOAT_EQ(1.0f, t->device()->rightVolume());

    // Both ends of each range are accepted and values just outside are refused. The row with speed
    // 20 has to stay the last accepted one, because the check after the loop expects that speed to
    // remain.
    const struct {
        float speed, pitch;
        status_t expected;
    } rates[] = {
            {1.0f, 1.0f, OK},   {0.01f, 0.25f, OK},     {20.0f, 4.0f, OK},        {0.0f, 1.0f, BAD_VALUE},
            {-1.0f, 1.0f, BAD_VALUE}, {0.009f, 1.0f, BAD_VALUE}, {20.5f, 1.0f, BAD_VALUE}, {1.0f, 0.2f, BAD_VALUE},
            {1.0f, 4.5f, BAD_VALUE},  {NAN, 1.0f, BAD_VALUE},
    };
    for (const auto& r : rates) {
        SCOPED_TRACE(testing::Message() << r.speed << " " << r.pitch);
        EXPECT_EQ(r.expected, t->setPlaybackRate(AudioPlaybackRate(r.speed, r.pitch)));
    }
    EXPECT_FLOAT_EQ(20.0f, t->getPlaybackRate().mSpeed);  // the last accepted one
}

// Joins the bytes by hand, so the result does not depend on the host's byte order. The cast
// restores the sign: bytes 30 F8 give 0xF830 = 63536, which becomes -2000.
int16_t readLe16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }
// The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t readLe32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

TEST_F(AudioTrackTest, CaptureWritesWhatPlayedWithTheVolumeApplied) {
    char dir[] = "/tmp/ravlo-wav-XXXXXX";
    // mkdtemp() writes the final name into dir itself, so dir must be a writable array and path
    // can only be built afterwards.
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/played.wav";
    AudioDevice::setCapturePath(path);
    EXPECT_EQ(path, AudioDevice::nextCapturePath());
    {
        // The inner block drops the test's reference to the track before the file is opened for
        // reading.
        sp<AudioTrack> t = pcm(8000, AUDIO_CHANNEL_OUT_STEREO, 8000);
        EXPECT_EQ(path, t->device()->capturePath());
        EXPECT_EQ(std::string(dir) + "/played-2.wav", AudioDevice::nextCapturePath());
        std::vector<int16_t> frames(2 * 800);
        for (size_t i = 0; i < frames.size(); i += 2) {
            frames[i] = 1000;
            frames[i + 1] = -2000;
        }
        ASSERT_EQ(OK, t->setVolume(0.5f, 0.25f));
        ASSERT_EQ(3200, t->write(frames.data(), frames.size() * 2, false));
        ASSERT_EQ(OK, t->start());
        at(100000);  // all 800 frames played at the first volume
        // Time has moved on without any call to the track, so setVolume() must first account for
        // the 800 elapsed frames at the old volume. Otherwise they would be captured at full
        // volume.
        ASSERT_EQ(OK, t->setVolume(1.0f, 1.0f));
        ASSERT_EQ(3200, t->write(frames.data(), frames.size() * 2, false));
        at(150000);
        EXPECT_EQ(1200u, position(t));  // 400 more
    }
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    std::vector<uint8_t> wav(100000);
    wav.resize(fread(wav.data(), 1, wav.size(), f));
    fclose(f);
    // The file has a 44-byte header and the 1200 frames played, not the 1600 written. The read
    // buffer is far larger, so surplus data would show in the size.
    ASSERT_EQ(44u + 1200u * 4, wav.size());
    EXPECT_EQ(0, memcmp(wav.data(), "RIFF", 4));
    EXPECT_EQ(0, memcmp(wav.data() + 8, "WAVEfmt ", 8));
    EXPECT_EQ(2, readLe16(&wav[22]));
    EXPECT_EQ(8000u, readLe32(&wav[24]));
    EXPECT_EQ(1200u * 4, readLe32(&wav[40]));
    // The first frame is scaled per channel: 1000 * 0.5 = 500 and -2000 * 0.25 = -500. Frame 800
    // is the first after the volume change and keeps its full values.
    EXPECT_EQ(500, readLe16(&wav[44]));
    EXPECT_EQ(-500, readLe16(&wav[46]));
    EXPECT_EQ(1000, readLe16(&wav[44 + 800 * 4]));
    EXPECT_EQ(-2000, readLe16(&wav[46 + 800 * 4]));
    unlink(path.c_str());
    rmdir(dir);
}

// The continuous capture joins the tracks one after the other in the format of the first: a later track
// of half the rate and one channel is interpolated and copied into both channels, seamlessly across the
// device's takes.
TEST_F(AudioTrackTest, ContinuousCaptureJoinsTracksInTheFirstOnesFormat) {
    char dir[] = "/tmp/ravlo-wav-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/all.wav";
    ASSERT_TRUE(AudioDevice::setContinuousCapture(path));
    std::string error;
    EXPECT_FALSE(AudioDevice::setContinuousCapture(std::string(dir) + "/none/all.wav", &error));
    EXPECT_EQ("No such file or directory", error);
    // Set again so that the tracks below go to path, whatever the refused call left in place.
    ASSERT_TRUE(AudioDevice::setContinuousCapture(path));
    {
        sp<AudioTrack> t = pcm(8000, AUDIO_CHANNEL_OUT_STEREO, 8000);
        std::vector<int16_t> frames(2 * 800);
        for (size_t i = 0; i < frames.size(); i += 2) {
            frames[i] = 1000;
            frames[i + 1] = -2000;
        }
        ASSERT_EQ(3200, t->write(frames.data(), frames.size() * 2, false));
        ASSERT_EQ(OK, t->start());
        at(100000);
        EXPECT_EQ(800u, position(t));
    }
    {
        sp<AudioTrack> t = pcm(4000, AUDIO_CHANNEL_OUT_MONO, 4000);
        std::vector<int16_t> ramp(400);
        // The ramp rises by 10 a frame, so interpolation to twice the rate must give steps of
        // exactly 5, and any gap or repeat breaks the sequence.
        for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(10 * i);
        ASSERT_EQ(800, t->write(ramp.data(), ramp.size() * 2, false));
        ASSERT_EQ(OK, t->start());
        // Asking for the position halfway splits the 400 frames into two takes of 200, so the
        // interpolation has to carry over from one to the next.
        at(150000);
        EXPECT_EQ(200u, position(t));
        at(200000);
        EXPECT_EQ(400u, position(t));
    }
    const sp<CaptureFile> file = AudioDevice::continuousCapture();
    ASSERT_NE(nullptr, file);
    // 400 source frames have 399 gaps between them, and each gap yields two output frames at the
    // doubled rate: 798.
    EXPECT_EQ(800u + 798u, file->framesWritten());  // the last source frame has no later neighbour
    ASSERT_TRUE(AudioDevice::setContinuousCapture(""));
    EXPECT_EQ(nullptr, AudioDevice::continuousCapture());

    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    std::vector<uint8_t> wav(100000);
    wav.resize(fread(wav.data(), 1, wav.size(), f));
    fclose(f);
    ASSERT_EQ(44u + 1598u * 4, wav.size());
    EXPECT_EQ(2, readLe16(&wav[22]));
    EXPECT_EQ(8000u, readLe32(&wav[24]));
    EXPECT_EQ(1598u * 4, readLe32(&wav[40]));
    EXPECT_EQ(1000, readLe16(&wav[44 + 799 * 4]));
    EXPECT_EQ(-2000, readLe16(&wav[46 + 799 * 4]));
    // Frame 800 is where the second track begins. For j = 3 the value lies halfway between ramp[1]
    // = 10 and ramp[2] = 20, so both channels hold 15.
    for (int j = 0; j < 798; ++j) {
        const uint8_t* frame = &wav[44 + (800 + j) * 4];
        ASSERT_EQ(5 * j, readLe16(frame)) << j;
        ASSERT_EQ(5 * j, readLe16(frame + 2)) << j;
    }
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(AudioTrackTest, FastModePlaysWhatComesAtOnce) {
    AudioDevice::setFastMode(true);
    sp<AudioTrack> t = pcm(48000, AUDIO_CHANNEL_OUT_STEREO, 4800);
    ASSERT_EQ(OK, t->start());
    // The test time stands still, yet ten writes that each fill the whole 4800-frame buffer are
    // taken in full, because fast mode consumes the data as it is written.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(4800 * 4, writeFrames(t, 4800));  // never full
    EXPECT_EQ(48000u, position(t));
    AudioTimestamp ts;
    ASSERT_EQ(OK, t->getTimestamp(ts));
    EXPECT_EQ(48000u, ts.mPosition);  // no latency either
    EXPECT_EQ(0u, t->getUnderrunCount());
}

TEST_F(AudioTrackTest, FactoryScriptsTheNextTracks) {
    std::vector<sp<VirtualAudioTrack>> made;
    AudioTimestamp scripted;
    scripted.mPosition = 44100;
    scripted.mTime.tv_sec = 7;
    // The lambda refers to made and scripted by reference, so no track may be built through it
    // once this test body has returned.
    AudioDevice::setTrackFactory([&](const AudioTrackConfig& config) {
        sp<VirtualAudioTrack> v = new VirtualAudioTrack(config);
        // The new track is added to made after this test, so the script applies to the first track
        // and any later one gets NO_INIT.
        if (made.empty()) {
            v->scriptTimestamp(OK, scripted);
            v->scriptPosition(OK, 777);
            v->scriptLatency(123);
            v->scriptPlaybackRateResult(INVALID_OPERATION);
            v->scriptWriteResult(1000);
        } else {
            v->setInitCheckResult(NO_INIT);
        }
        made.push_back(v);
        return v;
    });
    sp<AudioTrack> t = new AudioTrack(AUDIO_STREAM_MUSIC, 44100, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_OUT_STEREO,
                                      3840, AUDIO_OUTPUT_FLAG_DEEP_BUFFER, nullptr, nullptr, 0, 42,
                                      AudioTrack::TRANSFER_DEFAULT, nullptr, 1000, 77, nullptr, false, 2.5f);
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ(made[0], t->device());
    EXPECT_EQ(made[0], AudioDevice::lastTrack());
    EXPECT_EQ(OK, t->initCheck());
    AudioTimestamp ts;
    EXPECT_EQ(OK, t->getTimestamp(ts));
    EXPECT_EQ(44100u, ts.mPosition);
    EXPECT_EQ(7, ts.mTime.tv_sec);
    uint32_t p = 0;
    EXPECT_EQ(OK, t->getPosition(&p));
    EXPECT_EQ(777u, p);
    // The scripted latency replaces the whole sum; no buffer length is added to it.
    EXPECT_EQ(123u, t->latency());
    // 1.5 is a valid speed, so this error comes from the script and not from range checking.
    EXPECT_EQ(INVALID_OPERATION, t->setPlaybackRate(AudioPlaybackRate(1.5f)));
    std::vector<uint8_t> data(4096, 0);
    EXPECT_EQ(1000, t->write(data.data(), data.size(), false));
    // A new script replaces the old one at once: the same write that returned 1000 now fails.
    made[0]->scriptWriteResult(DEAD_OBJECT);
    EXPECT_EQ(DEAD_OBJECT, t->write(data.data(), data.size(), false));

    // The construction arguments are kept.
    const AudioTrackConfig& c = made[0]->config();
    EXPECT_EQ(3840u, c.frameCount);
    EXPECT_EQ(42, c.sessionId);
    EXPECT_EQ(1000u, c.uid);
    EXPECT_EQ(77, c.pid);
    EXPECT_FLOAT_EQ(2.5f, c.maxRequiredSpeed);
    EXPECT_EQ(AUDIO_OUTPUT_FLAG_DEEP_BUFFER, c.flags);
    EXPECT_FALSE(c.hasOffloadInfo);

    sp<AudioTrack> second = pcm(44100, AUDIO_CHANNEL_OUT_STEREO, 100);
    EXPECT_EQ(NO_INIT, second->initCheck());
    // The total includes the second track although its initialization failed.
    EXPECT_EQ(2u, AudioDevice::totals().tracksCreated);
}

}  // namespace
