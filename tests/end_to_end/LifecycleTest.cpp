// A player over the real pipeline from construction to destruction: reset in every state and a second
// initialisation with another recording, what is left afterwards (threads, descriptors), the media
// monitor's statuses, and the parameters that change the pipelines.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <audio/VirtualAudioTrack.h>
#include <utils/Properties.h>
#include <log/log_capture.h>
#include <monitor/MediaMonitor.h>

#include "end_to_end/Playback.h"
#include "facade/FacadeTestSupport.h"

using namespace android;
using namespace android::e2e;

namespace {

// Each thread of the process has a directory in /proc/self/task, named by its id. Adding the
// comparison skips "." and "..", and the calling thread is included in the result.
int threadCount() {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir)) {
        n += e->d_name[0] != '.';
    }
    closedir(dir);
    return n;
}

// Gives the failure message something to identify a leftover thread by. A thread that ends between
// readdir() and the opening of its comm file adds only a space.
std::string threadNames() {
    std::string names;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names += name + " ";
        }
    }
    closedir(dir);
    return names;
}

// Threads end a little after the objects that own them: waits until the count is back to want.
int settledThreadCount(int want) {
    int n = threadCount();
    // Polls for at most 200 x 10 ms, or 2 s, and then returns the last count even if it differs
    // from want, so the caller's EXPECT shows the real number.
    for (int i = 0; i < 200 && n != want; ++i) {
        usleep(10000);
        n = threadCount();
    }
    return n;
}

// Each case brings a fresh player to one state, resets it and has the same player open a
// video-only recording. Threads and descriptors are compared once, after all the cases, so a leak
// in any of them shows.
TEST(LifecycleTest, ResetInEveryStateThenAnotherRecordingLeavesNothingBehind) {
    // A first player, so that what the process (and a sanitizer) starts once is there before counting.
    {
        Playback warmUp(sharedFixture("audio_only.mp4"));
        ASSERT_TRUE(warmUp.prepare());
    }
    const int threadsBefore = threadCount();
    const int fdsBefore = countOpenFds();
    struct Case {
        const char* name;
        std::string path;
        // Null marks the case that resets right behind init(). Its state field is then not
        // checked, because nothing waits for the player to settle in it.
        std::function<void(Playback&)> reach;
        int32_t state;
    } cases[] = {
            {"idle", sharedFixture("av_baseline.mp4"), [](Playback&) {}, RAVLO_STATE_IDLE},
            {"initializing", sharedFixture("av_baseline.mp4"), nullptr, RAVLO_STATE_INITIALIZING},
            {"prepared", sharedFixture("av_baseline.mp4"), [](Playback& p) { ASSERT_TRUE(p.prepare()); },
             RAVLO_STATE_PREPARED},
            {"started", sharedFixture("av_main_bframes.mp4"),
             [](Playback& p) {
                 // An ASSERT inside a lambda returns only from the lambda. The test goes on, and
                 // the state check after reach() then fails too.
                 ASSERT_TRUE(p.prepare());
                 ASSERT_EQ(OK, p.wrapper()->start());
                 // Waiting for the first picture, and a little longer, makes the reset hit
                 // pipelines that are really running.
                 ASSERT_TRUE(p.events()->waitFor(MEDIA_INFO, nullptr, MEDIA_INFO_RENDERING_START));
                 usleep(300000);
             },
             RAVLO_STATE_STARTED},
            {"paused", sharedFixture("audio_only.mp4"),
             [](Playback& p) {
                 ASSERT_TRUE(p.prepare());
                 ASSERT_EQ(OK, p.wrapper()->start());
                 // An audio-only recording has no picture to wait for, so a fixed time stands in
                 // for it.
                 usleep(200000);
                 ASSERT_EQ(OK, p.wrapper()->pause());
             },
             RAVLO_STATE_PAUSED},
            {"error", sharedFixture("av_baseline.mp4"),
             [](Playback& p) {
                 std::unique_ptr<Recording> junk = Recording::bytes(std::vector<uint8_t>(1000, 7));
                 // init() accepts the 1000 equal bytes with OK: the content is judged later, and
                 // the refusal arrives as MEDIA_ERROR. The case's own path is not opened here.
                 ASSERT_EQ(OK, p.wrapper()->init(junk->fd(), 0, junk->length()));
                 ASSERT_TRUE(p.events()->waitFor(MEDIA_ERROR));
             },
             RAVLO_STATE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Playback playback(c.path);
        if (!c.reach) {
            // Reset right behind init.
            std::unique_ptr<Recording> recording = Recording::file(c.path);
            ASSERT_EQ(OK, playback.wrapper()->init(recording->fd(), 0, recording->length()));
            // Deliberately no wait for MEDIA_PREPARED between the two calls, so the reset meets an
            // opening that may still be under way.
            ASSERT_EQ(OK, playback.wrapper()->reset());
        } else {
            c.reach(playback);
            EXPECT_EQ(c.state, RavloWrapperTestPeer::state(playback.wrapper()));
            ASSERT_EQ(OK, playback.wrapper()->reset());
        }
        EXPECT_EQ(RAVLO_STATE_IDLE, RavloWrapperTestPeer::state(playback.wrapper()));

        // The same player opens another recording, and only that recording's tracks.
        std::unique_ptr<Recording> next = Recording::file(sharedFixture("video_only.mp4"));
        // Without this, a MEDIA_PREPARED left from the first recording could satisfy the wait
        // below.
        playback.events()->clear();
        ASSERT_EQ(OK, playback.wrapper()->init(next->fd(), 0, next->length()));
        EventLog::Event prepared;
        ASSERT_TRUE(playback.events()->waitFor(MEDIA_PREPARED, &prepared));
        ASSERT_NE(nullptr, prepared.parcel);
        ParcelReader r(*prepared.parcel);
        // The parcel starts with the number of tracks. Tracks kept from the earlier recording,
        // which may have sound, would make it more than 1.
        EXPECT_EQ(1, r.i32());
        int msec = 0;
        EXPECT_EQ(OK, playback.wrapper()->getDuration(&msec));
        EXPECT_EQ(4000, msec);
        playback.finish();
    }
    // The threads are waited for before the descriptors are counted, which also gives ending
    // threads time to close what they hold.
    EXPECT_EQ(threadsBefore, settledThreadCount(threadsBefore)) << threadNames();
    EXPECT_EQ(fdsBefore, countOpenFds());
}

TEST(LifecycleTest, MonitorHearsStartPauseResumeAndReset) {
    // lastInstance() is looked up statically, so the history is cleared first and the monitor
    // fetched only once this player has prepared.
    MediaMonitor::clearHistory();
    Playback playback(sharedFixture("av_baseline.mp4"));
    ASSERT_TRUE(playback.prepare());
    sp<MediaMonitor> monitor = MediaMonitor::lastInstance();
    ASSERT_NE(nullptr, monitor);
    sp<AMessage> info = monitor->getMediaInfo();
    ASSERT_NE(nullptr, info);
    int64_t duration = 0;
    EXPECT_TRUE(info->findInt64("duration", &duration));
    EXPECT_EQ(4000000, duration);  // the length of the tracks' edits
    ASSERT_EQ(OK, playback.wrapper()->start());
    usleep(100000);
    ASSERT_EQ(OK, playback.wrapper()->pause());
    ASSERT_EQ(OK, playback.wrapper()->start());
    usleep(100000);
    ASSERT_EQ(OK, playback.wrapper()->reset());
    // Four calls give four statuses in order, and the second start() is reported as 3, not as
    // another 1. The whole vector is compared, so a repeated or missing status fails. The test's
    // own reference keeps the monitor readable after the reset.
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), monitor->getStatuses());
}

// The HDR settings given before initialisation reach the video format; the request is spent there.
TEST(LifecycleTest, ParametersBeforeInitialisationShapeThePipelines) {
    struct Case {
        const char* name;
        int key;
        // Writes the parameter's value into the parcel; null means that no parameter is set and
        // the defaults are tested.
        std::function<void(Parcel*)> payload;
        bool audio;           // an audio pipeline is built
        bool hdr;             // the video format carries the HDR entries
    } cases[] = {
            {"nothing", 0, nullptr, true, false},
            {"exclude audio", EXCLUDE_AUDIO_TRACK, [](Parcel* p) { p->writeInt32(1); }, false, false},
            {"hovering", HOVERING_TYPE, [](Parcel* p) { p->writeInt32(1); }, false, false},
            {"HDR", KEY_PARAMETER_HDR_INDICATOR, [](Parcel* p) { p->writeCString("HDR10"); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Playback playback(sharedFixture("av_baseline.mp4"));
        sp<Ravlo> engine = RavloWrapperTestPeer::engine(playback.wrapper());
        if (c.payload) {
            Parcel p;
            c.payload(&p);
            ASSERT_EQ(OK, playback.wrapper()->setParameter(c.key, p));
        }
        // The HDR case needs two parameters: the payload above gives the indicator, and this one
        // switches HDR on.
        if (c.hdr) {
            Parcel p;
            p.writeCString("1");
            ASSERT_EQ(OK, playback.wrapper()->setParameter(KEY_PARAMETER_HDR_ENABLE, p));
        }
        // The hook may run on the player's looper thread while the test thread reads videoFormat,
        // so both sides take this lock.
        std::mutex lock;
        sp<AMessage> videoFormat;
        // The hook must be in place before prepare(), since the message it looks for is sent
        // during preparation. It only watches, so it returns false for every message. It holds
        // lock and videoFormat by reference and must not be called once they are gone.
        RavloTestPeer::setMessageHook(engine, [&](const sp<AMessage>& msg) {
            int32_t what;
            sp<AMessage> format;
            // Two codes are checked: what() says that the message comes from the video renderer,
            // and its "what" entry says which event it carries.
            if (msg->what() == Ravlo::kWhatVideoNotify && msg->findInt32("what", &what) &&
                what == Renderer::kWhatInitCompleted && msg->findMessage("input-format", &format)) {
                std::lock_guard<std::mutex> l(lock);
                videoFormat = format;
            }
            return false;
        });
        ASSERT_TRUE(playback.prepare());
        RavloTestPeer::setMessageHook(engine, nullptr);
        sp<LooperRunner> runner = LooperRunner::on(RavloWrapperTestPeer::looper(playback.wrapper()));
        // The engine's records are read on the player's own looper, so no message handler can
        // change them in the middle of the read.
        runner->run([&] {
            EXPECT_EQ(c.audio, RavloTestPeer::audioRecord(engine) != nullptr);
            // -1 means that no request is pending. It is expected in the HDR case too, where
            // preparation has used the request up.
            EXPECT_EQ(-1, RavloTestPeer::snapshot(engine).hdrOffRequest);
        });
        std::lock_guard<std::mutex> l(lock);
        ASSERT_NE(nullptr, videoFormat);
        AString indicator;
        int32_t off = -1;
        // The find calls return whether the entry exists, so this checks its presence when HDR was
        // asked for and its absence otherwise. The "HDR-ENABLE" entry carries the indicator
        // string, while the on/off choice travels inverted in "HDR-OFF".
        EXPECT_EQ(c.hdr, videoFormat->findString("HDR-ENABLE", &indicator));
        EXPECT_EQ(c.hdr, videoFormat->findInt32("HDR-OFF", &off));
        if (c.hdr) {
            EXPECT_STREQ("HDR10", indicator.c_str());
            EXPECT_EQ(0, off);  // HDR-ENABLE 1: not off
        }
        // Both replies are appended to the same parcel, so after rewinding they are read in the
        // order of the calls: first the frame rate, then the hovering type.
        Parcel reply;
        EXPECT_EQ(OK, playback.wrapper()->getParameter(KEY_PARAMETER_VIDEO_FRAME_RATE, &reply));
        EXPECT_EQ(OK, playback.wrapper()->getParameter(HOVERING_TYPE, &reply));
        reply.setDataPosition(0);
        EXPECT_EQ(30, reply.readInt32());
        EXPECT_EQ(std::string(c.name) == "hovering" ? 1 : 0, reply.readInt32());
    }
}

// Excluding the audio while playing takes its pipeline down; the picture goes on to the end on its own
// clock, and including it again is refused by nothing.
TEST(LifecycleTest, AudioExcludedWhilePlayingLeavesTheVideoToTheEnd) {
    Playback playback(sharedFixture("av_baseline.mp4"));
    ASSERT_TRUE(playback.prepare());
    ASSERT_EQ(OK, playback.wrapper()->start());
    // One second into a 4 s recording both pipelines are running and about three seconds of video
    // are left to play without sound.
    usleep(1000000);
    Parcel exclude;
    exclude.writeInt32(1);
    ASSERT_EQ(OK, playback.wrapper()->setParameter(EXCLUDE_AUDIO_TRACK, exclude));
    // Waiting for either event lets an error end the wait early; the two counts below then tell
    // which one came.
    ASSERT_TRUE(playback.events()->waitForAny({MEDIA_PLAYBACK_COMPLETE, MEDIA_ERROR}, 20000));
    EXPECT_EQ(1u, playback.events()->count(MEDIA_PLAYBACK_COMPLETE));
    EXPECT_EQ(0u, playback.events()->count(MEDIA_ERROR));
    const std::vector<int> shown = playback.shownFrames(Reference::of(sharedFixture("av_baseline.mp4")));
    ASSERT_FALSE(shown.empty());
    // Frames are numbered from 0, and 4 s at 30 frames a second make 120, so the last is 119. Only
    // the last is checked, which leaves room for frames dropped while the clock changes.
    EXPECT_EQ(119, shown.back());
}

// The device tears the offloaded track down while playing: the offload renderer goes completely (its
// looper thread too) and a PCM pipeline takes its place.
TEST(LifecycleTest, OffloadTearDownLeavesOneAudioRenderer) {
    char saved[PROPERTY_VALUE_MAX];
    property_get("vekmm.ravlo.enableoffload", saved, "");
    // The property and the device's support are both set before the player exists, so they already
    // hold when it chooses its audio pipeline.
    property_set("vekmm.ravlo.enableoffload", "1");
    AudioDevice::setOffloadSupported(true);
    {
        // The inner scope destroys the player before the property and the device setting are put
        // back.
        Playback playback(sharedFixture("av_baseline.mp4"));
        sp<Ravlo> engine = RavloWrapperTestPeer::engine(playback.wrapper());
        sp<LooperRunner> runner = LooperRunner::on(RavloWrapperTestPeer::looper(playback.wrapper()));
        // Reads the kind of the current audio pipeline on the player's looper, and run() returns
        // only when that is done, so kind can be captured by reference. The result is -1 while
        // there is no audio record, as may happen between the teardown and the new pipeline.
        auto audioKind = [&] {
            int32_t kind = -1;
            runner->run([&] {
                sp<Ravlo::RendererInfo> audio = RavloTestPeer::audioRecord(engine);
                kind = audio != nullptr ? audio->mKind : -1;
            });
            return kind;
        };
        ASSERT_TRUE(playback.prepare());
        // Without this check a player that had used PCM from the start could pass the later
        // comparison with kAudio.
        ASSERT_EQ(Ravlo::RendererInfo::kOffloadAudio, audioKind());
        ASSERT_EQ(OK, playback.wrapper()->start());
        usleep(300000);
        sp<VirtualAudioTrack> track = AudioDevice::lastTrack();
        ASSERT_NE(nullptr, track);
        ASSERT_TRUE(track->isOffload());
        track->injectTearDown();
        // Drops the test's own reference, which would otherwise keep the torn-down track alive.
        track.clear();
        int32_t kind = -1;
        // Allows 300 x 10 ms, or 3 s, for the change. The index is tested first, so kind keeps its
        // last reading when the time runs out.
        for (int i = 0; i < 300 && (kind = audioKind()) != Ravlo::RendererInfo::kAudio; ++i) {
            usleep(10000);
        }
        EXPECT_EQ(Ravlo::RendererInfo::kAudio, kind);
        int audioThreads = threadsNamed("AudioRenderer");
        // The old renderer's looper thread may outlive its record for a moment, so the count is
        // given up to 2 s to fall to one.
        for (int i = 0; i < 200 && audioThreads != 1; ++i) {
            usleep(10000);
            audioThreads = threadsNamed("AudioRenderer");
        }
        EXPECT_EQ(1, audioThreads);  // the PCM renderer's only
        EXPECT_EQ(0u, playback.events()->count(MEDIA_ERROR));
        playback.finish();
    }
    property_set("vekmm.ravlo.enableoffload", saved);
    AudioDevice::setOffloadSupported(false);
}

}  // namespace
