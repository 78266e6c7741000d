// Ravlo: building and taking down the pipelines (reader, generator and renderer on its own looper).
// Helpers: setupVideo, setupAudio, setupOffloadAudio, checkOffloadExceptions, newRendererInfo,
// newRendererNotify, startRenderer, storeRendererInfo; clearRenderer, clearVideo, clearAudio;
// videoRenderers, findVideoRecord, mainVideoRecord.
// Fields: mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo, mAudioRendererInfo,
// mVideoRendererIdCounter, mAudioRendererIdCounter, mVolumeFader (taken down with the audio).

#define LOG_TAG "Ravlo"

#include "ravlo/Ravlo.h"

#include <unistd.h>

#include <cstdlib>

#include <foundation/ALooper.h>
#include <log/log.h>

#include <gui/Surface.h>
#include <media/IMediaSource.h>
#include <media/MetaData.h>
#include <utils/Properties.h>

#include "inputreader/AudioInputReader.h"
#include "inputreader/VideoInputReader.h"
#include "outputgenerator/OutputGenerator.h"
#include "outputgenerator/OutputGeneratorFactory.h"
#include "services/AClock.h"
#include "services/AVolumeFader.h"
#include "services/AudioOutput.h"
#include "renderer/Renderer.h"
#include "renderer/RendererFactory.h"
#include "renderer/VideoRenderer.h"

namespace android {

// Takes the address of the holder so that it ends up null, whether that is one of the info fields
// or the local copy in storeRendererInfo. A holder that is already null is left alone, so repeated
// teardown does nothing. A record whose start failed halfway is handled too, since looper and
// renderer are checked separately.
void Ravlo::clearRenderer(sp<RendererInfo>* info) {
    if (*info == nullptr) {
        return;
    }
    RendererInfo* record = info->get();
    if (record->mRendererLooper != nullptr) {
        // Unregistering needs the renderer's id, so it comes before the reference is dropped. It
        // also comes before stop(), so the handler is off the looper by the time the looper goes
        // down.
        if (record->mRenderer != nullptr) {
            record->mRendererLooper->unregisterHandler(record->mRenderer->id());
        }
        record->mRendererLooper->stop();
        record->mRendererLooper.clear();
    }
    record->mRenderer.clear();
    info->clear();
}

void Ravlo::clearVideo() {
    clearRenderer(&mPrimaryVideoRendererInfo);
    clearRenderer(&mSecondaryVideoRendererInfo);
}

void Ravlo::clearAudio() {
    // Read before clearRenderer, which nulls the field. Without this copy the sink below would not
    // be closed.
    const bool hadAudio = mAudioRendererInfo != nullptr;
    clearRenderer(&mAudioRendererInfo);
    mAudioSilent = false;
    mVideoAnchorsForAudio = false;
    mVolumeFader.clear();
    // The renderer's looper has stopped: what it left queued in the sink must not play on (an effect
    // plays without sound; a rebuilt path opens the sink afresh).
    if (hadAudio && mEngineAudioSink != nullptr) {
        mEngineAudioSink->close();
    }
    // Without audio the video drives the clock.
    const sp<RendererInfo>& video =
            mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
    // When neither video record exists there is nothing to hand the clock to, and this step is
    // skipped.
    if (video != nullptr && video->mRenderer != nullptr) {
        video->mRenderer->setVideoAsAnchor(true);
    }
    onAudioGoneDuringSeek();
}

// Builds reader, generator and renderer in that order, because each takes the one before it. The
// message in format is modified here, so the caller sees the added keys afterwards.
status_t Ravlo::setupVideo(const sp<IMediaSource>& source, const sp<AMessage>& format, sp<Surface> surface) {
    sp<InputReader> reader = new VideoInputReader(source);
    if (mOrvaneRecording) {
        format->setInt32("orvane-recording", 1);
    }
    // With an empty mHDRIndicator neither key is written and a waiting mHDROffRequest stays as it
    // is.
    if (!mHDRIndicator.empty()) {
        format->setString("HDR-ENABLE", mHDRIndicator);
        // The value -1 means no request. A request of 0 writes HDR-OFF as 1, and another value
        // such as 1 writes it as 0.
        if (mHDROffRequest != -1) {
            // The request is spent.
            format->setInt32("HDR-OFF", mHDROffRequest == 0 ? 1 : 0);
            mHDROffRequest = -1;
        }
    }
    sp<OutputGenerator> generator =
            OutputGeneratorFactory::Create(reader, format, OutputGeneratorFactory::kMediaCodecVideo, surface, nullptr);
    // Nothing has been stored or started yet, so returning here leaves the primary record
    // untouched and uses up no renderer id.
    if (generator == nullptr) {
        ALOGE("setupVideo failed to create OutputGenerator");
        return UNKNOWN_ERROR;
    }
    // The record has to exist before the renderer, because newRendererNotify copies its id into
    // the message that the renderer is given.
    sp<RendererInfo> info = newRendererInfo(RendererInfo::kVideo);
    sp<Renderer> renderer = new VideoRenderer(generator, mEngineClock, newRendererNotify(info), format, surface,
                                              static_cast<uint64_t>(mRecordingMode));
    // The last argument becomes the softwareCodec flag of init(). It is true only when audio is
    // disabled and mHovering is 1.
    status_t err = startRenderer(info, renderer, "VideoRenderer", -16, mDisableAudio && mHovering == 1);
    // With audio disabled no audio renderer will take the clock, so the video is made the anchor
    // from the start.
    if (mDisableAudio) {
        renderer->setVideoAsAnchor(true);
    }
    return storeRendererInfo(info, err, &mPrimaryVideoRendererInfo);
}

// Expects mAudioRendererInfo to be empty. Storing over an existing record would drop it without
// clearRenderer stopping its looper, which is why the rebuild code calls clearAudio first.
status_t Ravlo::setupAudio(const sp<IMediaSource>& source, const sp<AMessage>& format) {
    sp<InputReader> reader = new AudioInputReader(source);
    sp<OutputGenerator> generator = OutputGeneratorFactory::Create(reader, format, OutputGeneratorFactory::kMediaCodecAudio,
                                                                   nullptr, mRegionInfo);
    if (generator == nullptr) {
        ALOGE("setupAudio failed to create OutputGenerator");
        return UNKNOWN_ERROR;
    }
    sp<RendererInfo> info = newRendererInfo(RendererInfo::kAudio);
    sp<Renderer> renderer = RendererFactory::Create(generator, mEngineClock, newRendererNotify(info), format,
                                                    RendererFactory::kAudio, static_cast<uint64_t>(mAudioRecordType),
                                                    static_cast<uint64_t>(mRecordingMode), mEngineAudioSink, nullptr);
    // The new record has no looper or renderer at this point, so letting it go out of scope is
    // enough. Its id stays used.
    if (renderer == nullptr) {
        ALOGE("setupAudio failed to create Renderer");
        return UNKNOWN_ERROR;
    }
    return storeRendererInfo(info, startRenderer(info, renderer, "AudioRenderer", -16, false), &mAudioRendererInfo);
}

// Shares mAudioRendererInfo with setupAudio, so the same teardown serves both, and mKind is what
// tells the two apart. The generator is the pass-through kind instead of a MediaCodec one, and it
// gets no region info.
status_t Ravlo::setupOffloadAudio(const sp<IMediaSource>& source, const sp<AMessage>& format) {
    sp<InputReader> reader = new AudioInputReader(source);
    sp<OutputGenerator> generator =
            OutputGeneratorFactory::Create(reader, format, OutputGeneratorFactory::kPassThrough, nullptr, nullptr);
    if (generator == nullptr) {
        ALOGE("setupOffloadAudio failed to create OutputGenerator");
        return UNKNOWN_ERROR;
    }
    sp<RendererInfo> info = newRendererInfo(RendererInfo::kOffloadAudio);
    sp<Renderer> renderer = RendererFactory::Create(generator, mEngineClock, newRendererNotify(info), format,
                                                    RendererFactory::kOffloadAudio, 0, 0, mEngineAudioSink, nullptr);
    if (renderer == nullptr) {
        ALOGE("setupOffloadAudio failed to create Renderer");
        return UNKNOWN_ERROR;
    }
    // The offload renderer's looper runs at the default priority.
    return storeRendererInfo(info, startRenderer(info, renderer, "AudioRenderer", 0, false), &mAudioRendererInfo);
}

// Video and audio count separately, so a video and an audio record can carry the same number. The
// message type chosen in newRendererNotify keeps them apart.
sp<Ravlo::RendererInfo> Ravlo::newRendererInfo(int32_t kind) {
    sp<RendererInfo> info = new RendererInfo;
    info->mKind = kind;
    // Ids are never reused: a late notification of a replaced renderer does not match its successor.
    info->mRendererId = kind == RendererInfo::kVideo ? mVideoRendererIdCounter++ : mAudioRendererIdCounter++;
    return info;
}

sp<AMessage> Ravlo::newRendererNotify(const sp<RendererInfo>& info) {
    sp<AMessage> notify = new AMessage(info->mKind == RendererInfo::kVideo ? kWhatVideoNotify : kWhatAudioNotify, this);
    notify->setInt32("r-id", info->mRendererId);
    return notify;
}

// Returns the result of init(), but the looper is already running by then. A failed start
// therefore still needs clearRenderer, which storeRendererInfo calls.
status_t Ravlo::startRenderer(const sp<RendererInfo>& info, const sp<Renderer>& renderer, const char* looperName,
                              int priority, bool softwareCodec) {
    info->mRenderer = renderer;
    info->mRendererState = RendererInfo::STATE_CREATED;
    info->mSeekCompleted = true;
    info->mEOS = false;
    info->mRangeEOS = false;
    info->mRendererLooper = new ALooper;
    info->mRendererLooper->setName(looperName);
    info->mRendererLooper->start(false /* runOnCallingThread */, false /* canCallJava */, priority);
    // A message reaches a handler only once it is registered with a looper, so this precedes
    // init().
    info->mRendererLooper->registerHandler(renderer);
    return renderer->init(softwareCodec);
}

// The record is passed by value so that clearRenderer can null the local copy on failure. The
// target field changes only on success and otherwise keeps what it held.
status_t Ravlo::storeRendererInfo(sp<RendererInfo> info, status_t initResult, sp<RendererInfo>* field) {
    if (initResult == OK) {
        *field = info;
    } else {
        ALOGE("%s renderer failed to initialise (%d)", info->mKind == RendererInfo::kVideo ? "video" : "audio",
              initResult);
        clearRenderer(&info);
    }
    return initResult;
}

// False rules the offload path out and true lets it through. The property is tested first, then
// the presence of video, then the recording's metadata.
bool Ravlo::checkOffloadExceptions(bool hasVideo) {
    char value[PROPERTY_VALUE_MAX];
    property_get("vekmm.ravlo.enableoffload", value, "0");
    // atoi reads text that is not a number as 0, so "1" passes while "true" counts as off.
    if (atoi(value) == 0) {
        return false;
    }
    ALOGI("vekmm.ravlo.enableoffload is true");
    if (!hasVideo) {
        return true;
    }
    int32_t recordType;
    // Video without file metadata or without a record type is not an exception. The short circuit
    // also keeps findInt32 from being called on a null mFileMeta.
    if (mFileMeta == nullptr || !mFileMeta->findInt32(kKeyAudioRecordType, &recordType)) {
        return true;
    }
    if (recordType == 4 || recordType == 5) {
        return false;
    }
    if (recordType != 0) {
        return true;
    }
    int32_t recordingMode;
    // Reached only for record type 0. Modes 1 and 2 give false, while another mode or a missing
    // one gives true. recordingMode is read only after findInt32 has filled it.
    return !(mFileMeta->findInt32(kKeyRecordingMode, &recordingMode) && (recordingMode == 1 || recordingMode == 2));
}

// Returns strong references in a new vector, primary first, so the renderers stay alive for the
// caller even if a record is cleared meanwhile. The vector is empty when there is no video.
Vector<sp<Renderer>> Ravlo::videoRenderers() const {
    Vector<sp<Renderer>> renderers;
    for (const sp<RendererInfo>& video : {mPrimaryVideoRendererInfo, mSecondaryVideoRendererInfo}) {
        if (video != nullptr && video->mRenderer != nullptr) {
            renderers.push_back(video->mRenderer);
        }
    }
    return renderers;
}

// Matches a notification's id to the record that is current now. A null result means the id
// belongs to neither record, and *name is then left unset, so the caller must check the result
// before using it.
sp<Ravlo::RendererInfo> Ravlo::findVideoRecord(int32_t rendererId, const char** name) const {
    if (mPrimaryVideoRendererInfo != nullptr && mPrimaryVideoRendererInfo->mRendererId == rendererId) {
        *name = "Primary";
        return mPrimaryVideoRendererInfo;
    }
    if (mSecondaryVideoRendererInfo != nullptr && mSecondaryVideoRendererInfo->mRendererId == rendererId) {
        *name = "Secondary";
        return mSecondaryVideoRendererInfo;
    }
    return nullptr;
}

// The primary record wins when both exist, and the result is null when neither does.
sp<Ravlo::RendererInfo> Ravlo::mainVideoRecord() const {
    return mPrimaryVideoRendererInfo != nullptr ? mPrimaryVideoRendererInfo : mSecondaryVideoRendererInfo;
}

}  // namespace android
