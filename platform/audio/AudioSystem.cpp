// Answers output queries from AudioDevice and keeps the rest in one process-wide SystemState: the
// id counter, a reference count per session and a bounded log of parameter strings. The output
// getters check their arguments, then ask outputQueryResult(), and write the result only on OK, so
// a failed call leaves the caller's variable as it was. The fields of SystemState are read and
// changed under its lock.
#define LOG_TAG "AudioSystem"

#include <audio/AudioSystem.h>

#include <deque>
#include <map>
#include <mutex>

#include <audio/AudioDevice.h>
#include <log/log.h>

namespace android {

namespace {

struct SystemState {
    std::mutex lock;
    int32_t nextUniqueId = 1;
    std::map<audio_session_t, int32_t> sessions;
    std::deque<String8> parameters;
};

// Allocated on first use and not destroyed, so a thread still running while the process exits
// finds a valid lock and containers.
SystemState& state() {
    static SystemState* s = new SystemState();
    return *s;
}

bool validStream(audio_stream_type_t stream) { return stream >= AUDIO_STREAM_DEFAULT && stream < AUDIO_STREAM_CNT; }

}  // namespace

status_t AudioSystem::getOutputFrameCount(size_t* frameCount, audio_stream_type_t streamType) {
    if (frameCount == nullptr || !validStream(streamType)) return BAD_VALUE;
    const status_t result = AudioDevice::outputQueryResult();
    if (result != OK) return result;
    *frameCount = AudioDevice::outputFrameCount();
    return OK;
}

status_t AudioSystem::getOutputSamplingRate(uint32_t* samplingRate, audio_stream_type_t streamType) {
    if (samplingRate == nullptr || !validStream(streamType)) return BAD_VALUE;
    const status_t result = AudioDevice::outputQueryResult();
    if (result != OK) return result;
    *samplingRate = AudioDevice::outputSampleRate();
    return OK;
}

status_t AudioSystem::getOutputLatency(uint32_t* latency, audio_stream_type_t streamType) {
    if (latency == nullptr || !validStream(streamType)) return BAD_VALUE;
    const status_t result = AudioDevice::outputQueryResult();
    if (result != OK) return result;
    // One mixer period is added in whole ms: 960 frames at 48000 Hz give 20. A rate of 0 drops the
    // term instead of dividing by it.
    const uint32_t rate = AudioDevice::outputSampleRate();
    *latency = AudioDevice::latencyMs() +
               (rate > 0 ? static_cast<uint32_t>(AudioDevice::outputFrameCount() * 1000 / rate) : 0);
    return OK;
}

audio_unique_id_t AudioSystem::newAudioUniqueId(audio_unique_id_use_t use) {
    // A use outside the range becomes 0. The counter starts at 1 and sits above the low three
    // bits: the first id with u = 1 is (1 << 3) | 1 = 9.
    const int32_t u = (use > AUDIO_UNIQUE_ID_USE_UNSPECIFIED && use < AUDIO_UNIQUE_ID_USE_MAX) ? use : 0;
    std::lock_guard<std::mutex> l(state().lock);
    const int32_t n = state().nextUniqueId++;
    return (n << 3) | u;
}

void AudioSystem::acquireAudioSessionId(audio_session_t audioSession, pid_t pid) {
    std::lock_guard<std::mutex> l(state().lock);
    const int32_t count = ++state().sessions[audioSession];
    ALOGV("acquireAudioSessionId(%d, %d): %d", audioSession, pid, count);
}

void AudioSystem::releaseAudioSessionId(audio_session_t audioSession, pid_t pid) {
    std::lock_guard<std::mutex> l(state().lock);
    auto it = state().sessions.find(audioSession);
    if (it == state().sessions.end()) {
        ALOGW("releaseAudioSessionId(%d, %d): not acquired", audioSession, pid);
        return;
    }
    // The entry goes with its last reference, so a further release ends in the warning above and
    // the count does not fall below 0.
    if (--it->second == 0) state().sessions.erase(it);
}

status_t AudioSystem::setParameters(audio_io_handle_t ioHandle, const String8& keyValuePairs) {
    std::lock_guard<std::mutex> l(state().lock);
    ALOGV("setParameters(%d, %s)", ioHandle, keyValuePairs.c_str());
    state().parameters.push_back(keyValuePairs);
    if (state().parameters.size() > kMaxParameterLog) state().parameters.pop_front();
    return OK;
}

String8 AudioSystem::getParameters(audio_io_handle_t, const String8&) { return String8(); }

int32_t AudioSystem::sessionRefCount(audio_session_t audioSession) {
    std::lock_guard<std::mutex> l(state().lock);
    const auto it = state().sessions.find(audioSession);
    return it == state().sessions.end() ? 0 : it->second;
}

std::vector<String8> AudioSystem::parameterLog() {
    std::lock_guard<std::mutex> l(state().lock);
    return std::vector<String8>(state().parameters.begin(), state().parameters.end());
}

void AudioSystem::resetForTest() {
    std::lock_guard<std::mutex> l(state().lock);
    // nextUniqueId is left counting, so ids handed out before a reset are not repeated after it.
    state().sessions.clear();
    state().parameters.clear();
}

}  // namespace android
