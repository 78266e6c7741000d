#define LOG_TAG "ADecoderOutputGeneratorImpl"

#include "outputgenerator/ADecoderOutputGeneratorImpl.h"

#include <foundation/ADebug.h>
#include <log/log.h>

#include "outputgenerator/BufferCopies.h"

namespace android {

namespace {

double secs(int64_t us) {
    return us / 1E6;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Forward ordering.

status_t ADecoderOutputGeneratorImpl::ForwardMode::processOutputBuffer(const sp<AMessage>& item,
                                                                       List<sp<AMessage>>* queue, bool /*eos*/) {
    queue->push_back(item);
    return OK;
}

// ---------------------------------------------------------------------------------------------------
// Backward ordering.

status_t ADecoderOutputGeneratorImpl::BackwardMode::processOutputBuffer(const sp<AMessage>& item,
                                                                        List<sp<AMessage>>* queue, bool eos) {
    const status_t result = collect(item, queue, eos);
    // A decoder buffer returns to the decoder's pool at once; the copy lives on. The end message goes
    // nowhere.
    item->post();
    return result;
}

status_t ADecoderOutputGeneratorImpl::BackwardMode::collect(const sp<AMessage>& item, List<sp<AMessage>>* queue,
                                                            bool eos) {
    if (eos) {
        // What no run showed goes out now: the frame at the target (when no run reached it) and the start
        // of the last run (no earlier run ends at it).
        insertByTime(mTargetCopy);
        insertByTime(mRunStartCopy);
        mTargetCopy.clear();
        mRunStartCopy.clear();
        // After the pending copies: they are played before the end.
        sp<AMessage> end = new AMessage;
        end->setInt32("eos", 1);
        end->setInt64("timeUs", 0);
        mPendingBuffers.push_back(end);
        mState = kStateDone;
        return completeRun(queue, true);
    }

    int64_t timeUs;
    CHECK(item->findInt64("timeUs", &timeUs));
    sp<RefBase> obj;
    CHECK(item->findObject("buffer", &obj));
    sp<MediaCodecBuffer> buffer = static_cast<MediaCodecBuffer*>(obj.get());

    switch (mState) {
        case kStateDone:
            return completeRun(queue, false);

        case kStateSeekTarget:
            if (!mIsAudio) {
                // The frame that begins a run is shown as the newest of the next run, whose reading ends
                // at it: it is not queued with this one. Its copy is kept only for the end of the stream,
                // which no run follows.
                if (timeUs < mTargetTimeUs) {
                    mNewTargetTimeUs = timeUs;
                    mState = kStateCollect;
                    mRunStartCopy = MakeCopy(timeUs, buffer, false, 0);
                } else if (timeUs == mTargetTimeUs && mTargetCopy == nullptr) {
                    // The frame the run ends at (a sync sample a seek read alone): kept in case no run
                    // reaches it.
                    mTargetCopy = MakeCopy(timeUs, buffer, false, 0);
                }
                return INVALID_OPERATION;
            }
            if (timeUs > mTargetTimeUs) {
                return INVALID_OPERATION;
            }
            mNewTargetTimeUs = timeUs;
            mState = kStateCollect;
            break;  // collected below

        case kStateCollect:
            break;

        default:
            return INVALID_OPERATION;
    }

    if (timeUs < mDetectReverseTimeUs) {
        // Time went backwards before the target was reached: this output begins the next, earlier run.
        // The run closes without it, and it is taken again as that run's first output.
        if (mIsAudio) {
            ALOGI("[%s][BackwardMode] processOutputBuffer - detect reverse time, target %lld us (%.2f secs), "
                  "time (%lld) us (%.2f secs), detectReverseTimeUs %lld us (%.2f secs)",
                  tag(), (long long)mTargetTimeUs, secs(mTargetTimeUs), (long long)timeUs, secs(timeUs),
                  (long long)mDetectReverseTimeUs, secs(mDetectReverseTimeUs));
        } else {
            ALOGI("[%s][BackwardMode] processOutputBuffer - detect reverse time, target %lld us (%.2f secs), "
                  "timeUs %lld us (%.2f secs), detectReverseTimeUs %lld us (%.2f secs)",
                  tag(), (long long)mTargetTimeUs, secs(mTargetTimeUs), (long long)timeUs, secs(timeUs),
                  (long long)mDetectReverseTimeUs, secs(mDetectReverseTimeUs));
        }
        closeRun(-1);
        const status_t result = completeRun(queue, false);
        collect(item, queue, false);  // in state SeekTarget: it cannot complete a run
        return result;
    }

    if (mIsAudio && timeUs >= mTargetTimeUs) {
        // Already played as the oldest output of the previous run: not copied.
        closeRun(timeUs);
        return completeRun(queue, false);
    }

    mPendingBuffers.push_front(MakeCopy(timeUs, buffer, mIsAudio, mAudioFrameSize));
    if (!mIsAudio && timeUs >= mTargetTimeUs) {
        // The run reached its end; this output is its newest.
        closeRun(timeUs);
        return completeRun(queue, false);
    }
    mDetectReverseTimeUs = timeUs;
    return INVALID_OPERATION;
}

void ADecoderOutputGeneratorImpl::BackwardMode::closeRun(int64_t reachedUs) {
    if (mTargetCopy != nullptr) {
        int64_t targetUs = -1;
        mTargetCopy->findInt64("timeUs", &targetUs);
        if (reachedUs != targetUs) {
            insertByTime(mTargetCopy);
        }
        mTargetCopy.clear();
    }
    mTargetTimeUs = mNewTargetTimeUs;
    mNewTargetTimeUs = -1;
    mDetectReverseTimeUs = -1;
    mState = kStateDone;
}

status_t ADecoderOutputGeneratorImpl::BackwardMode::completeRun(List<sp<AMessage>>* queue, bool eos) {
    mState = kStateSeekTarget;
    for (const sp<AMessage>& copy : mPendingBuffers) {
        queue->push_back(copy);
    }
    mPendingBuffers.clear();

    if (queue->empty()) {
        return INVALID_OPERATION;
    }
    if (eos || mIsAudio) {
        return OK;
    }
    return queue->size() >= kVideoReadyCount ? OK : INVALID_OPERATION;
}

void ADecoderOutputGeneratorImpl::BackwardMode::insertByTime(const sp<AMessage>& copy) {
    if (copy == nullptr) {
        return;
    }
    int64_t timeUs = -1;
    copy->findInt64("timeUs", &timeUs);
    auto it = mPendingBuffers.begin();
    for (; it != mPendingBuffers.end(); ++it) {
        int64_t pendingUs = -1;
        (*it)->findInt64("timeUs", &pendingUs);
        if (pendingUs < timeUs) {
            break;
        }
    }
    mPendingBuffers.insert(it, copy);
}

status_t ADecoderOutputGeneratorImpl::BackwardMode::flush() {
    mPendingBuffers.clear();
    mRunStartCopy.clear();
    mTargetCopy.clear();
    mState = kStateSeekTarget;
    mTargetTimeUs = -1;
    // A new position: nothing of the old run may end the first run there.
    mNewTargetTimeUs = -1;
    mDetectReverseTimeUs = -1;
    return OK;
}

// static
sp<AMessage> ADecoderOutputGeneratorImpl::BackwardMode::MakeCopy(int64_t timeUs, const sp<MediaCodecBuffer>& source,
                                                                 bool reverse, size_t frameSize) {
    sp<AMessage> copy = new AMessage;
    copy->setInt64("timeUs", timeUs);
    copy->setObject("buffer", reverse ? MakeReversedPcmCopy(source, frameSize) : MakeByteCopy(source));
    return copy;
}

// ---------------------------------------------------------------------------------------------------

ADecoderOutputGeneratorImpl::ADecoderOutputGeneratorImpl(const sp<InputReader>& reader, const sp<AMessage>& format,
                                                         bool isAudio)
    : ADecoderOutputGenerator(reader, format),
      mForwardMode(new ForwardMode(isAudio)),
      mBackwardMode(new BackwardMode(isAudio)),
      mIsAudioTrack(isAudio) {
    mMode = mForwardMode;
    mOutputGeneratorType = RAVLO_MODE_FORWARD;
    setWatermarks(kForwardLowWatermark, isAudio ? kAudioHighWatermark : kVideoHighWatermark);
}

void ADecoderOutputGeneratorImpl::onMessageReceived(const sp<AMessage>& msg) {
    ADecoderOutputGenerator::onMessageReceived(msg);
}

status_t ADecoderOutputGeneratorImpl::onSetOutputGeneratorType(ravlo_mode_type mode, int64_t timeUs) {
    ALOGI("[%s] onSetOutputGeneratorType mode (%d), currentMode (%d), lastRenderTime %lld us (%.2f secs)",
          mName.c_str(), mode, mOutputGeneratorType, (long long)timeUs, secs(timeUs));
    const size_t high = mIsAudioTrack ? kAudioHighWatermark : kVideoHighWatermark;
    switch (mode) {
        case RAVLO_MODE_BACKWARD:
            if (mOutputGeneratorType == RAVLO_MODE_BACKWARD) {
                return OK;
            }
            setWatermarks(mIsAudioTrack ? kAudioBackwardLowWatermark : kVideoBackwardLowWatermark, high);
            mMode = mBackwardMode;
            mOutputGeneratorType = RAVLO_MODE_BACKWARD;
            break;
        case RAVLO_MODE_FORWARD:
            if (mOutputGeneratorType == RAVLO_MODE_FORWARD) {
                return OK;
            }
            setWatermarks(kForwardLowWatermark, high);
            mMode = mForwardMode;
            mOutputGeneratorType = RAVLO_MODE_FORWARD;
            break;
        default:
            ALOGE("[%s] Unsupported mode", mName.c_str());
            return INVALID_OPERATION;
    }
    mMode->mTargetTimeUs = timeUs;
    return OK;
}

}  // namespace android
