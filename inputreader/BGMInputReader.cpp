#define LOG_TAG "BGMInputReader"

#include "inputreader/BGMInputReader.h"

#include <algorithm>
#include <cstring>

#include <foundation/ADebug.h>
#include <log/log.h>

namespace android {

namespace {

bool isVorbis(const sp<AMessage>& format) {
    AString mime;
    return format != nullptr && format->findString("mime", &mime) && mime.equalsIgnoreCase("audio/vorbis");
}

}  // namespace

BGMInputReader::BGMInputReader(const Vector<sp<BGMInfo>>& list, const sp<IMediaSource>& source)
    : InputReader(source), mBGMList(list) {
    mMaxQueueSize = 32;
    mName = "BGM";
    const sp<BGMInfo> item = mBGMList.isEmpty() ? nullptr : mBGMList[mBGMIndex];
    mSingleMode = new SingleMode(source, item != nullptr ? item->mFormat : nullptr);
    if (item != nullptr) {
        mSingleMode->setHighLightRange(item->mStartTimeUs, item->mEndTimeUs);
    } else {
        ALOGE("[%s] no music item: the window is the whole file", mName.c_str());
        mSingleMode->setHighLightRange(0, INT64_MAX);
    }
    mCurrentMode = mSingleMode;
    mCurrentType = RAVLO_MODE_FORWARD;
}

BGMInputReader::~BGMInputReader() {
    mBGMList.clear();
    mSingleMode.clear();
}

void BGMInputReader::onSeek(const sp<AMessage>& msg) {
    int64_t seekTimeUs;
    CHECK(msg->findInt64("seekTimeUs", &seekTimeUs));
    if (mRangeStartUs >= 0 && seekTimeUs >= 0) {
        // The position inside the playback range is the position in the music.
        msg->setInt64("seekTimeUs", std::max<int64_t>(seekTimeUs - mRangeStartUs, 0));
    }
    InputReader::onSeek(msg);
}

void BGMInputReader::onSetPlaybackRange(int64_t startUs, int64_t endUs) {
    mRangeStartUs = startUs;
    mRangeEndUs = endUs;
}

status_t BGMInputReader::checkInputReaderType_l(ravlo_mode_type /*type*/, bool* needSwitch) {
    *needSwitch = false;  // one mode: the queue and reading stay as they are
    return OK;
}

status_t BGMInputReader::onSetInputReaderType(ravlo_mode_type /*type*/, int64_t /*timeUs*/) {
    return OK;
}

// --- BGMInputReader::SingleMode

BGMInputReader::SingleMode::SingleMode(const sp<IMediaSource>& source, const sp<AMessage>& format)
    : Mode(source, "BGM"),
      mHighLightStartUs(mStartTimeUs),
      mHighLightEndUs(mEndTimeUs),
      mFormat(format),
      mIsVorbis(isVorbis(format)) {}

void BGMInputReader::SingleMode::setHighLightRange(int64_t startUs, int64_t endUs) {
    // The window comes from the embedder: one that ends before it starts (a negative end among them)
    // would loop on its first sample for ever, so it plays to the end of the file instead; a negative
    // start would make the loop seek nowhere.
    mHighLightStartUs = std::max<int64_t>(startUs, 0);
    mHighLightEndUs = endUs > mHighLightStartUs ? endUs : INT64_MAX;
}

status_t BGMInputReader::SingleMode::seek(int64_t timeUs, ravlo_frame_type type) {
    if (timeUs < 0) {
        return OK;
    }
    if (timeUs < mHighLightStartUs || timeUs > mHighLightEndUs) {
        ALOGI("change seektime (%lld) to start(%lld)", (long long)timeUs, (long long)mHighLightStartUs);
        timeUs = mHighLightStartUs;
    }
    mOptions.setSeekTo(timeUs, SeekModeFor(type));
    return OK;
}

void BGMInputReader::SingleMode::loop() {
    seek(mHighLightStartUs, RAVLO_FRAME_EXACT);
}

status_t BGMInputReader::SingleMode::read(sp<ABuffer>* out) {
    MediaBuffer* buffer;
    const status_t err = readSource(&buffer);
    if (err == ERROR_END_OF_STREAM) {
        loop();
        return WOULD_BLOCK;
    }
    if (err != OK) {
        ALOGE("[%s][Single] read() err (%d)", mName.c_str(), err);
        return err;
    }
    int64_t timeUs = -1;
    FindSampleTime(buffer, &timeUs);
    if (timeUs >= mHighLightEndUs) {
        loop();  // for the next read; this sample is still played
    }
    *out = mediaBufferToABuffer(buffer);
    return OK;
}

sp<ABuffer> BGMInputReader::SingleMode::mediaBufferToABuffer(MediaBuffer* buffer) {
    const size_t length = buffer->range_length();
    sp<ABuffer> out = new ABuffer(length + (mIsVorbis ? sizeof(int32_t) : 0));
    memcpy(out->data(), static_cast<const uint8_t*>(buffer->data()) + buffer->range_offset(), length);
    sp<MetaData> meta = buffer->meta_data();
    if (mIsVorbis) {
        int32_t validSamples;
        if (meta == nullptr || !meta->findInt32(kKeyValidSamples, &validSamples)) {
            validSamples = -1;
        }
        memcpy(out->data() + length, &validSamples, sizeof(validSamples));
    }
    int64_t timeUs;
    if (meta != nullptr && meta->findInt64(kKeyTime, &timeUs)) {
        out->meta()->setInt64("timeUs", timeUs);
    }
    buffer->release();
    return out;
}

}  // namespace android
