// What fuzzing the facade's Parcels found, played over the real pipeline: audio disabled while the audio
// path is being rebuilt (the rebuilt renderer goes before it reports its initialisation) must leave
// nothing waiting for it: the video plays on to the end and later requests complete.
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <utils/String16.h>

#include "facade/FacadeTestSupport.h"
#include "faults/FaultTestSupport.h"
#include "interface/RavloTypes.h"

namespace android {
namespace {

status_t setExcludeAudio(const sp<RavloWrapper>& wrapper, int32_t value) {
    Parcel p;
    p.writeInt32(value);
    return wrapper->setParameter(EXCLUDE_AUDIO_TRACK, p);
}

struct RebuildCase {
    const char* name;
    const char* fixture;
    // Starts a rebuild of the audio path; runs while the engine's looper is held.
    std::function<void(const sp<RavloWrapper>&)> startRebuild;
};

const RebuildCase kCases[] = {
    {"AudioEnabledAgain", "av_baseline.mp4",
     [](const sp<RavloWrapper>& w) {
         EXPECT_EQ(OK, setExcludeAudio(w, 1));
         EXPECT_EQ(OK, setExcludeAudio(w, 0));
     }},
    {"RegionUpdate", "slowmo.mp4",
     [](const sp<RavloWrapper>& w) {
         Parcel text;
         text.writeString16(String16("500:1000:3\n"));
         EXPECT_EQ(OK, w->updateRegionKVFData(0, text));
     }},
};

class AudioRebuildAbandonedTest : public ::testing::TestWithParam<RebuildCase> {
protected:
    void SetUp() override { faults::clearPlatformSeams(); }
};

TEST_P(AudioRebuildAbandonedTest, PlaybackAndRequestsGoOnWithoutAudio) {
    faults::FaultPlayer player(GetParam().fixture);
    ASSERT_TRUE(player.prepare());
    player.start();
    usleep(300000);

    // The requests reach the engine back to back: the rebuilt renderer cannot report before audio goes.
    sp<LooperRunner> runner = LooperRunner::on(RavloWrapperTestPeer::looper(player.wrapper()));
    std::mutex lock;
    std::condition_variable cond;
    bool release = false;
    runner->post([&] {
        std::unique_lock<std::mutex> l(lock);
        cond.wait(l, [&] { return release; });
    });
    GetParam().startRebuild(player.wrapper());
    EXPECT_EQ(OK, setExcludeAudio(player.wrapper(), 1));
    {
        std::lock_guard<std::mutex> l(lock);
        release = true;
        cond.notify_all();
    }

    EXPECT_EQ(OK, player.wrapper()->seekTo(1000, RAVLO_SEEK_EXACT));
    EXPECT_TRUE(player.events().waitFor(MEDIA_SEEK_COMPLETE, nullptr, -1, 5000));
    const uint64_t frames = player.consumer().framesTaken();
    EXPECT_TRUE(player.events().waitFor(MEDIA_PLAYBACK_COMPLETE, nullptr, -1, 10000));
    EXPECT_GT(player.consumer().framesTaken(), frames);
    EXPECT_EQ(0u, player.events().count(MEDIA_ERROR));
    RavloWrapperTestPeer::looper(player.wrapper())->unregisterHandler(runner->id());
    EXPECT_LT(player.teardown(), 5000);
}

INSTANTIATE_TEST_SUITE_P(Findings, AudioRebuildAbandonedTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RebuildCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace android
