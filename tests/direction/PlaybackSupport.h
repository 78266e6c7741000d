// Playing the recordings through the facade onto the virtual display and audio device, and reading back
// what was shown and heard.
//
// - Player: a facade over one recording, a NumberedDisplay, and WAV capture of every PCM track into a
//   directory of its own.
// - NumberedDisplay: the number painted into each shown frame, with the time it was shown.
// - Wav and beeps(): the recordings' sound is a 440 Hz tone with a 100 ms 880 Hz beep at the start of
//   every second of media; where the beeps fall in a capture tells which part of the media was heard, in
//   which direction.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <gui/BufferQueue.h>
#include <gui/DisplayConsumer.h>
#include <gui/DisplayedFrame.h>
#include <utils/Properties.h>

#include "facade/FacadeTestSupport.h"
#include "seek/SeekTestSupport.h"
#include "support/Fixtures.h"

namespace android {

using test::fixturePath;

// A captured track: 16-bit PCM, the first channel only.
struct Wav {
    uint32_t rate = 0;
    std::vector<int16_t> samples;

    static Wav read(const std::string& path) {
        Wav w;
        FILE* f = fopen(path.c_str(), "rb");
        if (f == nullptr) return w;
        std::vector<uint8_t> bytes;
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        fclose(f);
        uint32_t channels = 0;
        auto u32 = [&](size_t at) { return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 |
                                           uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24; };
        for (size_t at = 12; at + 8 <= bytes.size();) {
            const uint32_t size = u32(at + 4);
            const size_t body = at + 8;
            if (!memcmp(&bytes[at], "fmt ", 4) && body + 8 <= bytes.size()) {
                channels = bytes[body + 2] | bytes[body + 3] << 8;
                w.rate = u32(body + 4);
            } else if (!memcmp(&bytes[at], "data", 4) && channels > 0) {
                // A capture still being written has a header behind its data: read what the file holds.
                const size_t end = bytes.size();
                for (size_t s = body; s + 2 * channels <= end; s += 2 * channels) {
                    w.samples.push_back(static_cast<int16_t>(bytes[s] | bytes[s + 1] << 8));
                }
            }
            at = body + size + (size & 1);
        }
        return w;
    }

    double seconds() const { return rate == 0 ? 0 : double(samples.size()) / rate; }

    // The strength of freq over [from, from + len) samples (Goertzel).
    double tone(size_t from, size_t len, double freq) const {
        const double w = 2 * M_PI * freq / rate;
        const double c = 2 * cos(w);
        double s1 = 0, s2 = 0;
        for (size_t i = from; i < from + len && i < samples.size(); ++i) {
            const double s0 = samples[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / std::max<size_t>(len, 1);
    }

    // Root mean square over [from, from + len) samples.
    double rms(size_t from, size_t len) const {
        double sum = 0;
        size_t n = 0;
        for (size_t i = from; i < from + len && i < samples.size(); ++i, ++n) sum += double(samples[i]) * samples[i];
        return n == 0 ? 0 : sqrt(sum / n);
    }

    // The middle of each beep (seconds into the capture): runs of 10 ms windows where 880 Hz comes near
    // the 440 Hz tone, at least 50 ms long.
    std::vector<double> beeps() const {
        std::vector<double> out;
        if (rate == 0) return out;
        const size_t window = rate / 100;
        int run = 0;
        size_t runStart = 0;
        for (size_t at = 0; at + window <= samples.size(); at += window) {
            const double high = tone(at, window, 880), low = tone(at, window, 440);
            const bool beep = high > 0.4 * low && high > 100;  // the beep sounds over the tone
            if (beep && run++ == 0) runStart = at;
            if (!beep || at + 2 * window > samples.size()) {
                if (run >= 5) out.push_back((runStart + run * window / 2.0) / rate);
                run = 0;
            }
        }
        return out;
    }
};

// Where t falls within its second, in [0, 1).
inline double withinSecond(double t) { return t - floor(t); }

// A display that reads the number painted into each frame as it is shown (rows of 16 bits, white for
// a one, across line 232) and keeps only that and the time it was shown: reading the frames back costs
// nothing, so waiting on them never slows the display or the test.
class NumberedDisplay : public DisplayConsumer {
public:
    struct Frame {
        int number;
        int64_t shownUs;  // monotonic
    };

    static sp<NumberedDisplay> create(sp<IGraphicBufferProducer>* producer) {
        sp<IGraphicBufferConsumer> consumer;
        BufferQueue::createBufferQueue(producer, &consumer);
        DisplayConsumer::Options options;
        options.keepPixels = true;  // the last frame's only: records are not kept
        return new NumberedDisplay(consumer, options);
    }
    NumberedDisplay(const sp<IGraphicBufferConsumer>& consumer, const Options& options)
        : DisplayConsumer(consumer, options) {}

    void onFrameAvailable(const BufferItem& item) override {
        DisplayConsumer::onFrameAvailable(item);
        FrameRecord r;
        I420Image image;
        if (!lastFrame(&r) || r.frameNumber == mLastFrameNumber || r.pixels.empty() ||
            !toDisplayedI420(r.source(), r.crop, r.transform, &image)) {
            return;
        }
        mLastFrameNumber = r.frameNumber;  // frames come one at a time from the queue
        int n = 0;
        for (int i = 0; i < 16; ++i) {
            n |= (image.y()[size_t(232) * image.width + i * 20 + 10] > 128 ? 1 : 0) << i;
        }
        std::lock_guard<std::mutex> l(mLock);
        mFrames.push_back({n, r.shownTimeNs / 1000});
    }

    std::vector<Frame> frames() const {
        std::lock_guard<std::mutex> l(mLock);
        return mFrames;
    }

private:
    uint64_t mLastFrameNumber = 0;
    mutable std::mutex mLock;
    std::vector<Frame> mFrames;
};

// A facade playing one recording; every shown frame is kept, every PCM track captured.
class Player {
public:
    using Frame = NumberedDisplay::Frame;

    // offload: the device takes compressed audio and the player may offload it.
    explicit Player(const char* name, bool offload = false) {
        char dir[] = "/tmp/ravlo-direction-XXXXXX";
        mDir = mkdtemp(dir) != nullptr ? dir : "/tmp";
        AudioDevice::reset();
        AudioDevice::setCapturePath(mDir + "/sound.wav");
        AudioDevice::setOffloadSupported(offload);
        property_set("vekmm.ravlo.enableoffload", offload ? "1" : "0");
        mDisplay = NumberedDisplay::create(&mProducer);
        mListener = new RecordingListener;
        mWrapper = new RavloWrapper;
        mWrapper->setListener(mListener);
        EXPECT_EQ(OK, mWrapper->setVideoSurfaceTexture(mProducer, 0));
        mFd = open(fixturePath(name).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(mFd, 0) << name;
        EXPECT_TRUE(prepare()) << name;
    }
    ~Player() {
        mWrapper->reset();
        mWrapper.clear();
        mDisplay->stop();
        close(mFd);
        AudioDevice::reset();
        property_set("vekmm.ravlo.enableoffload", "0");
        if (getenv("RAVLO_KEEP_CAPTURE") == nullptr) {
            for (int i = 1; i <= 8; ++i) unlink(capturePath(i).c_str());
            rmdir(mDir.c_str());
        }
    }

    bool prepare() {
        if (mWrapper->init(mFd, 0, lseek(mFd, 0, SEEK_END)) != OK) return false;
        return mListener->waitForCount(MEDIA_PREPARED, 1) && mListener->count(MEDIA_ERROR) == 0;
    }

    // The capture of the n-th PCM track made since the player was built (1 first).
    std::string capturePath(int n) const {
        return n == 1 ? mDir + "/sound.wav" : mDir + "/sound-" + std::to_string(n) + ".wav";
    }
    Wav capture(int n) const { return Wav::read(capturePath(n)); }

    std::vector<Frame> frames() const { return mDisplay->frames(); }
    int shown() const {
        std::vector<Frame> f = frames();
        return f.empty() ? -1 : f.back().number;
    }
    bool seekAndWait(int msec, ravlo_seek_type type) {
        const size_t before = mListener->count(MEDIA_SEEK_COMPLETE);
        return mWrapper->seekTo(msec, type) == OK && mListener->waitForCount(MEDIA_SEEK_COMPLETE, before + 1);
    }
    // Waits for the end of playback: the direction it reports, or -1 when none came in timeoutMs.
    int waitForCompletion(int timeoutMs = 8000) {
        const size_t before = mCompletions;
        if (!eventually([&] { return mListener->count(MEDIA_PLAYBACK_COMPLETE) > before; }, timeoutMs)) return -1;
        ++mCompletions;
        int direction = -1;
        size_t seen = 0;
        for (const RecordingListener::Event& e : mListener->events()) {
            if (e.msg == MEDIA_PLAYBACK_COMPLETE && ++seen == mCompletions) direction = e.ext1;
        }
        return direction;
    }
    int positionMs() {
        int msec = -1;
        mWrapper->getCurrentPosition(&msec);
        return msec;
    }

    std::string mDir;
    sp<IGraphicBufferProducer> mProducer;
    sp<NumberedDisplay> mDisplay;
    sp<RecordingListener> mListener;
    sp<RavloWrapper> mWrapper;
    int mFd = -1;
    size_t mCompletions = 0;
};

}  // namespace android
