// Ravlo: parameters, playback settings and the reports about the file.
// Handlers: setParameter and getParameter (direct calls), onSetPlaybackSettings, onGetPlaybackSettings,
// onSetHDRIndicator, onSetHDREnable, onSetDisableAudio, onSetHovering.
// Helpers: setDecoderBoost, writeTrackInfo, setMediaMonitorInfo.
// Fields: mPlaybackSpeed, mDecoderBoostEnabled, mHDRIndicator, mHDROffRequest, mDisableAudio, mHovering,
// mForceNormalSpeed.

#define LOG_TAG "Ravlo"

#include "ravlo/Ravlo.h"

#include <strings.h>

#include <cstdlib>
#include <utility>

#include <binder/Parcel.h>
#include <foundation/ADebug.h>
#include <log/log.h>

#include <audio/AudioPlaybackRate.h>
#include <media/MetaData.h>
#include <monitor/MediaMonitor.h>
#include <utils/String16.h>

#include "renderer/Renderer.h"

namespace android {

status_t Ravlo::setParameter(int key, const Parcel& request) {
    request.setDataPosition(0);
    switch (key) {
        case HOVERING_TYPE:
        case EXCLUDE_AUDIO_TRACK:
        case KEY_PARAMETER_FORCE_NORMAL_SPEED: {
            int32_t value;
            if (request.readInt32(&value) != OK) {
                ALOGE("setParameter key (%d) without its value", key);
                return INVALID_OPERATION;
            }
            if (key == HOVERING_TYPE) {
                ALOGI("setParameter HOVERING_TYPE (%d)", value);
            } else if (key == EXCLUDE_AUDIO_TRACK) {
                ALOGI("setParameter EXCLUDE_AUDIO_TRACK (%d)", value);
            }
            if (value != 0 && value != 1) {
                return INVALID_OPERATION;
            }
            if (key == KEY_PARAMETER_FORCE_NORMAL_SPEED) {
                // Read when the region metadata is read, at the next initialisation.
                mForceNormalSpeed = value == 1;
                return OK;
            }
            sp<AMessage> msg = new AMessage(key == HOVERING_TYPE ? kWhatSetHovering : kWhatSetDisableAudio, this);
            msg->setInt32(key == HOVERING_TYPE ? "hovering" : "disableAudio", value);
            msg->post();
            return OK;
        }

        case KEY_PARAMETER_HDR_INDICATOR:
        case KEY_PARAMETER_HDR_ENABLE: {
            const char* text = request.readCString();
            if (text == nullptr) {
                ALOGE("setParameter key (%d) without its string", key);
                return INVALID_OPERATION;
            }
            const bool indicator = key == KEY_PARAMETER_HDR_INDICATOR;
            sp<AMessage> msg = new AMessage(indicator ? kWhatSetHDRIndicator : kWhatSetHDREnable, this);
            msg->setString(indicator ? "HDR-Indicator" : "HDR-ENABLE", text);
            msg->post();
            return OK;
        }

        default:
            return INVALID_OPERATION;
    }
}

status_t Ravlo::getParameter(int key, Parcel* reply) {
    if (reply == nullptr) {
        return BAD_VALUE;
    }
    switch (key) {
        case HOVERING_TYPE:
            return reply->writeInt32(mHovering);
        case KEY_PARAMETER_VIDEO_FRAME_RATE:
            return reply->writeInt32(mVideoFrameRate);
        default:
            return INVALID_OPERATION;
    }
}

status_t Ravlo::onSetPlaybackSettings(const AudioPlaybackRate& rate) {
    const float speed = rate.mSpeed;
    if (mAudioRendererInfo != nullptr) {
        const status_t err = mAudioRendererInfo->mRenderer->setPlaybackSettings(speed);
        if (err != OK) {
            return err;
        }
    } else if (mPrimaryVideoRendererInfo != nullptr) {
        mPrimaryVideoRendererInfo->mRenderer->setPlaybackSettings(speed);
    }
    for (const sp<Renderer>& video : videoRenderers()) {
        video->updateVideoScheduler(speed);
    }
    mPlaybackSpeed = speed;
    return OK;
}

status_t Ravlo::onGetPlaybackSettings(AudioPlaybackRate* rate) {
    *rate = AudioPlaybackRate();
    if (mAudioRendererInfo == nullptr) {
        return OK;
    }
    return mAudioRendererInfo->mRenderer->getPlaybackSettings(rate);
}

void Ravlo::setDecoderBoost(bool enable) {
    if (mPrimaryVideoRendererInfo != nullptr && mSecondaryVideoRendererInfo != nullptr) {
        return;
    }
    if (mDecoderBoostEnabled == enable || mVideoFrameRate < 1) {
        return;
    }
    sp<AMessage> params = new AMessage;
    params->setInt32("enableBoost", enable ? 1 : 0);
    params->setFloat("speed", mPlaybackSpeed);
    params->setFloat("rate", static_cast<float>(mVideoFrameRate));
    mDecoderBoostEnabled = enable;
    for (const sp<Renderer>& video : videoRenderers()) {
        video->setParameters(params);
    }
}

void Ravlo::onSetHDRIndicator(const sp<AMessage>& msg) {
    AString indicator;
    CHECK(msg->findString("HDR-Indicator", &indicator));
    mHDRIndicator = indicator;
}

void Ravlo::onSetHDREnable(const sp<AMessage>& msg) {
    AString text;
    CHECK(msg->findString("HDR-ENABLE", &text));
    char* end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || (value != 0 && value != 1)) {
        ALOGE("HDR-ENABlE value is wrong");
        return;
    }
    // Kept for the next video set-up when no video renderer takes it now.
    mHDROffRequest = static_cast<int32_t>(value);
    for (const sp<Renderer>& video : videoRenderers()) {
        sp<AMessage> params = new AMessage;
        params->setInt32("HDR-ENABLE", static_cast<int32_t>(value));
        video->setParameters(params);
        mHDROffRequest = -1;
    }
}

void Ravlo::onSetDisableAudio(const sp<AMessage>& msg) {
    int32_t disable;
    CHECK(msg->findInt32("disableAudio", &disable));
    if (disable == 1) {
        mDisableAudio = true;
        clearAudio();
        abandonAudioReinit();
    } else {
        mDisableAudio = false;
        onReplaceAudioRenderer();
    }
}

void Ravlo::onSetHovering(const sp<AMessage>& msg) {
    int32_t hovering;
    CHECK(msg->findInt32("hovering", &hovering));
    // Acts at the next pipeline assembly (no audio) and at start (the clock's rate).
    if (mHovering == 1 && hovering != 1) {
        // The video renderers keep the hovering speed until told otherwise.
        for (const sp<Renderer>& video : videoRenderers()) {
            video->setPlaybackSettings(mPlaybackSpeed);
        }
    }
    mHovering = hovering;
    mDisableAudio = hovering == 1;
}

void Ravlo::writeTrackInfo(Parcel* reply) const {
    reply->writeInt32(static_cast<int32_t>(mSources.size()));
    for (const sp<TrackInfo>& track : mSources) {
        const sp<MetaData>& meta = track->mTrackMeta;
        const char* mime = nullptr;
        // Opening records only tracks with a MIME type, and video tracks only with a size.
        CHECK(meta->findCString(kKeyMIMEType, &mime));
        reply->writeInt32(2);
        if (!strncasecmp(mime, "video/", 6)) {
            int32_t width, height;
            CHECK(meta->findInt32(kKeyWidth, &width));
            CHECK(meta->findInt32(kKeyHeight, &height));
            int32_t rotation = 0;
            if (meta->findInt32(kKeyRotation, &rotation) && (rotation == 90 || rotation == 270)) {
                std::swap(width, height);
            }
            int32_t frameRate = 30;
            meta->findInt32(kKeyFrameRate, &frameRate);
            reply->writeInt32(1);
            reply->writeString16(String16(mime));
            reply->writeInt32(width);
            reply->writeInt32(height);
            reply->writeInt32(frameRate);
        } else if (!strncasecmp(mime, "audio/", 6)) {
            int32_t sampleRate = 44100;
            meta->findInt32(kKeySampleRate, &sampleRate);
            int32_t channelCount = 2;
            meta->findInt32(kKeyChannelCount, &channelCount);
            reply->writeInt32(2);
            reply->writeString16(String16(mime));
            reply->writeInt32(sampleRate);
            reply->writeInt32(channelCount);
        }
    }
}

void Ravlo::setMediaMonitorInfo() const {
    if (mMediaMonitor == nullptr) {
        return;
    }
    const char* mime = nullptr;
    if (mFileMeta == nullptr || !mFileMeta->findCString(kKeyMIMEType, &mime) || mime == nullptr) {
        mime = "unknown";
    }
    sp<AMessage> info = new AMessage;
    info->setInt32("pid", mPid);
    info->setString("mime", mime);
    info->setInt64("duration", mDurationUs);
    info->setInt32("protocol", -1);
    info->setInt32("recordType", mAudioRecordType);
    info->setInt32("recordMode", mRecordingMode);
    mMediaMonitor->setMediaInfo(info);
}

}  // namespace android
