// Recordings whose sample times are odd (a timescale of 1, huge deltas, offsets and edits, a media
// duration of 2^61, every sample at one time) played over the real pipeline in both directions: whatever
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
#include "media/Mp4Boxes.h"

namespace android {
namespace {

using test::Mp4Box;
using Bytes = std::vector<uint8_t>;

// How long a playback may go on after its last frame (or its start, when it shows none), beyond the
// recording's duration and the second past it that the parser keeps sample times within.
constexpr int64_t kSlackUs = 3000000;

struct HostileCase {
    const char* what;
    std::function<void(Mp4Box* videoTrak)> mutate;
};

Bytes& payloadOf(Mp4Box* trak, const std::vector<std::string>& path) { return trak->find(path)->payload; }

const std::vector<std::string> kStbl = {"mdia", "minf", "stbl"};
std::vector<std::string> stbl(const char* box) {
    std::vector<std::string> p = kStbl;
    p.push_back(box);
    return p;
}

const HostileCase kCases[] = {
        {"video timescale 1", [](Mp4Box* t) { test::putU32(&payloadOf(t, {"mdia", "mdhd"}), 12, 1); }},
        {"a video delta of 2^31", [](Mp4Box* t) { test::putU32(&payloadOf(t, stbl("stts")), 12, 0x80000000u); }},
        {"every video delta 0", [](Mp4Box* t) { test::putU32(&payloadOf(t, stbl("stts")), 12, 0); }},
        {"a media duration of 2^61 and no edit",
         [](Mp4Box* t) {
             t->remove("edts");
             Bytes& mdhd = payloadOf(t, {"mdia", "mdhd"});
             const uint32_t timescale = test::getU32(mdhd, 12);
             Bytes v1 = test::fullBox(1, 0, {0, 0, 0, 0, timescale});
             test::appendU64(&v1, uint64_t(1) << 61);
             v1.insert(v1.end(), mdhd.begin() + 20, mdhd.end());
             mdhd = v1;
         }},
        {"an edit of 2^32 - 1 ms", [](Mp4Box* t) { test::putU32(&payloadOf(t, {"edts", "elst"}), 8, 0xffffffffu); }},
        {"an edit starting at 2^31 - 1 units",
         [](Mp4Box* t) { test::putU32(&payloadOf(t, {"edts", "elst"}), 12, 0x7fffffffu); }},
        {"a composition offset of INT_MIN",
         [](Mp4Box* t) {
             Bytes& ctts = payloadOf(t, stbl("ctts"));
             test::putU32(&ctts, 12, 0x80000000u);
         }},
        {"every composition offset INT_MIN",
         [](Mp4Box* t) {
             Bytes& ctts = payloadOf(t, stbl("ctts"));
             for (size_t at = 12; at + 4 <= ctts.size(); at += 8) test::putU32(&ctts, at, 0x80000000u);
         }},
};

// The recording with its video trak changed.
Bytes hostile(const char* fixture, const HostileCase& c) {
    std::vector<Mp4Box> boxes = test::parseMp4(test::readFile(test::fixturePath(fixture)));
    for (Mp4Box& b : boxes) {
        if (b.type == "moov") c.mutate(b.find({"trak"}));
    }
    return test::writeMp4(boxes);
}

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
        for (const HostileCase& c : kCases) {
            const bool hasCtts = fixture[3] == 'm';
            if (!hasCtts && std::string(c.what).find("composition") != std::string::npos) continue;
            const Bytes bytes = hostile(fixture, c);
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
