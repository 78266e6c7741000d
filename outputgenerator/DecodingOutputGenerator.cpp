#include "outputgenerator/DecodingOutputGenerator.h"

#include <foundation/ADebug.h>
#include <log/log.h>

#include "inputreader/InputReader.h"

namespace android {

DecodingOutputGenerator::DecodingOutputGenerator(const sp<InputReader>& reader, const char* logTag)
    : OutputGenerator(reader), mLogTag(logTag) {}

void DecodingOutputGenerator::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatSetOutputType:
            onSetOutputType(msg);
            break;

        case kWhatGetOutputFormat:
            onGetOutputFormat(msg);
            break;

        default:
            OutputGenerator::onMessageReceived(msg);
            break;
    }
}

void DecodingOutputGenerator::onRequestOutputBuffer() {
    mOutputQueueFull = false;
    requestInput();
}

void DecodingOutputGenerator::postSetOutputType(ravlo_mode_type mode, int64_t lastRenderTimeUs,
                                                bool immediateNotify) {
    sp<AMessage> msg = new AMessage(kWhatSetOutputType, this);
    msg->setInt32("mode", mode);
    msg->setInt64("timeUs", lastRenderTimeUs);
    msg->setInt32("notify", immediateNotify ? 1 : 0);
    msg->post();
}

int64_t DecodingOutputGenerator::readerSwitchTimeUs(ravlo_mode_type /*mode*/, int64_t timeUs) {
    return timeUs;
}

void DecodingOutputGenerator::resumeAfterSwitch(int64_t /*timeUs*/) {}

void DecodingOutputGenerator::afterImmediateSwitch(int64_t /*firstTimeUs*/) {}

int64_t DecodingOutputGenerator::readerSeekTimeUs(int64_t seekTimeUs) {
    return seekTimeUs;
}

void DecodingOutputGenerator::postBackOutputBuffers_l() {
    for (const sp<AMessage>& item : mOutputBuffers) {
        item->post();
    }
    mOutputBuffers.clear();
}

// ---------------------------------------------------------------------------------------------------
// Seek.

DecodingOutputGenerator::SeekInPlace DecodingOutputGenerator::seekInPlace(int64_t seekTimeUs,
                                                                          ravlo_frame_type* type) {
    if (*type != RAVLO_FRAME_CONTINUE || mOutputGeneratorType == RAVLO_MODE_BACKWARD) {
        return kSeekNotInPlace;
    }
    bool found = false, ended = false;
    int64_t frontTimeUs = seekTimeUs;
    {
        Mutex::Autolock autoLock(mOutputLock);
        // Once the renderer has had the end item, nothing more is decoded in place.
        ended = mOutputStatus == ERROR_END_OF_STREAM;
        while (!ended && !mOutputBuffers.empty()) {
            const sp<AMessage> front = *mOutputBuffers.begin();
            if (front->contains("eos")) {
                // The end item stays: the seek lands on the target and the end follows.
                found = true;
                break;
            }
            int64_t itemTimeUs = -1;
            front->findInt64("timeUs", &itemTimeUs);
            if (itemTimeUs >= seekTimeUs) {
                frontTimeUs = itemTimeUs;
                found = true;
                break;
            }
            front->post();
            mOutputBuffers.erase(mOutputBuffers.begin());
        }
    }
    if (found) {
        mResumeAtUs = -1;
        mSeekPending = false;
        notifySeekCompleted(frontTimeUs);
        return kSeekCompleted;
    }
    if (!ended) {
        // Decoding goes on; output before the target is given back and the first one at or after it
        // completes the seek. Feeding may have stopped at the high watermark: ask for input again.
        mResumeAtUs = seekTimeUs;
        mSeekPending = true;
        requestInput();
        return kSeekContinues;
    }
    // After the end: decode again from the previous sync sample, dropping what precedes the target.
    *type = RAVLO_FRAME_EXACT;
    return kSeekNotInPlace;
}

bool DecodingOutputGenerator::seekFromSync(int64_t seekTimeUs, ravlo_frame_type type, const char* failedText) {
    onFlush();
    setModeTargetTime(seekTimeUs);
    const status_t err = mInputReader->seekTo(readerSeekTimeUs(seekTimeUs), type);
    if (err != OK) {
        ALOG(ANDROID_LOG_ERROR, mLogTag, "[%s] %s", mName.c_str(), failedText);
        notifyError(err);
        return false;
    }
    if (type == RAVLO_FRAME_EXACT && mOutputGeneratorType != RAVLO_MODE_BACKWARD) {
        mResumeAtUs = seekTimeUs;
    }
    mSeekPending = true;
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Direction switch.

void DecodingOutputGenerator::onSetOutputType(const sp<AMessage>& msg) {
    int32_t mode;
    CHECK(msg->findInt32("mode", &mode));
    int64_t lastRenderTimeUs;
    CHECK(msg->findInt64("timeUs", &lastRenderTimeUs));
    int32_t immediateNotify;
    CHECK(msg->findInt32("notify", &immediateNotify));

    // Checked before anything is flushed: a refused switch, or one to the current ordering (which the
    // reader would not follow), leaves decoding as it was.
    if (mode != RAVLO_MODE_FORWARD && mode != RAVLO_MODE_BACKWARD) {
        onUnsupportedOutputType(mode);
        return;
    }
    if (mode == mOutputGeneratorType) {
        // Nothing to switch; the caller still waits for the completion.
        ALOG(ANDROID_LOG_INFO, mLogTag, "[%s] setOutputGeneratorType - mode (%d) is current", mName.c_str(), mode);
        notifySetOutputTypeCompleted(lastRenderTimeUs);
        return;
    }

    mOutputQueueFull = false;
    mOutputTypeChangePending = true;
    mSwitchTimeUs = lastRenderTimeUs;
    onFlush();

    const ravlo_mode_type newMode = static_cast<ravlo_mode_type>(mode);
    if (onSetOutputGeneratorType(newMode, lastRenderTimeUs) != OK) {
        mOutputTypeChangePending = false;
        return;
    }
    mInputReader->setInputReaderType(newMode, readerSwitchTimeUs(newMode, lastRenderTimeUs));
    if (mode == RAVLO_MODE_FORWARD) {
        mResumeAtUs = lastRenderTimeUs;
    }

    if (immediateNotify == 1) {
        // Decoding waits for the next seek.
        mOutputTypeChangePending = false;
        notifySetOutputTypeCompleted(lastRenderTimeUs + kImmediateSwitchLeadUs);
        afterImmediateSwitch(lastRenderTimeUs + kImmediateSwitchLeadUs);
        return;
    }
    resumeAfterSwitch(lastRenderTimeUs);
}

}  // namespace android
