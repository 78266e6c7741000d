// Presents the platform's track interface on top of a device-side VirtualAudioTrack. The
// constructor packs its arguments into one AudioTrackConfig and has AudioDevice make the track;
// after that the methods forward to it and pass its results back. Apart from a copy of the
// playback rate, no playback state lives here, so what a caller sees is decided by the device-side
// track.
#define LOG_TAG "AudioTrack"

#include <audio/AudioTrack.h>

#include <audio/AudioDevice.h>
#include <audio/VirtualAudioTrack.h>
#include <log/log.h>

namespace android {

AudioTrack::AudioTrack(audio_stream_type_t streamType, uint32_t sampleRate, audio_format_t format,
                       audio_channel_mask_t channelMask, size_t frameCount, audio_output_flags_t flags, callback_t cbf,
                       void* user, int32_t notificationFrames, audio_session_t sessionId, transfer_type transferType,
                       const audio_offload_info_t* offloadInfo, uid_t uid, pid_t pid,
                       const audio_attributes_t* pAttributes, bool doNotReconnect, float maxRequiredSpeed) {
    AudioTrackConfig c;
    c.streamType = streamType;
    c.sampleRate = sampleRate;
    c.format = format;
    c.channelMask = channelMask;
    c.frameCount = frameCount;
    c.flags = flags;
    c.cbf = cbf;
    c.user = user;
    c.notificationFrames = notificationFrames;
    c.sessionId = sessionId;
    c.transferType = transferType;
    // The optional structs are copied by value with a flag for their presence, so the caller's
    // originals need not outlive the constructor.
    c.hasOffloadInfo = offloadInfo != nullptr;
    if (offloadInfo != nullptr) c.offloadInfo = *offloadInfo;
    c.uid = uid;
    c.pid = pid;
    c.hasAttributes = pAttributes != nullptr;
    if (pAttributes != nullptr) c.attributes = *pAttributes;
    c.doNotReconnect = doNotReconnect;
    c.maxRequiredSpeed = maxRequiredSpeed;
    // makeTrack() returns a track even when a factory supplies none, which is why the forwarding
    // methods use mDevice without a null test.
    mDevice = AudioDevice::makeTrack(c);
    // Called once mDevice is set; the destructor makes the matching call.
    mDevice->onTrackCreated();
}

// A factory or a caller of device() may still hold the device-side track, so it is told explicitly
// that its owner is going instead of relying on its own destruction.
AudioTrack::~AudioTrack() { mDevice->onTrackDestroyed(); }

// A constructor cannot return a status, so a failed creation shows up here, including a factory
// that made no track.
status_t AudioTrack::initCheck() const { return mDevice->initCheck(); }
status_t AudioTrack::start() { return mDevice->start(); }
void AudioTrack::stop() { mDevice->stop(); }
bool AudioTrack::stopped() const {
    // Read once, so both comparisons judge the same state. STOPPING still counts as running:
    // stop() on a compressed track lets the queued data play out first.
    const int s = mDevice->state();
    return s != VirtualAudioTrack::STATE_ACTIVE && s != VirtualAudioTrack::STATE_STOPPING;
}
void AudioTrack::pause() { mDevice->pause(); }
void AudioTrack::flush() { mDevice->flush(); }
ssize_t AudioTrack::write(const void* buffer, size_t size, bool blocking) {
    return mDevice->write(buffer, size, blocking);
}
status_t AudioTrack::setVolume(float left, float right) { return mDevice->setVolume(left, right); }
status_t AudioTrack::setPlaybackRate(const AudioPlaybackRate& playbackRate) {
    return mDevice->setPlaybackRate(playbackRate);
}
const AudioPlaybackRate& AudioTrack::getPlaybackRate() const {
    // The lock covers refreshing the copy. The returned reference points at that same object,
    // which the next call overwrites, so a caller that needs to keep a rate should copy it.
    Mutex::Autolock l(mRateLock);
    mRateCopy = mDevice->getPlaybackRate();
    return mRateCopy;
}
status_t AudioTrack::setParameters(const String8& keyValuePairs) { return mDevice->setParameters(keyValuePairs); }
String8 AudioTrack::getParameters(const String8& keys) { return mDevice->getParameters(keys); }
status_t AudioTrack::getTimestamp(AudioTimestamp& timestamp) { return mDevice->getTimestamp(timestamp); }
status_t AudioTrack::getTimestamp(ExtendedTimestamp* timestamp) { return mDevice->getTimestamp(timestamp); }
status_t AudioTrack::getPosition(uint32_t* position) { return mDevice->getPosition(position); }
status_t AudioTrack::getBufferDurationInUs(int64_t* duration) { return mDevice->getBufferDurationInUs(duration); }
uint32_t AudioTrack::latency() const { return mDevice->latency(); }
size_t AudioTrack::frameSize() const { return mDevice->frameSize(); }
size_t AudioTrack::frameCount() const { return mDevice->frameCount(); }
uint32_t AudioTrack::channelCount() const { return mDevice->channelCount(); }
uint32_t AudioTrack::getSampleRate() const { return mDevice->getSampleRate(); }
audio_format_t AudioTrack::format() const { return mDevice->format(); }
audio_stream_type_t AudioTrack::streamType() const { return mDevice->streamType(); }
// Session and flags are read from the device-side track's config, so this class has no second copy
// to keep in step.
audio_session_t AudioTrack::getSessionId() const { return mDevice->config().sessionId; }
audio_output_flags_t AudioTrack::getFlags() const { return mDevice->config().flags; }
uint32_t AudioTrack::getUnderrunCount() const { return mDevice->counters().underruns; }

}  // namespace android
