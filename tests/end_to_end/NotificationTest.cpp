// What the engine makes of its renderers' notifications (messages 16 and 17), as the listener hears it:
// initialisation, ends of stream and of range, errors, the first frame, seek completions, offload
// tear-downs, stale and unknown renderers; and the requests that reach the renderers.
// The records hold renderers that only record what the engine asks of them.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <log/log_capture.h>

#include "end_to_end/EndToEndSupport.h"
#include "end_to_end/FakeRenderer.h"
#include "facade/FacadeTestSupport.h"

using namespace android;
using namespace android::e2e;

namespace {

constexpr int kAudio = Ravlo::kWhatAudioNotify;
constexpr int kVideo = Ravlo::kWhatVideoNotify;
// 1 can mark "absent" because the results the notes carry are 0 or negative. OK itself is 0, so 0
// could not serve.
constexpr int32_t kNone = 1;  // no "finalResult" / "err" entry

// One message from a renderer to the engine. A note without a result makes send() leave the entry
// out altogether, which is not the same input as a result of 0.
struct Note {
    int side;  // kAudio or kVideo
    int32_t rendererId;
    uint32_t what;
    int32_t result = kNone;  // "err" of 'intC', "finalResult" of 'rEos' and 'rErr'
};

using Heard = std::tuple<int, int, int>;  // msg, ext1, ext2

// gtest calls SetUp() before the test body and TearDown() after it. The table tests also call both
// by hand between rows, so neither may rely on running once.
class NotificationTest : public ::testing::Test {
protected:
    // Builds a fresh wrapper and takes the engine and its looper out of it. The listener is set
    // here, before prepare(), so it hears events from the first one on.
    void SetUp() override {
        mWrapper = new RavloWrapper;
        mEngine = RavloWrapperTestPeer::engine(mWrapper);
        mRunner = LooperRunner::on(RavloWrapperTestPeer::looper(mWrapper));
        mEvents = new EventLog;
        mWrapper->setListener(mEvents);
        // settle() waits on each renderer that is not null, so those of an earlier row must be
        // forgotten before a row that builds just one side.
        mVideo = mAudio = nullptr;
    }
    void TearDown() override {
        // prepare() clears the hook itself, but an ASSERT that returns from it early skips that
        // step.
        RavloTestPeer::setMessageHook(mEngine, nullptr);
        mWrapper->reset();
        mWrapper.clear();
    }

    // The facade initialising av_baseline, the engine with a video record (id 0) and an audio one (id 0)
    // as the assembly leaves them.
    void prepare(bool video = true, bool audio = true) {
        // The hook answers true for kWhatInit, which keeps that message from the engine. init()
        // therefore just hands over the descriptor, and the test calls openFile() itself, without
        // the preparation that would otherwise follow.
        RavloTestPeer::setMessageHook(mEngine, [](const sp<AMessage>& msg) { return msg->what() == Ravlo::kWhatInit; });
        mRecording = Recording::file(sharedFixture("av_baseline.mp4"));
        ASSERT_EQ(OK, mWrapper->init(mRecording->fd(), 0, mRecording->length()));
        // Opening, monitor and records are set up in one closure on the engine's looper, so no
        // other engine message is handled in between.
        mRunner->run([&] {
            ASSERT_EQ(OK, RavloTestPeer::openFile(mEngine));
            // The monitor is in place before any notification is sent, because the engine fills it
            // when preparation completes.
            mMonitor = new MediaMonitor;
            RavloTestPeer::setMonitor(mEngine, mMonitor);
            if (video) {
                mVideo = addRenderer(Ravlo::RendererInfo::kVideo, "VideoRenderer");
            }
            if (audio) {
                mAudio = addRenderer(Ravlo::RendererInfo::kAudio, "AudioRenderer");
            }
        });
        RavloTestPeer::setMessageHook(mEngine, nullptr);
    }

    // On the engine's looper: a record with a recording renderer registered on a looper of its own.
    sp<FakeRenderer> addRenderer(int32_t kind, const char* looperName, int32_t rendererId = 0) {
        // A thread of its own for each renderer means that the engine's requests arrive later than
        // the engine's handling of a notification, hence the renderer barriers in settle().
        sp<ALooper> looper = new ALooper;
        looper->setName(looperName);
        looper->start();
        sp<FakeRenderer> renderer = new FakeRenderer;
        // Registration comes before the record is added: a message posted to a handler without a
        // looper is dropped.
        looper->registerHandler(renderer);
        RavloTestPeer::addRecord(mEngine, kind, looper, renderer, rendererId);
        return renderer;
    }

    // Posts one notification in the form the renderers use and returns when its effects have
    // arrived. For example {kVideo, 0, rEos, -5} becomes a kVideo message with "r-id" 0, the EOS
    // code in "what" and "finalResult" -5.
    void send(const Note& n) {
        sp<AMessage> msg = new AMessage(n.side, mEngine);
        msg->setInt32("r-id", n.rendererId);
        msg->setInt32("what", n.what);
        if (n.result != kNone) {
            // An 'intC' carries its status under "err", the other codes under "finalResult". The
            // wrong name would look to the engine like a missing entry.
            msg->setInt32(n.what == Renderer::kWhatInitCompleted ? "err" : "finalResult", n.result);
        }
        msg->post();
        settle();
    }

    // Everything the engine did has reached the renderers.
    void settle() {
        // The engine goes first, because handling the notification is what posts requests to the
        // renderers. With the renderers first, their barriers could pass before those requests
        // were queued.
        mRunner->barrier();
        for (const sp<FakeRenderer>& r : {mVideo, mAudio}) {
            if (r != nullptr) {
                r->barrier();
            }
        }
    }

    // What the listener heard, but the video size that every video 'intC' reports.
    std::vector<Heard> heard() {
        std::vector<Heard> out;
        for (const EventLog::Event& e : mEvents->events()) {
            if (e.msg != MEDIA_SET_VIDEO_SIZE) {
                out.emplace_back(e.msg, e.ext1, e.ext2);
            }
        }
        return out;
    }

    sp<RavloWrapper> mWrapper;
    sp<Ravlo> mEngine;
    sp<LooperRunner> mRunner;
    sp<EventLog> mEvents;
    // Replaced by the next prepare(), which comes after TearDown() has reset the wrapper, so the
    // descriptor outlives the engine that was given it.
    std::unique_ptr<Recording> mRecording;
    sp<MediaMonitor> mMonitor;
    // Null for a side that prepare() was told to leave out. Offload renderers added by a test
    // itself are not kept here, so settle() does not wait for them.
    sp<FakeRenderer> mVideo, mAudio;
};

// The renderer's messages of one code, after the renderer's looper handled what was posted.
std::vector<sp<AMessage>> received(const sp<FakeRenderer>& r, uint32_t what) {
    // The renderer's own order is kept, so element i is the i-th request of this code since the
    // last clear().
    std::vector<sp<AMessage>> out;
    for (const sp<AMessage>& m : r->messages()) {
        if (m->what() == what) {
            out.push_back(m);
        }
    }
    return out;
}

const uint32_t intC = Renderer::kWhatInitCompleted, rEos = Renderer::kWhatEOS, rErr = Renderer::kWhatError,
               rmes = Renderer::kWhatPlaybackRangeEOS, vrdS = Renderer::kWhatVideoRenderingStarted;
const Heard kPrepared{MEDIA_PREPARED, 0, 0};
// The direction is part of the comparison: a completion reported with another direction in ext1
// does not match.
const Heard kComplete{MEDIA_PLAYBACK_COMPLETE, RAVLO_PLAYBACK_DIRECTION_FORWARD, 0};

// Each row sends its notes in order to a fresh engine and compares the complete list of events, so
// an extra event fails as surely as a missing one. In "video ends first" the second 'intC' yields
// kPrepared, the video's end yields nothing, and the audio's end yields kComplete.
TEST_F(NotificationTest, TheListenerHearsWhatTheRenderersReport) {
    struct Case {
        const char* name;
        // The first two choose which records exist, and thereby how many inits and ends the engine
        // has to wait for. The third adds a background music item, after which the video's end
        // completes playback although audio has not ended.
        bool video, audio, music;
        // The last row mixes ids and codes: the end from audio id 1 must not be counted, so when
        // video 0 ends, audio 0 is still outstanding and no completion may be heard. Had the stale
        // end counted, kComplete would follow kPrepared.
        std::vector<Note> notes;
        std::vector<Heard> want;
    } cases[] = {
            {"prepared at the second init, video first", true, true, false,
             {{kVideo, 0, intC, OK}, {kAudio, 0, intC, OK}},
             {kPrepared}},
            {"prepared at the second init, audio first", true, true, false,
             {{kAudio, 0, intC, OK}, {kVideo, 0, intC, OK}},
             {kPrepared}},
            {"a failed init fails the preparation", true, true, false,
             {{kAudio, 0, intC, OK}, {kVideo, 0, intC, -5}},
             {{MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, -5}}},
            {"video ends first, audio's end completes", true, true, false,
             {{kVideo, 0, intC, OK}, {kAudio, 0, intC, OK}, {kVideo, 0, rEos, ERROR_END_OF_STREAM},
              {kAudio, 0, rEos, ERROR_END_OF_STREAM}},
             {kPrepared, kComplete}},
            {"audio ends first, video's end completes", true, true, false,
             {{kVideo, 0, intC, OK}, {kAudio, 0, intC, OK}, {kAudio, 0, rEos, ERROR_END_OF_STREAM},
              {kVideo, 0, rEos, ERROR_END_OF_STREAM}},
             {kPrepared, kComplete}},
            {"with background music video alone ends playback", true, true, true,
             {{kVideo, 0, intC, OK}, {kAudio, 0, intC, OK}, {kVideo, 0, rEos, ERROR_END_OF_STREAM}},
             {kPrepared, kComplete}},
            {"audio only", false, true, false,
             {{kAudio, 0, intC, OK}, {kAudio, 0, rEos, ERROR_END_OF_STREAM}},
             {kPrepared, kComplete}},
            {"an end with an error is reported and still counted", true, false, false,
             {{kVideo, 0, intC, OK}, {kVideo, 0, rEos, -5}},
             {kPrepared, {MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, -5}, kComplete}},
            {"an error without its result", true, true, false,
             {{kVideo, 0, intC, OK}, {kAudio, 0, intC, OK}, {kAudio, 0, rErr}},
             {kPrepared, {MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, UNKNOWN_ERROR}}},
            {"an error with result 0", true, false, false,
             {{kVideo, 0, intC, OK}, {kVideo, 0, rErr, OK}},
             {kPrepared, {MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, UNKNOWN_ERROR}}},
            {"the end of the range, both sides", true, true, false,
             {{kVideo, 0, intC, OK}, {kAudio, 0, intC, OK}, {kAudio, 0, rmes}, {kVideo, 0, rmes}},
             {kPrepared, kComplete}},
            {"the first frame", true, true, false,
             {{kVideo, 0, intC, OK}, {kAudio, 0, intC, OK}, {kVideo, 0, vrdS}},
             {kPrepared, {MEDIA_INFO, MEDIA_INFO_RENDERING_START, 0}}},
            {"renderers the engine does not hold are not heard", true, true, false,
             {{kVideo, 0, intC, OK}, {kAudio, 0, intC, OK}, {kAudio, 1, rEos, ERROR_END_OF_STREAM},
              {kVideo, 3, rErr, -7}, {kVideo, 0, rEos, ERROR_END_OF_STREAM}, {kAudio, 0, 'what'}},
             {kPrepared}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already run SetUp() for the first row, so each row starts by taking down what
        // is there.
        TearDown();
        SetUp();
        prepare(c.video, c.audio);
        if (c.music) {
            // Added before the notes, since the engine must know of the item when the video's end
            // arrives.
            mRunner->run([&] { RavloTestPeer::addBGMItem(mEngine); });
        }
        for (const Note& n : c.notes) {
            send(n);
        }
        EXPECT_EQ(c.want, heard());
    }
}

// The prepared event must come with the second init and not the first, carry the track list, and
// coincide with the monitor receiving its media information.
TEST_F(NotificationTest, PreparationCarriesTheTrackParcelAndTellsTheMonitor) {
    prepare();
    sp<MediaMonitor> monitor = mMonitor;
    send({kVideo, 0, intC, OK});
    // One of two renderers has initialised: neither the listener nor the monitor may have been
    // told anything yet.
    EXPECT_EQ(0u, mEvents->count(MEDIA_PREPARED));
    EXPECT_EQ(nullptr, monitor->getMediaInfo());
    send({kAudio, 0, intC, OK});
    EventLog::Event prepared;
    ASSERT_TRUE(mEvents->waitFor(MEDIA_PREPARED, &prepared));
    ASSERT_NE(nullptr, prepared.parcel);
    ParcelReader r(*prepared.parcel);
    // The three integers before the MIME type are the track count (2), the 2 that opens each
    // track's entry, and the type of the first track (1, video).
    EXPECT_EQ(2, r.i32());
    EXPECT_EQ(2, r.i32());
    EXPECT_EQ(1, r.i32());
    EXPECT_EQ("video/avc", r.str());
    EXPECT_NE(nullptr, monitor->getMediaInfo());
    EXPECT_EQ(RAVLO_STATE_PREPARED, RavloWrapperTestPeer::state(mWrapper));

    // Only a renderer built later can fail now: an error, no second preparation.
    send({kAudio, 0, intC, -19});
    EXPECT_EQ((std::vector<Heard>{kPrepared, {MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, -19}}), heard());
}

// A first-frame message with id 9 matches no record, so it leaves a log line and no MEDIA_INFO
// reaches the listener.
TEST_F(NotificationTest, UnmatchedVideoRendererIsLogged) {
    prepare();
    send({kVideo, 0, intC, OK});
    send({kAudio, 0, intC, OK});
    // Capture begins after both inits, so the line looked for comes from the message with id 9.
    ScopedLogCapture logs;
    send({kVideo, 9, vrdS});
    EXPECT_TRUE(logs.contains("[VRNotify] renderer_id is not matched"));
    EXPECT_EQ(0u, mEvents->count(MEDIA_INFO));
}

// --- Seek completions.

TEST_F(NotificationTest, ExactSeekGoesOnAtTheVideoPositionAndEndsWithTheAudio) {
    prepare();
    send({kVideo, 0, intC, OK});
    send({kAudio, 0, intC, OK});
    // The test keeps its own reference to the queued action, so the target can still be read after
    // the engine has run and dropped it. It starts at 5000000 us.
    sp<Ravlo::SeekAction> audioSeek = new Ravlo::SeekAction(5000000, true, RAVLO_SEEK_EXACT, Ravlo::kTrackAudio);
    mRunner->run([&] {
        // As the seek left them: both pipelines sought, audio paused for it, the audio seek queued.
        RavloTestPeer::setSeekInFlight(mEngine, RAVLO_SEEK_EXACT, true);
        RavloTestPeer::setVideoSeekDone(mEngine, false);
        RavloTestPeer::videoRecord(mEngine)->mSeekCompleted = false;
        RavloTestPeer::audioRecord(mEngine)->mSeekCompleted = false;
        // This state is what makes the engine start the audio renderer again when the seek ends;
        // the kWhatStart expected further down depends on it.
        RavloTestPeer::audioRecord(mEngine)->mRendererState = Ravlo::RendererInfo::STATE_PAUSED_FOR_SEEK;
        RavloTestPeer::queueAction(mEngine, audioSeek);
    });
    // The inits have already sent requests. With both lists cleared, the exact code lists below
    // hold just what the seek completions caused.
    mVideo->clear();
    mAudio->clear();

    // Like send(), but with the position the renderer really reached, which a Note has no room
    // for.
    auto seekDone = [&](int side, int64_t actualUs) {
        sp<AMessage> msg = new AMessage(side, mEngine);
        msg->setInt32("r-id", 0);
        msg->setInt32("what", Renderer::kWhatSeekCompleted);
        msg->setInt64("actualSeekTimeUs", actualUs);
        msg->post();
        settle();
    };
    // Video lands on 4966000 us, 34 ms before the requested 5000000 us, and audio must follow it
    // there.
    seekDone(kVideo, 4966000);
    EXPECT_EQ(4966000, audioSeek->mSeekTimeUs);  // re-aimed, then run
    // Starts at 1, so the check for 0 proves that the closure read the queue.
    size_t pending = 1;
    mRunner->run([&] { pending = RavloTestPeer::deferredActionCount(mEngine); });
    EXPECT_EQ(0u, pending);
    EXPECT_EQ(0u, mEvents->count(MEDIA_SEEK_COMPLETE));
    // The sync blocks stay until audio has arrived as well. Releasing video here would let it run
    // ahead of the audio seek.
    EXPECT_TRUE(received(mVideo, Renderer::kWhatSetSyncBlock).empty());

    // The audio renderer was sought where video arrived.
    std::vector<sp<AMessage>> audioSeeks = received(mAudio, Renderer::kWhatSeek);
    ASSERT_EQ(1u, audioSeeks.size());
    int64_t audioTargetUs = 0;
    ASSERT_TRUE(audioSeeks[0]->findInt64("seekTimeUs", &audioTargetUs));
    EXPECT_EQ(4966000, audioTargetUs);
    mAudio->clear();

    // The audio completion is the last one outstanding, so it ends the seek: one event for the
    // listener, the blocks lifted and audio started.
    seekDone(kAudio, 4970000);
    EXPECT_EQ(1u, mEvents->count(MEDIA_SEEK_COMPLETE));
    // The order counts: the block is lifted before the start request. The video renderer gets the
    // lifting alone, as it was not paused for the seek.
    EXPECT_EQ((std::vector<uint32_t>{Renderer::kWhatSetSyncBlock, Renderer::kWhatStart}), mAudio->codes());
    EXPECT_EQ((std::vector<uint32_t>{Renderer::kWhatSetSyncBlock}), mVideo->codes());
    // Starts at 1, so the 0 below must come from the message.
    int32_t block = 1;
    ASSERT_TRUE(received(mVideo, Renderer::kWhatSetSyncBlock)[0]->findInt32("syncBlock", &block));
    EXPECT_EQ(0, block);
    RavloTestPeer::Fields f;
    mRunner->run([&] {
        f = RavloTestPeer::snapshot(mEngine);
        EXPECT_EQ(Ravlo::RendererInfo::STATE_STARTED, RavloTestPeer::audioRecord(mEngine)->mRendererState);
    });
    EXPECT_EQ(RAVLO_SEEK_NONE, f.seekTypeInFlight);
    EXPECT_FALSE(f.seekNeedNotify);
    EXPECT_TRUE(f.videoSeekDone);
    int msec = 0;
    mWrapper->getCurrentPosition(&msec);
    // 4970000 us reads as 4970 ms. Video's 4966000 us would have given 4966.
    EXPECT_EQ(4970, msec);  // the audio's position
}

// For these seeks no audio completion is due, so the video completion alone must report the end
// and clear the seek type in flight.
TEST_F(NotificationTest, SeeksThatMoveOnlyVideoEndAtTheVideoCompletion) {
    struct Case {
        const char* name;
        ravlo_seek_type type;
        bool audio;
        // Whether the end of this seek lifts the sync blocks of the renderers. It has an effect
        // just where there is an audio side to be in step with.
        bool unblocks;
    } cases[] = {
            {"fast video seek: the blocks stay", RAVLO_SEEK_VIDEO_FAST, true, false},
            {"next frame", RAVLO_SEEK_NEXT_FRAME, true, true},
            {"without audio", RAVLO_SEEK_EXACT, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        prepare(true, c.audio);
        send({kVideo, 0, intC, OK});
        if (c.audio) {
            send({kAudio, 0, intC, OK});
        }
        mRunner->run([&] {
            RavloTestPeer::setSeekInFlight(mEngine, c.type, true);
            // The audio record is left as it is: no audio seek is outstanding in any of the rows.
            RavloTestPeer::setVideoSeekDone(mEngine, false);
            RavloTestPeer::videoRecord(mEngine)->mSeekCompleted = false;
        });
        mVideo->clear();
        sp<AMessage> msg = new AMessage(kVideo, mEngine);
        msg->setInt32("r-id", 0);
        msg->setInt32("what", Renderer::kWhatSeekCompleted);
        msg->setInt64("actualSeekTimeUs", 1000000);
        msg->post();
        settle();
        EXPECT_EQ(1u, mEvents->count(MEDIA_SEEK_COMPLETE));
        // The row without audio has unblocks true but audio false, so true && false expects no
        // block message to the video renderer.
        EXPECT_EQ(c.unblocks && c.audio, !received(mVideo, Renderer::kWhatSetSyncBlock).empty());
        // mAudio is null in the row without audio, and received() would dereference it.
        if (c.audio) {
            EXPECT_EQ(c.unblocks, !received(mAudio, Renderer::kWhatSetSyncBlock).empty());
        }
        // The type is fetched on the engine's looper by a lambda called on the spot, so that it
        // can stand inside the macro.
        EXPECT_EQ(RAVLO_SEEK_NONE, [&] {
            int32_t t = 0;
            mRunner->run([&] { t = RavloTestPeer::snapshot(mEngine).seekTypeInFlight; });
            return t;
        }());
    }
}

// --- Offload tear-down.

TEST_F(NotificationTest, OffloadTearDownTakesTheRendererDownForEitherReason) {
    for (int32_t reason : {Renderer::kDueToTimeout, Renderer::kDueToError}) {
        SCOPED_TRACE(reason);
        TearDown();
        SetUp();
        // Just the video record is made here; the audio side is added below as an offload record
        // with id 0.
        prepare(true, false);
        // 1 if the engine now holds an audio record, else 0. The thread check further down uses
        // it, because a rebuilt renderer may run a looper with the same name as the one taken
        // down.
        auto pcmRenderers = [&] {
            int n = 0;
            mRunner->run([&] { n = RavloTestPeer::audioRecord(mEngine) != nullptr ? 1 : 0; });
            return n;
        };
        // A weak reference, so that the test does not itself keep the renderer alive whose release
        // it waits for.
        wp<FakeRenderer> offload;
        mRunner->run([&] {
            // These strong references end with the closure, which leaves the renderer's lifetime
            // to the engine and its looper.
            sp<FakeRenderer> renderer = new FakeRenderer;
            sp<ALooper> looper = new ALooper;
            looper->setName("AudioRenderer");
            looper->start();
            looper->registerHandler(renderer);
            RavloTestPeer::addRecord(mEngine, Ravlo::RendererInfo::kOffloadAudio, looper, renderer, 0);
            offload = renderer;
        });
        send({kVideo, 0, intC, OK});
        send({kAudio, 0, intC, OK});
        ASSERT_EQ(1u, mEvents->count(MEDIA_PREPARED));
        // The renderer built in place of this one must take over the paused state, so it is set
        // before the tear-down.
        mRunner->run([&] { RavloTestPeer::audioRecord(mEngine)->mRendererState = Ravlo::RendererInfo::STATE_PAUSED; });

        sp<AMessage> msg = new AMessage(kAudio, mEngine);
        msg->setInt32("r-id", 0);
        msg->setInt32("what", Renderer::kWhatOffloadAudioTearDown);
        msg->setInt32("reason", reason);
        msg->setInt64("positionUs", 1500000);
        msg->post();
        settle();
        // Unregistered, its looper stopped, released (a delivery in flight and the looper's thread
        // end a moment later).
        auto eventually = [](const std::function<bool()>& cond) {
            // At most 500 rounds of 10 ms, about 5 seconds, before the condition is tested one
            // last time.
            for (int i = 0; i < 500 && !cond(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return cond();
        };
        EXPECT_TRUE(eventually([&] { return offload.promote() == nullptr; }));
        EXPECT_TRUE(eventually([&] { return threadsNamed("AudioRenderer") == pcmRenderers(); }));
        // Rebuilt as PCM audio with the next id, to start where the offload renderer was, paused as it
        // was; the rebuild completes when the new renderer has initialised.
        bool rebuilt = false;
        int64_t positionUs = -1;
        mRunner->run([&] {
            sp<Ravlo::RendererInfo> audio = RavloTestPeer::audioRecord(mEngine);
            rebuilt = audio != nullptr;
            if (rebuilt) {
                EXPECT_EQ(Ravlo::RendererInfo::kAudio, audio->mKind);
                // The old renderer had id 0, so the next one has id 1. That difference is what
                // makes later messages with id 0 stale.
                EXPECT_EQ(1, audio->mRendererId);
                positionUs = RavloTestPeer::snapshot(mEngine).replaceAudioPositionUs;
            }
        });
        if (rebuilt) {
            EXPECT_TRUE(positionUs == 1500000 || positionUs == -1) << positionUs;  // -1: already completed
            EXPECT_TRUE(eventually([&] {
                bool pending = true;
                mRunner->run([&] { pending = RavloTestPeer::snapshot(mEngine).audioReinitPending; });
                return !pending;
            })) << "the rebuilt renderer never initialised";
            mRunner->run([&] {
                sp<Ravlo::RendererInfo> audio = RavloTestPeer::audioRecord(mEngine);
                ASSERT_NE(nullptr, audio);
                EXPECT_EQ(Ravlo::RendererInfo::STATE_PAUSED, audio->mRendererState);
                // Back at -1, the position has been used up by the rebuild and cannot be applied
                // to a later renderer.
                EXPECT_EQ(-1, RavloTestPeer::snapshot(mEngine).replaceAudioPositionUs);
            });
        }
        // A late report of the old renderer is not heard.
        send({kAudio, 0, rErr, -5});
        EXPECT_EQ(0u, mEvents->count(MEDIA_ERROR));
    }
}

// Someone else may still hold the torn-down renderer and its looper (a message in flight, a caller):
// whatever the reason, the engine unregisters the renderer, stops its looper and asks nothing more of it.
TEST_F(NotificationTest, TornDownOffloadRendererIsStoppedAndAskedNothingMore) {
    for (int32_t reason : {Renderer::kDueToTimeout, Renderer::kDueToError}) {
        SCOPED_TRACE(reason);
        TearDown();
        SetUp();
        prepare(true, false);
        // Strong references on purpose, unlike the weak one in the test above: renderer and looper
        // must survive the tear-down here, so that they can be examined afterwards.
        sp<FakeRenderer> offload;
        sp<ALooper> looper;
        mRunner->run([&] {
            offload = new FakeRenderer;
            looper = new ALooper;
            // A thread name that no other renderer in this file uses, so a rebuilt audio renderer
            // cannot be counted by mistake.
            looper->setName("OffloadGone");
            looper->start();
            looper->registerHandler(offload);
            RavloTestPeer::addRecord(mEngine, Ravlo::RendererInfo::kOffloadAudio, looper, offload, 0);
        });
        send({kVideo, 0, intC, OK});
        send({kAudio, 0, intC, OK});
        ASSERT_EQ(1u, mEvents->count(MEDIA_PREPARED));
        // Requests caused by the inits are let through and then discarded, so any code found at
        // the end was sent because of the tear-down or after it.
        offload->barrier();
        offload->clear();

        sp<AMessage> msg = new AMessage(kAudio, mEngine);
        msg->setInt32("r-id", 0);
        msg->setInt32("what", Renderer::kWhatOffloadAudioTearDown);
        msg->setInt32("reason", reason);
        msg->setInt64("positionUs", 1500000);
        msg->post();
        settle();
        offload->barrier();  // answered at once once unregistered
        // A handler that belongs to no looper has id 0, so this shows that the engine unregistered
        // it.
        EXPECT_EQ(0, offload->id());
        // The thread ends a little after the looper is told to stop, so it gets up to 300 rounds
        // of 10 ms, about 3 seconds.
        for (int i = 0; i < 300 && threadsNamed("OffloadGone") != 0; ++i) {
            usleep(10000);
        }
        EXPECT_EQ(0, threadsNamed("OffloadGone"));
        EXPECT_TRUE(offload->codes().empty()) << offload->codes().size() << " requests, the first "
                                              << (offload->codes().empty() ? 0 : offload->codes()[0]);
    }
}

// --- Parameters that reach the renderers.

TEST_F(NotificationTest, ParametersReachTheRenderers) {
    prepare();
    send({kVideo, 0, intC, OK});
    send({kAudio, 0, intC, OK});
    mVideo->clear();
    // The inner "params" message of the i-th set-parameters request since the list was cleared, or
    // null if there were fewer. One index runs through the whole test: 0 is HDR, 1 boost on, 2
    // boost off.
    auto params = [&](size_t i) {
        std::vector<sp<AMessage>> p = received(mVideo, Renderer::kWhatSetParameters);
        sp<AMessage> inner;
        if (i < p.size()) {
            p[i]->findMessage("params", &inner);
        }
        return inner;
    };

    // HDR-ENABLE goes to the video renderer at once; nothing waits for a later set-up.
    sp<AMessage> hdr = new AMessage(Ravlo::kWhatSetHDREnable, mEngine);
    hdr->setString("HDR-ENABLE", "0");
    hdr->post();
    settle();
    int32_t v = -1;
    ASSERT_NE(nullptr, params(0));
    EXPECT_TRUE(params(0)->findInt32("HDR-ENABLE", &v));
    EXPECT_EQ(0, v);
    mRunner->run([&] { EXPECT_EQ(-1, RavloTestPeer::snapshot(mEngine).hdrOffRequest); });

    // Decoder boost: once per change, only with a frame rate.
    mRunner->run([&] {
        RavloTestPeer::setDecoderBoost(mEngine, true);
        // The same value again must send nothing, which the count of 3 below confirms.
        RavloTestPeer::setDecoderBoost(mEngine, true);
    });
    send({kVideo, 0, vrdS});  // the first frame ends the boost
    // One request for HDR, one for the boost going on and one for it going off at the first frame.
    ASSERT_EQ(3u, received(mVideo, Renderer::kWhatSetParameters).size());
    int32_t boost = -1;
    float speed = 0, rate = 0;
    ASSERT_TRUE(params(1)->findInt32("enableBoost", &boost) && params(1)->findFloat("speed", &speed) &&
                params(1)->findFloat("rate", &rate));
    EXPECT_EQ(1, boost);
    EXPECT_EQ(1.0f, speed);
    EXPECT_EQ(30.0f, rate);
    ASSERT_TRUE(params(2)->findInt32("enableBoost", &boost));
    EXPECT_EQ(0, boost);
    mRunner->run([&] {
        // With the frame rate at -1 the boost has no rate to send, so the count must stay at 3.
        RavloTestPeer::setVideoFrameRate(mEngine, -1);
        RavloTestPeer::setDecoderBoost(mEngine, true);
    });
    settle();
    EXPECT_EQ(3u, received(mVideo, Renderer::kWhatSetParameters).size());

    // Playback speed: the audio renderer decides; a refusal changes nothing.
    AudioPlaybackRate r;
    r.mSpeed = 2.0f;
    mAudio->mSettingsResult = BAD_VALUE;
    EXPECT_EQ(BAD_VALUE, mWrapper->setPlaybackSettings(r));
    EXPECT_TRUE(mVideo->calls().empty());
    mAudio->mSettingsResult = OK;
    EXPECT_EQ(OK, mWrapper->setPlaybackSettings(r));
    EXPECT_EQ(std::vector<std::string>{"updateVideoScheduler 2.000000"}, mVideo->calls());
    // Reading the settings back asks the audio renderer, so the speed it reports is set by hand
    // here.
    mAudio->mReportedSpeed = 2.0f;
    AudioPlaybackRate got;
    EXPECT_EQ(OK, mWrapper->getPlaybackSettings(&got));
    EXPECT_EQ(2.0f, got.mSpeed);
    EXPECT_EQ(1.0f, got.mPitch);
    mRunner->run([&] { EXPECT_EQ(2.0f, RavloTestPeer::snapshot(mEngine).playbackSpeed); });

    // Excluding audio takes the audio pipeline down; video then drives the clock.
    Parcel exclude;
    exclude.writeInt32(1);
    ASSERT_EQ(OK, mWrapper->setParameter(EXCLUDE_AUDIO_TRACK, exclude));
    // The exclusion is carried out by a message on the engine's looper, so its effect shows after
    // settling and not when setParameter() returns.
    settle();
    mRunner->run([&] { EXPECT_EQ(nullptr, RavloTestPeer::audioRecord(mEngine)); });
    std::vector<sp<AMessage>> anchor = received(mVideo, Renderer::kWhatSetVideoAsAnchor);
    ASSERT_EQ(1u, anchor.size());
    // v still holds the 0 read from HDR-ENABLE, so the 1 expected next must come from this
    // message.
    ASSERT_TRUE(anchor[0]->findInt32("videoAnchor", &v));
    EXPECT_EQ(1, v);

    // Without audio the video renderer takes the speed.
    mVideo->clear();
    r.mSpeed = 0.5f;
    EXPECT_EQ(OK, mWrapper->setPlaybackSettings(r));
    EXPECT_EQ((std::vector<std::string>{"setPlaybackSettings 0.500000", "updateVideoScheduler 0.500000"}),
              mVideo->calls());
    EXPECT_EQ(OK, mWrapper->getPlaybackSettings(&got));
    // got held 2.0 from the earlier read and mAudio still reports 2.0, so 1.0 shows that the
    // answer was written anew and did not come from the audio renderer that was taken down.
    EXPECT_EQ(1.0f, got.mSpeed);
}

// A range set before the video renderer has initialised must be sent on when it has, and to that
// renderer alone.
TEST_F(NotificationTest, PlaybackRangeReachesAVideoRendererAtItsInit) {
    prepare();
    mRunner->run([&] { RavloTestPeer::setPlaybackRange(mEngine, 1000000, 2000000); });
    send({kVideo, 0, intC, OK});
    std::vector<sp<AMessage>> range = received(mVideo, Renderer::kWhatSetPlaybackRange);
    ASSERT_EQ(1u, range.size());
    // All three start at 0, so each expected value (1, 1000000, 2000000) must have been read from
    // the message.
    int32_t enable = 0;
    int64_t start = 0, end = 0;
    ASSERT_TRUE(range[0]->findInt32("enable", &enable) && range[0]->findInt64("starttime", &start) &&
                range[0]->findInt64("endtime", &end));
    EXPECT_EQ((std::vector<int64_t>{1, 1000000, 2000000}), (std::vector<int64_t>{enable, start, end}));
    EXPECT_TRUE(received(mAudio, Renderer::kWhatSetPlaybackRange).empty());
}

}  // namespace
