// The offload renderer over a scripted generator and a device track that never plays: the test calls the
// sink callback itself, so every fill is exact. Opening the sink, the fill and its partial items, the end
// of the stream and the stop, seeks (also after the final fill), the clock's start, the pause time-out
// and every cause of a tear-down.
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioSystem.h>
#include <log/log_capture.h>

#include "RendererTestSupport.h"
#include "services/AClock.h"
#include "services/AudioOutput.h"

namespace android {
namespace offloadtest {
namespace {

using Strings = std::vector<std::string>;

constexpr int32_t kTearDown = Renderer::kWhatOffloadAudioTearDown;
constexpr int32_t kEOS = Renderer::kWhatEOS;
constexpr size_t kTrackBytes = 32768;

sp<AMessage> aacFormat() {
    sp<AMessage> format = new AMessage;
    format->setString("mime", "audio/mp4a-latm");
    format->setInt32("sample-rate", 44100);
    format->setInt32("channel-count", 2);
    format->setInt32("bitrate", 64000);
    return format;
}

std::string pattern(size_t unitIndex, size_t from, size_t to) {
    std::string out;
    for (size_t j = from; j < to; ++j) out.push_back(static_cast<char>(patternByte(unitIndex, j)));
    return out;
}

// The renderer on its "AudioRenderer" looper with a scripted generator, a clock, the player's sink over
// manual device tracks and a tap for its reports. Offload is allowed on the device unless said.
struct Harness {
    FreshDevice device;
    TrackRecorder tracks{TrackRecorder::kManual};
    sp<ScriptedGenerator> generator = new ScriptedGenerator;
    sp<AClock> clock = new AClock;
    sp<AudioOutput> sink;
    sp<NotificationTap> tap = new NotificationTap;
    sp<ALooper> looper = new ALooper;
    sp<OffloadAudioRenderer> renderer;

    explicit Harness(sp<AMessage> format = aacFormat(), int64_t pauseTimeoutUs = 0) {
        const audio_session_t session =
            static_cast<audio_session_t>(AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
        sink = new AudioOutput(session, getuid(), getpid(), nullptr);
        looper->setName("AudioRenderer");
        looper->start(false, false, 0);
        renderer = new OffloadAudioRenderer(generator, clock, tap->engineNotify(), format, sink);
        if (pauseTimeoutUs > 0) {
            OffloadAudioRendererTestPeer::setPauseTimeoutUs(renderer, pauseTimeoutUs);
        }
        looper->registerHandler(renderer);
    }

    ~Harness() {
        looper->unregisterHandler(renderer->id());
        renderer.clear();
        looper->stop();
        sink.clear();
    }

    void init() { ASSERT_EQ(OK, renderer->init(false)); }

    // Lets the renderer's looper run everything posted so far.
    void sync() { Barrier::Sync(looper); }

    // One fill as the track's callback thread makes it; the bytes written go to *out.
    size_t fill(size_t size, std::string* out = nullptr) {
        std::vector<uint8_t> buffer(size);
        const size_t n = OffloadAudioRenderer::AudioSinkCallback(sink.get(), buffer.data(), size, renderer.get(),
                                                                 AudioOutput::CB_EVENT_FILL_BUFFER);
        if (out != nullptr) out->assign(reinterpret_cast<const char*>(buffer.data()), n);
        return n;
    }

    sp<ManualTrack> track(size_t index = 0) { return tracks.manual(index); }
    Strings calls(size_t index = 0) {
        sp<ManualTrack> t = track(index);
        return t != nullptr ? t->calls() : Strings{"<no track>"};
    }
    bool sinkOpen() { return sink->frameCount() > 0; }
    // The stream end as the track reports it after draining.
    void streamEnd() { track()->injectEvent(AudioTrack::EVENT_STREAM_END); }
};

// ---------------------------------------------------------------------------------------------------
// Opening the sink.

struct OpenCase {
    const char* name;
    std::function<void(const sp<AMessage>&)> edit;
    uint32_t format;
    uint32_t bitRate;
    int64_t durationUs;
    uint32_t channelMask;
    const char* parameters;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

const OpenCase kOpenCases[] = {
    {"AacWithEverything",
     [](const sp<AMessage>& f) {
         f->setInt32("aac-profile", 2);
         f->setInt32("channel-mask", 3);
         f->setInt64("durationUs", 4023219);
         f->setInt32("encoder-delay", 1024);
         f->setInt32("encoder-padding", 0);
     },
     0x04000002, 64000, 4023219, 3,
     "delay_samples=1024;music_offload_avg_bit_rate=64000;music_offload_num_channels=3;"
     "music_offload_sample_rate=44100;padding_samples=0"},
    {"AacBare",
     [](const sp<AMessage>& f) { f->removeEntryByName("bitrate"); },
     0x04000000, 0xFFFFFFFF, -1, 0,
     "music_offload_avg_bit_rate=-1;music_offload_num_channels=0;music_offload_sample_rate=44100"},
    {"Mp3IgnoresTheAacProfile",
     [](const sp<AMessage>& f) {
         f->setString("mime", "audio/mpeg");
         f->setInt32("aac-profile", 5);
     },
     0x01000000, 64000, -1, 0,
     "music_offload_avg_bit_rate=64000;music_offload_num_channels=0;music_offload_sample_rate=44100"},
};

class OpenTest : public ::testing::TestWithParam<OpenCase> {};

INSTANTIATE_TEST_SUITE_P(Formats, OpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase>& info) { return info.param.name; });

// Init opens one compressed-offload callback track with the offload information and the hardware
// parameters of the format, and leaves it stopped until the first start.
TEST_P(OpenTest, InitOpensTheOffloadTrack) {
    const OpenCase& c = GetParam();
    sp<AMessage> format = aacFormat();
    c.edit(format);
    Harness h(format);
    h.init();

    ASSERT_EQ(1u, h.tracks.tracksMade());
    const AudioTrackConfig& config = h.track()->config();
    EXPECT_EQ(AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD, config.flags);
    EXPECT_EQ(AudioTrack::TRANSFER_CALLBACK, config.transferType);
    EXPECT_EQ(c.format, static_cast<uint32_t>(config.format));
    EXPECT_EQ(44100u, config.sampleRate);
    ASSERT_TRUE(config.hasOffloadInfo);
    const audio_offload_info_t& info = config.offloadInfo;
    EXPECT_EQ(1, info.version);
    EXPECT_EQ(48, info.size);
    EXPECT_EQ(44100u, info.sample_rate);
    EXPECT_EQ(c.channelMask, static_cast<uint32_t>(info.channel_mask));
    EXPECT_EQ(c.format, static_cast<uint32_t>(info.format));
    EXPECT_EQ(AUDIO_STREAM_MUSIC, info.stream_type);
    EXPECT_EQ(c.bitRate, info.bit_rate);
    EXPECT_EQ(c.durationUs, info.duration_us);
    EXPECT_TRUE(info.has_video);
    EXPECT_FALSE(info.is_streaming);
    EXPECT_EQ(16u, info.bit_width);
    EXPECT_EQ(0u, info.offload_buffer_size);
    EXPECT_EQ(0, info.usage);
    EXPECT_STREQ(c.parameters, h.track()->lastParameters().c_str());

    h.sync();
    EXPECT_EQ(Strings{}, h.calls());
    EXPECT_EQ(0u, h.tap->count(kTearDown));
    h.renderer->start();
    h.sync();
    EXPECT_EQ(Strings{"start"}, h.calls());
    Barrier::Sync(h.generator->getLooper());
    EXPECT_EQ(2, h.generator->starts()) << "the first start starts the generator through the base and itself";
}

// ---------------------------------------------------------------------------------------------------
// Filling.

// A track buffer of 32768 bytes filled from items of 24576: each fill copies what fits, a partly copied
// item is finished first by the next fill, and every item goes back the moment its last byte is copied.
// The first item's time becomes the clock's starting time. Only the first fill sets the thread priority.
TEST(OffloadRenderer, FillCopiesItemsAcrossFills) {
    Harness h;
    h.init();
    ScopedLogCapture log;
    for (size_t i = 0; i < 3; ++i) h.generator->pushData(24576, 1000000 + 557000 * static_cast<int64_t>(i), i);

    std::string bytes;
    EXPECT_EQ(kTrackBytes, h.fill(kTrackBytes, &bytes));
    EXPECT_TRUE(bytes == pattern(0, 0, 24576) + pattern(1, 0, 8192));
    ASSERT_TRUE(h.generator->waitReturned(1));
    int64_t mediaUs = -1;
    ASSERT_EQ(OK, h.clock->getMediaTime(ALooper::GetNowUs(), &mediaUs, false));
    EXPECT_GE(mediaUs, 1000000);
    EXPECT_LT(mediaUs, 2000000);

    EXPECT_EQ(kTrackBytes, h.fill(kTrackBytes, &bytes));
    EXPECT_TRUE(bytes == pattern(1, 8192, 24576) + pattern(2, 0, 16384));
    EXPECT_EQ(8192u, h.fill(kTrackBytes, &bytes)) << "the queue ran dry: the fill returns what it has";
    EXPECT_TRUE(bytes == pattern(2, 16384, 24576));
    EXPECT_EQ(0u, h.fill(kTrackBytes));

    ASSERT_TRUE(h.generator->waitReturned(3));
    Barrier::Sync(h.generator->getLooper());
    const std::vector<ScriptedGenerator::Returned> returned = h.generator->returned();
    ASSERT_EQ(3u, returned.size());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(1000000 + 557000 * static_cast<int64_t>(i), returned[i].timeUs);
    EXPECT_EQ(1u, log.count("androidSetThreadPrioriy ANDROID_PRIORITY_NORMAL"));
}

// An item without data has nothing to copy and no bytes to give back to the generator's budget: it is
// dropped with a warning and the fill goes on with the next item.
TEST(OffloadRenderer, ItemWithoutDataIsDroppedAndTheFillGoesOn) {
    Harness h;
    h.init();
    ScopedLogCapture log;
    h.generator->pushData(1000, 1000000, 0);
    h.generator->pushWithoutData();
    h.generator->pushData(1000, 1022000, 1);
    std::string bytes;
    EXPECT_EQ(2000u, h.fill(kTrackBytes, &bytes));
    EXPECT_TRUE(bytes == pattern(0, 0, 1000) + pattern(1, 0, 1000));
    EXPECT_TRUE(log.contains("item without data dropped"));
    ASSERT_TRUE(h.generator->waitReturned(2));
    Barrier::Sync(h.generator->getLooper());
    const std::vector<ScriptedGenerator::Returned> returned = h.generator->returned();
    ASSERT_EQ(2u, returned.size());
    EXPECT_EQ(1000000, returned[0].timeUs);
    EXPECT_EQ(1022000, returned[1].timeUs);
}

// The stop comes only after the last data went down: with data, the fill that meets the end returns it
// and the next one asks for the stop; without, that same fill asks. The track's stream end is 'rEos'.
TEST(OffloadRenderer, EndOfStreamStopsAfterTheLastData) {
    for (const bool withData : {true, false}) {
        SCOPED_TRACE(withData ? "end met with data" : "end met with nothing");
        Harness h;
        h.init();
        if (withData) h.generator->pushData(1000, 0);
        h.generator->pushEos();

        if (withData) {
            EXPECT_EQ(1000u, h.fill(kTrackBytes));
            h.sync();
            EXPECT_EQ(Strings{}, h.calls()) << "stopped before the last data was handed over";
        }
        EXPECT_EQ(0u, h.fill(kTrackBytes));
        h.sync();
        EXPECT_EQ(Strings{"stop"}, h.calls());
        EXPECT_EQ(0u, h.tap->count(kEOS)) << "the end is heard only once the track has drained";

        h.streamEnd();
        sp<AMessage> eos = h.tap->waitFor(kEOS);
        ASSERT_NE(nullptr, eos.get());
        int32_t finalResult = 0;
        EXPECT_TRUE(eos->findInt32("finalResult", &finalResult));
        EXPECT_EQ(ERROR_END_OF_STREAM, finalResult);
        if (withData) {
            ASSERT_TRUE(h.generator->waitReturned(1));
        }
        Barrier::Sync(h.generator->getLooper());
        EXPECT_EQ(withData ? 1u : 0u, h.generator->returned().size()) << "the end item is never posted back";
    }
}

// The clock runs once the track buffer was filled once and the hardware reports played time; a stream
// shorter than the buffer counts as filled at its end.
TEST(OffloadRenderer, ClockStartsOnceTheHardwarePlays) {
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "short stream that ends" : "short stream still going");
        Harness h;
        h.init();
        h.renderer->start();
        h.renderer->pause();  // holds the clock at rate 0
        h.renderer->start();
        h.sync();
        ASSERT_EQ(0.0f, h.clock->getPlaybackRate());

        AudioTimestamp played;
        played.mPosition = 4410;
        clock_gettime(CLOCK_MONOTONIC, &played.mTime);
        h.track()->scriptTimestamp(OK, played);
        h.generator->pushData(1000, 0);
        if (ends) h.generator->pushEos();
        EXPECT_EQ(1000u, h.fill(kTrackBytes));

        if (ends) {
            EXPECT_TRUE(pollUntil(kWaitUs, [&] { return h.clock->getPlaybackRate() == 1.0f; }));
        } else {
            usleep(50000);
            EXPECT_EQ(0.0f, h.clock->getPlaybackRate()) << "the buffer was never filled";
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Seeks.

// A seek holds the fill off: a partly copied item goes back before the generator seeks (always to the
// closest sync sample), the anchor is cleared, and the sink is paused, flushed and restarted while
// playing, only flushed while paused.
TEST(OffloadRenderer, SeekReturnsThePartialItemAndFlushes) {
    for (const bool playing : {true, false}) {
        SCOPED_TRACE(playing ? "playing" : "paused");
        Harness h;
        h.init();
        if (playing) h.renderer->start();
        h.generator->pushData(24576, 500000);
        h.generator->pushData(24576, 1057000, 1);
        EXPECT_EQ(kTrackBytes, h.fill(kTrackBytes));
        h.sync();
        h.track()->clearCalls();

        h.renderer->seekTo(3000000, RAVLO_FRAME_EXACT);
        h.sync();
        Barrier::Sync(h.generator->getLooper());
        EXPECT_EQ((Strings{"return 24576", "return 24576", "seek 3000000 0"}), h.generator->events());
        const Strings expected = playing ? Strings{"pause", "flush", "start"} : Strings{"flush"};
        EXPECT_EQ(expected, h.calls());
        int64_t mediaUs;
        EXPECT_NE(OK, h.clock->getMediaTime(ALooper::GetNowUs(), &mediaUs, false)) << "anchor left after a seek";
        sp<AMessage> done = h.tap->waitFor(Renderer::kWhatSeekCompleted);
        ASSERT_NE(nullptr, done.get());

        // The first item after the seek sets the clock's start again.
        h.generator->pushData(2000, 3000000, 2);
        std::string bytes;
        EXPECT_EQ(2000u, h.fill(kTrackBytes, &bytes));
        EXPECT_TRUE(bytes == pattern(2, 0, 2000));
        ASSERT_EQ(OK, h.clock->getMediaTime(ALooper::GetNowUs(), &mediaUs, false));
        EXPECT_GE(mediaUs, 3000000);
    }
}

// A seek after the final fill: playback goes on from the new position. The pending stop is dropped, a
// stop request posted before the seek ran is ignored, and a stream end from a stop made before the
// seek is not reported.
TEST(OffloadRenderer, SeekAfterTheFinalFillPlaysOn) {
    {
        SCOPED_TRACE("stop pending");
        Harness h;
        h.init();
        h.generator->pushData(1000, 0);
        h.generator->pushEos();
        EXPECT_EQ(1000u, h.fill(kTrackBytes));  // the stop is now pending

        h.renderer->seekTo(0, RAVLO_FRAME_CLOSEST_SYNC);
        h.sync();
        h.generator->pushData(2000, 0);
        EXPECT_EQ(2000u, h.fill(kTrackBytes)) << "the fill after the seek still stops the stream";
        h.sync();
        EXPECT_EQ(Strings{"flush"}, h.calls());
    }
    {
        SCOPED_TRACE("stop requested before the seek ran");
        Harness h;
        h.init();
        h.generator->pushEos();
        sp<LooperGate> gate = LooperGate::Block(h.looper);
        h.renderer->seekTo(0, RAVLO_FRAME_CLOSEST_SYNC);  // queued first
        EXPECT_EQ(0u, h.fill(kTrackBytes));               // asks for the stop behind it
        gate->release();
        h.sync();
        EXPECT_EQ(Strings{"flush"}, h.calls()) << "the stop from before the seek stopped the sink";
    }
    {
        SCOPED_TRACE("stream end of a stop made before the seek");
        Harness h;
        h.init();
        h.generator->pushEos();
        EXPECT_EQ(0u, h.fill(kTrackBytes));
        h.sync();
        ASSERT_EQ(Strings{"stop"}, h.calls());

        h.renderer->seekTo(0, RAVLO_FRAME_CLOSEST_SYNC);
        h.sync();
        h.streamEnd();
        usleep(50000);
        EXPECT_EQ(0u, h.tap->count(kEOS)) << "the old stream's end was reported after the seek";

        // The new stream ends as usual.
        h.generator->pushData(500, 0);
        h.generator->pushEos();
        EXPECT_EQ(500u, h.fill(kTrackBytes));
        EXPECT_EQ(0u, h.fill(kTrackBytes));
        h.sync();
        h.streamEnd();
        EXPECT_NE(nullptr, h.tap->waitFor(kEOS).get());
    }
}

// ---------------------------------------------------------------------------------------------------
// Pause and its time-out.

// An 'oaTD' report's "reason" and "positionUs" (-1 for an entry that is missing).
std::pair<int64_t, int64_t> reasonAndPosition(const sp<AMessage>& report) {
    int32_t reason = -1;
    int64_t positionUs = -1;
    report->findInt32("reason", &reason);
    report->findInt64("positionUs", &positionUs);
    return {reason, positionUs};
}

// A start within the time-out makes it stale and releases the wake lock by force.
TEST(OffloadRenderer, StartBeforeThePauseTimeout) {
    Harness h(aacFormat(), 500000);
    h.init();
    h.renderer->start();
    h.renderer->pause();
    h.sync();
    EXPECT_EQ(1, OffloadAudioRendererTestPeer::wakeLockCount(h.renderer));
    h.renderer->pause();  // a second pause holds it twice
    h.sync();
    EXPECT_EQ(2, OffloadAudioRendererTestPeer::wakeLockCount(h.renderer));
    h.renderer->start();  // due before the time-outs, whatever the looper's load
    h.sync();
    EXPECT_EQ(0, OffloadAudioRendererTestPeer::wakeLockCount(h.renderer));

    usleep(650000);
    h.sync();
    EXPECT_EQ(0u, h.tap->count(kTearDown));
    EXPECT_TRUE(h.sinkOpen());
}

// A pause longer than the time-out closes the sink and reports 'oaTD' with the timeout reason and the
// clock's position; the wake lock goes. A later start opens the sink again without a second report, and
// the tear-down of the reopened track only logs.
TEST(OffloadRenderer, PauseTimeoutTearsDown) {
    Harness h(aacFormat(), 100000);
    h.init();
    h.clock->setPlaybackRate(0);  // frozen at the anchor (nothing is filled, so the polling never runs it)
    h.clock->updateAnchor(1234567, ALooper::GetNowUs(), INT64_MAX);
    h.renderer->start();
    h.renderer->pause();

    sp<AMessage> tornDown = h.tap->waitFor(kTearDown);
    ASSERT_NE(nullptr, tornDown.get());
    EXPECT_EQ((std::pair<int64_t, int64_t>{Renderer::kDueToTimeout, 1234567}), reasonAndPosition(tornDown));
    h.sync();
    EXPECT_EQ((Strings{"start", "pause", "stop", "flush"}), h.calls());
    EXPECT_FALSE(h.sinkOpen());
    EXPECT_EQ(0, OffloadAudioRendererTestPeer::wakeLockCount(h.renderer));

    h.renderer->start();
    h.sync();
    ASSERT_EQ(2u, h.tracks.tracksMade());
    EXPECT_TRUE(h.sinkOpen());
    EXPECT_EQ(Strings{"start"}, h.calls(1));

    h.track(1)->injectTearDown();
    usleep(50000);
    h.sync();
    EXPECT_EQ(1u, h.tap->count(kTearDown));
}

// ---------------------------------------------------------------------------------------------------
// Tear-down.

struct TearDownCase {
    const char* name;
    std::function<void(Harness&)> cause;
    std::function<void(const sp<AMessage>&)> editFormat;
    bool offloadRefused;
};

void PrintTo(const TearDownCase& c, std::ostream* os) { *os << c.name; }

const TearDownCase kTearDownCases[] = {
    {"DirectionChange", [](Harness& h) { h.renderer->setRendererMode(RAVLO_MODE_BACKWARD); }, nullptr, false},
    {"SameDirection", [](Harness& h) { h.renderer->setRendererMode(RAVLO_MODE_FORWARD); }, nullptr, false},
    {"PlaybackRange", [](Harness& h) { h.renderer->setPlaybackRange(true, 0, 1000000); }, nullptr, false},
    {"PlaybackRangeOff", [](Harness& h) { h.renderer->setPlaybackRange(false, -1, -1); }, nullptr, false},
    {"TrackTornDown", [](Harness& h) { h.track()->injectTearDown(); }, nullptr, false},
    // At init: the sink cannot be opened.
    {"UnknownMime", [](Harness&) {}, [](const sp<AMessage>& f) { f->setString("mime", "audio/vorbis"); }, false},
    {"NoMime", [](Harness&) {}, [](const sp<AMessage>& f) { f->removeEntryByName("mime"); }, false},
    {"OffloadRefused", [](Harness&) {}, nullptr, true},
};

class TearDownTest : public ::testing::TestWithParam<TearDownCase> {};

INSTANTIATE_TEST_SUITE_P(Causes, TearDownTest, ::testing::ValuesIn(kTearDownCases),
                         [](const ::testing::TestParamInfo<TearDownCase>& info) { return info.param.name; });

// Each cause gives one 'oaTD' with the error reason and the position (0: the clock never ran), leaves
// the sink closed, and init still succeeds; any later request only logs.
TEST_P(TearDownTest, OneReportWithTheErrorReason) {
    const TearDownCase& c = GetParam();
    sp<AMessage> format = aacFormat();
    if (c.editFormat) c.editFormat(format);
    Harness h(format);
    if (c.offloadRefused) AudioDevice::setOffloadSupported(false);
    h.init();
    h.renderer->start();
    c.cause(h);

    sp<AMessage> tornDown = h.tap->waitFor(kTearDown);
    ASSERT_NE(nullptr, tornDown.get());
    EXPECT_EQ((std::pair<int64_t, int64_t>{Renderer::kDueToError, 0}), reasonAndPosition(tornDown));
    int32_t rendererId = -1;
    EXPECT_TRUE(tornDown->findInt32("r-id", &rendererId));
    EXPECT_EQ(16u, tornDown->what());
    h.sync();
    EXPECT_FALSE(h.sinkOpen());

    h.renderer->setRendererMode(RAVLO_MODE_BACKWARD);
    h.renderer->setPlaybackRange(true, 0, 1);
    h.sync();
    EXPECT_EQ(1u, h.tap->count(kTearDown));
}

}  // namespace
}  // namespace offloadtest
}  // namespace android
