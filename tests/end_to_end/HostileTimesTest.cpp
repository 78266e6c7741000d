// Recordings whose sample times are odd (media/OddTimes.h) played over the real pipeline in both directions: whatever
// the times become, every playback ends, with MEDIA_PLAYBACK_COMPLETE or MEDIA_ERROR, soon after the
// last frame it showed.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <foundation/ALooper.h>
#include <media/MPEG4Extractor.h>

#include "end_to_end/EndToEndSupport.h"
#include "faults/FaultTestSupport.h"
#include "interface/RavloWrapper.h"
#include "media/MediaTestUtil.h"
#include "media/OddTimes.h"

namespace android {
namespace {

using Bytes = std::vector<uint8_t>;

// How long a playback may go on after its last frame (or its start, when it shows none), beyond the
// recording's duration and the second past it that the parser keeps sample times within.
constexpr int64_t kSlackUs = 3000000;

struct Outcome {
    bool ended = false;       // MEDIA_PLAYBACK_COMPLETE or MEDIA_ERROR came
    int64_t afterLastUs = 0;  // from the last frame shown (or the start) to the end
    int64_t durationUs = 0;   // as the player reports it
    uint64_t frames = 0;
};

// Plays bytes in a direction from its start (forward) or end (backward) and waits for its end.
Outcome play(const Bytes& bytes, bool backward) {
    Outcome out;
    std::unique_ptr<e2e::Recording> recording = e2e::Recording::bytes(bytes);
    sp<IGraphicBufferProducer> producer;
    sp<faults::StallingConsumer> consumer = faults::StallingConsumer::create(&producer);
    sp<RavloWrapper> wrapper = new RavloWrapper;
    sp<e2e::EventLog> events = new e2e::EventLog;
    wrapper->setListener(events);
    EXPECT_EQ(OK, wrapper->setVideoSurfaceTexture(producer, 0));
    EXPECT_EQ(OK, wrapper->init(recording->fd(), 0, recording->length()));
    EXPECT_TRUE(events->waitForAny({MEDIA_PREPARED, MEDIA_ERROR}));
    if (events->count(MEDIA_ERROR) > 0) {
        out.ended = true;  // refused at the opening
    } else {
        int64_t startUs = ALooper::GetNowUs();
        int durationMs = 0;
        EXPECT_EQ(OK, wrapper->getDuration(&durationMs));
        out.durationUs = durationMs * 1000LL;
        if (backward) {
            EXPECT_EQ(OK, wrapper->setPlaybackDirection(RAVLO_PLAYBACK_DIRECTION_BACKWARD));
            EXPECT_EQ(OK, wrapper->seekTo(durationMs, RAVLO_SEEK_EXACT));
            EXPECT_TRUE(events->waitForAny({MEDIA_SEEK_COMPLETE, MEDIA_ERROR}, 5000)) << "the seek to the end";
        }
        EXPECT_EQ(OK, wrapper->start());
        // Watches the frames shown until the end comes (or 40 s pass).
        uint64_t frames = consumer->framesTaken();
        int64_t lastFrameUs = startUs;
        while (!events->waitForAny({MEDIA_PLAYBACK_COMPLETE, MEDIA_ERROR}, 5) &&
               ALooper::GetNowUs() - startUs < 40000000) {
            if (consumer->framesTaken() != frames) {
                frames = consumer->framesTaken();
                lastFrameUs = ALooper::GetNowUs();
            }
        }
        out.ended = events->waitForAny({MEDIA_PLAYBACK_COMPLETE, MEDIA_ERROR}, 0);
        out.afterLastUs = ALooper::GetNowUs() - lastFrameUs;
        out.frames = consumer->framesTaken();
    }
    faults::withinOrAbort(20000, "reset and destruction of the player", [&wrapper] {
        wrapper->reset();
        wrapper.clear();
    });
    consumer->abandon();
    return out;
}

TEST(HostileTimesTest, EveryPlaybackEndsSoonAfterItsLastFrameInBothDirections) {
    faults::clearPlatformSeams();
    for (const char* fixture : {"av_main_bframes.mp4", "video_only.mp4"}) {
        for (const test::OddTimesCase& c : test::oddTimesCases()) {
            if (c.needsCtts && fixture[3] != 'm') continue;
            const Bytes bytes = test::withOddTimes(fixture, c);
            for (bool backward : {false, true}) {
                SCOPED_TRACE(std::string(fixture) + ", " + c.what + (backward ? ", backward" : ", forward"));
                const Outcome o = play(bytes, backward);
                EXPECT_TRUE(o.ended) << o.frames << " frames shown";
                EXPECT_LT(o.afterLastUs, o.durationUs + MPEG4Extractor::kMaxTimePastEndUs + kSlackUs)
                        << o.frames << " frames shown";
            }
        }
    }
}

}  // namespace
}  // namespace android
