// Puts a range check between the inner generator and the renderer, and keeps reversed material at
// hand for a short range. A forward take goes to the inner generator, is compared with the end,
// and may leave a copy in mBackupBuffers on its way out. A switch to backward inside those copies
// picks a start index, and later takes walk down from it without asking the inner generator.
// mRangeEOS closes the range for further takes, while mReplayActive decides which source serves a
// backward take. Calls that reposition playback clear both flags before they are forwarded.
#define LOG_TAG "RangeGenerator"

#include "outputgenerator/postgenerator/RangeGenerator.h"

#include <algorithm>
#include <cstdint>

#include <foundation/ADebug.h>
#include <foundation/MediaCodecBuffer.h>
#include <log/log.h>
#include <vendor/VekImageExtractor.h>

#include "inputreader/InputReader.h"
#include "outputgenerator/BufferCopies.h"
#include "ravlo/RavloErrors.h"

namespace android {

namespace {

// Written as "buffer-ix" of the copies; being the largest size_t, it cannot equal an index into a
// real list of buffers.
constexpr size_t kNoBufferIndex = SIZE_MAX;

double secs(int64_t us) {
    return us / 1E6;
}

// Aborts when "timeUs" is missing, so use it on copies, where makeCopy sets that key.
int64_t timeOf(const sp<AMessage>& msg) {
    int64_t timeUs;
    CHECK(msg->findInt64("timeUs", &timeUs));
    return timeUs;
}

}  // namespace

RangeGenerator::RangeGenerator(const sp<OutputGenerator>& inner, const sp<InputReader>& reader)
    : PostGenerator(inner, reader) {}

RangeGenerator::~RangeGenerator() {
    {
        Mutex::Autolock autoLock(mBackupLock);
        dropCopies_l();
    }
    mConverter.clear();
}

// The copies and mReplaying survive a seek: a later switch to backward can replay the same copies,
// but no new ones are made until dropCopies_l runs.
status_t RangeGenerator::seekTo(int64_t seekTimeUs, ravlo_frame_type type) {
    mRangeEOS = false;
    {
        Mutex::Autolock autoLock(mBackupLock);
        mReplayActive = false;  // the seek decides what plays next
    }
    return PostGenerator::seekTo(seekTimeUs, type);
}

status_t RangeGenerator::setPlaybackRange(bool enable, int64_t startTimeUs, int64_t endTimeUs) {
    ALOGI("setPlaybackRange enable (%d), startTimeUs %lld us (%.2f secs), endTimeUs %lld us (%.2f secs)", enable,
          (long long)startTimeUs, secs(startTimeUs), (long long)endTimeUs, secs(endTimeUs));
    // Without a reader the times count as the recording's, and the range applies.
    if (enable && mInputReader != nullptr && !mInputReader->timesOnPlaybackTimeline()) {
        // Output times of another file (background music): nothing to limit. The reader still learns the
        // range (it maps seek positions into it).
        ALOGI("setPlaybackRange: the output's times are not the recording's, the range limits nothing");
        return PostGenerator::setPlaybackRange(enable, startTimeUs, endTimeUs);
    }
    if (enable) {
        // Setting the same bounds again keeps the copies, and with them a replay that is under
        // way.
        if (startTimeUs != mStartTimeUs || endTimeUs != mEndTimeUs) {
            // Copies of other bounds belong to no window of these.
            Mutex::Autolock autoLock(mBackupLock);
            dropCopies_l();
        }
        mStartTimeUs = startTimeUs;
        mEndTimeUs = endTimeUs;
        mEnabled = true;
    } else {
        {
            Mutex::Autolock autoLock(mBackupLock);
            dropCopies_l();
        }
        mEnabled = false;
        mStartTimeUs = mEndTimeUs = -1;
    }
    mRangeEOS = false;
    return PostGenerator::setPlaybackRange(enable, startTimeUs, endTimeUs);
}

status_t RangeGenerator::setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs,
                                                bool immediateNotify) {
    ALOGI("setOutputGeneratorType outputType (%d), lastRenderTimeUs %lld us (%.2f secs), immediateNotify(%d)", mode,
          (long long)lastRenderTimeUs, secs(lastRenderTimeUs), immediateNotify);
    mOutputGeneratorType = mode;
    mRangeEOS = false;

    int64_t timeUs = lastRenderTimeUs;
    {
        Mutex::Autolock autoLock(mBackupLock);
        // Any switch ends the current replay first; the conditions below may start a new one, so
        // the flag never outlives a change of direction.
        mReplayActive = false;
        // Replay only from inside the copied window: from the newest copy at or before the switch time.
        if (mode == RAVLO_MODE_BACKWARD && !mBackupBuffers.empty() && timeOf(mBackupBuffers.front()) <= lastRenderTimeUs &&
            lastRenderTimeUs <= mEndTimeUs) {
            // With copies at 5.6, 5.8 and 6.0 s and a switch at 5.9 s, the search steps from index
            // 2 to 1, the copy at 5.8 s. It cannot run below 0, because the front copy was just
            // found to be no later than the switch time.
            size_t newest = mBackupBuffers.size() - 1;
            while (timeOf(mBackupBuffers[newest]) > lastRenderTimeUs) {
                --newest;
            }
            mReplayIndex = newest;
            mReplaying = true;
            mReplayActive = true;
            // The inner generator continues from before the replayed stretch, but not from before
            // the start: for a range from 5.0 s and a switch at 5.9 s, 4.9 s is raised to 5.0 s.
            timeUs = std::max(lastRenderTimeUs - kBackupWindowUs, mStartTimeUs);
            immediateNotify = true;
        }
    }
    return PostGenerator::setOutputGeneratorType(mode, timeUs, immediateNotify);
}

status_t RangeGenerator::getOutputBuffer(sp<AMessage>* buffer) {
    if (!mEnabled) {
        return PostGenerator::getOutputBuffer(buffer);
    }
    buffer->clear();
    // The type is decided on the first take that finds a format and then kept; until then the
    // caller has to ask again.
    if (mMediaType == kMediaUndecided && !decideMediaType()) {
        return WOULD_BLOCK;
    }
    if (mRangeEOS) {
        return INFO_RANGE_MODE_END_OF_STREAM;
    }

    const bool backward = mOutputGeneratorType == RAVLO_MODE_BACKWARD;
    status_t err;
    if (backward) {
        Mutex::Autolock autoLock(mBackupLock);
        if (mReplayActive) {
            return takeReplayCopy_l(buffer);
        }
        err = PostGenerator::getOutputBuffer(buffer);
    } else {
        err = PostGenerator::getOutputBuffer(buffer);
    }

    // WOULD_BLOCK is the one failure that leaves the range open, so the renderer can retry; any
    // other status closes it below.
    if (err == WOULD_BLOCK) {
        return WOULD_BLOCK;
    }
    if (err != OK) {
        // Inside a range the end of the file is the end of the range.
        mRangeEOS = true;
        return INFO_RANGE_MODE_END_OF_STREAM;
    }

    int64_t timeUs;
    CHECK((*buffer)->findInt64("timeUs", &timeUs));
    // Each direction tests only the bound it moves toward, and both bounds are inclusive. With an
    // end of 6500000, an item at 6500000 is handed out and one at 6500001 ends the range; a
    // forward item before the start still passes.
    if (backward) {
        if (timeUs >= mStartTimeUs) {
            return OK;
        }
    } else if (timeUs <= mEndTimeUs) {
        backupBuffer(*buffer, timeUs);
        return OK;
    }
    mRangeEOS = true;
    return INFO_RANGE_MODE_END_OF_STREAM;
}

bool RangeGenerator::decideMediaType() {
    sp<AMessage> format;
    if (mGenerator->getOutputFormat(&format) != OK || format == nullptr) {
        return false;
    }
    int32_t sampleRate;
    // A "sample-rate" marks audio, and a format without one is taken as video. The converter is
    // optional: without it makeCopy falls back to copying bytes.
    if (format->findInt32("sample-rate", &sampleRate)) {
        mMediaType = kMediaAudio;
        int32_t channelCount = 0;
        format->findInt32("channel-count", &channelCount);
        mFrameBytes = PcmFrameBytes(channelCount);
    } else {
        mMediaType = kMediaVideo;
        sp<RefBase> obj;
        if (format->findObject("converter", &obj) && obj != nullptr) {
            mConverter = static_cast<VekImageExtractor*>(obj.get());
        }
    }
    return true;
}

// Call with mBackupLock held and mReplayActive set, which guarantees a valid mReplayIndex.
// Starting at index 1, the first take gives copy 1, the second gives copy 0 and closes the range,
// and the third is answered by mRangeEOS.
status_t RangeGenerator::takeReplayCopy_l(sp<AMessage>* buffer) {
    const sp<AMessage>& copy = mBackupBuffers[mReplayIndex];
    int64_t timeUs;
    CHECK(copy->findInt64("timeUs", &timeUs));
    // Copies can lie before the start: for a range of 5.0 to 5.5 s the window opens after 4.5 s,
    // and forward items are not checked against the start.
    if (timeUs < mStartTimeUs) {
        mReplayActive = false;
        mRangeEOS = true;
        return INFO_RANGE_MODE_END_OF_STREAM;
    }
    *buffer = copy;
    if (mReplayIndex == 0) {
        // The oldest copy still plays; the next take ends the range.
        mReplayActive = false;
        mRangeEOS = true;
    } else {
        --mReplayIndex;
    }
    return OK;
}

void RangeGenerator::backupBuffer(const sp<AMessage>& item, int64_t timeUs) {
    // The window excludes its lower edge: for 5.0 to 6.5 s, an item at 5500000 is skipped and one
    // at 5500001 is copied. A range of exactly 2000000 us is already too long.
    if (timeUs <= mEndTimeUs - kBackupWindowUs || mEndTimeUs - mStartTimeUs > kMaxBackupRangeUs) {
        return;
    }
    {
        Mutex::Autolock autoLock(mBackupLock);
        // Once a replay has begun the list stays frozen. The lock is released while the data is
        // copied and taken again just to change the list.
        if (mReplaying) {
            return;
        }
    }
    ALOGI("getOutputBuffer [FM] backup buffer (timeUs %lld (%.2f secs))", (long long)timeUs, secs(timeUs));
    sp<AMessage> copy = makeCopy(item, timeUs);
    if (copy == nullptr) {
        ALOGW("getOutputBuffer [FM] no copy of the buffer at %lld us", (long long)timeUs);
        return;
    }

    Mutex::Autolock autoLock(mBackupLock);
    // One pass: a new pass over the window replaces the copies from its time on.
    while (!mBackupBuffers.empty() && timeOf(mBackupBuffers.back()) >= timeUs) {
        mBackupBuffers.pop_back();
    }
    mBackupBuffers.push_back(copy);
}

sp<AMessage> RangeGenerator::makeCopy(const sp<AMessage>& item, int64_t timeUs) const {
    sp<MediaCodecBuffer> data;
    sp<RefBase> obj;
    if (mMediaType == kMediaAudio) {
        CHECK(item->findObject("buffer", &obj));
        if (obj == nullptr) {
            return nullptr;
        }
        // Audio is reversed while copying, in whole frames of mFrameBytes, so the replay can hand
        // it out as it is.
        data = MakeReversedPcmCopy(static_cast<MediaCodecBuffer*>(obj.get()), mFrameBytes);
    } else if (mConverter != nullptr && item->contains("graphic-buffer")) {
        data = MakeFrameCopy(mConverter, item);
    } else {
        CHECK(item->findObject("buffer", &obj));
        if (obj != nullptr && static_cast<MediaCodecBuffer*>(obj.get())->size() > 0) {
            data = MakeByteCopy(static_cast<MediaCodecBuffer*>(obj.get()));
        }
    }
    if (data == nullptr) {
        return nullptr;
    }

    // Built from scratch instead of duplicating item, so it has neither item's target nor its
    // other entries; a reader of copies finds just these four keys.
    sp<AMessage> copy = new AMessage;
    copy->setObject("buffer", data);
    copy->setInt32("generation", -1);
    copy->setSize("buffer-ix", kNoBufferIndex);
    copy->setInt64("timeUs", timeUs);
    return copy;
}

// Call with mBackupLock held. This is the one place that clears mReplaying, and so the one that
// lets backupBuffer collect again.
void RangeGenerator::dropCopies_l() {
    // Posting a copy back does nothing: it has no target.
    for (const sp<AMessage>& copy : mBackupBuffers) {
        copy->post();
    }
    mBackupBuffers.clear();
    mReplayIndex = 0;
    mReplaying = false;
    mReplayActive = false;
}

}  // namespace android
