// ravlo-play: plays a recording through RavloWrapper onto the host's virtual display and audio device.
//
//   ravlo-play [options] [FILE]
//
// Prints every listener event as it arrives and a one-line progress; can write the shown frames to a
// Y4M file and the played sound to a WAV file. Before playing it can seek and step frame by frame, or
// capture the frame at a position as a PNG picture; it can play in a loop. Without FILE it plays the
// bundled sample. Errors: one line on standard error and a non-zero exit (1 the recording or its
// playback, 2 the command line).
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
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
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <audio/AudioDevice.h>
#include <audio/AudioPlaybackRate.h>
#include <audio/CaptureFile.h>
#include <binder/Parcel.h>
#include <foundation/ALooper.h>
#include <gui/DisplayConsumer.h>
#include <gui/VideoFrame.h>
#include <log/log.h>
#include <log/log_capture.h>
#include <media/FileSource.h>
#include <media/MediaExtractor.h>
#include <media/MetaData.h>
#include <utils/Errors.h>
#include <utils/Properties.h>
#include <utils/String16.h>
#include <utils/String8.h>

#include "interface/RavloTypes.h"
#include "interface/RavloWrapper.h"
#include "interface/RavloWrapperListener.h"

#include "PngWriter.h"

using namespace android;

// Runs one playback from the command line to the exit code. parseOptions turns the arguments into
// Options, main sets up the virtual sound and display devices and hands the recording's descriptor
// to the player, whose events reach Listener::notify. After preparation come speed, requests,
// positioning and then a capture or the play loop; each stage runs only while no failure text is
// set and no signal came, so the first failure leads straight to the common tear-down. Waiting
// happens in Listener::waitFor on the fields that notify writes. Event lines and progress share
// standard output under one lock.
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
        "  --out-audio FILE    write all the sound played to FILE (one WAV, 16-bit PCM)\n"
        "  --offload           allow audio offload (the virtual device then takes compressed audio)\n"
        "  --backward          play backward, from the end (or the range end) to the start\n"
        "  --range A:B         play only from A to B (ms)\n"
        "  --effect TYPE@MS    run an effect from MS: speed-ramp, reverse-speed-ramp or bounce (1 to 3);\n"
        "                      it repeats until --for ends it or the player is interrupted\n"
        "  --bgm FILE[@S:E]    background music in place of the recording's sound, played from S to E (ms)\n"
        "                      of FILE (default: all of it)\n"
        "  --regions TEXT      new slow/fast region text (\"start:end:code\" groups, ms; \\n between them)\n"
        "  --for SECS          stop after SECS seconds of playback\n"
        "  --loop              play over and over (until --for ends it or the player is interrupted)\n"
        "  --seek MS           start at MS milliseconds (exact seek)\n"
        "  --step N            before playing, step N frames (backward when negative), printing each\n"
        "  --capture MS FILE   pause at MS milliseconds, write the frame shown there to FILE (PNG), stop\n"
        "  -h, --help          this text\n";

// Filled once by parseOptions and only read afterwards. -1 marks a time that was not given,
// because 0 is a valid position. parseSpan sets both ends of the range together, so later code
// tests rangeStartMs alone.
struct Options {
    std::string file;  // "" for the sample
    bool noAudio = false;
    float speed = 1.0f;
    std::string outVideo;
    std::string outAudio;
    bool offload = false;
    bool backward = false;
    int rangeStartMs = -1, rangeEndMs = -1;
    int effect = 0;  // ravlo_effect_type; 0 none
    int effectStartMs = 0;
    std::string bgm;
    int bgmStartMs = 0, bgmEndMs = INT32_MAX;
    std::string regions;
    double forSecs = 0;  // 0: until the end
    bool loop = false;
    int seekMs = -1;  // -1: none
    int steps = 0;
    int captureMs = -1;  // -1: none
    std::string capturePath;
};

[[noreturn]] void usageError(const std::string& message) {
    fprintf(stderr, "ravlo-play: %s\n%s", message.c_str(), kUsage);
    exit(2);
}

// A whole number of milliseconds, or a usage error naming the option.
int parseMs(const std::string& option, const std::string& v) {
    char* end = nullptr;
    // strtol reports an out-of-range value through errno and does not clear it on success, hence
    // the reset. Empty text needs its own test, since there the end pointer is at the terminator
    // too. "1500" gives 1500; "1.5" stops at the point and is refused.
    errno = 0;
    const long n = strtol(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || errno != 0 || n < 0 || n > INT32_MAX) {
        usageError(option + " takes milliseconds from 0 to " + std::to_string(INT32_MAX) + ", not \"" + v + "\"");
    }
    return static_cast<int>(n);
}

// "START:END" in milliseconds with START < END, or a usage error naming the option.
void parseSpan(const std::string& option, const std::string& v, int* start, int* end) {
    const size_t colon = v.find(':');
    if (colon == std::string::npos) {
        usageError(option + " takes START:END in milliseconds, not \"" + v + "\"");
    }
    *start = parseMs(option, v.substr(0, colon));
    *end = parseMs(option, v.substr(colon + 1));
    // Equal ends are refused as well: "500:2000" passes, "500:500" does not.
    if (*start >= *end) {
        usageError(option + " takes START:END with START before END, not \"" + v + "\"");
    }
}

// The region text as the command line gives it: "\n" stands for a line break.
std::string unescapeRegions(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a backslash directly before an n is special; other backslashes, one at the very end
        // included, are kept as they are.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    bool haveFile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument, whatever it looks like, and moves i past it, so "--step -3"
        // reads -3 as the value and not as an option. An option given twice keeps its last value.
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
            // NaN compares false with both limits, so it is isfinite that refuses it.
            if (v.empty() || *end != '\0' || !std::isfinite(o.speed) || o.speed < 0.01f || o.speed > 20.0f) {
                usageError("--speed takes a number from 0.01 to 20, not \"" + v + "\"");
            }
        } else if (a == "--out-video") {
            o.outVideo = value();
        } else if (a == "--out-audio") {
            o.outAudio = value();
        } else if (a == "--offload") {
            o.offload = true;
        } else if (a == "--backward") {
            o.backward = true;
        } else if (a == "--range") {
            parseSpan(a, value(), &o.rangeStartMs, &o.rangeEndMs);
        } else if (a == "--effect") {
            const std::string v = value();
            // Without an '@' the whole text becomes the type, and the test for npos below refuses
            // it before at + 1 is used.
            const size_t at = v.find('@');
            const std::string type = v.substr(0, at);
            o.effect = type == "speed-ramp" || type == "1"           ? RAVLO_EFFECT_SPEED_RAMP
                       : type == "reverse-speed-ramp" || type == "2" ? RAVLO_EFFECT_REVERSE_SPEED_RAMP
                       : type == "bounce" || type == "3"             ? RAVLO_EFFECT_BOUNCE
                                                                     : 0;
            if (o.effect == 0 || at == std::string::npos) {
                usageError("--effect takes TYPE@MS (speed-ramp, reverse-speed-ramp or bounce), not \"" + v + "\"");
            }
            o.effectStartMs = parseMs(a, v.substr(at + 1));
        } else if (a == "--bgm") {
            const std::string v = value();
            const size_t at = v.rfind('@');
            o.bgm = v.substr(0, at);
            if (o.bgm.empty()) {
                usageError("--bgm takes FILE or FILE@START:END, not \"" + v + "\"");
            }
            if (at != std::string::npos) {
                parseSpan(a, v.substr(at + 1), &o.bgmStartMs, &o.bgmEndMs);
            }
        } else if (a == "--regions") {
            o.regions = unescapeRegions(value());
        } else if (a == "--for") {
            const std::string v = value();
            char* end = nullptr;
            o.forSecs = strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || !std::isfinite(o.forSecs) || o.forSecs <= 0) {
                usageError("--for takes a positive number of seconds, not \"" + v + "\"");
            }
        } else if (a == "--loop") {
            o.loop = true;
        } else if (a == "--seek") {
            o.seekMs = parseMs(a, value());
        } else if (a == "--step") {
            const std::string v = value();
            char* end = nullptr;
            errno = 0;
            const long n = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || errno != 0 || n < -100000 || n > 100000) {
                usageError("--step takes a whole number of frames from -100000 to 100000, not \"" + v + "\"");
            }
            o.steps = static_cast<int>(n);
        } else if (a == "--capture") {
            // Two values, the time first; each call of value() moves on by one argument.
            o.captureMs = parseMs(a, value());
            o.capturePath = value();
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

// Time zero is the first call, not the start of the process: the first stamped line shows about
// 0.000 s and later ones count from there.
double nowSecs() {
    static const int64_t start = ALooper::GetNowUs();
    return (ALooper::GetNowUs() - start) / 1E6;
}

// Standard output is shared by the event lines and the progress line.
std::mutex gOutputLock;
// True while a progress line without a line break is showing; guarded by gOutputLock. Only a
// terminal gets such lines, so it stays false when the output goes to a file or a pipe.
bool gProgressShown = false;
const bool gTty = isatty(STDOUT_FILENO) != 0;

void printLine(const std::string& line) {
    std::lock_guard<std::mutex> l(gOutputLock);
    // The carriage return and the clear-to-end sequence wipe the progress line, and the event
    // takes its place. The next printProgress draws the progress again below it.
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
// Returns at most 511 characters; longer text is cut without an error. Text of unbounded length is
// better appended with +, as notify does.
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
    // Reads from the start wherever the position stands. The order of the reads is the format: the
    // count, then for each track a number that is passed over, the type, the MIME type as a 16-bit
    // string and the fields of that type.
    p.setDataPosition(0);
    int32_t count;
    if (p.readInt32(&count) != OK || count < 0) {
        return "no track list";
    }
    std::string out;
    for (int32_t i = 0; i < count && p.dataAvail() > 0; ++i) {
        // Each declarator is finished before the next one begins, so the reads run from left to
        // right. As arguments of one call they would have no fixed order.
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
    // A region is four 32-bit numbers, 16 bytes, of which the first is passed over; a list shorter
    // than its count ends the text early. Two regions read like "2 super-slow regions: 1000-2000
    // ms (best), 3000-4000 ms (slow)".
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
            // The string from describeTracks is a temporary that lives until the end of the full
            // expression, so its c_str() is still valid while format reads it.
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

// Set by the signal handler and not cleared again. The handler does nothing else, since taking
// locks or using stdio is not allowed there; the waits and the stages of main poll the flag
// instead.
std::atomic<bool> gInterrupted{false};

void onSignal(int) { gInterrupted = true; }

// Turns the player's events into state that main can wait for. The public fields change only in
// notify, under mLock. mSeekCompletes only grows, so a waiter compares it with a value read
// earlier instead of resetting it.
class Listener : public RavloWrapperListener {
public:
    void notify(int msg, int ext1, int ext2, const Parcel* obj) override {
        // Printed before mLock is taken, so the output and state locks are not held together, and
        // the event's line is out before a waiter can react to it.
        printLine(format("[%7.3f s] ", nowSecs()) + describe(msg, ext1, ext2, obj));
        std::lock_guard<std::mutex> l(mLock);
        if (msg == MEDIA_PREPARED) {
            mPrepared = true;
        } else if (msg == MEDIA_PLAYBACK_COMPLETE) {
            mComplete = true;
        } else if (msg == MEDIA_SEEK_COMPLETE) {
            ++mSeekCompletes;
        } else if (msg == MEDIA_ERROR && mError == 0) {
            // The first error is kept and later ones are ignored. An error event without a code
            // becomes UNKNOWN_ERROR, so that mError != 0 holds after any error.
            mError = ext2 != 0 ? ext2 : UNKNOWN_ERROR;
        }
        mCond.notify_all();
    }

    // Waits until pred holds or timeoutMs passed (an interruption ends the wait too); pred reads the
    // fields below under the lock.
    template <typename Pred>
    bool waitFor(Pred pred, int timeoutMs) {
        std::unique_lock<std::mutex> l(mLock);
        // The signal handler cannot notify the condition, so the wait is cut into slices of at
        // most 100 ms, with a look at the flag between them: a timeout of 250 gives 100, 100 and
        // 50. pred runs with mLock held and must not call seekCompletes(), which would lock it a
        // second time.
        for (int waited = 0; waited < timeoutMs && !gInterrupted; waited += 100) {
            if (mCond.wait_for(l, std::chrono::milliseconds(std::min(100, timeoutMs - waited)),
                               [&] { return pred(*this); })) {
                return true;
            }
        }
        // After a timeout or an interruption the state still decides, so the result can be true
        // while gInterrupted is set.
        return pred(*this);
    }

    int seekCompletes() {
        std::lock_guard<std::mutex> l(mLock);
        return mSeekCompletes;
    }

    bool mPrepared = false;
    bool mComplete = false;
    int mSeekCompletes = 0;
    int mError = 0;

private:
    std::mutex mLock;
    std::condition_variable mCond;
};

// Ends a progress line that is showing, so that the message gets a line of its own, and exits with
// code 1. The caller must not hold gOutputLock, which is taken here.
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
        // A memory file gives the sample a descriptor, so the code after this treats it like an
        // opened recording. A short write counts as a failure too. The caller closes the
        // descriptor in both cases.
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
    // st_size is handed on as the length of the recording, and a pipe or a device has no useful
    // one.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(name, "not a regular file");
    }
    *length = st.st_size;
    return fd;
}

std::string secs(int msec) { return format("%.2f s", msec / 1000.0); }

// The frame rate of the recording's video as a fraction, for the Y4M header; false without one.
bool videoFrameRate(int fd, int64_t length, uint32_t* num, uint32_t* den) {
    // The extractor reads through a duplicate; fd itself stays with main, which gives it to the
    // player later.
    const int copy = dup(fd);
    if (copy < 0) {
        return false;
    }
    sp<IMediaExtractor> extractor = MediaExtractor::Create(new FileSource(copy, 0, length));
    for (size_t i = 0; extractor != nullptr && i < extractor->countTracks(); ++i) {
        sp<MetaData> meta = extractor->getTrackMetaData(i);
        const char* mime = nullptr;
        int32_t n = 0, d = 0;
        // The first video track that states a positive rate is taken. When none does, num and den
        // stay as the caller set them.
        if (meta != nullptr && meta->findCString(kKeyMIMEType, &mime) && strncasecmp(mime, "video/", 6) == 0 &&
            meta->findInt32(kKeyFrameRateNum, &n) && meta->findInt32(kKeyFrameRateDen, &d) && n > 0 && d > 0) {
            *num = static_cast<uint32_t>(n);
            *den = static_cast<uint32_t>(d);
            return true;
        }
    }
    return false;
}

// The music list Parcel of one file played inside [startMs, endMs].
status_t setMusic(const sp<RavloWrapper>& player, const Options& o) {
    const int fd = open(o.bgm.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // The Parcel takes the descriptor over only further down, so on this path it has to be
        // closed by hand.
        if (fd >= 0) {
            close(fd);
        }
        return NAME_NOT_FOUND;
    }
    Parcel list;
    // The order of the writes is the format: the number of files, the descriptor, 0 and the file's
    // size (the same pair that init gets for the recording), then the span in ms.
    list.writeInt32(1);
    list.writeFileDescriptor(fd, true /* takeOwnership: the engine keeps its own duplicate */);
    list.writeInt64(0);
    list.writeInt64(st.st_size);
    list.writeInt32(o.bgmStartMs);
    list.writeInt32(o.bgmEndMs);
    return player->setBackgroundMusic(list);
}

std::string seekAndWait(const sp<RavloWrapper>& player, const sp<Listener>& listener, int msec, ravlo_seek_type type);

// What the command line asks for before playback starts; "" or what failed. The seek to where the play
// begins completes first, so that a later seek's completion (a capture's) is not taken for it. New region
// text re-times the recording: *durationMs becomes the new duration.
std::string prepareRequests(const sp<RavloWrapper>& player, const sp<Listener>& listener, const Options& o,
                            int* durationMs) {
    if (!o.regions.empty()) {
        Parcel text;
        text.writeString16(String16(o.regions.c_str()));
        if (player->updateRegionKVFData(0, text) != OK) {
            return "the region text was refused";
        }
        // The engine tells the new duration as it takes the text in: once it has answered a call made
        // after the update, the duration read is the new one (backward play starts at the new end).
        AudioPlaybackRate rate;
        player->getPlaybackSettings(&rate);
        player->getDuration(durationMs);
    }
    if (!o.bgm.empty() && setMusic(player, o) != OK) {
        return "cannot open the music file " + o.bgm;
    }
    if (o.rangeStartMs >= 0 && player->setPlaybackRange(o.rangeStartMs, o.rangeEndMs) != OK) {
        return "the range was refused";
    }
    std::string failure;
    // Play begins at the end it moves away from: with --range 1000:5000, forward play seeks to
    // 1000 and backward play to 5000. Backward play without a range seeks to the duration, and
    // forward play without one needs no seek. The direction is set before the seek.
    if (o.backward) {
        player->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD);
        failure = seekAndWait(player, listener, o.rangeStartMs >= 0 ? o.rangeEndMs : *durationMs, RAVLO_SEEK_EXACT);
    } else if (o.rangeStartMs >= 0) {
        failure = seekAndWait(player, listener, o.rangeStartMs, RAVLO_SEEK_EXACT);
    }
    if (!failure.empty()) {
        return failure;
    }
    if (o.effect != 0) {
        player->setPlaybackEffect(static_cast<ravlo_effect_type>(o.effect), o.effectStartMs);
        // The result of setting the effect is not looked at; reading the effect back tells whether
        // the player took it.
        if (player->getPlaybackEffect() != o.effect) {
            return format("effect %d at %d ms refused", o.effect, o.effectStartMs);
        }
    }
    return "";
}

// Seeks and waits for its MEDIA_SEEK_COMPLETE; the failure, or "" once the seek completed.
std::string seekAndWait(const sp<RavloWrapper>& player, const sp<Listener>& listener, int msec, ravlo_seek_type type) {
    // Read before seekTo, because the completion can arrive before waitFor is reached. Read
    // afterwards, the count could already include it, and the wait would run into its timeout.
    // With 2 before the seek, the count of 3 ends the wait.
    const int before = listener->seekCompletes();
    const status_t err = player->seekTo(msec, type);
    if (err != OK) {
        return format("seek to %d ms refused (%s, %d)", msec, statusToString(err), err);
    }
    if (!listener->waitFor([&](const Listener& l) { return l.mSeekCompletes > before || l.mError != 0; }, 10000)) {
        // An interrupted wait is not reported as a failure, so callers test gInterrupted as well
        // as the text.
        return gInterrupted ? "" : format("seek to %d ms timed out", msec);
    }
    if (listener->mError != 0) {
        return format("seek to %d ms failed (%s, %d)", msec, statusToString(listener->mError), listener->mError);
    }
    return "";
}

// The positioning the command line asks for before playback: a seek, then frame steps; "" or what failed.
std::string position(const sp<RavloWrapper>& player, const sp<Listener>& listener, const Options& o) {
    std::string failure;
    // This runs after prepareRequests, so --seek overrides the place where a range or backward
    // play would begin.
    if (o.seekMs >= 0) {
        failure = seekAndWait(player, listener, o.seekMs, RAVLO_SEEK_EXACT);
    }
    // Each step seeks from the position the last one reached and waits for its completion. "--seek
    // 2000 --step -3" goes to 2000 ms and then three times to the previous frame: the sign picks
    // the direction, the absolute value the count.
    for (int i = 0; failure.empty() && !gInterrupted && i < std::abs(o.steps); ++i) {
        int positionMs = 0;
        player->getCurrentPosition(&positionMs);
        failure = seekAndWait(player, listener, positionMs, o.steps > 0 ? RAVLO_SEEK_NEXT_FRAME : RAVLO_SEEK_PREVIOUS_FRAME);
        player->getCurrentPosition(&positionMs);
        printLine(format("step %d: %s", i + 1, secs(positionMs).c_str()));
    }
    return failure;
}

// Pauses at msec and writes the frame shown there to path, turned upright; "" or what failed.
std::string capture(const sp<RavloWrapper>& player, const sp<Listener>& listener, int msec, const std::string& path) {
    player->pause();
    std::string failure = seekAndWait(player, listener, msec, RAVLO_SEEK_EXACT);
    if (!failure.empty() || gInterrupted) {
        return failure;
    }
    // The frame is owned here and freed on return. The size printed below is the one before
    // turning; only writePng applies the rotation.
    std::unique_ptr<VideoFrame> frame(player->getCurrentFrame(0));
    if (frame == nullptr || frame->mData == nullptr) {
        return format("no frame to capture at %d ms (a recording without video?)", msec);
    }
    std::string error;
    if (!ravloplay::writePng(path, frame->mData, static_cast<int>(frame->mWidth), static_cast<int>(frame->mHeight),
                             static_cast<int>(frame->mRowBytes), frame->mRotationAngle, &error)) {
        return "capture: " + error;
    }
    int positionMs = 0;
    player->getCurrentPosition(&positionMs);
    printLine(format("captured the frame at %s (%ux%u, rotation %d) to %s", secs(positionMs).c_str(), frame->mWidth,
                     frame->mHeight, frame->mRotationAngle, path.c_str()));
    return "";
}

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
    // One WAV of all that is played, however often the player rebuilds its sound (music, regions, effects).
    std::string error;
    if (!o.outAudio.empty() && !AudioDevice::setContinuousCapture(o.outAudio, &error)) {
        fail(name, "cannot create " + o.outAudio + ": " + error);
    }
    // This reference keeps the capture object alive beyond the tear-down, where the continuous
    // capture is ended, so that its frame count can still go into the summary.
    const sp<CaptureFile> soundFile = AudioDevice::continuousCapture();
    if (o.offload) {
        property_set("vekmm.ravlo.enableoffload", "1");
        AudioDevice::setOffloadSupported(true);
    }
    DisplayConsumer::Options displayOptions;
    displayOptions.y4mPath = o.outVideo;
    if (!o.outVideo.empty()) {
        // The result can be ignored: without a known rate, the display options keep their
        // defaults. The recording is opened for this only when a Y4M file is wanted.
        videoFrameRate(fd, length, &displayOptions.y4mRateNum, &displayOptions.y4mRateDen);
    }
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

    printLine(format("playing %s%s%s%s", name.c_str(), o.noAudio ? ", no audio" : "",
                     o.offload ? ", offload allowed" : "", o.backward ? ", backward" : ""));
    // The outcome of init arrives as an event, MEDIA_PREPARED or MEDIA_ERROR, which the wait below
    // picks up. fd stays open until the player has been reset.
    player->init(fd, 0, length);
    int exitCode = 0;
    std::string failure;
    // False means that time ran out or a signal came, and only the first of these is a failure.
    if (!listener->waitFor([](const Listener& l) { return l.mPrepared || l.mError != 0; }, 20000)) {
        if (!gInterrupted) {
            failure = "preparation timed out";
        }
    } else if (listener->mError != 0) {
        failure = format("not a playable recording (%s, %d)", statusToString(listener->mError), listener->mError);
    }

    if (failure.empty() && !gInterrupted && o.speed != 1.0f) {
        AudioPlaybackRate rate;
        rate.mSpeed = o.speed;
        // Set after preparation and before the first seek; a speed of exactly 1 is not sent at
        // all.
        const status_t err = player->setPlaybackSettings(rate);
        if (err != OK) {
            failure = format("speed %g refused (%s, %d)", o.speed, statusToString(err), err);
        }
    }

    int durationMs = 0;
    if (failure.empty() && !gInterrupted) {
        player->getDuration(&durationMs);
        failure = prepareRequests(player, listener, o, &durationMs);
    }
    if (failure.empty() && !gInterrupted) {
        failure = position(player, listener, o);
    }
    // A capture ends the run.
    const bool play = o.captureMs < 0;
    if (failure.empty() && !gInterrupted && !play) {
        failure = capture(player, listener, o.captureMs, o.capturePath);
    }
    if (failure.empty() && !gInterrupted && play && o.loop) {
        player->setLooping(true);
    }
    if (failure.empty() && !gInterrupted && play) {
        player->start();
        const auto started = std::chrono::steady_clock::now();
        // Playback ends at MEDIA_PLAYBACK_COMPLETE; a position that stands still for long is a stall.
        int lastPositionMs = -1;
        auto lastMove = std::chrono::steady_clock::now();
        // The timeout also paces the progress: about ten updates a second on a terminal, where one
        // line is redrawn, and one a second elsewhere, where each update adds a line. The body
        // runs only while neither completion nor an error has arrived.
        while (!listener->waitFor([](const Listener& l) { return l.mComplete || l.mError != 0; },
                                  gTty ? 100 : 1000)) {
            if (gInterrupted) {
                break;
            }
            // This is wall time since start(), not media time, and it is looked at once per wait,
            // so the stop can come up to one wait late.
            if (o.forSecs > 0 &&
                std::chrono::steady_clock::now() - started > std::chrono::duration<double>(o.forSecs)) {
                printLine(format("[%7.3f s] stopped after %g s", nowSecs(), o.forSecs));
                break;
            }
            int positionMs = 0;
            player->getCurrentPosition(&positionMs);
            // A jump of more than half the duration is taken for a new round: in a recording of 10
            // s, going from 9900 to 50 ms is 9850, more than 5000. The absolute value covers
            // backward play, which jumps from 50 to 9900. The starting value of -1 keeps the first
            // reading out.
            if (o.loop && lastPositionMs >= 0 && std::abs(positionMs - lastPositionMs) > durationMs / 2) {
                printLine("loop: back at " + secs(positionMs));
            }
            printProgress("position " + secs(positionMs) + " / " + secs(durationMs));
            // Any change of position, forward or backward, restarts the 10 s stall clock.
            if (positionMs != lastPositionMs) {
                lastPositionMs = positionMs;
                lastMove = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastMove > std::chrono::seconds(10)) {
                failure = "playback stalled";
                break;
            }
        }
        // An error ends the wait just as completion does, so the two are told apart here. A stall
        // found in the loop keeps its own message.
        if (failure.empty() && listener->mError != 0) {
            failure = format("playback failed (%s, %d)", statusToString(listener->mError), listener->mError);
        }
    }

    // The player goes first, while the display and the sound capture it feeds still exist, and the
    // descriptor it was given is closed last. The counters are read after this, so they cover the
    // whole run.
    player->reset();
    player.clear();
    display->stop();
    AudioDevice::setContinuousCapture("");
    close(fd);

    // An interruption takes precedence over a failure text and still prints the summary below,
    // while fail does not return. 130 is 128 + 2, the shell's code for a program ended by SIGINT;
    // it is used for SIGTERM as well.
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
    const AudioDeviceTotals t = AudioDevice::totals();
    const uint64_t written = soundFile != nullptr ? soundFile->framesWritten() : 0;
    // Compressed bytes are counted for offloaded sound, so a non-zero total picks this form. The
    // text added to it depends on the WAV: nothing when none was asked for, a note when no frames
    // reached it, otherwise the PCM played and written.
    if (t.bytesPlayed > 0) {
        // Offloaded sound is decoded by the device: only what the PCM path played after a tear-down is in the WAV.
        printLine(format("sound: offloaded, %llu compressed bytes played%s", (unsigned long long)t.bytesPlayed,
                         soundFile == nullptr ? ""
                         : written == 0       ? " (no WAV: the device decodes offloaded sound itself)"
                                              : format(", then %llu frames of PCM, %llu written to %s",
                                                       (unsigned long long)t.framesPlayed, (unsigned long long)written,
                                                       o.outAudio.c_str()).c_str()));
    } else if (soundFile != nullptr) {
        printLine(format("sound: %llu frames played, %llu written to %s", (unsigned long long)t.framesPlayed,
                         (unsigned long long)written, o.outAudio.c_str()));
    }
    return exitCode;
}
