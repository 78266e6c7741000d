// AudioTrack: the platform's audio output track, played by the host's virtual audio device.
//
// Built with the platform's constructor; every call goes to the device-side track (VirtualAudioTrack)
// that AudioDevice makes for it, or that a test's track factory supplies (AudioDevice::setTrackFactory).
// Two ways to feed it: write() (write mode) or a callback thread that asks for data with EVENT_MORE_DATA
// (callback mode, chosen by a callback function; compressed offload always uses it).
//
// Threads: every call is thread-safe and never waits for a running callback; only the destructor joins
// the callback thread (no callback runs after it returns).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <audio/AudioPlaybackRate.h>
#include <audio/AudioTimestamp.h>
#include <audio/AudioTypes.h>
#include <utils/Errors.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>
#include <utils/String8.h>

namespace android {

class VirtualAudioTrack;

class AudioTrack : public RefBase {
public:
    // Events of the callback thread.
    enum event_type {
        EVENT_MORE_DATA = 0,        // info: Buffer*; the callback sets size to the bytes it filled
        EVENT_UNDERRUN = 1,         // the device ran out of data while playing
        EVENT_LOOP_END = 2,
        EVENT_MARKER = 3,
        EVENT_NEW_POS = 4,
        EVENT_BUFFER_END = 5,
        EVENT_NEW_IAUDIOTRACK = 6,  // the track was torn down and must be rebuilt
        EVENT_STREAM_END = 7,       // a stopped compressed track has played out everything
        EVENT_NEW_TIMESTAMP = 8,
    };

    // The buffer of an EVENT_MORE_DATA request.
    class Buffer {
    public:
        size_t frameCount = 0;  // frames that fit (bytes for compressed data)
        size_t size = 0;        // in: bytes that fit; out: bytes filled
        union {
            void* raw;
            int16_t* i16;
            int8_t* i8;
        };
        Buffer() : raw(nullptr) {}
    };

    typedef void (*callback_t)(int event, void* user, void* info);

    enum transfer_type {
        TRANSFER_DEFAULT = 0,   // callback when a callback is given, else write
        TRANSFER_CALLBACK = 1,
        TRANSFER_OBTAIN = 2,
        TRANSFER_SYNC = 3,
        TRANSFER_SHARED = 4,
    };

    AudioTrack(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
               audio_channel_mask_t channelMask, size_t frameCount = 0,
               audio_output_flags_t flags = AUDIO_OUTPUT_FLAG_NONE, callback_t cbf = nullptr, void* user = nullptr,
               int32_t notificationFrames = 0, audio_session_t sessionId = AUDIO_SESSION_ALLOCATE,
               transfer_type transferType = TRANSFER_DEFAULT, const audio_offload_info_t* offloadInfo = nullptr,
               uid_t uid = AUDIO_UID_INVALID, pid_t pid = -1, const audio_attributes_t* pAttributes = nullptr,
               bool doNotReconnect = false, float maxRequiredSpeed = 1.0f);

    // OK, or NO_INIT for a bad sample rate, channel mask or format, offload without offload information,
    // offload the device refuses, or an injected failure.
    status_t initCheck() const;

    // From STOPPED or FLUSHED the position restarts at 0; from PAUSED it continues; INVALID_OPERATION
    // while already playing.
    status_t start();
    // PCM: STOPPED at once, queued data still plays out. Compressed: plays out, then EVENT_STREAM_END.
    void stop();
    bool stopped() const;
    void pause();
    // Ignored while playing; otherwise drops the queued data and resets the position.
    void flush();

    // Write mode: bytes accepted (whole frames only; non-blocking writes take what fits, 0 when full), or
    // a negative status (INVALID_OPERATION in callback mode).
    ssize_t write(const void* buffer, size_t size, bool blocking = true);

    // Each within [0, 1]; BAD_VALUE (old volume kept) otherwise.
    status_t setVolume(float left, float right);
    status_t setVolume(float volume) { return setVolume(volume, volume); }

    // BAD_VALUE outside the bounds of AudioPlaybackRate; INVALID_OPERATION for compressed offload.
    status_t setPlaybackRate(const AudioPlaybackRate& playbackRate);
    const AudioPlaybackRate& getPlaybackRate() const;

    status_t setParameters(const String8& keyValuePairs);
    String8 getParameters(const String8& keys);

    // The presented frame and its time; WOULD_BLOCK while stopped, flushed or paused and after a start
    // until a new frame has been presented.
    status_t getTimestamp(AudioTimestamp& timestamp);
    // mPosition[LOCATION_CLIENT] = frames written; OK or WOULD_BLOCK as above.
    status_t getTimestamp(ExtendedTimestamp* timestamp);
    // Frames played since the last start from STOPPED or FLUSHED; 0 while stopped or flushed.
    status_t getPosition(uint32_t* position);

    status_t getBufferDurationInUs(int64_t* duration);
    uint32_t latency() const;  // ms
    size_t frameSize() const;
    size_t frameCount() const;
    uint32_t channelCount() const;
    uint32_t getSampleRate() const;
    audio_format_t format() const;
    audio_stream_type_t streamType() const;
    audio_session_t getSessionId() const;
    audio_output_flags_t getFlags() const;
    uint32_t getUnderrunCount() const;

    // The device-side track behind this one (tests and tools).
    const sp<VirtualAudioTrack>& device() const { return mDevice; }

protected:
    ~AudioTrack() override;

private:
    AudioTrack(const AudioTrack&) = delete;
    AudioTrack& operator=(const AudioTrack&) = delete;

    sp<VirtualAudioTrack> mDevice;
    // getPlaybackRate() hands out a reference: it points here.
    mutable Mutex mRateLock;
    mutable AudioPlaybackRate mRateCopy;
};

}  // namespace android
