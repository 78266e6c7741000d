// VirtualAudioTrack: the device side of one AudioTrack. It behaves like hardware, paced by the
// monotonic clock (ALooper::GetNowUs, so a test time drives it too):
//
//   - the device takes queued data only while ACTIVE (or while a stopped PCM track plays out, or a
//     stopping compressed track drains), at sampleRate x speed frames per second (compressed data at
//     bit_rate / 8 bytes per second); an empty buffer underruns and the position stops until data comes;
//   - a frame taken at time t is heard at t + L (the device latency): the timestamp reports
//     {taken - L x sampleRate, now};
//   - write mode: write() queues into a buffer of frameCount frames; callback mode: a thread of the track
//     asks for data with EVENT_MORE_DATA whenever half the buffer is free while ACTIVE, again 10 ms later
//     after a short answer, and delivers underrun, stream-end, tear-down and injected events.
//
//   STOPPED --start--> ACTIVE --pause--> PAUSED --start--> ACTIVE      (position kept)
//   ACTIVE --stop--> STOPPED (PCM plays out) | STOPPING --drained--> STOPPED + EVENT_STREAM_END
//   STOPPING --pause--> PAUSED_STOPPING --start--> STOPPING
//   not ACTIVE/STOPPING --flush--> FLUSHED (data dropped, position 0); start from STOPPED/FLUSHED: position 0
//
// Test seams: scripted answers (initCheck, timestamps, position, latency, rate changes, writes), injected
// callback events and tear-down, counters, an event log and WAV capture of what was played.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <audio/AudioTrack.h>
#include <audio/CaptureFile.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

namespace android {

class WavWriter;

// The arguments an AudioTrack was built with.
struct AudioTrackConfig {
    audio_stream_type_t streamType = AUDIO_STREAM_MUSIC;
    uint32_t sampleRate = 0;
    audio_format_t format = AUDIO_FORMAT_DEFAULT;
    audio_channel_mask_t channelMask = AUDIO_CHANNEL_NONE;
    size_t frameCount = 0;
    audio_output_flags_t flags = AUDIO_OUTPUT_FLAG_NONE;
    AudioTrack::callback_t cbf = nullptr;
    void* user = nullptr;
    int32_t notificationFrames = 0;
    audio_session_t sessionId = AUDIO_SESSION_ALLOCATE;
    AudioTrack::transfer_type transferType = AudioTrack::TRANSFER_DEFAULT;
    bool hasOffloadInfo = false;
    audio_offload_info_t offloadInfo = AUDIO_INFO_INITIALIZER;
    uid_t uid = AUDIO_UID_INVALID;
    pid_t pid = -1;
    bool hasAttributes = false;
    audio_attributes_t attributes = {};
    bool doNotReconnect = false;
    float maxRequiredSpeed = 1.0f;
};

struct AudioTrackCounters {
    uint64_t bytesWritten = 0;  // accepted from write() or from callbacks
    uint64_t unitsPlayed = 0;   // frames (PCM) or bytes (compressed) the device took, over the track's life
    uint32_t underruns = 0;
    uint32_t starts = 0;
    uint32_t pauses = 0;
    uint32_t stops = 0;
    uint32_t flushes = 0;      // flushes that dropped data (not the ignored ones)
    uint32_t volumeChanges = 0;
    uint32_t rateChanges = 0;
    uint32_t moreDataCallbacks = 0;
};

// One line of the track's event log.
struct AudioTrackEvent {
    enum Kind {
        kStart,
        kPause,
        kStop,
        kFlush,
        kVolume,
        kPlaybackRate,
        kParameters,
        kUnderrun,
        kStreamEnd,
        kTearDown,
        kCallbackEvent,  // an injected event delivered to the callback (text: its number)
    };
    Kind kind;
    int64_t timeUs;
    int state;                // the state after the event
    uint64_t position;        // frames played since the last start from STOPPED/FLUSHED
    uint64_t presented;       // frames heard
    float speed, pitch;
    float left, right;
    std::string text;         // parameters, or what happened

    std::string toString() const;
};

class VirtualAudioTrack : public RefBase {
public:
    enum State {
        STATE_STOPPED = 0,
        STATE_ACTIVE = 1,
        STATE_PAUSED = 2,
        STATE_FLUSHED = 3,
        STATE_STOPPING = 4,
        STATE_PAUSED_STOPPING = 5,
    };
    static const char* stateName(int state);

    // Reads the device knobs (latency, fast mode, offload, capture) of AudioDevice.
    explicit VirtualAudioTrack(const AudioTrackConfig& config);

    const AudioTrackConfig& config() const { return mConfig; }
    bool isOffload() const { return mOffload; }
    bool isCallbackMode() const { return mCallbackMode; }

    // --- The track API (AudioTrack forwards here; see AudioTrack.h).
    virtual status_t initCheck() const;
    virtual status_t start();
    virtual void stop();
    virtual void pause();
    virtual void flush();
    virtual ssize_t write(const void* buffer, size_t size, bool blocking);
    virtual status_t setVolume(float left, float right);
    virtual status_t setPlaybackRate(const AudioPlaybackRate& rate);
    virtual AudioPlaybackRate getPlaybackRate() const;
    virtual status_t setParameters(const String8& keyValuePairs);
    virtual String8 getParameters(const String8& keys);
    virtual status_t getTimestamp(AudioTimestamp& timestamp);
    virtual status_t getTimestamp(ExtendedTimestamp* timestamp);
    virtual status_t getPosition(uint32_t* position);
    virtual status_t getBufferDurationInUs(int64_t* duration) const;
    virtual uint32_t latency() const;
    size_t frameSize() const { return mFrameSize; }
    size_t frameCount() const { return mCapacity / mUnitBytes; }
    uint32_t channelCount() const { return mChannelCount; }
    uint32_t getSampleRate() const { return mConfig.sampleRate; }
    audio_format_t format() const { return mConfig.format; }
    audio_stream_type_t streamType() const { return mConfig.streamType; }

    // --- Scripted answers: each replaces the device's own answer until cleared.
    void setInitCheckResult(status_t result);
    void scriptTimestamp(status_t result, const AudioTimestamp& timestamp);
    void scriptPosition(status_t result, uint32_t position);
    void scriptLatency(uint32_t latencyMs);
    void scriptPlaybackRateResult(status_t result);  // non-OK: setPlaybackRate fails with it
    // A negative value fails every write with it; a positive one caps each write at that many bytes.
    void scriptWriteResult(ssize_t result);
    void clearScript();

    // --- Injection (callback mode): delivered to the callback on the track's thread.
    void injectEvent(int event);
    // The track dies: it stops playing, EVENT_NEW_IAUDIOTRACK goes to the callback, and start, write and
    // timestamps answer DEAD_OBJECT from then on.
    void injectTearDown();

    // --- Observation.
    int state() const;
    bool isTornDown() const;
    AudioTrackCounters counters() const;
    // The newest kMaxEvents events (older ones are dropped: the log must not grow with playback).
    static constexpr size_t kMaxEvents = 4096;
    std::vector<AudioTrackEvent> events() const;
    float leftVolume() const;
    float rightVolume() const;
    String8 lastParameters() const;
    size_t queuedBytes() const;
    // Frames played since the last start from STOPPED/FLUSHED, as the device sees it now (no script).
    uint64_t playedFrames() const;
    const std::string& capturePath() const { return mCapturePath; }
    void setFastMode(bool fast);

    // Called by AudioTrack: its construction starts the callback thread (callback mode), its destruction
    // ends and joins it and closes the capture file. The device-side track may outlive its AudioTrack
    // (a test keeps it to read the counters).
    void onTrackCreated();
    void onTrackDestroyed();

protected:
    ~VirtualAudioTrack() override;

private:
    // --- Immutable after construction.
    const AudioTrackConfig mConfig;
    bool mOffload = false;
    bool mCallbackMode = false;
    status_t mInitStatus = NO_INIT;
    size_t mFrameSize = 1;    // bytes per PCM frame; 1 for compressed data
    size_t mUnitBytes = 1;    // bytes of one unit of consumption (a PCM frame or one compressed byte)
    uint32_t mChannelCount = 0;
    size_t mCapacity = 0;     // buffer size in bytes
    uint32_t mLatencyMs = 0;  // device latency L
    uint32_t mBitRate = 0;    // compressed data rate
    std::string mCapturePath;

    // --- Guarded by mLock; mWake wakes the callback thread and blocked writers.
    mutable Mutex mLock;
    Condition mWake;
    int mState = STATE_STOPPED;
    bool mTornDown = false;
    bool mFast = false;
    std::vector<uint8_t> mRing;
    size_t mRingHead = 0;
    size_t mRingFill = 0;       // bytes queued
    size_t mDrainBytes = 0;     // bytes a stopped PCM track still plays out
    uint64_t mPlayedUnits = 0;  // since the last start from STOPPED/FLUSHED
    uint64_t mWrittenUnits = 0; // since then, played or queued
    uint64_t mPresentedAtStart = 0;
    double mCarry = 0;          // fraction of a unit due but not yet taken
    int64_t mLastAdvanceUs = 0;
    bool mStarved = false;
    bool mPlayedSinceStart = false;
    int32_t mFlushGeneration = 0;
    float mLeft = 1.0f;
    float mRight = 1.0f;
    AudioPlaybackRate mRate;
    String8 mLastParameters;
    AudioTrackCounters mCounters;
    std::deque<AudioTrackEvent> mEvents;
    std::deque<int> mPendingEvents;  // for the callback thread
    int64_t mNextAskUs = 0;
    bool mExit = false;
    bool mThreadStarted = false;
    std::unique_ptr<WavWriter> mWav;
    sp<CaptureFile> mCaptureFile;  // the device's continuous capture, when it was set at construction
    CaptureFile::Source mCaptureSource;

    struct Script {
        std::optional<status_t> initCheck;
        std::optional<std::pair<status_t, AudioTimestamp>> timestamp;
        std::optional<std::pair<status_t, uint32_t>> position;
        std::optional<uint32_t> latencyMs;
        std::optional<status_t> playbackRateResult;
        std::optional<ssize_t> writeResult;
    } mScript;

    std::thread mThread;

    double unitsPerSecond_l() const;
    // Lets the device take what is due by nowUs.
    void advance_l(int64_t nowUs);
    void consume_l(uint64_t units);
    void append_l(const uint8_t* data, size_t bytes);
    uint64_t presented_l() const;
    uint64_t playedFrames_l() const;
    bool timestampAvailable_l() const;
    void addEvent_l(AudioTrackEvent::Kind kind, int64_t nowUs, const std::string& text = std::string());
    void queueCallbackEvent_l(int event);
    int64_t nextWakeUs_l(int64_t nowUs) const;
    void threadLoop();

    VirtualAudioTrack(const VirtualAudioTrack&) = delete;
    VirtualAudioTrack& operator=(const VirtualAudioTrack&) = delete;
};

}  // namespace android
