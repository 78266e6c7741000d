// AudioSystem: the platform's audio service as the host's virtual device answers it: the mixer output
// of a stream type (AudioDevice::setOutput), audio unique ids, session references and global parameters.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <audio/AudioTypes.h>
#include <utils/Errors.h>
#include <utils/String8.h>

namespace android {

class AudioSystem {
public:
    // OK with the mixer's output (48000 Hz and 960 frames by default), or the failure a test set with
    // AudioDevice::setOutputQueryResult. BAD_VALUE for a null pointer or an unknown stream type.
    static status_t getOutputFrameCount(size_t* frameCount, audio_stream_type_t streamType = AUDIO_STREAM_DEFAULT);
    static status_t getOutputSamplingRate(uint32_t* samplingRate,
                                          audio_stream_type_t streamType = AUDIO_STREAM_DEFAULT);
    // The device latency plus one mixer period, in ms.
    static status_t getOutputLatency(uint32_t* latency, audio_stream_type_t streamType = AUDIO_STREAM_DEFAULT);

    // Increasing, never 0; the use sits in the low three bits.
    static audio_unique_id_t newAudioUniqueId(audio_unique_id_use_t use);
    static void acquireAudioSessionId(audio_session_t audioSession, pid_t pid);
    static void releaseAudioSessionId(audio_session_t audioSession, pid_t pid);

    static status_t setParameters(audio_io_handle_t ioHandle, const String8& keyValuePairs);
    static status_t setParameters(const String8& keyValuePairs) { return setParameters(0, keyValuePairs); }
    static String8 getParameters(audio_io_handle_t ioHandle, const String8& keys);
    static String8 getParameters(const String8& keys) { return getParameters(0, keys); }

    // --- Test seams.
    // Acquisitions minus releases of a session.
    static int32_t sessionRefCount(audio_session_t audioSession);
    // The newest kMaxParameterLog setParameters strings, in order.
    static constexpr size_t kMaxParameterLog = 4096;
    static std::vector<String8> parameterLog();
    static void resetForTest();
};

}  // namespace android
