// Ravlo: region updates, background music and the rebuilt audio path they lead to.
// Handlers: onRegionUpdateRequest (kWhatUpdateRegionKVFData), onSetBGM (kWhatSetBGM), and
// setBackgroundMusic (the request's descriptors).
// Helpers: onUpdateRegionKVFData, finishRegionUpdateWithoutAudio, restorePlayStateAfterRegionUpdate,
// onSetBackgroundMusic, fallBackToOwnSound, setupBGM, onReplaceAudioRenderer, onAudioReinitCompleted,
// abandonAudioReinit, currentPlayState.
// Fields: mRegionUpdateInProgress, mAudioReinitPending, mReplaceAudioPositionUs, mBGMInfoList,
// mVideoAnchorsForAudio.

#define LOG_TAG "Ravlo"

#include "ravlo/Ravlo.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include <binder/Parcel.h>
#include <foundation/ADebug.h>
#include <log/log.h>

#include <media/DataSource.h>
#include <media/FileSource.h>
#include <media/IMediaExtractor.h>
#include <media/IMediaSource.h>
#include <media/MediaExtractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>

#include "inputreader/BGMInputReader.h"
#include "interface/RavloWrapper.h"
#include "outputgenerator/OutputGenerator.h"
#include "outputgenerator/OutputGeneratorFactory.h"
#include "services/AClock.h"
#include "services/ARegionInfo.h"
#include "services/AVolumeFader.h"
#include "ravlo/RavloLog.h"
#include "renderer/Renderer.h"
#include "renderer/RendererFactory.h"

namespace android {

using ravlo_log::secs;

namespace {

// A music descriptor duplicated for a request: closed with the request unless the engine took it, so
// that a request dropped unread (its looper stopped when the player went) leaves none open.
class RequestFd : public RefBase {
public:
    explicit RequestFd(int fd) : mFd(fd) {}
    // Hands the descriptor over to the caller. The destructor sees -1 and closes nothing, so from
    // here on the caller must close it or pass it on.
    void take() { mFd = -1; }

protected:
    ~RequestFd() override {
        if (mFd >= 0) {
            close(mFd);
        }
    }

private:
    int mFd;
};

}  // namespace

// Unpacks the Parcel into a message and returns at once, while onSetBGM does the work on the
// handler's side. The result is OK even for a malformed list, which merely comes out shorter.
status_t Ravlo::setBackgroundMusic(const Parcel& list) {
    sp<AMessage> msg = new AMessage(kWhatSetBGM, this);
    // Rewinds the Parcel, so reading starts at the count wherever the position was before.
    list.setDataPosition(0);
    int32_t count = 0;
    if (list.readInt32(&count) != OK) {
        count = 0;
    }
    // The items are read only as far as the Parcel holds them: a count larger than the data is not
    // trusted, and a malformed item ends the list.
    int32_t items = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int fd = list.readFileDescriptor();
        // These two values mean that the Parcel holds no descriptor at this point. Another
        // negative value does not end the list: the item is kept with fd -1 and onSetBGM passes
        // over it.
        if (fd == NOT_ENOUGH_DATA || fd == BAD_TYPE) {
            break;
        }
        int64_t offset, length;
        int32_t startMs, endMs;
        if (list.readInt64(&offset) != OK || list.readInt64(&length) != OK || list.readInt32(&startMs) != OK ||
            list.readInt32(&endMs) != OK) {
            break;
        }
        sp<AMessage> item = new AMessage;
        // The Parcel keeps ownership of the descriptor it returns, so the request needs its own
        // duplicate to outlive the Parcel.
        const int requestFd = fd >= 0 ? dup(fd) : -1;
        item->setInt32("fd", requestFd);
        if (requestFd >= 0) {
            item->setObject("fdOwner", new RequestFd(requestFd));
        }
        item->setInt64("offset", offset);
        item->setInt64("length", length);
        // The cast comes before the multiplication. A start of 3000000 ms is 3000000000 us, which
        // would overflow 32 bits.
        item->setInt64("starttime", static_cast<int64_t>(startMs) * 1000);
        item->setInt64("endtime", static_cast<int64_t>(endMs) * 1000);
        msg->setMessage(AStringPrintf("bgmData%d", i).c_str(), item);
        ++items;
    }
    // A count of 5 with two readable items posts 2, so onSetBGM looks up only bgmData0 and
    // bgmData1. A count of zero or below passes through unchanged, and onSetBGM takes that as a
    // return to the recording's own sound.
    msg->setInt32("size", count > 0 ? items : count);
    msg->post();
    return OK;
}

void Ravlo::onRegionUpdateRequest(const sp<AMessage>& msg) {
    // Read before onPause(), which would otherwise hide whether the player was playing.
    // restorePlayStateAfterRegionUpdate acts on this value at the end of the update.
    mPendingPlayState = currentPlayState();
    onPause();
    AString text;
    CHECK(msg->findString("kvfdata", &text));
    int64_t updatePositionUs;
    CHECK(msg->findInt64("updatePositionUs", &updatePositionUs));
    onUpdateRegionKVFData(updatePositionUs, text.c_str());
}

// Has two ways to finish. With audio in use it rebuilds the audio path and the update ends later
// in onAudioReinitCompleted, and without it the update ends here. The position is kept in
// mReplaceAudioPositionUs for the first way.
void Ravlo::onUpdateRegionKVFData(int64_t updatePositionUs, const char* text) {
    mReplaceAudioPositionUs = updatePositionUs;
    // Set before the rebuild, because onReplaceAudioRenderer reads it to keep the requested
    // position instead of working out the current one.
    mRegionUpdateInProgress = true;
    ALOGI("onUpdateRegionKVFData - kvf (%s), mReplaceAudioPositionUs(%lld us)", text, (long long)updatePositionUs);

    // Replaced before the audio is rebuilt, since setupAudio hands mRegionInfo to the new
    // generator. Modes other than 1 and 3 parse nothing here.
    mRegionInfo = new ARegionInfo(text, mForceNormalSpeed);
    if (mKVFMode == 1) {
        mRegionInfo->parseSlowFastKVFRegion();
    } else if (mKVFMode == 3) {
        mRegionInfo->parseSuperSlowKVFRegion();
    }

    bool hasAudio = false;
    for (const sp<TrackInfo>& track : mSources) {
        track->mTrackSource->setRegionData(text, mKVFMode);
        if (track->mTrackType == kTrackAudio) {
            hasAudio = true;
        } else if (track->mTrackType == kTrackVideo) {
            // The format is fetched again after setRegionData, because
            // finishRegionUpdateWithoutAudio compares the duration in it with mDurationUs. The
            // audio track's format is refreshed in onReplaceAudioRenderer.
            track->mTrackMeta = track->mTrackSource->getFormat();
        }
    }

    if (hasAudio && !mDisableAudio) {
        // The old path must go first, as onReplaceAudioRenderer does nothing while
        // mAudioRendererInfo is set.
        clearAudio();
        onReplaceAudioRenderer();
        // onReplaceAudioRenderer returns no status, so an empty record is the sign that it failed.
        // This includes the case where an audio track exists but is not selected.
        if (mAudioRendererInfo == nullptr) {
            ALOGE("Unable to refresh Playback resources");
            mRegionUpdateInProgress = false;
            notifyListener(MEDIA_ERROR, MEDIA_ERROR_UNKNOWN, 0, nullptr);
        }
        return;  // the rebuilt audio renderer's initialisation completes the update
    }

    finishRegionUpdateWithoutAudio(updatePositionUs);
}

// Ends an update when the video alone carries it, either because no audio is in use or because
// abandonAudioReinit gave up the rebuilt path.
void Ravlo::finishRegionUpdateWithoutAudio(int64_t updatePositionUs) {
    sp<MetaData> videoMeta;
    for (const sp<TrackInfo>& track : mSources) {
        if (track->mTrackType == kTrackVideo && track->mTrackSelected) {
            videoMeta = track->mTrackMeta;
        }
    }
    int64_t durationUs;
    // The listener hears of a duration only when it differs from the known one. If several video
    // tracks are selected, the last one supplies it.
    if (videoMeta != nullptr && videoMeta->findInt64(kKeyDuration, &durationUs) && durationUs != mDurationUs) {
        mDurationUs = durationUs;
        notifyWrapperDuration(mDurationUs);
    }
    const sp<RendererInfo> video = mainVideoRecord();
    if (video != nullptr) {
        // The video becomes the anchor before the seek, since no audio renderer is there to drive
        // the clock.
        video->mRenderer->setVideoAsAnchor(true);
        video->mRenderer->seekTo(updatePositionUs, RAVLO_FRAME_EXACT);
    }
    restorePlayStateAfterRegionUpdate();
    notifyWrapperRegionUpdated(updatePositionUs);
    mRegionUpdateInProgress = false;
}

// Uses up the state saved by onRegionUpdateRequest and resets it to 0, so a second call without a
// new request would pause.
void Ravlo::restorePlayStateAfterRegionUpdate() {
    // Only a player that was playing plays on; a prepared or paused one stays paused.
    if (mPendingPlayState == RendererInfo::STATE_STARTED) {
        onStart();
    } else {
        onPause();
    }
    mPendingPlayState = 0;
}

void Ravlo::onSetBGM(const sp<AMessage>& msg) {
    ALOGI("kWhatSetBGM");
    int32_t size;
    CHECK(msg->findInt32("size", &size));
    // The descriptors duplicated for this request: each goes to a file source (which owns it from then
    // on) or is closed here.
    Vector<sp<AMessage>> items;
    for (int32_t i = 0; i < size; ++i) {
        sp<AMessage> bgmData;
        const AString name = AStringPrintf("bgmData%d", i);
        CHECK(msg->findMessage(name.c_str(), &bgmData));
        sp<RefBase> owner;
        // Ownership of the descriptors is taken from the whole request before the first early
        // return. From here the paths below must close them or give them to a file source. The
        // cast relies on setBackgroundMusic storing nothing but a RequestFd under this name.
        if (bgmData->findObject("fdOwner", &owner) && owner != nullptr) {
            static_cast<RequestFd*>(owner.get())->take();
        }
        items.push_back(bgmData);
    }
    // Closes the descriptors from the given index to the end. Items with fd -1 hold nothing to
    // close.
    auto closeFrom = [&items](size_t first) {
        for (size_t i = first; i < items.size(); ++i) {
            int32_t fd = -1;
            if (items[i]->findInt32("fd", &fd) && fd >= 0) {
                close(fd);
            }
        }
    };

    if (mDisableAudio) {
        ALOGI("setBackgroundMusic is not applied because mDisableAudio is true");
        closeFrom(0);
        return;
    }
    if (size <= 0) {
        // The recording's own sound, unless it plays already.
        if (!mBGMInfoList.empty() || mAudioRendererInfo == nullptr) {
            clearAudio();
            mBGMInfoList.clear();
            onReplaceAudioRenderer();
        }
        return;
    }

    mBGMInfoList.clear();
    clearAudio();
    for (size_t i = 0; i < items.size(); ++i) {
        int32_t fd;
        int64_t offset, length, startTimeUs, endTimeUs;
        CHECK(items[i]->findInt32("fd", &fd));
        CHECK(items[i]->findInt64("offset", &offset));
        CHECK(items[i]->findInt64("length", &length));
        CHECK(items[i]->findInt64("starttime", &startTimeUs));
        CHECK(items[i]->findInt64("endtime", &endTimeUs));
        // The item came without a usable descriptor. It is left out and the remaining items are
        // still read.
        if (fd < 0) {
            continue;
        }
        sp<DataSource> source = new FileSource(fd, offset, length);
        const status_t err = source->initCheck();
        // Items before the failed one are kept and can still play. If the second of three fails,
        // closeFrom(2) closes the third and the first goes on to onSetBackgroundMusic.
        if (err != OK) {
            ALOGE("failed to FileSource initCheck err(%d)", err);
            closeFrom(i + 1);  // the items after it are not read; the failed source closes its own
            break;
        }
        sp<BGMInfo> info = new BGMInfo;
        info->mDataSource = source;
        info->mStartTimeUs = startTimeUs;
        info->mEndTimeUs = endTimeUs;
        mBGMInfoList.push_back(info);
    }
    // Called even when no item was usable. The empty list then makes setupBGM fail, which leads
    // back to the own sound.
    onSetBackgroundMusic();
}

// Opens the listed files, keeps those with an audio track, builds the music path and leaves it
// waiting for its initialisation. The old audio must be cleared already, as onSetBGM does. Failure
// ends in fallBackToOwnSound, except that an abort by reset simply returns.
void Ravlo::onSetBackgroundMusic() {
    Vector<sp<BGMInfo>> playable;
    for (const sp<BGMInfo>& item : mBGMInfoList) {
        sp<IMediaExtractor> extractor;
        size_t tracks = 0;
        try {
            extractor = MediaExtractor::Create(item->mDataSource, nullptr, &mOpeningAborted);
            tracks = extractor != nullptr ? extractor->countTracks() : 0;
        } catch (const std::bad_alloc&) {
            // A music file that asks for more than there is to be opened is no music file.
            ALOGE("onSetBackgroundMusic: out of memory while opening a music file");
            extractor.clear();
        }
        // Tested before the null check, so that an aborted opening is not mistaken for a bad file
        // and does not start a rebuild during a reset.
        if (mOpeningAborted) {
            ALOGI("onSetBackgroundMusic stopped by reset");
            return;
        }
        // One file that cannot be opened gives up the whole list, unlike a file that opens but has
        // no audio track, which is merely left out.
        if (extractor == nullptr) {
            ALOGE("onSetBackgroundMusic, cannot create extractor for bgm! using original audio instead");
            fallBackToOwnSound();
            return;
        }
        for (size_t i = 0; i < tracks; ++i) {
            sp<IMediaSource> source = extractor->getTrack(i);
            sp<MetaData> meta = extractor->getTrackMetaData(i, 0);
            const char* mime = nullptr;
            // A music file is outside input: a track without a type is only passed over.
            if (source == nullptr || meta == nullptr || !meta->findCString(kKeyMIMEType, &mime) || mime == nullptr ||
                strncasecmp(mime, "audio/", 6) != 0) {
                continue;
            }
            sp<AMessage> format;
            // A track whose metadata cannot be converted is passed over, and the next track of the
            // same file is tried.
            if (convertMetaDataToMessage(meta, &format) != OK) {
                continue;
            }
            // The first suitable track of a file is taken and the search ends there.
            item->mSource = source;
            item->mFormat = format;
            break;
        }
        // An item without an audio track cannot play: the first one that can is the one played.
        if (item->mSource != nullptr) {
            playable.push_back(item);
        }
    }
    // Has to happen before setupBGM, which builds the path from entry 0. If the first of two files
    // has no audio, the second moves up to entry 0.
    mBGMInfoList = playable;
    // The music starts at the window of the item that plays.
    const int64_t positionUs = mBGMInfoList.empty() ? -1 : mBGMInfoList[0]->mStartTimeUs;

    const status_t err = setupBGM();
    const sp<RendererInfo> video = mainVideoRecord();
    // Without a video record the state counts as STATE_CREATED, which the test below refuses.
    // Music therefore needs a video, and video is not null once the test is passed.
    const int32_t state = video != nullptr ? video->mRendererState : RendererInfo::STATE_CREATED;
    if (err != OK || (state != RendererInfo::STATE_INIT_COMPLETED && state != RendererInfo::STATE_STARTED &&
                      state != RendererInfo::STATE_PAUSED)) {
        if (err == OK) {
            ALOGE("BGM was set up in wrong state");
        }
        fallBackToOwnSound();
        return;
    }
    // The new audio record takes over the video's state in place of the STATE_CREATED set by
    // startRenderer, so that onAudioReinitCompleted can tell whether to play on.
    mAudioRendererInfo->mRendererState = state;
    if (state == RendererInfo::STATE_STARTED) {
        ALOGI("all renderers in STATE_STARTED");
        mVolumeFader->start();
    }
    // Blocks the video while the audio initialises. abandonAudioReinit lifts the block if the
    // audio path goes before that is done.
    video->mRenderer->setSyncBlock(true);
    mAudioReinitPending = true;
    mReplaceAudioPositionUs = positionUs;
    ALOGI("onSetBackgroundMusic positionUs %lld us (%.2f secs)", (long long)positionUs, secs(positionUs));
}

// Both clearing steps are needed before the rebuild: a remaining record makes
// onReplaceAudioRenderer return at once, and a remaining list makes it choose music again.
void Ravlo::fallBackToOwnSound() {
    clearAudio();  // a music pipeline already built goes
    mBGMInfoList.clear();
    onReplaceAudioRenderer();
}

// Builds the music path from the list and stores it in mAudioRendererInfo, with the volume fader
// on top. The first entry supplies source and format, so it must have both. On failure no new
// record or fader is left behind.
status_t Ravlo::setupBGM() {
    if (mBGMInfoList.empty() || mBGMInfoList[0]->mSource == nullptr || mBGMInfoList[0]->mFormat == nullptr) {
        ALOGE("failed to setupBGM because datasource list is invalid");
        return INVALID_OPERATION;
    }
    const sp<BGMInfo>& first = mBGMInfoList[0];
    sp<InputReader> reader = new BGMInputReader(mBGMInfoList, first->mSource);
    if (reader == nullptr) {
        ALOGE("setupBGM failed to create InputReader");
        return UNKNOWN_ERROR;
    }
    sp<OutputGenerator> generator =
            OutputGeneratorFactory::Create(reader, first->mFormat, OutputGeneratorFactory::kMediaCodecAudio, nullptr,
                                           nullptr);
    if (generator == nullptr) {
        ALOGE("setupBGM failed to create OutputGenerator");
        return UNKNOWN_ERROR;
    }
    sp<RendererInfo> info = newRendererInfo(RendererInfo::kAudio);
    // Without a clock: the video keeps driving it.
    sp<Renderer> renderer = RendererFactory::Create(generator, nullptr, newRendererNotify(info), first->mFormat,
                                                    RendererFactory::kAudio, mAudioRecordType, mRecordingMode,
                                                    mEngineAudioSink, nullptr);
    if (renderer == nullptr) {
        ALOGE("setupBGM failed to create Renderer");
        return UNKNOWN_ERROR;
    }
    const status_t err = storeRendererInfo(info, startRenderer(info, renderer, "AudioRenderer", -16, false),
                                           &mAudioRendererInfo);
    if (err != OK) {
        return err;
    }
    // Created only after the renderer has been stored, so a failed start leaves no fader. Whoever
    // sets the play state starts it, as this method only initialises it.
    mVolumeFader = new AVolumeFader(mEngineClock, mEngineAudioSink, 0, mDurationUs, 1000000,
                                    AVolumeFader::kFaderModeFadeInOut);
    mVolumeFader->init();
    // A negative start or end means that no playback range is set, and the fader then keeps the
    // whole duration.
    if (mPlaybackRangeStartUs >= 0 && mPlaybackRangeEndUs >= 0) {
        mVolumeFader->updatePlaybackRange(mPlaybackRangeStartUs, mPlaybackRangeEndUs);
    }
    return OK;
}

// Rebuilds the audio path if there is none, with music when mBGMInfoList has entries and with the
// recording's track otherwise. It returns no status: afterwards mAudioRendererInfo is still null
// if the rebuild failed.
void Ravlo::onReplaceAudioRenderer() {
    ALOGI("onReplaceAudioRenderer");
    if (mAudioRendererInfo != nullptr) {
        return;
    }
    sp<TrackInfo> track;
    sp<AMessage> format;
    for (const sp<TrackInfo>& candidate : mSources) {
        // Takes the first selected audio track. Without one the method returns and leaves the
        // player without audio.
        if (candidate->mTrackType == kTrackAudio && candidate->mTrackSelected) {
            track = candidate;
            break;
        }
    }
    if (track == nullptr) {
        return;
    }
    // Read anew from the source, because a region update may have changed the duration that is
    // used further down.
    track->mTrackMeta = track->mTrackSource->getFormat();
    if (track->mTrackMeta == nullptr || convertMetaDataToMessage(track->mTrackMeta, &format) != OK) {
        return;
    }
    if ((mBGMInfoList.empty() ? setupAudio(track->mTrackSource, format) : setupBGM()) != OK) {
        return;
    }

    // Only a player that was playing plays on.
    const sp<RendererInfo> video = mainVideoRecord();
    // The video's state decides when there is a video. For audio alone, a region update uses the
    // state saved before its pause, so a player that was playing gets STATE_STARTED here, and
    // without an update the result is paused.
    int32_t state = video != nullptr ? video->mRendererState
                                     : (mRegionUpdateInProgress ? mPendingPlayState : RendererInfo::STATE_PAUSED);
    if (state == RendererInfo::STATE_STARTED) {
        if (mVolumeFader != nullptr) {
            mVolumeFader->start();
        }
    } else if (state != RendererInfo::STATE_INIT_COMPLETED) {
        state = RendererInfo::STATE_PAUSED;
    }
    mAudioRendererInfo->mRendererState = state;
    if (video != nullptr) {
        video->mRenderer->setSyncBlock(true);
    }

    if (!mRegionUpdateInProgress) {
        // The position comes from the last rendered video frame, then from getCurrentPosition,
        // then falls back to 0. The value -1 marks that no frame time was found, and std::max
        // turns other negative times into 0.
        int64_t positionUs = -1;
        if (video != nullptr) {
            video->mRenderer->getLastRenderTime(&positionUs);
        }
        if (positionUs == -1 && getCurrentPosition(&positionUs) != OK) {
            positionUs = 0;
        }
        mReplaceAudioPositionUs = std::max<int64_t>(positionUs, 0);
    } else {
        // In a region update the requested position stays as it is, and only the duration is
        // brought up to date.
        int64_t durationUs;
        if (format->findInt64("durationUs", &durationUs) && durationUs != mDurationUs) {
            mDurationUs = durationUs;
            notifyWrapperDuration(mDurationUs);
            // The fader's end follows the new duration only while the caller has set no range end,
            // which would otherwise be overwritten.
            if (mVolumeFader != nullptr && mPlaybackRangeEndUs < 0) {
                mVolumeFader->updateRangeEndTimeUs(mDurationUs);
            }
        }
    }
    // Set last, once a record is stored and its position is known, because abandonAudioReinit
    // relies on both when it finds this flag.
    mAudioReinitPending = true;
    ALOGI("replace Audio, positionUs %lld us (%.2f secs)", (long long)mReplaceAudioPositionUs,
          secs(mReplaceAudioPositionUs));
}

// Second half of a rebuild, run when the new audio renderer has initialised. It needs a stored
// audio record. It settles the effect, the clock and the ranges, queues the seek to the kept
// position and then lets deferred actions run.
void Ravlo::onAudioReinitCompleted() {
    bool effectEnded = false;
    if (mEffectActive) {
        // An active effect of type NONE is one that was being ended, so the speed goes back to
        // 1.0. For another type the speed is left alone, while the effect's flag and times are
        // reset in both cases.
        effectEnded = mEffectType == RAVLO_EFFECT_NONE;
        if (effectEnded) {
            setEffectSpeed(1.0f);
        }
        mEffectActive = false;
        mEffectStartTimeUs = 0;
        mEffectEndTimeUs = 0;
    }

    const sp<Renderer> audio = mAudioRendererInfo->mRenderer;
    const sp<RendererInfo> video = mainVideoRecord();
    const bool music = !mBGMInfoList.empty();
    const bool regionUpdate = mRegionUpdateInProgress;
    // Copied because the field is set to -1 below, before the region update reports this position.
    const int64_t positionUs = mReplaceAudioPositionUs;
    setAudioRendererMode(mPlaybackDirection == RAVLO_PLAYBACK_DIRECTION_BACKWARD ? RAVLO_MODE_BACKWARD
                                                                               : RAVLO_MODE_FORWARD);
    // Music was built without a clock, so the video stays the anchor. The own sound takes the
    // clock back unless mAudioSilent holds, in which case the video keeps it.
    if (music) {
        notifyListener(MEDIA_INFO, MEDIA_INFO_BGM_READY, 0, nullptr);
    } else {
        if (video != nullptr && !mAudioSilent) {
            video->mRenderer->setVideoAsAnchor(false);  // audio drives the clock again
            mVideoAnchorsForAudio = false;
        }
        if (mPlaybackRangeStartUs >= 0 && mPlaybackRangeEndUs >= 0) {
            audio->setPlaybackRange(true, mPlaybackRangeStartUs, mPlaybackRangeEndUs);
        }
    }
    // An effect switched the video's range off: the caller's range holds again there too.
    if (effectEnded && mPlaybackRangeStartUs >= 0 && mPlaybackRangeEndUs >= 0) {
        for (const sp<Renderer>& renderer : videoRenderers()) {
            renderer->setPlaybackRange(true, mPlaybackRangeStartUs, mPlaybackRangeEndUs);
        }
    }

    // The new renderer plays from where its seek puts it: until then it holds, and a player that was
    // playing starts it when that seek completes.
    queueAudioReinitSeek(positionUs, regionUpdate, music);
    if (video != nullptr) {
        audio->setSyncBlock(true);
    }
    const int32_t state = mAudioRendererInfo->mRendererState;
    // Marks the renderer as waiting for its seek, not as paused by the user, so that it starts
    // afterwards. A renderer already waiting is left as it is, and during a region update the
    // pausing is left to restorePlayStateAfterRegionUpdate.
    if (state == RendererInfo::STATE_STARTED) {
        mAudioRendererInfo->mRendererState = RendererInfo::STATE_PAUSED_FOR_SEEK;
    } else if (state != RendererInfo::STATE_PAUSED_FOR_SEEK && !regionUpdate) {
        audio->pause();
    }
    mAudioReinitPending = false;
    mReplaceAudioPositionUs = -1;

    if (regionUpdate) {
        mRegionUpdateInProgress = false;
        processDeferredActions();  // the update's seek, unless the seek in flight holds it
        restorePlayStateAfterRegionUpdate();
        notifyWrapperRegionUpdated(positionUs);
    } else {
        processDeferredActions();
    }
}

// Clean-up for a rebuilt path that is lost before onAudioReinitCompleted could run. It does
// nothing unless a rebuild is pending.
void Ravlo::abandonAudioReinit() {
    if (!mAudioReinitPending) {
        return;
    }
    ALOGW("abandonAudioReinit: the rebuilt audio path went before its initialisation completed");
    mAudioReinitPending = false;
    // The block was set for an audio renderer that will not arrive, so without this the video
    // would stay held.
    for (const sp<Renderer>& video : videoRenderers()) {
        video->setSyncBlock(false);
    }
    // Such an effect was to be ended by onAudioReinitCompleted, which will not run for this path,
    // so it is ended here.
    if (mEffectActive && mEffectType == RAVLO_EFFECT_NONE) {
        endEffectAtOnce();
    }
    // The update is completed with the video alone. This must come before the position is reset,
    // since it seeks to that position.
    if (mRegionUpdateInProgress) {
        finishRegionUpdateWithoutAudio(mReplaceAudioPositionUs);
    }
    mReplaceAudioPositionUs = -1;
}

// The video's state is returned unchanged when there is a video. For audio alone,
// STATE_PAUSED_FOR_SEEK is reported as STATE_STARTED, because that player resumes after its seek
// and must be seen as playing by a region update. Without renderers the result is STATE_CREATED.
int32_t Ravlo::currentPlayState() const {
    const sp<RendererInfo> video = mainVideoRecord();
    if (video != nullptr) {
        return video->mRendererState;
    }
    if (mAudioRendererInfo != nullptr) {
        return mAudioRendererInfo->mRendererState == RendererInfo::STATE_PAUSED_FOR_SEEK
                       ? RendererInfo::STATE_STARTED
                       : mAudioRendererInfo->mRendererState;
    }
    return RendererInfo::STATE_CREATED;
}

}  // namespace android
