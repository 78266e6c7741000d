// A renderer that records what the engine asks of it: every message posted to its handler and every
// direct call, and answers the direct calls as configured.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <audio/AudioPlaybackRate.h>
#include <foundation/AMessage.h>

#include "outputgenerator/OutputGenerator.h"
#include "services/AClock.h"
#include "renderer/Renderer.h"

namespace android {
namespace e2e {

class FakeRenderer : public Renderer {
public:
    FakeRenderer() : Renderer(nullptr, nullptr, nullptr, nullptr) { mName = "Fake"; }

    // Recorded messages (their codes and entries) and direct calls, in order.
    std::vector<sp<AMessage>> messages() {
        std::lock_guard<std::mutex> l(mLock);
        return mMessages;
    }
    std::vector<uint32_t> codes() {
        std::vector<uint32_t> out;
        for (const sp<AMessage>& m : messages()) {
            out.push_back(m->what());
        }
        return out;
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> l(mLock);
        return mCalls;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mLock);
        mMessages.clear();
        mCalls.clear();
    }

    // Returns once the renderer's looper has handled everything posted to it before (at once when the
    // renderer is no longer registered).
    void barrier() {
        sp<AMessage> response;
        (new AMessage(kWhatBarrier, this))->postAndAwaitResponse(&response);
    }

    status_t setPlaybackSettings(float speed) override {
        record("setPlaybackSettings " + std::to_string(speed));
        return mSettingsResult;
    }
    status_t getPlaybackSettings(AudioPlaybackRate* rate) override {
        record("getPlaybackSettings");
        rate->mSpeed = mReportedSpeed;
        return OK;
    }
    status_t updateVideoScheduler(float speed) override {
        record("updateVideoScheduler " + std::to_string(speed));
        return OK;
    }

    status_t mSettingsResult = OK;
    float mReportedSpeed = 1.0f;

protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        sp<AReplyToken> replyID;
        if (msg->what() == kWhatBarrier && msg->senderAwaitsResponse(&replyID)) {
            (new AMessage)->postReply(replyID);
            return;
        }
        std::lock_guard<std::mutex> l(mLock);
        mMessages.push_back(msg);
    }
    status_t onInit() override { return OK; }
    void onStart() override {}
    void onPause() override {}
    void onSeekTo(int64_t, ravlo_frame_type) override {}
    void onDrainOutput(const sp<AMessage>&) override {}
    void onPostDrainOutput(const sp<AMessage>&) override {}
    void onSetRendererMode(ravlo_mode_type) override {}
    void onSetPlaybackRange(bool, int64_t, int64_t) override {}

private:
    enum { kWhatBarrier = 'fkBr' };

    void record(const std::string& call) {
        std::lock_guard<std::mutex> l(mLock);
        mCalls.push_back(call);
    }

    std::mutex mLock;
    std::vector<sp<AMessage>> mMessages;
    std::vector<std::string> mCalls;
};

}  // namespace e2e
}  // namespace android
