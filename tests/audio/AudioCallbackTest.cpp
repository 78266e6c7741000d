// Callback mode of the virtual device: data requests, events, tear-down, and control calls that never
// wait for a running callback. Real time; every wait is bounded by a generous deadline.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <audio/AudioTrack.h>
#include <audio/VirtualAudioTrack.h>
#include <foundation/ALooper.h>

using namespace android;
using namespace std::chrono_literals;

namespace {

// Hands out up to `available` bytes and records every event.
struct Feeder {
    std::mutex lock;
    std::condition_variable cond;
    size_t available = 0;
    size_t given = 0;
    std::vector<size_t> requests;
    std::vector<int> events;  // every event but EVENT_MORE_DATA
    uint32_t markerPosition = 0;
    // While set, a data request parks until it is cleared.
    bool holdRequests = false;
    bool requestParked = false;

    // The whole body runs under the lock, so a test sees each event or request complete. The
    // exception is the wait for holdRequests, which releases the lock while parked.
    static void callback(int event, void* user, void* info) {
        Feeder* f = static_cast<Feeder*>(user);
        std::unique_lock<std::mutex> l(f->lock);
        if (event == AudioTrack::EVENT_MORE_DATA) {
            AudioTrack::Buffer* b = static_cast<AudioTrack::Buffer*>(info);
            f->requests.push_back(b->size);
            // Other threads can see this as true just while the request is really parked: without
            // holdRequests the wait below returns without releasing the lock, and the flag is
            // cleared before the lock is dropped.
            f->requestParked = true;
            f->cond.notify_all();
            f->cond.wait(l, [f] { return !f->holdRequests; });
            f->requestParked = false;
            // given does not pass available, so the subtraction cannot wrap. With 12000 available,
            // a request for 8000 gets 8000, the next for 4000 gets 4000, and later ones get 0,
            // which the track sees as no data.
            const size_t n = std::min(b->size, f->available - f->given);
            memset(b->raw, 0x5a, n);
            b->size = n;
            f->given += n;
        } else {
            if (event == AudioTrack::EVENT_MARKER && info != nullptr) f->markerPosition = *static_cast<uint32_t*>(info);
            f->events.push_back(event);
        }
        f->cond.notify_all();
    }

    // The predicate runs with the lock held and must read the fields directly; calling count()
    // from it would lock the same mutex twice. A false result means ten seconds passed.
    template <typename Pred>
    bool waitFor(Pred pred) {
        std::unique_lock<std::mutex> l(lock);
        return cond.wait_for(l, 10s, [&] { return pred(*this); });
    }
    size_t count(int event) {
        std::lock_guard<std::mutex> l(lock);
        return std::count(events.begin(), events.end(), event);
    }
};

class AudioCallbackTest : public ::testing::Test {
protected:
    // The device settings are static and outlive a test, so they are reset on both sides of each
    // one.
    void SetUp() override { AudioDevice::reset(); }
    void TearDown() override { AudioDevice::reset(); }

    // Offload is allowed on the device first, as it is off by default. Compressed data has a frame
    // size of 1, so bufferBytes is passed where a PCM track takes its frame count.
    sp<AudioTrack> offload(Feeder* f, uint32_t bitRate, size_t bufferBytes) {
        AudioDevice::setOffloadSupported(true);
        audio_offload_info_t info = AUDIO_INFO_INITIALIZER;
        info.sample_rate = 48000;
        info.channel_mask = AUDIO_CHANNEL_OUT_STEREO;
        info.format = AUDIO_FORMAT_AAC_LC;
        info.stream_type = AUDIO_STREAM_MUSIC;
        info.bit_rate = bitRate;
        info.duration_us = -1;
        info.has_video = true;
        return new AudioTrack(AUDIO_STREAM_MUSIC, 48000, AUDIO_FORMAT_AAC_LC, AUDIO_CHANNEL_OUT_STEREO, bufferBytes,
                              AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD, Feeder::callback, f, 0, 1,
                              AudioTrack::TRANSFER_CALLBACK, &info);
    }

    sp<AudioTrack> pcmCallback(Feeder* f, size_t frames) {
        return new AudioTrack(AUDIO_STREAM_MUSIC, 48000, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_OUT_MONO, frames,
                              AUDIO_OUTPUT_FLAG_NONE, Feeder::callback, f);
    }
};

TEST_F(AudioCallbackTest, OffloadPullsByBitRateAndEndsTheStream) {
    Feeder f;
    f.available = 12000;
    sp<AudioTrack> t = offload(&f, 320000, 8000);  // 40000 bytes per second: 12000 bytes play 300 ms
    ASSERT_EQ(OK, t->initCheck());
    EXPECT_EQ(1u, t->frameSize());
    EXPECT_EQ(8000u, t->frameCount());
    // Data comes through the callback here, so a direct write is refused; the compressed stream
    // also refuses a speed change.
    EXPECT_EQ(INVALID_OPERATION, t->write("abcd", 4, false));
    EXPECT_EQ(INVALID_OPERATION, t->setPlaybackRate(AudioPlaybackRate(1.5f)));

    {
        std::lock_guard<std::mutex> l(f.lock);
        EXPECT_TRUE(f.requests.empty());  // nothing is asked before start
    }
    const int64_t startUs = ALooper::GetNowUs();
    ASSERT_EQ(OK, t->start());
    // stop() has to wait until the feeder has given everything, or the total played below would
    // depend on timing.
    ASSERT_TRUE(f.waitFor([](Feeder& x) { return x.given == x.available; }));
    {
        std::lock_guard<std::mutex> l(f.lock);
        EXPECT_EQ(8000u, f.requests[0]);  // the whole empty buffer
        for (size_t r : f.requests) EXPECT_GE(r, 4000u);  // then whenever half of it is free
    }
    t->stop();
    ASSERT_TRUE(f.waitFor([](Feeder& x) { return !x.events.empty() && x.events.back() == AudioTrack::EVENT_STREAM_END; }));
    EXPECT_EQ(1u, f.count(AudioTrack::EVENT_STREAM_END));
    // Everything handed over was played: 12000 bytes at 320 kbit/s are 14400 frames at 48000 Hz.
    EXPECT_EQ(14400u, t->device()->playedFrames());
    EXPECT_EQ(VirtualAudioTrack::STATE_STOPPED, t->device()->state());
    const std::vector<AudioTrackEvent> events = t->device()->events();
    ASSERT_EQ(AudioTrackEvent::kStreamEnd, events.back().kind);
    // 12000 * 8 / 320000 is 0.3 s, so the end cannot come earlier than 300000 us after a clock
    // reading taken before start().
    EXPECT_GE(events.back().timeUs, startUs + 300000);
    uint32_t p = 1;
    EXPECT_EQ(OK, t->getPosition(&p));
    // The position the client reads is back at 0 after the stop, while the device keeps its total
    // of 14400 played frames.
    EXPECT_EQ(0u, p);
}

TEST_F(AudioCallbackTest, DefaultBitRateAndBufferForOffloadWithoutThem) {
    Feeder f;
    // An all-ones bit rate and a buffer size of 0 both stand for "not given". The defaults are
    // 32768 bytes and 128 kbit/s, which last 32768 * 8 / 128000 = 2.048 s.
    sp<AudioTrack> t = offload(&f, 0xFFFFFFFFu, 0);
    ASSERT_EQ(OK, t->initCheck());
    EXPECT_EQ(32768u, t->frameCount());
    int64_t us = 0;
    ASSERT_EQ(OK, t->getBufferDurationInUs(&us));
    EXPECT_EQ(32768LL * 8 * 1000000 / 128000, us);  // the nominal 128 kbit/s
}

TEST_F(AudioCallbackTest, UnderrunAndInjectedEventsReachTheCallback) {
    Feeder f;
    // A mono 16-bit frame has 2 bytes, so these 1920 bytes are 960 frames. The buffer holds 4800
    // frames, so the first request has room for all of them.
    f.available = 960 * 2;  // 20 ms of mono PCM, all of it in the first request, then nothing
    sp<AudioTrack> t = pcmCallback(&f, 4800);
    ASSERT_EQ(OK, t->initCheck());
    ASSERT_EQ(OK, t->start());
    ASSERT_TRUE(f.waitFor([](Feeder& x) {
        return std::count(x.events.begin(), x.events.end(), AudioTrack::EVENT_UNDERRUN) > 0;
    }));
    EXPECT_EQ(960u, t->device()->playedFrames());
    EXPECT_EQ(1u, t->getUnderrunCount());

    t->device()->injectEvent(AudioTrack::EVENT_MARKER);
    // back() is valid because the underrun is already in the list. The starved device stands still
    // at frame 960, which makes the marker position exact.
    ASSERT_TRUE(f.waitFor([](Feeder& x) { return x.events.back() == AudioTrack::EVENT_MARKER; }));
    EXPECT_EQ(960u, f.markerPosition);
}

TEST_F(AudioCallbackTest, TearDownKillsTheTrack) {
    Feeder f;
    // More than the test can use up, so a lack of data cannot explain why the requests stop.
    f.available = 1u << 30;
    sp<AudioTrack> t = offload(&f, 128000, 4096);
    ASSERT_EQ(OK, t->start());
    ASSERT_TRUE(f.waitFor([](Feeder& x) { return !x.requests.empty(); }));
    t->device()->injectTearDown();
    ASSERT_TRUE(f.waitFor([](Feeder& x) { return !x.events.empty(); }));
    // The tear-down is the first event recorded; an underrun before it would fail here.
    EXPECT_EQ(AudioTrack::EVENT_NEW_IAUDIOTRACK, f.events[0]);
    EXPECT_TRUE(t->device()->isTornDown());
    t->pause();
    EXPECT_EQ(DEAD_OBJECT, t->start());
    AudioTimestamp ts;
    EXPECT_EQ(DEAD_OBJECT, t->getTimestamp(ts));
    const uint64_t played = t->device()->playedFrames();
    size_t requests;
    {
        std::lock_guard<std::mutex> l(f.lock);
        requests = f.requests.size();
    }
    // A playing track would advance 2880 frames in 60 ms at 48000 Hz, so unchanged counts show
    // that it is dead.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(played, t->device()->playedFrames());  // nothing plays any more
    std::lock_guard<std::mutex> l(f.lock);
    EXPECT_EQ(requests, f.requests.size());          // and nothing is asked
}

TEST_F(AudioCallbackTest, ControlCallsNeverWaitForARunningCallback) {
    Feeder f;
    f.available = 1u << 20;
    // Set before start(), so the very first request parks.
    f.holdRequests = true;
    sp<AudioTrack> t = pcmCallback(&f, 4800);
    ASSERT_EQ(OK, t->start());
    ASSERT_TRUE(f.waitFor([](Feeder& x) { return x.requestParked; }));
    // The callback is parked inside EVENT_MORE_DATA: every control call still answers.
    AudioTimestamp ts;
    uint32_t p;
    t->getTimestamp(ts);
    EXPECT_EQ(OK, t->getPosition(&p));
    EXPECT_EQ(OK, t->setVolume(0.5f, 0.5f));
    // The flush comes between two pauses: AudioTrack flushes just a track that is not playing, and
    // the second pause keeps the device from playing anything before the queue is checked.
    t->pause();
    t->flush();
    EXPECT_EQ(OK, t->start());
    t->pause();
    {
        std::lock_guard<std::mutex> l(f.lock);
        f.holdRequests = false;
        f.cond.notify_all();
    }
    // The request that straddled the flush delivers nothing into the flushed buffer.
    ASSERT_TRUE(f.waitFor([](Feeder& x) { return !x.requestParked && x.given > 0; }));
    EXPECT_EQ(0u, t->device()->queuedBytes());
}

TEST_F(AudioCallbackTest, NoCallbackRunsAfterTheTrackIsGone) {
    Feeder f;
    f.available = 1u << 30;
    sp<VirtualAudioTrack> device;
    {
        sp<AudioTrack> t = pcmCallback(&f, 480);
        // This reference keeps the device side readable after the block, where t is the reference
        // that goes away and takes the track with it.
        device = t->device();
        ASSERT_EQ(OK, t->start());
        ASSERT_TRUE(f.waitFor([](Feeder& x) { return x.requests.size() >= 3; }));
    }
    size_t requests;
    {
        std::lock_guard<std::mutex> l(f.lock);
        requests = f.requests.size();
    }
    // The buffer of 480 frames lasts 10 ms, so a callback still running would ask several times in
    // 50 ms.
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> l(f.lock);
    EXPECT_EQ(requests, f.requests.size());
    EXPECT_GT(device->counters().bytesWritten, 0u);  // the device side outlives its track for reading
}

}  // namespace
