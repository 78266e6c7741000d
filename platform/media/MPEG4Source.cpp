// Hands out the access units of one parsed track in decoding order, with times and durations
// placed on the timeline that the current region map defines. A read optionally resolves a seek to
// a sync sample, skips units the map drops, then loads the bytes and, for AVC and HEVC, rewrites
// them with start codes. The track is shared and only read here, while the read position, the
// started flag and the map change under one lock. Methods ending in _l expect that lock to be
// held. Replacing the map leaves the read position alone, so later reads carry on from the same
// sample with new times.
#define LOG_TAG "MPEG4Source"
#include <media/MPEG4Track.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <log/log.h>
#include <media/MPEG4Extractor.h>
#include <vendor/KVF.h>

namespace android {

MPEG4Source::MPEG4Source(const sp<DataSource>& source, const sp<MPEG4Track>& track)
    : mDataSource(source), mTrack(track) {
    // With an unknown size the bound is 0, so readSample_l refuses every sample that has bytes.
    if (mDataSource->getSize(&mSourceSize) != OK) mSourceSize = 0;
    int32_t delay = 0, rate = 0;
    if (!mTrack->mIsVideo && mTrack->mMeta->findInt32(kKeyEncoderDelay, &delay) &&
        mTrack->mMeta->findInt32(kKeySampleRate, &rate) && delay > 0 && rate > 0) {
        // Widened first because a delay above 2147 samples times 1000000 would overflow int32. For
        // example, 1024 samples at 48000 Hz give 21333 us.
        mSoundDelayUs = static_cast<int64_t>(delay) * 1000000 / rate;
    }
    const std::vector<MPEG4Sample>& samples = mTrack->mSamples;
    const int64_t endUs = mTrack->mEditEndUs;
    // Only the tail is trimmed for video, since decoding order differs from presentation order.
    // With an end at 100000 and decoded times 0, 120000, 40000, 80000, 160000, the last sample
    // goes and mEndSample is 4; the one at 120000 stays as a reference.
    mEndSample = samples.size();
    mShownEnd = mTrack->mPresentationOrder.size();
    if (endUs >= 0) {
        if (mTrack->mIsVideo) {
            // Up to the last picture shown, in decoding order.
            while (mEndSample > 0 && samples[mEndSample - 1].mTimeUs >= endUs) --mEndSample;
        } else {
            for (size_t i = 0; i < samples.size(); ++i) {
                if (samples[i].mTimeUs - mSoundDelayUs >= endUs) {
                    mEndSample = i;
                    break;
                }
            }
        }
        while (mShownEnd > 0 && samples[mTrack->mPresentationOrder[mShownEnd - 1]].mTimeUs >= endUs) --mShownEnd;
    }
}

bool MPEG4Source::decodeOnly(size_t index) const {
    return mTrack->mIsVideo && mTrack->mEditEndUs >= 0 && mTrack->mSamples[index].mTimeUs >= mTrack->mEditEndUs;
}

status_t MPEG4Source::start(MetaData* /*params*/) {
    Mutex::Autolock autoLock(mLock);
    if (mStarted) return INVALID_OPERATION;
    mStarted = true;
    // Each start rewinds to the first decoded sample, pre-roll included. The region map survives a
    // stop and start.
    mNextSample = 0;
    return OK;
}

status_t MPEG4Source::stop() {
    Mutex::Autolock autoLock(mLock);
    if (!mStarted) return INVALID_OPERATION;
    mStarted = false;
    return OK;
}

sp<MetaData> MPEG4Source::getFormat() {
    Mutex::Autolock autoLock(mLock);
    // A copy, because the track's own metadata is shared and stays on the file's timeline. The
    // duration follows the current map, so a format fetched before setRegionData does not reflect
    // the new regions.
    sp<MetaData> format = new MetaData(*mTrack->mMeta);
    format->setInt64(kKeyDuration, mTimeMap.toPlayTimeUs(mTrack->mDurationUs));
    return format;
}

status_t MPEG4Source::setRegionData(const char* regionText, int32_t mode) {
    // Forced normal speed maps the slowed spans that the file's own super-slow text describes,
    // whatever text comes with it (also at region updates); read once, outside the lock.
    const char* fileText = nullptr;
    if (mode == RegionTimeMap::kModeNone) {
        // Concurrent callers wait here until the text is filled in. It does not change afterwards,
        // which is why the pointer to it can be used without mLock. A failed read counts as no
        // text and is not tried again.
        std::call_once(mFileRegionTextOnce, [this] {
            if (!KVFReadEntryText(mDataSource.get(), "Super_SlowMotion_Data", &mFileSuperSlowText)) {
                mFileSuperSlowText.clear();
            }
        });
        if (!mFileSuperSlowText.empty()) fileText = mFileSuperSlowText.c_str();
    }
    Mutex::Autolock autoLock(mLock);
    // The whole map is replaced. A text the map refuses leaves it without regions, which means the
    // file's own times, and the call still answers OK.
    mTimeMap = RegionTimeMap(regionText, mode, fileText);
    ALOGD("setRegionData mode %d: %zu regions", mode, mTimeMap.regions().size());
    return OK;
}

bool MPEG4Source::playTimeUs_l(size_t index, int64_t* timeUs) const {
    const MPEG4Sample& sample = mTrack->mSamples[index];
    // Pictures are squeezed or stretched into the region and never dropped. If a slowed span at
    // 1000-5000 ms is to play at 1000-2000 ms, the picture at 3000 ms plays at 1500 ms.
    if (mTrack->mIsVideo) {
        *timeUs = mTimeMap.toPlayTimeUs(sample.mTimeUs);
        return true;
    }
    // In that same span audio keeps its pace: a 21333 us unit whose sound starts 990000 us into it
    // would end at 2011333, past the span's end at 2000000, and is dropped. On false *timeUs holds
    // no usable time.
    if (!mTimeMap.toAudioPlayTimeUs(sample.mTimeUs - mSoundDelayUs, sample.mDurationUs, timeUs)) return false;
    *timeUs += mSoundDelayUs;
    return true;
}

int64_t MPEG4Source::toPlayTimeUs_l(int64_t timeUs) const {
    // Unlike playTimeUs_l this yields a time for every input, so it also serves for the end of a
    // sample and for a dropped unit.
    return mTimeMap.toPlayTimeUs(timeUs - mSoundDelayUs) + mSoundDelayUs;
}

ssize_t MPEG4Source::findSeekSample_l(int64_t timeUs, ReadOptions::SeekMode mode, status_t* err) const {
    *err = OK;
    const std::vector<uint32_t>& sync = mTrack->mSyncSamples;
    switch (mode) {
        case ReadOptions::SEEK_FRAME_INDEX: {
            // Frame 0 is the edit's first frame shown, the last one its last before the edit's end.
            const std::vector<uint32_t>& order = mTrack->mPresentationOrder;
            const size_t last = std::max<size_t>(mShownEnd, 1) - 1;
            const size_t first = std::min(mTrack->mPreRollCount, last);
            // Here timeUs is a frame number, clamped to the shown frames. With 2 pre-roll samples
            // and mShownEnd 10, first is 2 and last is 9: frame 3 becomes position 5, and frame
            // 100 becomes position 9.
            const size_t frame = timeUs <= 0 ? first : first + std::min<uint64_t>(timeUs, last - first);
            const size_t index = order[frame];
            if (!playTimeUs_l(index, &timeUs)) timeUs = toPlayTimeUs_l(mTrack->mSamples[index].mTimeUs);
            timeUs = std::max<int64_t>(0, timeUs);
            mode = ReadOptions::SEEK_PREVIOUS_SYNC;
            break;
        }
        case ReadOptions::SEEK_CLOSEST:
            // Decoding has to begin at a sync sample, so the reader also gets the samples between
            // it and the target.
            mode = ReadOptions::SEEK_PREVIOUS_SYNC;
            break;
        case ReadOptions::SEEK_PREVIOUS_SYNC:
        case ReadOptions::SEEK_NEXT_SYNC:
        case ReadOptions::SEEK_CLOSEST_SYNC:
            break;
        default:
            *err = BAD_VALUE;
            return -1;
    }
    // A sync sample before the edit's start counts at 0, and only the last sync sample at or before the
    // start counts (the edit's first frames are decoded from it): no seek resolves below 0.
    ssize_t lastBeforeStart = -1;
    int64_t lastBeforeStartUs = 0;
    for (uint32_t index : sync) {
        int64_t t;
        if (index >= mEndSample || decodeOnly(index) || !playTimeUs_l(index, &t)) continue;
        // With sync samples at -800000, -200000 and 1000000, the one at -200000 is kept and later
        // counted as 0. A previous-sync seek to 500000 therefore lands on it.
        if (t <= 0 && (lastBeforeStart < 0 || t > lastBeforeStartUs)) {
            lastBeforeStart = index;
            lastBeforeStartUs = t;
        }
    }
    // The sync samples at or before and at or after the target, by presentation time; the earlier
    // sample wins among equal times. Dropped samples are never reached.
    ssize_t before = -1, after = -1, first = -1;
    int64_t beforeUs = 0, afterUs = 0, firstUs = 0;
    for (uint32_t index : sync) {
        int64_t t;
        if (index >= mEndSample || decodeOnly(index) || !playTimeUs_l(index, &t)) continue;
        if (t < 0) {
            if (static_cast<ssize_t>(index) != lastBeforeStart) continue;
            t = 0;
        }
        if (first < 0 || t < firstUs) {
            first = index;
            firstUs = t;
        }
        if (t <= timeUs && (before < 0 || t > beforeUs)) {
            before = index;
            beforeUs = t;
        }
        if (t >= timeUs && (after < 0 || t < afterUs)) {
            after = index;
            afterUs = t;
        }
    }
    switch (mode) {
        case ReadOptions::SEEK_PREVIOUS_SYNC:
            // A target earlier than every usable sync sample falls back to the earliest one; the
            // result is -1 only when there is none.
            return before >= 0 ? before : first;
        case ReadOptions::SEEK_NEXT_SYNC:
            return after;
        default:
            if (before < 0) return after;
            if (after < 0) return before;
            // A tie goes to the earlier sample: with sync samples at 1000000 and 3000000, a target
            // of 2000000 picks the first.
            return (afterUs - timeUs < timeUs - beforeUs) ? after : before;
    }
}

// Tells where a seek would land without moving the read position.
status_t MPEG4Source::getSyncSampleTime(const ReadOptions* options, int64_t* syncTimeUs) {
    int64_t timeUs;
    ReadOptions::SeekMode mode;
    if (options == nullptr || syncTimeUs == nullptr || !options->getSeekTo(&timeUs, &mode)) return BAD_VALUE;
    Mutex::Autolock autoLock(mLock);
    status_t err;
    const ssize_t index = findSeekSample_l(timeUs, mode, &err);
    if (err != OK) return err;
    if (index < 0) return ERROR_END_OF_STREAM;
    int64_t t = 0;
    // The result needs no check: findSeekSample_l skips dropped samples, and the lock held since
    // then keeps the map the same. Times before the edit's start are reported as 0.
    playTimeUs_l(static_cast<size_t>(index), &t);
    *syncTimeUs = std::max<int64_t>(0, t);
    return OK;
}

status_t MPEG4Source::read(MediaBuffer** buffer, const ReadOptions* options) {
    if (buffer == nullptr) return BAD_VALUE;
    *buffer = nullptr;
    Mutex::Autolock autoLock(mLock);
    int64_t seekTimeUs;
    ReadOptions::SeekMode mode;
    if (options != nullptr && options->getSeekTo(&seekTimeUs, &mode)) {
        status_t err;
        const ssize_t index = findSeekSample_l(seekTimeUs, mode, &err);
        if (err != OK) return err;
        // No match parks the position past the end, so this read and later ones report end of
        // stream until another seek or a start. An unknown mode returned above with the position
        // unchanged.
        mNextSample = index < 0 ? mTrack->mSamples.size() : static_cast<size_t>(index);
    }
    int64_t timeUs = 0;
    while (mNextSample < mEndSample && !playTimeUs_l(mNextSample, &timeUs)) ++mNextSample;
    if (mNextSample >= mEndSample) return ERROR_END_OF_STREAM;
    // With an edit end of 1000000, a reference picture at 1040000 gets the time -40001.
    if (decodeOnly(mNextSample)) {
        // Negative, as the references before an edit's start are: decoded, never shown.
        timeUs = mTrack->mEditEndUs - 1 - mTrack->mSamples[mNextSample].mTimeUs;
    }

    // The position advances before the bytes are loaded, so after a failed load the next read goes
    // on with the following sample.
    const size_t index = mNextSample++;
    const MPEG4Sample& sample = mTrack->mSamples[index];
    MediaBuffer* out = nullptr;
    const status_t err = readSample_l(sample, &out);
    if (err != OK) return err;
    sp<MetaData> meta = out->meta_data();
    meta->setInt64(kKeyTime, timeUs);
    // Audio that keeps its pace, and a picture read only as a reference, keep their length; otherwise
    // the length on the current timeline.
    const bool ownLength = (!mTrack->mIsVideo && mTimeMap.keepsAudioPace()) || decodeOnly(index);
    // Mapping the sample's end rather than scaling its length also covers samples that cross a
    // region border. In a region starting at 1000000 that plays at twice the length, a 40000 us
    // picture at its start gets 80000.
    meta->setInt64(kKeyDuration, ownLength ? sample.mDurationUs
                                           : toPlayTimeUs_l(sample.mTimeUs + sample.mDurationUs) - timeUs);
    if (sample.mSync) meta->setInt32(kKeyIsSyncFrame, 1);
    *buffer = out;
    return OK;
}

status_t MPEG4Source::readSample_l(const MPEG4Sample& sample, MediaBuffer** out) {
    // The offset is checked first so that the subtraction cannot wrap; adding offset and size
    // could overflow for a corrupt table.
    if (sample.mOffset > static_cast<uint64_t>(mSourceSize) ||
        sample.mSize > static_cast<uint64_t>(mSourceSize) - sample.mOffset) {
        ALOGE("sample at %llu (%u bytes) lies past the end of the data (%lld bytes)",
              (unsigned long long)sample.mOffset, sample.mSize, (long long)mSourceSize);
        return ERROR_IO;
    }
    // Checked before copySample_l allocates anything, so a corrupt size does not turn into a huge
    // allocation.
    if (sample.mSize > MPEG4Extractor::kMaxSampleSize) {
        ALOGE("sample of %u bytes is larger than an access unit may be (%u bytes)", sample.mSize,
              MPEG4Extractor::kMaxSampleSize);
        return ERROR_MALFORMED;
    }
    try {
        return copySample_l(sample, out);
    } catch (const std::bad_alloc&) {
        ALOGE("out of memory for a sample of %u bytes", sample.mSize);
        return NO_MEMORY;
    }
}

status_t MPEG4Source::copySample_l(const MPEG4Sample& sample, MediaBuffer** out) {
    // Owned by the unique_ptr, so the early error returns and a bad_alloc from a later allocation
    // release it too.
    std::unique_ptr<uint8_t[]> raw(new uint8_t[sample.mSize > 0 ? sample.mSize : 1]);
    const ssize_t n = mDataSource->readAt(static_cast<off64_t>(sample.mOffset), raw.get(), sample.mSize);
    // Covers a negative error code as well as a short count.
    if (n != static_cast<ssize_t>(sample.mSize)) {
        ALOGE("short read of a sample: %zd of %u bytes", n, sample.mSize);
        return ERROR_IO;
    }
    const bool nal = mTrack->mKind == MPEG4Track::kAvc || mTrack->mKind == MPEG4Track::kHevc;
    if (!nal) {
        MediaBuffer* buffer = new MediaBuffer(sample.mSize);
        memcpy(buffer->data(), raw.get(), sample.mSize);
        *out = buffer;
        return OK;
    }

    // Length-prefixed NAL units to Annex B: each unit behind 00 00 00 01.
    const uint32_t lengthSize = mTrack->mNalLengthSize;
    // The first pass validates every length and adds up the output size; the second repeats the
    // walk without checks and relies on it. With 2-byte prefixes, units of 3 and 2 bytes take 9
    // bytes in the sample and 13 in the output. The prefix size must not be 0, or an empty unit
    // would never move pos.
    size_t outSize = 0;
    for (size_t pos = 0; pos < sample.mSize;) {
        if (sample.mSize - pos < lengthSize) return ERROR_MALFORMED;
        size_t length = 0;
        // The length is big-endian: 00 00 01 05 is 261.
        for (uint32_t i = 0; i < lengthSize; ++i) length = (length << 8) | raw[pos + i];
        pos += lengthSize;
        // Compared with what remains after the prefix, so a large length cannot push pos past the
        // sample.
        if (length > sample.mSize - pos) {
            ALOGE("NAL unit of %zu bytes overruns its sample", length);
            return ERROR_MALFORMED;
        }
        pos += length;
        outSize += 4 + length;
    }
    // Nothing after this allocation can fail, so the raw pointer always reaches the caller, who
    // then holds its one reference.
    MediaBuffer* buffer = new MediaBuffer(outSize);
    uint8_t* dst = static_cast<uint8_t*>(buffer->data());
    for (size_t pos = 0; pos < sample.mSize;) {
        size_t length = 0;
        for (uint32_t i = 0; i < lengthSize; ++i) length = (length << 8) | raw[pos + i];
        pos += lengthSize;
        static const uint8_t kStartCode[4] = {0, 0, 0, 1};
        memcpy(dst, kStartCode, 4);
        memcpy(dst + 4, raw.get() + pos, length);
        dst += 4 + length;
        pos += length;
    }
    *out = buffer;
    return OK;
}

}  // namespace android
