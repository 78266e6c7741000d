/*
 * Implements the sink side of PCM playback as free functions that keep no state: the caller passes
 * in the sink, its drain generation and the slot for a partly written item. writePcmOutputs is the
 * core: it takes items with nextPcmOutput, writes them without blocking, and parks the unfinished
 * one with holdPcmOutput so that the next call resumes at the same byte. The other functions open
 * and flush the sink, and post and check the delayed poll and end messages, whose generation tells
 * whether they still count.
 */
#include "renderer/PcmAudioSink.h"

#include <unistd.h>

#include <audio/AudioTypes.h>
#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <log/log.h>

#include "outputgenerator/OutputGenerator.h"

namespace android {

namespace {

constexpr useconds_t kFlushWaitUs = 40000;  // a playing track ignores a flush; let the pause take hold
constexpr int64_t kPollIntervalUs = 5000;

}  // namespace

// *sampleRate is written only on success. A refused format leaves the sink as it was, while a
// failed open leaves it closed.
status_t openPcmAudioSink(const sp<AudioOutput>& sink, const sp<AMessage>& format, uint32_t bufferMs,
                          bool forceStart, const char* logTag, const char* name, int32_t* sampleRate) {
    int32_t numChannels = 0;
    int32_t channelMask = 0;
    int32_t rate = 0;
    if (format != nullptr) {
        format->findInt32("channel-count", &numChannels);
        format->findInt32("channel-mask", &channelMask);
        format->findInt32("sample-rate", &rate);
    }
    if (rate <= 0 || numChannels <= 0) {
        ALOG(ANDROID_LOG_ERROR, logTag, "[%s] onPcmOpenAudioSink refused: Channel (%d), SampleRate (%d)", name,
             numChannels, rate);
        return BAD_VALUE;
    }
    // The product is taken in 64 bits because rate times milliseconds can exceed 32 bits. Example:
    // 48000 Hz and 100 ms give 4,800,000 / 1000 = 4800 frames.
    const uint32_t frameCount = static_cast<uint32_t>(static_cast<uint64_t>(rate) * bufferMs / 1000);
    ALOG(ANDROID_LOG_INFO, logTag,
         "[%s] onPcmOpenAudioSink Channel (%d), SampleRate (%d), forceStart (%d), frameCount (%u)", name,
         numChannels, rate, forceStart, frameCount);

    sink->close();
    const status_t err = sink->open(static_cast<uint32_t>(rate), numChannels,
                                    static_cast<audio_channel_mask_t>(channelMask), AUDIO_FORMAT_PCM_16_BIT,
                                    0 /* bufferCount */, nullptr /* callback */, nullptr /* cookie */,
                                    AUDIO_OUTPUT_FLAG_DEEP_BUFFER, nullptr /* offloadInfo */,
                                    false /* doNotReconnect */, frameCount);
    if (err != OK) {
        ALOG(ANDROID_LOG_WARN, logTag, "[%s] onPcmOpenAudioSink open failed status (%d)", name, err);
        sink->close();
        return err;
    }
    *sampleRate = rate;
    return OK;
}

// Blocks the calling thread for the wait when the sink is playing. A sink that was paused ends up
// stopped, and the caller has to start it again; a playing one is restarted here.
void flushPcmAudioSink(const sp<AudioOutput>& sink, bool paused) {
    if (!paused) {
        sink->pause();
        usleep(kFlushWaitUs);
    }
    sink->flush();
    sink->stop();
    if (!paused) {
        sink->start();
    }
}

// Example: at 48000 Hz a frame lasts about 0.0208 ms, so 4800 frames give about 100000 us. The
// float arithmetic makes the result approximate.
int64_t pcmFramesDurationUs(const sp<AudioOutput>& sink, uint32_t frames) {
    return static_cast<int64_t>(sink->msecsPerFrame() * static_cast<float>(frames) * 1000.0f);
}

PcmWriteResult writePcmBuffer(const sp<AudioOutput>& sink, const sp<MediaCodecBuffer>& buffer, size_t* offset,
                              uint32_t* framesWritten, const char* logTag, const char* name,
                              const char* modeMarker) {
    const size_t size = buffer->size();
    // Keeps size - *offset from wrapping to a huge length, both being unsigned.
    if (*offset > size) {
        *offset = size;
    }
    const ssize_t written = sink->write(buffer->data() + *offset, size - *offset, false /* blocking */);
    if (written < 0) {
        return kPcmSinkError;
    }
    const ssize_t frameSize = sink->frameSize();
    *offset += static_cast<size_t>(written);
    const size_t rest = size - *offset;
    // Less than one frame left counts as finished, since the sink could never take it. Example
    // with 4-byte frames and a 4098-byte buffer: after 4096 bytes the rest is 2, so the buffer is
    // done and 2 bytes are dropped; after 4092 the rest is 6 and the buffer stays partial.
    const bool finished = frameSize <= 0 || rest < static_cast<size_t>(frameSize);
    if (finished && rest != 0) {
        ALOG(ANDROID_LOG_WARN, logTag,
             "[%s]%s drainOutput() Corrupted audio buffer has fractional frames, discarding (%zu) bytes", name,
             modeMarker, rest);
    }
    // Adds to the caller's total, so one counter can span several buffers and passes.
    if (frameSize > 0) {
        *framesWritten += static_cast<uint32_t>(static_cast<size_t>(written) / static_cast<size_t>(frameSize));
    }
    return finished ? kPcmBufferFinished : kPcmBufferPartial;
}

status_t nextPcmOutput(const sp<OutputGenerator>& generator, sp<AMessage>* held, sp<AMessage>* msg,
                       sp<MediaCodecBuffer>* buffer, int64_t* mediaTimeUs, size_t* offset, const char* logTag) {
    *offset = 0;
    if (*held != nullptr) {
        *msg = *held;
        // The slot is emptied as the item is taken; a caller that cannot finish it must hold it
        // again or its remaining bytes are lost.
        held->clear();
        (*msg)->findSize("cur-offset", offset);
    } else {
        const status_t err = generator->getOutputBuffer(msg);
        if (err != OK) {
            // The item that comes with the end of the stream or of the range is not played; posting it
            // back gives its codec buffer to the decoder again (a copy owns none: posting it does nothing).
            if (*msg != nullptr) {
                (*msg)->post();
                msg->clear();
            }
            return err;
        }
    }
    sp<RefBase> obj;
    CHECK((*msg)->findObject("buffer", &obj));
    *buffer = static_cast<MediaCodecBuffer*>(obj.get());
    // Here *msg stays set, unlike at an end reported by the generator, where it was cleared above.
    // writePcmOutputs tells the two cases apart by that.
    if (*buffer == nullptr) {
        ALOG(ANDROID_LOG_ERROR, logTag, "drainOutput buffer is null");
        return ERROR_END_OF_STREAM;
    }
    CHECK((*msg)->findInt64("timeUs", mediaTimeUs));
    return OK;
}

void holdPcmOutput(const sp<AMessage>& msg, size_t offset, sp<AMessage>* held) {
    msg->setSize("cur-offset", offset);
    *held = msg;
}

// Returns OK only when the sink takes no more or a write failed, and *writeFailed separates the
// two; any other status comes from nextPcmOutput. An item reaches release once its buffer is
// finished, never while it is held.
status_t writePcmOutputs(const sp<OutputGenerator>& generator, sp<AMessage>* held, const sp<AudioOutput>& sink,
                         uint32_t* framesWritten, bool* writeFailed, const char* logTag, const char* name,
                         const char* modeMarker, const PcmOutputSeen& onMessage, const PcmOutputDone& release,
                         bool releaseEmptyEnd) {
    *writeFailed = false;
    for (;;) {
        sp<AMessage> msg;
        sp<MediaCodecBuffer> buffer;
        int64_t mediaTimeUs = 0;
        size_t offset = 0;
        const status_t err = nextPcmOutput(generator, held, &msg, &buffer, &mediaTimeUs, &offset, logTag);
        if (err != OK) {
            if (releaseEmptyEnd && buffer == nullptr && msg != nullptr && err == ERROR_END_OF_STREAM) {
                release(msg);
            }
            return err;
        }
        // Runs again for an item resumed from the slot, then with the offset already written, so
        // the callback must not take every call for a new item.
        onMessage(msg, mediaTimeUs, offset);

        switch (writePcmBuffer(sink, buffer, &offset, framesWritten, logTag, name, modeMarker)) {
            case kPcmBufferFinished:
                release(msg);
                break;
            // A failed write did not advance the offset, so holding the item makes the next pass
            // retry the same bytes.
            case kPcmSinkError:
                *writeFailed = true;
                [[fallthrough]];
            case kPcmBufferPartial:
                holdPcmOutput(msg, offset, held);
                return OK;
        }
    }
}

void postPcmAudioPoll(const sp<AMessage>& poll, int64_t audioOutUs, int32_t generation) {
    poll->setInt64("audio_out", audioOutUs);
    poll->setInt32("generation", generation);
    poll->post(kPollIntervalUs);
}

PcmPollResult pollPcmAudioStarted(const sp<AudioOutput>& sink, const sp<AMessage>& msg, int32_t generation,
                                  bool paused, bool ended, const char* logTag, const char* name,
                                  int64_t* playedOutUs) {
    // Checked before the generation and without posting again, so a pause ends the chain of polls.
    if (paused) {
        ALOG(ANDROID_LOG_INFO, logTag, "[%s] kWhatPollingAudioStarted, mPaused status", name);
        return kPcmPollPaused;
    }
    int32_t msgGeneration = -1;
    msg->findInt32("generation", &msgGeneration);
    const int64_t nowUs = ALooper::GetNowUs();
    // The message is given a new mark and generation instead of being dropped. Example: if the
    // sink stands at 300 ms now, the clock waits until it has played beyond 300 ms.
    if (msgGeneration != generation) {
        // A pause, seek or mode change came in between: poll again from where the sink is now.
        ALOG(ANDROID_LOG_INFO, logTag,
             "[%s] kWhatPollingAudioStarted generation is not matched generation (%d), mAudioDrainGeneration (%d)",
             name, msgGeneration, generation);
        msg->setInt64("audio_out", sink->getPlayedOutDurationUs(nowUs));
        msg->setInt32("generation", generation);
        msg->post(kPollIntervalUs);
        return kPcmPollAgain;
    }
    int64_t audioOutUs = 0;
    msg->findInt64("audio_out", &audioOutUs);
    *playedOutUs = sink->getPlayedOutDurationUs(nowUs);
    // Strictly more than the mark is needed: with a mark of 300 ms, a reading of 300 polls again
    // and 305 starts. After the end no further data may move the position, so the wait is given
    // up.
    if (*playedOutUs <= audioOutUs && !ended) {
        msg->post(kPollIntervalUs);
        return kPcmPollAgain;
    }
    ALOG(ANDROID_LOG_INFO, logTag,
         "[%s] kWhatPollingAudioStarted clock running played_out (%lld) ms, audio_out (%lld) ms, gap (%lld) ms", name,
         (long long)(*playedOutUs / 1000), (long long)(audioOutUs / 1000),
         (long long)((*playedOutUs - audioOutUs) / 1000));
    return kPcmPollStarted;
}

bool takePcmAudioEOS(const sp<AudioOutput>& sink, const sp<AMessage>& msg, int32_t generation, const char* logTag,
                     const char* name, int32_t* err) {
    int32_t msgGeneration = -1;
    msg->findInt32("generation", &msgGeneration);
    *err = ERROR_END_OF_STREAM;
    msg->findInt32("err", err);
    // A stale end must leave the sink alone, as it may be playing audio queued after a seek or a
    // resume.
    if (msgGeneration != generation) {
        ALOG(ANDROID_LOG_INFO, logTag, "[%s] kWhatAudioEOS generation is not matched, dropping this message", name);
        return false;
    }
    sink->stop();
    return true;
}

void postPcmDrain(const sp<AMessage>& drain, int32_t generation, int64_t delayUs) {
    drain->setInt32("generation", generation);
    drain->post(delayUs);
}

void postPcmAudioEOS(const sp<AMessage>& eos, int32_t generation, int64_t delayUs) {
    eos->setInt32("generation", generation);
    eos->setInt32("err", ERROR_END_OF_STREAM);
    eos->post(delayUs);
}

}  // namespace android
