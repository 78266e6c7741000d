// Sets up an audio source's two reading modes and walks the backward one through the track chunk
// by chunk. The base reader calls the current mode's read() in bursts. When a sample reaches the
// end of the backward window, stepBack() moves the window earlier and stores a seek that the next
// read carries out. Both modes read one source, so a mode has to be repositioned when it takes
// over.
#define LOG_TAG "AudioInputReader"

#include "inputreader/AudioInputReader.h"

#include <algorithm>

#include <log/log.h>

namespace android {

AudioInputReader::AudioInputReader(const sp<IMediaSource>& source) : InputReader(source) {
    mMaxQueueSize = 32;
    mName = "Audio";
    mBackwardMode = new BackwardMode(source, mName.c_str());
    mForwardMode = new ForwardMode(source, mName.c_str());
    mCurrentMode = mForwardMode;
    mCurrentType = RAVLO_MODE_FORWARD;
}

AudioInputReader::~AudioInputReader() {
    mBackwardMode.clear();
    mForwardMode.clear();
}

// A refusal here makes setInputReaderType() return before it drops the queue, so asking for the
// current direction costs no queued input.
status_t AudioInputReader::checkInputReaderType_l(ravlo_mode_type type, bool* needSwitch) {
    *needSwitch = true;
    return checkDirectionSwitch_l(type, LOG_TAG);
}

status_t AudioInputReader::onSetInputReaderType(ravlo_mode_type type, int64_t timeUs) {
    return switchDirection(type, timeUs, mForwardMode, mBackwardMode, RAVLO_FRAME_CLOSEST_SYNC);
}

status_t AudioInputReader::ForwardMode::read(sp<ABuffer>* out) {
    return readForward(out, LOG_TAG);
}

// --- AudioInputReader::BackwardMode

AudioInputReader::BackwardMode::BackwardMode(const sp<IMediaSource>& source, const char* name)
    : Mode(source, name), mChunkStartUs(mStartTimeUs), mChunkEndUs(mEndTimeUs) {}

status_t AudioInputReader::BackwardMode::seek(int64_t timeUs, ravlo_frame_type type) {
    if (timeUs >= 0) {
        mChunkEndUs = timeUs;
        // A target of 5000000 gives the chunk 4700000 to 5000000; a target of 200000 is cut to
        // start at 0.
        mChunkStartUs = std::max<int64_t>(timeUs - kFirstChunkUs, 0);
        mOptions.setSeekTo(mChunkStartUs, SeekModeFor(type));
    }
    mJustSeeked = true;
    mFirstSampleOfChunk = false;  // a seek keeps its chunk start, whatever the step before it left
    return OK;
}

void AudioInputReader::BackwardMode::setTargetTime(int64_t timeUs) {
    mChunkEndUs = timeUs;
    mChunkStartUs = std::max<int64_t>(timeUs - kFirstChunkUs, 0);
    mOptions.setSeekTo(mChunkStartUs, IMediaSource::ReadOptions::SEEK_CLOSEST_SYNC);
    mFirstSampleOfChunk = true;
}

void AudioInputReader::BackwardMode::doInternalSeek(int64_t timeUs, ravlo_frame_type type) {
    if (timeUs >= 0) {
        mOptions.setSeekTo(timeUs, SeekModeFor(type));
    }
    mFirstSampleOfChunk = true;
}

// The old start has to become the end before the start moves. If the source lands where asked,
// 4700000 to 5000000 is followed by 1700000 to 4700000, then 0 to 1700000, then 0 to 0, which ends
// read().
void AudioInputReader::BackwardMode::stepBack() {
    mChunkEndUs = mChunkStartUs;
    mChunkStartUs = std::max<int64_t>(mChunkStartUs - kChunkUs, 0);
    doInternalSeek(mChunkStartUs, RAVLO_FRAME_CLOSEST_SYNC);
}

status_t AudioInputReader::BackwardMode::read(sp<ABuffer>* out) {
    if (mChunkStartUs == mChunkEndUs) {
        return ERROR_END_OF_STREAM;  // the start of the track was reached
    }
    MediaBuffer* buffer;
    const status_t err = readSource(&buffer);
    if (err == ERROR_END_OF_STREAM) {
        ALOGI("[%s][BM] reached end of stream, do internal seek", mName.c_str());
        stepBack();
        // WOULD_BLOCK lets the reader's burst go on into the earlier chunk; an end of stream would
        // be kept as the final result.
        return WOULD_BLOCK;
    }
    if (err != OK) {
        return err;
    }
    int64_t timeUs = -1;
    FindSampleTime(buffer, &timeUs);
    if (mFirstSampleOfChunk) {
        mFirstSampleOfChunk = false;
        if (timeUs != -1) {
            if (timeUs >= mChunkEndUs) {
                // Nothing lies before the chunk's end: the track starts here (its first sample need not
                // be at 0). Stepping back again would land on this same sample for ever.
                ALOGI("[%s][BM] read() EOS, first sample (%lld) us not before the chunk end (%lld) us",
                      mName.c_str(), (long long)timeUs, (long long)mChunkEndUs);
                buffer->release();
                // With start equal to end, later reads stop at the first check until a seek or a
                // switch sets a new chunk.
                mChunkStartUs = mChunkEndUs;
                return ERROR_END_OF_STREAM;
            }
            // The next chunk will end at this time, so a landing earlier or later than asked
            // leaves no gap between chunks.
            mChunkStartUs = timeUs;  // where the source really landed
        }
    }
    if (timeUs >= mChunkEndUs && !mJustSeeked) {
        stepBack();  // the chunk is complete; this sample still belongs to it
    }
    mJustSeeked = false;
    *out = mediaBufferToABuffer(buffer);
    return OK;
}

}  // namespace android
