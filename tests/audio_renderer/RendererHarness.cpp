// Runs a renderer on its own looper and collects its notifications on a second one, while the test
// thread waits for them or polls a condition. Construction prepares the device, sink, clock and
// listener; install then adds the renderer, and playedFrames ends playback by closing the sink
// before it reads the capture. Teardown goes the other way, renderer first.
#define LOG_TAG "RendererHarness"

#include "audio_renderer/RendererHarness.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include <audio/AudioSystem.h>

namespace android {

// A notification that came before the call counts too, and each one satisfies a single wait, so
// two waits for the same "what" need two arrivals. The list is scanned before the time is checked,
// so a zero timeout still finds what is already there.
bool EngineListener::waitFor(int32_t what, int64_t timeoutUs, Note* note) {
    Mutex::Autolock autoLock(mLock);
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    for (;;) {
        for (size_t i = 0; i < mNotes.size(); ++i) {
            if (!mTaken[i] && mNotes[i].what == what) {
                mTaken[i] = true;
                if (note != nullptr) *note = mNotes[i];
                return true;
            }
        }
        const int64_t leftUs = deadlineUs - ALooper::GetNowUs();
        if (leftUs <= 0) return false;
        // The wait takes nanoseconds. Any notification wakes it, so the loop scans again and waits
        // only for the time left.
        mCondition.waitRelative(mLock, leftUs * 1000);
    }
}

// Counts notifications already taken by waitFor as well.
size_t EngineListener::count(int32_t what) {
    Mutex::Autolock autoLock(mLock);
    size_t n = 0;
    for (const Note& note : mNotes) n += note.what == what;
    return n;
}

std::vector<EngineListener::Note> EngineListener::notes() {
    Mutex::Autolock autoLock(mLock);
    return mNotes;
}

void EngineListener::onMessageReceived(const sp<AMessage>& msg) {
    Note note;
    note.what = -1;
    msg->findInt32("what", &note.what);
    // Stamped before the lock is taken, so a test thread holding it can't delay the recorded time.
    note.atUs = ALooper::GetNowUs();
    note.msg = msg;
    Mutex::Autolock autoLock(mLock);
    mNotes.push_back(note);
    // mTaken runs parallel to mNotes; both must grow under the same lock.
    mTaken.push_back(false);
    mCondition.broadcast();
}

RendererHarness::RendererHarness() {
    AudioDevice::reset();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "harness";
    for (char& c : name) {
        // Parameterised tests have slashes in their names, which would be read as directories in
        // the path.
        if (c == '/') c = '_';
    }
    capturePath = ::testing::TempDir() + "ravlo-" + std::to_string(getpid()) + "-" + name + ".wav";
    unlink(capturePath.c_str());
    // Has to follow the reset above and precede playback, since it applies to the next track.
    AudioDevice::setCapturePath(capturePath);

    const audio_session_t session =
            static_cast<audio_session_t>(AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION));
    sink = new AudioOutput(session, 1000, getpid(), nullptr);
    clock = new AClock;

    listener = new EngineListener;
    mListenerLooper = new ALooper;
    mListenerLooper->setName("EngineListener");
    mListenerLooper->start();
    mListenerLooper->registerHandler(listener);
}

RendererHarness::~RendererHarness() {
    // The renderer goes while the sink and the listener it uses are still alive.
    releaseRenderer();
    sink->close();
    mListenerLooper->stop();
    unlink(capturePath.c_str());
    AudioDevice::reset();
}

sp<AMessage> RendererHarness::PcmFormat(int32_t sampleRate, int32_t channels, int64_t durationUs) {
    sp<AMessage> format = new AMessage;
    format->setString("mime", "audio/raw");
    format->setInt32("sample-rate", sampleRate);
    format->setInt32("channel-count", channels);
    if (durationUs >= 0) format->setInt64("durationUs", durationUs);
    return format;
}

status_t RendererHarness::install(const Factory& factory, const sp<AMessage>& format) {
    sp<AMessage> notify = new AMessage(EngineListener::kWhatAudioNotify, listener);
    notify->setInt32("r-id", 0);
    renderer = factory(notify, format);
    if (renderer == nullptr) return UNKNOWN_ERROR;
    looper = new ALooper;
    looper->setName("AudioRenderer");
    looper->start(false, false, -16);
    // Registered before init, so messages posted to the renderer from then on have a looper to run
    // on.
    looper->registerHandler(renderer);
    return renderer->init(false);
}

// Can be called twice or without an install. The looper stops first, so no handler is running when
// the reference is dropped.
void RendererHarness::releaseRenderer() {
    if (looper != nullptr) {
        looper->stop();
        looper.clear();
    }
    renderer.clear();
}

std::vector<uint32_t> RendererHarness::playedFrames() {
    if (track() != nullptr) {
        uint32_t position = 0;
        track()->getPosition(&position);  // the device takes what is due by now
    }
    // Nothing can be played through this sink afterwards, so call this once playback is over.
    sink->close();  // the track's end closes the capture
    std::vector<uint32_t> frames;
    FILE* f = fopen(capturePath.c_str(), "rb");
    if (f == nullptr) return frames;
    uint8_t header[44];
    // Skips the WAV header; a capture too short to hold one gives no frames.
    if (fread(header, 1, sizeof(header), f) == sizeof(header)) {
        uint32_t v;
        while (fread(&v, 1, 4, f) == 4) frames.push_back(v);
    }
    fclose(f);
    return frames;
}

int64_t RendererHarness::clockUs() const {
    int64_t t = -1;
    if (clock == nullptr || clock->getMediaTime(ALooper::GetNowUs(), &t, false) != OK) return -1;
    return t;
}

// The condition is tested at least once, even with a zero timeout, and runs on the calling thread.
bool RendererHarness::waitUntil(const std::function<bool()>& cond, int64_t timeoutUs) {
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    while (!cond()) {
        if (ALooper::GetNowUs() >= deadlineUs) return false;
        usleep(2000);
    }
    return true;
}

}  // namespace android
