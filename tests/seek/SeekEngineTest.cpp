// The engine's seek path and video output requests, over tap renderers standing in for the pipelines.
#include <cerrno>
#include <climits>
#include <memory>

#include <gtest/gtest.h>

#include <foundation/ABuffer.h>
#include <foundation/MediaCodecBuffer.h>
#include <gui/BufferQueue.h>
#include <gui/VideoFrame.h>
#include <log/log_capture.h>
#include <media/FileSource.h>
#include <media/MPEG4Extractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>

#include "seek/SeekTestSupport.h"
#include "support/Fixtures.h"

using namespace android;

namespace {

using Info = Ravlo::RendererInfo;

// The marker also fills the int64_t time columns of the smart seek table, so a case there cannot
// use -100 us as a real time.
constexpr int32_t kNone = -100;  // no seek reached the pipeline

// A BufferQueue is created with both ends, but the consumer reference is dropped on return. The
// result is good for handing a surface over; nothing in these tests takes a buffer out of it.
sp<IGraphicBufferProducer> newProducer() {
    sp<IGraphicBufferProducer> producer;
    sp<IGraphicBufferConsumer> consumer;
    BufferQueue::createBufferQueue(&producer, &consumer);
    return producer;
}

// The first track of a kind ("video/" or "audio/") of a fixture: its source and format.
struct FixtureTrack {
    // Held beside the source, so the extractor lives at least as long as the struct the test
    // keeps.
    sp<MPEG4Extractor> extractor;
    sp<IMediaSource> source;
    sp<AMessage> format;
};
// Walks the tracks in order and stops at the first whose MIME type begins with the given prefix,
// so "video/" matches whatever codec follows the slash. A fixture with no such track records a
// failure but does not stop the caller, which then gets a null source and a null format.
FixtureTrack openTrack(const char* name, const char* kind) {
    FixtureTrack t;
    const std::string path = test::fixturePath(name);
    t.extractor = new MPEG4Extractor(new FileSource(path.c_str()));
    for (size_t i = 0; i < t.extractor->countTracks(); ++i) {
        sp<MetaData> meta = t.extractor->getTrackMetaData(i, 0);
        const char* mime = nullptr;
        // The order of the conditions matters: a track may have no metadata, and mime is set only
        // once findCString has succeeded, so strncmp must come last.
        if (meta != nullptr && meta->findCString(kKeyMIMEType, &mime) && !strncmp(mime, kind, strlen(kind))) {
            t.source = t.extractor->getTrack(i);
            EXPECT_EQ(OK, convertMetaDataToMessage(t.source->getFormat(), &t.format));
            break;
        }
    }
    EXPECT_NE(nullptr, t.source.get()) << name;
    return t;
}

// Folds a seek list into one value that fits a table column: an empty list gives kNone, otherwise
// the first seek's frame type. A second seek is reported as a failure here, so callers need no
// size check of their own.
int32_t onlyFrameType(const std::vector<TapRenderer::Seek>& seeks) {
    EXPECT_LE(seeks.size(), 1u);
    return seeks.empty() ? kNone : seeks[0].frameType;
}

// --- Seek types, their pipelines and frame types.

TEST(SeekEngineTest, EachSeekTypeMovesItsPipelinesWithItsFrameType) {
    const struct Case {
        int32_t type;
        int32_t videoFrame, audioFrame;
        // Set by the two frame steps, which move the video and leave the audio where it was; the
        // flag then stays up until the next start.
        bool audioSeekAtStart;
    } cases[] = {
            {RAVLO_SEEK_VIDEO_FAST, RAVLO_FRAME_CLOSEST_SYNC, kNone, false},
            {RAVLO_SEEK_EXACT, RAVLO_FRAME_EXACT, RAVLO_FRAME_EXACT, false},
            {RAVLO_SEEK_PREVIOUS_FRAME, RAVLO_FRAME_PREVIOUS, kNone, true},
            {RAVLO_SEEK_NEXT_FRAME, RAVLO_FRAME_NEXT, kNone, true},
            {RAVLO_SEEK_FAST, RAVLO_FRAME_CLOSEST_SYNC, RAVLO_FRAME_CLOSEST_SYNC, false},
            {RAVLO_SEEK_AUDIO_RESYNC, kNone, RAVLO_FRAME_EXACT, false},
            // No sync-sample query without a video source: no continuation in place.
            {RAVLO_SEEK_SMART_VIDEO, RAVLO_FRAME_EXACT, kNone, false},
            {7, kNone, kNone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // A new harness per case, because a frame step leaves audioSeekAtStart set and would
        // colour the expectations of the seek after it.
        SeekHarness h;
        sp<TapRenderer> video = h.addVideo();
        sp<TapRenderer> audio = h.addAudio();
        ScopedLogCapture logs;
        h.seek(1000000, true, static_cast<ravlo_seek_type>(c.type));
        ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
        ASSERT_TRUE(h.idle());
        // Waiting for one completion cannot reveal a second one. Going idle and then settling
        // gives a duplicate time to arrive before the exact count is checked.
        h.settle();
        EXPECT_EQ(1u, h.seekCompletes());
        EXPECT_EQ(c.videoFrame, onlyFrameType(video->seeks()));
        EXPECT_EQ(c.audioFrame, onlyFrameType(audio->seeks()));
        EXPECT_EQ(c.audioSeekAtStart, h.state().audioSeekAtStart);
        // Type 7 matches no seek type: it moves nothing and logs, yet still completes once, so a
        // caller waiting for the notification is not left hanging. Comparing the two booleans also
        // checks that the known types do not log this message.
        EXPECT_EQ(c.type == 7, logs.contains("failed to do Seek Action - there is no matching seek type"));
    }
}

TEST(SeekEngineTest, ExactSeekMovesVideoFirstThenAudioToWhereVideoArrived) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();
    sp<TapRenderer> audio = h.addAudio(Info::STATE_STARTED);
    // Held seeks stay pending until the test completes them by hand, which makes each stage
    // visible. The positions run 5 000 000 us requested, 4 966 000 where the video lands and so
    // where the audio is sent, 4 970 000 where the audio lands.
    video->holdSeeks();
    audio->holdSeeks();

    h.seek(5000000, true, RAVLO_SEEK_EXACT);
    ASSERT_TRUE(eventually([&] { return video->seeks().size() == 1; }));
    h.settle();
    // The playing audio is paused and both sides are held back; the audio waits for the video.
    EXPECT_EQ(5000000, video->seeks()[0].timeUs);
    // Checked after settling, since an audio seek sent too early might otherwise not have been
    // recorded yet and the check would pass for the wrong reason.
    EXPECT_TRUE(audio->seeks().empty());
    EXPECT_EQ(std::vector<int32_t>{1}, video->values(Renderer::kWhatSetSyncBlock, "syncBlock"));
    EXPECT_TRUE(eventually([&] {
        return audio->values(Renderer::kWhatSetSyncBlock, "syncBlock") == std::vector<int32_t>{1} &&
               audio->count(Renderer::kWhatPause) == 1;
    }));
    h.onEngine([](const sp<Ravlo>& e) { EXPECT_EQ(Info::STATE_PAUSED_FOR_SEEK, RavloSeekTestPeer::audioState(e)); });

    video->completeSeek(4966000);
    ASSERT_TRUE(eventually([&] { return audio->seeks().size() == 1; }));
    EXPECT_EQ(4966000, audio->seeks()[0].timeUs);
    EXPECT_EQ(RAVLO_FRAME_EXACT, audio->seeks()[0].frameType);
    h.settle();
    // The video has arrived but the audio has not: the notification stands for the whole seek, so
    // half of it must not trigger one.
    EXPECT_EQ(0u, h.seekCompletes());

    audio->completeSeek(4970000);
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
    ASSERT_TRUE(h.idle());
    h.settle();
    EXPECT_EQ(1u, h.seekCompletes());
    // Released and restarted; the facade is told where the audio arrived.
    EXPECT_TRUE(eventually([&] {
        return video->values(Renderer::kWhatSetSyncBlock, "syncBlock") == std::vector<int32_t>{1, 0} &&
               audio->values(Renderer::kWhatSetSyncBlock, "syncBlock") == std::vector<int32_t>{1, 0} &&
               audio->count(Renderer::kWhatStart) == 1;
    }));
    h.onEngine([](const sp<Ravlo>& e) { EXPECT_EQ(Info::STATE_STARTED, RavloSeekTestPeer::audioState(e)); });
    int msec = -1;
    EXPECT_EQ(OK, h.mWrapper->getCurrentPosition(&msec));
    // The facade works in milliseconds: 4 970 000 us gives 4970. Reporting the requested time
    // would give 5000 and the video's arrival 4966, so the value shows which of the three was
    // used.
    EXPECT_EQ(4970, msec);
}

// The counterpart of the exact seek above, which ends with the values 1, 0 and a restarted audio.
// Here the block is set and no release follows, and the audio that was playing is not started
// again by the seek's completion.
TEST(SeekEngineTest, VideoFastSeekWhilePlayingLeavesTheSyncBlocksOn) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();
    sp<TapRenderer> audio = h.addAudio(Info::STATE_STARTED);
    h.seek(2000000, true, RAVLO_SEEK_VIDEO_FAST);
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
    ASSERT_TRUE(h.idle());
    h.settle();
    EXPECT_EQ(std::vector<int32_t>{1}, video->values(Renderer::kWhatSetSyncBlock, "syncBlock"));
    // Polled for its size first and compared afterwards, so that a wrong value is printed by the
    // comparison instead of showing up only as a timeout.
    EXPECT_TRUE(eventually([&] { return audio->values(Renderer::kWhatSetSyncBlock, "syncBlock").size() == 1; }));
    EXPECT_EQ(std::vector<int32_t>{1}, audio->values(Renderer::kWhatSetSyncBlock, "syncBlock"));
    EXPECT_EQ(0u, audio->count(Renderer::kWhatStart));
}

// --- One seek at a time.

TEST(SeekEngineTest, SeeksRunOneAtATimeAndEachRealignsOnlyItsOwnAudio) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();
    sp<TapRenderer> audio = h.addAudio();
    video->holdSeeks();
    audio->holdSeeks();

    // The two seeks use different landing points so that a mix-up shows: this one asks for 1 000
    // 000 and lands at 990 000, the next asks for 3 000 000 and lands at 2 500 000. Each audio
    // target must equal the landing point of its own seek.
    h.seek(1000000, true, RAVLO_SEEK_EXACT);
    ASSERT_TRUE(eventually([&] { return video->seeks().size() == 1; }));
    // A second seek, as looping sends it: no notification.
    h.seek(3000000, false, RAVLO_SEEK_FAST);
    h.settle();
    EXPECT_EQ(1u, video->seeks().size());
    EXPECT_TRUE(audio->seeks().empty());

    video->completeSeek(990000);
    ASSERT_TRUE(eventually([&] { return audio->seeks().size() == 1; }));
    h.settle();
    EXPECT_EQ(990000, audio->seeks()[0].timeUs);
    // The first seek's video is done but its audio is still held, so the seek as a whole is still
    // running and the second must keep waiting.
    EXPECT_EQ(1u, video->seeks().size());

    audio->completeSeek(990000);
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
    // Only now does the second seek start, and its audio goes where its own video arrives.
    ASSERT_TRUE(eventually([&] { return video->seeks().size() == 2; }));
    EXPECT_EQ(3000000, video->seeks()[1].timeUs);
    EXPECT_EQ(RAVLO_FRAME_CLOSEST_SYNC, video->seeks()[1].frameType);
    video->completeSeek(2500000);
    ASSERT_TRUE(eventually([&] { return audio->seeks().size() == 2; }));
    EXPECT_EQ(2500000, audio->seeks()[1].timeUs);
    audio->completeSeek(2500000);
    ASSERT_TRUE(h.idle());
    h.settle();
    // Two seeks ran but the second was sent without a notification, so the count stays at one.
    EXPECT_EQ(1u, h.seekCompletes());
}

TEST(SeekEngineTest, WaitingSeeksCoalesceToTheLatestKeepingANotification) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();
    sp<TapRenderer> audio = h.addAudio();
    video->holdSeeks();

    // This seek is already running when the others arrive, so it is not replaced; it asks for no
    // notification, which leaves the single completion below to the waiting seeks.
    h.seek(1000000, false, RAVLO_SEEK_VIDEO_FAST);
    ASSERT_TRUE(eventually([&] { return video->seeks().size() == 1; }));
    h.seek(2000000, true, RAVLO_SEEK_EXACT);
    // Replaces the waiting seek to 2 000 000 but must take over its wish for a notification,
    // although this one was sent with false. Otherwise the caller of the dropped seek would wait
    // forever.
    h.seek(3000000, false, RAVLO_SEEK_FAST);
    h.settle();
    // Without coalescing the count would be four, as the exact and the fast seek each move video
    // and audio. The running seek is not counted.
    EXPECT_EQ(2u, h.state().actions);  // the latest seek's video and audio

    // Switched to automatic before the held seek is released: the waiting seek starts as soon as
    // the first one ends, and nothing below completes it by hand.
    video->autoCompleteSeeks([](int64_t t, int32_t) { return t; });
    video->completeSeek(1000000);
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
    ASSERT_TRUE(h.idle());
    h.settle();
    EXPECT_EQ(1u, h.seekCompletes());
    ASSERT_EQ(2u, video->seeks().size());
    // The target goes from 1 000 000 straight to 3 000 000; the replaced 2 000 000 never reaches a
    // renderer.
    EXPECT_EQ(3000000, video->seeks()[1].timeUs);
    ASSERT_EQ(1u, audio->seeks().size());
    EXPECT_EQ(3000000, audio->seeks()[0].timeUs);
}

// --- Seeks with nothing to move.

TEST(SeekEngineTest, SeeksWithoutTheirPipelineCompleteAtOnce) {
    const struct Case {
        bool video, audio;
        int32_t type;
        bool moves;  // completes at a renderer's report rather than at once
    } cases[] = {
            {false, true, RAVLO_SEEK_VIDEO_FAST, false},
            {false, true, RAVLO_SEEK_NEXT_FRAME, false},
            {false, true, RAVLO_SEEK_EXACT, true},
            {true, false, RAVLO_SEEK_AUDIO_RESYNC, false},
            {true, false, RAVLO_SEEK_NEXT_FRAME, true},
            {false, false, RAVLO_SEEK_EXACT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "video " << c.video << " audio " << c.audio << " type " << c.type);
        SeekHarness h;
        sp<TapRenderer> video = c.video ? h.addVideo() : nullptr;
        sp<TapRenderer> audio = c.audio ? h.addAudio() : nullptr;
        for (const sp<TapRenderer>& r : {video, audio}) {
            if (r != nullptr) {
                // With the seeks held, a completion seen after settling cannot come from a
                // renderer's report, so the count below tells "completed at once" from "waiting
                // for a pipeline".
                r->holdSeeks();
            }
        }
        h.seek(1000000, true, static_cast<ravlo_seek_type>(c.type));
        h.settle();
        EXPECT_EQ(c.moves ? 0u : 1u, h.seekCompletes());
        // A frame step arms the audio's resync only when there is video to follow and audio to move.
        EXPECT_FALSE(h.state().audioSeekAtStart);
        if (c.moves) {
            // Just two cases move something: the exact seek with audio alone, and the frame step
            // with video alone. A new moving case has to fit this choice or extend it.
            const sp<TapRenderer>& moved = c.type == RAVLO_SEEK_EXACT ? audio : video;
            ASSERT_EQ(1u, moved->seeks().size());
            moved->completeSeek(1000000);
            ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
        }
        EXPECT_TRUE(h.idle());
    }
}

// Posts the request and returns without waiting for the engine to handle it. Callers have to
// settle or wait for a result before they check its effect.
void disableAudio(SeekHarness& h) {
    sp<AMessage> off = new AMessage(Ravlo::kWhatSetDisableAudio, h.mEngine);
    off->setInt32("disableAudio", 1);
    off->post();
}

TEST(SeekEngineTest, QueuedSeekWhoseAudioWentAwayCompletesOnce) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();
    sp<TapRenderer> audio = h.addAudio();
    video->holdSeeks();
    // The video is held, so this seek's audio half has not started when the audio is switched off,
    // and the second seek is still wholly in the queue. Both have an audio part that must be
    // dropped.
    h.seek(1000000, true, RAVLO_SEEK_EXACT);
    ASSERT_TRUE(eventually([&] { return video->seeks().size() == 1; }));
    h.seek(2000000, true, RAVLO_SEEK_EXACT);
    disableAudio(h);
    h.settle();
    EXPECT_EQ(0u, h.seekCompletes());  // the first seek's video is still on its way

    video->autoCompleteSeeks([](int64_t t, int32_t) { return t; });
    video->completeSeek(1000000);
    // One notification for each of the two seeks: dropping an audio part must neither lose its
    // seek's completion nor add a second one.
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 2));
    ASSERT_TRUE(h.idle());
    h.settle();
    EXPECT_EQ(2u, h.seekCompletes());
    EXPECT_EQ(2u, video->seeks().size());
    EXPECT_TRUE(audio->seeks().empty());
}

TEST(SeekEngineTest, SeekWaitingForAudioThatGoesAwayEnds) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();
    sp<TapRenderer> audio = h.addAudio();
    // Only the audio is held: the video half completes by itself and the seek then hangs on the
    // audio. The test never completes that audio seek, so switching the audio off is the one thing
    // that can end it.
    audio->holdSeeks();
    h.seek(1000000, true, RAVLO_SEEK_EXACT);
    ASSERT_TRUE(eventually([&] { return audio->seeks().size() == 1; }));
    h.seek(2000000, true, RAVLO_SEEK_VIDEO_FAST);
    h.settle();

    // Audio switched off while its half of the seek runs.
    disableAudio(h);
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 2));
    ASSERT_TRUE(h.idle());
    EXPECT_EQ(2u, video->seeks().size());
    // One block and one release over both seeks, so the audio's departure does not leave the video
    // held back.
    EXPECT_EQ((std::vector<int32_t>{1, 0}), video->values(Renderer::kWhatSetSyncBlock, "syncBlock"));
}

TEST(SeekEngineTest, StepPastTheLastFrameEndsAtTheEndOfStream) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();
    video->holdSeeks();  // a renderer at its end shows no further frame
    video->setLastRenderTime(3966666);
    h.seek(3966666, true, RAVLO_SEEK_NEXT_FRAME);
    ASSERT_TRUE(eventually([&] { return video->seeks().size() == 1; }));
    // Takes the place of a seek completion, which never comes for this step. The engine has to
    // count the end of stream as the end of the running seek, and the listener gets both the seek
    // completion and the playback completion.
    video->report(Renderer::kWhatEOS, [](const sp<AMessage>& m) { m->setInt32("finalResult", ERROR_END_OF_STREAM); });
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_PLAYBACK_COMPLETE, 1));
    ASSERT_TRUE(h.idle());

    video->autoCompleteSeeks([](int64_t t, int32_t) { return t; });
    // A seek back to the start shows that the queue runs on after the end of stream and no stale
    // action blocks it.
    h.seek(0, true, RAVLO_SEEK_EXACT);
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 2));
}

// --- Smart seeks.

TEST(SeekEngineTest, SmartSeekShortensSmallForwardMoves) {
    // Previous smart target 1 000 000 us, last frame shown at 1 200 000 us; sync samples every 500 ms.
    const struct Case {
        const char* what;
        // A target between these two has already been shown: with 1 000 000 and 1 200 000, a seek
        // to 1 150 000 moves nothing and the position stays at 1 200 000. A target of 950 000,
        // slightly before the previous one, is treated the same way.
        int64_t prevUs, lastUs;
        // Matters in the last case: after a smart seek the video already stands at 1 200 000, so
        // an exact seek to 1 100 000 leaves it there and sends the audio to 1 200 000, not to the
        // requested time.
        int32_t lastType;
        int32_t type;
        int64_t targetUs;
        int64_t videoSeekUs, audioSeekUs;  // kNone: not moved
        // For a target of 1 400 000 the sync sample before it is 1 000 000, not after the previous
        // target, so decoding goes on in place from 1 200 000. For 1 050 000 with a previous
        // target of 600 000, the sync sample at 1 000 000 lies between them and an exact seek is
        // used. The move to 1 600 000 is sought as an ordinary fast seek.
        int32_t videoFrame;
        int64_t reportedUs;  // the facade's position after the completion; kNone: not checked
    } cases[] = {
            {"reached already", 1000000, 1200000, 0, RAVLO_SEEK_VIDEO_FAST, 1150000, kNone, kNone, kNone, 1200000},
            {"back to the previous target", 1000000, 1200000, 0, RAVLO_SEEK_VIDEO_FAST, 950000, kNone, kNone, kNone,
             1200000},
            {"continues in place", 1000000, 1200000, 0, RAVLO_SEEK_VIDEO_FAST, 1400000, 1400000, kNone,
             RAVLO_FRAME_CONTINUE, kNone},
            {"sync sample after the previous target", 600000, 700000, 0, RAVLO_SEEK_VIDEO_FAST, 1050000, 1050000,
             kNone, RAVLO_FRAME_EXACT, kNone},
            {"too far", 1000000, 1200000, 0, RAVLO_SEEK_VIDEO_FAST, 1600000, 1600000, kNone, RAVLO_FRAME_CLOSEST_SYNC,
             kNone},
            {"exact after a smart seek moves only the audio", 1000000, 1200000, RAVLO_SEEK_SMART_VIDEO,
             RAVLO_SEEK_EXACT, 1100000, kNone, 1200000, kNone, kNone},
    };
    // Opened once and lent to each case's harness. The engine needs a real source here because the
    // choice between continuing and seeking depends on where the sync samples lie.
    FixtureTrack track = openTrack("av_baseline.mp4", "video/");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeekHarness h;
        sp<TapRenderer> video = h.addVideo();
        sp<TapRenderer> audio = h.addAudio();
        video->setLastRenderTime(c.lastUs);
        h.onEngine([&](const sp<Ravlo>& e) {
            RavloSeekTestPeer::addVideoSource(e, track.source);
            RavloSeekTestPeer::setSmartSeek(e, c.prevUs, static_cast<ravlo_seek_type>(c.lastType), 1);
        });
        h.seek(c.targetUs, true, static_cast<ravlo_seek_type>(c.type));
        ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
        ASSERT_TRUE(h.idle());
        h.settle();
        const std::vector<TapRenderer::Seek> v = video->seeks(), a = audio->seeks();
        EXPECT_EQ(c.videoSeekUs == kNone ? 0u : 1u, v.size());
        if (!v.empty()) {
            EXPECT_EQ(c.videoSeekUs, v[0].timeUs);
            EXPECT_EQ(c.videoFrame, v[0].frameType);
        }
        EXPECT_EQ(c.audioSeekUs == kNone ? 0u : 1u, a.size());
        if (!a.empty()) {
            EXPECT_EQ(c.audioSeekUs, a[0].timeUs);
        }
        // Filled in for the two cases where nothing moves: the completion must then report the
        // frame on screen, 1200 ms, and not the requested target.
        if (c.reportedUs != kNone) {
            int msec = -1;
            h.mWrapper->getCurrentPosition(&msec);
            EXPECT_EQ(c.reportedUs / 1000, msec);
        }
    }
}

TEST(SeekEngineTest, SmartSeekNeedsARecordingThatAllowsItAndAVideoPipeline) {
    // An audio record type with a long sync interval is not eligible; nor is an audio-only file.
    for (bool withVideo : {true, false}) {
        SCOPED_TRACE(withVideo);
        SeekHarness h;
        sp<TapRenderer> video = withVideo ? h.addVideo() : nullptr;
        sp<TapRenderer> audio = h.addAudio();
        if (withVideo) {
            video->setLastRenderTime(1200000);
        }
        h.onEngine([&](const sp<Ravlo>& e) {
            if (withVideo) {
                RavloSeekTestPeer::setRecording(e, 4, 0, 2000000);
            }
            RavloSeekTestPeer::setSmartSeek(e, 1000000, RAVLO_SEEK_SMART_VIDEO, 1);
        });
        // The same request as the last smart case above. There the audio went to 1 200 000 and the
        // video stayed; here the shortcut is refused, so the audio goes to the requested 1 100 000
        // and the video, if there is one, moves too.
        h.seek(1100000, true, RAVLO_SEEK_EXACT);
        ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
        ASSERT_TRUE(h.idle());
        ASSERT_EQ(1u, audio->seeks().size());
        EXPECT_EQ(1100000, audio->seeks()[0].timeUs);
        if (withVideo) {
            EXPECT_EQ(1u, video->seeks().size());
        }
    }

    const struct {
        int32_t audioRecordType, recordingMode;
        // The limit is inclusive: with record type 4, 1 100 000 is accepted and 1 100 001 is not,
        // and neither is -1. With record type 0 the value does not decide: it is -1 in those rows
        // and the recording mode makes the difference.
        int64_t avgSyncUs;
        bool eligible;
    } rules[] = {{0, 0, -1, true},       {0, 7, -1, true},     {0, 9, -1, true},        {0, 1, -1, false},
                 {0, 10, -1, false},     {0, -1, -1, false},   {4, 0, 1100000, true},   {4, 0, 1100001, false},
                 {4, 0, -1, false}};
    SeekHarness h;
    for (const auto& r : rules) {
        h.onEngine([&](const sp<Ravlo>& e) {
            RavloSeekTestPeer::setRecording(e, r.audioRecordType, r.recordingMode, r.avgSyncUs);
            EXPECT_EQ(r.eligible, RavloSeekTestPeer::isSmartSeekSupported(e))
                    << r.audioRecordType << " " << r.recordingMode << " " << r.avgSyncUs;
            // Playing backward rules a smart seek out even for a recording that is otherwise
            // eligible. The direction is put back afterwards because all the rules share one
            // harness.
            RavloSeekTestPeer::setDirection(e, RAVLO_PLAYBACK_DIRECTION_BACKWARD);
            EXPECT_FALSE(RavloSeekTestPeer::isSmartSeekSupported(e));
            RavloSeekTestPeer::setDirection(e, RAVLO_PLAYBACK_DIRECTION_FORWARD);
        });
    }
}

TEST(SeekEngineTest, SyncFrameQueryAsksTheVideoSource) {
    SeekHarness h;
    int64_t sync = -1;
    h.onEngine([&](const sp<Ravlo>& e) {
        // Without a video source there is nothing to ask, so the query reports an error instead of
        // a made-up time.
        EXPECT_EQ(INVALID_OPERATION, RavloSeekTestPeer::getSyncFrameTime(e, 1200000, &sync, 0));
    });
    FixtureTrack track = openTrack("av_baseline.mp4", "video/");
    // Sync samples lie 500 000 us apart. Mode 0 takes the one before (1 400 000 gives 1 000 000),
    // mode 1 the one after (1 100 000 gives 1 500 000), mode 2 the nearer: 1 200 000 is 200 000
    // from 1 000 000 and 300 000 from 1 500 000, so it goes back, while 1 300 000 goes on.
    const struct {
        int mode;
        int64_t timeUs, syncUs;
    } cases[] = {{0, 1400000, 1000000}, {1, 1100000, 1500000}, {2, 1200000, 1000000}, {2, 1300000, 1500000}};
    h.onEngine([&](const sp<Ravlo>& e) { RavloSeekTestPeer::addVideoSource(e, track.source); });
    for (const auto& c : cases) {
        h.onEngine([&](const sp<Ravlo>& e) {
            // Starts at a time no case expects, so an OK that leaves the output untouched still
            // fails.
            int64_t s = -1;
            EXPECT_EQ(OK, RavloSeekTestPeer::getSyncFrameTime(e, c.timeUs, &s, c.mode));
            EXPECT_EQ(c.syncUs, s) << c.mode << " " << c.timeUs;
        });
    }
}

// --- Direction.

TEST(SeekEngineTest, FastSeekWhilePlayingBackwardTurnsTheVideoForwardUntilTheNextExactSeek) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();
    sp<TapRenderer> audio = h.addAudio();
    h.onEngine([](const sp<Ravlo>& e) { RavloSeekTestPeer::setDirection(e, RAVLO_PLAYBACK_DIRECTION_BACKWARD); });

    h.seek(2000000, true, RAVLO_SEEK_VIDEO_FAST);
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
    // The flag remembers that the forward direction is borrowed; the exact seek below relies on it
    // to turn the video back and then clears it.
    EXPECT_TRUE(h.state().temporaryForward);
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_FORWARD, h.state().direction);
    h.seek(1500000, true, RAVLO_SEEK_EXACT);
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 2));
    ASSERT_TRUE(h.idle());
    EXPECT_FALSE(h.state().temporaryForward);
    EXPECT_EQ(RAVLO_PLAYBACK_DIRECTION_BACKWARD, h.state().direction);

    // Each turn reaches the renderer before the seek that needs it.
    std::vector<uint32_t> order;
    // Keeps the mode changes and the seeks and drops the other messages, such as sync blocks,
    // whose place in the sequence is not under test.
    for (uint32_t code : video->codes()) {
        if (code == Renderer::kWhatSetRendererMode || code == Renderer::kWhatSeek) {
            order.push_back(code);
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{Renderer::kWhatSetRendererMode, Renderer::kWhatSeek,
                                     Renderer::kWhatSetRendererMode, Renderer::kWhatSeek}),
              order);
    EXPECT_EQ((std::vector<int32_t>{RAVLO_MODE_FORWARD, RAVLO_MODE_BACKWARD}),
              video->values(Renderer::kWhatSetRendererMode, "mode"));
}

// --- Frame steps and the audio at the next start.

TEST(SeekEngineTest, FrameStepMovesOnlyVideoAndTheNextStartResyncsTheAudio) {
    for (int32_t type : {RAVLO_SEEK_NEXT_FRAME, RAVLO_SEEK_PREVIOUS_FRAME}) {
        // The audio must resync to the last frame shown, 2 000 000, and not to the 1 966 666 the
        // step asked for. A value of -1 stands for a renderer that has no last render time.
        for (int64_t lastUs : {int64_t{2000000}, int64_t{-1}}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " last " << lastUs);
            SeekHarness h;
            sp<TapRenderer> video = h.addVideo();
            sp<TapRenderer> audio = h.addAudio();
            video->setLastRenderTime(lastUs);
            h.seek(1966666, true, static_cast<ravlo_seek_type>(type));
            ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
            ASSERT_TRUE(h.idle());
            EXPECT_TRUE(audio->seeks().empty());
            EXPECT_TRUE(h.state().audioSeekAtStart);

            // Opened after the step has finished, so a message found below was logged by the
            // start.
            ScopedLogCapture logs;
            ASSERT_EQ(OK, h.mWrapper->start());
            ASSERT_TRUE(eventually([&] { return audio->count(Renderer::kWhatStart) == 1; }));
            ASSERT_TRUE(h.idle());
            h.settle();
            if (lastUs < 0) {
                EXPECT_TRUE(audio->seeks().empty());
                EXPECT_TRUE(logs.contains("no last render time"));
            } else {
                ASSERT_EQ(1u, audio->seeks().size());
                EXPECT_EQ(lastUs, audio->seeks()[0].timeUs);
                EXPECT_EQ(RAVLO_FRAME_EXACT, audio->seeks()[0].frameType);
            }
            // Cleared in both branches: even when no render time is known the request is used up
            // and does not linger until a later start.
            EXPECT_FALSE(h.state().audioSeekAtStart);
            EXPECT_EQ(1u, h.seekCompletes());  // the resync reports nothing
        }
    }
}

TEST(SeekEngineTest, StartDuringAStepResyncsTheAudioAfterIt) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();
    sp<TapRenderer> audio = h.addAudio();
    video->holdSeeks();
    video->setLastRenderTime(1000000);
    h.seek(1000000, true, RAVLO_SEEK_NEXT_FRAME);
    ASSERT_TRUE(eventually([&] { return video->seeks().size() == 1; }));
    // The start is not held up by the running step: the audio starts at once, while its resync has
    // to wait until the step has shown its frame.
    ASSERT_EQ(OK, h.mWrapper->start());
    ASSERT_TRUE(eventually([&] { return audio->count(Renderer::kWhatStart) == 1; }));
    h.settle();
    EXPECT_TRUE(audio->seeks().empty());

    video->completeSeek(1033333);
    ASSERT_TRUE(eventually([&] { return audio->seeks().size() == 1; }));
    ASSERT_TRUE(h.idle());
    EXPECT_EQ(1u, h.seekCompletes());
}

// --- Surface change while playing.

TEST(SeekEngineTest, NewSurfaceWhilePlayingReshowsThePositionReached) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();
    sp<TapRenderer> audio = h.addAudio();
    video->setLastRenderTime(1500000);
    // The video lands at 1 000 000 whatever it is asked for. This separates the two targets: the
    // video is sent to the last render time, 1 500 000, and the audio to where the video arrived.
    video->autoCompleteSeeks([](int64_t, int32_t) { return 1000000; });  // the sync sample before

    ASSERT_EQ(OK, h.mWrapper->setVideoSurfaceTexture(newProducer(), 0));
    ASSERT_TRUE(eventually([&] { return audio->seeks().size() == 1; }));
    EXPECT_EQ(1u, video->count(Renderer::kWhatSetVideoSurface));
    ASSERT_TRUE(h.idle());
    h.settle();
    ASSERT_EQ(1u, video->seeks().size());
    EXPECT_EQ(1500000, video->seeks()[0].timeUs);
    EXPECT_EQ(RAVLO_FRAME_CLOSEST_SYNC, video->seeks()[0].frameType);
    EXPECT_EQ(1000000, audio->seeks()[0].timeUs);
    // The engine made this seek itself to fill the new surface, so the application, which asked
    // for none, must not see a completion.
    EXPECT_EQ(0u, h.seekCompletes());
    sp<Surface> surface;
    // The lambda writes to a local that is read right after, which relies on onEngine returning
    // only once the lambda has run.
    h.onEngine([&](const sp<Ravlo>& e) { surface = RavloTestPeer::surface(e); });
    ASSERT_NE(nullptr, surface.get());
    // No scaling mode was requested in this test, so this is the mode a new surface gets by
    // default.
    EXPECT_EQ(NATIVE_WINDOW_SCALING_MODE_SCALE_TO_WINDOW, surface->getScalingMode());

    // A null surface: handed on, nothing sought.
    ASSERT_EQ(OK, h.mWrapper->setVideoSurfaceTexture(nullptr, 0));
    ASSERT_TRUE(eventually([&] { return video->count(Renderer::kWhatSetVideoSurface) == 2; }));
    ASSERT_TRUE(h.idle());
    h.settle();
    EXPECT_EQ(1u, video->seeks().size());
}

TEST(SeekEngineTest, SurfaceChangeSeeksOnlyExistingPipelinesAndAFailedOneDropsOnlyItsOwn) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();  // no audio
    video->setLastRenderTime(1500000);
    // The renderer will refuse the next surface. The re-show seek that depends on it must then be
    // dropped, without harm to seeks requested later.
    video->setSurfaceAnswer(-22);
    ASSERT_EQ(OK, h.mWrapper->setVideoSurfaceTexture(newProducer(), 0));
    ASSERT_TRUE(eventually([&] { return video->count(Renderer::kWhatSetVideoSurface) == 1; }));
    h.settle();  // the refusal has reached the engine
    EXPECT_EQ(0u, h.state().actions);
    ASSERT_EQ(OK, h.mWrapper->seekTo(3000, RAVLO_SEEK_EXACT));
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
    ASSERT_TRUE(h.idle());
    h.settle();
    // A single seek, to the 3000 ms requested: had the re-show seek survived the refusal, one to 1
    // 500 000 would come before it.
    ASSERT_EQ(1u, video->seeks().size());
    EXPECT_EQ(3000000, video->seeks()[0].timeUs);

    // Accepted: the re-show seek runs, video alone.
    video->setSurfaceAnswer(0);
    ASSERT_EQ(OK, h.mWrapper->setVideoSurfaceTexture(newProducer(), 0));
    ASSERT_TRUE(eventually([&] { return video->seeks().size() == 2; }));
    ASSERT_TRUE(h.idle());
    EXPECT_EQ(1500000, video->seeks()[1].timeUs);
}

// Without a video pipeline no renderer reports the surface set: the engine runs its queue on by itself,
// so the audio's re-show seek runs at once, not only when the next request comes.
TEST(SeekEngineTest, SurfaceChangeWithoutVideoRunsTheQueueOn) {
    SeekHarness h;
    sp<TapRenderer> audio = h.addAudio();
    audio->autoCompleteSeeks([](int64_t timeUs, int32_t) { return timeUs; });
    ASSERT_EQ(OK, h.mWrapper->setVideoSurfaceTexture(newProducer(), 0));
    ASSERT_TRUE(eventually([&] { return audio->seeks().size() == 1; }));
    ASSERT_TRUE(h.idle());
    EXPECT_EQ(0u, h.state().actions);
    ASSERT_EQ(OK, h.mWrapper->seekTo(2000, RAVLO_SEEK_EXACT));
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SEEK_COMPLETE, 1));
    ASSERT_TRUE(h.idle());
    h.settle();
    // The first is the re-show seek and the second the application's own, so neither was lost and
    // neither ran twice.
    ASSERT_EQ(2u, audio->seeks().size());
    EXPECT_EQ(2000000, audio->seeks()[1].timeUs);
    EXPECT_EQ(0u, h.state().actions);
}

// --- Scaling mode, size, capture, zoom.

TEST(SeekEngineTest, ScalingModeIsStoredAndAppliedToEverySurface) {
    SeekHarness h;
    sp<TapRenderer> video = h.addVideo();
    // Set before there is a surface: the mode has to be remembered by the engine and applied when
    // one arrives.
    EXPECT_EQ(OK, h.mEngine->setVideoScalingMode(NATIVE_WINDOW_SCALING_MODE_SCALE_CROP));
    EXPECT_EQ(NATIVE_WINDOW_SCALING_MODE_SCALE_CROP, h.state().scalingMode);
    ASSERT_EQ(OK, h.mWrapper->setVideoSurfaceTexture(newProducer(), 0));
    sp<Surface> surface;
    h.onEngine([&](const sp<Ravlo>& e) { surface = RavloTestPeer::surface(e); });
    ASSERT_NE(nullptr, surface.get());
    EXPECT_EQ(NATIVE_WINDOW_SCALING_MODE_SCALE_CROP, surface->getScalingMode());

    EXPECT_EQ(OK, h.mWrapper->setVideoScalingMode(NATIVE_WINDOW_SCALING_MODE_NO_SCALE_CROP));
    EXPECT_EQ(NATIVE_WINDOW_SCALING_MODE_NO_SCALE_CROP, surface->getScalingMode());
    ScopedLogCapture logs;
    // Rejected by the surface. The caller gets the negative error code while the log shows the
    // positive number, and the mode set before stays in force.
    EXPECT_EQ(-EINVAL, h.mWrapper->setVideoScalingMode(99));
    EXPECT_TRUE(logs.contains("Failed to set scaling mode (22): Invalid argument"));
    EXPECT_EQ(NATIVE_WINDOW_SCALING_MODE_NO_SCALE_CROP, surface->getScalingMode());
}

TEST(SeekEngineTest, VideoSizeHonoursPixelAspectAndRotation) {
    // Means that the key is left out of the format. It cannot be 0 or -1, because zero and
    // negative ratios are cases of their own.
    const int32_t kAbsent = -12345;
    const struct Case {
        int32_t width, height, sarWidth, sarHeight, rotation;
        // The width is scaled by the ratio first, 1920 * 4 / 3 = 2560, and then 90 or 270 degrees
        // swap the sides, giving 1080x2560; 180 does not. Swapping first would stretch the wrong
        // side. A negative result or a zero denominator gives width 0, and a product beyond the
        // range, such as 2^30 * 2^30, gives INT32_MAX.
        int32_t reportedWidth, reportedHeight;
    } cases[] = {
            {1920, 1080, kAbsent, kAbsent, 90, 1080, 1920},
            {1920, 1080, 4, 3, 90, 1080, 2560},  // scaled before the swap
            {1920, 1080, 4, 3, 270, 1080, 2560},
            {1920, 1080, 4, 3, 180, 2560, 1080},
            {320, 240, 3, 4, kAbsent, 240, 240},
            {320, 240, 4, kAbsent, kAbsent, 320, 240},  // half a ratio is none
            {320, 240, 4, 0, kAbsent, 0, 240},
            {1 << 30, 240, 1 << 30, 1, kAbsent, INT32_MAX, 240},  // clamped, never wrapped
            {320, 240, -4, 3, kAbsent, 0, 240},
            {320, 240, INT32_MIN, -1, kAbsent, INT32_MAX, 240},
    };
    SeekHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " sar " << c.sarWidth << ":" << c.sarHeight
                                        << " rot " << c.rotation);
        sp<AMessage> format = new AMessage;
        format->setInt32("width", c.width);
        format->setInt32("height", c.height);
        if (c.sarWidth != kAbsent) format->setInt32("sar-width", c.sarWidth);
        if (c.sarHeight != kAbsent) format->setInt32("sar-height", c.sarHeight);
        if (c.rotation != kAbsent) format->setInt32("rotation-degrees", c.rotation);
        // One harness serves all the cases, so old events are removed first; otherwise the wait
        // would be satisfied by the size of the case before.
        h.mListener->clear();
        h.onEngine([&](const sp<Ravlo>& e) { RavloSeekTestPeer::updateVideoSize(e, format, nullptr); });
        ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SET_VIDEO_SIZE, 1));
        const RecordingListener::Event ev = h.mListener->events().back();
        EXPECT_EQ(c.reportedWidth, ev.ext1);
        EXPECT_EQ(c.reportedHeight, ev.ext2);
    }

    // An output format's inclusive crop gives the size; the track's ratio and rotation still apply.
    sp<AMessage> input = new AMessage;
    input->setInt32("width", 320);
    input->setInt32("height", 240);
    input->setInt32("rotation-degrees", 90);
    sp<AMessage> output = new AMessage;
    output->setInt32("width", 320);
    output->setInt32("height", 240);
    // Both edges are part of the picture: 319 - 0 + 1 = 320 wide and 179 - 0 + 1 = 180 high. The
    // 90 degrees from the input format then swap them to 180x320.
    output->setRect("crop", 0, 0, 319, 179);
    h.mListener->clear();
    h.onEngine([&](const sp<Ravlo>& e) { RavloSeekTestPeer::updateVideoSize(e, input, output); });
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SET_VIDEO_SIZE, 1));
    EXPECT_EQ(180, h.mListener->events().back().ext1);
    EXPECT_EQ(320, h.mListener->events().back().ext2);

    ScopedLogCapture logs;
    h.mListener->clear();
    // With no format at all the listener is still told a size, 0x0, and a warning is logged.
    h.onEngine([&](const sp<Ravlo>& e) { RavloSeekTestPeer::updateVideoSize(e, nullptr, nullptr); });
    ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SET_VIDEO_SIZE, 1));
    EXPECT_EQ(0, h.mListener->events().back().ext1);
    EXPECT_EQ(0, h.mListener->events().back().ext2);
    EXPECT_TRUE(logs.contains("Unknown video size, reporting 0x0!"));
}

TEST(SeekEngineTest, VideoInitialisationReportsTheRecordingsDisplaySize) {
    const struct {
        const char* file;
        int32_t width, height;
    } cases[] = {{"av_baseline.mp4", 320, 240}, {"av_rotated90.mp4", 240, 320}, {"av_pasp.mp4", 426, 240}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        SeekHarness h;
        sp<TapRenderer> video = h.addVideo();
        FixtureTrack track = openTrack(c.file, "video/");
        // Plays the renderer's report that initialisation succeeded. The engine takes the track
        // format from it and must tell the listener the size without a further request, with ratio
        // and rotation already applied.
        video->report(Renderer::kWhatInitCompleted, [&](const sp<AMessage>& m) {
            m->setInt32("err", OK);
            m->setMessage("input-format", track.format);
        });
        ASSERT_TRUE(h.mListener->waitForCount(MEDIA_SET_VIDEO_SIZE, 1));
        EXPECT_EQ(c.width, h.mListener->events().back().ext1);
        EXPECT_EQ(c.height, h.mListener->events().back().ext2);
    }
}

TEST(SeekEngineTest, CaptureAsksTheVideoRendererAndZoomReachesIt) {
    SeekHarness h;
    // Without video: no frame.
    EXPECT_EQ(nullptr, h.mWrapper->getCurrentFrame(0));

    sp<TapRenderer> video = h.addVideo();
    // Two by two pixels of four bytes make the 16 bytes compared below. The counting fill gives
    // each byte its own value, so shifted or swapped data would not match.
    sp<MediaCodecBuffer> rgba = new MediaCodecBuffer(nullptr, new ABuffer(2 * 2 * 4));
    for (size_t i = 0; i < rgba->size(); ++i) {
        rgba->data()[i] = static_cast<uint8_t>(i);
    }
    rgba->meta()->setInt32("cropWidth", 2);
    rgba->meta()->setInt32("cropheight", 2);
    rgba->meta()->setInt32("rotation", 0);
    sp<AMessage> capture = new AMessage;
    capture->setInt32("err", OK);
    capture->setObject("buffer", rgba);
    video->setCapture(capture);
    // The caller owns the returned frame, so it goes into a unique_ptr.
    std::unique_ptr<VideoFrame> frame(h.mWrapper->getCurrentFrame(0));
    ASSERT_NE(nullptr, frame.get());
    EXPECT_EQ(2u, frame->mWidth);
    EXPECT_EQ(0, memcmp(rgba->data(), frame->mData, 16));

    EXPECT_EQ(OK, h.mWrapper->setVideoCrop(0, 10, 20, 300, 200));
    // A negative start is refused before it reaches the renderer, which is why a single zoom is
    // recorded below.
    EXPECT_EQ(INVALID_OPERATION, h.mWrapper->setVideoCrop(0, -1, 20, 300, 200));
    h.settle();
    // The renderer receives the values in another order than the facade: 10, 20, 300, 200 arrives
    // as 10, 300, 20, 200, with the two horizontal edges first.
    EXPECT_EQ((std::vector<std::vector<int>>{{10, 300, 20, 200}}), video->zooms());
}

}  // namespace
