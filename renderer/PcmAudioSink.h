// What the two PCM audio renderers (AudioRenderer, SlowFastAudioRenderer) do alike with the player's
// AudioOutput: open it for 16-bit PCM, flush it, time frames at its speed and write one output buffer.
//
// Plain functions, called on the renderer's looper; the sink takes its own lock. logTag is the calling
// renderer's log tag and name its instance name ("[%s]" at the head of the lines).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <foundation/AMessage.h>
#include <foundation/MediaCodecBuffer.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include "ravlo/AudioOutput.h"

namespace android {

struct OutputGenerator;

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

// The next output-buffer message of a write pass: the one *held from the last pass (taken out of the
// hold, with its "cur-offset"), else the generator's front one (offset 0). Any status of the generator
// other than OK is answered as it is; the item that may come with it (the end item, or the first item
// past the range) is posted back unplayed, so that the decoder gets its buffer again. A
// message whose "buffer" holds no buffer answers ERROR_END_OF_STREAM with *msg set (an error line).
status_t nextPcmOutput(const sp<OutputGenerator>& generator, sp<AMessage>* held, sp<AMessage>* msg,
                       sp<MediaCodecBuffer>* buffer, int64_t* mediaTimeUs, size_t* offset, const char* logTag);
// Keeps a message the sink did not take whole for the next pass.
void holdPcmOutput(const sp<AMessage>& msg, size_t offset, sp<AMessage>* held);

// One write pass: the output-buffer messages from the one *held on (nextPcmOutput), each written without
// blocking (writePcmBuffer, modeMarker in its warning) until the sink is full. onMessage sees each message
// before its bytes go out, with its media time and the offset it goes on from (0 for a new one); a
// finished message goes to release. Answers OK when the sink is full (the message it did not take whole is
// held; *writeFailed when it refused the write, a retry then waits), else the status that ended the pass.
// A message without PCM ends the stream: release takes it when releaseEmptyEnd, else it is dropped.
using PcmOutputSeen = std::function<void(const sp<AMessage>& msg, int64_t mediaTimeUs, size_t offset)>;
using PcmOutputDone = std::function<void(const sp<AMessage>& msg)>;
status_t writePcmOutputs(const sp<OutputGenerator>& generator, sp<AMessage>* held, const sp<AudioOutput>& sink,
                         uint32_t* framesWritten, bool* writeFailed, const char* logTag, const char* name,
                         const char* modeMarker, const PcmOutputSeen& onMessage, const PcmOutputDone& release,
                         bool releaseEmptyEnd);

enum PcmPollResult {
    kPcmPollPaused,   // the renderer is paused: polling ends
    kPcmPollAgain,    // msg was posted again (re-aimed at the current generation when it had changed)
    kPcmPollStarted,  // the sink plays (or the stream has ended): the clock may run
};

// Posts the first kWhatPollingAudioStarted {"generation", "audio_out"} of a start; polls come every 5 ms.
void postPcmAudioPoll(const sp<AMessage>& poll, int64_t audioOutUs, int32_t generation);
// One kWhatPollingAudioStarted of a renderer: the clock stays at rate 0 until
// the sink has played past "audio_out", the played-out duration at the start or pause.
PcmPollResult pollPcmAudioStarted(const sp<AudioOutput>& sink, const sp<AMessage>& msg, int32_t generation,
                                  bool paused, bool ended, const char* logTag, const char* name,
                                  int64_t* playedOutUs);

// A renderer's kWhatAudioEOS {"generation", "err"}: true (with *err) when it is of the current generation,
// the sink then stopped, since everything written has been heard; false (logged) for a stale one.
bool takePcmAudioEOS(const sp<AudioOutput>& sink, const sp<AMessage>& msg, int32_t generation, const char* logTag,
                     const char* name, int32_t* err);
// Posts a drain self-message (kWhatDrainOutput) or an end of stream (kWhatAudioEOS) of this generation.
void postPcmDrain(const sp<AMessage>& drain, int32_t generation, int64_t delayUs);
void postPcmAudioEOS(const sp<AMessage>& eos, int32_t generation, int64_t delayUs);

}  // namespace android
