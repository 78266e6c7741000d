// Test doubles of the renderer's neighbours.
//
// - ScriptedGenerator stands in for the output generator: the test queues output-buffer items (codec
//   items addressed to the generator, or backward copies with generation -1), ends the stream or the range,
//   and sends generator notifications; every call the renderer makes and every item it posts back is
//   recorded and can be waited for.
// - EngineTap stands in for the engine: it receives the renderer's reports (a copy of the notify message,
//   engine code 17 with "r-id") on a looper of its own.
// - VideoRendererHost puts a video renderer on its "VideoRenderer" looper with a clock, a tap and
//   displays (virtual screens with their surfaces).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <foundation/ABuffer.h>
#include <foundation/AHandler.h>
#include <foundation/ALooper.h>
#include <foundation/AMessage.h>
#include <foundation/MediaCodecBuffer.h>
#include <gui/DisplayConsumer.h>
#include <gui/Surface.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

#include "inputreader/InputReader.h"
#include "outputgenerator/OutputGenerator.h"
#include "services/AClock.h"
#include "base/RavloErrors.h"
#include "renderer/Renderer.h"
#include "renderer/VideoRenderer.h"

namespace android {
namespace rtest {

constexpr int64_t kWaitUs = 3000000;  // generous: only a broken renderer waits this long

// The monotonic clock, whatever test time ALooper::GetNowUs answers.
inline int64_t realNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
}

// Waits on cond under lock until pred holds or the time is up.
template <typename Pred>
bool waitUntil(Mutex& lock, Condition& cond, int64_t timeoutUs, Pred pred) {
    const int64_t deadlineUs = realNowUs() + timeoutUs;
    while (!pred()) {
        const int64_t leftUs = deadlineUs - realNowUs();
        if (leftUs <= 0) {
            return false;
        }
        cond.waitRelative(lock, leftUs * 1000);
    }
    return true;
}

struct ScriptedGenerator : public OutputGenerator {
    enum { kWhatRenderBuffer = 'RndB' };

    // An item the renderer posted back.
    struct Returned {
        int64_t timeUs = -1;
        int32_t generation = 0;
        bool hasRender = false;
        int32_t render = 0;
        bool hasTimestamp = false;
        int64_t timestampNs = 0;
        int64_t returnedAtUs = 0;
        bool eos = false;
    };

    // A call the renderer made.
    struct Call {
        std::string name;  // "start", "seek", "type", "surface", "params", "range"
        int64_t a = 0;     // seek: time; type: mode; range: enable
        int64_t b = 0;     // seek: frame type; type: time; range: start
        int64_t c = 0;     // type: immediate; range: end
        sp<AMessage> params;

        Call(const char* n, int64_t x = 0, int64_t y = 0, int64_t z = 0) : name(n), a(x), b(y), c(z) {}
    };

    ScriptedGenerator() : OutputGenerator(nullptr) { mName = "Scripted"; }

    // --- Test thread.

    // A codec item (generation >= 0) or a backward copy (-1) with a CPU buffer of bufferSize bytes.
    sp<AMessage> makeItem(int64_t timeUs, int32_t generation = 0, size_t bufferSize = 16) {
        sp<AMessage> item = new AMessage(kWhatRenderBuffer, this);
        item->setInt64("timeUs", timeUs);
        item->setInt32("generation", generation);
        item->setSize("buffer-ix", generation >= 0 ? mNextIndex++ : SIZE_MAX);
        if (bufferSize > 0) {
            sp<MediaCodecBuffer> buffer = new MediaCodecBuffer(nullptr, new ABuffer(bufferSize));
            memset(buffer->data(), static_cast<int>(timeUs / 1000) & 0xff, bufferSize);
            item->setObject("buffer", buffer);
        }
        return item;
    }

    void queue(const sp<AMessage>& item) {
        Mutex::Autolock l(mOutputLock);
        mOutputBuffers.push_back(item);
    }
    void queueFrames(const std::vector<int64_t>& timesUs, int32_t generation = 0) {
        for (int64_t t : timesUs) queue(makeItem(t, generation));
    }
    // The stream's last item (a codec item with "eos" 1, as the forward codec queues it).
    void queueEos(int64_t timeUs = 0) {
        sp<AMessage> item = makeItem(timeUs, 0, 0);
        item->setInt32("eos", 1);
        queue(item);
    }
    // From the next take on an empty queue: -10103, the first time together with item (may be null).
    void endRange(const sp<AMessage>& item) {
        Mutex::Autolock l(mOutputLock);
        mRangeEnded = true;
        mRangeItem = item;
    }
    size_t queued() {
        Mutex::Autolock l(mOutputLock);
        return mOutputBuffers.size();
    }

    void setInitResult(status_t err) { mInitResult = err; }
    void setSurfaceResult(status_t err) { mSurfaceResult = err; }

    // Generator notifications, as the real generator sends them.
    void sendSeekCompleted(int64_t actualUs) { notifySeekCompleted(actualUs); }
    void sendTypeCompleted(int64_t actualFirstUs) { notifySetOutputTypeCompleted(actualFirstUs); }
    void sendFormatChanged(const sp<AMessage>& format) { notifyFormatChanged(format); }
    void sendError(int32_t err) { notifyError(err); }
    void sendRaw(int32_t what) {
        sp<AMessage> n = mNotify->dup();
        n->setInt32("what", what);
        n->post();
    }

    std::vector<Returned> returned() {
        Mutex::Autolock l(mRecordLock);
        return mReturned;
    }
    bool waitReturned(size_t count, int64_t timeoutUs = kWaitUs) {
        Mutex::Autolock l(mRecordLock);
        return waitUntil(mRecordLock, mRecordCond, timeoutUs, [&] { return mReturned.size() >= count; });
    }
    std::vector<Call> calls(const std::string& name = "") {
        Mutex::Autolock l(mRecordLock);
        std::vector<Call> out;
        for (const Call& c : mCalls) {
            if (name.empty() || c.name == name) out.push_back(c);
        }
        return out;
    }
    bool waitCall(const std::string& name, size_t count = 1, int64_t timeoutUs = kWaitUs) {
        Mutex::Autolock l(mRecordLock);
        return waitUntil(mRecordLock, mRecordCond, timeoutUs, [&] {
            size_t n = 0;
            for (const Call& c : mCalls) n += c.name == name;
            return n >= count;
        });
    }

    // --- Overrides: the renderer's calls.

    status_t start() override {
        record(Call("start"));
        return OK;
    }
    status_t seekTo(int64_t seekTimeUs, ravlo_frame_type type) override {
        dropQueue();
        record(Call("seek", seekTimeUs, type));
        return OK;
    }
    status_t setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs, bool immediate) override {
        dropQueue();
        record(Call("type", mode, lastRenderTimeUs, immediate ? 1 : 0));
        return OK;
    }
    status_t setVideoSurface(const sp<Surface>& /*surface*/) override {
        record(Call("surface"));
        return mSurfaceResult;
    }
    status_t setParameters(const sp<AMessage>& params) override {
        Call c{"params"};
        c.params = params;
        record(c);
        return OK;
    }
    status_t setPlaybackRange(bool enable, int64_t startUs, int64_t endUs) override {
        record(Call("range", enable ? 1 : 0, startUs, endUs));
        return OK;
    }
    status_t getOutputBuffer(sp<AMessage>* buffer) override {
        {
            Mutex::Autolock l(mOutputLock);
            if (mOutputBuffers.empty() && mRangeEnded) {
                *buffer = mRangeItem;
                mRangeItem.clear();
                return INFO_RANGE_MODE_END_OF_STREAM;
            }
        }
        return OutputGenerator::getOutputBuffer(buffer);
    }

protected:
    ~ScriptedGenerator() override = default;

    void onMessageReceived(const sp<AMessage>& msg) override {
        if (msg->what() != kWhatRenderBuffer) {
            OutputGenerator::onMessageReceived(msg);
            return;
        }
        Returned r;
        msg->findInt64("timeUs", &r.timeUs);
        msg->findInt32("generation", &r.generation);
        r.hasRender = msg->findInt32("render", &r.render);
        r.hasTimestamp = msg->findInt64("timestampNs", &r.timestampNs);
        int32_t eos = 0;
        r.eos = msg->findInt32("eos", &eos) && eos == 1;
        r.returnedAtUs = ALooper::GetNowUs();
        Mutex::Autolock l(mRecordLock);
        mReturned.push_back(r);
        mRecordCond.broadcast();
    }

    status_t onInit(bool) override { return mInitResult; }
    void onStart() override {}
    void onPause() override {}
    void onSeek(int64_t, ravlo_frame_type) override {}
    void onReset() override {}
    void onFlush() override {}
    void onSetParameters(const sp<AMessage>&) override {}
    void onRequestOutputBuffer() override {}

private:
    void record(const Call& c) {
        Mutex::Autolock l(mRecordLock);
        mCalls.push_back(c);
        mRecordCond.broadcast();
    }
    // What a real generator's flush does to the queue: items queued before it are gone.
    void dropQueue() {
        Mutex::Autolock l(mOutputLock);
        mOutputBuffers.clear();
        mOutputStatus = OK;
        mRangeEnded = false;
        mRangeItem.clear();
    }

    size_t mNextIndex = 0;  // test thread only
    std::atomic<status_t> mInitResult{OK};
    std::atomic<status_t> mSurfaceResult{OK};
    bool mRangeEnded = false;   // guarded by mOutputLock
    sp<AMessage> mRangeItem;    // guarded by mOutputLock

    Mutex mRecordLock;
    Condition mRecordCond;
    std::vector<Returned> mReturned;
    std::vector<Call> mCalls;
};

struct EngineTap : public AHandler {
    enum { kWhatVideoNotify = 17 };

    EngineTap() {
        mLooper = new ALooper;
        mLooper->setName("EngineTap");
        mLooper->start();
    }
    void attach() { mLooper->registerHandler(this); }
    void stop() {
        mLooper->unregisterHandler(id());
        mLooper->stop();
    }

    sp<AMessage> notifyMessage(int32_t rendererId = 7) {
        sp<AMessage> msg = new AMessage(kWhatVideoNotify, this);
        msg->setInt32("r-id", rendererId);
        return msg;
    }

    // Reports in arrival order, as "what".
    std::vector<int32_t> history() {
        Mutex::Autolock l(mLock);
        std::vector<int32_t> out;
        for (const sp<AMessage>& m : mReports) {
            int32_t w = 0;
            m->findInt32("what", &w);
            out.push_back(w);
        }
        return out;
    }
    size_t count(int32_t what) {
        size_t n = 0;
        for (int32_t w : history()) n += w == what;
        return n;
    }
    // The index-th report of this kind (0 first), waiting for it; null on time-out.
    sp<AMessage> waitFor(int32_t what, size_t index = 0, int64_t timeoutUs = kWaitUs) {
        Mutex::Autolock l(mLock);
        sp<AMessage> found;
        waitUntil(mLock, mCond, timeoutUs, [&] {
            size_t n = 0;
            for (const sp<AMessage>& m : mReports) {
                int32_t w = 0;
                if (m->findInt32("what", &w) && w == what && n++ == index) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

protected:
    ~EngineTap() override = default;

    void onMessageReceived(const sp<AMessage>& msg) override {
        Mutex::Autolock l(mLock);
        mReports.push_back(msg);
        mCond.broadcast();
    }

private:
    sp<ALooper> mLooper;
    Mutex mLock;
    Condition mCond;
    std::vector<sp<AMessage>> mReports;
};

// Runs fn on looper and waits: a barrier behind everything posted to that looper before.
inline void runOn(const sp<ALooper>& looper, const std::function<void()>& fn) {
    struct Runner : public AHandler {
        std::function<void()> fn;
        void onMessageReceived(const sp<AMessage>& msg) override {
            sp<AReplyToken> token;
            msg->senderAwaitsResponse(&token);
            fn();
            (new AMessage)->postReply(token);
        }
    };
    sp<Runner> runner = new Runner;
    runner->fn = fn;
    looper->registerHandler(runner);
    sp<AMessage> response;
    (new AMessage(0, runner))->postAndAwaitResponse(&response);
    looper->unregisterHandler(runner->id());
}

// "actualSeekTimeUs" of a 'sekC' report, -1 without one.
inline int64_t seekTimeOf(const sp<AMessage>& report) {
    int64_t t = -1;
    EXPECT_NE(nullptr, report) << "no seek completion";
    if (report != nullptr) {
        EXPECT_TRUE(report->findInt64("actualSeekTimeUs", &t));
    }
    return t;
}

// The engine's side of a video renderer: its looper, the clock, the report tap and the displays.
struct VideoRendererHost {
    VideoRendererHost() {
        looper = new ALooper;
        looper->setName("VideoRenderer");
        looper->start(false, false, -16);
        tap = new EngineTap;
        tap->attach();
        clock = new AClock;
    }
    ~VideoRendererHost() {
        if (renderer != nullptr) {
            looper->unregisterHandler(renderer->id());
        }
        looper->stop();
        renderer.clear();  // resets the generator
        tap->stop();
        for (const sp<DisplayConsumer>& d : displays) d->stop();
    }

    // A display and its surface, connected for media output unless the codec is to connect it.
    sp<Surface> newSurface(sp<DisplayConsumer>* out, bool connect, bool keepFrames) {
        DisplayConsumer::Options options;
        options.keepFrames = keepFrames;
        options.keepPixels = keepFrames;
        sp<IGraphicBufferProducer> producer;
        sp<DisplayConsumer> d = DisplayConsumer::create(options, &producer);
        sp<Surface> s = new Surface(producer, true);
        if (connect) {
            EXPECT_EQ(0, native_window_api_connect(s.get(), NATIVE_WINDOW_API_MEDIA));
        }
        displays.push_back(d);
        *out = d;
        return s;
    }

    // Registers and initialises the renderer, as the engine's pipeline assembly does.
    void attach(const sp<OutputGenerator>& generator, const sp<AMessage>& format) {
        renderer = new VideoRenderer(generator, clock, tap->notifyMessage(), format, surface, 0);
        looper->registerHandler(renderer);
        EXPECT_EQ(OK, renderer->init(false));
        sp<AMessage> done = tap->waitFor(Renderer::kWhatInitCompleted);
        int32_t err = -1;
        EXPECT_TRUE(done != nullptr && done->findInt32("err", &err) && err == OK);
    }

    sp<ALooper> looper;
    sp<EngineTap> tap;
    sp<AClock> clock;
    std::vector<sp<DisplayConsumer>> displays;
    sp<DisplayConsumer> display;
    sp<Surface> surface;
    sp<VideoRenderer> renderer;
};

}  // namespace rtest
}  // namespace android
