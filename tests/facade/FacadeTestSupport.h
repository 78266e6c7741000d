// Test doubles and seams shared by the facade and engine suites.
//
// - RavloTestPeer / RavloWrapperTestPeer reach the private parts of the engine and the facade.
// - LooperRunner runs a closure on a given looper ("Ravlo Looper") and waits: reading engine fields there
//   is race-free, and a run after a request is a barrier for everything that request posted.
// - EngineTap stands in for the running pipeline: it takes every message the facade sends the engine,
//   records it and answers what needs an answer, so a test can drive the facade's notify operations.
// - RecordingListener records the listener events.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>

#include <gui/Surface.h>
#include <media/DataSource.h>
#include <media/IMediaSource.h>
#include <media/MetaData.h>
#include <monitor/MediaMonitor.h>

#include "interface/RavloWrapper.h"
#include "interface/RavloWrapperListener.h"
#include "services/AClock.h"
#include "services/ARegionInfo.h"
#include "services/AudioOutput.h"
#include "ravlo/Ravlo.h"
#include "renderer/Renderer.h"

namespace android {

// Everything but setMessageHook only on the engine's looper (LooperRunner), or before it runs.
struct RavloTestPeer {
    // Takes the hook's own lock, so a test thread can set or clear the hook while the engine's
    // looper is running. The hook returns true when it has taken the message and false to leave it
    // to the engine; a null function removes it.
    static void setMessageHook(const sp<Ravlo>& engine, std::function<bool(const sp<AMessage>&)> hook) {
        Mutex::Autolock l(engine->mMessageHookLock);
        engine->mMessageHook = std::move(hook);
    }

    // The fields that reset puts back to their defaults, and what it keeps.
    struct Fields {
        AString hdrIndicator;
        float playbackSpeed;
        int32_t kvfMode, effectStep, videoRendererIdCounter, audioRendererIdCounter, hovering, videoFrameRate,
                looping, hdrOffRequest, seekTypeInFlight, videoScalingMode, audioRecordType, recordingMode,
                pendingPlayState;
        int64_t durationUs, avgSyncIntervalUs, effectStartTimeUs, effectEndTimeUs, playbackRangeStartUs,
                playbackRangeEndUs, replaceAudioPositionUs, effectGeneration;
        bool initialized, disableAudio, effectActive, temporaryForward, audioReinitPending,
                regionUpdateInProgress, audioSeekAtStart, seekNeedNotify, videoSeekDone, orvaneRecording,
                forceNormalSpeed;
        int32_t metadataFd;
        // Objects are reduced to present or absent, so a snapshot holds no reference that would
        // keep a renderer, clock or monitor alive past a reset.
        bool hasRegionInfo, hasClock, hasMonitor, hasPrimaryVideo, hasSecondaryVideo, hasAudio, hasFader;
        int32_t playbackDirection;
        bool directionNeedNotify;
        int32_t effectType, lastSeekType;
        int64_t lastSeekTargetUs;
        int32_t smartSeekState;
        bool decoderBoostEnabled;
        // Kept.
        int32_t pid;
        size_t bgmCount, sourceCount, deferredActionCount;
        bool hasSurface, hasSink, hasWrapper;
    };

    // Copies by value, so a snapshot taken before a reset can be compared field by field with one
    // taken after it, even after the engine has moved on.
    static Fields snapshot(const sp<Ravlo>& e) {
        Fields f;
        f.hdrIndicator = e->mHDRIndicator;
        f.playbackSpeed = e->mPlaybackSpeed;
        f.kvfMode = e->mKVFMode;
        f.effectStep = e->mEffectStep;
        f.videoRendererIdCounter = e->mVideoRendererIdCounter;
        f.audioRendererIdCounter = e->mAudioRendererIdCounter;
        f.hovering = e->mHovering;
        f.videoFrameRate = e->mVideoFrameRate;
        f.looping = e->mLooping;
        f.hdrOffRequest = e->mHDROffRequest;
        f.seekTypeInFlight = e->mSeekTypeInFlight;
        f.videoScalingMode = e->mVideoScalingMode;
        f.audioRecordType = e->mAudioRecordType;
        f.recordingMode = e->mRecordingMode;
        f.pendingPlayState = e->mPendingPlayState;
        f.durationUs = e->mDurationUs;
        f.avgSyncIntervalUs = e->mAvgSyncIntervalUs;
        f.effectStartTimeUs = e->mEffectStartTimeUs;
        f.effectEndTimeUs = e->mEffectEndTimeUs;
        f.playbackRangeStartUs = e->mPlaybackRangeStartUs;
        f.playbackRangeEndUs = e->mPlaybackRangeEndUs;
        f.replaceAudioPositionUs = e->mReplaceAudioPositionUs;
        f.effectGeneration = e->mEffectGeneration;
        f.initialized = e->mInitialized;
        f.disableAudio = e->mDisableAudio;
        f.effectActive = e->mEffectActive;
        f.temporaryForward = e->mTemporaryForward;
        f.audioReinitPending = e->mAudioReinitPending;
        f.regionUpdateInProgress = e->mRegionUpdateInProgress;
        f.audioSeekAtStart = e->mAudioSeekAtStart;
        f.seekNeedNotify = e->mSeekNeedNotify;
        f.videoSeekDone = e->mVideoSeekDone;
        f.orvaneRecording = e->mOrvaneRecording;
        f.forceNormalSpeed = e->mForceNormalSpeed;
        f.metadataFd = e->mMetadataFd;
        f.hasRegionInfo = e->mRegionInfo != nullptr;
        f.hasClock = e->mEngineClock != nullptr;
        f.hasMonitor = e->mMediaMonitor != nullptr;
        f.hasPrimaryVideo = e->mPrimaryVideoRendererInfo != nullptr;
        f.hasSecondaryVideo = e->mSecondaryVideoRendererInfo != nullptr;
        f.hasAudio = e->mAudioRendererInfo != nullptr;
        f.hasFader = e->mVolumeFader != nullptr;
        f.playbackDirection = e->mPlaybackDirection;
        f.directionNeedNotify = e->mDirectionNeedNotify;
        f.effectType = e->mEffectType;
        f.lastSeekType = e->mLastSeekType;
        f.lastSeekTargetUs = e->mLastSeekTargetUs;
        f.smartSeekState = e->mSmartSeekState;
        f.decoderBoostEnabled = e->mDecoderBoostEnabled;
        f.pid = e->mPid;
        f.bgmCount = e->mBGMInfoList.size();
        f.sourceCount = e->mSources.size();
        f.deferredActionCount = e->mDeferredActions.size();
        f.hasSurface = e->mEngineSurface != nullptr;
        f.hasSink = e->mEngineAudioSink != nullptr;
        // The engine's link to the facade is weak: this is true while the facade is still alive,
        // and the strong reference made for the test is dropped at the end of the statement.
        f.hasWrapper = e->mWrapper.promote() != nullptr;
        return f;
    }

    // Moves every field that reset restores away from its default.
    static void scramble(const sp<Ravlo>& e) {
        // Plain values are enough here. The metadata descriptor and the object fields are not
        // touched; setMetadataFd, setClock, setMonitor and addRecord put those in place.
        e->mHDRIndicator = "hdr";
        e->mPlaybackSpeed = 2.0f;
        e->mKVFMode = 3;
        e->mEffectStep = 5;
        e->mVideoRendererIdCounter = 4;
        e->mAudioRendererIdCounter = 6;
        e->mHovering = 1;
        e->mVideoFrameRate = 30;
        e->mLooping = 1;
        e->mHDROffRequest = 1;
        e->mSeekTypeInFlight = RAVLO_SEEK_EXACT;
        e->mVideoScalingMode = 2;
        e->mAudioRecordType = 4;
        e->mRecordingMode = 2;
        e->mPendingPlayState = 3;
        e->mDurationUs = 10000000;
        e->mAvgSyncIntervalUs = 500000;
        e->mEffectStartTimeUs = 1;
        e->mEffectEndTimeUs = 2;
        e->mPlaybackRangeStartUs = 3;
        e->mPlaybackRangeEndUs = 4;
        e->mReplaceAudioPositionUs = 5;
        e->mEffectGeneration = 9;
        e->mInitialized = true;
        e->mDisableAudio = true;
        e->mEffectActive = true;
        e->mTemporaryForward = true;
        e->mAudioReinitPending = true;
        e->mRegionUpdateInProgress = true;
        e->mAudioSeekAtStart = true;
        e->mSeekNeedNotify = true;
        // The one flag moved to false, where the other flags are moved to true.
        e->mVideoSeekDone = false;
        e->mOrvaneRecording = true;
        e->mForceNormalSpeed = true;
        e->mPlaybackDirection = RAVLO_PLAYBACK_DIRECTION_BACKWARD;
        e->mDirectionNeedNotify = true;
        e->mEffectType = RAVLO_EFFECT_BOUNCE;
        e->mLastSeekType = RAVLO_SEEK_SMART_VIDEO;
        e->mLastSeekTargetUs = 7;
        e->mSmartSeekState = 2;
        e->mDecoderBoostEnabled = true;
    }

    // --- Every session field (those reset puts back), taken from the engine's own list of them.
    static std::vector<std::string> sessionFieldNames() {
        // RAVLO_SESSION_FIELDS applies the macro it is given to each entry (type, name, default).
        // The three helpers here expand the same list, so a field added to it is covered without
        // an edit to the name or check helpers.
        std::vector<std::string> names;
#define RAVLO_PEER_NAME(type, name, value) names.push_back(#name);
        RAVLO_SESSION_FIELDS(RAVLO_PEER_NAME)
#undef RAVLO_PEER_NAME
        return names;
    }
    // The names of the session fields that are not at their defaults.
    static std::vector<std::string> sessionFieldsOffDefault(const sp<Ravlo>& e) {
        // An empty result means that the whole list is at its defaults; otherwise the names make a
        // failed expectation readable.
        std::vector<std::string> names;
// Rebuilds the default in the field's own type before comparing. The test is written as !(a == b),
// so a field type needs operator== and no operator!=. Pointer fields compare by address, not by
// content.
#define RAVLO_PEER_CHECK(type, name, value)              \
    if (!(e->name == Ravlo::SessionValue<type>{value})) { \
        names.push_back(#name);                          \
    }
        RAVLO_SESSION_FIELDS(RAVLO_PEER_CHECK)
#undef RAVLO_PEER_CHECK
        return names;
    }
    // Moves every session field away from its default (a field of a new type needs its otherThan).
    static void moveSessionFieldsOffDefault(const sp<Ravlo>& e) {
// Starts from the default, not from the current value, so a second call gives number, flag and
// string fields the same values again, while object fields get a fresh object.
#define RAVLO_PEER_MOVE(type, name, value) e->name = otherThan(Ravlo::SessionValue<type>{value});
        RAVLO_SESSION_FIELDS(RAVLO_PEER_MOVE)
#undef RAVLO_PEER_MOVE
    }
    template <typename T>
    static T otherThan(T v) {
        // The fallback for numbers and enums: a default of 0 becomes 1, -1 becomes 0, 1.0f becomes
        // 2.0f.
        if constexpr (std::is_enum_v<T>) {
            // v + 1 is an integer, which does not convert back to an enum by itself. The result
            // need not be a named enumerator; it just has to compare unequal to the default.
            return static_cast<T>(v + 1);
        } else {
            return v + 1;
        }
    }
    // Needed beside the template, which would turn true into 2 and then back into true, leaving
    // such a field at its default. A non-template overload wins when both match exactly.
    static bool otherThan(bool v) { return !v; }
    // Appending to a copy gives a different string whatever the default is, an empty one included.
    static AString otherThan(const AString& v) {
        AString other(v);
        other += "x";
        return other;
    }
    // The three object overloads ignore their argument: a newly allocated object has an address of
    // its own, so it differs from a null default and from an existing object alike.
    static sp<ARegionInfo> otherThan(const sp<ARegionInfo>&) { return new ARegionInfo("", false); }
    static sp<MediaMonitor> otherThan(const sp<MediaMonitor>&) { return new MediaMonitor; }
    static sp<Ravlo::RendererInfo> otherThan(const sp<Ravlo::RendererInfo>&) { return new Ravlo::RendererInfo; }

    static void setInitialized(const sp<Ravlo>& e, bool initialized) { e->mInitialized = initialized; }
    static void setAudioSeekAtStart(const sp<Ravlo>& e, bool v) { e->mAudioSeekAtStart = v; }
    static int32_t pendingPlayState(const sp<Ravlo>& e) { return e->mPendingPlayState; }
    static int32_t looping(const sp<Ravlo>& e) { return e->mLooping; }
    static int32_t metadataFd(const sp<Ravlo>& e) { return e->mMetadataFd; }
    // Stores the number as it is: no duplicate is made, and a descriptor already held in the field
    // is not closed here.
    static void setMetadataFd(const sp<Ravlo>& e, int fd) { e->mMetadataFd = fd; }
    // Returns a strong reference taken under the surface lock, so the surface stays valid for the
    // test after the lock is released, even if the engine drops its own.
    static sp<Surface> surface(const sp<Ravlo>& e) {
        Mutex::Autolock l(e->mSurfaceLock);
        return e->mEngineSurface;
    }
    // Goes through the engine's storeSurface instead of writing the field, unlike the plain
    // setters around it.
    static void setSurface(const sp<Ravlo>& e, const sp<Surface>& s) { e->storeSurface(s); }
    static void setClock(const sp<Ravlo>& e, const sp<AClock>& clock) { e->setClock(clock); }
    static void setMonitor(const sp<Ravlo>& e, const sp<MediaMonitor>& m) { e->mMediaMonitor = m; }
    // The entry is left as constructed; it is there to be counted, as in bgmCount of a snapshot.
    // The same goes for addSource and sourceCount.
    static void addBGMItem(const sp<Ravlo>& e) { e->mBGMInfoList.push_back(new Ravlo::BGMInfo); }
    static void addSource(const sp<Ravlo>& e) { e->mSources.push_back(new Ravlo::TrackInfo); }
    static void queueAction(const sp<Ravlo>& e, const sp<Ravlo::Action>& a) { e->mDeferredActions.push_back(a); }
    static size_t deferredActionCount(const sp<Ravlo>& e) { return e->mDeferredActions.size(); }
    // --- Opening, assembly and reports; on the engine's looper.
    static status_t openFile(const sp<Ravlo>& e) { return e->createMpeg4Extractor(); }
    static status_t preparePlayback(const sp<Ravlo>& e) { return e->preparePlayback(); }
    static void parseKVFData(const sp<Ravlo>& e, bool forceNormalSpeed) { e->parseKVFData(forceNormalSpeed); }
    // A view of one engine track for tests. The source and meta are the engine's own objects, not
    // copies, so a change made through meta is seen by the engine too.
    struct Track {
        size_t index;
        bool selected;
        int32_t type;
        sp<IMediaSource> source;
        sp<MetaData> meta;
    };
    static std::vector<Track> tracks(const sp<Ravlo>& e) {
        std::vector<Track> out;
        for (const sp<Ravlo::TrackInfo>& t : e->mSources) {
            out.push_back({t->mTrackIndex, t->mTrackSelected, t->mTrackType, t->mTrackSource, t->mTrackMeta});
        }
        return out;
    }
    // i is the position in the engine's source list, which must already have that entry; it is not
    // looked up by mTrackIndex.
    static void setTrackMeta(const sp<Ravlo>& e, size_t i, const sp<MetaData>& meta) { e->mSources[i]->mTrackMeta = meta; }
    static sp<ARegionInfo> regionInfo(const sp<Ravlo>& e) { return e->mRegionInfo; }
    static void setFileMeta(const sp<Ravlo>& e, const sp<MetaData>& meta) { e->mFileMeta = meta; }
    static void writeTrackInfo(const sp<Ravlo>& e, Parcel* reply) { e->writeTrackInfo(reply); }
    static void setMediaMonitorInfo(const sp<Ravlo>& e) { e->setMediaMonitorInfo(); }
    static bool selectTrack(const sp<Ravlo>& e, ravlo_seek_type type, bool* tracks) { return e->selectTrack(type, tracks); }
    static bool checkOffloadExceptions(const sp<Ravlo>& e, bool hasVideo) { return e->checkOffloadExceptions(hasVideo); }
    static void setDecoderBoost(const sp<Ravlo>& e, bool enable) { e->setDecoderBoost(enable); }
    static void setVideoFrameRate(const sp<Ravlo>& e, int32_t rate) { e->mVideoFrameRate = rate; }
    static void setDisableAudio(const sp<Ravlo>& e, bool v) { e->mDisableAudio = v; }
    static void setPlaybackRange(const sp<Ravlo>& e, int64_t startUs, int64_t endUs) {
        e->mPlaybackRangeStartUs = startUs;
        e->mPlaybackRangeEndUs = endUs;
    }
    static void setEffectType(const sp<Ravlo>& e, ravlo_effect_type type) { e->mEffectType = type; }
    // Sets the type and the notify flag together, so a test does not leave a seek in flight with
    // the flag of an earlier one.
    static void setSeekInFlight(const sp<Ravlo>& e, ravlo_seek_type type, bool needNotify) {
        e->mSeekTypeInFlight = type;
        e->mSeekNeedNotify = needNotify;
    }
    static void setVideoSeekDone(const sp<Ravlo>& e, bool done) { e->mVideoSeekDone = done; }
    static sp<Ravlo::RendererInfo> audioRecord(const sp<Ravlo>& e) { return e->mAudioRendererInfo; }
    static sp<Ravlo::RendererInfo> videoRecord(const sp<Ravlo>& e) { return e->mPrimaryVideoRendererInfo; }
    // A record with a renderer, as the assembly leaves it (the renderer is registered on the looper, the
    // id counter of its side is past its id).
    static sp<Ravlo::RendererInfo> addRecord(const sp<Ravlo>& e, int32_t kind, const sp<ALooper>& looper,
                                             const sp<Renderer>& renderer, int32_t rendererId) {
        // The other overload creates the record and already stores it in the engine; the renderer
        // and id are filled in afterwards. That is unseen by the engine as long as this runs on
        // its looper. Registering the renderer on the looper is left to the caller.
        sp<Ravlo::RendererInfo> info = addRecord(e, kind, looper);
        info->mRenderer = renderer;
        info->mRendererId = rendererId;
        // A reference, so the update below lands in the engine's own counter.
        int32_t& counter = kind == Ravlo::RendererInfo::kVideo ? e->mVideoRendererIdCounter : e->mAudioRendererIdCounter;
        // Never moves the counter back, so ids handed out from it do not collide with this one.
        // With rendererId 3, a counter of 0 becomes 4, while a counter of 6 stays 6.
        counter = std::max(counter, rendererId + 1);
        return info;
    }

    // A pipeline record whose renderer is not built: the looper alone.
    static sp<Ravlo::RendererInfo> addRecord(const sp<Ravlo>& e, int32_t kind, const sp<ALooper>& looper) {
        sp<Ravlo::RendererInfo> info = new Ravlo::RendererInfo;
        info->mKind = kind;
        info->mRendererLooper = looper;
        // A kind other than kVideo lands in the audio slot. Either way the record previously in
        // that slot is replaced, and the secondary video slot is not touched.
        if (kind == Ravlo::RendererInfo::kVideo) {
            e->mPrimaryVideoRendererInfo = info;
        } else {
            e->mAudioRendererInfo = info;
        }
        return info;
    }
};

// Reaches the facade's private members. The engine and looper come back as strong references, so a
// test can go on using them after the facade has let go of its own.
struct RavloWrapperTestPeer {
    static sp<Ravlo> engine(const sp<RavloWrapper>& wrapper) { return wrapper->mPlayer; }
    static sp<ALooper> looper(const sp<RavloWrapper>& wrapper) { return wrapper->mLooper; }
    static int32_t state(const sp<RavloWrapper>& wrapper) { return wrapper->mState; }
};

// Runs closures on a looper's thread.
class LooperRunner : public AHandler {
public:
    // A looper holds its handlers weakly, so the caller has to keep the returned pointer for as
    // long as it runs or posts closures. Once the runner is gone, its pending messages are
    // dropped.
    static sp<LooperRunner> on(const sp<ALooper>& looper) {
        sp<LooperRunner> runner = new LooperRunner;
        looper->registerHandler(runner);
        return runner;
    }

    // Waits until fn has run on the looper.
    void run(std::function<void()> fn) {
        // Must not be called from the looper's own thread, which would wait for a reply that only
        // it can send. Because the caller is blocked until fn has finished, fn may capture the
        // caller's locals by reference.
        sp<AMessage> msg = new AMessage(kWhatRun, this);
        // A message can carry only reference-counted objects, hence the Closure wrapper. The
        // message holds a reference to it, so the function lives until it has been handled.
        msg->setObject("fn", new Closure(std::move(fn)));
        sp<AMessage> response;
        ASSERT_EQ(OK, msg->postAndAwaitResponse(&response));
    }
    // Runs nothing: every message posted to the looper before it has been handled when it returns.
    void barrier() {
        // Covers messages that were due when the barrier was posted. A delayed message can still
        // be pending afterwards, and so can a follow-up: if A is queued, then the barrier, and A
        // posts B while it is handled, B comes after the barrier.
        run([] {});
    }
    // Posts fn without waiting.
    void post(std::function<void()> fn) {
        // Nobody waits here, so whatever fn captures by reference must outlive its run; a later
        // barrier on the same looper is a way to make sure of that.
        sp<AMessage> msg = new AMessage(kWhatRun, this);
        msg->setObject("fn", new Closure(std::move(fn)));
        msg->post();
    }

protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        sp<RefBase> obj;
        CHECK_TRUE(msg->findObject("fn", &obj));
        // The cast holds because run and post are the two senders and both store a Closure under
        // "fn".
        static_cast<Closure*>(obj.get())->fn();
        sp<AReplyToken> replyID;
        // True for messages from run, false for those from post. The reply goes out after fn has
        // returned, so the waiting thread sees everything fn wrote.
        if (msg->senderAwaitsResponse(&replyID)) {
            (new AMessage)->postReply(replyID);
        }
    }

private:
    enum { kWhatRun = 'run ' };
    struct Closure : public RefBase {
        explicit Closure(std::function<void()> f) : fn(std::move(f)) {}
        std::function<void()> fn;
    };
    static void CHECK_TRUE(bool b) { ASSERT_TRUE(b); }
};

// Waits for cond under lock, at most timeoutMs; the result of the last test.
template <typename Pred>
bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred cond, int timeoutMs = 3000) {
    // Tests cond before sleeping, so a condition that already holds returns at once, and tests it
    // again after each wakeup. The lock must be held on entry; it is released while asleep and
    // held whenever cond runs, so cond may read the guarded state but must not lock the same
    // mutex.
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), cond);
}

// Collects events from whichever thread calls notify and lets the test thread read or await them;
// mLock guards the list between the two.
class RecordingListener : public RavloWrapperListener {
public:
    // The parcel is noted as present or not. Its pointer is not kept, so a stored event does not
    // depend on the parcel's lifetime.
    struct Event {
        int msg;
        int ext1;
        int ext2;
        bool hasParcel;
    };

    // Called inside notify, before the event is recorded.
    std::function<void(const Event&)> onNotify;

    void notify(int msg, int ext1, int ext2, const Parcel* obj) override {
        Event e{msg, ext1, ext2, obj != nullptr};
        // Runs without mLock, so the callback may itself call events, count or clear without
        // deadlocking; the current event is not in the list yet. Set onNotify before events can
        // arrive, since it is read here without a lock.
        if (onNotify) {
            onNotify(e);
        }
        std::lock_guard<std::mutex> l(mLock);
        mEvents.push_back(e);
        mCond.notify_all();
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> l(mLock);
        return mEvents;
    }
    // Each comparison adds 1 or 0.
    size_t count(int msg) {
        std::lock_guard<std::mutex> l(mLock);
        size_t n = 0;
        for (const Event& e : mEvents) {
            n += e.msg == msg;
        }
        return n;
    }
    // Waits for at least n events since the last clear, so events that arrived earlier count too:
    // call clear first to wait for new ones.
    bool waitForCount(int msg, size_t n) {
        std::unique_lock<std::mutex> l(mLock);
        return waitUntil(l, mCond, [&] {
            // Counted in place because mLock is already held here, and count would try to lock it
            // a second time.
            size_t c = 0;
            for (const Event& e : mEvents) {
                c += e.msg == msg;
            }
            return c >= n;
        });
    }
    void clear() {
        std::lock_guard<std::mutex> l(mLock);
        mEvents.clear();
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<Event> mEvents;
};

// Takes the engine's messages in place of a running pipeline.
class EngineTap {
public:
    // Shared between the tap and the hook it installs, so the hook has valid state even if it is
    // still running on a looper while the tap is being destroyed.
    struct State {
        std::mutex lock;
        std::condition_variable cond;
        std::vector<sp<AMessage>> messages;
        // When switched off, the message is still recorded but not answered, so a test can look at
        // the facade while it waits and then call the notify operation itself. The same holds for
        // answerReset.
        bool answerSurface = true;  // message 2 answered with notifySetSurfaceComplete
        bool answerReset = true;    // message 8 answered with notifyResetComplete
        int32_t effectErr = OK;     // the answer to message 14
        // Null until a test sets it, in which case the reply carries a null message.
        sp<AMessage> capture;       // the "capture" answering message 9
    };

    explicit EngineTap(const sp<RavloWrapper>& wrapper) : mState(std::make_shared<State>()) {
        std::shared_ptr<State> state = mState;
        // Weak, because the facade owns the engine and the engine keeps the hook: a strong
        // reference in the hook would close a cycle and none of them would be freed.
        wp<RavloWrapper> weak = wrapper;
        // Kept so that the destructor can remove the hook even if the facade is already gone.
        mEngine = RavloWrapperTestPeer::engine(wrapper);
        RavloTestPeer::setMessageHook(mEngine, [state, weak](const sp<AMessage>& msg) {
            // Returns before recording, so this message does not appear in codes, messages or
            // waitFor.
            if (msg->what() == Ravlo::kWhatSetAudioSink) {
                return false;  // the engine keeps its sink
            }
            bool answerSurface, answerReset;
            int32_t effectErr;
            sp<AMessage> capture;
            {
                // The answers are copied under the lock and used after its release. A notify call
                // or reply can lead to another message, which enters this hook again and would
                // deadlock on a held lock. Recording comes before answering, so once an answered
                // facade call returns, its message is already listed; waitFor, in turn, can return
                // before the answer is out.
                std::lock_guard<std::mutex> l(state->lock);
                state->messages.push_back(msg);
                state->cond.notify_all();
                answerSurface = state->answerSurface;
                answerReset = state->answerReset;
                effectErr = state->effectErr;
                capture = state->capture;
            }
            // Keeps the facade alive while its message is handled. If it is already gone, the two
            // notify answers are skipped, but replies to waiting senders are still sent.
            sp<RavloWrapper> wrapper = weak.promote();
            sp<AReplyToken> replyID;
            switch (msg->what()) {
                case Ravlo::kWhatSetVideoSurface:
                    if (answerSurface && wrapper != nullptr) {
                        // Passes back the index the facade sent; 0 stands if the message has none.
                        int32_t index = 0;
                        msg->findInt32("index", &index);
                        wrapper->notifySetSurfaceComplete(index);
                    }
                    break;
                case Ravlo::kWhatReset:
                    if (answerReset && wrapper != nullptr) {
                        wrapper->notifyResetComplete();
                    }
                    break;
                case Ravlo::kWhatGetCurrentFrame:
                case Ravlo::kWhatSetPlaybackSettings:
                case Ravlo::kWhatGetPlaybackSettings:
                case Ravlo::kWhatSetPlaybackEffect:
                    // False for a message posted without waiting, which needs no reply. A sender
                    // that does wait would stay blocked if none were posted, since the engine does
                    // not see the message.
                    if (msg->senderAwaitsResponse(&replyID)) {
                        sp<AMessage> response = new AMessage;
                        if (msg->what() == Ravlo::kWhatGetCurrentFrame) {
                            response->setMessage("capture", capture);
                        } else {
                            // The configured error applies to the effect message alone. With
                            // effectErr at -22, that reply carries -22 while the two settings
                            // replies still carry OK.
                            response->setInt32("err",
                                               msg->what() == Ravlo::kWhatSetPlaybackEffect ? effectErr : OK);
                            response->setFloat("speed", 1.0f);
                        }
                        response->postReply(replyID);
                    }
                    break;
                default:
                    break;
            }
            // Taken, even when nothing was answered: the engine does not act on it.
            return true;
        });
    }

    // From here on messages go to the engine again. An engine has one hook, so a second tap on it
    // replaces the first, and destroying either tap clears whichever hook is installed.
    ~EngineTap() { RavloTestPeer::setMessageHook(mEngine, nullptr); }

    // Changes the answers for messages that arrive afterwards, for example
    // configure([](EngineTap::State& s) { s.answerReset = false; }). f runs under the lock, so it
    // must not call the tap's other methods or make a facade call that waits on the hook.
    template <typename F>
    void configure(F f) {
        std::lock_guard<std::mutex> l(mState->lock);
        f(*mState);
    }

    // In the order the hook received them, repeats included.
    std::vector<uint32_t> codes() {
        std::lock_guard<std::mutex> l(mState->lock);
        std::vector<uint32_t> out;
        for (const sp<AMessage>& m : mState->messages) {
            out.push_back(m->what());
        }
        return out;
    }
    // Returns the very messages the facade sent, so a test can read their fields; they stay valid
    // after clear because the result holds references.
    std::vector<sp<AMessage>> messages(uint32_t what) {
        std::lock_guard<std::mutex> l(mState->lock);
        std::vector<sp<AMessage>> out;
        for (const sp<AMessage>& m : mState->messages) {
            if (m->what() == what) {
                out.push_back(m);
            }
        }
        return out;
    }
    size_t count(uint32_t what) { return messages(what).size(); }
    // Satisfied by n or more messages since the last clear, including ones recorded before the
    // call. It counts in place because the lock is already held.
    bool waitFor(uint32_t what, size_t n = 1) {
        std::unique_lock<std::mutex> l(mState->lock);
        return waitUntil(l, mState->cond, [&] {
            size_t c = 0;
            for (const sp<AMessage>& m : mState->messages) {
                c += m->what() == what;
            }
            return c >= n;
        });
    }
    // Forgets the recorded messages; the configured answers stay as they are.
    void clear() {
        std::lock_guard<std::mutex> l(mState->lock);
        mState->messages.clear();
    }

private:
    std::shared_ptr<State> mState;
    sp<Ravlo> mEngine;
};

// A small readable file and a descriptor on it.
class TempFile {
public:
    TempFile() {
        // A writable array, because mkstemp replaces the six X characters in place.
        char path[] = "/tmp/ravlo-facade-XXXXXX";
        mFd = mkstemp(path);
        EXPECT_GE(mFd, 0);
        // The name goes at once, but the data lives until the last descriptor on it is closed.
        // Nothing is left behind if a test crashes, and a duplicate of the descriptor stays
        // readable after this object is gone.
        unlink(path);
        const std::string bytes(4096, 'x');
        // Leaves the file offset at 4096, the end: a plain read on the descriptor returns nothing
        // until the reader seeks, while reads at an explicit offset work straight away.
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(mFd, bytes.data(), bytes.size()));
    }
    ~TempFile() { close(mFd); }
    // Lent, not handed over: the destructor closes it, so code that wants to own a descriptor has
    // to be given a duplicate.
    int fd() const { return mFd; }
    int64_t length() const { return 4096; }

private:
    int mFd = -1;
};

// The number of open descriptors of this process.
inline int countOpenFds() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        // F_GETFD changes nothing and fails for a number that is not open. Descriptors from 1024
        // up are not seen, and those opened by other threads are counted, so compare two counts
        // taken while the process is quiet: 12 before and 13 after means one more is open.
        n += fcntl(fd, F_GETFD) != -1;
    }
    return n;
}

}  // namespace android
