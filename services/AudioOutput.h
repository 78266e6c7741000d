// AudioOutput: the audio sink of one player, a thin locked wrapper over one platform AudioTrack at a time.
//
// No looper of its own. Created by the facade on its audio session; opened, fed and driven by the audio
// renderers on their loopers, its volume set by the facade and faded by the background-music fader. Two
// ways of feeding the track:
//   - write mode (no callback): the caller writes PCM;
//   - callback mode (compressed offload): the track's callback thread pulls data through
//     CallbackWrapper, which runs the caller's AudioCallback under the open's CallbackData lock, never
//     under mLock, so the callback may call back into the sink.
// close() takes the track out under mLock and destroys it (ending its callback thread) after releasing
// the lock; the open's CallbackData is freed once its track is gone. From inside the track's own callback
// close (and an open over that track) returns at once: the track's thread ends when the callback returns
// and the wrapper then frees the record.
//
// Volume and playback rate survive a close and apply to every new track. A "trackVolume" scale set
// through setParameters lasts until the next setVolume, start or open. The background-music fader scales
// the caller's volume by a fade volume of its own, so the caller's volume survives the music: the track
// plays at the caller's volume times the fade volume (1.0 while no fader holds the sink).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <audio/AudioPlaybackRate.h>
#include <audio/AudioTimestamp.h>
#include <audio/AudioTrack.h>
#include <audio/AudioTypes.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/String8.h>

namespace android {

struct AudioOutput : public RefBase {
    enum cb_event_t {
        CB_EVENT_FILL_BUFFER = 0,  // fill the buffer; answer the bytes filled
        CB_EVENT_STREAM_END = 1,   // the track played out the end of the stream
        CB_EVENT_TEAR_DOWN = 2,    // the track was torn down and must be rebuilt
    };

    // Runs on the track's callback thread. buffer is null and size 0 for the stream-end and tear-down
    // events. Answers the number of bytes it filled.
    typedef size_t (*AudioCallback)(AudioOutput* audioSink, void* buffer, size_t size, void* cookie,
                                    cb_event_t event);

    AudioOutput(audio_session_t sessionId, int uid, int pid, const audio_attributes_t* attr);

    // Write mode without a callback; with AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD cb and offloadInfo are
    // required. bufferCount 0 is derived from suggestedFrameCount. OK, BAD_VALUE (offload without cb or
    // offload information) or NO_INIT (output query failed, no channel mask, track refused). Callers
    // close before they open again.
    status_t open(uint32_t sampleRate, int channelCount, audio_channel_mask_t channelMask, audio_format_t format,
                  int bufferCount, AudioCallback cb, void* cookie, audio_output_flags_t flags,
                  const audio_offload_info_t* offloadInfo, bool doNotReconnect, uint32_t suggestedFrameCount);
    void close();

    // Without a track: NO_INIT, and the calls below answer as stated (stop, flush, pause and setVolume
    // then only change the sink's own state).
    status_t start();
    // Write mode only: calling it while a callback is set is a broken invariant.
    ssize_t write(const void* buffer, size_t size, bool blocking);
    void stop();
    void flush();
    void pause();
    // The caller's volume.
    void setVolume(float left, float right);
    void getVolume(float* left, float* right);
    // The fade volume belongs to one fader at a time: attachFader makes fader its holder with the given
    // volume, setFadeVolume applies only for the holder, detachFader (by the holder) returns the sink to
    // 1.0. A fader that was replaced changes nothing. Volumes are clamped to [0, 1].
    void attachFader(const void* fader, float volume);
    void setFadeVolume(const void* fader, float volume);
    void detachFader(const void* fader);
    float getFadeVolume();
    // Without a track the rate is only stored; with one the track must accept it first.
    status_t setPlaybackRate(const AudioPlaybackRate& rate);
    status_t getPlaybackRate(AudioPlaybackRate* rate);
    // "trackVolume=<f>" scales the track's volume by f (the rest of such a string is not passed on);
    // anything else goes to the track.
    status_t setParameters(const String8& keyValuePairs);
    String8 getParameters(const String8& keys);  // "" without a track

    // Microseconds of audio the hardware has played, from the track's timestamp; 0 without a track, -1
    // when neither timestamp nor position can be read.
    int64_t getPlayedOutDurationUs(int64_t nowUs);
    status_t getPosition(uint32_t* framesPlayed);
    status_t getTimestamp(AudioTimestamp& timestamp);
    // Frames the client has written (the extended timestamp's client position).
    status_t getFramesWritten(uint32_t* frames);
    int64_t getBufferDurationInUs();  // 0 without a track or on error
    uint32_t latency();               // ms; 0 without a track
    ssize_t frameSize();
    ssize_t frameCount();
    ssize_t bufferSize();
    ssize_t channelCount();
    float msecsPerFrame();
    uint32_t getSampleRate();  // 0 without a track
    audio_session_t getSessionId();

    void setAudioAttributes(const audio_attributes_t* attributes);
    // Applies only while no attributes are set.
    void setAudioStreamType(audio_stream_type_t streamType);

    // The callback given to callback-mode tracks; user is the open's CallbackData.
    static void CallbackWrapper(int event, void* user, void* info);

protected:
    ~AudioOutput() override;

private:
    // The user data of one callback-mode track: its sink (null once the sink let go of the track), the
    // callback and cookie it was opened with, and the lock held while a callback runs.
    class CallbackData;

    // Detaches a track and its record taken out of the sink: no callback reaches the sink after this,
    // the track dies (its callback thread ends), then the record is freed. Called without mLock.
    static void releaseTrack(sp<AudioTrack>& track, CallbackData* data);
    // The caller's volume times the fade volume, to the track (when there is one).
    void applyVolume_l(float scale = 1.0f);

    // --- Guarded by mLock (renderer loopers, the facade's thread, the fader's looper).
    Mutex mLock;
    sp<AudioTrack> mTrack;
    AudioCallback mCallback = nullptr;  // null: write mode
    void* mCallbackCookie = nullptr;
    CallbackData* mCallbackData = nullptr;  // owned; callback mode only
    audio_stream_type_t mStreamType = AUDIO_STREAM_MUSIC;
    audio_attributes_t* mAttributes = nullptr;  // owned copy, or null
    const audio_session_t mSessionId;
    audio_output_flags_t mFlags = AUDIO_OUTPUT_FLAG_NONE;
    float mLeftVolume = 1.0f;
    float mRightVolume = 1.0f;
    const void* mFader = nullptr;  // the fader that holds the fade volume, or null
    float mFadeVolume = 1.0f;
    AudioPlaybackRate mPlaybackRate;
    uint32_t mSampleRateHz = 0;
    float mMsecsPerFrame = 0.0f;
    size_t mFrameSize = 0;
    const int mUid;
    const int mPid;
    uint32_t mLastFramesPlayed = 0;  // frame position of the last good timestamp
    const int32_t mMinBufferCount = 4;

    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;
};

}  // namespace android
