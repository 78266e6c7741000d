// ravlo-bench: the measuring embedder. Drives RavloWrapper directly and watches both ends of the host:
// a display consumer of its own that reads each presented picture's painted frame number (see
// bench/make-recording) and its presentation time, and a device-side audio track that finds the timed
// bursts in the PCM it is given, so that what is heard can be placed in media time.
//
//   ravlo-bench play FILE [--backward] [--no-audio] [--log PATH]
//       init, (backward: turn backward and seek exactly to the end,) start, wait for the end
//   ravlo-bench seek FILE [--no-audio] FRAME...
//       start, pause at the first picture, then one exact seek to each frame index, one at a time, each
//       a second after the one before
//
// Prints one JSON object on standard output (times in ms unless named otherwise); --log writes one
// line per presented frame for the interval plot. Exit 1 when the player fails or stalls.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <audio/AudioDevice.h>
#include <audio/AudioTimestamp.h>
#include <audio/VirtualAudioTrack.h>
#include <binder/Parcel.h>
#include <foundation/ALooper.h>
#include <gui/BufferQueue.h>
#include <gui/DisplayedFrame.h>
#include <gui/IGraphicBufferConsumer.h>
#include <log/log.h>
#include <log/log_capture.h>

#include "bench/FrameNumber.h"
#include "interface/RavloTypes.h"
#include "interface/RavloWrapper.h"
#include "interface/RavloWrapperListener.h"

using namespace android;

namespace {

constexpr double kFps = 30.0;  // the recordings' frame rate
constexpr useconds_t kSettleUs = 1000000;  // a paused player has finished decoding ahead by then

int64_t nowUs() { return ALooper::GetNowUs(); }

double processCpuSecs() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// CPU seconds of the living threads, summed by thread name, as JSON members.
std::string threadCpu() {
    std::map<std::string, double> byName;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return "";
    const double tick = sysconf(_SC_CLK_TCK);
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        char name[64] = "", stat[1024] = "";
        FILE* f = fopen((base + "/comm").c_str(), "r");
        if (f == nullptr) continue;
        const bool haveName = fgets(name, sizeof(name), f) != nullptr;
        fclose(f);
        f = fopen((base + "/stat").c_str(), "r");
        if (f == nullptr) continue;
        const bool haveStat = fgets(stat, sizeof(stat), f) != nullptr;
        fclose(f);
        const char* afterName = strrchr(stat, ')');
        if (!haveName || !haveStat || afterName == nullptr) continue;
        name[strcspn(name, "\n")] = '\0';
        // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
        unsigned long long utime = 0, stime = 0;
        if (sscanf(afterName + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2) {
            byName[name] += (utime + stime) / tick;
        }
    }
    closedir(dir);
    std::string out;
    for (const auto& [name, secs] : byName) {
        char buf[128];
        snprintf(buf, sizeof(buf), "%s\"%s\": %.2f", out.empty() ? "" : ", ", name.c_str(), secs);
        out += buf;
    }
    return out;
}

double peakRssMb() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

long minorFaults() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("ravlo-bench: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputs("\n", stderr);
    va_end(ap);
    exit(1);
}

// --- Audio: the device side of the player's PCM track. Finds the start of every burst in what the
// player writes; burst j lasts from media time j seconds for 100 ms. Forward, the first loud sample of
// a burst is its start; backward (the sound reversed), its end. Which burst an onset is comes from
// where the sound started (setStart) and how much was written before it.
class BurstTrack : public VirtualAudioTrack {
public:
    explicit BurstTrack(const AudioTrackConfig& config) : VirtualAudioTrack(config) {}

    // Where the sound written after the next flush (or from now, before any) starts, and which way it runs.
    static void setStart(int64_t startMediaUs, bool backward) {
        sStartMediaUs = startMediaUs;
        sBackward = backward;
    }

    ssize_t write(const void* buffer, size_t size, bool blocking) override {
        const ssize_t n = VirtualAudioTrack::write(buffer, size, blocking);
        if (n > 0 && config().format == AUDIO_FORMAT_PCM_16_BIT && frameSize() > 0) {
            scan(static_cast<const int16_t*>(buffer), static_cast<size_t>(n) / frameSize());
        }
        return n;
    }

    void flush() override {
        VirtualAudioTrack::flush();
        if (state() == STATE_FLUSHED) {
            std::lock_guard<std::mutex> l(mLock);
            mWritten = 0;
            mLastLoud = -1;
            mOnsets.clear();
        }
    }

    // The media time (us) heard at real time atUs; false before the first burst was written or while
    // the device reports no position.
    bool mediaTimeAt(int64_t atUs, int64_t* mediaUs) {
        AudioTimestamp ts;
        if (getTimestamp(ts) != OK) return false;
        const int64_t tsUs = ts.mTime.tv_sec * 1000000LL + ts.mTime.tv_nsec / 1000;
        const double rate = getSampleRate();
        std::lock_guard<std::mutex> l(mLock);
        if (mOnsets.empty() || rate <= 0) return false;
        size_t k = 0;
        while (k + 1 < mOnsets.size() && mOnsets[k + 1] <= ts.mPosition) ++k;
        const double sinceOnsetUs = (static_cast<double>(ts.mPosition) - mOnsets[k]) / rate * 1e6 + (atUs - tsUs);
        const double step = sBackward ? -1 : 1;
        // The burst edge nearest to where the sound would be if it ran without a gap from its start.
        const double edgeUs = sBackward ? kBurstUs : 0;
        const double expectedUs = sStartMediaUs + step * mOnsets[k] / rate * 1e6;
        const double burst = std::round((expectedUs - edgeUs) / 1e6);
        *mediaUs = static_cast<int64_t>(burst * 1e6 + edgeUs + step * sinceOnsetUs);
        return true;
    }

private:
    void scan(const int16_t* pcm, size_t frames) {
        const size_t channels = std::max<size_t>(1, frameSize() / sizeof(int16_t));
        const int64_t gap = getSampleRate() / 2;  // bursts are a second apart and 100 ms long
        std::lock_guard<std::mutex> l(mLock);
        for (size_t i = 0; i < frames; ++i, ++mWritten) {
            if (std::abs(pcm[i * channels]) < 8000) continue;
            if (mLastLoud < 0 || mWritten - mLastLoud > gap) mOnsets.push_back(mWritten);
            mLastLoud = mWritten;
        }
    }

    static constexpr double kBurstUs = 100000;
    static inline std::atomic<int64_t> sStartMediaUs{0};
    static inline std::atomic<bool> sBackward{false};

    std::mutex mLock;
    int64_t mWritten = 0;   // frames written since the last flush
    int64_t mLastLoud = -1;
    std::vector<int64_t> mOnsets;  // frame index of each burst start
};

std::mutex gTrackLock;
sp<BurstTrack> gTrack;  // the newest PCM track

bool audioMediaTimeAt(int64_t atUs, int64_t* mediaUs) {
    sp<BurstTrack> t;
    {
        std::lock_guard<std::mutex> l(gTrackLock);
        t = gTrack;
    }
    return t != nullptr && t->mediaTimeAt(atUs, mediaUs);
}

// --- Video: the consumer end of the player's surface. Like a display it keeps the frame on screen
// until the next one replaces it; it reads the painted number and notes the times.
struct Presented {
    int frame;            // painted number, -1 when unreadable
    int64_t presentUs;    // the producer's timestamp (the queue time when automatic)
    int64_t arrivedUs;    // when it reached the display
    bool haveAudio;
    int64_t audioUs;      // media time heard at presentUs
};

class Probe : public ConsumerListener {
public:
    explicit Probe(const sp<IGraphicBufferConsumer>& consumer) : mConsumer(consumer) {}

    void onFrameAvailable(const BufferItem&) override {
        BufferItem item;
        std::lock_guard<std::mutex> l(mLock);
        if (mConsumer->acquireBuffer(&item, 0) != OK) return;
        Presented p;
        p.arrivedUs = nowUs();
        p.presentUs = item.mTimestamp / 1000;
        p.frame = frameNumber(item);
        p.haveAudio = audioMediaTimeAt(p.presentUs, &p.audioUs);
        mFrames.push_back(p);
        if (mHolding) mConsumer->releaseBuffer(mShown.mSlot, mShown.mFrameNumber, nullptr);
        mShown = item;
        mHolding = true;
        mChanged.notify_all();
    }

    std::vector<Presented> take() {
        std::lock_guard<std::mutex> l(mLock);
        std::vector<Presented> out;
        out.swap(mFrames);
        return out;
    }

    // Waits until a frame numbered frame was presented since the last take; its arrival time or -1.
    int64_t waitForFrame(int frame, int64_t timeoutUs) {
        std::unique_lock<std::mutex> l(mLock);
        int64_t at = -1;
        mChanged.wait_for(l, std::chrono::microseconds(timeoutUs), [&] {
            for (const Presented& p : mFrames) {
                if (p.frame == frame) at = p.arrivedUs;
            }
            return at >= 0;
        });
        return at;
    }

    void release() {
        std::lock_guard<std::mutex> l(mLock);
        if (mHolding) mConsumer->releaseBuffer(mShown.mSlot, mShown.mFrameNumber, nullptr);
        mHolding = false;
    }

private:
    static int frameNumber(const BufferItem& item) {
        const sp<GraphicBuffer>& gb = item.mGraphicBuffer;
        if (gb == nullptr || !GraphicBuffer::IsYuv420(gb->getPixelFormat())) return -1;
        const PixelSource s = PixelSource::of(gb);
        const bool cropped = item.mCrop.right > item.mCrop.left && item.mCrop.bottom > item.mCrop.top;
        const int w = cropped ? item.mCrop.right : static_cast<int>(s.width);
        const int h = cropped ? item.mCrop.bottom : static_cast<int>(s.height);
        if (s.data == nullptr || static_cast<size_t>(h) * s.stride > s.size) return -1;
        return bench::readFrameNumber(s.data, static_cast<int>(s.stride), w, h);
    }

    const sp<IGraphicBufferConsumer> mConsumer;
    std::mutex mLock;
    std::condition_variable mChanged;
    std::vector<Presented> mFrames;
    BufferItem mShown;
    bool mHolding = false;
};

// --- Listener: counts events and notes when they arrived.
class Listener : public RavloWrapperListener {
public:
    void notify(int msg, int ext1, int ext2, const Parcel*) override {
        std::lock_guard<std::mutex> l(mLock);
        const int64_t t = nowUs();
        if (msg == MEDIA_PREPARED) {
            mPreparedUs = t;
        } else if (msg == MEDIA_PLAYBACK_COMPLETE) {
            mCompleteUs = t;
        } else if (msg == MEDIA_SEEK_COMPLETE) {
            ++mSeekCompletes;
            mSeekCompleteUs = t;
        } else if (msg == MEDIA_ERROR && mError == 0) {
            mError = ext2 != 0 ? ext2 : UNKNOWN_ERROR;
        }
        (void)ext1;
        mCond.notify_all();
    }

    // Waits until pred() (called under the lock) holds, an error came, or the time-out passed.
    template <typename Pred>
    bool waitFor(Pred pred, int64_t timeoutUs) {
        std::unique_lock<std::mutex> l(mLock);
        mCond.wait_for(l, std::chrono::microseconds(timeoutUs), [&] { return pred() || mError != 0; });
        return pred() && mError == 0;
    }

    std::mutex mLock;
    std::condition_variable mCond;
    int64_t mPreparedUs = -1;
    int64_t mCompleteUs = -1;
    int64_t mSeekCompleteUs = -1;
    int mSeekCompletes = 0;
    int mError = 0;
};

struct Options {
    std::string mode;
    std::string file;
    bool backward = false;
    bool noAudio = false;
    std::string log;
    std::vector<int> frames;
};

[[noreturn]] void usage() {
    fputs("usage: ravlo-bench play FILE [--backward] [--no-audio] [--log PATH]\n"
          "       ravlo-bench seek FILE [--no-audio] FRAME...\n",
          stderr);
    exit(2);
}

Options parse(int argc, char** argv) {
    if (argc < 3) usage();
    Options o;
    o.mode = argv[1];
    o.file = argv[2];
    if (o.mode != "play" && o.mode != "seek") usage();
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (o.mode == "play" && a == "--backward") {
            o.backward = true;
        } else if (a == "--no-audio") {
            o.noAudio = true;
        } else if (o.mode == "play" && a == "--log" && i + 1 < argc) {
            o.log = argv[++i];
        } else if (o.mode == "seek") {
            char* end = nullptr;
            const long k = strtol(a.c_str(), &end, 10);
            if (a.empty() || *end != '\0' || k < 0 || k > 1000000) usage();
            o.frames.push_back(static_cast<int>(k));
        } else {
            usage();
        }
    }
    if (o.mode == "seek" && o.frames.empty()) usage();
    return o;
}

// The player with its surface and listener, prepared.
struct Session {
    sp<Listener> listener = new Listener;
    sp<Probe> probe;
    sp<RavloWrapper> player;
    int fd = -1;
    int durationMs = 0;
    double prepareMs = 0;

    void open(const Options& o) {
        AudioDevice::setTrackFactory([](const AudioTrackConfig& c) -> sp<VirtualAudioTrack> {
            sp<BurstTrack> t = new BurstTrack(c);
            std::lock_guard<std::mutex> l(gTrackLock);
            gTrack = t;
            return t;
        });
        sp<IGraphicBufferProducer> producer;
        sp<IGraphicBufferConsumer> consumer;
        BufferQueue::createBufferQueue(&producer, &consumer);
        probe = new Probe(consumer);
        consumer->consumerConnect(probe, false);

        fd = ::open(o.file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) fail("cannot open %s: %s", o.file.c_str(), strerror(errno));
        player = new RavloWrapper;
        player->setListener(listener);
        player->setVideoSurfaceTexture(producer, 0);
        if (o.noAudio) {
            Parcel exclude;
            exclude.writeInt32(1);
            player->setParameter(EXCLUDE_AUDIO_TRACK, exclude);
        }
        const int64_t t0 = nowUs();
        player->init(fd, 0, st.st_size);
        Listener& l = *listener;
        if (!l.waitFor([&] { return l.mPreparedUs >= 0; }, 20000000)) {
            fail("%s: not prepared (error %d)", o.file.c_str(), l.mError);
        }
        prepareMs = (l.mPreparedUs - t0) / 1e3;
        player->getDuration(&durationMs);
    }

    // Seeks and waits for MEDIA_SEEK_COMPLETE; the time it took in us.
    int64_t seek(int msec, ravlo_seek_type type) {
        Listener& l = *listener;
        int before;
        {
            std::lock_guard<std::mutex> g(l.mLock);
            before = l.mSeekCompletes;
        }
        const int64_t t0 = nowUs();
        if (player->seekTo(msec, type) != OK) fail("seek to %d ms refused", msec);
        if (!l.waitFor([&] { return l.mSeekCompletes > before; }, 10000000)) {
            fail("seek to %d ms did not complete (error %d)", msec, l.mError);
        }
        return l.mSeekCompleteUs - t0;
    }

    void close() {
        player->reset();
        player.clear();
        probe->release();
        ::close(fd);
        AudioDevice::setTrackFactory(nullptr);
        std::lock_guard<std::mutex> l(gTrackLock);
        gTrack.clear();
    }
};

// How far ahead of its sound a presented picture is, in ms: its media time minus the media time heard
// when it was presented, counted in the direction of play (positive: the picture is early).
double syncOf(const Presented& p, int step) { return step * (p.frame * 1e6 / kFps - p.audioUs) / 1e3; }

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string num(double v, int decimals = 2) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

int runPlay(const Options& o) {
    Session s;
    s.open(o);
    if (o.backward) {
        BurstTrack::setStart(int64_t(s.durationMs) * 1000, true);
        s.player->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD);
        s.seek(s.durationMs, RAVLO_SEEK_EXACT);
        if (s.player->getPlaybackDirection() != RAVLO_PLAYBACK_DIRECTION_BACKWARD) fail("backward play refused");
    }
    // What the preparation or the seek put on screen counts as shown.
    const std::vector<Presented> before = s.probe->take();
    const int onScreen = before.empty() ? -1 : before.back().frame;
    Listener& l = *s.listener;
    const double cpu0 = processCpuSecs();
    const long faults0 = minorFaults();
    const int64_t t0 = nowUs();
    if (s.player->start() != OK) fail("start refused");
    const int64_t timeoutUs = 4 * int64_t(s.durationMs) * 1000 + 20000000;
    if (!l.waitFor([&] { return l.mCompleteUs >= 0; }, timeoutUs)) {
        fail("%s: playback did not complete (error %d)", o.file.c_str(), l.mError);
    }
    const double playS = (l.mCompleteUs - t0) / 1e6;
    const double playCpu = processCpuSecs() - cpu0;
    const long playFaults = minorFaults() - faults0;
    const std::string threads = threadCpu();  // before the reset ends the loopers
    std::vector<Presented> frames = s.probe->take();
    s.close();
    if (o.backward && frames.empty()) fail("%s: backward play showed no frame", o.file.c_str());

    // Order: each frame after the first should move one way by one frame; count the others.
    const int step = o.backward ? -1 : 1;
    int numbered = 0, outOfOrder = 0, repeated = 0, skipped = 0;
    std::set<int> distinct;
    if (onScreen >= 0) distinct.insert(onScreen);
    std::vector<double> gapsMs, syncMs;
    int lastFrame = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Presented& p = frames[i];
        if (p.frame >= 0) {
            ++numbered;
            distinct.insert(p.frame);
            if (lastFrame >= 0) {
                const int d = (p.frame - lastFrame) * step;
                if (d == 0) ++repeated;
                else if (d < 0) ++outOfOrder;
                else skipped += d - 1;
            }
            lastFrame = p.frame;
            if (p.haveAudio) syncMs.push_back(syncOf(p, step));
        }
        if (i > 0) gapsMs.push_back((p.presentUs - frames[i - 1].presentUs) / 1e3);
    }
    double maxGap = 0, meanSync = NAN, worstSync = NAN;
    int stutters = 0;
    for (double g : gapsMs) {
        maxGap = std::max(maxGap, g);
        if (g > 1.5e3 / kFps) ++stutters;
    }
    if (!syncMs.empty()) {
        double sum = 0;
        worstSync = 0;
        for (double d : syncMs) {
            sum += d;
            if (std::fabs(d) > std::fabs(worstSync)) worstSync = d;
        }
        meanSync = sum / syncMs.size();
    }
    if (!o.log.empty()) {
        FILE* f = fopen(o.log.c_str(), "w");
        if (f == nullptr) fail("cannot write %s", o.log.c_str());
        fprintf(f, "# frame\tmedia_s\tinterval_ms\tsync_ms\n");
        for (size_t i = 0; i < frames.size(); ++i) {
            const Presented& p = frames[i];
            fprintf(f, "%d\t%.4f\t%s\t%s\n", p.frame, p.frame >= 0 ? p.frame / kFps : NAN,
                    i > 0 ? num(gapsMs[i - 1], 3).c_str() : "nan",
                    p.haveAudio && p.frame >= 0 ? num(syncOf(p, step), 3).c_str() : "nan");
        }
        fclose(f);
    }
    printf("{\"mode\": \"play\", \"direction\": \"%s\", \"audio\": %s, \"prepare_ms\": %s, "
           "\"duration_ms\": %d, \"play_s\": %s, \"play_cpu_s\": %s, \"cpu_s\": %s, \"peak_rss_mb\": %s, "
           "\"first_frame_ms\": %s, \"presented\": %zu, \"numbered\": %d, \"distinct\": %zu, \"first_frame\": %d, \"last_frame\": %d, \"skipped\": %d, "
           "\"repeated\": %d, \"out_of_order\": %d, \"max_gap_ms\": %s, \"median_interval_ms\": %s, "
           "\"stutters\": %d, \"sync_frames\": %zu, \"sync_mean_ms\": %s, \"sync_worst_ms\": %s, "
           "\"play_minflt\": %ld, \"minflt\": %ld, \"thread_cpu_s\": {%s}}\n",
           o.backward ? "backward" : "forward", o.noAudio ? "false" : "true",
           num(s.prepareMs).c_str(), s.durationMs, num(playS, 4).c_str(), num(playCpu, 4).c_str(),
           num(processCpuSecs(), 4).c_str(), num(peakRssMb(), 1).c_str(),
           frames.empty() ? "null" : num((frames.front().arrivedUs - t0) / 1e3).c_str(), frames.size(), numbered,
           distinct.size(),
           frames.empty() ? -1 : frames.front().frame, frames.empty() ? -1 : frames.back().frame, skipped,
           repeated, outOfOrder, num(maxGap).c_str(), num(median(gapsMs), 3).c_str(), stutters, syncMs.size(),
           num(meanSync).c_str(), num(worstSync).c_str(), playFaults, minorFaults(), threads.c_str());
    return 0;
}

int runSeek(const Options& o) {
    Session s;
    s.open(o);
    // Paused on the first picture, as a user scrubbing a recording would be.
    if (s.player->start() != OK) fail("start refused");
    if (s.probe->waitForFrame(0, 10000000) < 0) fail("the first picture never came");
    s.player->pause();
    printf("{\"mode\": \"seek\", \"prepare_ms\": %s, \"seeks\": [", num(s.prepareMs).c_str());
    for (size_t i = 0; i < o.frames.size(); ++i) {
        const int k = o.frames[i];
        // The time at or just before the frame's own: an exact seek there shows that frame.
        const int msec = static_cast<int>(k * 1000 / kFps);
        // Seeks from a settled player: the decoding ahead that the last picture started is over.
        usleep(kSettleUs);
        s.probe->take();
        const int64_t t0 = nowUs();
        const double cpu0 = processCpuSecs();
        const int64_t completeUs = s.seek(msec, RAVLO_SEEK_EXACT);
        const double cpuMs = (processCpuSecs() - cpu0) * 1e3;
        const int64_t shownAt = s.probe->waitForFrame(k, 2000000);
        const std::vector<Presented> shown = s.probe->take();
        printf("%s{\"frame\": %d, \"msec\": %d, \"complete_ms\": %s, \"cpu_ms\": %s, \"shown_ms\": %s, \"shown\": %d}",
               i ? ", " : "", k, msec, num(completeUs / 1e3, 3).c_str(), num(cpuMs, 3).c_str(), shownAt >= 0 ? num((shownAt - t0) / 1e3, 3).c_str() : "null",
               shown.empty() ? -1 : shown.back().frame);
    }
    s.close();
    printf("], \"peak_rss_mb\": %s}\n", num(peakRssMb(), 1).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (getenv("RAVLO_LOG_LEVEL") == nullptr) setMinLogPriority(ANDROID_LOG_FATAL);
    return o.mode == "play" ? runPlay(o) : runSeek(o);
}
