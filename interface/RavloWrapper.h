// RavloWrapper: the exported player object through which the embedder drives libravlo.
//
// Owns the looper "Ravlo Looper", the engine that runs on it and the player's AudioOutput. Keeps the
// public state machine (ravlo_state), decides which request is accepted in which state, converts the
// public milliseconds into the engine's microseconds, keeps at most one seek, one direction change, one
// region update and one surface change in flight (queueing only the latest further one of each kind),
// and forwards events to the embedder's listener without holding its lock.
//
// Threads: the embedder calls from any thread; the engine calls the notify operations from "Ravlo
// Looper". mLock serialises both. The listener is called on "Ravlo Looper" with mLock released; there,
// operations that wait for the engine are refused with INVALID_OPERATION (they could never be answered).
//
//            init                notifyInitCompleted(OK)        start
//   IDLE ──────────► INITIALIZING ──────────────────────► PREPARED ──────► STARTED ◄──┐
//     ▲                   │ notifyInitCompleted(err)                  pause │    start│
//     │                   ▼                                                 ▼         │
//     │                 ERROR ◄─────────── MEDIA_ERROR (any active state)  PAUSED ────┘
//     │ notifyResetComplete                                  (also MEDIA_PLAYBACK_COMPLETE)
//   RESET_IN_PROGRESS ◄── reset (any state but IDLE and RESET_IN_PROGRESS)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <utils/Condition.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/String8.h>

#include "interface/RavloTypes.h"
#include "interface/RavloWrapperListener.h"

namespace android {

struct ALooper;
struct AudioOutput;
struct AudioPlaybackRate;
class IGraphicBufferProducer;
class Parcel;
struct Ravlo;
class VideoFrame;

class RavloWrapper : public RefBase {
public:
    RavloWrapper();

    // --- Embedder's operations (any thread).
    status_t setListener(const sp<RavloWrapperListener>& listener);
    // The outcome of opening arrives through the listener (MEDIA_PREPARED or MEDIA_ERROR).
    status_t init(int fd, int64_t offset, int64_t length);
    status_t start();
    status_t pause();
    // Blocks until the engine has torn down.
    status_t reset();
    // Public seek types 0 to 4 only.
    status_t seekTo(int msec, ravlo_seek_type seekType);
    // text: a Parcel holding one String16, the region text.
    status_t updateRegionKVFData(int msec, const Parcel& text);
    // Blocks until the engine has taken the surface.
    status_t setVideoSurfaceTexture(const sp<IGraphicBufferProducer>& bufferProducer, int index);
    status_t setVideoScalingMode(int mode);
    bool isPlaying();
    status_t getCurrentPosition(int* msec);
    status_t getDuration(int* msec);
    status_t invoke(const Parcel& request, Parcel* reply);
    status_t setParameter(int key, const Parcel& request);
    status_t getParameter(int key, Parcel* reply);
    // Blocks until the engine has captured; the caller owns the frame. Null when there is none.
    VideoFrame* getCurrentFrame(size_t index);
    status_t setVideoCrop(int index, int left, int top, int right, int bottom);
    // Both block until the engine has answered.
    status_t getPlaybackSettings(AudioPlaybackRate* rate);
    status_t setPlaybackSettings(const AudioPlaybackRate& rate);
    status_t setVolume(float left, float right);
    status_t setLooping(bool looping);
    bool isLooping();
    status_t setPlaybackDirection(ravlo_playback_direction direction);
    ravlo_playback_direction getPlaybackDirection();
    // Blocks until the engine has answered.
    status_t setPlaybackEffect(ravlo_effect_type type, int startMsec);
    ravlo_effect_type getPlaybackEffect();
    bool isActiveEffectType();
    // A negative edge stands for "none": (-1, -1) switches the range off.
    status_t setPlaybackRange(int startMsec, int endMsec);
    status_t setBackgroundMusic(const Parcel& list);
    void notifyListener(int msg, int ext1, int ext2, const Parcel* obj);

    // --- Engine's reports ("Ravlo Looper").
    void notifyInitCompleted(status_t err, const Parcel* trackInfo);
    void notifyResetComplete();
    void notifySeekComplete(int64_t actualSeekTimeUs);
    void notifyRegionUpdated(int64_t updatePositionUs);
    void notifySetSurfaceComplete(int index);
    void notifyDuration(int64_t durationUs);
    void notifyDirectionComplete(ravlo_playback_direction direction);

protected:
    ~RavloWrapper() override;

private:
    friend struct RavloWrapperTestPeer;

    bool isActive_l() const;
    // False once a reset has begun: completions then start no queued request.
    bool mayStartQueued_l() const;
    // True (and logged) when called on "Ravlo Looper", where a wait for the engine never ends.
    bool onEngineLooper(const char* operation) const;
    // Calls the listener with the lock released (embedder threads).
    void notifyListener_l(int msg, int ext1, int ext2, const Parcel* obj);
    // The state change an event brings; the listener to tell, null when the event goes no further.
    sp<RavloWrapperListener> prepareNotification_l(int msg, int ext1, int ext2);
    // Tells the listener, touching nothing of the facade: the reports of the engine end with it.
    static void deliver(const sp<RavloWrapperListener>& listener, int msg, int ext1, int ext2, const Parcel* obj);
    // A seek completion's records; the listener to tell.
    sp<RavloWrapperListener> onSeekComplete_l(int64_t actualSeekTimeUs);
    void notifySeekComplete_l();
    void resetRequestRecords_l();

    // --- Immutable after construction.
    sp<ALooper> mLooper;
    sp<Ravlo> mPlayer;
    sp<AudioOutput> mAudioSink;

    Mutex mLock;
    Condition mCondition;  // reset and setVideoSurfaceTexture wait here

    // --- Guarded by mLock. The atomics are written under it and read without it as well.
    std::atomic<int32_t> mState{RAVLO_STATE_IDLE};
    std::atomic<int32_t> mCurrentDirection{RAVLO_PLAYBACK_DIRECTION_FORWARD};
    ravlo_playback_direction mPendingDirection = RAVLO_PLAYBACK_DIRECTION_FORWARD;
    String8 mPendingRegionText;
    std::atomic<int64_t> mDurationUs{-1};  // notifyDuration writes it without the lock
    int64_t mLastPositionUs = -1;
    int64_t mCurrentSeekTimeUs = -1;
    int64_t mPendingSeekTimeUs = -1;
    int64_t mCurrentUpdatePositionUs = -1;
    int64_t mPendingUpdatePositionUs = -1;
    int64_t mPlaybackRangeStartUs = -1;  // the range last given to the engine; -1 no edge
    int64_t mPlaybackRangeEndUs = -1;
    const int32_t mInstanceId;
    ravlo_seek_type mPendingSeekType = RAVLO_SEEK_NONE;
    ravlo_seek_type mCurrentSeekType = RAVLO_SEEK_NONE;
    int32_t mAudioSessionId = 0;
    bool mLooping = false;
    bool mDirectionChangeInProgress = false;
    std::atomic<int32_t> mEffectType{RAVLO_EFFECT_NONE};
    bool mSetSurfaceInProgress = false;
    bool mResetPending = false;    // a reset waits for notifyResetComplete
    uint32_t mResetGeneration = 0;  // counts completed resets
    sp<RavloWrapperListener> mListener;
};

}  // namespace android
