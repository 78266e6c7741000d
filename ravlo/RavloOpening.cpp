// Ravlo: opening the file, the play state around it, and reset.
// Handlers: onInit (kWhatInit), onStart, onPause, onReset, onSetAudioSink.
// Helpers: createMpeg4Extractor, parseKVFData, setRegionDataOnSources, notifySuperSlowRegions,
// preparePlayback, prepareTrack; clearInternalParameter, completeDeferredActionsForReset, setClock.
// Fields: mSources, mExtractor, mFileMeta, mMetadataFd, mRegionInfo, mKVFMode, mDurationUs,
// mAvgSyncIntervalUs, mRecordingMode, mAudioRecordType, mOrvaneRecording, mVideoFrameRate, mEngineClock,
// mMediaMonitor, mEngineAudioSink, mPendingPlayState, mOpeningAborted (set by resetAsync, cleared by init);
// reset puts back every session field.

#define LOG_TAG "Ravlo"

#include "ravlo/Ravlo.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

#include <binder/Parcel.h>
#include <foundation/ADebug.h>
#include <log/log.h>

#include <audio/AudioTypes.h>
#include <audio/AudioUtils.h>
#include <gui/Surface.h>
#include <media/IMediaSource.h>
#include <media/MPEG4Extractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>
#include <monitor/MediaMonitor.h>
#include <vendor/KVF.h>

#include "interface/RavloWrapper.h"
#include "services/AClock.h"
#include "services/ARegionInfo.h"
#include "services/AVolumeFader.h"
#include "services/AudioOutput.h"
#include "renderer/Renderer.h"

namespace android {

namespace {

// Region text told to the sources of a file without region data.
const char* const kDefaultRegionText = "DEFAULT";
// Vendor track key removed from every recorded track.
constexpr uint32_t kKeyVendorDmcE = 'dmcE';
// The media clock runs at this rate while hovering.
constexpr float kHoveringSpeed = 0.6f;

// The region text of a region-metadata unit: the pointer at byte offset 16.
const char* kvfRegionText(void* unit) {
    const char* text = nullptr;
    memcpy(&text, static_cast<const uint8_t*>(unit) + 16, sizeof(text));
    return text != nullptr ? text : "";
}

}  // namespace

void Ravlo::onInit() {
    status_t err;
    try {
        err = createMpeg4Extractor();
        if (err == OK) {
            err = preparePlayback();
        }
    } catch (const std::bad_alloc&) {
        // What a file asks for to be opened may not fit: a failed initialisation, never the looper's end.
        ALOGE("onInit: out of memory while opening the file");
        err = NO_MEMORY;
    }
    // On success the initialisation completes when every renderer has reported.
    if (err != OK) {
        notifyWrapperInitCompleted(err, nullptr);
    }
}

void Ravlo::onStart() {
    ALOGI("onStart");
    if (!mInitialized) {
        mPendingPlayState = 2;
        return;
    }
    // A region update in flight restores the play state last asked for.
    if (mRegionUpdateInProgress) {
        mPendingPlayState = RendererInfo::STATE_STARTED;
    }

    if (mAudioSeekAtStart) {
        resyncAudioToVideo();
    }

    if (mMediaMonitor != nullptr) {
        sp<RendererInfo> first = mAudioRendererInfo;
        if (first == nullptr) {
            first = mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
        }
        if (first != nullptr) {
            // 1: first start, 3: resume.
            mMediaMonitor->updateStatus(first->mRendererState == RendererInfo::STATE_INIT_COMPLETED ? 1 : 3);
        }
    }

    if (mAudioRendererInfo != nullptr) {
        mAudioRendererInfo->mRenderer->start();
        mAudioRendererInfo->mRendererState = RendererInfo::STATE_STARTED;
        if (mVolumeFader != nullptr) {
            mVolumeFader->start();
        }
    }
    for (const sp<RendererInfo>& video : {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
        if (video == nullptr) {
            continue;
        }
        if (mHovering == 1 && mEngineClock != nullptr) {
            // The video renderer driving the clock sets it running at its own speed at every start (a
            // rate set here would be overwritten): hovering gives it 0.6.
            video->mRenderer->setPlaybackSettings(kHoveringSpeed);
        }
        video->mRenderer->start();
        video->mRendererState = RendererInfo::STATE_STARTED;
    }
}

void Ravlo::onPause() {
    if (!mInitialized) {
        mPendingPlayState = 3;
        return;
    }
    if (mRegionUpdateInProgress) {
        mPendingPlayState = RendererInfo::STATE_PAUSED;
    }

    if (mAudioRendererInfo != nullptr && mAudioRendererInfo->mRendererState != RendererInfo::STATE_PAUSED) {
        mAudioRendererInfo->mRenderer->pause();
        mAudioRendererInfo->mRendererState = RendererInfo::STATE_PAUSED;
        if (mVolumeFader != nullptr) {
            mVolumeFader->pause();
        }
    }
    for (const sp<RendererInfo>& video : {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
        if (video != nullptr && video->mRendererState != RendererInfo::STATE_PAUSED) {
            video->mRenderer->pause();
            video->mRendererState = RendererInfo::STATE_PAUSED;
        }
    }

    if (mMediaMonitor != nullptr) {
        mMediaMonitor->updateStatus(2);
    }
}

void Ravlo::onReset() {
    ALOGI("onReset");
    if (mMediaMonitor != nullptr) {
        mMediaMonitor->updateStatus(4);
    }
    // A seek in flight ends with the pipelines, unreported.
    mSeekTypeInFlight = RAVLO_SEEK_NONE;
    clearAudio();
    clearVideo();
    // The music list goes with the session (its file sources close their descriptors).
    mBGMInfoList.clear();
    clearInternalParameter();
    completeDeferredActionsForReset();
    notifyWrapperResetComplete();
    ALOGI("onReset out");
}

void Ravlo::onSetAudioSink(const sp<AMessage>& msg) {
    sp<RefBase> obj;
    CHECK(msg->findObject("sink", &obj));
    mEngineAudioSink = static_cast<AudioOutput*>(obj.get());
}

void Ravlo::clearInternalParameter() {
#define RAVLO_RESET_SESSION_FIELD(type, name, value) name = SessionValue<type>{value};
    RAVLO_SESSION_FIELDS(RAVLO_RESET_SESSION_FIELD)
#undef RAVLO_RESET_SESSION_FIELD
    {
        Mutex::Autolock l(mSurfaceLock);
        mVideoScalingMode = kDefaultVideoScalingMode;
    }
    setClock(nullptr);
    if (mMetadataFd >= 0) {
        close(mMetadataFd);
    }
    mMetadataFd = -1;
}

void Ravlo::completeDeferredActionsForReset() {
    List<sp<Action>> actions;
    actions.swap(mDeferredActions);
    for (const sp<Action>& action : actions) {
        SetSurfaceAction* surfaceChange = dynamic_cast<SetSurfaceAction*>(action.get());
        if (surfaceChange != nullptr) {
            // As before any initialisation: kept for the next one, and its caller released.
            storeSurface(surfaceChange->mSurface);
            notifyWrapperSetSurfaceComplete(0);
        }
    }
}

void Ravlo::setClock(const sp<AClock>& clock) {
    sp<AClock> previous;
    Mutex::Autolock l(mClockLock);
    previous = mEngineClock;
    mEngineClock = clock;
}

status_t Ravlo::createMpeg4Extractor() {
    mSources.clear();
    mExtractor = new MPEG4Extractor(mDataSource, &mOpeningAborted);
    if (mOpeningAborted) {
        ALOGI("createMpeg4Extractor stopped by reset");
        return UNKNOWN_ERROR;
    }
    mFileMeta = mExtractor->getMetaData();
    int64_t durationUs;
    if (mFileMeta != nullptr && mFileMeta->findInt64(kKeyDuration, &durationUs)) {
        mDurationUs = durationUs;
    }

    bool hasAudio = false;
    bool hasVideo = false;
    const size_t count = mExtractor->countTracks();
    for (size_t i = 0; i < count; ++i) {
        sp<MetaData> meta = mExtractor->getTrackMetaData(i, 0);
        const char* mime = nullptr;
        if (meta == nullptr || !meta->findCString(kKeyMIMEType, &mime) || mime == nullptr) {
            ALOGW("createMpeg4Extractor track %zu has no MIME type: skipped", i);
            continue;
        }
        int32_t trackType;
        if (!strncasecmp(mime, "audio/", 6)) {
            trackType = kTrackAudio;
        } else if (!strncasecmp(mime, "video/", 6)) {
            int32_t width, height;
            if (!meta->findInt32(kKeyWidth, &width) || !meta->findInt32(kKeyHeight, &height) || width <= 0 ||
                height <= 0) {
                ALOGW("createMpeg4Extractor video track %zu has no size: skipped", i);
                continue;
            }
            trackType = kTrackVideo;
        } else {
            continue;
        }
        sp<IMediaSource> source = mExtractor->getTrack(i);
        if (source == nullptr) {
            ALOGW("createMpeg4Extractor track %zu has no source: skipped", i);
            continue;
        }

        sp<TrackInfo> track = new TrackInfo;
        track->mTrackIndex = i;
        track->mTrackSelected = trackType == kTrackAudio ? !hasAudio : !hasVideo;
        track->mTrackType = trackType;
        track->mTrackSource = source;
        meta->remove(kKeyVendorDmcE);
        track->mTrackMeta = meta;
        mSources.push_back(track);

        if (trackType == kTrackAudio) {
            hasAudio = true;
        } else {
            hasVideo = true;
            int32_t frameRate;
            if (meta->findInt32(kKeyFrameRate, &frameRate)) {
                mVideoFrameRate = frameRate;
            }
            int64_t syncIntervalUs;
            if (meta->findInt64(kKeyAvgSyncInterval, &syncIntervalUs)) {
                mAvgSyncIntervalUs = syncIntervalUs;
            }
        }
    }

    // The region metadata is read only for a file that has something to play.
    if (hasAudio || hasVideo) {
        parseKVFData(mForceNormalSpeed);
    } else {
        ALOGW("createMpeg4Extractor: no audio or video track, the region metadata is not read");
        if (mMetadataFd >= 0) {
            close(mMetadataFd);
            mMetadataFd = -1;
        }
    }

    if (mFileMeta != nullptr) {
        int32_t value;
        if (mFileMeta->findInt32(kKeyOrvaneRecording, &value)) {
            mOrvaneRecording = value == 1;
        }
        if (mFileMeta->findInt32(kKeyAudioRecordType, &value)) {
            mAudioRecordType = value;
            if (mFileMeta->findInt32(kKeyRecordingMode, &value)) {
                mRecordingMode = value;
            }
        }
    }
    return hasAudio || hasVideo ? OK : UNKNOWN_ERROR;
}

void Ravlo::parseKVFData(bool forceNormalSpeed) {
    if (mMetadataFd < 0) {
        ALOGE("Invalid file description : %d", mMetadataFd);
        return;
    }
    // This descriptor shares its offset with the data source's: it is put back when done.
    const int fd = mMetadataFd;
    const off64_t offset = lseek64(fd, 0, SEEK_CUR);
    lseek64(fd, 0, SEEK_SET);
    FILE* stream = fdopen(fd, "r");
    if (stream == nullptr) {
        ALOGE("Unable to open FilePointer from fd");
        close(fd);
        mMetadataFd = -1;
        return;
    }
    mMetadataFd = -1;

    // The unit goes before the handle, the handle before the stream (whose close closes the descriptor),
    // also when an allocation fails on the way.
    struct Metadata {
        FILE* stream;
        off64_t offset;
        void* handle = nullptr;
        void* unit = nullptr;
        ~Metadata() {
            if (unit != nullptr) {
                destroyKVFDATA_UNIT(unit);
            }
            lseek64(fileno(stream), offset, SEEK_SET);
            if (handle != nullptr) {
                destroyKVFDATA(handle);
            }
            fclose(stream);
        }
    } metadata{stream, offset};

    metadata.handle = checkKVFInFP(stream);
    if (metadata.handle == nullptr) {
        setRegionDataOnSources(kDefaultRegionText, 1);
        return;
    }
    if ((metadata.unit = extractKVFDataFromFilebyName(metadata.handle, "Super_SlowMotion_Data", 21)) != nullptr) {
        const char* text = kvfRegionText(metadata.unit);
        if (forceNormalSpeed) {
            setRegionDataOnSources(kDefaultRegionText, 0);
        } else {
            setRegionDataOnSources(text, 3);
        }
        mKVFMode = forceNormalSpeed ? 0 : 3;
        mRegionInfo = new ARegionInfo(text, forceNormalSpeed);
        mRegionInfo->parseSuperSlowKVFRegion();
        notifySuperSlowRegions();
    } else if ((metadata.unit = extractKVFDataFromFilebyName(metadata.handle, "SlowMotion_Data", 15)) != nullptr) {
        const char* text = kvfRegionText(metadata.unit);
        setRegionDataOnSources(text, 1);
        mKVFMode = 1;
        mRegionInfo = new ARegionInfo(text, false);
        mRegionInfo->parseSlowFastKVFRegion();
    } else {
        setRegionDataOnSources(kDefaultRegionText, 1);
    }
}

void Ravlo::setRegionDataOnSources(const char* regionText, int32_t mode) {
    for (const sp<TrackInfo>& track : mSources) {
        track->mTrackSource->setRegionData(regionText, mode);
    }
}

void Ravlo::notifySuperSlowRegions() {
    Parcel parcel;
    const int32_t count = mRegionInfo->size();
    parcel.writeInt32(count);
    for (int32_t i = 0; i < count; ++i) {
        int32_t kind = 2;
        if (mRegionInfo->getRegionBest(i) == 1) {
            kind = 1;
        } else if (mRegionInfo->getRegionSpeed(i) == 32.0f) {
            kind = 0;
        }
        parcel.writeInt32(1);
        parcel.writeInt32(kind);
        parcel.writeInt32(static_cast<int32_t>(mRegionInfo->getRegionStartTimeUs(i) / 1000));
        parcel.writeInt32(static_cast<int32_t>(mRegionInfo->getRegionEndTimeUs(i) / 1000));
    }
    notifyListener(MEDIA_INFO, MEDIA_INFO_SUPER_SLOW_REGIONS, 0, &parcel);
}

status_t Ravlo::preparePlayback() {
    if (mSources.empty()) {
        ALOGE("preparePlayback mSources is zero");
        return UNKNOWN_ERROR;
    }
    setClock(new AClock);

    sp<Surface> surface;
    {
        Mutex::Autolock l(mSurfaceLock);
        surface = mEngineSurface;
    }
    status_t err = OK;
    bool hasVideo = false;
    if (surface != nullptr) {
        sp<AMessage> format;
        sp<TrackInfo> video = prepareTrack(kTrackVideo, &format, &err);
        if (err != OK) {
            return UNKNOWN_ERROR;
        }
        if (video != nullptr) {
            err = setupVideo(video->mTrackSource, format, surface);
            if (err != OK) {
                ALOGE("failed to setupVideo err(%d)", err);
                return UNKNOWN_ERROR;
            }
            hasVideo = true;
            int64_t durationUs;
            if (video->mTrackMeta->findInt64(kKeyDuration, &durationUs)) {
                mDurationUs = durationUs;
            }
        }
    }

    sp<AMessage> format;
    sp<TrackInfo> audio = prepareTrack(kTrackAudio, &format, &err);
    if (err != OK) {
        return UNKNOWN_ERROR;
    }
    if (audio != nullptr && !mDisableAudio) {
        if (checkOffloadExceptions(hasVideo) &&
            canOffloadStream(audio->mTrackMeta, hasVideo, false /* isStreaming */, AUDIO_STREAM_MUSIC)) {
            err = setupOffloadAudio(audio->mTrackSource, format);
        } else {
            err = setupAudio(audio->mTrackSource, format);
        }
        int64_t durationUs;
        if (audio->mTrackMeta->findInt64(kKeyDuration, &durationUs)) {
            mDurationUs = durationUs;
        }
        if (err != OK) {
            ALOGE("failed to setupAudio err(%d)", err);
            return UNKNOWN_ERROR;
        }
    } else {
        // Video drives the clock.
        const sp<RendererInfo>& video =
                mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
        if (video != nullptr) {
            video->mRenderer->setVideoAsAnchor(true);
        }
    }

    // Nothing would ever report its initialisation.
    if (mPrimaryVideoRendererInfo == nullptr && mSecondaryVideoRendererInfo == nullptr &&
        mAudioRendererInfo == nullptr) {
        ALOGE("preparePlayback no track to play (%s surface, audio %s)", surface != nullptr ? "with" : "without",
              mDisableAudio ? "disabled" : "enabled");
        return UNKNOWN_ERROR;
    }

    notifyWrapperDuration(mDurationUs);
    mMediaMonitor = new MediaMonitor;
    if (mMediaMonitor == nullptr) {
        ALOGE("failed to create MediaMonitor");
    }
    return OK;
}

sp<Ravlo::TrackInfo> Ravlo::prepareTrack(int32_t trackType, sp<AMessage>* format, status_t* err) {
    *err = OK;
    for (const sp<TrackInfo>& track : mSources) {
        if (track->mTrackType != trackType || !track->mTrackSelected) {
            continue;
        }
        track->mTrackMeta = track->mTrackSource->getFormat();
        if (track->mTrackMeta == nullptr || convertMetaDataToMessage(track->mTrackMeta, format) != OK) {
            ALOGE("preparePlayback track index : %zu, failed to convertMetaDataToMesage", track->mTrackIndex);
            *err = UNKNOWN_ERROR;
            return nullptr;
        }
        return track;
    }
    return nullptr;
}

}  // namespace android
