// Wraps one AudioTrack behind a lock and feeds it either through write or through a callback. open
// sizes and creates the track, the calls after it forward to it under mLock, and close or the next
// successful open lets it go. The track plays at the caller's volume times the fade volume, which
// a fader holds by its address. In callback mode a CallbackData record links the track's thread to
// the sink. Locks are taken in the order record, then mLock: the callback runs with the record
// locked and may call the sink, so a track is released without mLock.
#define LOG_TAG "AudioOutput"

#include "services/AudioOutput.h"

#include <algorithm>
#include <climits>

#include <audio/AudioParameter.h>
#include <audio/AudioSystem.h>
#include <foundation/ADebug.h>
#include <log/log.h>

namespace android {

namespace {

// A fade volume in [0, 1]; NaN counts as silence.
float clampVolume(float volume) { return volume >= 0.0f ? std::min(volume, 1.0f) : 0.0f; }

}  // namespace

// One per track made with a callback, so that a late event of a replaced track finds its own
// record and not the sink's current one. The sink owns it through mCallbackData; releaseTrack
// frees it, or CallbackWrapper does when the release happened inside the callback. Clearing the
// output pointer cuts the track off from the sink.
class AudioOutput::CallbackData {
public:
    CallbackData(AudioOutput* output, AudioCallback callback, void* cookie)
        : mOutput(output), mCallback(callback), mCookie(cookie) {}

    // The callback runs with the record locked.
    void lock() { mLock.lock(); }
    void unlock() { mLock.unlock(); }

    // Called with the record locked.
    AudioOutput* getOutput() const { return mOutput; }
    void setOutput(AudioOutput* output) { mOutput = output; }
    AudioCallback callback() const { return mCallback; }
    void* cookie() const { return mCookie; }
    // The sink let go of the record from inside its own callback: the wrapper frees it on the way out.
    bool released() const { return mReleased; }
    void setReleased() { mReleased = true; }

    // The record whose callback runs on this thread (null outside a callback).
    static CallbackData*& running() {
        // Per thread, so releaseTrack can tell a call made from inside this record's callback from
        // one made on another thread. Returned by reference for CallbackWrapper to set and
        // restore.
        static thread_local CallbackData* sRunning = nullptr;
        return sRunning;
    }

private:
    Mutex mLock;
    AudioOutput* mOutput;
    bool mReleased = false;
    const AudioCallback mCallback;
    void* const mCookie;

    CallbackData(const CallbackData&) = delete;
    CallbackData& operator=(const CallbackData&) = delete;
};

AudioOutput::AudioOutput(audio_session_t sessionId, int uid, int pid, const audio_attributes_t* attr)
    : mSessionId(sessionId), mUid(uid), mPid(pid) {
    ALOGV("AudioOutput(%d)", sessionId);
    setAudioAttributes(attr);
}

AudioOutput::~AudioOutput() {
    ALOGV("~AudioOutput(%d)", mSessionId);
    // Comes before the members go, so a running callback is waited for while the sink is still
    // whole.
    close();
    delete mAttributes;
    mAttributes = nullptr;
}

// Must be called without mLock, after the track and record have been taken out of the members. On
// another thread it waits for a running callback, and that callback may itself be waiting for
// mLock.
void AudioOutput::releaseTrack(sp<AudioTrack>& track, CallbackData* data) {
    // Locking the record here, as the path below does, would block this thread on a mutex it
    // already holds.
    if (data != nullptr && CallbackData::running() == data) {
        // Called from inside this track's callback, which holds the record's lock: no later callback
        // reaches the sink, the track ends its thread once the callback returns (its destructor does not
        // join it from there), and the wrapper frees the record when the callback is over.
        data->setOutput(nullptr);
        data->setReleased();
        track.clear();
        return;
    }
    if (data != nullptr) {
        // Waits for a running callback; later ones find no sink and fill nothing.
        data->lock();
        data->setOutput(nullptr);
        data->unlock();
    }
    track.clear();  // the track's destructor joins its callback thread
    // Last, because until the track is gone its thread may still enter CallbackWrapper with this
    // pointer.
    delete data;
}

status_t AudioOutput::open(uint32_t sampleRate, int channelCount, audio_channel_mask_t channelMask,
                           audio_format_t format, int bufferCount, AudioCallback cb, void* cookie,
                           audio_output_flags_t flags, const audio_offload_info_t* offloadInfo,
                           bool doNotReconnect, uint32_t suggestedFrameCount) {
    ALOGV("open(%u, %d, 0x%x, 0x%x, %d, %d, 0x%x)", sampleRate, channelCount, channelMask, format, bufferCount,
          mSessionId, flags);

    audio_stream_type_t streamType;
    {
        Mutex::Autolock autoLock(mLock);
        streamType = mStreamType;
    }

    uint64_t frameCount = 0;
    if ((flags & AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD) == 0) {
        size_t afFrameCount = 0;
        uint32_t afSampleRate = 0;
        if (AudioSystem::getOutputFrameCount(&afFrameCount, streamType) != NO_ERROR) {
            return NO_INIT;
        }
        if (AudioSystem::getOutputSamplingRate(&afSampleRate, streamType) != NO_ERROR) {
            return NO_INIT;
        }
        // The output's buffer converted to the track's rate: 960 frames at 48000 Hz become 882
        // frames at 44100 Hz.
        const uint64_t periodFrames =
                afSampleRate == 0 ? 0 : static_cast<uint64_t>(sampleRate) * afFrameCount / afSampleRate;
        // A period of 0 frames leaves the frame count to the platform (its minimum).
        if (periodFrames != 0) {
            int64_t buffers = bufferCount;
            if (buffers == 0) {
                // Rounds up: with periods of 882 frames, a suggestion of 2000 needs 3. No
                // suggestion gives 0 buffers, which the minimum below leaves alone so that the
                // platform chooses.
                buffers = static_cast<int64_t>((periodFrames + suggestedFrameCount - 1) / periodFrames);
            }
            if (buffers != 0 && buffers < mMinBufferCount) {
                ALOGV("bufferCount (%lld) increased to %d", (long long)buffers, mMinBufferCount);
                buffers = mMinBufferCount;
            }
            // Dividing the limit avoids a product that could overflow; past this test the frame
            // count fits 32 bits.
            if (periodFrames > UINT32_MAX || static_cast<uint64_t>(buffers) > UINT32_MAX / periodFrames) {
                ALOGE("open() frame count out of range: %llu frames x %lld buffers",
                      (unsigned long long)periodFrames, (long long)buffers);
                return NO_INIT;
            }
            frameCount = periodFrames * static_cast<uint64_t>(buffers);
        }
    } else if (cb == nullptr || offloadInfo == nullptr) {
        ALOGE("OffloadInfo or CB is not present");
        return BAD_VALUE;
    }

    if (channelMask == AUDIO_CHANNEL_NONE) {
        channelMask = audio_channel_out_mask_from_count(static_cast<uint32_t>(channelCount));
        if (channelMask == AUDIO_CHANNEL_NONE) {
            ALOGE("open() error, can't derive mask for %d audio channels", channelCount);
            return NO_INIT;
        }
    }

    // Tracks and records that leave the sink die after the lock is released (declared before it).
    sp<AudioTrack> oldTrack;
    CallbackData* oldData = nullptr;
    status_t result = OK;
    {
        Mutex::Autolock autoLock(mLock);
        mCallback = cb;
        mCallbackCookie = cookie;

        ALOGV("creating new AudioTrack");
        sp<AudioTrack> track;
        CallbackData* newData = nullptr;
        if (cb == nullptr) {
            // The track's last argument is the highest speed its buffer must sustain, so slow
            // speeds are sized as normal: 0.5 becomes 1.0, and 10 becomes 8. The callback track
            // below is sized for normal speed.
            float targetSpeed = std::min(std::max(mPlaybackRate.mSpeed, 1.0f), 8.0f);
            if (targetSpeed != mPlaybackRate.mSpeed) {
                ALOGW("track target speed:%f clamped from playback speed:%f", targetSpeed, mPlaybackRate.mSpeed);
            }
            track = new AudioTrack(mStreamType, sampleRate, format, channelMask, static_cast<size_t>(frameCount),
                                   flags, nullptr, nullptr, 0, mSessionId, AudioTrack::TRANSFER_DEFAULT, nullptr,
                                   static_cast<uid_t>(mUid), static_cast<pid_t>(mPid), mAttributes, doNotReconnect,
                                   targetSpeed);
        } else {
            newData = new CallbackData(this, cb, cookie);
            track = new AudioTrack(mStreamType, sampleRate, format, channelMask, static_cast<size_t>(frameCount),
                                   flags, CallbackWrapper, newData, 0, mSessionId, AudioTrack::TRANSFER_CALLBACK,
                                   offloadInfo, static_cast<uid_t>(mUid), static_cast<pid_t>(mPid), mAttributes,
                                   doNotReconnect, 1.0f);
        }

        if (track == nullptr || track->initCheck() != NO_ERROR) {
            ALOGE("Unable to create audio track");
            oldTrack = track;  // dies unlocked; the sink's track stays as it was
            oldData = newData;
            result = NO_INIT;
        } else {
            mStreamType = track->streamType();
            // Set before the track is published, so it cannot start at a volume that ignores the
            // caller's setting or the fader.
            track->setVolume(mLeftVolume * mFadeVolume, mRightVolume * mFadeVolume);
            mSampleRateHz = sampleRate;
            mFlags = flags;
            mMsecsPerFrame = 1000.0f / (mPlaybackRate.mSpeed * static_cast<float>(sampleRate));
            mFrameSize = track->frameSize();
            // An earlier track that was not closed leaves now, with its record.
            oldTrack = mTrack;
            oldData = mCallbackData;
            mCallbackData = newData;
            mTrack = track;
            ALOGV("open() DONE status %d", result);
        }
    }
    // Outside the lock and after the swap: the previous track's callback may need mLock to finish.
    releaseTrack(oldTrack, oldData);
    return result;
}

void AudioOutput::close() {
    ALOGV("++close");
    sp<AudioTrack> track;
    CallbackData* data = nullptr;
    {
        Mutex::Autolock autoLock(mLock);
        // Taking both out under one lock makes a second close, or one racing with this, find
        // nothing to release.
        track = mTrack;
        mTrack.clear();
        data = mCallbackData;
        mCallbackData = nullptr;
    }
    ALOGV("--close");
    releaseTrack(track, data);
}

status_t AudioOutput::start() {
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return NO_INIT;
    applyVolume_l();
    return mTrack->start();
}

ssize_t AudioOutput::write(const void* buffer, size_t size, bool blocking) {
    Mutex::Autolock autoLock(mLock);
    LOG_ALWAYS_FATAL_IF(mCallback != nullptr, "Don't call write if supplying a callback.");
    if (mTrack == nullptr) return NO_INIT;
    // mLock is held for the whole write, so while a blocking one waits for room, the other
    // operations that take the lock wait too.
    return mTrack->write(buffer, size, blocking);
}

void AudioOutput::stop() {
    Mutex::Autolock autoLock(mLock);
    if (mTrack != nullptr) mTrack->stop();
    // Without this, a getPlayedOutDurationUs call that finds no new timestamp would report the
    // position from before the stop. pause leaves the count alone, so the position holds there.
    mLastFramesPlayed = 0;
}

void AudioOutput::flush() {
    Mutex::Autolock autoLock(mLock);
    if (mTrack != nullptr) mTrack->flush();
    mLastFramesPlayed = 0;
}

void AudioOutput::pause() {
    Mutex::Autolock autoLock(mLock);
    if (mTrack != nullptr) mTrack->pause();
}

void AudioOutput::setVolume(float left, float right) {
    Mutex::Autolock autoLock(mLock);
    mLeftVolume = left;
    mRightVolume = right;
    applyVolume_l();
}

void AudioOutput::getVolume(float* left, float* right) {
    Mutex::Autolock autoLock(mLock);
    if (left != nullptr) *left = mLeftVolume;
    if (right != nullptr) *right = mRightVolume;
}

void AudioOutput::attachFader(const void* fader, float volume) {
    Mutex::Autolock autoLock(mLock);
    // A newer fader takes over at once; from then on calls from the earlier one are ignored, its
    // detach included.
    mFader = fader;
    mFadeVolume = clampVolume(volume);
    applyVolume_l();
}

void AudioOutput::setFadeVolume(const void* fader, float volume) {
    Mutex::Autolock autoLock(mLock);
    // The null test matters once a fader has detached: mFader is null then and a null argument
    // would match.
    if (fader == nullptr || fader != mFader) return;
    mFadeVolume = clampVolume(volume);
    applyVolume_l();
}

void AudioOutput::detachFader(const void* fader) {
    Mutex::Autolock autoLock(mLock);
    if (fader == nullptr || fader != mFader) return;
    mFader = nullptr;
    mFadeVolume = 1.0f;
    applyVolume_l();
}

float AudioOutput::getFadeVolume() {
    Mutex::Autolock autoLock(mLock);
    return mFadeVolume;
}

// The factors multiply: a left volume of 0.8, a fade of 0.5 and a scale of 0.5 give 0.2.
void AudioOutput::applyVolume_l(float scale) {
    if (mTrack != nullptr) mTrack->setVolume(mLeftVolume * mFadeVolume * scale, mRightVolume * mFadeVolume * scale);
}

status_t AudioOutput::setPlaybackRate(const AudioPlaybackRate& rate) {
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) {
        // Applied by the next open.
        mPlaybackRate = rate;
        return OK;
    }
    const status_t result = mTrack->setPlaybackRate(rate);
    // A rate the track refuses leaves the stored rate and mMsecsPerFrame as they were.
    if (result != NO_ERROR) return result;
    CHECK_GT(rate.mSpeed, 0.f);
    mPlaybackRate = rate;
    if (mSampleRateHz != 0) {
        mMsecsPerFrame = 1000.0f / (rate.mSpeed * static_cast<float>(mSampleRateHz));
    }
    return OK;
}

status_t AudioOutput::getPlaybackRate(AudioPlaybackRate* rate) {
    if (rate == nullptr) return BAD_VALUE;
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return NO_INIT;
    *rate = mTrack->getPlaybackRate();
    return OK;
}

status_t AudioOutput::setParameters(const String8& keyValuePairs) {
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return NO_INIT;
    AudioParameter param(keyValuePairs);
    float scale = 1.0f;
    // A string with trackVolume is used up here; its other keys do not reach the track. The scale
    // is not stored, so the next volume change or start replaces it.
    if (param.getFloat(String8("trackVolume"), scale) == NO_ERROR) {
        ALOGI("AudioOutput::setParameters: trackVolume rate = %f", scale);
        applyVolume_l(scale);
        return OK;
    }
    return mTrack->setParameters(keyValuePairs);
}

String8 AudioOutput::getParameters(const String8& keys) {
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return String8();
    return mTrack->getParameters(keys);
}

// Duration of the frames played, carried forward from the moment they were counted to nowUs. 96000
// frames at 48000 Hz counted 30 ms ago give 2000000 + 30000 = 2030000 us.
int64_t AudioOutput::getPlayedOutDurationUs(int64_t nowUs) {
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr || mSampleRateHz == 0) return 0;

    uint32_t numFramesPlayed = 0;
    int64_t numFramesPlayedAtUs = 0;
    AudioTimestamp ts;
    const status_t res = mTrack->getTimestamp(ts);
    if (res == OK) {
        numFramesPlayed = ts.mPosition;
        numFramesPlayedAtUs = static_cast<int64_t>(ts.mTime.tv_sec) * 1000000LL + ts.mTime.tv_nsec / 1000;
        // An old timestamp is moved up to 100 ms before now, which caps what the extrapolation
        // below can add at 100 ms.
        if (nowUs - numFramesPlayedAtUs > 100000) {
            ALOGV("getTimestamp: returned stale timestamp nowUs(%lld) numFramesPlayedAtUs(%lld)", (long long)nowUs,
                  (long long)numFramesPlayedAtUs);
            numFramesPlayedAtUs = nowUs - 100000;
        }
        mLastFramesPlayed = numFramesPlayed;
    } else if (res == WOULD_BLOCK) {
        // Nothing new presented (just started, paused, flushed): the last good count, at now.
        numFramesPlayed = mLastFramesPlayed;
        numFramesPlayedAtUs = nowUs;
    } else {
        // The last resort is a position without a time. The latency is in ms, so times 500 is half
        // of it in us: 40 ms take 20000 us off the result.
        if (mTrack->getPosition(&numFramesPlayed) != OK) return -1;
        // Taken as played half the latency from now.
        numFramesPlayedAtUs = nowUs + static_cast<int64_t>(mTrack->latency()) * 500;
    }

    int64_t durationUs = static_cast<int64_t>(static_cast<int32_t>(numFramesPlayed)) * 1000000LL / mSampleRateHz +
                         nowUs - numFramesPlayedAtUs;
    // With no frame played, the elapsed time alone would count as playback. A short position less
    // half the latency can fall below zero and is raised to 0.
    if (numFramesPlayed == 0) {
        durationUs = 0;
    } else if (durationUs < 0) {
        ALOGV("getPlayedOutDurationUs: negative duration %lld set to zero", (long long)durationUs);
        durationUs = 0;
    }
    return durationUs;
}

status_t AudioOutput::getPosition(uint32_t* framesPlayed) {
    if (framesPlayed == nullptr) return BAD_VALUE;
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return NO_INIT;
    return mTrack->getPosition(framesPlayed);
}

status_t AudioOutput::getTimestamp(AudioTimestamp& timestamp) {
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return NO_INIT;
    return mTrack->getTimestamp(timestamp);
}

status_t AudioOutput::getFramesWritten(uint32_t* frames) {
    if (frames == nullptr) return BAD_VALUE;
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return NO_INIT;
    ExtendedTimestamp ets;
    const status_t status = mTrack->getTimestamp(&ets);
    // WOULD_BLOCK means there is no presented position to report yet; the client's own count is
    // taken in that case as well.
    if (status == OK || status == WOULD_BLOCK) {
        *frames = static_cast<uint32_t>(ets.mPosition[ExtendedTimestamp::LOCATION_CLIENT]);
    }
    return status;
}

int64_t AudioOutput::getBufferDurationInUs() {
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return 0;
    int64_t durationUs = 0;
    if (mTrack->getBufferDurationInUs(&durationUs) != OK) return 0;
    return durationUs;
}

uint32_t AudioOutput::latency() {
    Mutex::Autolock autoLock(mLock);
    return mTrack != nullptr ? mTrack->latency() : 0;
}

// NO_INIT is negative, so callers must test the sign before using the result as a size; the same
// goes for frameCount, bufferSize and channelCount.
ssize_t AudioOutput::frameSize() {
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return NO_INIT;
    return static_cast<ssize_t>(mFrameSize);
}

ssize_t AudioOutput::frameCount() {
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return NO_INIT;
    return static_cast<ssize_t>(mTrack->frameCount());
}

ssize_t AudioOutput::bufferSize() {
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return NO_INIT;
    return static_cast<ssize_t>(mTrack->frameCount() * mFrameSize);
}

ssize_t AudioOutput::channelCount() {
    Mutex::Autolock autoLock(mLock);
    if (mTrack == nullptr) return NO_INIT;
    return static_cast<ssize_t>(mTrack->channelCount());
}

float AudioOutput::msecsPerFrame() {
    Mutex::Autolock autoLock(mLock);
    return mMsecsPerFrame;
}

uint32_t AudioOutput::getSampleRate() {
    Mutex::Autolock autoLock(mLock);
    return mTrack != nullptr ? mTrack->getSampleRate() : 0;
}

audio_session_t AudioOutput::getSessionId() {
    return mSessionId;
}

// Keeps its own copy, which open hands to the track. Null drops the copy but leaves the stream
// type derived from it. A track already open is not touched.
void AudioOutput::setAudioAttributes(const audio_attributes_t* attributes) {
    Mutex::Autolock autoLock(mLock);
    if (attributes == nullptr) {
        delete mAttributes;
        mAttributes = nullptr;
        return;
    }
    if (mAttributes == nullptr) mAttributes = new audio_attributes_t;
    *mAttributes = *attributes;
    mStreamType = audio_attributes_to_stream_type(attributes);
}

void AudioOutput::setAudioStreamType(audio_stream_type_t streamType) {
    Mutex::Autolock autoLock(mLock);
    // Attributes take precedence: while some are set, this call has no effect.
    if (mAttributes == nullptr) mStreamType = streamType;
}

void AudioOutput::CallbackWrapper(int event, void* user, void* info) {
    CallbackData* data = static_cast<CallbackData*>(user);
    // Only a request for data carries a buffer; other events carry other records (or none).
    AudioTrack::Buffer* buffer =
            event == AudioTrack::EVENT_MORE_DATA ? static_cast<AudioTrack::Buffer*>(info) : nullptr;
    if (data == nullptr) {
        // A size of 0 tells the track that nothing was filled.
        if (buffer != nullptr) buffer->size = 0;
        return;
    }
    // Held across the callback, which keeps the sink alive: a close on another thread, also the
    // one in the destructor, waits in releaseTrack until this lock is free.
    data->lock();
    // Restored on both ways out, so a callback nested in another on the same thread does not wipe
    // the outer mark.
    CallbackData* const outer = CallbackData::running();
    CallbackData::running() = data;
    AudioOutput* me = data->getOutput();
    if (me == nullptr) {
        // The sink let go of this track.
        CallbackData::running() = outer;
        data->unlock();
        if (buffer != nullptr) buffer->size = 0;
        return;
    }

    switch (event) {
        case AudioTrack::EVENT_MORE_DATA: {
            if (buffer == nullptr) break;
            const size_t actualSize =
                    (*data->callback())(me, buffer->raw, buffer->size, data->cookie(), CB_EVENT_FILL_BUFFER);
            // Log when no data is returned from the callback.
            if (actualSize == 0 && buffer->size > 0) {
                ALOGV("callbackwrapper: empty buffer returned");
            }
            // The track reads back how many bytes were filled, which may be fewer than it offered.
            buffer->size = actualSize;
            break;
        }
        case AudioTrack::EVENT_UNDERRUN:
            // Offloaded tracks only report underruns; nothing to do.
            ALOGD("callbackwrapper: EVENT_UNDERRUN (discarded)");
            break;
        case AudioTrack::EVENT_NEW_IAUDIOTRACK:
            ALOGV("callbackwrapper: deliver EVENT_TEAR_DOWN");
            (*data->callback())(me, nullptr, 0, data->cookie(), CB_EVENT_TEAR_DOWN);
            break;
        case AudioTrack::EVENT_STREAM_END:
            ALOGV("callbackwrapper: deliver EVENT_STREAM_END");
            (*data->callback())(me, nullptr, 0, data->cookie(), CB_EVENT_STREAM_END);
            break;
        default:
            ALOGE("received unknown event type: %d inside CallbackWrapper !", event);
            break;
    }
    CallbackData::running() = outer;
    // The callback may have closed the sink, or opened it again, which let go of this record.
    const bool released = data->released();
    data->unlock();
    // Only this thread can have set the flag, and the sink no longer knows the record, so nobody
    // else frees it. The delete comes after unlock because the mutex lives in the record.
    if (released) {
        delete data;
    }
}

}  // namespace android
