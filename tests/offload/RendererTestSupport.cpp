#include "RendererTestSupport.h"

#include <strings.h>
#include <unistd.h>

#include <audio/AudioSystem.h>
#include <media/FileSource.h>
#include <media/MediaBuffer.h>
#include <media/MediaExtractor.h>
#include <media/Utils.h>

#include "inputreader/AudioInputReader.h"
#include "outputgenerator/PassThroughOutputGenerator.h"
#include "renderer/RendererFactory.h"
#include "support/Fixtures.h"

namespace android {
namespace offloadtest {

// ---------------------------------------------------------------------------------------------------
// ScriptedGenerator

ScriptedGenerator::ScriptedGenerator() : OutputGenerator(nullptr) { mName = "Scripted"; }

// The item is itself a message addressed to this generator, so whoever takes it gives it back by
// posting it. For example, pushData(400, 23220, 1) is later recorded as size 400, time 23220. A
// negative time leaves "timeUs" out, and the record then shows -1.
void ScriptedGenerator::pushData(size_t size, int64_t timeUs, size_t unitIndex) {
    sp<ABuffer> buffer = new ABuffer(size);
    for (size_t j = 0; j < size; ++j) buffer->data()[j] = patternByte(unitIndex, j);
    if (timeUs >= 0) buffer->meta()->setInt64("timeUs", timeUs);
    sp<AMessage> item = new AMessage(kWhatBufferConsumed, this);
    item->setBuffer("buffer", buffer);
    item->setInt32("size", static_cast<int32_t>(size));
    Mutex::Autolock l(mOutputLock);
    mOutputBuffers.push_back(item);
}

// The end item has neither size nor buffer; if it is posted back, it is recorded as -1, -1 and
// "return -1".
void ScriptedGenerator::pushEos() {
    sp<AMessage> item = new AMessage(kWhatBufferConsumed, this);
    item->setInt32("eos", 1);
    Mutex::Autolock l(mOutputLock);
    mOutputBuffers.push_back(item);
}

void ScriptedGenerator::pushWithoutData() {
    sp<AMessage> item = new AMessage(kWhatBufferConsumed, this);
    item->setInt32("size", 0);
    Mutex::Autolock l(mOutputLock);
    mOutputBuffers.push_back(item);
}

size_t ScriptedGenerator::queued() {
    Mutex::Autolock l(mOutputLock);
    return mOutputBuffers.size();
}

std::vector<ScriptedGenerator::Returned> ScriptedGenerator::returned() const {
    Mutex::Autolock l(mLock);
    return mReturned;
}

// The count covers the generator's whole life, since neither a seek nor a reset clears mReturned.
// The wait releases mLock, so onMessageReceived can add to it meanwhile.
bool ScriptedGenerator::waitReturned(size_t n, int64_t timeoutUs) {
    Mutex::Autolock l(mLock);
    return waitUntil(mLock, mCond, timeoutUs, [&] { return mReturned.size() >= n; });
}

std::vector<std::string> ScriptedGenerator::events() const {
    Mutex::Autolock l(mLock);
    return mEvents;
}

int32_t ScriptedGenerator::starts() const {
    Mutex::Autolock l(mLock);
    return mStarts;
}

void ScriptedGenerator::onMessageReceived(const sp<AMessage>& msg) {
    if (msg->what() != kWhatBufferConsumed) {
        OutputGenerator::onMessageReceived(msg);
        return;
    }
    Returned r{-1, -1};
    msg->findInt32("size", &r.size);
    sp<ABuffer> buffer;
    if (msg->findBuffer("buffer", &buffer)) buffer->meta()->findInt64("timeUs", &r.timeUs);
    Mutex::Autolock l(mLock);
    mReturned.push_back(r);
    // Returns and seeks share one list, which keeps their relative order: a 400-byte item handled
    // after a seek shows as "return 400" behind the seek's entry.
    mEvents.push_back("return " + std::to_string(r.size));
    mCond.broadcast();
}

void ScriptedGenerator::onStart() {
    Mutex::Autolock l(mLock);
    ++mStarts;
}

void ScriptedGenerator::onSeek(int64_t seekTimeUs, ravlo_frame_type type) {
    {
        Mutex::Autolock l(mOutputLock);
        mOutputBuffers.clear();
        mOutputStatus = OK;
    }
    {
        Mutex::Autolock l(mLock);
        mEvents.push_back("seek " + std::to_string(seekTimeUs) + " " + std::to_string(type));
    }
    // Comes last and with both locks released, so whoever sees the completion finds the old items
    // gone and the event recorded. The requested time is reported as the actual one, with no
    // search for a unit.
    notifySeekCompleted(seekTimeUs);
}

// Unlike a seek, a reset adds no event and reports no completion.
void ScriptedGenerator::onReset() {
    Mutex::Autolock l(mOutputLock);
    mOutputBuffers.clear();
    mOutputStatus = OK;
}

// ---------------------------------------------------------------------------------------------------
// ManualTrack

status_t ManualTrack::start() {
    record("start");
    return OK;
}

void ManualTrack::stop() { record("stop"); }
void ManualTrack::pause() { record("pause"); }
void ManualTrack::flush() { record("flush"); }

// The overrides above log their name and do nothing else; none passes the call on to
// VirtualAudioTrack.
void ManualTrack::record(const char* call) {
    Mutex::Autolock l(mCallLock);
    mCalls.push_back(call);
}

std::vector<std::string> ManualTrack::calls() const {
    Mutex::Autolock l(mCallLock);
    return mCalls;
}

void ManualTrack::clearCalls() {
    Mutex::Autolock l(mCallLock);
    mCalls.clear();
}

// ---------------------------------------------------------------------------------------------------
// TrackRecorder

struct TrackRecorder::Capture {
    AudioTrack::callback_t cbf = nullptr;
    void* user = nullptr;
    Mutex lock;
    std::string bytes;

    static void Callback(int event, void* user, void* info) {
        Capture* capture = static_cast<Capture*>(user);
        // The client's callback runs first because it fills the buffer and sets its size to what
        // it really wrote. If 4096 bytes were asked for and 1000 supplied, 1000 are appended. The
        // capture's lock is not held during the call.
        capture->cbf(event, capture->user, info);
        if (event == AudioTrack::EVENT_MORE_DATA && info != nullptr) {
            const AudioTrack::Buffer* buffer = static_cast<const AudioTrack::Buffer*>(info);
            Mutex::Autolock l(capture->lock);
            capture->bytes.append(static_cast<const char*>(buffer->raw), buffer->size);
        }
    }
};

TrackRecorder::TrackRecorder(Kind kind) : mKind(kind) {
    AudioDevice::setTrackFactory([this](const AudioTrackConfig& config) -> sp<VirtualAudioTrack> {
        sp<VirtualAudioTrack> track;
        if (mKind == kManual) {
            track = new ManualTrack(config);
        } else {
            std::shared_ptr<Capture> capture = std::make_shared<Capture>();
            AudioTrackConfig wrapped = config;
            if (config.cbf != nullptr) {
                capture->cbf = config.cbf;
                capture->user = config.user;
                // The track gets the wrapper with a raw pointer to the capture. mCaptures keeps
                // that capture alive, so the recorder must outlive the track's callbacks.
                wrapped.cbf = &Capture::Callback;
                wrapped.user = capture.get();
            }
            track = new VirtualAudioTrack(wrapped);
            Mutex::Autolock l(mLock);
            // A track without a callback adds an empty capture too, which keeps the indexes of
            // mCaptures and mTracks in step.
            mCaptures.push_back(capture);
        }
        Mutex::Autolock l(mLock);
        mTracks.push_back(track);
        return track;
    });
}

// The factory holds a pointer to this recorder, so it has to be removed before the recorder goes
// away.
TrackRecorder::~TrackRecorder() { AudioDevice::setTrackFactory(nullptr); }

size_t TrackRecorder::tracksMade() const {
    Mutex::Autolock l(mLock);
    return mTracks.size();
}

sp<VirtualAudioTrack> TrackRecorder::track(size_t index) const {
    Mutex::Autolock l(mLock);
    return index < mTracks.size() ? mTracks[index] : nullptr;
}

sp<ManualTrack> TrackRecorder::manual(size_t index) const {
    Mutex::Autolock l(mLock);
    if (mKind != kManual || index >= mTracks.size()) return nullptr;
    // The cast is valid because a kManual recorder makes nothing but ManualTrack objects.
    return static_cast<ManualTrack*>(mTracks[index].get());
}

std::string TrackRecorder::captured(size_t index) const {
    std::shared_ptr<Capture> capture;
    {
        Mutex::Autolock l(mLock);
        if (mKind != kCapture || index >= mCaptures.size()) return std::string();
        // Copying the shared pointer lets mLock go before the capture's own lock is taken, so the
        // two are never nested here.
        capture = mCaptures[index];
    }
    Mutex::Autolock l(capture->lock);
    return capture->bytes;
}

// ---------------------------------------------------------------------------------------------------
// Pipeline

Pipeline::Pipeline(const sp<IMediaSource>& src, const sp<AMessage>& format, bool fast) : source(src) {
    // The mode belongs to AudioDevice, not to this pipeline, and the destructor does not restore
    // it.
    AudioDevice::setFastMode(fast);
    reader = new AudioInputReader(source);
    generator = new PassThroughOutputGenerator(reader, format);
    clock = new AClock;
    const audio_session_t session =
        static_cast<audio_session_t>(AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
    sink = new AudioOutput(session, getuid(), getpid(), nullptr);
    tap = new NotificationTap;
    looper = new ALooper;
    looper->setName("AudioRenderer");
    looper->start(false, false, 0);
    sp<Renderer> made = RendererFactory::Create(generator, clock, tap->engineNotify(), format,
                                                RendererFactory::kOffloadAudio, 0, 0, sink, nullptr);
    EXPECT_NE(nullptr, made.get());
    renderer = static_cast<OffloadAudioRenderer*>(made.get());
    // Registration precedes init because messages to a handler without a looper are not delivered.
    looper->registerHandler(renderer);
    EXPECT_EQ(OK, renderer->init(false));
}

Pipeline::~Pipeline() {
    // The renderer is detached from the looper first, then the references are dropped from the
    // renderer back to the reader. The sink it was created with is let go only after the looper
    // has stopped.
    looper->unregisterHandler(renderer->id());
    renderer.clear();
    generator.clear();
    reader.clear();
    looper->stop();
    sink.clear();
}

namespace {

sp<IMediaExtractor> openFixture(const char* name) {
    const std::string path = test::fixturePath(name + std::string(".mp4"));
    sp<DataSource> data = new FileSource(path.c_str());
    if (data->initCheck() != OK) return nullptr;
    return MediaExtractor::Create(data);
}

sp<IMediaSource> audioTrack(const sp<IMediaExtractor>& extractor, sp<MetaData>* meta) {
    // A null extractor skips the loop, so the result of openFixture can be passed in unchecked.
    // The first track whose type starts with "audio/", in either case, wins.
    for (size_t i = 0; extractor != nullptr && i < extractor->countTracks(); ++i) {
        const char* mime;
        sp<MetaData> m = extractor->getTrackMetaData(i);
        if (m->findCString(kKeyMIMEType, &mime) && strncasecmp(mime, "audio/", 6) == 0) {
            if (meta != nullptr) *meta = m;
            return extractor->getTrack(i);
        }
    }
    return nullptr;
}

}  // namespace

sp<IMediaSource> openFixtureAudio(const char* name, sp<AMessage>* format) {
    sp<MetaData> meta;
    sp<IMediaSource> source = audioTrack(openFixture(name), &meta);
    // meta is still null when no track was found, so the source has to be tested before the
    // conversion. The source is returned without being started.
    if (source == nullptr || convertMetaDataToMessage(meta, format) != OK) return nullptr;
    return source;
}

// Opens the file anew, so reading it here does not move a source obtained from openFixtureAudio. A
// fixture that cannot be opened gives an empty string.
std::string fixtureAudioBytes(const char* name) {
    sp<IMediaSource> source = audioTrack(openFixture(name), nullptr);
    std::string bytes;
    if (source == nullptr) return bytes;
    source->start();
    MediaBuffer* buffer;
    // Whatever status other than OK comes first ends the loop. Only the valid range of each buffer
    // is copied, and each buffer is released before the next read.
    while (source->read(&buffer) == OK) {
        bytes.append(static_cast<const char*>(buffer->data()) + buffer->range_offset(), buffer->range_length());
        buffer->release();
    }
    source->stop();
    return bytes;
}

}  // namespace offloadtest
}  // namespace android
