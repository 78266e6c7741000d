// Test doubles for the engine's seek path and video output requests.
//
// - TapRenderer stands in for a pipeline: it records every request the engine posts, answers the
//   synchronous ones and, when told to, completes seeks and surface changes as a renderer reports them.
// - RavloSeekTestPeer reaches the engine's seek and video-output state (on "Ravlo Looper" only).
// - SeekHarness is a facade in the prepared state whose engine holds tap renderers as its pipelines.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <gui/Surface.h>

#include "facade/FacadeTestSupport.h"
#include "outputgenerator/OutputGenerator.h"
#include "renderer/Renderer.h"

namespace android {

class TapRenderer : public Renderer {
public:
    // What a completed seek reports: "actualSeekTimeUs" from the target and the frame type.
    using SeekAnswer = std::function<int64_t(int64_t seekTimeUs, int32_t frameType)>;

    explicit TapRenderer(const sp<AMessage>& notify) : Renderer(sp<OutputGenerator>(), nullptr, notify, nullptr) {}

    // --- Script (any thread).
    void setLastRenderTime(int64_t timeUs) { mLastRenderTimeUs = timeUs; }
    // Seeks complete by themselves with answer(target, type), or wait for completeSeek.
    void autoCompleteSeeks(SeekAnswer answer) {
        std::lock_guard<std::mutex> l(mLock);
        mSeekAnswer = std::move(answer);
    }
    void holdSeeks() { autoCompleteSeeks(nullptr); }
    // A surface change reports 'sVsc' with this error.
    void setSurfaceAnswer(int32_t err) { mSurfaceErr = err; }
    void setCapture(const sp<AMessage>& capture) {
        std::lock_guard<std::mutex> l(mLock);
        mCapture = capture;
    }

    // --- Reports to the engine, as the renderer sends them.
    void report(uint32_t what, const std::function<void(const sp<AMessage>&)>& fill = nullptr) {
        sp<AMessage> msg = mNotify->dup();
        msg->setInt32("what", what);
        if (fill) {
            fill(msg);
        }
        msg->post();
    }
    void completeSeek(int64_t actualSeekTimeUs) {
        report(kWhatSeekCompleted, [&](const sp<AMessage>& m) { m->setInt64("actualSeekTimeUs", actualSeekTimeUs); });
    }

    // --- What the engine asked (any thread).
    struct Seek {
        int64_t timeUs;
        int32_t frameType;
    };
    std::vector<Seek> seeks() {
        std::vector<Seek> out;
        for (const sp<AMessage>& m : messages(kWhatSeek)) {
            Seek s{};
            m->findInt64("seekTimeUs", &s.timeUs);
            m->findInt32("seekType", &s.frameType);
            out.push_back(s);
        }
        return out;
    }
    // The int32 entry key of every message what, in order.
    std::vector<int32_t> values(uint32_t what, const char* key) {
        std::vector<int32_t> out;
        for (const sp<AMessage>& m : messages(what)) {
            int32_t v = -1;
            m->findInt32(key, &v);
            out.push_back(v);
        }
        return out;
    }
    std::vector<uint32_t> codes() {
        std::lock_guard<std::mutex> l(mLock);
        std::vector<uint32_t> out;
        for (const sp<AMessage>& m : mMessages) {
            out.push_back(m->what());
        }
        return out;
    }
    size_t count(uint32_t what) { return messages(what).size(); }
    std::vector<sp<AMessage>> messages(uint32_t what) {
        std::lock_guard<std::mutex> l(mLock);
        std::vector<sp<AMessage>> out;
        for (const sp<AMessage>& m : mMessages) {
            if (m->what() == what) {
                out.push_back(m);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mLock);
        mMessages.clear();
        mZooms.clear();
    }
    std::vector<std::vector<int>> zooms() {
        std::lock_guard<std::mutex> l(mLock);
        return mZooms;
    }

    // --- Called by the engine on its own thread.
    status_t getCurrentFrame(sp<AMessage>* reply) override {
        std::lock_guard<std::mutex> l(mLock);
        *reply = mCapture;
        return OK;
    }
    status_t setVideoZoom(int left, int right, int top, int bottom) override {
        std::lock_guard<std::mutex> l(mLock);
        mZooms.push_back({left, right, top, bottom});
        return OK;
    }

protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        SeekAnswer answer;
        {
            std::lock_guard<std::mutex> l(mLock);
            mMessages.push_back(msg);
            answer = mSeekAnswer;
        }
        sp<AReplyToken> replyID;
        switch (msg->what()) {
            case kWhatGetLastRenderTime:
                if (msg->senderAwaitsResponse(&replyID)) {
                    sp<AMessage> response = new AMessage;
                    response->setInt64("timeUs", mLastRenderTimeUs);
                    response->postReply(replyID);
                }
                break;
            case kWhatSeek:
                if (answer) {
                    int64_t timeUs = 0;
                    int32_t type = 0;
                    msg->findInt64("seekTimeUs", &timeUs);
                    msg->findInt32("seekType", &type);
                    completeSeek(answer(timeUs, type));
                }
                break;
            case kWhatSetVideoSurface:
                report(kWhatSetVideoSurfaceCompleted, [&](const sp<AMessage>& m) { m->setInt32("err", mSurfaceErr); });
                break;
            default:
                break;
        }
    }

    status_t onInit() override { return OK; }
    void onStart() override {}
    void onPause() override {}
    void onSeekTo(int64_t, ravlo_frame_type) override {}
    void onDrainOutput(const sp<AMessage>&) override {}
    void onPostDrainOutput(const sp<AMessage>&) override {}
    void onSetRendererMode(ravlo_mode_type) override {}
    void onSetPlaybackRange(bool, int64_t, int64_t) override {}

private:
    std::mutex mLock;
    std::vector<sp<AMessage>> mMessages;
    std::vector<std::vector<int>> mZooms;
    SeekAnswer mSeekAnswer = [](int64_t t, int32_t) { return t; };
    sp<AMessage> mCapture;
    std::atomic<int64_t> mLastRenderTimeUs{-1};
    std::atomic<int32_t> mSurfaceErr{0};
};

// Waits until every message posted to a pipeline's looper before it has been handled; a looper the
// engine has stopped (its pipeline taken down) passes at once.
class LooperBarrier : public AHandler {
public:
    static sp<LooperBarrier> on(const sp<ALooper>& looper) {
        sp<LooperBarrier> barrier = new LooperBarrier;
        looper->registerHandler(barrier);
        return barrier;
    }
    void pass() {
        sp<AMessage> response;
        (void)(new AMessage(kWhatPass, this))->postAndAwaitResponse(&response);
    }

protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        sp<AReplyToken> replyID;
        if (msg->senderAwaitsResponse(&replyID)) {
            (new AMessage)->postReply(replyID);
        }
    }

private:
    enum { kWhatPass = 'pass' };
};

// On "Ravlo Looper" only.
struct RavloSeekTestPeer {
    static sp<Ravlo::RendererInfo> addRecord(const sp<Ravlo>& e, int32_t kind, const sp<ALooper>& looper,
                                             const sp<Renderer>& renderer, int32_t id, int32_t state) {
        sp<Ravlo::RendererInfo> info = new Ravlo::RendererInfo;
        info->mKind = kind;
        info->mRendererLooper = looper;
        info->mRenderer = renderer;
        info->mRendererId = id;
        info->mRendererState = state;
        (kind == Ravlo::RendererInfo::kVideo ? e->mPrimaryVideoRendererInfo : e->mAudioRendererInfo) = info;
        return info;
    }
    // The video pipeline goes away (as a rebuild or teardown would take it).
    static void dropVideo(const sp<Ravlo>& e) { e->mPrimaryVideoRendererInfo.clear(); }
    static int32_t audioState(const sp<Ravlo>& e) { return e->mAudioRendererInfo->mRendererState; }
    static void setAudioState(const sp<Ravlo>& e, int32_t state) { e->mAudioRendererInfo->mRendererState = state; }
    static void addVideoSource(const sp<Ravlo>& e, const sp<IMediaSource>& source) {
        sp<Ravlo::TrackInfo> track = new Ravlo::TrackInfo;
        track->mTrackType = Ravlo::kTrackVideo;
        track->mTrackSelected = true;
        track->mTrackSource = source;
        e->mSources.push_back(track);
    }
    // The recording's kind, as opening the file leaves it.
    static void setRecording(const sp<Ravlo>& e, int32_t audioRecordType, int32_t recordingMode,
                             int64_t avgSyncIntervalUs) {
        e->mAudioRecordType = audioRecordType;
        e->mRecordingMode = recordingMode;
        e->mAvgSyncIntervalUs = avgSyncIntervalUs;
    }
    static void setSmartSeek(const sp<Ravlo>& e, int64_t lastTargetUs, ravlo_seek_type lastType, int32_t state) {
        e->mLastSeekTargetUs = lastTargetUs;
        e->mLastSeekType = lastType;
        e->mSmartSeekState = state;
    }
    static void setDirection(const sp<Ravlo>& e, ravlo_playback_direction direction) {
        e->mPlaybackDirection = direction;
    }

    struct State {
        int32_t seekTypeInFlight, lastSeekType, smartSeekState, direction;
        int64_t lastSeekTargetUs;
        bool audioSeekAtStart, temporaryForward, seekNeedNotify, videoSeekDone;
        size_t actions;
        int32_t scalingMode;
    };
    static State state(const sp<Ravlo>& e) {
        State s;
        s.seekTypeInFlight = e->mSeekTypeInFlight;
        s.lastSeekType = e->mLastSeekType;
        s.smartSeekState = e->mSmartSeekState;
        s.direction = e->mPlaybackDirection;
        s.lastSeekTargetUs = e->mLastSeekTargetUs;
        s.audioSeekAtStart = e->mAudioSeekAtStart;
        s.temporaryForward = e->mTemporaryForward;
        s.seekNeedNotify = e->mSeekNeedNotify;
        s.videoSeekDone = e->mVideoSeekDone;
        s.actions = e->mDeferredActions.size();
        {
            Mutex::Autolock l(e->mSurfaceLock);
            s.scalingMode = e->mVideoScalingMode;
        }
        return s;
    }

    static status_t getSyncFrameTime(const sp<Ravlo>& e, int64_t timeUs, int64_t* syncUs, int mode) {
        return e->getSyncFrameTime(false, timeUs, syncUs, mode);
    }
    static bool isSmartSeekSupported(const sp<Ravlo>& e) { return e->isSmartSeekSupported(); }
    static void updateVideoSize(const sp<Ravlo>& e, const sp<AMessage>& input, const sp<AMessage>& output) {
        e->updateVideoSize(input, output);
    }
};

// Waits until pred holds, at most timeoutMs, asking every pollMs.
inline bool eventually(const std::function<bool()>& pred, int timeoutMs = 3000, int pollMs = 2) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return true;
}

// A prepared facade whose engine runs tap renderers in place of the pipelines.
class SeekHarness {
public:
    SeekHarness() {
        mListener = new RecordingListener;
        mWrapper = new RavloWrapper;
        mWrapper->setListener(mListener);
        mEngine = RavloWrapperTestPeer::engine(mWrapper);
        mRunner = LooperRunner::on(RavloWrapperTestPeer::looper(mWrapper));
        // The file is never opened: the facade is told the initialisation completed.
        RavloTestPeer::setMessageHook(mEngine, [](const sp<AMessage>& msg) { return msg->what() == Ravlo::kWhatInit; });
        EXPECT_EQ(OK, mWrapper->init(mFile.fd(), 0, mFile.length()));
        mRunner->barrier();
        RavloTestPeer::setMessageHook(mEngine, nullptr);
        mWrapper->notifyInitCompleted(OK, nullptr);
        mRunner->run([&] { RavloTestPeer::setInitialized(mEngine, true); });
        mListener->clear();
    }

    ~SeekHarness() {
        mWrapper->reset();  // the engine takes the tap pipelines down
        for (const sp<ALooper>& looper : mLoopers) {
            looper->stop();
        }
    }

    // A pipeline of the kind (Ravlo::RendererInfo::kVideo or kAudio) in the state given.
    sp<TapRenderer> addPipeline(int32_t kind, int32_t state = Ravlo::RendererInfo::STATE_PAUSED) {
        const bool video = kind == Ravlo::RendererInfo::kVideo;
        const int32_t id = video ? 10 : 20;
        sp<AMessage> notify = new AMessage(video ? Ravlo::kWhatVideoNotify : Ravlo::kWhatAudioNotify, mEngine);
        notify->setInt32("r-id", id);
        sp<TapRenderer> renderer = new TapRenderer(notify);
        sp<ALooper> looper = new ALooper;
        looper->setName(video ? "VideoRenderer" : "AudioRenderer");
        EXPECT_EQ(OK, looper->start());
        looper->registerHandler(renderer);
        mLoopers.push_back(looper);
        mPipelineBarriers.push_back(LooperBarrier::on(looper));
        mRunner->run([&] { RavloSeekTestPeer::addRecord(mEngine, kind, looper, renderer, id, state); });
        return renderer;
    }
    sp<TapRenderer> addVideo() { return addPipeline(Ravlo::RendererInfo::kVideo); }
    sp<TapRenderer> addAudio(int32_t state = Ravlo::RendererInfo::STATE_PAUSED) {
        return addPipeline(Ravlo::RendererInfo::kAudio, state);
    }

    void seek(int64_t timeUs, bool needNotify, ravlo_seek_type type) {
        ASSERT_EQ(OK, mEngine->seekToAsync(timeUs, needNotify, type));
    }
    // Every message posted to the engine or the pipelines so far has been handled, and what those posted
    // in turn, a few hops deep (engine, pipeline, engine, ...).
    void settle() {
        for (int i = 0; i < 6; ++i) {
            mRunner->barrier();
            for (const sp<LooperBarrier>& pipeline : mPipelineBarriers) {
                pipeline->pass();
            }
        }
        mRunner->barrier();
    }
    RavloSeekTestPeer::State state() {
        RavloSeekTestPeer::State s{};
        mRunner->run([&] { s = RavloSeekTestPeer::state(mEngine); });
        return s;
    }
    bool idle() {
        return eventually([&] {
            RavloSeekTestPeer::State s = state();
            return s.seekTypeInFlight == RAVLO_SEEK_NONE && s.actions == 0;
        });
    }
    size_t seekCompletes() { return mListener->count(MEDIA_SEEK_COMPLETE); }
    template <typename F>
    void onEngine(F f) {
        mRunner->run([&] { f(mEngine); });
    }

    TempFile mFile;
    sp<RecordingListener> mListener;
    sp<RavloWrapper> mWrapper;
    sp<Ravlo> mEngine;
    sp<LooperRunner> mRunner;
    std::vector<sp<ALooper>> mLoopers;
    std::vector<sp<LooperBarrier>> mPipelineBarriers;
};

}  // namespace android
