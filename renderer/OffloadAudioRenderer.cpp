// Feeds still compressed audio to a sink opened for offload, which fetches its data through
// AudioSinkCallback on its own thread while control runs as messages on the renderer's looper.
// fillAudioBuffer copies the generator's items into the track's buffer and anchors the clock. At
// the end of the stream it posts a stop request, the sink drains, and its stream-end event becomes
// the end-of-stream report. mLock guards what the two threads share, such as the held item, the
// byte count and the stop state. Sink errors, a long pause and requests this path does not serve
// lead to a tear-down, which closes the sink and sends the engine the position reached.
#define LOG_TAG "OffloadAudioRenderer"

#include "renderer/OffloadAudioRenderer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <audio/AudioParameter.h>
#include <audio/AudioTypes.h>
#include <audio/AudioUtils.h>
#include <foundation/ABuffer.h>
#include <foundation/ADebug.h>
#include <foundation/ALooper.h>
#include <foundation/AString.h>
#include <log/log.h>
#include <utils/Errors.h>
#include <utils/Threads.h>

#include "outputgenerator/OutputGenerator.h"
#include "services/AClock.h"

namespace android {

OffloadAudioRenderer::OffloadAudioRenderer(const sp<OutputGenerator>& generator, const sp<AClock>& clock,
                                           const sp<AMessage>& notify, const sp<AMessage>& inputFormat,
                                           const sp<AudioOutput>& sink)
    : Renderer(generator, clock, notify, inputFormat), mAudioSink(sink), mWakeLock(new AWakeLock) {
    mName = "Offload";
    ALOGV("[%s] OffloadAudioRenderer", mName.c_str());
}

OffloadAudioRenderer::~OffloadAudioRenderer() {
    ALOGV("[%s] ~OffloadAudioRenderer", mName.c_str());
    // Waits for a running callback; none comes after it.
    closeAudioSink();
    mPartialBuffer.clear();  // dropped, not posted
}

// ---------------------------------------------------------------------------------------------------
// Messages.

void OffloadAudioRenderer::onMessageReceived(const sp<AMessage>& msg) {
    switch (msg->what()) {
        case kWhatPollingAudioStarted:
            onPollingAudioStarted(msg);
            break;

        case kWhatOffloadStopAudioSink:
            onOffloadStopAudioSink(msg);
            break;

        case kWhatOffloadPauseTimeout: {
            int32_t generation;
            CHECK(msg->findInt32("timeOutGeneration", &generation));
            if (generation != mOffloadPauseTimeoutGeneration) {
                break;  // a start came in time
            }
            ALOGI("[%s] offloadAudio tear down due to pause timeout", mName.c_str());
            onOffloadAudioTearDown(kDueToTimeout);
            // Tells onStart to open the sink again. A tear-down caused by an error does not set
            // it, so a later start leaves the sink closed.
            mTornDownByTimeout = true;
            // Balances the acquire made when the pause began; no time-out is left to stay awake
            // for.
            mWakeLock->release();
            break;
        }

        case kWhatOffloadAudioTearDown:
            ALOGV("[%s] kWhatOffloadAudioTearDown", mName.c_str());
            onOffloadAudioTearDown(kDueToError);  // every request carries kDueToError
            break;

        default:
            Renderer::onMessageReceived(msg);
            break;
    }
}

// ---------------------------------------------------------------------------------------------------
// Control, on the renderer's looper.

status_t OffloadAudioRenderer::onInit() {
    ALOGV("[%s] onInit", mName.c_str());
    // Both templates have to exist before the sink is opened, because its callback thread makes
    // its requests by copying them.
    mStopRequest = new AMessage(kWhatOffloadStopAudioSink, this);
    mTearDownRequest = new AMessage(kWhatOffloadAudioTearDown, this);
    // Still paused here: the sink opens but stays stopped until the first start.
    if (onOffloadOpenAudioSink(mInputFormat) != OK) {
        // A failed open is reported by a posted tear-down; onInit itself returns OK in either
        // case.
        notifyOffloadAudioTearDown(kDueToError);
    }
    return OK;
}

void OffloadAudioRenderer::onStart() {
    ALOGV("[%s] onStart", mName.c_str());
    // The time-out closed the sink, so it is opened anew while mPaused is still set. The open
    // therefore leaves it stopped, and the start at the end of this method sets it running after
    // the generator. If the open fails, the renderer stays paused.
    if (mTornDownByTimeout) {
        mTornDownByTimeout = false;
        if (onOffloadOpenAudioSink(mInputFormat) != OK) {
            notifyOffloadAudioTearDown(kDueToError);
            return;
        }
    }

    mOutputGenerator->start();
    mPaused = false;

    if (!mPollingAudioStarted) {
        ALOGI("[%s] onStart send kWhatPollingAudioStarted", mName.c_str());
        postPollingAudioStarted(0);
    }

    cancelOffloadAudioPauseTimeout();
    if (mSinkOpen) {
        mAudioSink->start();
    }
}

void OffloadAudioRenderer::onPause() {
    ALOGV("[%s] onPause", mName.c_str());
    // A poll message still queued finds this set and returns, so the clock held at 0 below is not
    // set running during the pause.
    mPaused = true;
    mClock->setPlaybackRate(0);
    if (mSinkOpen) {
        mAudioSink->pause();
    }
    startOffloadAudioPauseTimeout();
}

void OffloadAudioRenderer::onSeekTo(int64_t seekTimeUs, ravlo_frame_type type) {
    // Held throughout: a running fill finishes first, and none runs until the sink is restarted.
    Mutex::Autolock autoLock(mLock);
    ALOGI("[%s] onSeekTo seekTimeUs %lld us (%.2f secs), frameType (%d)", mName.c_str(), (long long)seekTimeUs,
          seekTimeUs / 1E6, (int)type);

    // Back to the generator before its seek, which zeroes the in-flight count.
    if (mPartialBuffer != nullptr) {
        mPartialBuffer->post();
        mPartialBuffer.clear();
    }
    // The poll has to wait again for data from the new position. With -1 the next fill takes its
    // first item's time as the new base; otherwise the played duration would go on being added to
    // the old one.
    mBytesHandedOver = 0;
    mFirstMediaTimeUs = -1;
    mClock->clearAnchor();

    // Playback goes on from the new position even when the final fill had already come: the pending
    // stop, a stop request still queued and the stream end of a stop already made are void.
    mStopAudioSinkPending = false;
    ++mStopAudioSinkGeneration;
    mStreamEndExpected = false;

    mOutputGenerator->seekTo(seekTimeUs, RAVLO_FRAME_CLOSEST_SYNC);

    if (!mSinkOpen) {
        return;
    }
    if (!mPaused) {
        // An AudioTrack ignores a flush while it is playing, so a running sink is paused around
        // it. When the renderer is paused the sink is already stopped and must stay so, hence the
        // second check of mPaused below.
        mAudioSink->pause();
        usleep(kSeekPauseWaitUs);
    }
    mAudioSink->flush();
    if (!mPaused) {
        mAudioSink->start();
        // A poll already under way serves the new position too, so no second one is posted.
        // Otherwise the clock is held at 0 until the new poll finds the sink playing.
        if (!mPollingAudioStarted) {
            ALOGI("[%s] onSeekTo send kWhatPollingAudioStarted", mName.c_str());
            mClock->setPlaybackRate(0);
            postPollingAudioStarted(kPollingIntervalUs);
        }
    }
}

// The mode is not looked at: even a request for the direction already playing ends the offload
// path.
void OffloadAudioRenderer::onSetRendererMode(ravlo_mode_type /*mode*/) {
    notifyOffloadAudioTearDown(kDueToError);
}

// Switching a range off ends the offload path just as setting one does, since the arguments are
// not read.
void OffloadAudioRenderer::onSetPlaybackRange(bool /*enable*/, int64_t /*startUs*/, int64_t /*endUs*/) {
    notifyOffloadAudioTearDown(kDueToError);
}

// ---------------------------------------------------------------------------------------------------
// The sink.

status_t OffloadAudioRenderer::onOffloadOpenAudioSink(const sp<AMessage>& format) {
    int32_t channelCount = 0;
    int32_t channelMask = 0;
    int32_t sampleRate = 0;
    AString mime;
    format->findInt32("channel-count", &channelCount);
    format->findInt32("channel-mask", &channelMask);
    format->findInt32("sample-rate", &sampleRate);
    format->findString("mime", &mime);

    audio_format_t audioFormat = AUDIO_FORMAT_PCM_16_BIT;
    status_t err = mapMimeToAudioFormat(audioFormat, mime.c_str());
    // An unmapped type returns before the sink is touched.
    if (err != OK) {
        ALOGE("[%s] Couldn't map mime \"%s\" to a valid audio_format", mName.c_str(), mime.c_str());
        return err;
    }
    ALOGV("[%s] Mime \"%s\" mapped to audio_format 0x%x", mName.c_str(), mime.c_str(), audioFormat);

    int32_t bitRate = -1;
    format->findInt32("bitrate", &bitRate);
    int32_t aacProfile;
    // The mime type says no more than AAC. When the format also names a profile, audioFormat is
    // narrowed to that variant, which has to happen before it goes into offloadInfo and the open
    // call.
    if (audioFormat == AUDIO_FORMAT_AAC && format->findInt32("aac-profile", &aacProfile)) {
        mapAACProfileToAudioFormat(audioFormat, static_cast<uint64_t>(aacProfile));
    }
    int64_t durationUs = -1;
    format->findInt64("durationUs", &durationUs);

    audio_offload_info_t offloadInfo = AUDIO_INFO_INITIALIZER;
    offloadInfo.version = AUDIO_OFFLOAD_INFO_VERSION_0_1;
    offloadInfo.size = sizeof(audio_offload_info_t);
    offloadInfo.sample_rate = static_cast<uint32_t>(sampleRate);
    offloadInfo.channel_mask = static_cast<audio_channel_mask_t>(channelMask);
    offloadInfo.format = audioFormat;
    offloadInfo.stream_type = AUDIO_STREAM_MUSIC;
    offloadInfo.bit_rate = static_cast<uint32_t>(bitRate);
    offloadInfo.duration_us = durationUs;
    offloadInfo.has_video = true;
    offloadInfo.is_streaming = false;
    offloadInfo.bit_width = 16;
    offloadInfo.offload_buffer_size = 0;
    offloadInfo.usage = 0;

    ALOGV("[%s] onOffloadOpenAudioSink try to open AudioSink in offload mode", mName.c_str());
    // The flag is lowered before the open, so a failure leaves closeAudioSink with nothing to do,
    // and start, pause and seek leave the sink alone.
    mAudioSink->close();
    mSinkOpen = false;
    // The cookie is a bare pointer that holds no reference to the renderer. The destructor
    // therefore has to close the sink before the members go away.
    err = mAudioSink->open(static_cast<uint32_t>(sampleRate), channelCount, static_cast<audio_channel_mask_t>(channelMask),
                           audioFormat, 0 /* bufferCount */, &OffloadAudioRenderer::AudioSinkCallback, this,
                           AUDIO_OUTPUT_FLAG_COMPRESS_OFFLOAD, &offloadInfo, false /* doNotReconnect */,
                           0 /* suggestedFrameCount */);
    if (err != OK) {
        ALOGV("[%s] onOffloadOpenAudioSink offload failed", mName.c_str());
        mAudioSink->close();
        return err;
    }
    ALOGV("[%s] onOffloadOpenAudioSink offload succeeded", mName.c_str());
    mSinkOpen = true;
    const ssize_t frameCount = mAudioSink->frameCount();
    // A count that is not positive leaves the earlier value. The lock is needed because
    // fillAudioBuffer reads the count on the callback thread.
    if (frameCount > 0) {
        Mutex::Autolock autoLock(mLock);
        mSinkFrameCount = static_cast<uint32_t>(frameCount);
    }

    sp<MetaData> meta = new MetaData;
    meta->setInt32(kKeySampleRate, sampleRate);
    meta->setInt32(kKeyBitRate, bitRate);
    meta->setInt32(kKeyChannelMask, channelMask);
    meta->setCString(kKeyMIMEType, mime.c_str());
    // Sent before the sink is started, so the encoder delay and padding are known to it before any
    // data plays.
    sendMetaInfo(format, meta);

    if (mPaused) {
        return OK;  // stays stopped until the next start
    }
    err = mAudioSink->start();
    if (!mPollingAudioStarted) {
        ALOGI("[%s] onOffloadOpenAudioSink send kWhatPollingAudioStarted", mName.c_str());
        postPollingAudioStarted(kPollingIntervalUs);
    }
    return err;
}

// The rates and the mask come from meta, the encoder's delay and padding from format. A key that
// is missing is left out of the parameters rather than sent as 0, although the log line shows 0
// for it.
void OffloadAudioRenderer::sendMetaInfo(const sp<AMessage>& format, const sp<MetaData>& meta) {
    int32_t sampleRate = 0;
    int32_t channelMask = 0;
    int32_t bitRate = 0;
    int32_t delaySamples = 0;
    int32_t paddingSamples = 0;
    AudioParameter param;
    if (meta->findInt32(kKeySampleRate, &sampleRate)) {
        param.addInt(String8("music_offload_sample_rate"), sampleRate);
    }
    if (meta->findInt32(kKeyChannelMask, &channelMask)) {
        param.addInt(String8("music_offload_num_channels"), channelMask);  // the mask value, not a count
    }
    if (meta->findInt32(kKeyBitRate, &bitRate)) {
        param.addInt(String8("music_offload_avg_bit_rate"), bitRate);
    }
    if (format->findInt32("encoder-delay", &delaySamples)) {
        param.addInt(String8("delay_samples"), delaySamples);
    }
    if (format->findInt32("encoder-padding", &paddingSamples)) {
        param.addInt(String8("padding_samples"), paddingSamples);
    }
    ALOGV("[%s] sendMetaDataToHal bitRate (%d), sampleRate (%d), chanMask (%d), delaySample (%d), "
          "paddingSample (%d)",
          mName.c_str(), bitRate, sampleRate, channelMask, delaySamples, paddingSamples);
    mAudioSink->setParameters(param.toString());
}

void OffloadAudioRenderer::closeAudioSink() {
    // The sink is the player's: once this renderer's track is gone, it may carry another path's track.
    if (!mSinkOpen) {
        return;
    }
    // Lowered first so that a second call, such as the destructor's after a tear-down, returns at
    // once. mLock must not be held by the caller: closing waits for a running callback, and a fill
    // takes that lock.
    mSinkOpen = false;
    mAudioSink->stop();
    mAudioSink->flush();
    mAudioSink->close();
}

// ---------------------------------------------------------------------------------------------------
// The callback thread.

// static
size_t OffloadAudioRenderer::AudioSinkCallback(AudioOutput* /*sink*/, void* buffer, size_t size, void* cookie,
                                               AudioOutput::cb_event_t event) {
    OffloadAudioRenderer* me = static_cast<OffloadAudioRenderer*>(cookie);
    switch (event) {
        case AudioOutput::CB_EVENT_FILL_BUFFER:
            return me->fillAudioBuffer(buffer, size);

        case AudioOutput::CB_EVENT_STREAM_END:
            ALOGI("[Offload] AudioSink::CB_EVENT_STREAM_END");
            me->onStreamEnd();
            return 0;

        case AudioOutput::CB_EVENT_TEAR_DOWN:
            ALOGI("[Offload] AudioSink::CB_EVENT_TEAR_DOWN");
            // Posted rather than carried out here: closing the sink on its own callback thread
            // would make it wait for itself.
            me->notifyOffloadAudioTearDown(kDueToError);
            return 0;

        default:
            return 0;
    }
}

// Fills the buffer from as many items as fit and returns the bytes copied. With a size of 4096 and
// items of 3000 and 2000 bytes, the first is copied whole and posted back, the second gives 1096
// bytes and is held with that "cur-offset", and the next call begins with its remaining 904 bytes.
size_t OffloadAudioRenderer::fillAudioBuffer(void* buffer, size_t size) {
    Mutex::Autolock autoLock(mLock);

    if (mFirstFillBuffer) {
        ALOGI("[%s] androidSetThreadPrioriy ANDROID_PRIORITY_NORMAL call for AudioTrack thread (offload in video)",
              mName.c_str());
        // A thread id of 0 means the calling thread, so this has to run inside the callback. The
        // flag limits it to the first fill.
        androidSetThreadPriority(0, ANDROID_PRIORITY_NORMAL);
        mFirstFillBuffer = false;
    }

    uint8_t* const out = static_cast<uint8_t*>(buffer);
    size_t written = 0;
    bool endOfStream = false;
    bool first = true;
    sp<AMessage> item;
    size_t offset = 0;
    // A pending stop skips the loop, so nothing is copied after the last bytes of the stream and
    // the call goes straight on to post the stop.
    while (size > 0 && written < size && !mStopAudioSinkPending) {
        if (mPartialBuffer != nullptr) {
            item = mPartialBuffer;
            mPartialBuffer.clear();
            int32_t copied = 0;
            item->findInt32("cur-offset", &copied);
            offset = static_cast<size_t>(copied);
        } else {
            const status_t err = mOutputGenerator->getOutputBuffer(&item);
            if (err == ERROR_END_OF_STREAM) {
                // The end item carries no buffer and is never posted back. A stream shorter than the
                // track buffer must not hold the polling back.
                item.clear();
                endOfStream = true;
                mBytesHandedOver = mSinkFrameCount;
                break;
            }
            if (err != OK) {
                item.clear();
                break;  // nothing queued yet: the track asks again
            }
            offset = 0;
        }

        sp<ABuffer> data;
        if (!item->findBuffer("buffer", &data) || data == nullptr) {
            ALOGW("[%s] fillAudioBuffer: item without data dropped", mName.c_str());
            item.clear();
            continue;
        }

        // Looks at the first item of the call that is copied from its beginning; the rest of a
        // held item is passed over. The time is stored just once until a seek resets it, as the
        // base to which the sink's played duration is added.
        if (first && offset == 0) {
            int64_t timeUs;
            if (data->meta()->findInt64("timeUs", &timeUs)) {
                ALOGV("[%s] fillAudioBuffer: rendering audio at media time %lld us (%.2f secs)", mName.c_str(),
                      (long long)timeUs, timeUs / 1E6);
                if (mFirstMediaTimeUs == -1) {
                    mFirstMediaTimeUs = timeUs;
                    mClock->setStartingTimeMedia(timeUs);
                }
            }
            first = false;
        }

        const size_t bufferSize = data->size();
        // The inner minimum keeps the unsigned subtraction from wrapping when a stored offset lies
        // past the data. n is then 0, as for an empty buffer, and the item is posted back as
        // finished.
        const size_t n = std::min(bufferSize - std::min(offset, bufferSize), size - written);
        memcpy(out + written, data->data() + offset, n);
        offset += n;
        if (offset >= bufferSize) {
            item->post();  // returns its bytes to the generator's budget at once
            item.clear();
        }
        written += n;
    }
    // An item is left only when the track's buffer filled up in the middle of it; the other ways
    // out of the loop have cleared it.
    if (item != nullptr) {
        item->setInt32("cur-offset", static_cast<int32_t>(offset));
        mPartialBuffer = item;
    }

    if (written > 0 && mFirstMediaTimeUs >= 0) {
        const int64_t nowUs = ALooper::GetNowUs();
        // With a first item at 5000000 us and 1200000 us played, the clock is anchored at 6200000.
        // The sum holds while both parts count from the same point, which is why onSeekTo resets
        // the first time and flushes the sink together.
        mClock->updateAnchor(mFirstMediaTimeUs + mAudioSink->getPlayedOutDurationUs(nowUs), nowUs, INT64_MAX);
    }
    mBytesHandedOver += static_cast<uint32_t>(written);

    // When the end comes after data in the same call, the stop waits until the track asks again.
    // If 1500 bytes were left for a request of 4096, this call returns 1500 and sets the flag; the
    // next copies nothing, posts the stop and returns 0. An end found with nothing copied posts
    // the stop at once.
    if (endOfStream && written > 0) {
        ALOGI("[%s] send Partial buffer down, skip calling stop till next fillBuffer", mName.c_str());
        mStopAudioSinkPending = true;
    } else if (endOfStream || mStopAudioSinkPending) {
        sp<AMessage> stop = mStopRequest->dup();
        // A seek between this post and its handling raises the generation, and the stop is then
        // ignored.
        stop->setInt32("stopGeneration", mStopAudioSinkGeneration);
        stop->post();
    }

    ALOGV("[%s] fillAudioBuffer() offload, request_size (%zu), return size (%zu)", mName.c_str(), size, written);
    return written;
}

void OffloadAudioRenderer::onStreamEnd() {
    {
        Mutex::Autolock autoLock(mLock);
        if (!mStreamEndExpected) {
            // The end of a stream that a seek has replaced, or of a track being torn down.
            ALOGI("[%s] stream end without a stop for the end of the stream: ignored", mName.c_str());
            return;
        }
        // Lowered under the lock, so one stop leads to at most one end-of-stream report. The lock
        // is released before the report is sent.
        mStreamEndExpected = false;
    }
    notifyOffloadEOS();
}

// ---------------------------------------------------------------------------------------------------
// Stop, polling, pause time-out, tear-down (renderer looper unless said).

void OffloadAudioRenderer::onOffloadStopAudioSink(const sp<AMessage>& msg) {
    int32_t generation;
    CHECK(msg->findInt32("stopGeneration", &generation));
    {
        Mutex::Autolock autoLock(mLock);
        if (generation != mStopAudioSinkGeneration) {
            ALOGI("[%s] kWhatOffloadStopAudioSink from before a seek: ignored", mName.c_str());
            return;
        }
        ALOGV("[%s] kWhatOffloadStopAudioSink", mName.c_str());
        mStopAudioSinkPending = false;
        // Set before the sink is stopped, because the stream end can arrive on the callback thread
        // as soon as it is; without the flag onStreamEnd would ignore it.
        mStreamEndExpected = true;
    }
    if (mSinkOpen) {
        // Called without the lock, so a callback running at the same time can still take it and
        // finish.
        mAudioSink->stop();  // the track drains, then reports the stream end
    }
}

void OffloadAudioRenderer::postPollingAudioStarted(int64_t delayUs) {
    sp<AMessage> msg = new AMessage(kWhatPollingAudioStarted, this);
    msg->setInt32("generation", mAudioDrainGeneration);
    msg->post(delayUs);
    // Means that a poll message is queued. The callers check it first, so there is one poll at a
    // time.
    mPollingAudioStarted = true;
}

void OffloadAudioRenderer::onPollingAudioStarted(const sp<AMessage>& msg) {
    // Lowered first, so that after either early return the next start can post a new poll. Trying
    // again raises it once more.
    mPollingAudioStarted = false;
    if (mPaused) {
        ALOGI("[%s] kWhatPollingAudioStarted, mPaused status", mName.c_str());
        return;
    }
    if (!mSinkOpen) {
        return;  // torn down: nothing will play
    }
    // "generation" always equals mAudioDrainGeneration: this renderer never changes it.
    uint32_t handedOver;
    uint32_t frameCount;
    {
        Mutex::Autolock autoLock(mLock);
        handedOver = mBytesHandedOver;
        frameCount = mSinkFrameCount;
    }
    // The clock waits for both signs: the count handed over has reached the stored frame count,
    // and the sink reports at least 1 us played. Until then the same message is posted again, and
    // the clock does not run ahead of the sound.
    if (handedOver < frameCount || mAudioSink->getPlayedOutDurationUs(ALooper::GetNowUs()) < 1) {
        mPollingAudioStarted = true;
        msg->post(kPollingIntervalUs);
        return;
    }
    ALOGI("[%s] kWhatPollingAudioStarted clock running", mName.c_str());
    mClock->setPlaybackRate(mSpeed);
}

void OffloadAudioRenderer::startOffloadAudioPauseTimeout() {
    // Keeps the device awake while paused, so that the delayed message is handled in time. The
    // time-out itself or the next start releases it.
    mWakeLock->acquire();
    sp<AMessage> msg = new AMessage(kWhatOffloadPauseTimeout, this);
    msg->setInt32("timeOutGeneration", mOffloadPauseTimeoutGeneration);
    msg->post(mPauseTimeoutUs);
}

void OffloadAudioRenderer::cancelOffloadAudioPauseTimeout() {
    // The release is forced, so the lock is given up in full even if several pauses acquired it.
    mWakeLock->release(true);
    // A message already queued is not taken back but made stale: posted with generation 3, it
    // finds 4 after the start and is dropped.
    ++mOffloadPauseTimeoutGeneration;
}

void OffloadAudioRenderer::notifyOffloadAudioTearDown(OffloadAudioTearDownReason reason) {
    // The callback thread may not take a reference to the renderer: it posts a copy of the template.
    sp<AMessage> msg = mTearDownRequest != nullptr ? mTearDownRequest->dup()
                                                   : new AMessage(kWhatOffloadAudioTearDown, this);
    msg->setInt32("reason", reason);
    msg->post();
}

void OffloadAudioRenderer::onOffloadAudioTearDown(OffloadAudioTearDownReason reason) {
    ALOGI("[%s] onOffloadAudioTearDown", mName.c_str());
    // Requests can pile up, for example a sink event after a mode change. The first closes the
    // sink and notifies the engine; later ones end here.
    if (mOffloadTornDown) {
        return;
    }
    mOffloadTornDown = true;

    sp<AMessage> notify = newNotification(kWhatOffloadAudioTearDown);
    int64_t positionUs = 0;
    int64_t mediaUs;
    // A clock that cannot give a time leaves the reported position at 0.
    if (mClock->getMediaTime(ALooper::GetNowUs(), &mediaUs, false) == OK) {
        positionUs = mediaUs;
    }
    notify->setInt64("positionUs", positionUs);
    ALOGI("[%s] onOffloadAudioTearDown current time %lld us (%.2f secs)", mName.c_str(), (long long)positionUs,
          positionUs / 1E6);

    // Closed before the notification is posted, so the engine does not hear of the tear-down while
    // this renderer's track still occupies the sink.
    closeAudioSink();

    notify->setInt32("reason", reason);
    notify->post();
}

// Reached after the sink has drained, so no remaining play-out time has to be worked out here.
void OffloadAudioRenderer::notifyOffloadEOS() { notifyEOS(ERROR_END_OF_STREAM, 0); }

}  // namespace android
