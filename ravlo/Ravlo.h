// Ravlo: the player engine.
//
// One handler on the facade's looper "Ravlo Looper" (the facade owns both). Every state change of the
// engine happens there: the public operations only post a message to the engine (or post one and wait
// for the reply), and onMessageReceived dispatches each code below to its handler. The engine reports
// to the facade by calling its notify operations directly from "Ravlo Looper", through a weak
// reference that it never promotes (the facade's destructor stops this looper, then clears it); when the
// facade is gone nothing is reported.
//
// The sources: Ravlo.cpp holds the message table; each state machine has a file of its own
// (RavloOpening, RavloAssembly, RavloNotifications, RavloParameters, RavloDirection, RavloAudioRebuild,
// RavloSeek, RavloVideoOutput), whose first lines name its handlers, helpers and fields.
//
// Owns, per track, one renderer record (renderer, its looper, id and state), the media clock, the
// region table, the background-music fader and the track sources. Borrows the facade's AudioOutput.
//
// Threads other than "Ravlo Looper" touch only: mEngineClock (under mClockLock, for
// getCurrentPosition), mEngineSurface and mVideoScalingMode (under mSurfaceLock, for
// setVideoScalingMode), and the atomics mHovering, mVideoFrameRate, mForceNormalSpeed (parameters).
// init and setWrapper write their fields on the caller's thread before the message that uses them is
// posted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <foundation/AHandler.h>
#include <foundation/AMessage.h>
#include <foundation/AString.h>
#include <utils/Errors.h>
#include <utils/List.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/Vector.h>

#include "base/BGMInfo.h"
#include "interface/RavloTypes.h"

namespace android {

class Parcel;
class RavloWrapper;
class Surface;
class IGraphicBufferProducer;
class DataSource;
struct IMediaExtractor;
struct IMediaSource;
class MetaData;
class MediaMonitor;
struct AClock;
struct ARegionInfo;
struct AVolumeFader;
struct AudioOutput;
struct AudioPlaybackRate;
struct Renderer;
class VideoFrame;

struct Ravlo : public AHandler {
    // One pipeline: its renderer on the renderer's own looper.
    struct RendererInfo : public RefBase {
        enum {
            kAudio = 0,         // file audio or background music
            kVideo = 1,
            kOffloadAudio = 2,
        };
        enum {
            STATE_CREATED = 0,
            STATE_INIT_COMPLETED = 1,
            STATE_STARTED = 2,
            STATE_PAUSED = 3,
            STATE_PAUSED_FOR_SEEK = 5,
        };

        int32_t mKind = kAudio;
        sp<ALooper> mRendererLooper;
        sp<Renderer> mRenderer;
        int32_t mRendererId = 0;        // the "r-id" of its notifications
        int32_t mRendererState = STATE_CREATED;
        bool mSeekCompleted = true;
        bool mEOS = false;
        bool mRangeEOS = false;

    protected:
        ~RendererInfo() override;  // stops the looper, drops the renderer, then the looper
    };

    // One audio or video track of the file.
    struct TrackInfo : public RefBase {
        size_t mTrackIndex = 0;
        bool mTrackSelected = false;
        int32_t mTrackType = 0;  // kTrackVideo or kTrackAudio
        sp<IMediaSource> mTrackSource;
        sp<MetaData> mTrackMeta;

    protected:
        ~TrackInfo() override;  // drops the metadata, then the source
    };

    // One background-music item (base/BGMInfo.h: the music reader shares it).
    using BGMInfo = android::BGMInfo;

    // Deferred work, run one at a time while the engine is initialised and no region update runs.
    struct Action : public RefBase {
        virtual void execute(Ravlo* player) = 0;
        virtual bool setParam(const char* /* name */, int64_t /* value */) { return false; }
    };

    struct SeekAction : public Action {
        SeekAction(int64_t seekTimeUs, bool needNotify, ravlo_seek_type seekType, int32_t trackType)
            : mSeekTimeUs(seekTimeUs), mNeedNotify(needNotify), mSeekType(seekType), mTrackType(trackType) {}
        void execute(Ravlo* player) override;
        // "seekTimeUs" re-aims the seek; answers true for every name.
        bool setParam(const char* name, int64_t value) override;

        int64_t mSeekTimeUs;
        bool mNeedNotify;
        ravlo_seek_type mSeekType;
        int32_t mTrackType;
        int64_t mSeekId = 0;  // the seek it belongs to: the actions of one request share it
        // An audio half goes where its seek's video arrived (exact and fast seeks); music keeps its time.
        bool mFollowsVideo = true;
        // The time is the video's last rendered one when the action runs (when the video answers).
        bool mAtVideoPosition = false;
    };

    struct SetSurfaceAction : public Action {
        explicit SetSurfaceAction(const sp<Surface>& surface);
        void execute(Ravlo* player) override;

        sp<Surface> mSurface;  // may be null
        int64_t mSeekId = 0;   // the re-show seeks queued with it; 0 for none

    protected:
        ~SetSurfaceAction() override;
    };

    enum {
        kTrackVideo = 1,
        kTrackAudio = 2,
    };

    // The engine's messages. Codes 1, 11, 15 and above 26 do not exist: they are fatal.
    enum {
        kWhatInit = 0,                   // {}
        kWhatSetVideoSurface = 2,        // {"surface" object (Surface or null), "index" int32}
        kWhatSetAudioSink = 3,           // {"sink" object}
        kWhatStart = 4,                  // {}
        kWhatPause = 5,                  // {}
        kWhatSeek = 6,                   // {"seekTimeUs" int64, "needNotify" int32, "seekType" int32}
        kWhatUpdateRegionKVFData = 7,    // {"kvfdata" string, "updatePositionUs" int64}
        kWhatReset = 8,                  // {}
        kWhatGetCurrentFrame = 9,        // {}  reply {"capture" message}
        kWhatSetVideoZoom = 10,          // {"left", "right", "top", "bottom" int32}
        kWhatSetPlaybackSettings = 12,   // {playback rate keys}  reply {"err"}
        kWhatGetPlaybackSettings = 13,   // {}  reply {"err", playback rate keys}
        kWhatSetPlaybackEffect = 14,     // {"effecttype" int32, "startTimeUs" int64}  reply {"err"}
        kWhatAudioNotify = 16,           // renderer notification {"r-id", "what", ...}
        kWhatVideoNotify = 17,           // renderer notification {"r-id", "what", ...}
        kWhatSetLooping = 18,            // {"looping" int32}
        kWhatSetPlaybackDirection = 19,  // {"direction" int32, "needNotify" int32}
        kWhatSetHDRIndicator = 20,       // {"HDR-Indicator" string}
        kWhatSetHDREnable = 21,          // {"HDR-ENABLE" string}
        kWhatEffectEvent = 22,           // {"generation" int64}
        kWhatSetDisableAudio = 23,       // {"disableAudio" int32}
        kWhatSetHovering = 24,           // {"hovering" int32}
        kWhatSetPlaybackRange = 25,      // {"starttime", "endtime" int64}
        kWhatSetBGM = 26,                // {"size" int32, "bgmData<i>" messages}
    };

    explicit Ravlo(int32_t pid);

    // --- Public operations: any thread. Each posts a message unless noted.

    // Opens a FileSource over a duplicate of fd and posts kWhatInit. The source's status when it fails.
    status_t init(int fd, int64_t offset, int64_t length);
    // Construction time stores the facade; its destruction clears it (on "Ravlo Looper", or once that
    // looper has stopped).
    void setWrapper(const wp<RavloWrapper>& wrapper);
    status_t setAudioSink(const sp<AudioOutput>& sink);
    status_t setVideoSurfaceTextureAsync(const sp<IGraphicBufferProducer>& bufferProducer, int index);
    // Direct call.
    status_t setVideoScalingMode(int mode);
    status_t start();
    status_t pause();
    status_t resetAsync();
    status_t seekToAsync(int64_t seekTimeUs, bool needNotify, ravlo_seek_type seekType);
    status_t updateRegionKVFData(int64_t updatePositionUs, const char* text);
    // Waits for the engine; the caller owns the frame. Null on every failure.
    VideoFrame* getCurrentFrame(size_t index);
    // Any negative edge: nothing posted, INVALID_OPERATION. The index is not used.
    status_t setVideoZoom(int index, int left, int top, int right, int bottom);
    // Both wait for the engine.
    status_t setPlaybackSettings(const AudioPlaybackRate& rate);
    status_t getPlaybackSettings(AudioPlaybackRate* rate);
    // Waits for the engine; the post status, else the engine's answer.
    status_t setPlaybackEffect(ravlo_effect_type type, int64_t startTimeUs);
    status_t setLooping(bool looping);
    status_t setPlaybackDirection(ravlo_playback_direction direction, bool needNotify);
    // Direct calls.
    status_t setParameter(int key, const Parcel& request);
    status_t getParameter(int key, Parcel* reply);
    status_t setPlaybackRange(int64_t startUs, int64_t endUs);
    status_t setBackgroundMusic(const Parcel& list);
    // Direct call: the media clock's position. UNKNOWN_ERROR (and -1) without a clock, NO_INIT while
    // the clock is not anchored.
    status_t getCurrentPosition(int64_t* positionUs);
    void clearDeferredActions();

protected:
    ~Ravlo() override;
    void onMessageReceived(const sp<AMessage>& msg) override;

private:
    friend struct RavloTestPeer;
    friend struct RavloSeekTestPeer;
    friend struct RavloDirectionTestPeer;

    // --- Lifecycle.
    void onInit();
    void onStart();
    void onPause();
    void onReset();
    void onSetVideoSurfaceMessage(const sp<AMessage>& msg);
    void onSetAudioSink(const sp<AMessage>& msg);

    // --- Teardown.
    // Puts every session field (RAVLO_SESSION_FIELDS) back to its default, and the scaling mode, the clock and
    // the metadata descriptor (closed) by hand.
    void clearInternalParameter();
    void clearAudio();
    void clearVideo();
    void clearRenderer(sp<RendererInfo>* info);
    // Reset leaves no deferred work behind: pending surface changes are stored for the next
    // initialisation and reported complete, pending seeks are dropped.
    void completeDeferredActionsForReset();
    void storeSurface(const sp<Surface>& surface);
    void setClock(const sp<AClock>& clock);

    // --- Deferred actions.
    void processDeferredActions();

    // --- Reports to the facade, while it lives (facade()).
    RavloWrapper* facade() const;
    void notifyWrapperInitCompleted(status_t err, const Parcel* trackInfo);
    void notifyWrapperSeekCompleted(int64_t actualSeekTimeUs);
    void notifyWrapperRegionUpdated(int64_t updatePositionUs);
    void notifyWrapperDirectionComplete(ravlo_playback_direction direction);
    void notifyWrapperResetComplete();
    void notifyWrapperSetSurfaceComplete(int index);
    void notifyWrapperDuration(int64_t durationUs);
    void notifyListener(int msg, int ext1, int ext2, const Parcel* obj);

    // --- Opening the file (onInit).
    status_t createMpeg4Extractor();
    // Reads the region metadata through mMetadataFd (consumed), tells every source the region text and
    // builds mRegionInfo; a super-slow recording is reported to the listener at once.
    void parseKVFData(bool forceNormalSpeed);
    void setRegionDataOnSources(const char* regionText, int32_t mode);
    void notifySuperSlowRegions();
    status_t preparePlayback();
    // The first selected track of a type, with its source's format as a message; null without one.
    sp<TrackInfo> prepareTrack(int32_t trackType, sp<AMessage>* format, status_t* err);

    // --- Pipeline assembly: 0 with the record stored, UNKNOWN_ERROR when a stage is not created, or
    // the renderer's init status (nothing stored).
    status_t setupVideo(const sp<IMediaSource>& source, const sp<AMessage>& format, sp<Surface> surface);
    status_t setupAudio(const sp<IMediaSource>& source, const sp<AMessage>& format);
    status_t setupOffloadAudio(const sp<IMediaSource>& source, const sp<AMessage>& format);
    bool checkOffloadExceptions(bool hasVideo);
    // A new record of the kind, with the next id of its side.
    sp<RendererInfo> newRendererInfo(int32_t kind);
    sp<AMessage> newRendererNotify(const sp<RendererInfo>& info);
    // Puts the renderer on a new looper of its own and initialises it; init's status.
    status_t startRenderer(const sp<RendererInfo>& info, const sp<Renderer>& renderer, const char* looperName,
                           int priority, bool softwareCodec);
    // Stores the record in *field when its renderer initialised, else takes it down; initResult.
    status_t storeRendererInfo(sp<RendererInfo> info, status_t initResult, sp<RendererInfo>* field);

    // --- Seek track selection: tracks[kTrackVideo], tracks[kTrackAudio]; false for a type without a rule.
    bool selectTrack(ravlo_seek_type type, bool* tracks);

    // --- Renderer notifications (messages 16 and 17).
    void onAudioNotify(const sp<AMessage>& msg);
    void onVideoNotify(const sp<AMessage>& msg);
    // The primary, then the secondary video renderer, those that exist.
    Vector<sp<Renderer>> videoRenderers() const;
    // The record a video notification belongs to (primary first), with its name for the logs.
    sp<RendererInfo> findVideoRecord(int32_t rendererId, const char** name) const;
    void onRendererInitCompleted(const sp<RendererInfo>& info, const sp<AMessage>& msg);
    void onVideoSeekCompleted(const sp<RendererInfo>& info, int64_t actualSeekTimeUs);
    void onAudioSeekCompleted(int64_t actualSeekTimeUs);
    // Both answer whether every counted renderer has ended (EOS or range end).
    bool allVideoEnded(bool range) const;
    bool playbackEnded(bool range, bool videoNotification) const;
    void anchorVideoIfClockIdle();
    void onOffloadTearDown(const sp<AMessage>& msg);
    void notifyPlaybackComplete();
    void setSyncBlockAll(bool block);

    // --- Parameters, playback settings, reports.
    status_t onSetPlaybackSettings(const AudioPlaybackRate& rate);
    status_t onGetPlaybackSettings(AudioPlaybackRate* rate);
    void setDecoderBoost(bool enable);
    void onSetHDRIndicator(const sp<AMessage>& msg);
    void onSetHDREnable(const sp<AMessage>& msg);
    void onSetDisableAudio(const sp<AMessage>& msg);
    void onSetHovering(const sp<AMessage>& msg);
    void writeTrackInfo(Parcel* reply) const;
    void setMediaMonitorInfo() const;

    // --- Direction, effects, range.
    void onSetPlaybackDirection(ravlo_playback_direction direction, bool needNotify);
    // The audio renderer's mode for a direction's mode: background music stays forward.
    ravlo_mode_type audioModeFor(ravlo_mode_type mode) const;
    bool audioPlaysForwardOnly() const;
    // Gives the audio renderer the mode of a direction (audioModeFor) and the video the clock when the
    // audio is silent in backward play.
    void setAudioRendererMode(ravlo_mode_type mode);
    // Seeks the audio to where the video stands (queued behind a seek in flight).
    void resyncAudioToVideo();
    // A video renderer switched its mode ('sRmc').
    void onRendererModeCompleted(const sp<RendererInfo>& info);
    status_t onSetPlaybackEffect(ravlo_effect_type type, int64_t startTimeUs);
    // The effect step machine: one step.
    void applyEffectEvent(ravlo_effect_type type);
    void onEffectEvent(const sp<AMessage>& msg);
    // The length of the region that holds timeUs; 0 outside every region or without a region table.
    int64_t calcRegionDuration(int64_t timeUs);
    // The playback speed an effect step asks for (pitch 1.0, default stretch and fallback).
    void setEffectSpeed(float speed);
    // An effect cancelled without an audio path to rebuild: its state is cleared at once.
    void endEffectAtOnce();
    void onSetPlaybackRange(const sp<AMessage>& msg);
    // Every renderer (audio, primary video, secondary video, those that exist).
    void setPlaybackRangeAll(bool enable, int64_t startUs, int64_t endUs);

    // --- Region updates, audio-path replacement, background music.
    void onRegionUpdateRequest(const sp<AMessage>& msg);
    void onUpdateRegionKVFData(int64_t updatePositionUs, const char* text);
    // The end of a region update without an audio path: the video re-seeks, drives the clock and
    // takes the play state back.
    void finishRegionUpdateWithoutAudio(int64_t updatePositionUs);
    // Brings playback back to the play state a region update started from.
    void restorePlayStateAfterRegionUpdate();
    void onSetBGM(const sp<AMessage>& msg);
    // Finds each music item's audio track and builds the music pipeline; falls back to the recording's
    // own sound when that fails.
    void onSetBackgroundMusic();
    // The recording's own sound comes back in place of a music list that cannot play.
    void fallBackToOwnSound();
    // The music pipeline over the first item, without a clock, and its fader. 0 with the record stored.
    status_t setupBGM();
    // Builds the audio path again (the own sound or the music) and arms its completion.
    void onReplaceAudioRenderer();
    // A rebuilt audio path reported 'intC': its seek, direction, range and play state.
    void onAudioReinitCompleted();
    // A rebuilt audio path taken down before it reported 'intC', with none to follow it: the video's
    // sync block goes, and an ending effect or a region update waiting for it ends without audio.
    void abandonAudioReinit();
    // The primary video record, else the secondary one; null without video.
    sp<RendererInfo> mainVideoRecord() const;
    // The play state to restore after a rebuild: the video renderer's state, else the audio one's (a seek
    // pause counts as started); STATE_CREATED with neither.
    int32_t currentPlayState() const;

    // --- Seeking. One seek is in flight at a time (mSeekTypeInFlight): no other seek action starts until it
    // ends, but for its own audio half, which its video completion re-aims and starts.
    void onSeekRequest(const sp<AMessage>& msg);
    // Track kTrackVideo moves the video pipelines, kTrackAudio the audio pipeline.
    void onSeek(int64_t seekTimeUs, bool needNotify, ravlo_seek_type seekType, int32_t trackType);
    // Playing forward, and a recording whose decoder can continue in place.
    bool isSmartSeekSupported() const;
    // mode 0 the previous, 1 the next, else the closest sync sample of the selected video track;
    // INVALID_OPERATION without one. The bool is not read.
    status_t getSyncFrameTime(bool, int64_t timeUs, int64_t* syncTimeUs, int mode);
    // Whether a smart video seek to *timeUs can continue decoding in place; updates mSmartSeekState.
    bool doSmartSeeking(ravlo_seek_type type, int64_t* timeUs);
    // Appends the actions of one seek (video, then audio) under a new seek id; returns the id. front: they
    // go before every waiting action instead.
    int64_t queueSeekActions(int64_t seekTimeUs, bool needNotify, ravlo_seek_type type, bool video, bool audio,
                             bool front = false);
    // The seek of a rebuilt audio path, through the seek queue: it gives way to a seek in flight or waiting
    // (a region update's excepted), and only the audio follows one that does not move it.
    void queueAudioReinitSeek(int64_t positionUs, bool regionUpdate, bool music);
    // Whether the seek in flight, or one waiting, moves the audio pipeline there is now.
    bool pendingSeekMovesAudio() const;
    // A seek that moves nothing: reported at once (when asked), without touching the seek in flight.
    void completeSeekAtOnce(bool needNotify, int64_t positionUs);
    // The video side of the seek in flight is done: re-aims and starts its audio half, if it has one.
    void startSeekAudioHalf(int64_t videoPositionUs);
    // The seek in flight is done: drops what is left of it, reports it when asked, runs the queue.
    void endSeek(int64_t actualSeekTimeUs);
    // A seek in flight waits for an audio half that can no longer report: it ends now.
    void onAudioGoneDuringSeek();
    // A surface change failed in the renderer: its re-show seeks are dropped.
    void dropSurfaceSeeks();
    // Whether the front of the queue is another seek that opens as soon as the one in flight ends (it then
    // holds the renderers again).
    bool nextSeekOpensNow() const;
    // Whether an action of that seek (0: of any seek) waits in the queue.
    bool seekActionQueued(int64_t seekId = 0) const;
    // The last rendered media time of the first of the primary video, secondary video and (when
    // withAudio) audio renderers that exist; -1 when none answers.
    int64_t lastRenderTime(bool withAudio);

    // --- Video output.
    void onQueueSurfaceChange(const sp<Surface>& surface);
    void onSetVideoSurface(const sp<Surface>& surface);
    // The video size report from a renderer's formats.
    void updateVideoSize(const sp<AMessage>& inputFormat, const sp<AMessage>& outputFormat);
    status_t onGetCurrentFrame(sp<AMessage>* capture);
    void onSetVideoZoom(const sp<AMessage>& msg);
    // Applies the scaling mode to a surface, with mSurfaceLock held: the window's answer.
    status_t applyScalingMode_l(const sp<Surface>& surface, int mode);

    // --- "Ravlo Looper" only, unless noted in the header comment.

    // Kept by reset (the music list goes with the pipelines in onReset, the fader with the audio pipeline).
    Vector<sp<BGMInfo>> mBGMInfoList;
    const int32_t mPid;                              // calling process id
    sp<AVolumeFader> mVolumeFader;
    wp<RavloWrapper> mWrapper;                       // set at construction time, kept
    Vector<sp<TrackInfo>> mSources;
    List<sp<Action>> mDeferredActions;               // completed or dropped by reset
    std::atomic<bool> mOpeningAborted{false};        // set by resetAsync on the caller's thread: the
                                                     // parsing of a file or music file stops; cleared by init

    // Put back by reset by hand: under their locks, or closed first.
    static constexpr int32_t kDefaultVideoScalingMode = 1;
    int32_t mVideoScalingMode = kDefaultVideoScalingMode;  // guarded by mSurfaceLock
    int32_t mMetadataFd = -1;                        // second duplicate of the caller's descriptor; -1 none
    sp<AClock> mEngineClock;                         // written under mClockLock

    // The fields of one session, with their defaults: type, name, default. These are the only place the
    // defaults are written: the declarations below take them, and reset (clearInternalParameter) puts
    // every field of the list back to them. A field that reset must restore belongs here.
#define RAVLO_SESSION_FIELDS(X)                                                                                       \
    X(AString, mHDRIndicator, )                                                                                       \
    X(float, mPlaybackSpeed, 1.0f)                                                                                    \
    X(int32_t, mKVFMode, 0)                       /* region mode told to the sources */                               \
    X(int32_t, mEffectStep, 0)                                                                                        \
    X(int32_t, mVideoRendererIdCounter, 0)                                                                            \
    X(int32_t, mAudioRendererIdCounter, 0)                                                                            \
    X(std::atomic<int32_t>, mHovering, 0)         /* also read by getParameter */                                     \
    X(std::atomic<int32_t>, mVideoFrameRate, -1)  /* also read by getParameter */                                     \
    X(int32_t, mLooping, 0)                       /* nothing in the engine reads it */                                \
    X(int32_t, mHDROffRequest, -1)                                                                                    \
    X(ravlo_seek_type, mSeekTypeInFlight, RAVLO_SEEK_NONE)                                                            \
    X(int32_t, mAudioRecordType, 0)                                                                                   \
    X(int32_t, mRecordingMode, 0)                                                                                     \
    X(int32_t, mPendingPlayState, 0)              /* 2 start, 3 pause asked before initialisation */                  \
    X(int64_t, mDurationUs, -1)                                                                                       \
    X(int64_t, mAvgSyncIntervalUs, -1)                                                                                \
    X(int64_t, mEffectStartTimeUs, -1)                                                                                \
    X(int64_t, mEffectEndTimeUs, -1)                                                                                  \
    X(int64_t, mPlaybackRangeStartUs, -1)                                                                             \
    X(int64_t, mPlaybackRangeEndUs, -1)                                                                               \
    X(int64_t, mReplaceAudioPositionUs, -1)                                                                           \
    X(int64_t, mEffectGeneration, 0)                                                                                  \
    X(bool, mInitialized, false)                  /* every renderer reported 'intC' */                                \
    X(bool, mDisableAudio, false)                                                                                     \
    X(bool, mEffectActive, false)                                                                                     \
    X(bool, mTemporaryForward, false)                                                                                 \
    X(bool, mAudioReinitPending, false)                                                                               \
    X(bool, mRegionUpdateInProgress, false)                                                                           \
    X(bool, mAudioSeekAtStart, false)                                                                                 \
    X(bool, mAudioSilent, false)                  /* audio that plays forward only, in backward play */               \
    X(bool, mVideoAnchorsForAudio, false)         /* the audio ended unheard: the video drives the clock */           \
    X(bool, mSeekNeedNotify, false)                                                                                   \
    X(bool, mVideoSeekDone, true)                                                                                     \
    X(bool, mOrvaneRecording, false)                                                                                  \
    X(std::atomic<bool>, mForceNormalSpeed, false) /* written by setParameter on the caller's thread */               \
    X(sp<ARegionInfo>, mRegionInfo, )                                                                                 \
    X(sp<MediaMonitor>, mMediaMonitor, )                                                                              \
    X(sp<Ravlo::RendererInfo>, mPrimaryVideoRendererInfo, )                                                           \
    X(sp<Ravlo::RendererInfo>, mSecondaryVideoRendererInfo, ) /* nothing fills it */                                  \
    X(sp<Ravlo::RendererInfo>, mAudioRendererInfo, ) /* audio, offload or background music */                         \
    X(ravlo_playback_direction, mPlaybackDirection, RAVLO_PLAYBACK_DIRECTION_FORWARD)                                 \
    X(bool, mDirectionNeedNotify, false)                                                                              \
    X(ravlo_effect_type, mEffectType, RAVLO_EFFECT_NONE)                                                              \
    X(ravlo_seek_type, mLastSeekType, RAVLO_SEEK_NONE)                                                                \
    X(int64_t, mLastSeekTargetUs, -1)                                                                                 \
    X(int32_t, mSmartSeekState, 0)                                                                                    \
    X(bool, mDecoderBoostEnabled, false)                                                                              \
    /* Seek bookkeeping (ids of Ravlo::SeekAction::mSeekId; 0 none). */                                               \
    X(int64_t, mSeekIdInFlight, 0)                /* the seek whose actions run */                                    \
    X(int64_t, mQueuedRequestSeekId, 0)           /* the latest requested seek still waiting: coalesced */            \
    X(int64_t, mSurfaceSeekId, 0)                 /* the re-show seeks of the surface change that ran last */

    // The value a session field holds (an atomic's value for an atomic).
    template <typename T>
    struct SessionValueOf {
        using type = T;
    };
    template <typename T>
    struct SessionValueOf<std::atomic<T>> {
        using type = T;
    };
    template <typename T>
    using SessionValue = typename SessionValueOf<T>::type;

#define RAVLO_DECLARE_SESSION_FIELD(type, name, value) type name{value};
    RAVLO_SESSION_FIELDS(RAVLO_DECLARE_SESSION_FIELD)
#undef RAVLO_DECLARE_SESSION_FIELD

    // Kept by reset.
    sp<Surface> mEngineSurface;                      // guarded by mSurfaceLock
    sp<AudioOutput> mEngineAudioSink;
    sp<IMediaExtractor> mExtractor;
    sp<DataSource> mDataSource;
    sp<MetaData> mFileMeta;
    int64_t mNextSeekId = 1;                         // the next Ravlo::SeekAction::mSeekId
    int64_t mRunningSeekId = 0;                      // the action inside onSeek

    // --- Locks of the fields shared with other threads.
    mutable Mutex mClockLock;    // mEngineClock: getCurrentPosition on the caller's thread
    mutable Mutex mSurfaceLock;  // mEngineSurface, mVideoScalingMode: setVideoScalingMode

    // --- Test seam: sees every message before the engine; answering true consumes it.
    Mutex mMessageHookLock;
    std::function<bool(const sp<AMessage>&)> mMessageHook;
};

}  // namespace android
