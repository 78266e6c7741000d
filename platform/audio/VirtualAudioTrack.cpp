// Simulates an audio output track: a ring buffer is filled by write() or by a callback thread and
// emptied at the pace of the clock. No timer drives playback; calls that depend on progress first
// run advance_l(), which works out how much has played since the previous call, passes it to
// consume_l() and detects underruns and stream end. State changes are logged as events, and those
// meant for the callback are queued for threadLoop(). Methods ending in _l need mLock held.
// onTrackCreated() starts the thread and onTrackDestroyed() ends it.
#define LOG_TAG "VirtualAudioTrack"

#include <audio/VirtualAudioTrack.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <audio/AudioDevice.h>
#include <audio/WavWriter.h>
#include <foundation/ALooper.h>
#include <log/log.h>

namespace android {

namespace {

constexpr uint32_t kMinSampleRate = 4000;
constexpr uint32_t kMaxSampleRate = 192000;
constexpr size_t kMaxBufferBytes = 64u << 20;
// How long the callback thread holds off its next data request after the callback delivered less
// than was asked; kFastRetryUs takes its place in fast mode.
constexpr int64_t kRetryAfterShortAnswerUs = 10000;
constexpr int64_t kFastRetryUs = 1000;
// Upper bound of one sleep of the callback thread, so it reads the clock again at least this often
// even when nothing wakes it.
constexpr int64_t kMaxIdleWaitUs = 100000;
constexpr int64_t kMaxWriteWaitUs = 20000;

bool isOffloadFormat(audio_format_t format) {
    // The sub format is masked off, so an AAC format passes whatever its profile.
    const audio_format_t main = format & AUDIO_FORMAT_MAIN_MASK;
    return main == AUDIO_FORMAT_AAC || main == AUDIO_FORMAT_MP3;
}

struct timespec toTimespec(int64_t us) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    // Division truncates toward zero, so a negative time leaves negative nanoseconds: -1 us gives
    // 0 s and -1000 ns, which becomes -1 s and 999999000 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000L;
        ts.tv_sec -= 1;
    }
    return ts;
}

int16_t scaleSample(int16_t s, float gain) {
    const float v = std::round(static_cast<float>(s) * gain);
    // Clamped before the cast, because converting a float outside the int16_t range is undefined.
    return static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, v)));
}

}  // namespace

const char* VirtualAudioTrack::stateName(int state) {
    switch (state) {
        case STATE_STOPPED: return "STOPPED";
        case STATE_ACTIVE: return "ACTIVE";
        case STATE_PAUSED: return "PAUSED";
        case STATE_FLUSHED: return "FLUSHED";
        case STATE_STOPPING: return "STOPPING";
        case STATE_PAUSED_STOPPING: return "PAUSED_STOPPING";
        default: return "?";
    }
}

std::string AudioTrackEvent::toString() const {
    // Indexed by kind, so the names must stay in the order of the Kind enumerators.
    static const char* const kNames[] = {"start", "pause", "stop", "flush", "volume", "rate",
                                         "parameters", "underrun", "stream-end", "tear-down", "event"};
    char line[256];
    snprintf(line, sizeof(line), "%lld %s state=%s position=%llu presented=%llu speed=%.3f pitch=%.3f volume=%.3f/%.3f",
             static_cast<long long>(timeUs), kNames[kind], VirtualAudioTrack::stateName(state),
             static_cast<unsigned long long>(position), static_cast<unsigned long long>(presented), speed, pitch,
             left, right);
    std::string s(line);
    // Appended outside the fixed buffer, so a long parameter string is not cut off at its size.
    if (!text.empty()) s += " " + text;
    return s;
}

// A bad configuration does not fail construction: the first reason found goes to the log,
// mInitStatus becomes NO_INIT and the object stays usable for queries. The callback thread is not
// started here.
VirtualAudioTrack::VirtualAudioTrack(const AudioTrackConfig& config) : mConfig(config) {
    mLatencyMs = AudioDevice::latencyMs();
    mFast = AudioDevice::fastMode();
    mOffload = (config.flags & AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD) != 0;
    switch (config.transferType) {
        case AudioTrack::TRANSFER_DEFAULT: mCallbackMode = config.cbf != nullptr; break;
        case AudioTrack::TRANSFER_CALLBACK: mCallbackMode = true; break;
        case AudioTrack::TRANSFER_SYNC: mCallbackMode = false; break;
        default: mCallbackMode = false; break;
    }

    // The checks form one chain, so only the first failure is reported, and the PCM format check
    // is reached only by tracks without the offload flag.
    const char* why = nullptr;
    if (config.sampleRate < kMinSampleRate || config.sampleRate > kMaxSampleRate) {
        why = "sample rate";
    } else if (!audio_is_output_channel(config.channelMask)) {
        why = "channel mask";
    } else if (config.transferType == AudioTrack::TRANSFER_OBTAIN ||
               config.transferType == AudioTrack::TRANSFER_SHARED) {
        why = "transfer type";
    } else if (mCallbackMode && config.cbf == nullptr) {
        why = "callback transfer without a callback";
    } else if (mOffload) {
        if (!isOffloadFormat(config.format)) {
            why = "offload format";
        } else if (!config.hasOffloadInfo) {
            why = "offload without offload information";
        } else if (!mCallbackMode) {
            why = "offload without a callback";
        } else if (!AudioDevice::offloadSupported()) {
            why = "offload is not enabled on this device";
        }
    } else if (config.format != AUDIO_FORMAT_PCM_16_BIT) {
        why = "format";
    }

    mChannelCount = audio_channel_count_from_out_mask(config.channelMask);
    if (mOffload) {
        // For compressed data a unit is one byte, so capacity, fill level and played amount all
        // count bytes; for PCM a unit is one frame.
        mFrameSize = 1;
        mUnitBytes = 1;
        mCapacity = config.frameCount > 0 ? config.frameCount : AudioDevice::kDefaultOffloadBufferBytes;
        const uint32_t br = config.offloadInfo.bit_rate;
        // mBitRate divides in the conversions from bytes to frames and time, so it must not be 0:
        // a rate of 0 or all ones takes the device default, and a default of 0 takes the constant.
        mBitRate = (br == 0 || br == 0xFFFFFFFFu) ? AudioDevice::defaultOffloadBitRate() : br;
        if (mBitRate == 0) mBitRate = AudioDevice::kDefaultOffloadBitRate;
    } else {
        // The lower bound of one channel keeps the frame size above 0 even for a refused channel
        // mask, since it is a divisor below.
        mFrameSize = std::max<size_t>(1, mChannelCount) * 2;
        mUnitBytes = mFrameSize;
        size_t frames = config.frameCount;
        if (frames == 0 && config.sampleRate > 0) {
            // Two mixer periods at the track's rate.
            const uint64_t outRate = std::max<uint32_t>(1, AudioDevice::outputSampleRate());
            // With an output of 960 frames at 48000 Hz, a 44100 Hz track gets 2 x 960 x 44100 /
            // 48000 = 1764 frames.
            frames = static_cast<size_t>(2 * AudioDevice::outputFrameCount() * uint64_t(config.sampleRate) / outRate);
            frames = std::max<size_t>(frames, 1);
        }
        // Compared by division so that a huge frame count cannot overflow the product; 0 marks the
        // size as refused for the check below.
        mCapacity = frames <= kMaxBufferBytes / mFrameSize ? frames * mFrameSize : 0;
    }
    if (why == nullptr && (mCapacity == 0 || mCapacity > kMaxBufferBytes)) why = "buffer size";

    if (why != nullptr) {
        mInitStatus = NO_INIT;
        ALOGW("track refused (%s): rate %u, format 0x%x, mask 0x%x, flags 0x%x, frames %zu", why, config.sampleRate,
              config.format, config.channelMask, config.flags, config.frameCount);
        // A refused track still gets at least one unit of buffer, because the ring arithmetic
        // takes mCapacity as its modulus, but no more than the limit.
        mCapacity = std::max<size_t>(mCapacity, mUnitBytes);
        if (mCapacity > kMaxBufferBytes) mCapacity = mUnitBytes;
    } else {
        mInitStatus = OK;
    }
    mRing.assign(mCapacity, 0);

    // A refused or compressed track does not call takeCapturePath(), so it does not take a path it
    // could not fill.
    if (mInitStatus == OK && !mOffload) {
        mCapturePath = AudioDevice::takeCapturePath();
        if (!mCapturePath.empty()) {
            mWav.reset(new WavWriter());
            // A capture file that cannot be opened does not fail the track; it plays without that
            // capture.
            if (!mWav->open(mCapturePath, config.sampleRate, mChannelCount)) mWav.reset();
        }
        mCaptureFile = AudioDevice::continuousCapture();
    }
    mLastAdvanceUs = ALooper::GetNowUs();
    ALOGV("track: rate %u, channels %u, format 0x%x, flags 0x%x, %zu bytes, %s mode, init %d", config.sampleRate,
          mChannelCount, config.format, config.flags, mCapacity, mCallbackMode ? "callback" : "write", mInitStatus);
}

VirtualAudioTrack::~VirtualAudioTrack() {
    // Also covers an owner that did not call it. A second call finds mThread empty and returns
    // before the join.
    onTrackDestroyed();
}

// Call it once a strong reference is held elsewhere: a temporary sp made on an object without
// other owners would delete it when released. Repeated calls, write mode and refused tracks start
// nothing.
void VirtualAudioTrack::onTrackCreated() {
    Mutex::Autolock l(mLock);
    if (!mCallbackMode || mInitStatus != OK || mThreadStarted) return;
    mThreadStarted = true;
    // The thread keeps the track alive until onTrackDestroyed() lets it end.
    sp<VirtualAudioTrack> self(this);
    mThread = std::thread([self] { self->threadLoop(); });
}

void VirtualAudioTrack::onTrackDestroyed() {
    // The thread is moved out under the lock but joined after it is released: threadLoop() needs
    // mLock to see mExit, so joining with the lock held would deadlock.
    std::thread thread;
    {
        Mutex::Autolock l(mLock);
        mExit = true;
        mWake.broadcast();
        thread.swap(mThread);
        if (mWav) {
            mWav->close();
            mWav.reset();
        }
        mCaptureFile.clear();
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // the last reference went inside a callback: the loop ends when it returns
    } else {
        thread.join();
    }
}

// --- Consumption model.

double VirtualAudioTrack::unitsPerSecond_l() const {
    // Bytes per second for compressed data, so 128000 bit/s gives 16000; speed plays no part there
    // because setPlaybackRate() refuses offload. A 48000 Hz PCM track at speed 1.5 consumes 72000
    // frames per second.
    if (mOffload) return mBitRate / 8.0;
    return static_cast<double>(mConfig.sampleRate) * mRate.mSpeed;
}

// Brings the model up to nowUs. Call it before changing state, rate or volume, since the whole
// time since the last call is played with the values in force now.
void VirtualAudioTrack::advance_l(int64_t nowUs) {
    if (nowUs < mLastAdvanceUs) mLastAdvanceUs = nowUs;  // a test clock went back
    // Fast mode goes on even when no time has passed, because it plays all that is queued at each
    // call.
    if (nowUs == mLastAdvanceUs && !mFast) return;
    const int64_t elapsedUs = nowUs - mLastAdvanceUs;
    mLastAdvanceUs = nowUs;

    // A stopped PCM track still plays what was queued at the stop; mDrainBytes limits it to that,
    // so data written afterwards stays in the ring.
    const bool draining = mState == STATE_STOPPED && mDrainBytes > 0;
    const bool playing = !mTornDown && (mState == STATE_ACTIVE || mState == STATE_STOPPING || draining);
    if (!playing) {
        mCarry = 0;
        return;
    }
    const uint64_t available = (draining ? mDrainBytes : mRingFill) / mUnitBytes;
    uint64_t due;
    if (mFast) {
        due = available;
    } else {
        const double ups = unitsPerSecond_l();
        // The fraction of a unit left over goes into the next call, so frequent calls do not lose
        // time: 10010 us at 48000 Hz want 480.48 frames, of which 480 are due and 0.48 is carried.
        double want = static_cast<double>(elapsedUs) * ups / 1e6 + mCarry;
        // Keeps the conversion to an integer in range after a very large clock jump.
        if (want > 1e15) want = 1e15;
        due = static_cast<uint64_t>(want);
        mCarry = want - static_cast<double>(due);
    }
    // Fast mode takes exactly what is there, so it does not count as starving.
    const bool starving = !mFast && due > available;
    const uint64_t take = std::min(due, available);
    consume_l(take);

    if (starving) {
        // Time without data is lost, not owed: otherwise the next data would be cut short by the
        // carried fraction.
        mCarry = 0;
        // mStarved makes one gap count as one underrun until append_l() brings data. A track that
        // has played nothing since its start is only waiting for its first data, so it reports
        // none, and running dry while stopping or draining is expected.
        if (mState == STATE_ACTIVE && !mStarved) {
            mStarved = true;
            if (mPlayedSinceStart) {
                ++mCounters.underruns;
                AudioDevice::addTotals(0, 0, 0, 1);
                // When the last unit went.
                const double ups = unitsPerSecond_l();
                // Dates the underrun back to when data ran out: with 480 frames due and 240
                // available at 48000 Hz, that is 5 ms before nowUs.
                const int64_t dryUs = nowUs - static_cast<int64_t>((due - available) * 1e6 / ups);
                addEvent_l(AudioTrackEvent::kUnderrun, dryUs);
                if (mCallbackMode) queueCallbackEvent_l(AudioTrack::EVENT_UNDERRUN);
            }
        }
    }
    // Checked after consuming, so the call that plays the last byte also ends the stream. STOPPED
    // is set before the event is logged, which makes the logged position 0 while presented still
    // shows how far it got.
    if (mState == STATE_STOPPING && mRingFill == 0) {
        mState = STATE_STOPPED;
        addEvent_l(AudioTrackEvent::kStreamEnd, nowUs);
        queueCallbackEvent_l(AudioTrack::EVENT_STREAM_END);
    }
}

// Plays units from the head of the ring. The caller must not ask for more than mRingFill holds;
// advance_l() limits the amount.
void VirtualAudioTrack::consume_l(uint64_t units) {
    if (units == 0) return;
    size_t bytes = static_cast<size_t>(units * mUnitBytes);
    if (mState == STATE_STOPPED) mDrainBytes -= std::min(mDrainBytes, bytes);
    const bool pcm16 = !mOffload;
    std::vector<int16_t> scaled;
    while (bytes > 0) {
        // One pass ends at the end of the buffer, so data that wraps takes two. Capacity and head
        // are multiples of the frame size, so a chunk starts on the first channel and i %
        // mChannelCount names the channel.
        const size_t chunk = std::min(bytes, mCapacity - mRingHead);
        const uint8_t* p = mRing.data() + mRingHead;
        if ((mWav || mCaptureFile != nullptr) && pcm16) {
            const void* played = p;
            // Volume is applied here, as data is played, and only to the copy for the captures;
            // the ring keeps the samples as written. Channels after the second get the mean of
            // left and right.
            if (mLeft != 1.0f || mRight != 1.0f) {
                const size_t samples = chunk / 2;
                scaled.resize(samples);
                memcpy(scaled.data(), p, samples * 2);
                for (size_t i = 0; i < samples; ++i) {
                    const size_t ch = i % mChannelCount;
                    const float gain = ch == 0 ? mLeft : ch == 1 ? mRight : (mLeft + mRight) / 2;
                    scaled[i] = scaleSample(scaled[i], gain);
                }
                played = scaled.data();
            }
            if (mWav) mWav->write(played, chunk);
            if (mCaptureFile != nullptr) {
                mCaptureFile->write(&mCaptureSource, mConfig.sampleRate, mChannelCount,
                                    static_cast<const int16_t*>(played), chunk / mFrameSize);
            }
        }
        mRingHead = (mRingHead + chunk) % mCapacity;
        mRingFill -= chunk;
        bytes -= chunk;
    }
    mPlayedUnits += units;
    mCounters.unitsPlayed += units;
    mPlayedSinceStart = true;
    if (mOffload) {
        AudioDevice::addTotals(0, 0, units, 0);
    } else {
        AudioDevice::addTotals(0, units, 0, 0);
    }
}

void VirtualAudioTrack::append_l(const uint8_t* data, size_t bytes) {
    // Cut to the free space, so queued data is not overwritten; the callers work out beforehand
    // how much fits.
    bytes = std::min(bytes, mCapacity - mRingFill);
    size_t tail = (mRingHead + mRingFill) % mCapacity;
    size_t left = bytes;
    while (left > 0) {
        // Copies up to the end of the buffer, then from its start: with capacity 3840, an empty
        // ring and the head at 2880, 1920 bytes go in as 960 and 960.
        const size_t chunk = std::min(left, mCapacity - tail);
        memcpy(mRing.data() + tail, data, chunk);
        data += chunk;
        left -= chunk;
        tail = (tail + chunk) % mCapacity;
    }
    mRingFill += bytes;
    mWrittenUnits += bytes / mUnitBytes;
    mCounters.bytesWritten += bytes;
    AudioDevice::addTotals(bytes, 0, 0, 0);
    if (bytes > 0) mStarved = false;
}

uint64_t VirtualAudioTrack::playedFrames_l() const {
    // Bytes become frames through the bit rate: 16000 bytes at 128000 bit/s are one second, so
    // 44100 frames at 44100 Hz.
    if (mOffload) return mPlayedUnits * 8 * mConfig.sampleRate / mBitRate;
    return mPlayedUnits;
}

// What is heard lags what the device has taken by the device latency: with 50 ms at 48000 Hz, 3000
// frames played mean 600 presented. Until the latency has passed it stays 0 rather than wrapping
// below it.
uint64_t VirtualAudioTrack::presented_l() const {
    const uint64_t played = playedFrames_l();
    const uint64_t latencyFrames = mFast ? 0 : uint64_t(mLatencyMs) * mConfig.sampleRate / 1000;
    return played > latencyFrames ? played - latencyFrames : 0;
}

// After a resume, mPresentedAtStart holds the frame presented at that moment, so the old position
// is not reported as fresh until playback has moved past it.
bool VirtualAudioTrack::timestampAvailable_l() const {
    if (mTornDown || (mState != STATE_ACTIVE && mState != STATE_STOPPING)) return false;
    return presented_l() > mPresentedAtStart;
}

// Records mState as it is at the call, so callers change the state first and log afterwards. The
// oldest entries are dropped beyond kMaxEvents.
void VirtualAudioTrack::addEvent_l(AudioTrackEvent::Kind kind, int64_t nowUs, const std::string& text) {
    AudioTrackEvent e;
    e.kind = kind;
    e.timeUs = nowUs;
    e.state = mState;
    e.position = (mState == STATE_STOPPED || mState == STATE_FLUSHED) ? 0 : playedFrames_l();
    e.presented = presented_l();
    e.speed = mRate.mSpeed;
    e.pitch = mRate.mPitch;
    e.left = mLeft;
    e.right = mRight;
    e.text = text;
    ALOGV("%s", e.toString().c_str());
    mEvents.push_back(std::move(e));
    if (mEvents.size() > kMaxEvents) mEvents.pop_front();
}

// Only queues: the callback itself runs on the callback thread, without the lock, in the order the
// events came.
void VirtualAudioTrack::queueCallbackEvent_l(int event) {
    if (!mCallbackMode) return;
    mPendingEvents.push_back(event);
    mWake.broadcast();
}

// --- Track API.

status_t VirtualAudioTrack::initCheck() const {
    Mutex::Autolock l(mLock);
    // The scripted result changes only what is reported here; the other methods go on checking
    // mInitStatus.
    return mScript.initCheck ? *mScript.initCheck : mInitStatus;
}

status_t VirtualAudioTrack::start() {
    Mutex::Autolock l(mLock);
    if (mInitStatus != OK) return NO_INIT;
    if (mTornDown) return DEAD_OBJECT;
    const int64_t now = ALooper::GetNowUs();
    // Comes before the switch because it can finish a stop: a STOPPING track whose data has run
    // out is STOPPED by now and may start again.
    advance_l(now);
    switch (mState) {
        case STATE_ACTIVE:
        case STATE_STOPPING:
            return INVALID_OPERATION;
        case STATE_STOPPED:
        case STATE_FLUSHED:
            mPlayedUnits = 0;
            // Data queued before the start stays in the ring and will play, so it counts as
            // written from the new zero position.
            mWrittenUnits = mRingFill / mUnitBytes;
            mDrainBytes = 0;
            mPresentedAtStart = 0;
            mPlayedSinceStart = false;
            mState = STATE_ACTIVE;
            break;
        case STATE_PAUSED:
            // The position goes on from the pause; only the mark that timestampAvailable_l()
            // compares with moves up.
            mPresentedAtStart = presented_l();
            mState = STATE_ACTIVE;
            break;
        case STATE_PAUSED_STOPPING:
            mPresentedAtStart = presented_l();
            // Resumes the unfinished stop, so the rest of the data plays and the stream end still
            // comes.
            mState = STATE_STOPPING;
            break;
    }
    mCarry = 0;
    mStarved = false;
    // Lifts a delay left by an earlier short answer, so the callback can be asked for data at
    // once.
    mNextAskUs = 0;
    mLastAdvanceUs = now;
    ++mCounters.starts;
    addEvent_l(AudioTrackEvent::kStart, now);
    mWake.broadcast();
    return OK;
}

void VirtualAudioTrack::stop() {
    Mutex::Autolock l(mLock);
    if (mInitStatus != OK) return;
    const int64_t now = ALooper::GetNowUs();
    advance_l(now);
    switch (mState) {
        case STATE_ACTIVE:
            if (mOffload) {
                mState = STATE_STOPPING;
                // With nothing left to play, the stop and the stream end are both logged now, and
                // EVENT_STREAM_END does not wait for a later advance_l().
                if (mRingFill == 0) {
                    mState = STATE_STOPPED;
                    ++mCounters.stops;
                    addEvent_l(AudioTrackEvent::kStop, now);
                    addEvent_l(AudioTrackEvent::kStreamEnd, now);
                    queueCallbackEvent_l(AudioTrack::EVENT_STREAM_END);
                    return;
                }
            } else {
                mState = STATE_STOPPED;
                mDrainBytes = mRingFill;  // what was written plays out; later writes wait for a start
            }
            break;
        // A stop already under way is neither counted nor logged twice.
        case STATE_STOPPING:
            return;
        // mDrainBytes is not set here, so data queued in a paused track stays in the ring and does
        // not play until a start. A drain already running goes on.
        default:
            mState = STATE_STOPPED;
            break;
    }
    ++mCounters.stops;
    addEvent_l(AudioTrackEvent::kStop, now);
    mWake.broadcast();
}

void VirtualAudioTrack::pause() {
    Mutex::Autolock l(mLock);
    if (mInitStatus != OK) return;
    const int64_t now = ALooper::GetNowUs();
    advance_l(now);
    if (mState == STATE_ACTIVE) {
        mState = STATE_PAUSED;
    } else if (mState == STATE_STOPPING) {
        // Remembers that a stop was pending, so that start() returns to STOPPING and not to
        // ACTIVE.
        mState = STATE_PAUSED_STOPPING;
    } else {
        // Pausing has no effect in the other states; in particular a stopped PCM track keeps
        // draining.
        return;
    }
    ++mCounters.pauses;
    addEvent_l(AudioTrackEvent::kPause, now);
    mWake.broadcast();
}

void VirtualAudioTrack::flush() {
    Mutex::Autolock l(mLock);
    if (mInitStatus != OK) return;
    const int64_t now = ALooper::GetNowUs();
    advance_l(now);
    // Tested after advance_l(), which may just have turned STOPPING into STOPPED, where a flush is
    // allowed.
    if (mState == STATE_ACTIVE || mState == STATE_STOPPING) {
        ALOGV("flush ignored while %s", stateName(mState));
        return;
    }
    mRingHead = 0;
    mRingFill = 0;
    mDrainBytes = 0;
    mPlayedUnits = 0;
    mWrittenUnits = 0;
    mPresentedAtStart = 0;
    mCarry = 0;
    mStarved = false;
    mPlayedSinceStart = false;
    // Tells a callback now filling a buffer that its data belongs to the time before the flush;
    // threadLoop() compares the number and drops the answer.
    ++mFlushGeneration;
    mState = STATE_FLUSHED;
    ++mCounters.flushes;
    addEvent_l(AudioTrackEvent::kFlush, now);
    mWake.broadcast();
}

ssize_t VirtualAudioTrack::write(const void* buffer, size_t size, bool blocking) {
    Mutex::Autolock l(mLock);
    if (mInitStatus != OK) return NO_INIT;
    if (mCallbackMode) return INVALID_OPERATION;
    if (mTornDown) return DEAD_OBJECT;
    if (size == 0) return 0;
    if (buffer == nullptr) return BAD_VALUE;
    size_t want = size;
    // A negative script value is returned as the error; any other value caps how many bytes this
    // call accepts.
    if (mScript.writeResult) {
        if (*mScript.writeResult < 0) return *mScript.writeResult;
        want = std::min(want, static_cast<size_t>(*mScript.writeResult));
    }
    want -= want % mFrameSize;
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (true) {
        const int64_t now = ALooper::GetNowUs();
        advance_l(now);
        const size_t n = std::min(mCapacity - mRingFill, want - done);
        if (n > 0) {
            append_l(data + done, n);
            done += n;
            mWake.broadcast();
        }
        if (done == want || !blocking || mTornDown) break;
        // Without playback no room will open, so the call returns the short count instead of
        // waiting forever. A draining track still frees space and is worth waiting for.
        if (mState != STATE_ACTIVE && !(mState == STATE_STOPPED && mDrainBytes > 0)) break;  // nothing plays
        int64_t waitUs = kMaxWriteWaitUs;
        if (!mFast) {
            // Waits about as long as the rest takes to play, within 1 to 20 ms: 480 frames at
            // 48000 Hz give 10 ms. The wait releases mLock, so other calls can change the state,
            // and the loop looks at everything again.
            const double us = (want - done) / mUnitBytes * 1e6 / unitsPerSecond_l();
            waitUs = std::max<int64_t>(1000, std::min<int64_t>(kMaxWriteWaitUs, static_cast<int64_t>(us)));
        }
        mWake.waitRelative(mLock, waitUs * 1000);
    }
    return static_cast<ssize_t>(done);
}

status_t VirtualAudioTrack::setVolume(float left, float right) {
    // Written as negated range tests so that NaN, which fails every comparison, is refused too.
    if (!(left >= 0.0f && left <= 1.0f) || !(right >= 0.0f && right <= 1.0f)) return BAD_VALUE;
    Mutex::Autolock l(mLock);
    const int64_t now = ALooper::GetNowUs();
    advance_l(now);  // what played so far played at the old volume
    mLeft = left;
    mRight = right;
    ++mCounters.volumeChanges;
    addEvent_l(AudioTrackEvent::kVolume, now);
    return OK;
}

status_t VirtualAudioTrack::setPlaybackRate(const AudioPlaybackRate& rate) {
    Mutex::Autolock l(mLock);
    // Only a scripted failure ends the call; a scripted OK goes on to the normal checks.
    if (mScript.playbackRateResult && *mScript.playbackRateResult != OK) return *mScript.playbackRateResult;
    if (mInitStatus != OK) return NO_INIT;
    if (mOffload) return INVALID_OPERATION;
    // Setting the same rate again succeeds without a counter change or an event.
    if (isAudioPlaybackRateEqual(rate, mRate)) return OK;
    if (!isAudioPlaybackRateValid(rate)) return BAD_VALUE;
    const int64_t now = ALooper::GetNowUs();
    advance_l(now);  // what is due so far plays at the old speed
    mRate = rate;
    ++mCounters.rateChanges;
    addEvent_l(AudioTrackEvent::kPlaybackRate, now);
    // The callback thread worked out its sleep from the old speed and has to do so again.
    mWake.broadcast();
    return OK;
}

AudioPlaybackRate VirtualAudioTrack::getPlaybackRate() const {
    Mutex::Autolock l(mLock);
    return mRate;
}

status_t VirtualAudioTrack::setParameters(const String8& keyValuePairs) {
    Mutex::Autolock l(mLock);
    // The string is kept and logged as it is; nothing in it is parsed or changes playback.
    mLastParameters = keyValuePairs;
    addEvent_l(AudioTrackEvent::kParameters, ALooper::GetNowUs(), keyValuePairs.std());
    return OK;
}

String8 VirtualAudioTrack::getParameters(const String8&) { return String8(); }

status_t VirtualAudioTrack::getTimestamp(AudioTimestamp& timestamp) {
    Mutex::Autolock l(mLock);
    // A scripted answer comes before all the state checks, and a scripted failure leaves the
    // caller's timestamp untouched.
    if (mScript.timestamp) {
        if (mScript.timestamp->first == OK) timestamp = mScript.timestamp->second;
        return mScript.timestamp->first;
    }
    if (mInitStatus != OK) return NO_INIT;
    if (mTornDown) return DEAD_OBJECT;
    const int64_t now = ALooper::GetNowUs();
    advance_l(now);
    if (!timestampAvailable_l()) return WOULD_BLOCK;
    // Reduced to 32 bits, so the position wraps after 2^32 frames, about 24.9 hours at 48000 Hz.
    timestamp.mPosition = static_cast<uint32_t>(presented_l());
    timestamp.mTime = toTimespec(now);
    return OK;
}

status_t VirtualAudioTrack::getTimestamp(ExtendedTimestamp* timestamp) {
    if (timestamp == nullptr) return BAD_VALUE;
    Mutex::Autolock l(mLock);
    if (mInitStatus != OK) return NO_INIT;
    if (mTornDown) return DEAD_OBJECT;
    const int64_t now = ALooper::GetNowUs();
    advance_l(now);
    // The client and server entries are filled even when the answer is WOULD_BLOCK; the kernel
    // entry then keeps position 0 and time -1 from clear().
    timestamp->clear();
    const uint64_t written = mOffload ? mWrittenUnits * 8 * mConfig.sampleRate / mBitRate : mWrittenUnits;
    timestamp->mPosition[ExtendedTimestamp::LOCATION_CLIENT] = static_cast<int64_t>(written);
    timestamp->mTimeNs[ExtendedTimestamp::LOCATION_CLIENT] = now * 1000;
    timestamp->mPosition[ExtendedTimestamp::LOCATION_SERVER] = static_cast<int64_t>(playedFrames_l());
    timestamp->mTimeNs[ExtendedTimestamp::LOCATION_SERVER] = now * 1000;
    if (!timestampAvailable_l()) return WOULD_BLOCK;
    timestamp->mPosition[ExtendedTimestamp::LOCATION_KERNEL] = static_cast<int64_t>(presented_l());
    timestamp->mTimeNs[ExtendedTimestamp::LOCATION_KERNEL] = now * 1000;
    return OK;
}

status_t VirtualAudioTrack::getPosition(uint32_t* position) {
    if (position == nullptr) return BAD_VALUE;
    Mutex::Autolock l(mLock);
    if (mScript.position) {
        if (mScript.position->first == OK) *position = mScript.position->second;
        return mScript.position->first;
    }
    if (mInitStatus != OK) return NO_INIT;
    advance_l(ALooper::GetNowUs());
    *position = (mState == STATE_STOPPED || mState == STATE_FLUSHED) ? 0 : static_cast<uint32_t>(playedFrames_l());
    return OK;
}

status_t VirtualAudioTrack::getBufferDurationInUs(int64_t* duration) const {
    if (duration == nullptr) return BAD_VALUE;
    if (mInitStatus != OK) return NO_INIT;
    // The time the full capacity takes to play, not what is queued now: 32000 bytes at 128000
    // bit/s give 2000000 us.
    if (mOffload) {
        *duration = static_cast<int64_t>(uint64_t(mCapacity) * 8 * 1000000 / mBitRate);
    } else {
        *duration = static_cast<int64_t>(uint64_t(frameCount()) * 1000000 / mConfig.sampleRate);
    }
    return OK;
}

uint32_t VirtualAudioTrack::latency() const {
    Mutex::Autolock l(mLock);
    if (mScript.latencyMs) return *mScript.latencyMs;
    if (mInitStatus != OK) return 0;
    // The buffer's length is added to the device latency: 1920 frames at 48000 Hz add 40 ms. Fast
    // mode drops only the device part.
    const uint32_t device = mFast ? 0 : mLatencyMs;
    if (mOffload) return device + static_cast<uint32_t>(uint64_t(mCapacity) * 8 * 1000 / mBitRate);
    return device + static_cast<uint32_t>(uint64_t(frameCount()) * 1000 / mConfig.sampleRate);
}

// --- Script and injection.

void VirtualAudioTrack::setInitCheckResult(status_t result) {
    Mutex::Autolock l(mLock);
    mScript.initCheck = result;
}

void VirtualAudioTrack::scriptTimestamp(status_t result, const AudioTimestamp& timestamp) {
    Mutex::Autolock l(mLock);
    mScript.timestamp = std::make_pair(result, timestamp);
}

void VirtualAudioTrack::scriptPosition(status_t result, uint32_t position) {
    Mutex::Autolock l(mLock);
    mScript.position = std::make_pair(result, position);
}

void VirtualAudioTrack::scriptLatency(uint32_t latencyMs) {
    Mutex::Autolock l(mLock);
    mScript.latencyMs = latencyMs;
}

void VirtualAudioTrack::scriptPlaybackRateResult(status_t result) {
    Mutex::Autolock l(mLock);
    mScript.playbackRateResult = result;
}

void VirtualAudioTrack::scriptWriteResult(ssize_t result) {
    Mutex::Autolock l(mLock);
    mScript.writeResult = result;
}

void VirtualAudioTrack::clearScript() {
    Mutex::Autolock l(mLock);
    mScript = Script();
}

void VirtualAudioTrack::injectEvent(int event) {
    Mutex::Autolock l(mLock);
    if (!mCallbackMode) {
        ALOGW("injectEvent(%d) on a write-mode track: no callback to deliver it to", event);
        return;
    }
    // The event reaches the callback without touching the track's state; injecting a tear-down
    // event here does not tear the track down as injectTearDown() does.
    addEvent_l(AudioTrackEvent::kCallbackEvent, ALooper::GetNowUs(), std::to_string(event));
    queueCallbackEvent_l(event);
}

void VirtualAudioTrack::injectTearDown() {
    Mutex::Autolock l(mLock);
    if (mTornDown) return;
    const int64_t now = ALooper::GetNowUs();
    // Must come before mTornDown is set, because a torn-down track consumes nothing and the time
    // up to now would be lost.
    advance_l(now);
    mTornDown = true;
    addEvent_l(AudioTrackEvent::kTearDown, now);
    queueCallbackEvent_l(AudioTrack::EVENT_NEW_IAUDIOTRACK);
    mWake.broadcast();
}

// --- Observation.

int VirtualAudioTrack::state() const {
    Mutex::Autolock l(mLock);
    // The model moves only when asked, so even a const getter has to advance it or it would report
    // the state of the last call.
    const_cast<VirtualAudioTrack*>(this)->advance_l(ALooper::GetNowUs());
    return mState;
}

bool VirtualAudioTrack::isTornDown() const {
    Mutex::Autolock l(mLock);
    return mTornDown;
}

AudioTrackCounters VirtualAudioTrack::counters() const {
    Mutex::Autolock l(mLock);
    const_cast<VirtualAudioTrack*>(this)->advance_l(ALooper::GetNowUs());
    return mCounters;
}

std::vector<AudioTrackEvent> VirtualAudioTrack::events() const {
    Mutex::Autolock l(mLock);
    const_cast<VirtualAudioTrack*>(this)->advance_l(ALooper::GetNowUs());
    return std::vector<AudioTrackEvent>(mEvents.begin(), mEvents.end());
}

float VirtualAudioTrack::leftVolume() const {
    Mutex::Autolock l(mLock);
    return mLeft;
}

float VirtualAudioTrack::rightVolume() const {
    Mutex::Autolock l(mLock);
    return mRight;
}

String8 VirtualAudioTrack::lastParameters() const {
    Mutex::Autolock l(mLock);
    return mLastParameters;
}

size_t VirtualAudioTrack::queuedBytes() const {
    Mutex::Autolock l(mLock);
    const_cast<VirtualAudioTrack*>(this)->advance_l(ALooper::GetNowUs());
    return mRingFill;
}

uint64_t VirtualAudioTrack::playedFrames() const {
    Mutex::Autolock l(mLock);
    const_cast<VirtualAudioTrack*>(this)->advance_l(ALooper::GetNowUs());
    return playedFrames_l();
}

void VirtualAudioTrack::setFastMode(bool fast) {
    Mutex::Autolock l(mLock);
    // The time up to the switch is still accounted for in the old mode.
    advance_l(ALooper::GetNowUs());
    mFast = fast;
    mWake.broadcast();
}

// --- Callback thread.

int64_t VirtualAudioTrack::nextWakeUs_l(int64_t nowUs) const {
    // INT64_MAX means no deadline: the thread sleeps in idle steps until a broadcast wakes it.
    if (mTornDown) return INT64_MAX;
    // Data is asked for once half the buffer is free. The same threshold stands in threadLoop();
    // the two must agree, or the thread would wake without asking or ask late.
    const size_t threshold = std::max(mUnitBytes, mCapacity / 2);
    if (mState == STATE_ACTIVE) {
        const size_t room = mCapacity - mRingFill;
        if (room >= threshold || mFast) return std::max(nowUs, mNextAskUs);
        // Rounded up to whole units. For a full buffer of 1920 four-byte frames the missing room
        // is 3840 bytes, or 960 frames, so at 48000 Hz the wake is 20 ms away.
        const double units = static_cast<double>((threshold - room + mUnitBytes - 1) / mUnitBytes);
        return nowUs + static_cast<int64_t>(std::ceil(units * 1e6 / unitsPerSecond_l()));
    }
    if (mState == STATE_STOPPING) {
        if (mFast) return nowUs;
        const double units = static_cast<double>(mRingFill / mUnitBytes);
        // Rounded up and one microsecond later, so that the last unit has played when the thread
        // wakes and advance_l() can end the stream.
        return nowUs + static_cast<int64_t>(std::ceil(units * 1e6 / unitsPerSecond_l())) + 1;
    }
    return INT64_MAX;
}

// Each round handles one thing, in this order: a pending event, a data request, a sleep. The lock
// is released around each callback, so the callback may call back into the track; afterwards the
// round starts over because the state may have changed meanwhile.
void VirtualAudioTrack::threadLoop() {
    pthread_setname_np(pthread_self(), "AudioTrackThrd");
    // The callback fills this buffer without the lock and does not see the ring. A request is at
    // most mCapacity bytes, so it fits.
    std::vector<uint8_t> scratch(mCapacity);
    const AudioTrack::callback_t cbf = mConfig.cbf;
    void* const user = mConfig.user;

    mLock.lock();
    while (!mExit) {
        int64_t now = ALooper::GetNowUs();
        advance_l(now);

        if (!mPendingEvents.empty()) {
            const int event = mPendingEvents.front();
            mPendingEvents.pop_front();
            uint32_t position = static_cast<uint32_t>(playedFrames_l());
            AudioTrack::Buffer empty;
            void* info = nullptr;
            if (event == AudioTrack::EVENT_MORE_DATA) {
                // An injected data request gets a buffer of size 0, and whatever the callback puts
                // into it is ignored.
                info = &empty;
            } else if (event == AudioTrack::EVENT_MARKER || event == AudioTrack::EVENT_NEW_POS ||
                       event == AudioTrack::EVENT_LOOP_END) {
                info = &position;
            }
            mLock.unlock();
            cbf(event, user, info);
            mLock.lock();
            continue;
        }

        const size_t threshold = std::max(mUnitBytes, mCapacity / 2);
        const size_t room = mCapacity - mRingFill;
        if (!mTornDown && mState == STATE_ACTIVE && room >= threshold && now >= mNextAskUs) {
            const size_t request = room - room % mFrameSize;
            const int32_t generation = mFlushGeneration;
            ++mCounters.moreDataCallbacks;
            mLock.unlock();
            AudioTrack::Buffer buffer;
            buffer.frameCount = request / mFrameSize;
            buffer.size = request;
            buffer.raw = scratch.data();
            cbf(AudioTrack::EVENT_MORE_DATA, user, &buffer);
            mLock.lock();
            // The callback may set any size: more than was asked is cut to the request, and a
            // partial frame is dropped.
            size_t n = std::min(buffer.size, request);
            n -= n % mFrameSize;
            now = ALooper::GetNowUs();
            // The answer is discarded if the track was flushed, torn down or closed while the
            // callback ran.
            if (n > 0 && generation == mFlushGeneration && !mTornDown && !mExit) {
                // Accounts for the time the callback took before its data goes in, so the new data
                // is not treated as having been there to play during that time.
                advance_l(now);
                append_l(scratch.data(), n);
            }
            // A short answer usually means the source has nothing ready, so the next request waits
            // instead of calling back in a tight loop.
            if (n < request) mNextAskUs = now + (mFast ? kFastRetryUs : kRetryAfterShortAnswerUs);
            continue;
        }

        const int64_t wakeUs = nextWakeUs_l(now);
        int64_t waitUs = wakeUs == INT64_MAX ? kMaxIdleWaitUs : wakeUs - now;
        // The lower bound keeps the thread from spinning when the deadline is now or already past.
        waitUs = std::max<int64_t>(500, std::min<int64_t>(kMaxIdleWaitUs, waitUs));
        mWake.waitRelative(mLock, waitUs * 1000);
    }
    mLock.unlock();
}

}  // namespace android
