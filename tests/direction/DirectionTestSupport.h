// Test doubles for the engine's direction changes, effects, ranges, region updates and audio-path rebuilds.
//
// - DirectionTap: a tap renderer (seek/SeekTestSupport.h) that also records the speeds the engine gives
//   it on its own thread, and reports its mode switch ('sRmc') when told to, as a video renderer does.
// - RavloDirectionTestPeer reaches the engine state of these features (on "Ravlo Looper" only).
// - DirectionHarness: a prepared facade whose engine runs direction taps as its pipelines.
#pragma once

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include <media/FileSource.h>

#include "seek/SeekTestSupport.h"

namespace android {

class DirectionTap : public TapRenderer {
public:
    struct Speed {
        float speed;
        std::chrono::steady_clock::time_point at;
    };

    explicit DirectionTap(const sp<AMessage>& notify) : TapRenderer(notify) {}

    // A mode switch reports 'sRmc' by itself (video renderers do; audio renderers report nothing).
    void reportModeSwitches(bool report) { mReportModeSwitches = report; }

    status_t setPlaybackSettings(float speed) override {
        std::lock_guard<std::mutex> l(mSpeedLock);
        mSpeeds.push_back({speed, std::chrono::steady_clock::now()});
        return OK;
    }
    status_t updateVideoScheduler(float) override { return OK; }

    std::vector<Speed> speeds() {
        std::lock_guard<std::mutex> l(mSpeedLock);
        return mSpeeds;
    }
    std::vector<float> speedValues() {
        std::vector<float> out;
        for (const Speed& s : speeds()) out.push_back(s.speed);
        return out;
    }

    struct Range {
        int32_t enable;
        int64_t startUs, endUs;
        bool operator==(const Range& o) const { return enable == o.enable && startUs == o.startUs && endUs == o.endUs; }
    };
    std::vector<Range> ranges() {
        std::vector<Range> out;
        for (const sp<AMessage>& m : messages(kWhatSetPlaybackRange)) {
            Range r{-1, -1, -1};
            m->findInt32("enable", &r.enable);
            m->findInt64("starttime", &r.startUs);
            m->findInt64("endtime", &r.endUs);
            out.push_back(r);
        }
        return out;
    }

    // One line per request, in order: what the engine asked of this renderer.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> l(mRequestLock);
        return mRequests;
    }
    // The requests of the given kinds (prefixes such as "mode", "range"), in order.
    std::vector<std::string> requests(std::initializer_list<const char*> kinds) {
        std::vector<std::string> out;
        for (const std::string& r : requests()) {
            for (const char* k : kinds) {
                if (r.rfind(k, 0) == 0) {
                    out.push_back(r);
                    break;
                }
            }
        }
        return out;
    }
    void clearRequests() {
        clear();
        std::lock_guard<std::mutex> l(mRequestLock);
        mRequests.clear();
        std::lock_guard<std::mutex> s(mSpeedLock);
        mSpeeds.clear();
    }

protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        TapRenderer::onMessageReceived(msg);
        {
            std::lock_guard<std::mutex> l(mRequestLock);
            mRequests.push_back(describe(msg));
        }
        if (msg->what() == kWhatSetRendererMode && mReportModeSwitches) {
            report(kWhatSetRendererModeCompleted);
        }
    }

private:
    static std::string describe(const sp<AMessage>& m) {
        int32_t i = 0;
        int64_t a = 0, b = 0;
        switch (m->what()) {
            case kWhatStart: return "start";
            case kWhatPause: return "pause";
            case kWhatSeek:
                m->findInt64("seekTimeUs", &a);
                m->findInt32("seekType", &i);
                return "seek " + std::to_string(a) + " " + std::to_string(i);
            case kWhatSetRendererMode:
                m->findInt32("mode", &i);
                return "mode " + std::to_string(i);
            case kWhatSetPlaybackRange:
                m->findInt32("enable", &i);
                m->findInt64("starttime", &a);
                m->findInt64("endtime", &b);
                return i ? "range " + std::to_string(a) + " " + std::to_string(b) : "range off";
            case kWhatSetSyncBlock:
                m->findInt32("syncBlock", &i);
                return "sync " + std::to_string(i);
            case kWhatSetVideoAsAnchor:
                m->findInt32("videoAnchor", &i);
                return "anchor " + std::to_string(i);
            case kWhatGetLastRenderTime: return "last";
            case kWhatSetParameters: return "params";
            default: return "other";
        }
    }

    std::atomic<bool> mReportModeSwitches{false};
    std::mutex mSpeedLock;
    std::vector<Speed> mSpeeds;
    std::mutex mRequestLock;
    std::vector<std::string> mRequests;
};

// On "Ravlo Looper" only.
struct RavloDirectionTestPeer {
    struct State {
        int32_t direction, effectType, effectStep, pendingPlayState, kvfMode;
        bool temporaryForward, effectActive, audioReinitPending, regionUpdateInProgress, hasAudio, hasFader;
        int64_t effectStartUs, effectEndUs, effectGeneration, rangeStartUs, rangeEndUs, replaceAudioPositionUs,
                durationUs;
        float playbackSpeed;
        size_t bgmCount;
    };
    static State state(const sp<Ravlo>& e) {
        State s;
        s.direction = e->mPlaybackDirection;
        s.effectType = e->mEffectType;
        s.effectStep = e->mEffectStep;
        s.pendingPlayState = e->mPendingPlayState;
        s.kvfMode = e->mKVFMode;
        s.temporaryForward = e->mTemporaryForward;
        s.effectActive = e->mEffectActive;
        s.audioReinitPending = e->mAudioReinitPending;
        s.regionUpdateInProgress = e->mRegionUpdateInProgress;
        s.hasAudio = e->mAudioRendererInfo != nullptr;
        s.hasFader = e->mVolumeFader != nullptr;
        s.effectStartUs = e->mEffectStartTimeUs;
        s.effectEndUs = e->mEffectEndTimeUs;
        s.effectGeneration = e->mEffectGeneration;
        s.rangeStartUs = e->mPlaybackRangeStartUs;
        s.rangeEndUs = e->mPlaybackRangeEndUs;
        s.replaceAudioPositionUs = e->mReplaceAudioPositionUs;
        s.durationUs = e->mDurationUs;
        s.playbackSpeed = e->mPlaybackSpeed;
        s.bgmCount = e->mBGMInfoList.size();
        return s;
    }
    static void setDuration(const sp<Ravlo>& e, int64_t durationUs) { e->mDurationUs = durationUs; }
    static void setRecordingMode(const sp<Ravlo>& e, int32_t mode) { e->mRecordingMode = mode; }
    static void setTemporaryForward(const sp<Ravlo>& e, bool on) { e->mTemporaryForward = on; }
    // A region table over text (kept alive by the caller until the parse returns) in slow/fast mode.
    static void setRegions(const sp<Ravlo>& e, const char* text) {
        e->mKVFMode = 1;
        e->mRegionInfo = new ARegionInfo(text, false);
        e->mRegionInfo->parseSlowFastKVFRegion();
    }
    static int64_t calcRegionDuration(const sp<Ravlo>& e, int64_t timeUs) { return e->calcRegionDuration(timeUs); }
    // The audio record stands for a rebuilt audio path that waits for its initialisation.
    static void armAudioRebuild(const sp<Ravlo>& e, int64_t positionUs) {
        e->mAudioReinitPending = true;
        e->mReplaceAudioPositionUs = positionUs;
    }
    static void setEffect(const sp<Ravlo>& e, ravlo_effect_type type, bool active) {
        e->mEffectType = type;
        e->mEffectActive = active;
    }
    static void setRegionUpdate(const sp<Ravlo>& e, int32_t pendingPlayState) {
        e->mRegionUpdateInProgress = true;
        e->mPendingPlayState = pendingPlayState;
    }
    // A music item over a file source (which owns fd).
    static void addMusic(const sp<Ravlo>& e, int fd) {
        sp<Ravlo::BGMInfo> info = new Ravlo::BGMInfo;
        info->mDataSource = new FileSource(fd, 0, -1);
        e->mBGMInfoList.push_back(info);
    }
    static void addTrack(const sp<Ravlo>& e, int32_t type, const sp<IMediaSource>& source) {
        sp<Ravlo::TrackInfo> track = new Ravlo::TrackInfo;
        track->mTrackType = type;
        track->mTrackSelected = true;
        track->mTrackSource = source;
        track->mTrackMeta = source->getFormat();
        e->mSources.push_back(track);
    }
};

// Number of descriptors the process holds.
inline int openDescriptors() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
    return n - 3;  // ".", ".." and the directory's own
}

// A prepared facade whose engine runs direction taps in place of the pipelines.
class DirectionHarness : public SeekHarness {
public:
    static constexpr int32_t kStarted = Ravlo::RendererInfo::STATE_STARTED;
    static constexpr int32_t kPaused = Ravlo::RendererInfo::STATE_PAUSED;
    static constexpr int32_t kPrepared = Ravlo::RendererInfo::STATE_INIT_COMPLETED;

    explicit DirectionHarness(int64_t durationUs = 20000000) {
        mWrapper->notifyDuration(durationUs);
        onEngine([&](const sp<Ravlo>& e) { RavloDirectionTestPeer::setDuration(e, durationUs); });
    }

    // A tap pipeline of the kind, in the state given; video taps report their mode switches.
    sp<DirectionTap> addTap(int32_t kind, int32_t state = kPaused) {
        const bool video = kind == Ravlo::RendererInfo::kVideo;
        const int32_t id = video ? 10 : 20 + mAudioTaps++;
        sp<AMessage> notify = new AMessage(video ? Ravlo::kWhatVideoNotify : Ravlo::kWhatAudioNotify, mEngine);
        notify->setInt32("r-id", id);
        sp<DirectionTap> tap = new DirectionTap(notify);
        tap->reportModeSwitches(video);
        sp<ALooper> looper = new ALooper;
        looper->setName(video ? "VideoRenderer" : "AudioRenderer");
        EXPECT_EQ(OK, looper->start());
        looper->registerHandler(tap);
        mLoopers.push_back(looper);
        sp<Barrier> barrier = new Barrier;
        looper->registerHandler(barrier);
        mTapBarriers.push_back(barrier);
        onEngine([&](const sp<Ravlo>& e) { RavloSeekTestPeer::addRecord(e, kind, looper, tap, id, state); });
        return tap;
    }

    // Everything the engine and the taps posted to each other so far has been handled (a chain of a few
    // round trips deep).
    void settle() {
        for (int i = 0; i < 5; ++i) {
            mRunner->barrier();
            for (const sp<Barrier>& barrier : mTapBarriers) {
                barrier->pass();  // a tap taken down with its looper passes at once
            }
        }
        mRunner->barrier();
    }
    sp<DirectionTap> addVideoTap(int32_t state = kPaused) { return addTap(Ravlo::RendererInfo::kVideo, state); }
    sp<DirectionTap> addAudioTap(int32_t state = kPaused) { return addTap(Ravlo::RendererInfo::kAudio, state); }

    RavloDirectionTestPeer::State engineState() {
        RavloDirectionTestPeer::State s{};
        onEngine([&](const sp<Ravlo>& e) { s = RavloDirectionTestPeer::state(e); });
        return s;
    }

private:
    // Answers every message: waiting for the answer lets everything queued before it on its looper run.
    struct Barrier : public AHandler {
        void pass() {
            sp<AMessage> response;
            (new AMessage(0, this))->postAndAwaitResponse(&response);
        }
        void onMessageReceived(const sp<AMessage>& msg) override {
            sp<AReplyToken> replyID;
            if (msg->senderAwaitsResponse(&replyID)) {
                (new AMessage)->postReply(replyID);
            }
        }
    };

    int mAudioTaps = 0;
    std::vector<sp<Barrier>> mTapBarriers;
};

}  // namespace android
