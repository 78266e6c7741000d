// Faults injected in the host layer while a recording plays over the real pipeline: each ends as the
// engine's failure handling says (MEDIA_ERROR with the status, a recovered playback that completes, or a
// playback that stalls without a report), and in every case reset and the player's destruction end in
// bounded time and leave no descriptor open.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <audio/VirtualAudioTrack.h>
#include <codec/MediaCodec.h>
#include <media/FileSource.h>
#include <utils/Errors.h>
#include <utils/Properties.h>

#include "faults/FaultTestSupport.h"

namespace android {
namespace faults {
namespace {

enum Outcome { kMediaError, kCompleted, kStalled };

const char* outcomeName(Outcome o) {
    switch (o) {
        case kMediaError:
            return "MEDIA_ERROR";
        case kCompleted:
            return "playback complete";
        default:
            return "stalled";
    }
}

// What the seams caught of the pipeline under test.
struct Pipeline {
    std::mutex lock;
    std::vector<wp<MediaCodec>> codecs;

    sp<MediaCodec> codec(bool video) {
        std::lock_guard<std::mutex> l(lock);
        for (const wp<MediaCodec>& weak : codecs) {
            sp<MediaCodec> c = weak.promote();
            if (c == nullptr) continue;
            AString name;
            c->getName(&name);
            if ((strstr(name.c_str(), "avc") != nullptr) == video) return c;
        }
        return nullptr;
    }
};

using Injection = std::function<void(FaultPlayer&, Pipeline&)>;

struct FaultCase {
    const char* name;
    // Before init: seams that act when the pipeline is built.
    std::function<void(Pipeline&)> arm;
    // At injectAtMs after start (none: the armed seams are the fault).
    int injectAtMs;
    Injection inject;
    Outcome expected;
    status_t error;  // kMediaError: the status the listener hears (ext2)
    // More to check before the teardown.
    std::function<void(FaultPlayer&)> check = nullptr;
    // A codec in its error state refuses the next input (INVALID_OPERATION); the generator may hear of
    // that refusal before the codec's own error callback arrives.
    bool inputRefusalMayComeFirst = false;
};

// A fault of the running codec of one kind.
Injection onCodec(bool video, std::function<void(MediaCodec&)> fault) {
    return [video, fault](FaultPlayer&, Pipeline& pipeline) {
        sp<MediaCodec> codec = pipeline.codec(video);
        ASSERT_NE(nullptr, codec);
        fault(*codec);
    };
}

// A fault of the audio device's current track.
Injection onTrack(std::function<void(VirtualAudioTrack&)> fault) {
    return [fault](FaultPlayer&, Pipeline&) {
        sp<VirtualAudioTrack> track = AudioDevice::lastTrack();
        ASSERT_NE(nullptr, track);
        fault(*track);
    };
}

// Every track the device makes refuses to play.
void refuseTracks(Pipeline&) {
    AudioDevice::setTrackFactory([](const AudioTrackConfig& config) {
        sp<VirtualAudioTrack> track = new VirtualAudioTrack(config);
        track->setInitCheckResult(NO_INIT);
        return track;
    });
}

const FaultCase kCases[] = {
    {"ReadErrorDuringPlayback", nullptr, 1000,
     [](FaultPlayer&, Pipeline&) {
         FileSource::SetReadHookForTest([](off64_t, void*, size_t, ssize_t) -> ssize_t { return -EIO; });
     },
     kMediaError, ERROR_IO},
    {"FileTruncatedDuringPlayback", nullptr, 1000,
     [](FaultPlayer& p, Pipeline&) { ASSERT_EQ(0, ftruncate(p.fd(), p.length() / 3)); }, kMediaError, ERROR_IO},
    {"CorruptSampleData", nullptr, 500,
     [](FaultPlayer&, Pipeline&) {
         FileSource::SetReadHookForTest([](off64_t, void* data, size_t size, ssize_t result) {
             // The payload of every larger sample, past its first NAL unit's header.
             uint8_t* bytes = static_cast<uint8_t*>(data);
             for (ssize_t i = 16; i < result && size > 256; i += 7) bytes[i] ^= 0x5a;
             return result;
         });
     },
     kCompleted, OK},
    {"VideoCodecFatalError", nullptr, 1000, onCodec(true, [](MediaCodec& c) { c.signalFatalError(ERROR_MALFORMED); }),
     kMediaError, ERROR_MALFORMED, nullptr, true},
    {"AudioCodecFatalError", nullptr, 1000,
     onCodec(false, [](MediaCodec& c) { c.signalFatalError(ERROR_UNSUPPORTED); }), kMediaError, ERROR_UNSUPPORTED,
     nullptr, true},
    {"VideoCodecRefusesInput", nullptr, 1000,
     onCodec(true, [](MediaCodec& c) { c.failNextCall("queueInputBuffer", -EIO); }), kMediaError, -EIO},
    // Write mode: every write fails from then on; the renderer retries and reports nothing.
    {"AudioDeviceTornDown", nullptr, 1000, onTrack([](VirtualAudioTrack& t) { t.injectTearDown(); }), kStalled, OK},
    {"AudioDeviceUnderruns", nullptr, 1000,
     onTrack([](VirtualAudioTrack& t) {
         t.scriptWriteResult(0);  // takes nothing: the device runs dry
         usleep(600000);
         t.clearScript();
     }),
     kCompleted, OK, [](FaultPlayer&) { EXPECT_GT(AudioDevice::totals().underruns, 0u); }},
    {"AudioDeviceRefusesTrack", refuseTracks, -1, nullptr, kMediaError, UNKNOWN_ERROR},
    {"OffloadTrackTornDown",
     [](Pipeline&) {
         property_set("vekmm.ravlo.enableoffload", "1");
         AudioDevice::setOffloadSupported(true);
     },
     1000,
     onTrack([](VirtualAudioTrack& t) {
         ASSERT_TRUE(t.isOffload());
         t.injectTearDown();  // callback mode: the renderer hears of it and the PCM path takes over
     }),
     kCompleted, OK},
    {"SurfaceStallsThenResumes", nullptr, 1000,
     [](FaultPlayer& p, Pipeline&) {
         p.consumer().setStalled(true);
         usleep(1500000);
         p.consumer().setStalled(false);
     },
     kCompleted, OK},
    {"SurfaceStallsForGood", nullptr, 1000, [](FaultPlayer& p, Pipeline&) { p.consumer().setStalled(true); },
     kStalled, OK},
    {"SurfaceAbandoned", nullptr, 1000, [](FaultPlayer& p, Pipeline&) { p.consumer().abandon(); }, kMediaError,
     NO_INIT},
    {"VideoCodecFailsToConfigure",
     [](Pipeline&) {
         MediaCodec::SetCreationHookForTest([](const sp<MediaCodec>& codec) {
             AString name;
             codec->getName(&name);
             if (strstr(name.c_str(), "avc") != nullptr) codec->failNextCall("configure", -EIO);
         });
     },
     -1, nullptr, kMediaError, -EIO},
};

class FaultInjectionTest : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        clearPlatformSeams();
        mDescriptors = openDescriptorCount();
    }
    void TearDown() override { clearPlatformSeams(); }
    int mDescriptors = 0;
};

TEST_P(FaultInjectionTest, EndsAsDesignedAndTearsDown) {
    const FaultCase& c = GetParam();
    Pipeline pipeline;
    MediaCodec::SetCreationHookForTest([&pipeline](const sp<MediaCodec>& codec) {
        std::lock_guard<std::mutex> l(pipeline.lock);
        pipeline.codecs.push_back(codec);
    });
    if (c.arm) c.arm(pipeline);
    {
        FaultPlayer player("av_baseline.mp4");
        uint64_t framesBefore = 0;
        int64_t injectedUs = ALooper::GetNowUs();
        if (player.prepare()) {
            player.start();
            if (c.inject) {
                usleep(c.injectAtMs * 1000);
                framesBefore = player.consumer().framesTaken();
                c.inject(player, pipeline);
                injectedUs = ALooper::GetNowUs();
            }
        }

        // The recording lasts 4 s: an outcome is due well before 8 s.
        const bool reported = player.events().waitForAny({MEDIA_ERROR, MEDIA_PLAYBACK_COMPLETE}, 8000);
        Outcome outcome = kStalled;
        e2e::EventLog::Event error;
        if (player.events().waitFor(MEDIA_ERROR, &error, -1, 0)) {
            outcome = kMediaError;
        } else if (reported) {
            outcome = kCompleted;
        }
        printf("fault %s: %s (%d) after %lld ms\n", c.name, outcomeName(outcome), outcome == kMediaError ? error.ext2 : 0,
               (long long)((ALooper::GetNowUs() - injectedUs) / 1000));
        EXPECT_EQ(c.expected, outcome) << outcomeName(outcome);
        if (outcome == kMediaError && c.expected == kMediaError) {
            EXPECT_EQ(MEDIA_ERROR_UNKNOWN, error.ext1);
            if (!(c.inputRefusalMayComeFirst && error.ext2 == INVALID_OPERATION)) {
                EXPECT_EQ(c.error, error.ext2);
            }
        }
        if (c.expected == kCompleted) {
            EXPECT_GT(player.consumer().framesTaken(), framesBefore) << "no frame after the fault";
        }
        if (c.check) c.check(player);
        const int64_t teardownMs = player.teardown();
        printf("fault %s: reset and destruction in %lld ms\n", c.name, (long long)teardownMs);
        EXPECT_LT(teardownMs, 5000);
    }
    MediaCodec::SetCreationHookForTest(nullptr);
    EXPECT_EQ(mDescriptors, waitForDescriptorCount(mDescriptors));
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjectionTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
}  // namespace android
