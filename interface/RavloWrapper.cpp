#define LOG_TAG "RavloWrapper"

#include "interface/RavloWrapper.h"

#include <algorithm>

#include <binder/IPCThreadState.h>
#include <binder/Parcel.h>
#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <log/log.h>
#include <utils/String16.h>

#include <audio/AudioSystem.h>

#include "ravlo/AudioOutput.h"
#include "ravlo/Ravlo.h"

namespace android {

namespace {

// Numbers the wrappers of the process from 0, so that log lines of several instances can be told
// apart; atomic because constructors may run on different threads at once.
std::atomic<int32_t> sInstanceCounter{0};

// Releases a held mutex for its scope and takes it again.
class Unlocked {
public:
    // The lock must be held by the calling thread. Whatever was read under it before this scope
    // may be out of date afterwards and has to be read again.
    explicit Unlocked(Mutex& lock) : mLock(lock) { mLock.unlock(); }
    ~Unlocked() { mLock.lock(); }

private:
    Mutex& mLock;
};

double secs(int64_t us) { return us / 1E6; }

// Public milliseconds from microseconds, rounded half away from zero.
int toMsec(int64_t us) { return static_cast<int>(us >= 0 ? (us + 500) / 1000 : (us - 500) / 1000); }

// Relies on the caller's kinds being contiguous, 0 to 4, so the engine's own 100, 101 and 102 are
// refused.
bool isPublicSeekType(int type) { return type >= RAVLO_SEEK_VIDEO_FAST && type <= RAVLO_SEEK_FAST; }

}  // namespace

RavloWrapper::RavloWrapper() : mLooper(new ALooper), mInstanceId(sInstanceCounter.fetch_add(1)) {
    ALOGI("[%d] RavloWrapper", mInstanceId);

    mLooper->setName("Ravlo Looper");
    // canCallJava attaches the looper thread to the Java VM, which a listener notified on that
    // thread needs if it calls into Java.
    mLooper->start(false /* runOnCallingThread */, true /* canCallJava */, -16);

    mPlayer = new Ravlo(IPCThreadState::self()->getCallingPid());
    mLooper->registerHandler(mPlayer);
    mPlayer->setWrapper(this);

    mAudioSessionId = AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION);
    // Holds the session id for the wrapper's whole life; the release in the destructor is the
    // other half of this call, so the two must stay paired.
    AudioSystem::acquireAudioSessionId(static_cast<audio_session_t>(mAudioSessionId), -1);
    ALOGI("[%d] RavloWrapper - acquireAudioSessionId", mInstanceId);

    mAudioSink = new AudioOutput(static_cast<audio_session_t>(mAudioSessionId),
                                 IPCThreadState::self()->getCallingUid(), IPCThreadState::self()->getCallingPid(),
                                 nullptr);
    // The wrapper keeps its own reference to the sink as well, because setVolume goes straight to
    // it and not through the engine.
    mPlayer->setAudioSink(mAudioSink);
}

RavloWrapper::~RavloWrapper() {
    ALOGI("[%d] ~RavloWrapper", mInstanceId);
    AudioSystem::releaseAudioSessionId(static_cast<audio_session_t>(mAudioSessionId), -1);
    ALOGI("[%d] ~RavloWrapper - releaseAudioSessionId", mInstanceId);
    // Waits for the engine's message under way (it may be telling us an event), unless this is its
    // thread; from then on the engine reports nothing. The engine holds no reference of its own, so the
    // player goes with the embedder's last one, on its thread.
    mLooper->stop();
    mPlayer->setWrapper(nullptr);
}

bool RavloWrapper::isActive_l() const {
    // Loaded once, so that the three comparisons judge one and the same state.
    const int32_t state = mState;
    return state == RAVLO_STATE_PREPARED || state == RAVLO_STATE_STARTED || state == RAVLO_STATE_PAUSED;
}

// ERROR still passes: only a teardown, running or finished, keeps a queued request from going to
// the engine.
bool RavloWrapper::mayStartQueued_l() const {
    return mState != RAVLO_STATE_RESET_IN_PROGRESS && mState != RAVLO_STATE_IDLE;
}

// Asked first by the requests that wait for an answer. The answer is produced on the engine's
// looper, so a wait on that same thread, for example inside a listener callback made there, would
// never end.
bool RavloWrapper::onEngineLooper(const char* operation) const {
    if (!mLooper->isCurrentThread()) {
        return false;
    }
    ALOGE("[%d] %s refused: it waits for the engine and was called on its looper", mInstanceId, operation);
    return true;
}

status_t RavloWrapper::setListener(const sp<RavloWrapperListener>& listener) {
    Mutex::Autolock l(mLock);
    if (listener == nullptr) {
        ALOGI("[%d] setListener with null parameter", mInstanceId);
    } else {
        ALOGI("[%d] setListener", mInstanceId);
    }
    // Null switches events off, but notifyListener_l still applies their state changes. A callback
    // that copied the previous listener before this line can still reach it after setListener has
    // returned.
    mListener = listener;
    return OK;
}

status_t RavloWrapper::init(int fd, int64_t offset, int64_t length) {
    Mutex::Autolock l(mLock);
    ALOGI("[%d] init fd(%d) in state(%d)", mInstanceId, fd, mState.load());
    if (mState != RAVLO_STATE_IDLE) {
        return INVALID_OPERATION;
    }
    // Has to precede the engine call: notifyInitCompleted acts on a result only in INITIALIZING,
    // and notifyListener_l drops a MEDIA_ERROR that arrives in IDLE, so the failure below would
    // otherwise never reach the listener.
    mState = RAVLO_STATE_INITIALIZING;
    const status_t err = mPlayer->init(fd, offset, length);
    if (err != OK) {
        // Reported like an asynchronous failure: the caller learns it from the listener.
        notifyListener_l(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, err, nullptr);
    }
    return OK;
}

status_t RavloWrapper::start() {
    Mutex::Autolock l(mLock);
    ALOGI("[%d] start, state is (%d)", mInstanceId, mState.load());
    switch (mState) {
        case RAVLO_STATE_PREPARED:
        case RAVLO_STATE_PAUSED:
            mPlayer->start();
            mState = RAVLO_STATE_STARTED;
            return OK;
        case RAVLO_STATE_STARTED:
            return OK;
        default:
            return INVALID_OPERATION;
    }
}

status_t RavloWrapper::pause() {
    Mutex::Autolock l(mLock);
    ALOGI("[%d] pause at state (%d)", mInstanceId, mState.load());
    switch (mState) {
        case RAVLO_STATE_STARTED:
            mState = RAVLO_STATE_PAUSED;
            mPlayer->pause();
            return OK;
        // Pausing before the first start is accepted and leaves PREPARED as it is.
        case RAVLO_STATE_PREPARED:
        case RAVLO_STATE_PAUSED:
            return OK;
        default:
            return INVALID_OPERATION;
    }
}

// Blocks until notifyResetComplete has cleared mResetPending and set IDLE. ERROR is accepted here,
// as this is the only way out of it; a second reset during the first is refused, so at most one
// caller waits for it.
status_t RavloWrapper::reset() {
    if (onEngineLooper("reset")) {
        return INVALID_OPERATION;
    }
    Mutex::Autolock l(mLock);
    ALOGI("[%d] reset at state (%d)", mInstanceId, mState.load());
    // Kept because mState is overwritten below, before the test for an interrupted preparation.
    const int32_t state = mState;
    if (state == RAVLO_STATE_IDLE) {
        return OK;
    }
    if (state == RAVLO_STATE_RESET_IN_PROGRESS) {
        return INVALID_OPERATION;
    }
    // From here on every other request is refused and late events change nothing.
    mState = RAVLO_STATE_RESET_IN_PROGRESS;
    // Set, like the state, before the callback below: notifyListener_l releases mLock while the
    // listener runs, and whoever calls in meanwhile must already find the reset under way.
    mResetPending = true;
    if (state == RAVLO_STATE_INITIALIZING) {
        // Releases an embedder that waits for preparation.
        notifyListener_l(MEDIA_PREPARED, 0, 0, nullptr);
    }
    mPlayer->resetAsync();
    // The wait releases mLock, which notifyResetComplete needs. The loop is required because a
    // finished surface change broadcasts on the same condition and wakes this caller too early.
    while (mResetPending) {
        mCondition.wait(mLock);
    }
    return OK;
}

// Sends the seek at once or, with one in flight, stores it in the single pending slot. For seeks
// to 1000, 2000 and 3000 ms in quick succession, the engine gets 1000; 2000 waits and is replaced
// by 3000, which notifySeekComplete sends. The listener then gets two completions for three
// accepted calls.
status_t RavloWrapper::seekTo(int msec, ravlo_seek_type seekType) {
    if (!isPublicSeekType(seekType)) {
        ALOGW("[%d] seekTo with unknown seek type (%d)", mInstanceId, seekType);
        return BAD_VALUE;
    }
    Mutex::Autolock l(mLock);
    if (!isActive_l()) {
        ALOGE("[%d] Attempt to perform seekTo in wrong state: mState=(%d)", mInstanceId, mState.load());
        return INVALID_OPERATION;
    }
    if (msec < 0) {
        ALOGW("[%d] Attempt to seek to invalid position: %d", mInstanceId, msec);
        msec = 0;
    }
    if (isActiveEffectType()) {
        // The engine would not run it: no seek is in flight and no event follows.
        ALOGI("[%d] Denied seek, because of active effect type", mInstanceId);
        return INVALID_OPERATION;
    }
    // Multiplied in 64 bits: 3000000 ms is 3000000000 us, beyond a 32-bit int.
    int64_t seekTimeUs = msec * 1000LL;
    // Copied once, since notifyDuration stores it without mLock; the test and the clamp must use
    // the same value.
    const int64_t durationUs = mDurationUs;
    // A duration below 1 us counts as unknown and clamps nothing. With 10000000 us, a request for
    // 12000 ms becomes 10000000 us, or 9999000 us for RAVLO_SEEK_VIDEO_FAST, which thus aims 1 ms
    // before the end; the max keeps durations under 1000 us from going negative.
    if (durationUs >= 1 && seekTimeUs >= durationUs) {
        ALOGW("[%d] Attempt to seek to past end of file: seekTo %lld us (%.2f secs), EOF = %lld", mInstanceId,
              (long long)seekTimeUs, secs(seekTimeUs), (long long)durationUs);
        seekTimeUs = durationUs;
        if (seekType == RAVLO_SEEK_VIDEO_FAST) {
            seekTimeUs = std::max<int64_t>(durationUs - 1000, 0);
        }
    }
    // A negative time means that no seek is in flight; 0 is a real target.
    if (mCurrentSeekTimeUs < 0) {
        ALOGI("[%d] seekTo %lld us (%.2f secs), seekType (%d)", mInstanceId, (long long)seekTimeUs, secs(seekTimeUs),
              seekType);
        mCurrentSeekTimeUs = seekTimeUs;
        mCurrentSeekType = seekType;
        mPlayer->seekToAsync(seekTimeUs, true /* needNotify */, seekType);
    } else {
        mPendingSeekTimeUs = seekTimeUs;
        mPendingSeekType = seekType;
        ALOGI("[%d] seek in progress to SeekPosition %lld us (%.2f secs) - queue up seekTo %lld us (%.2f secs), "
              "seekType (%d)",
              mInstanceId, (long long)mCurrentSeekTimeUs, secs(mCurrentSeekTimeUs), (long long)seekTimeUs,
              secs(seekTimeUs), seekType);
    }
    // From now on the target counts as the last known position, before the engine has got there;
    // notifySeekComplete corrects it to the time really reached.
    mLastPositionUs = seekTimeUs;
    return OK;
}

status_t RavloWrapper::updateRegionKVFData(int msec, const Parcel& text) {
    ALOGI("[%d] updateRegionKVFData", mInstanceId);
    Mutex::Autolock l(mLock);
    if (!isActive_l()) {
        ALOGE("[%d] Attempt to update region in wrong state: mState=(%d)", mInstanceId, mState.load());
        return INVALID_OPERATION;
    }
    // Reading starts at the beginning of the parcel, wherever an earlier reader left its position.
    // The UTF-16 text is then converted to UTF-8.
    text.setDataPosition(0);
    const String8 regionText(text.readString16());
    if (msec < 0) {
        ALOGW("[%d] Attempt to update to invalid position: %d", mInstanceId, msec);
        msec = 0;
    }
    const int64_t updatePositionUs = msec * 1000LL;
    const int64_t durationUs = mDurationUs;
    if (durationUs >= 1 && updatePositionUs >= durationUs) {
        ALOGW("[%d] Attempt to update position to past end of file: updateSeek %lld us (%.2f secs), EOF = %lld",
              mInstanceId, (long long)updatePositionUs, secs(updatePositionUs), (long long)durationUs);
    }
    // The same scheme as for seeks: a negative time means that no update is in flight, otherwise
    // the request goes to the pending slot.
    if (mCurrentUpdatePositionUs < 0) {
        ALOGI("[%d] Updating at position %lld us (%.2f secs)", mInstanceId, (long long)updatePositionUs,
              secs(updatePositionUs));
        mCurrentUpdatePositionUs = updatePositionUs;
        mPlayer->updateRegionKVFData(updatePositionUs, regionText.c_str());
        if (mPendingSeekTimeUs >= 1) {
            // The update re-seeks the pipelines itself: the seeks asked for are answered now.
            mPendingSeekType = RAVLO_SEEK_NONE;
            // Cleared before the notification, which releases mLock: a seek made from the callback
            // then finds none in flight and is sent at once instead of being queued behind one
            // already answered.
            mCurrentSeekTimeUs = -1;
            mPendingSeekTimeUs = -1;
            notifySeekComplete_l();
        }
    } else {
        // Position and text are replaced together, so a later request supersedes a queued one
        // entirely and text never pairs with another request's position.
        mPendingUpdatePositionUs = updatePositionUs;
        mPendingRegionText = regionText;
        ALOGI("[%d] Update region in progress to SeekPosition %lld us (%.2f secs) - queue up update pos %lld us "
              "(%.2f secs)",
              mInstanceId, (long long)mCurrentUpdatePositionUs, secs(mCurrentUpdatePositionUs),
              (long long)updatePositionUs, secs(updatePositionUs));
    }
    mLastPositionUs = updatePositionUs;
    return OK;
}

// Synchronous for the caller: returns once notifySetSurfaceComplete has cleared the flag. A second
// request during that time is refused, not queued.
status_t RavloWrapper::setVideoSurfaceTexture(const sp<IGraphicBufferProducer>& bufferProducer, int index) {
    if (onEngineLooper("setVideoSurfaceTexture")) {
        return INVALID_OPERATION;
    }
    Mutex::Autolock l(mLock);
    ALOGI("[%d] setVideoSurfaceTexture, index (%d)", mInstanceId, index);
    if (mState == RAVLO_STATE_INITIALIZING || mState == RAVLO_STATE_RESET_IN_PROGRESS || mSetSurfaceInProgress) {
        return INVALID_OPERATION;
    }
    mSetSurfaceInProgress = true;
    const status_t err = mPlayer->setVideoSurfaceTextureAsync(bufferProducer, index);
    if (err != OK) {
        // Nothing will answer a request that never reached the engine.
        mSetSurfaceInProgress = false;
        return err;
    }
    // The wait releases mLock for the engine's answer. A completed reset clears the flag too, so a
    // caller caught by one also returns, with OK.
    while (mSetSurfaceInProgress) {
        mCondition.wait(mLock);
    }
    return OK;
}

status_t RavloWrapper::setVideoScalingMode(int mode) {
    ALOGI("[%d] setVideoScalingMode mode (%d)", mInstanceId, mode);
    return mPlayer->setVideoScalingMode(mode);
}

// Goes by the requested state alone, without asking the engine: true from an accepted start until
// a pause, an end without looping, an error or a reset.
bool RavloWrapper::isPlaying() { return mState == RAVLO_STATE_STARTED; }

// Asks the engine only when its answer is of use. In PAUSED and PREPARED, and while a seek to a
// time above 0 runs, the stored position is returned, so during such a seek callers see the target
// and not the place being left.
status_t RavloWrapper::getCurrentPosition(int* msec) {
    if (msec == nullptr) {
        return BAD_VALUE;
    }
    Mutex::Autolock l(mLock);
    // After a reset the stored position is -1, which is reported as 0.
    int64_t positionUs = std::max<int64_t>(mLastPositionUs, 0);
    if (mCurrentSeekTimeUs <= 0 && mState != RAVLO_STATE_PAUSED && mState != RAVLO_STATE_PREPARED) {
        int64_t engineUs = -1;
        status_t err;
        {
            // The engine is queried without mLock because its notify methods need it: if the query
            // waited for the looper while the looper waited for the lock, neither would go on.
            Unlocked u(mLock);
            err = mPlayer->getCurrentPosition(&engineUs);
        }
        if (err == OK) {
            // Stored so that later calls in PAUSED, or after a failed query, have a recent value
            // to return.
            mLastPositionUs = engineUs;
            positionUs = engineUs;
        } else {
            // Read again rather than reusing the earlier copy, since a seek or a completion may
            // have changed it while the lock was free.
            positionUs = std::max<int64_t>(mLastPositionUs, 0);
        }
        ALOGV("getCurrentPosition (%d ms)", toMsec(positionUs));
    }
    *msec = toMsec(positionUs);
    return OK;
}

// Rounds to the nearest millisecond: 1234567 us gives 1235. A duration not yet known, -1 us, gives
// 499 / 1000 = 0, the value also written when the state refuses the call.
status_t RavloWrapper::getDuration(int* msec) {
    if (msec == nullptr) {
        return BAD_VALUE;
    }
    Mutex::Autolock l(mLock);
    if (!isActive_l()) {
        ALOGE("[%d] Attempt to call getDuration in wrong state: mState=(%d)", mInstanceId, mState.load());
        *msec = 0;
        return INVALID_OPERATION;
    }
    *msec = static_cast<int>((mDurationUs + 500) / 1000);
    return OK;
}

status_t RavloWrapper::invoke(const Parcel& request, Parcel* reply) {
    ALOGI("[%d] invoke", mInstanceId);
    if (mState == RAVLO_STATE_ERROR) {
        ALOGE("[%d] invoke called in error state", mInstanceId);
        return INVALID_OPERATION;
    }
    if (reply == nullptr) {
        ALOGE("[%d] reply is a NULL pointer", mInstanceId);
        return BAD_VALUE;
    }
    int32_t methodId;
    // The parcel begins with the int32 method id; when it cannot be read, the parcel's own error
    // is returned.
    status_t err = request.readInt32(&methodId);
    if (err != OK) {
        ALOGE("[%d] failed to retrieve the requested method to invoke", mInstanceId);
        return err;
    }
    switch (methodId) {
        case 1: {
            int32_t unused;
            request.readInt32(&unused);
            int msec;
            getCurrentPosition(&msec);
            return OK;
        }
        case 2: {
            int32_t unused;
            request.readInt32(&unused);
            return OK;
        }
        default:
            ALOGW("[%d] invoke unknown methodId : %d", mInstanceId, methodId);
            return INVALID_OPERATION;
    }
}

status_t RavloWrapper::setParameter(int key, const Parcel& request) {
    Mutex::Autolock l(mLock);
    ALOGI("[%d] setParameter key (%d)", mInstanceId, key);
    if (mState == RAVLO_STATE_ERROR) {
        ALOGE("[%d] setParameter called in error state", mInstanceId);
        return INVALID_OPERATION;
    }
    // Runs with mLock held, and the mutex is not recursive: the engine must not call a notify
    // method that takes the lock from inside this call, nor wait for looper work that does.
    return mPlayer->setParameter(key, request);
}

status_t RavloWrapper::getParameter(int key, Parcel* reply) {
    Mutex::Autolock l(mLock);
    ALOGI("[%d] getParameter key (%d)", mInstanceId, key);
    if (mState == RAVLO_STATE_ERROR) {
        ALOGE("[%d] getParameter called in error state", mInstanceId);
        return INVALID_OPERATION;
    }
    if (reply == nullptr) {
        return BAD_VALUE;
    }
    return mPlayer->getParameter(key, reply);
}

VideoFrame* RavloWrapper::getCurrentFrame(size_t index) {
    if (onEngineLooper("getCurrentFrame")) {
        return nullptr;
    }
    {
        // The lock covers the checks only. The engine call below waits for the looper, and the
        // looper may itself be waiting for mLock in a notify method.
        Mutex::Autolock l(mLock);
        ALOGI("[%d] getCurrentFrame index(%zu)", mInstanceId, index);
        if (!isActive_l()) {
            ALOGW("[%d] Attempt to perform getCurrentFrame in wrong state: mState=(%d)", mInstanceId,
                  mState.load());
            return nullptr;
        }
        // A running seek, including one to 0, yields null; the caller can try again after
        // MEDIA_SEEK_COMPLETE.
        if (mCurrentSeekTimeUs >= 0) {
            ALOGI("[%d] Seek in progress, do not getCurrentFrame", mInstanceId);
            return nullptr;
        }
    }
    return mPlayer->getCurrentFrame(index);
}

status_t RavloWrapper::setVideoCrop(int index, int left, int top, int right, int bottom) {
    Mutex::Autolock l(mLock);
    if (!isActive_l()) {
        ALOGW("[%d] Attempt to perform setVideoCrop in wrong state: mState=(%d)", mInstanceId, mState.load());
        return INVALID_OPERATION;
    }
    ALOGI("[%d] setVideoCrop index(%d), left(%d), top(%d), right(%d), bottom(%d)", mInstanceId, index, left, top,
          right, bottom);
    return mPlayer->setVideoZoom(index, left, top, right, bottom);
}

status_t RavloWrapper::getPlaybackSettings(AudioPlaybackRate* rate) {
    if (onEngineLooper("getPlaybackSettings")) {
        return INVALID_OPERATION;
    }
    if (rate == nullptr) {
        return BAD_VALUE;
    }
    // Called without mLock, as is the setter below, because the call waits for the looper, whose
    // notify methods take that lock.
    return mPlayer->getPlaybackSettings(rate);
}

status_t RavloWrapper::setPlaybackSettings(const AudioPlaybackRate& rate) {
    if (onEngineLooper("setPlaybackSettings")) {
        return INVALID_OPERATION;
    }
    return mPlayer->setPlaybackSettings(rate);
}

status_t RavloWrapper::setVolume(float left, float right) {
    Mutex::Autolock l(mLock);
    if (!isActive_l()) {
        ALOGW("[%d] Attempt to perform setVolume in wrong state: mState=(%d)", mInstanceId, mState.load());
        return INVALID_OPERATION;
    }
    ALOGI("[%d] setVolume left (%f), right (%f)", mInstanceId, left, right);
    // Applied directly to the sink, so it needs no engine message and has no completion to wait
    // for.
    mAudioSink->setVolume(left, right);
    return OK;
}

status_t RavloWrapper::setLooping(bool looping) {
    Mutex::Autolock l(mLock);
    if (!isActive_l()) {
        ALOGW("[%d] Attempt to perform setLooping in wrong state: mState=(%d)", mInstanceId, mState.load());
        return INVALID_OPERATION;
    }
    ALOGI("[%d] setLooping looping(%d)", mInstanceId, looping);
    mLooping = looping;
    // The engine is told only when looping is switched on. Switching it off changes mLooping
    // alone, which notifyListener_l reads at the end of playback.
    if (looping) {
        mPlayer->setLooping(true);
    }
    return OK;
}

bool RavloWrapper::isLooping() {
    Mutex::Autolock l(mLock);
    if (mPlayer == nullptr) {
        ALOGI("[%d] isLooping: no active player", mInstanceId);
        return false;
    }
    return mLooping;
}

// Changes direction asynchronously; the call returns before the engine has switched. A request
// made during a change only updates mPendingDirection, and notifyDirectionComplete compares that
// with what was reached.
status_t RavloWrapper::setPlaybackDirection(ravlo_playback_direction direction) {
    ALOGI("[%d] setPlaybackDirection direction (%d)", mInstanceId, direction);
    if (direction < RAVLO_PLAYBACK_DIRECTION_FORWARD || direction > RAVLO_PLAYBACK_DIRECTION_BACKWARD) {
        return BAD_VALUE;
    }
    Mutex::Autolock l(mLock);
    if (!isActive_l()) {
        ALOGW("[%d] Attempt to perform setPlaybackDirection in wrong state: mState=(%d)", mInstanceId,
              mState.load());
        return INVALID_OPERATION;
    }
    if (isActiveEffectType()) {
        ALOGI("[%d] Denied direction, because of active effect type", mInstanceId);
        return INVALID_OPERATION;
    }
    // Tested before the comparison with mCurrentDirection, which already holds the direction being
    // switched to. With backward in flight and forward queued, asking for backward again must
    // overwrite the queued forward; were the comparison first, it would return OK and playback
    // would still end up forward.
    if (mDirectionChangeInProgress) {
        ALOGI("[%d] set playback direction in progress direction (%d) - queue up direction (%d)", mInstanceId,
              mCurrentDirection.load(), direction);
        mPendingDirection = direction;
        return OK;
    }
    if (direction == mCurrentDirection) {
        return OK;
    }
    mCurrentDirection = direction;
    mPlayer->setPlaybackDirection(direction, true /* needNotify */);
    mDirectionChangeInProgress = true;
    // Equal to the direction just sent, which means that nothing is queued: the completion starts
    // another change only when the two differ.
    mPendingDirection = direction;
    return OK;
}

ravlo_playback_direction RavloWrapper::getPlaybackDirection() {
    return static_cast<ravlo_playback_direction>(mCurrentDirection.load());
}

status_t RavloWrapper::setPlaybackEffect(ravlo_effect_type type, int startMsec) {
    ALOGI("[%d] setPlaybackEffect effect (%d), startTimeMs (%d)", mInstanceId, type, startMsec);
    if (type < RAVLO_EFFECT_NONE || type > RAVLO_EFFECT_BOUNCE) {
        return BAD_VALUE;
    }
    if (onEngineLooper("setPlaybackEffect")) {
        return INVALID_OPERATION;
    }
    uint32_t resetGeneration;
    {
        Mutex::Autolock l(mLock);
        if (!isActive_l()) {
            ALOGW("[%d] Attempt to perform setPlaybackEffect in wrong state: mState=(%d)", mInstanceId,
                  mState.load());
            return INVALID_OPERATION;
        }
        // Remembered because mLock is free during the engine call. If a reset completes meanwhile,
        // it clears mEffectType and raises the generation, say from 3 to 4; the comparison then
        // fails and the late answer does not mark an effect active in the new session.
        resetGeneration = mResetGeneration;
    }
    // A negative start time is taken as 0. The call waits for the engine and therefore runs
    // outside mLock.
    const status_t err = mPlayer->setPlaybackEffect(type, std::max(startMsec, 0) * 1000LL);
    Mutex::Autolock l(mLock);
    // An answer that crossed a reset belongs to the torn-down session.
    if (err == OK && resetGeneration == mResetGeneration) {
        mEffectType = type;
    }
    return err;
}

ravlo_effect_type RavloWrapper::getPlaybackEffect() { return static_cast<ravlo_effect_type>(mEffectType.load()); }

// While this is true, seekTo and setPlaybackDirection refuse. The type is stored only after the
// engine has accepted it, and returns to none through an accepted RAVLO_EFFECT_NONE or a reset.
bool RavloWrapper::isActiveEffectType() { return mEffectType != RAVLO_EFFECT_NONE; }

status_t RavloWrapper::setPlaybackRange(int startMsec, int endMsec) {
    Mutex::Autolock l(mLock);
    if (!isActive_l()) {
        ALOGW("[%d] Attempt to perform setPlaybackRange in wrong state: mState=(%d)", mInstanceId, mState.load());
        return INVALID_OPERATION;
    }
    ALOGI("[%d] setPlaybackRange startTime (%d) endTime (%d)", mInstanceId, startMsec, endMsec);
    // The engine's "no edge" is -1 us.
    const int64_t startUs = startMsec < 0 ? -1 : startMsec * 1000LL;
    const int64_t endUs = endMsec < 0 ? -1 : endMsec * 1000LL;
    mPlayer->setPlaybackRange(startUs, endUs);
    mPlaybackRangeStartUs = startUs;
    mPlaybackRangeEndUs = endUs;
    return OK;
}

status_t RavloWrapper::setBackgroundMusic(const Parcel& list) {
    Mutex::Autolock l(mLock);
    if (!isActive_l()) {
        ALOGW("[%d] Attempt to perform setBackgroundMusic in wrong state: mState=(%d)", mInstanceId,
              mState.load());
        return INVALID_OPERATION;
    }
    ALOGI("[%d] setBackgroundMusic", mInstanceId);
    mPlayer->setBackgroundMusic(list);
    return OK;
}

void RavloWrapper::notifyListener(int msg, int ext1, int ext2, const Parcel* obj) {
    sp<RavloWrapperListener> listener;
    {
        Mutex::Autolock l(mLock);
        listener = prepareNotification_l(msg, ext1, ext2);
    }
    deliver(listener, msg, ext1, ext2, obj);
}

void RavloWrapper::deliver(const sp<RavloWrapperListener>& listener, int msg, int ext1, int ext2, const Parcel* obj) {
    // The last thing an engine report does: the listener may let the facade go on this thread.
    if (listener != nullptr) {
        listener->notify(msg, ext1, ext2, obj);
    }
}

void RavloWrapper::notifyListener_l(int msg, int ext1, int ext2, const Parcel* obj) {
    sp<RavloWrapperListener> listener = prepareNotification_l(msg, ext1, ext2);
    if (listener == nullptr) {
        return;
    }
    Unlocked u(mLock);
    listener->notify(msg, ext1, ext2, obj);
}

sp<RavloWrapperListener> RavloWrapper::prepareNotification_l(int msg, int ext1, int ext2) {
    ALOGV("[%d] notifyListener_l msg (%d), ext1 (%d), ext2 (%d)", mInstanceId, msg, ext1, ext2);
    switch (msg) {
        case MEDIA_ERROR:
            if (mState == RAVLO_STATE_RESET_IN_PROGRESS || mState == RAVLO_STATE_IDLE) {
                ALOGI("[%d] MEDIA_ERROR (%d) of a torn-down session dropped", mInstanceId, ext2);
                return nullptr;
            }
            mState = RAVLO_STATE_ERROR;
            break;
        case MEDIA_PLAYBACK_COMPLETE:
            if (mState == RAVLO_STATE_RESET_IN_PROGRESS || mState == RAVLO_STATE_IDLE) {
                ALOGI("[%d] MEDIA_PLAYBACK_COMPLETE of a torn-down session dropped", mInstanceId);
                return nullptr;
            }
            if (mState == RAVLO_STATE_ERROR) {
                // Only reset leads out of ERROR.
                break;
            }
            if (mLooping && mState == RAVLO_STATE_STARTED) {
                ALOGI("[%d] enable looping", mInstanceId);
                // In a playback range every pass starts again at the range's edge, and exactly there: from
                // the file's start or end (or from a sync sample beyond the edge) it would show and play
                // what lies outside the range.
                const int64_t durationUs = mDurationUs;
                if (ext1 == RAVLO_PLAYBACK_DIRECTION_BACKWARD && mPlaybackRangeEndUs >= 0 &&
                    (durationUs < 1 || mPlaybackRangeEndUs < durationUs)) {
                    mPlayer->seekToAsync(mPlaybackRangeEndUs, false /* needNotify */, RAVLO_SEEK_EXACT);
                } else if (ext1 == RAVLO_PLAYBACK_DIRECTION_BACKWARD) {
                    mPlayer->seekToAsync(durationUs, false /* needNotify */, RAVLO_SEEK_FAST);
                } else if (ext1 == RAVLO_PLAYBACK_DIRECTION_FORWARD && mPlaybackRangeStartUs > 0) {
                    mPlayer->seekToAsync(mPlaybackRangeStartUs, false /* needNotify */, RAVLO_SEEK_EXACT);
                } else if (ext1 == RAVLO_PLAYBACK_DIRECTION_FORWARD) {
                    mPlayer->seekToAsync(0, false /* needNotify */, RAVLO_SEEK_FAST);
                }
                mPlayer->start();
                return nullptr;
            }
            mState = RAVLO_STATE_PAUSED;
            mPlayer->pause();
            break;
        default:
            break;
    }
    return mListener;
}

void RavloWrapper::notifySeekComplete_l() { notifyListener_l(MEDIA_SEEK_COMPLETE, 0, 0, nullptr); }

void RavloWrapper::notifyInitCompleted(status_t err, const Parcel* trackInfo) {
    ALOGI("[%d] notifyInitCompleted err : %d", mInstanceId, err);
    sp<RavloWrapperListener> listener;
    int msg;
    {
        Mutex::Autolock l(mLock);
        switch (mState) {
            case RAVLO_STATE_ERROR:
            case RAVLO_STATE_IDLE:
            case RAVLO_STATE_RESET_IN_PROGRESS:
                return;
            case RAVLO_STATE_INITIALIZING:
                if (err != OK) {
                    msg = MEDIA_ERROR;
                    listener = prepareNotification_l(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, err);
                } else {
                    mState = RAVLO_STATE_PREPARED;
                    msg = MEDIA_PREPARED;
                    listener = prepareNotification_l(MEDIA_PREPARED, 0, 0);
                }
                break;
            default:
                CHECK(mState == RAVLO_STATE_RESET_IN_PROGRESS || mState == RAVLO_STATE_IDLE ||
                      mState == RAVLO_STATE_ERROR);
                return;
        }
    }
    if (msg == MEDIA_ERROR) {
        deliver(listener, MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, err, nullptr);
    } else {
        deliver(listener, MEDIA_PREPARED, 0, 0, trackInfo);
    }
}

void RavloWrapper::notifyResetComplete() {
    ALOGI("[%d] notifyResetComplete", mInstanceId);
    Mutex::Autolock l(mLock);
    const int32_t state = mState;
    // Besides the reset requested here, completion is tolerated in PAUSED and ERROR; in the
    // remaining states it aborts the process.
    if (state != RAVLO_STATE_ERROR && state != RAVLO_STATE_PAUSED && state != RAVLO_STATE_RESET_IN_PROGRESS) {
        ALOGE("notifyResetComplete wrong state %d", state);
        TRESPASS();
    }
    mState = RAVLO_STATE_IDLE;
    resetRequestRecords_l();
    mResetPending = false;
    ++mResetGeneration;
    // Wakes everyone, since a reset caller and a surface caller can be waiting together and both
    // their flags have just been cleared.
    mCondition.broadcast();
}

void RavloWrapper::resetRequestRecords_l() {
    mCurrentDirection = RAVLO_PLAYBACK_DIRECTION_FORWARD;
    mPendingDirection = RAVLO_PLAYBACK_DIRECTION_FORWARD;
    mLooping = false;
    mDirectionChangeInProgress = false;
    mEffectType = RAVLO_EFFECT_NONE;
    // The engine has completed every surface change it held; a caller still waiting wakes.
    mSetSurfaceInProgress = false;
    mDurationUs = -1;
    mLastPositionUs = -1;
    mCurrentSeekTimeUs = -1;
    mPendingSeekTimeUs = -1;
    mCurrentSeekType = RAVLO_SEEK_NONE;
    mPendingSeekType = RAVLO_SEEK_NONE;
    mCurrentUpdatePositionUs = -1;
    mPendingUpdatePositionUs = -1;
    mPendingRegionText.clear();
    mPlaybackRangeStartUs = -1;
    mPlaybackRangeEndUs = -1;
}

void RavloWrapper::notifySeekComplete(int64_t actualSeekTimeUs) {
    sp<RavloWrapperListener> listener;
    {
        Mutex::Autolock l(mLock);
        listener = onSeekComplete_l(actualSeekTimeUs);
    }
    deliver(listener, MEDIA_SEEK_COMPLETE, 0, 0, nullptr);
}

sp<RavloWrapperListener> RavloWrapper::onSeekComplete_l(int64_t actualSeekTimeUs) {
    ALOGI("[%d] notifySeekComplete seekTime %lld us (%.2f secs)", mInstanceId, (long long)actualSeekTimeUs,
          secs(actualSeekTimeUs));
    if (mPendingSeekTimeUs < 0 || !mayStartQueued_l()) {
        mLastPositionUs = actualSeekTimeUs;
        mCurrentSeekTimeUs = -1;
        mCurrentSeekType = RAVLO_SEEK_NONE;
    } else if (mPendingSeekTimeUs == mCurrentSeekTimeUs && mPendingSeekType == mCurrentSeekType) {
        ALOGI("[%d] pending seek time and current seek time are same", mInstanceId);
        mLastPositionUs = actualSeekTimeUs;
        mCurrentSeekTimeUs = -1;
        mCurrentSeekType = RAVLO_SEEK_NONE;
    } else {
        ALOGI("[%d] executing queued seekTimeUs %lld us (%.2f secs), previous seek time %lld us (%.2f secs)",
              mInstanceId, (long long)mPendingSeekTimeUs, secs(mPendingSeekTimeUs), (long long)mCurrentSeekTimeUs,
              secs(mCurrentSeekTimeUs));
        mPlayer->seekToAsync(mPendingSeekTimeUs, true /* needNotify */, mPendingSeekType);
        mCurrentSeekTimeUs = mPendingSeekTimeUs;
        mCurrentSeekType = mPendingSeekType;
    }
    mPendingSeekTimeUs = -1;
    mPendingSeekType = RAVLO_SEEK_NONE;
    return prepareNotification_l(MEDIA_SEEK_COMPLETE, 0, 0);
}

void RavloWrapper::notifyRegionUpdated(int64_t updatePositionUs) {
    Mutex::Autolock l(mLock);
    ALOGI("[%d] notifyRegionUpdated updatePositionUs %lld us (%.2f secs)", mInstanceId, (long long)updatePositionUs,
          secs(updatePositionUs));
    if (mPendingUpdatePositionUs < 0 || !mayStartQueued_l()) {
        mLastPositionUs = updatePositionUs;
        mCurrentUpdatePositionUs = -1;
    } else {
        ALOGI("[%d] executing queued region update at position %lld us (%.2f secs), previously updated at %lld us "
              "(%.2f secs)",
              mInstanceId, (long long)mPendingUpdatePositionUs, secs(mPendingUpdatePositionUs),
              (long long)updatePositionUs, secs(updatePositionUs));
        mPlayer->updateRegionKVFData(mPendingUpdatePositionUs, mPendingRegionText.c_str());
        mCurrentUpdatePositionUs = mPendingUpdatePositionUs;
    }
    mPendingUpdatePositionUs = -1;
    mPendingRegionText.clear();
    mPlaybackRangeStartUs = -1;
    mPlaybackRangeEndUs = -1;
}

void RavloWrapper::notifySetSurfaceComplete(int index) {
    ALOGI("[%d] notifySetSurfaceComplete index (%d)", mInstanceId, index);
    Mutex::Autolock l(mLock);
    // A completion without a waiting request aborts the process. Since a finished reset clears the
    // flag, the engine must report its surface changes before it reports the reset.
    CHECK(mSetSurfaceInProgress);
    mSetSurfaceInProgress = false;
    // Must reach all waiters: a single signal could wake a reset caller, whose flag is still set,
    // and leave the surface caller asleep.
    mCondition.broadcast();
}

void RavloWrapper::notifyDuration(int64_t durationUs) {
    ALOGI("[%d] notifyDuration durationUs %lld us (%.2f secs)", mInstanceId, (long long)durationUs,
          secs(durationUs));
    // Stored without mLock, so the engine may report the duration even from inside a call that the
    // wrapper makes with the lock held.
    mDurationUs = durationUs;
}

void RavloWrapper::notifyDirectionComplete(ravlo_playback_direction direction) {
    Mutex::Autolock l(mLock);
    ALOGI("[%d] notifyDirectionComplete, current direction (%d)", mInstanceId, direction);
    // The pending direction differs from the reached one only if the caller changed its mind
    // during the switch. With backward reached and forward pending, forward is sent now;
    // mDirectionChangeInProgress stays set, and the next completion finds both equal and ends the
    // change.
    if (mDirectionChangeInProgress && mPendingDirection != direction && mayStartQueued_l()) {
        ALOGI("[%d] executing queued playback direction (%d)", mInstanceId, mPendingDirection);
        mCurrentDirection = mPendingDirection;
        mPlayer->setPlaybackDirection(mPendingDirection, true /* needNotify */);
        return;
    }
    mDirectionChangeInProgress = false;
    // Takes over the direction the engine reports, whatever was requested.
    mCurrentDirection = direction;
}

}  // namespace android
