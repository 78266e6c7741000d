// InputReader: the first stage of a track's pipeline.
//
// Runs on "Reader Looper", which the output generator owning the reader creates, starts and stops. Owns
// the current reading strategy (an InputReader::Mode, swapped on a direction change) and a bounded queue
// of access units read ahead from one IMediaSource, shared with the source's other users.
//
// The generator takes access units with getInputBuffer, a direct call on its own thread under mLock;
// every other public operation posts to the reader's looper (seekTo and setInputReaderType wait for the
// reply). Lock order: the generator's output-queue lock, then mLock. The source is never read with mLock
// held, and nothing outside the reader is called with it held.
//
// Reading: stopped (until start, a seek or a type switch) -> reading (a read message outstanding, or the
// queue at its limit) -> ended (mReachedInputEOS: no reads until a seek or type switch). A read message
// fills the queue up to mMaxQueueSize; reading is scheduled again whenever the queue is below half of it
// and reading has not ended.
#pragma once

#include <cstdint>

#include <foundation/ABuffer.h>
#include <foundation/AHandler.h>
#include <foundation/AMessage.h>
#include <foundation/AString.h>
#include <media/IMediaSource.h>
#include <media/MediaBuffer.h>
#include <utils/List.h>
#include <utils/Mutex.h>
#include <utils/RefBase.h>

#include "interface/RavloTypes.h"

namespace android {

struct InputReader : public AHandler {
    struct Mode;

    // Messages of the reader's own handler; codes it does not know are ignored.
    enum {
        kWhatReadBuffer = 0,          // {}                                  fills the queue
        kWhatSeek = 1,                // {"seekTimeUs" int64, "frameType" int32}  reply {"err"}
        kWhatStart = 2,               // {}                                  reading begins
        kWhatPause = 3,               // {}                                  ignored
        kWhatSetPlaybackRange = 4,    // {"startTimeUs" int64, "endTimeUs" int64}
        kWhatSetInputReaderType = 5,  // {"type" int32, "timeUs" int64}      reply {"err"}
    };

    // --- Called from the generator's threads.

    // Starts the source once (its result is ignored). Call after registering the reader on its looper.
    void init();
    void start();
    void pause();
    void setPlaybackRange(int64_t startUs, int64_t endUs);
    // A time >= 0 drops the queue at once (and again on the looper, for reads a racing start let in);
    // then the current mode seeks on the looper (RAVLO_FRAME_EXACT: previous sync sample, every other
    // type: closest sync sample). A negative time seeks nothing but still clears the end of stream and
    // restarts reading. Answers the post error or the mode's result.
    status_t seekTo(int64_t timeUs, ravlo_frame_type type);
    // Switches the reading direction; reading restarts from timeUs. A switch the reader refuses
    // (INVALID_OPERATION) changes nothing: the queue stays and reading goes on.
    status_t setInputReaderType(ravlo_mode_type type, int64_t timeUs);
    // true: a seek to T lands on the units at T (the track readers); false: the units read after a seek
    // lie elsewhere (the music reader takes T relative to the range and plays a window in a loop).
    virtual bool seeksToUnitTimes() const { return true; }
    // Direct call, under mLock, never waits for the source. OK with the oldest access unit (meta "timeUs"),
    // WOULD_BLOCK while the queue is empty, or, once reading ended and the queue is drained, the final
    // result (ERROR_END_OF_STREAM at the end) until a seek or type switch. *out is cleared first.
    status_t getInputBuffer(sp<ABuffer>* out);
    // Whether the units' times lie on the recording's playback timeline, the one a playback range is
    // given on (the background music's are its own file's). Any thread.
    virtual bool timesOnPlaybackTimeline() const { return true; }

protected:
    explicit InputReader(const sp<IMediaSource>& source);
    ~InputReader() override;

    void onMessageReceived(const sp<AMessage>& msg) override;

    // Called with mLock held: posts kWhatReadBuffer unless reading is stopped or a read is pending.
    virtual void postReadBuffer();
    virtual void onSeek(const sp<AMessage>& msg);
    virtual void onSetPlaybackRange(int64_t startUs, int64_t endUs);
    // One burst: up to mMaxQueueSize minus the queued count reads of the current mode. OK, WOULD_BLOCK
    // when every read would block, BAD_VALUE when a seek or switch began meanwhile (the read is dropped),
    // or the error that ended reading.
    virtual status_t onReadBuffer();
    // On the looper: switches the mode and, on success, clears the end of stream and restarts reading.
    virtual status_t onSetInputReaderType(ravlo_mode_type type, int64_t timeUs) = 0;
    // On the caller's thread with mLock held, before anything changes: OK with *needSwitch set when the
    // switch goes ahead, OK with *needSwitch cleared when there is nothing to switch (reading goes on
    // untouched), or an error that refuses it.
    virtual status_t checkInputReaderType_l(ravlo_mode_type type, bool* needSwitch) = 0;

    // The two-direction switch of the track readers. Check: only 0 and 1, and only to the other
    // direction ("unsupported mode" logged under logTag otherwise). Switch: backward takes timeUs as its
    // target, forward seeks to it with forwardSeekType.
    status_t checkDirectionSwitch_l(ravlo_mode_type type, const char* logTag);
    status_t switchDirection(ravlo_mode_type type, int64_t timeUs, const sp<Mode>& forward,
                             const sp<Mode>& backward, ravlo_frame_type forwardSeekType);

    // Clears the end of stream and restarts reading (after a seek or switch).
    void resumeReading_l();

    // --- Immutable after construction.
    const sp<IMediaSource> mSource;

    // --- Set by the subclass's constructor, then immutable.
    AString mName;  // "Video", "Audio", "BGM"
    size_t mMaxQueueSize = 0;

    // --- Reader looper only (written under mLock, so that callers may read them under it).
    sp<Mode> mCurrentMode;
    ravlo_mode_type mCurrentType = RAVLO_MODE_FORWARD;

    // --- Guarded by mLock, shared with the generator's thread.
    Mutex mLock;
    List<sp<ABuffer>> mInputBuffers;  // oldest first
    status_t mFinalResult = OK;       // what ended reading (ERROR_END_OF_STREAM at the end)
    bool mReachedInputEOS = false;
    bool mSourceStarted = false;
    bool mReadPending = false;
    bool mStopReading = true;

private:
    // Retry delay after a burst in which every read would block.
    static constexpr int64_t kReadRetryDelayUs = 10000;

    // The post error, or the reply's "err".
    static status_t postAndAwaitErr(const sp<AMessage>& msg);
    void scheduleRead_l(int64_t delayUs);
    void onReadBufferDone();
    void onTypeSwitch(const sp<AMessage>& msg);

    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;
};

// A reading strategy over the reader's source. Runs on the reader's looper only.
struct InputReader::Mode : public RefBase {
    Mode(const sp<IMediaSource>& source, const char* name);

    // Sets the pending seek: SEEK_PREVIOUS_SYNC for RAVLO_FRAME_EXACT, SEEK_CLOSEST_SYNC for every other
    // type; a negative time does nothing. OK.
    virtual status_t seek(int64_t timeUs, ravlo_frame_type type);
    // OK with the next access unit, WOULD_BLOCK (nothing this time, call again), or an error that ends
    // reading.
    virtual status_t read(sp<ABuffer>* out) = 0;
    virtual void setTargetTime(int64_t timeUs);
    // A copy of the buffer's range with meta "timeUs" from kKeyTime when present; releases the buffer.
    virtual sp<ABuffer> mediaBufferToABuffer(MediaBuffer* buffer);

    static IMediaSource::ReadOptions::SeekMode SeekModeFor(ravlo_frame_type type);
    // The buffer's kKeyTime.
    static bool FindSampleTime(MediaBuffer* buffer, int64_t* timeUs);

protected:
    ~Mode() override;

    // Reads the source with the pending seek, which is cleared whatever the result.
    status_t readSource(MediaBuffer** buffer);
    // The in-order read of the track readers' forward modes (logged under logTag).
    status_t readForward(sp<ABuffer>* out, const char* logTag);

    const sp<IMediaSource> mSource;
    IMediaSource::ReadOptions mOptions;  // the pending seek of the next read
    int64_t mStartTimeUs = 0;            // working times; the concrete mode gives them their meaning
    int64_t mEndTimeUs = 0;
    int64_t mTargetTimeUs = 0;
    const AString mName;

private:
    Mode(const Mode&) = delete;
    Mode& operator=(const Mode&) = delete;
};

}  // namespace android
