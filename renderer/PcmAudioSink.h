// What the two PCM audio renderers (AudioRenderer, SlowFastAudioRenderer) do alike with the player's
// AudioOutput: open it for 16-bit PCM, flush it, time frames at its speed and write one output buffer.
//
// Plain functions, called on the renderer's looper; the sink takes its own lock. logTag is the calling
// renderer's log tag and name its instance name ("[%s]" at the head of the lines).
#pragma once

#include <cstddef>
#include <cstdint>

#include <foundation/AMessage.h>
#include <foundation/MediaCodecBuffer.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include "ravlo/AudioOutput.h"

namespace android {

// Closes the sink and opens it again in write mode (16-bit PCM, deep buffer, no callback) with room for
// bufferMs of audio, from the format's "channel-count", "channel-mask" and "sample-rate". A format whose
// sample rate or channel count is missing or not positive is refused with BAD_VALUE (an error line); a
// failed open closes the sink and answers the open's status. On success *sampleRate is the sink's rate.
status_t openPcmAudioSink(const sp<AudioOutput>& sink, const sp<AMessage>& format, uint32_t bufferMs,
                          bool forceStart, const char* logTag, const char* name, int32_t* sampleRate);

// Empties the sink: a playing track is paused and given 40 ms to stop taking data first (a playing
// track ignores a flush), then flushed and stopped, and started again when the renderer plays.
void flushPcmAudioSink(const sp<AudioOutput>& sink, bool paused);

// Real time that frames take at the sink's current speed: msecsPerFrame x frames x 1000 in single
// precision, truncated.
int64_t pcmFramesDurationUs(const sp<AudioOutput>& sink, uint32_t frames);

enum PcmWriteResult {
    kPcmBufferFinished,  // all of it is written (a tail shorter than one frame discarded): release it
    kPcmBufferPartial,   // the sink is full; *offset says where the next pass goes on
    kPcmSinkError,       // the sink refused the write; the next pass retries the same bytes
};

// Writes buffer's PCM from *offset without blocking; *framesWritten grows by the whole frames written.
// modeMarker follows the instance name in the fractional-frame warning ("" or "[FM]").
PcmWriteResult writePcmBuffer(const sp<AudioOutput>& sink, const sp<MediaCodecBuffer>& buffer, size_t* offset,
                              uint32_t* framesWritten, const char* logTag, const char* name,
                              const char* modeMarker);

}  // namespace android
