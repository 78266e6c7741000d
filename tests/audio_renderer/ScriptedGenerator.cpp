// Serves prepared PCM buffers through the generator interface and records the seeks, mode requests
// and buffer releases it sees. Feeding turns script entries into messages on the output queue; a
// forward item comes back when it is posted, and the handler counts that release by id. A seek or
// mode change flushes the queue, refills it from the matching script entry and then notifies
// completion. mOutputLock guards the queue and feeding position, mStateLock the records.
// makeItem_l takes mStateLock while mOutputLock is held, so taking them in the opposite order
// could deadlock.
#define LOG_TAG "ScriptedGenerator"

#include "audio_renderer/ScriptedGenerator.h"

#include <cstring>

#include <foundation/ABuffer.h>
#include <foundation/ADebug.h>
#include <foundation/MediaCodecBuffer.h>
#include <log/log.h>

#include "inputreader/InputReader.h"
#include "base/RavloErrors.h"

namespace android {

// The multiplier is odd, so multiplying modulo 2^32 maps no two frame numbers to the same value:
// frame 1 gives 2654435761, frame 2 wraps to 1013904226. Frame 0 is silence.
uint32_t PcmFrame(uint32_t n) {
    return n * 2654435761u;  // unique per frame, so a repeat, gap or reversal shows
}

std::vector<ScriptedBuffer> MakePcmScript(size_t bufferCount, size_t framesPerBuffer, int32_t sampleRate) {
    std::vector<ScriptedBuffer> script(bufferCount);
    for (size_t i = 0; i < bufferCount; ++i) {
        const uint64_t first = i * framesPerBuffer;
        // Computed from the total frame count, so truncation does not add up: with 1024 frames at
        // 44100 Hz, buffer 1 starts at 23219 and buffer 2 at 46439, not 46438.
        script[i].timeUs = static_cast<int64_t>(first * 1000000 / sampleRate);
        script[i].pcm.resize(framesPerBuffer * 4);
        for (size_t f = 0; f < framesPerBuffer; ++f) {
            const uint32_t v = PcmFrame(static_cast<uint32_t>(first + f));
            memcpy(&script[i].pcm[f * 4], &v, 4);
        }
    }
    return script;
}

// The samples run on unbroken across segments; only the times are laid out anew. A buffer advances
// the time by its duration divided by the speed, so 1024 frames at 44100 Hz take about 46440 us at
// 0.5 and 11610 us at 2. Speeds must be above zero. Each buffer of a segment carries the segment's
// start as changeTimeUs.
std::vector<ScriptedBuffer> MakeSpeedScript(const std::vector<SpeedSegment>& segments, size_t framesPerBuffer,
                                            int32_t sampleRate) {
    size_t total = 0;
    for (const SpeedSegment& segment : segments) total += segment.bufferCount;
    std::vector<ScriptedBuffer> script = MakePcmScript(total, framesPerBuffer, sampleRate);
    const double bufferUs = framesPerBuffer * 1e6 / sampleRate;
    double timeUs = 0;
    size_t i = 0;
    for (const SpeedSegment& segment : segments) {
        const int64_t changeTimeUs = static_cast<int64_t>(timeUs);
        for (size_t n = 0; n < segment.bufferCount; ++n, ++i) {
            script[i].timeUs = static_cast<int64_t>(timeUs);
            script[i].hasSpeed = true;
            script[i].speed = segment.speed;
            script[i].changeTimeUs = changeTimeUs;
            timeUs += bufferUs / segment.speed;
        }
    }
    return script;
}

ScriptedGenerator::ScriptedGenerator(const std::vector<ScriptedBuffer>& script, bool feedAtStart)
    : OutputGenerator(nullptr), mScript(script), mFeedAtStart(feedAtStart) {
    mName = "Scripted";
}

void ScriptedGenerator::feed(int count) {
    Mutex::Autolock autoLock(mOutputLock);
    feed_l(count);
}

void ScriptedGenerator::failWith(status_t err) {
    Mutex::Autolock autoLock(mOutputLock);
    mFailure = err;
}

status_t ScriptedGenerator::getOutputBuffer(sp<AMessage>* buffer) {
    {
        Mutex::Autolock autoLock(mOutputLock);
        // A set failure wins over queued buffers and is returned on every call until failWith(OK).
        if (mFailure != OK) {
            buffer->clear();
            return mFailure;
        }
        if (mRangeEnabled && mMode == RAVLO_MODE_FORWARD) {
            int64_t timeUs = 0;
            if (!mRangeEOS) {
                if (!mOutputBuffers.empty()) {
                    // The item is only looked at and stays queued, so it can still be fetched once
                    // the range is lifted. The comparison is strict: with an end of 1000000, a
                    // buffer at 1000000 is delivered and one at 1000001 ends the range. The result
                    // sticks until a new range, seek or mode change.
                    mRangeEOS = (*mOutputBuffers.begin())->findInt64("timeUs", &timeUs) && timeUs > mRangeEndUs;
                } else {
                    mRangeEOS = mOutputStatus == ERROR_END_OF_STREAM;  // the end of the file inside the range
                }
            }
            if (mRangeEOS) {
                buffer->clear();
                return INFO_RANGE_MODE_END_OF_STREAM;
            }
        }
    }
    return OutputGenerator::getOutputBuffer(buffer);
}

status_t ScriptedGenerator::setPlaybackRange(bool enable, int64_t /*startTimeUs*/, int64_t endTimeUs) {
    Mutex::Autolock autoLock(mOutputLock);
    mRangeEnabled = enable;
    mRangeEndUs = endTimeUs;
    mRangeEOS = false;
    return OK;
}

status_t ScriptedGenerator::setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs,
                                                   bool /*immediateNotify*/) {
    {
        Mutex::Autolock autoLock(mStateLock);
        // Recorded on the caller's thread before the message is handled, so typeRequests() can
        // list a change that has not taken effect yet.
        mTypeRequests.push_back({mode, lastRenderTimeUs});
    }
    sp<AMessage> msg = new AMessage(kWhatSetOutputType, this);
    msg->setInt32("mode", mode);
    msg->setInt64("timeUs", lastRenderTimeUs);
    msg->post();
    return OK;
}

std::vector<ScriptedGenerator::TypeRequest> ScriptedGenerator::typeRequests() const {
    Mutex::Autolock autoLock(mStateLock);
    return mTypeRequests;
}

std::vector<int64_t> ScriptedGenerator::seeks() const {
    Mutex::Autolock autoLock(mStateLock);
    return mSeeks;
}

// Counts forward items still waiting in the queue as well as those the client holds, since an id
// is entered when its item is made.
size_t ScriptedGenerator::outstanding() const {
    Mutex::Autolock autoLock(mStateLock);
    size_t n = 0;
    for (const auto& entry : mReleases) n += entry.second == 0;
    return n;
}

size_t ScriptedGenerator::doubleReleases() const {
    Mutex::Autolock autoLock(mStateLock);
    size_t n = 0;
    for (const auto& entry : mReleases) n += entry.second > 1;
    return n;
}

bool ScriptedGenerator::started() const {
    Mutex::Autolock autoLock(mStateLock);
    return mStarted;
}

// An empty queue alone is not enough: this stays false until the end item has been queued and
// taken too.
bool ScriptedGenerator::queueEmpty() {
    Mutex::Autolock autoLock(mOutputLock);
    return mOutputBuffers.empty() && mEnded;
}

void ScriptedGenerator::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatRenderBuffer: {
            int32_t id = -1;
            CHECK(msg->findInt32("id", &id));
            Mutex::Autolock autoLock(mStateLock);
            if (id >= 0) ++mReleases[id];  // -1: the end item
            break;
        }

        case kWhatSetOutputType: {
            int32_t mode = 0;
            int64_t timeUs = 0;
            CHECK(msg->findInt32("mode", &mode));
            CHECK(msg->findInt64("timeUs", &timeUs));
            // onFlush takes mOutputLock itself, so it has to run before the block below locks it.
            onFlush();
            int64_t firstUs = -1;
            {
                Mutex::Autolock autoLock(mOutputLock);
                mOutputGeneratorType = mode;
                mRangeEOS = false;
                restartAt_l(indexAt(timeUs), mode);
                if (!mOutputBuffers.empty()) (*mOutputBuffers.begin())->findInt64("timeUs", &firstUs);
            }
            notifySetOutputTypeCompleted(firstUs);
            break;
        }

        default:
            OutputGenerator::onMessageReceived(msg);
            break;
    }
}

status_t ScriptedGenerator::onInit(bool /*softwareCodec*/) {
    return OK;
}

void ScriptedGenerator::onStart() {
    {
        Mutex::Autolock autoLock(mStateLock);
        mStarted = true;
    }
    if (mFeedAtStart) {
        feed(-1);
    }
}

void ScriptedGenerator::onSeek(int64_t seekTimeUs, ravlo_frame_type /*type*/) {
    {
        Mutex::Autolock autoLock(mStateLock);
        mSeeks.push_back(seekTimeUs);
    }
    onFlush();
    int64_t firstUs = seekTimeUs;
    {
        Mutex::Autolock autoLock(mOutputLock);
        mRangeEOS = false;
        restartAt_l(indexAt(seekTimeUs), mMode);
        // Reports where the buffer really starts: with 1024-frame buffers at 44100 Hz, a seek to
        // 30000 completes with 23219.
        if (!mOutputBuffers.empty()) (*mOutputBuffers.begin())->findInt64("timeUs", &firstUs);
    }
    notifySeekCompleted(firstUs);
}

// Posting returns forward items as if the client had released them, so they don't remain
// outstanding. The feeding position and mEnded are left alone; restartAt_l resets those.
void ScriptedGenerator::onFlush() {
    Mutex::Autolock autoLock(mOutputLock);
    for (const sp<AMessage>& item : mOutputBuffers) {
        item->post();
    }
    mOutputBuffers.clear();
    mOutputStatus = OK;
}

// The last entry starting at or before timeUs, which needs script times in ascending order. A time
// before the first entry gives 0, one past the last gives the last.
size_t ScriptedGenerator::indexAt(int64_t timeUs) const {
    size_t index = 0;
    while (index + 1 < mScript.size() && mScript[index + 1].timeUs <= timeUs) {
        ++index;
    }
    return index;
}

// Call with mOutputLock held and the queue flushed. mEnded must be cleared first, or feed_l would
// return without queuing anything.
void ScriptedGenerator::restartAt_l(size_t index, int32_t mode) {
    mMode = mode;
    mNext = index;
    mEnded = false;
    feed_l(-1);
}

// A negative count never reaches zero, so it feeds up to and including the end item. A positive
// count treats the end as one more step: with three entries, feed(3) queues no end item, feed(4)
// does.
void ScriptedGenerator::feed_l(int count) {
    while (!mEnded && count != 0) {
        const bool forward = mMode == RAVLO_MODE_FORWARD;
        if (mNext >= mScript.size()) {  // past either end (an index wraps below 0 backward)
            sp<AMessage> end = forward ? new AMessage(kWhatRenderBuffer, this) : new AMessage;
            end->setInt32("eos", 1);
            end->setInt64("timeUs", 0);
            if (forward) {
                // The codec's last, empty output.
                end->setObject("buffer", new MediaCodecBuffer(nullptr, new ABuffer(0)));
                end->setInt32("id", -1);
            }
            mOutputBuffers.push_back(end);
            mEnded = true;
            break;
        }
        mOutputBuffers.push_back(makeItem_l(mNext));
        mOutputRequestArmed = true;
        mNext = forward ? mNext + 1 : mNext - 1;
        if (count > 0) --count;
    }
}

sp<AMessage> ScriptedGenerator::makeItem_l(size_t index) {
    const ScriptedBuffer& source = mScript[index];
    const bool forward = mMode == RAVLO_MODE_FORWARD;
    sp<ABuffer> data = new ABuffer(source.pcm.size());
    if (forward) {
        memcpy(data->data(), source.pcm.data(), source.pcm.size());
    } else {
        // Reversed copy: 4-byte frames from the end, each kept whole.
        const size_t frames = source.pcm.size() / 4;
        for (size_t f = 0; f < frames; ++f) {
            memcpy(data->data() + f * 4, source.pcm.data() + (frames - 1 - f) * 4, 4);
        }
    }
    // Backward items are plain copies with no target or id, so they never show in the release
    // counts.
    sp<AMessage> item = forward ? new AMessage(kWhatRenderBuffer, this) : new AMessage;
    item->setInt64("timeUs", source.timeUs);
    item->setObject("buffer", new MediaCodecBuffer(nullptr, data));
    if (source.hasSpeed) {
        item->setFloat("speed", source.speed);
        if (source.changeTimeUs >= 0) item->setInt64("changeTimeUs", source.changeTimeUs);
    }
    if (forward) {
        Mutex::Autolock autoLock(mStateLock);
        const int32_t id = mNextId++;
        item->setInt32("id", id);
        mReleases[id] = 0;
    }
    return item;
}

}  // namespace android
