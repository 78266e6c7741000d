#define LOG_TAG "VideoInputReader"

#include "inputreader/VideoInputReader.h"

#include <algorithm>
#include <cstdlib>

#include <log/log.h>

namespace android {

VideoInputReader::VideoInputReader(const sp<IMediaSource>& source) : InputReader(source) {
    mMaxQueueSize = 8;
    mName = "Video";
    mBackwardMode = new BackwardMode(source, mName.c_str());
    mForwardMode = new ForwardMode(source, mName.c_str());
    mCurrentMode = mForwardMode;
    mCurrentType = RAVLO_MODE_FORWARD;
}

VideoInputReader::~VideoInputReader() {
    mBackwardMode.clear();
    mForwardMode.clear();
}

status_t VideoInputReader::checkInputReaderType_l(ravlo_mode_type type, bool* needSwitch) {
    *needSwitch = true;
    return checkDirectionSwitch_l(type, LOG_TAG);
}

status_t VideoInputReader::onSetInputReaderType(ravlo_mode_type type, int64_t timeUs) {
    // Forward play resumes from the sync sample before the last frame shown.
    return switchDirection(type, timeUs, mForwardMode, mBackwardMode, RAVLO_FRAME_EXACT);
}

status_t VideoInputReader::ForwardMode::read(sp<ABuffer>* out) {
    return readForward(out, LOG_TAG);
}

// --- VideoInputReader::BackwardMode

VideoInputReader::BackwardMode::BackwardMode(const sp<IMediaSource>& source, const char* name)
    : Mode(source, name), mLastRenderMediaTimeUs(mTargetTimeUs) {}

status_t VideoInputReader::BackwardMode::seek(int64_t timeUs, ravlo_frame_type /*type*/) {
    if (timeUs < 0 || mSource == nullptr) {
        return OK;
    }
    IMediaSource::ReadOptions probe;
    probe.setSeekTo(timeUs, IMediaSource::ReadOptions::SEEK_NEXT_SYNC);
    int64_t syncTimeUs = -1;
    const status_t err = mSource->getSyncSampleTime(&probe, &syncTimeUs);
    if (err == OK) {
        mOptions.setSeekTo(timeUs, IMediaSource::ReadOptions::SEEK_NEXT_SYNC);
        mSeekState = kSeekStateNextSync;
    } else {
        ALOGI("[%s][BM] seek() err (%d), use SEEK_PREIVOUS_SYNC flag", mName.c_str(), err);
        mOptions.setSeekTo(timeUs, IMediaSource::ReadOptions::SEEK_PREVIOUS_SYNC);
        mSeekState = kSeekStatePreviousSync;
    }
    mLastRenderMediaTimeUs = timeUs;
    mNeedSeek = false;
    mRunEndMet = false;
    return OK;
}

void VideoInputReader::BackwardMode::setTargetTime(int64_t timeUs) {
    mLastRenderMediaTimeUs = timeUs;
    mNeedSeek = true;
    mRunStartTimeUs = -1;
    mRunEndMet = false;
}

void VideoInputReader::BackwardMode::closeRun() {
    mNeedSeek = true;
    mLastRenderMediaTimeUs = mRunStartTimeUs;
    mRunEndMet = false;
}

status_t VideoInputReader::BackwardMode::read(sp<ABuffer>* out) {
    if (mLastRenderMediaTimeUs < 0) {
        return ERROR_END_OF_STREAM;
    }
    if (mSource == nullptr) {
        return NO_INIT;
    }
    bool startsRun = false;
    if (mNeedSeek) {
        // A new run that ends at T.
        const int64_t endUs = mLastRenderMediaTimeUs;
        const int64_t probeUs = std::max<int64_t>(endUs - kRunProbeUs, 0);
        IMediaSource::ReadOptions probe;
        probe.setSeekTo(probeUs, IMediaSource::ReadOptions::SEEK_PREVIOUS_SYNC);
        int64_t syncTimeUs = -1;
        mSource->getSyncSampleTime(&probe, &syncTimeUs);  // only the time counts
        // Too short a run starts on the sync sample before.
        const int64_t seekUs = std::llabs(endUs - syncTimeUs) <= kMinRunUs
                                       ? std::max<int64_t>(syncTimeUs - kRunProbeUs, 0)
                                       : probeUs;
        mOptions.setSeekTo(seekUs, IMediaSource::ReadOptions::SEEK_PREVIOUS_SYNC);
        mNeedSeek = false;
        if (syncTimeUs < 0 || syncTimeUs >= endUs) {
            ALOGI("[%s][BM] read() EOS, mLastRenderMediaTimeUs (%lld) us, syncTimeUs (%lld) us", mName.c_str(),
                  (long long)endUs, (long long)syncTimeUs);
            mLastRenderMediaTimeUs = -1;
            return ERROR_END_OF_STREAM;
        }
        startsRun = true;
    }

    MediaBuffer* buffer;
    const status_t err = readSource(&buffer);
    if (err == ERROR_END_OF_STREAM) {
        // The run met the end of the file: it closes here, the next one ends at its start.
        ALOGI("[%s][BM] reached end of stream, do internal seek", mName.c_str());
        closeRun();
        return WOULD_BLOCK;
    }
    if (err != OK) {
        return err;
    }
    int64_t timeUs;
    const bool hasTime = FindSampleTime(buffer, &timeUs);
    if (mRunEndMet) {
        if (!hasTime || timeUs >= mLastRenderMediaTimeUs) {
            // Past the run's end: the next run's positioning reads it again if it needs it.
            buffer->release();
            closeRun();
            return WOULD_BLOCK;
        }
        *out = mediaBufferToABuffer(buffer);
        return OK;
    }
    *out = mediaBufferToABuffer(buffer);
    if (!hasTime) {
        return OK;
    }
    if (mSeekState == kSeekStateNextSync) {
        // The sync sample reached by a seek is a run by itself; what is decoded after it and shown before
        // it belongs to the run before it in time.
        mSeekState = kSeekStateNormal;
        mRunStartTimeUs = timeUs;
        closeRun();
        return OK;
    }
    if (mSeekState == kSeekStatePreviousSync || startsRun) {
        mSeekState = kSeekStateNormal;
        mRunStartTimeUs = timeUs;
    }
    if (timeUs == mLastRenderMediaTimeUs) {
        mRunEndMet = true;
    }
    return OK;
}

}  // namespace android
