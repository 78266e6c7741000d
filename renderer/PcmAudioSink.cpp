#include "renderer/PcmAudioSink.h"

#include <unistd.h>

#include <audio/AudioTypes.h>
#include <log/log.h>

namespace android {

namespace {

constexpr useconds_t kFlushWaitUs = 40000;  // a playing track ignores a flush; let the pause take hold

}  // namespace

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

int64_t pcmFramesDurationUs(const sp<AudioOutput>& sink, uint32_t frames) {
    return static_cast<int64_t>(sink->msecsPerFrame() * static_cast<float>(frames) * 1000.0f);
}

PcmWriteResult writePcmBuffer(const sp<AudioOutput>& sink, const sp<MediaCodecBuffer>& buffer, size_t* offset,
                              uint32_t* framesWritten, const char* logTag, const char* name,
                              const char* modeMarker) {
    const size_t size = buffer->size();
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
    const bool finished = frameSize <= 0 || rest < static_cast<size_t>(frameSize);
    if (finished && rest != 0) {
        ALOG(ANDROID_LOG_WARN, logTag,
             "[%s]%s drainOutput() Corrupted audio buffer has fractional frames, discarding (%zu) bytes", name,
             modeMarker, rest);
    }
    if (frameSize > 0) {
        *framesWritten += static_cast<uint32_t>(static_cast<size_t>(written) / static_cast<size_t>(frameSize));
    }
    return finished ? kPcmBufferFinished : kPcmBufferPartial;
}

}  // namespace android
