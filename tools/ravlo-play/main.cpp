// ravlo-play: plays a recording through RavloWrapper onto the host's virtual display and audio device.
//
//   ravlo-play [options] [FILE]
//
// Prints every listener event as it arrives and a one-line progress; can write the shown frames to a
// Y4M file and the played sound to a WAV file. Without FILE it plays the bundled sample. Errors: one
// line on standard error and a non-zero exit (1 the recording or its playback, 2 the command line).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <audio/AudioDevice.h>
#include <audio/AudioPlaybackRate.h>
#include <binder/Parcel.h>
#include <foundation/ALooper.h>
#include <gui/DisplayConsumer.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <utils/Properties.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "interface/RavloTypes.h"
#include "interface/RavloWrapper.h"
#include "interface/RavloWrapperListener.h"

using namespace android;

extern const unsigned char kRavloPlaySample[];
extern const size_t kRavloPlaySampleSize;

namespace {

const char* const kUsage =
        "usage: ravlo-play [options] [FILE]\n"
        "Plays an MP4 recording (H.264 + AAC) on the virtual display and audio device; without FILE,\n"
        "the bundled sample.\n"
        "  --no-audio          play without the audio track\n"
        "  --speed X           playback speed, 0.01 to 20 (default 1)\n"
        "  --out-video FILE    write the shown frames to FILE (Y4M)\n"
        "  --out-audio FILE    write the played sound to FILE (WAV, 16-bit PCM)\n"
        "  --offload           allow audio offload (the virtual device then takes compressed audio)\n"
        "  --fast              the display and audio device take data as fast as it comes\n"
        "  -h, --help          this text\n";

struct Options {
    std::string file;  // "" for the sample
    bool noAudio = false;
    float speed = 1.0f;
    std::string outVideo;
    std::string outAudio;
    bool offload = false;
    bool fast = false;
};

[[noreturn]] void usageError(const std::string& message) {
    fprintf(stderr, "ravlo-play: %s\n%s", message.c_str(), kUsage);
    exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options o;
    bool haveFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usageError(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            fputs(kUsage, stdout);
            exit(0);
        } else if (a == "--no-audio") {
            o.noAudio = true;
        } else if (a == "--speed") {
            const std::string v = value();
            char* end = nullptr;
            o.speed = strtof(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !std::isfinite(o.speed) || o.speed < 0.01f || o.speed > 20.0f) {
                usageError("--speed takes a number from 0.01 to 20, not \"" + v + "\"");
            }
        } else if (a == "--out-video") {
            o.outVideo = value();
        } else if (a == "--out-audio") {
            o.outAudio = value();
        } else if (a == "--offload") {
            o.offload = true;
        } else if (a == "--fast") {
            o.fast = true;
        } else if (a.size() > 1 && a[0] == '-') {
            usageError("unknown option " + a);
        } else if (haveFile) {
            usageError("one recording at a time");
        } else {
            o.file = a;
            haveFile = true;
        }
    }
    return o;
}

double nowSecs() {
    static const int64_t start = ALooper::GetNowUs();
    return (ALooper::GetNowUs() - start) / 1E6;
}

// Standard output is shared by the event lines and the progress line.
std::mutex gOutputLock;
bool gProgressShown = false;
const bool gTty = isatty(STDOUT_FILENO) != 0;

void printLine(const std::string& line) {
    std::lock_guard<std::mutex> l(gOutputLock);
    if (gProgressShown) {
        fputs("\r\033[K", stdout);
        gProgressShown = false;
    }
    fprintf(stdout, "%s\n", line.c_str());
    fflush(stdout);
}

void printProgress(const std::string& line) {
    std::lock_guard<std::mutex> l(gOutputLock);
    if (gTty) {
        fprintf(stdout, "\r\033[K%s", line.c_str());
        gProgressShown = true;
    } else {
        fprintf(stdout, "%s\n", line.c_str());
    }
    fflush(stdout);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// The track-information Parcel of MEDIA_PREPARED, as text.
std::string describeTracks(const Parcel& p) {
    p.setDataPosition(0);
    int32_t count;
    if (p.readInt32(&count) != OK || count < 0) {
        return "no track list";
    }
    std::string out;
    for (int32_t i = 0; i < count && p.dataAvail() > 0; ++i) {
        int32_t fields = p.readInt32(), type = p.readInt32();
        (void)fields;
        const std::string mime = String8(p.readString16()).c_str();
        if (!out.empty()) {
            out += "; ";
        }
        if (type == 1) {
            const int32_t w = p.readInt32(), h = p.readInt32(), fps = p.readInt32();
            out += format("%s %dx%d %d fps", mime.c_str(), w, h, fps);
        } else if (type == 2) {
            const int32_t rate = p.readInt32(), channels = p.readInt32();
            out += format("%s %d Hz %d ch", mime.c_str(), rate, channels);
        } else {
            out += mime;
        }
    }
    return format("%d track%s: %s", count, count == 1 ? "" : "s", out.c_str());
}

// The super-slow region Parcel of MEDIA_INFO 10974, as text.
std::string describeRegions(const Parcel& p) {
    p.setDataPosition(0);
    const int32_t count = p.readInt32();
    std::string out = format("%d super-slow region%s", count, count == 1 ? "" : "s");
    for (int32_t i = 0; i < count && p.dataAvail() >= 16; ++i) {
        p.readInt32();
        const int32_t kind = p.readInt32(), startMs = p.readInt32(), endMs = p.readInt32();
        out += format("%s %d-%d ms (%s)", i == 0 ? ":" : ",", startMs, endMs,
                      kind == 1 ? "best" : kind == 0 ? "super slow" : "slow");
    }
    return out;
}

std::string describe(int msg, int ext1, int ext2, const Parcel* obj) {
    switch (msg) {
        case MEDIA_PREPARED:
            return format("MEDIA_PREPARED (1, %d, %d) %s", ext1, ext2,
                          obj != nullptr ? describeTracks(*obj).c_str() : "");
        case MEDIA_PLAYBACK_COMPLETE:
            return format("MEDIA_PLAYBACK_COMPLETE (2, %d, %d) direction %s", ext1, ext2,
                          ext1 == RAVLO_PLAYBACK_DIRECTION_BACKWARD ? "backward" : "forward");
        case MEDIA_SEEK_COMPLETE:
            return format("MEDIA_SEEK_COMPLETE (4, %d, %d)", ext1, ext2);
        case MEDIA_SET_VIDEO_SIZE:
            return format("MEDIA_SET_VIDEO_SIZE (5, %d, %d) %dx%d", ext1, ext2, ext1, ext2);
        case MEDIA_ERROR:
            return format("MEDIA_ERROR (100, %d, %d)", ext1, ext2);
        case MEDIA_INFO:
            if (ext1 == MEDIA_INFO_RENDERING_START) {
                return format("MEDIA_INFO (200, %d, %d) rendering start", ext1, ext2);
            }
            if (ext1 == MEDIA_INFO_SUPER_SLOW_REGIONS && obj != nullptr) {
                return format("MEDIA_INFO (200, %d, %d) %s", ext1, ext2, describeRegions(*obj).c_str());
            }
            if (ext1 == MEDIA_INFO_BGM_READY) {
                return format("MEDIA_INFO (200, %d, %d) background music ready", ext1, ext2);
            }
            return format("MEDIA_INFO (200, %d, %d)", ext1, ext2);
        default:
            return format("event (%d, %d, %d)", msg, ext1, ext2);
    }
}

std::atomic<bool> gInterrupted{false};

void onSignal(int) { gInterrupted = true; }

class Listener : public RavloWrapperListener {
public:
    void notify(int msg, int ext1, int ext2, const Parcel* obj) override {
        printLine(format("[%7.3f s] ", nowSecs()) + describe(msg, ext1, ext2, obj));
        std::lock_guard<std::mutex> l(mLock);
        if (msg == MEDIA_PREPARED) {
            mPrepared = true;
        } else if (msg == MEDIA_PLAYBACK_COMPLETE) {
            mComplete = true;
        } else if (msg == MEDIA_ERROR && mError == 0) {
            mError = ext2 != 0 ? ext2 : UNKNOWN_ERROR;
        }
        mCond.notify_all();
    }

    // Waits until pred holds or timeoutMs passed (an interruption ends the wait too); pred reads the
    // fields below under the lock.
    template <typename Pred>
    bool waitFor(Pred pred, int timeoutMs) {
        std::unique_lock<std::mutex> l(mLock);
        for (int waited = 0; waited < timeoutMs && !gInterrupted; waited += 100) {
            if (mCond.wait_for(l, std::chrono::milliseconds(std::min(100, timeoutMs - waited)),
                               [&] { return pred(*this); })) {
                return true;
            }
        }
        return pred(*this);
    }

    bool mPrepared = false;
    bool mComplete = false;
    int mError = 0;

private:
    std::mutex mLock;
    std::condition_variable mCond;
};

[[noreturn]] void fail(const std::string& name, const std::string& message) {
    std::lock_guard<std::mutex> l(gOutputLock);
    if (gProgressShown) {
        fputs("\n", stdout);
        fflush(stdout);
    }
    fprintf(stderr, "ravlo-play: %s: %s\n", name.c_str(), message.c_str());
    exit(1);
}

// The recording's descriptor: the file, or the sample in memory.
int openRecording(const Options& o, const std::string& name, int64_t* length) {
    if (o.file.empty()) {
        const int fd = memfd_create("ravlo-play-sample", MFD_CLOEXEC);
        if (fd < 0 || write(fd, kRavloPlaySample, kRavloPlaySampleSize) != static_cast<ssize_t>(kRavloPlaySampleSize)) {
            fail(name, std::string("cannot hold the sample: ") + strerror(errno));
        }
        *length = static_cast<int64_t>(kRavloPlaySampleSize);
        return fd;
    }
    const int fd = open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(name, std::string("cannot open: ") + strerror(errno));
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(name, "not a regular file");
    }
    *length = st.st_size;
    return fd;
}

std::string secs(int msec) { return format("%.2f s", msec / 1000.0); }

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    const std::string name = o.file.empty() ? "sample" : o.file;
    // The library's own log lines only when the environment asks for them (RAVLO_LOG_LEVEL): a failure
    // is one line of ours. Fatal checks still print.
    if (getenv("RAVLO_LOG_LEVEL") == nullptr) {
        setMinLogPriority(ANDROID_LOG_FATAL);
    }

    int64_t length = 0;
    const int fd = openRecording(o, name, &length);

    // The host's virtual devices, before the player opens them.
    AudioDevice::setFastMode(o.fast);
    AudioDevice::setCapturePath(o.outAudio);
    if (o.offload) {
        property_set("vekmm.ravlo.enableoffload", "1");
        AudioDevice::setOffloadSupported(true);
    }
    DisplayConsumer::Options displayOptions;
    displayOptions.y4mPath = o.outVideo;
    sp<IGraphicBufferProducer> producer;
    sp<DisplayConsumer> display = DisplayConsumer::create(displayOptions, &producer);

    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    sp<Listener> listener = new Listener;
    sp<RavloWrapper> player = new RavloWrapper;
    player->setListener(listener);
    player->setVideoSurfaceTexture(producer, 0);
    if (o.noAudio) {
        Parcel exclude;
        exclude.writeInt32(1);
        player->setParameter(EXCLUDE_AUDIO_TRACK, exclude);
    }

    printLine(format("playing %s%s%s%s", name.c_str(), o.noAudio ? ", no audio" : "", o.offload ? ", offload allowed" : "",
                     o.fast ? ", fast" : ""));
    player->init(fd, 0, length);
    int exitCode = 0;
    std::string failure;
    if (!listener->waitFor([](const Listener& l) { return l.mPrepared || l.mError != 0; }, 20000)) {
        if (!gInterrupted) {
            failure = "preparation timed out";
        }
    } else if (listener->mError != 0) {
        failure = format("not a playable recording (error %d)", listener->mError);
    }

    if (failure.empty() && !gInterrupted && o.speed != 1.0f) {
        AudioPlaybackRate rate;
        rate.mSpeed = o.speed;
        const status_t err = player->setPlaybackSettings(rate);
        if (err != OK) {
            failure = format("speed %g refused (error %d)", o.speed, err);
        }
    }

    int durationMs = 0;
    if (failure.empty() && !gInterrupted) {
        player->getDuration(&durationMs);
        player->start();
        // Playback ends at MEDIA_PLAYBACK_COMPLETE; a position that stands still for long is a stall.
        int lastPositionMs = -1;
        auto lastMove = std::chrono::steady_clock::now();
        while (!listener->waitFor([](const Listener& l) { return l.mComplete || l.mError != 0; },
                                  gTty ? 100 : 1000)) {
            if (gInterrupted) {
                break;
            }
            int positionMs = 0;
            player->getCurrentPosition(&positionMs);
            printProgress("position " + secs(positionMs) + " / " + secs(durationMs));
            if (positionMs != lastPositionMs) {
                lastPositionMs = positionMs;
                lastMove = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastMove > std::chrono::seconds(10)) {
                failure = "playback stalled";
                break;
            }
        }
        if (failure.empty() && listener->mError != 0) {
            failure = format("playback failed (error %d)", listener->mError);
        }
    }

    player->reset();
    player.clear();
    display->stop();
    close(fd);

    if (gInterrupted) {
        printLine("interrupted");
        exitCode = 130;
    } else if (!failure.empty()) {
        fail(name, failure);
    }
    const DisplayCounters c = display->counters();
    printLine(format("frames shown: %llu%s", (unsigned long long)c.shown,
                     o.outVideo.empty() ? "" : format(", %llu written to %s", (unsigned long long)c.y4mFrames,
                                                       o.outVideo.c_str()).c_str()));
    if (!o.outAudio.empty()) {
        const AudioDeviceTotals t = AudioDevice::totals();
        printLine(format("sound: %llu frames played, written to %s%s", (unsigned long long)t.framesPlayed,
                         o.outAudio.c_str(), t.framesPlayed == 0 && t.bytesPlayed > 0 ? " (offloaded: not captured)" : ""));
    }
    return exitCode;
}
