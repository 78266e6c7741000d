// Opening a recording on "Ravlo Looper": the track records and file keys, the region metadata told to
// the sources, the super-slow report, the track-information Parcel, the media-usage information, the
// parameters, the offload exclusions and the seek track selection.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <binder/Parcel.h>
#include <log/log_capture.h>
#include <media/MPEG4Extractor.h>
#include <media/MetaData.h>
#include <utils/Properties.h>

#include "end_to_end/EndToEndSupport.h"
#include "facade/FacadeTestSupport.h"

using namespace android;
using namespace android::e2e;

namespace {

// Checks what the engine has learned once a recording is open, mostly by running the opening step
// directly. The fixture keeps kWhatInit from the engine, so open() can call openFile() on the
// engine's looper, and tracks() and fields() then copy the results out on that same looper. init()
// has to precede openFile(), and tests that open several recordings on one engine put resetAsync()
// and a barrier between them. The report and nothing-to-play tests do without the fixture: they
// start a RavloWrapper and judge it by the events its listener receives.
class OpeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        mLooper = new ALooper;
        mLooper->setName("Ravlo Looper");
        // Not on the calling thread, so the test thread stays free to wait on the looper. The last
        // argument is the thread's priority.
        ASSERT_EQ(OK, mLooper->start(false, true, -16));
        mEngine = new Ravlo(getpid());
        // The engine must be registered before anything is posted to it; messages for a handler
        // without a looper are dropped.
        mLooper->registerHandler(mEngine);
        mRunner = LooperRunner::on(mLooper);
        // The test runs the opening itself; the engine takes every other message.
        RavloTestPeer::setMessageHook(mEngine, [](const sp<AMessage>& msg) { return msg->what() == Ravlo::kWhatInit; });
    }

    void TearDown() override {
        // The hook goes before the looper stops, so messages handled from here on are no longer
        // passed to it.
        RavloTestPeer::setMessageHook(mEngine, nullptr);
        // With the looper stopped, no message is being handled when the test gives up its
        // reference to the engine.
        mLooper->stop();
        mEngine.clear();
    }

    // Runs init() and the opening step one after the other and returns the result of the opening
    // step. init() must succeed even for a file that then cannot be opened.
    status_t open(const Recording& recording) {
        // EXPECT, because gtest's ASSERT returns without a value and so cannot be used in a
        // function that returns one.
        EXPECT_EQ(OK, mEngine->init(recording.fd(), 0, recording.length()));
        status_t err = OK;
        mRunner->run([&] { err = RavloTestPeer::openFile(mEngine); });
        return err;
    }

    // A copy made on the engine's looper, so the test can go through it while the engine carries
    // on. Source references in the copy stay valid until it is destroyed.
    std::vector<RavloTestPeer::Track> tracks() {
        std::vector<RavloTestPeer::Track> out;
        mRunner->run([&] { out = RavloTestPeer::tracks(mEngine); });
        return out;
    }

    // All fields are copied in one closure, so they belong to the same moment.
    RavloTestPeer::Fields fields() {
        RavloTestPeer::Fields f;
        mRunner->run([&] { f = RavloTestPeer::snapshot(mEngine); });
        return f;
    }

    sp<ALooper> mLooper;
    sp<Ravlo> mEngine;
    sp<LooperRunner> mRunner;
};

// Returns -1 if the format has no duration, a value that matches none of the expected ones.
int64_t formatDurationUs(const sp<IMediaSource>& source) {
    int64_t us = -1;
    source->getFormat()->findInt64(kKeyDuration, &us);
    return us;
}

// --- Track records and file keys.

TEST_F(OpeningTest, EveryAudioAndVideoTrackIsRecordedAndTheFirstOfEachKindSelected) {
    // One row for each recording. In types, 1 is video and 2 is audio, in the order of the file's
    // tracks; selected marks the first of each kind, so two_audio.mp4 gives true, true, false.
    struct Case {
        std::string path;
        std::vector<int32_t> types;
        std::vector<bool> selected;
        // Both this and the sync interval come from the video track and stay at -1 for a recording
        // that has audio only.
        int32_t frameRate;
        int64_t avgSyncIntervalUs;
        bool orvane;
        int32_t recordType, recordingMode;
    } cases[] = {
            {sharedFixture("av_baseline.mp4"), {1, 2}, {true, true}, 30, 500000, false, 0, 0},
            {sharedFixture("audio_only.mp4"), {2}, {true}, -1, -1, false, 0, 0},
            {sharedFixture("video_only.mp4"), {1}, {true}, 30, 500000, false, 0, 0},
            {ownFixture("two_audio.mp4"), {1, 2, 2}, {true, true, false}, 30, 500000, false, 0, 0},
            {sharedFixture("slowmo.mp4"), {1, 2}, {true, true}, 30, 500000, false, 0, 1},
            {sharedFixture("fastfirst.mp4"), {1, 2}, {true, true}, 30, 500000, false, 0, 2},
            {sharedFixture("superslow.mp4"), {1, 2}, {true, true}, 30, 500000, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<Recording> recording = Recording::file(c.path);
        ASSERT_EQ(OK, open(*recording));
        const std::vector<RavloTestPeer::Track> t = tracks();
        ASSERT_EQ(c.types.size(), t.size());
        for (size_t i = 0; i < t.size(); ++i) {
            // No track is skipped in these recordings, so the index in the file equals the
            // position in the list.
            EXPECT_EQ(i, t[i].index);
            EXPECT_EQ(c.types[i], t[i].type);
            EXPECT_EQ(c.selected[i], t[i].selected);
            EXPECT_NE(nullptr, t[i].source);
        }
        const RavloTestPeer::Fields f = fields();
        EXPECT_EQ(4000000, f.durationUs);  // the file's
        EXPECT_EQ(c.frameRate, f.videoFrameRate);
        EXPECT_EQ(c.avgSyncIntervalUs, f.avgSyncIntervalUs);
        EXPECT_EQ(c.orvane, f.orvaneRecording);
        EXPECT_EQ(c.recordType, f.audioRecordType);
        EXPECT_EQ(c.recordingMode, f.recordingMode);
        EXPECT_EQ(-1, f.metadataFd);  // the region metadata was read
        mEngine->resetAsync();        // a new opening starts from the defaults and keeps no old track
        mRunner->barrier();
    }
}

// Its region metadata is not read (it could only cost), and its descriptor is closed all the same.
TEST_F(OpeningTest, FileWithoutPlayableTrackFailsAndClosesItsMetadataDescriptor) {
    // 4096 letters form no MP4 structure, so the extractor finds no track in them.
    const std::vector<uint8_t> text(4096, 'x');
    std::unique_ptr<Recording> notMp4 = Recording::bytes(text);
    EXPECT_EQ(UNKNOWN_ERROR, open(*notMp4));
    EXPECT_TRUE(tracks().empty());
    EXPECT_EQ(-1, fields().metadataFd);
}

// One track is made unplayable by patching the file in memory. The other must still be opened
// under its own number.
TEST_F(OpeningTest, VideoTrackWithoutSizeIsSkipped) {
    // The visual sample entry of av_baseline with width and height 0.
    std::vector<uint8_t> file = test::readFile(sharedFixture("av_baseline.mp4"));
    const int64_t stsd = test::findBox(file, {"moov", "trak", "mdia", "minf", "stbl", "stsd"}, 0);
    // Checked before the cast below, which would turn a negative "not found" into a huge offset.
    ASSERT_GT(stsd, 0);
    // Past the box header (8 bytes), version and flags (4) and the entry count (4): 16 bytes to
    // the first sample entry.
    const size_t entry = static_cast<size_t>(stsd) + 16;
    // The entry begins with its 4-byte size, so its type is at offset 4. The check makes sure the
    // patch lands in a video entry.
    ASSERT_EQ(0, memcmp(&file[entry + 4], "avc1", 4));
    // After the entry's 8-byte header come 24 bytes of other fields, then width and height with 16
    // bits each, so a single 32-bit zero clears both.
    test::putU32(&file, entry + 8 + 24, 0);
    std::unique_ptr<Recording> recording = Recording::bytes(file);

    ScopedLogCapture logs;
    ASSERT_EQ(OK, open(*recording));
    const std::vector<RavloTestPeer::Track> t = tracks();
    ASSERT_EQ(1u, t.size());
    EXPECT_EQ(Ravlo::kTrackAudio, t[0].type);
    // Audio is the only record left but keeps index 1, its number in the file. A position in the
    // list would be 0.
    EXPECT_EQ(1u, t[0].index);
    EXPECT_TRUE(logs.contains("video track 0 has no size: skipped"));
    Parcel parcel;
    mRunner->run([&] { RavloTestPeer::writeTrackInfo(mEngine, &parcel); });
    ParcelReader r(parcel);
    // The track information counts the recorded tracks, so the skipped video is not announced to
    // the listener either.
    EXPECT_EQ(1, r.i32());
}

// What the extractor answers for one track of av_baseline (0 video, 1 audio) is taken away: its type, or
// its source. That track is passed over, the other one is recorded alone.
TEST_F(OpeningTest, TrackWithoutTypeOrSourceIsSkipped) {
    // The hook alters the extractor's answer for one track index. In the first row audio loses its
    // MIME type and video remains, in the second video loses its source and audio remains.
    struct Case {
        const char* what;
        size_t track;
        int32_t remainingType;
        const char* log;
    } cases[] = {
            {"no MIME type", 1, Ravlo::kTrackVideo, "track 1 has no MIME type: skipped"},
            {"no source", 0, Ravlo::kTrackAudio, "track 0 has no source: skipped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The two rows differ in their track number, so that number also tells which of the two
        // answers is to be taken away.
        const bool noType = c.track == 1;
        MPEG4Extractor::SetTrackHookForTest([&](size_t index, sp<MetaData>* meta, sp<IMediaSource>* source) {
            if (index != c.track) return;
            // Either pointer may be null, so each is tested before use.
            if (noType && meta != nullptr) (*meta)->remove(kKeyMIMEType);
            if (!noType && source != nullptr) source->clear();
        });
        std::unique_ptr<Recording> recording = Recording::file(sharedFixture("av_baseline.mp4"));
        ScopedLogCapture logs;
        const status_t err = open(*recording);
        // The hook is static and refers to variables of this loop, so it is removed before an
        // ASSERT can leave the test.
        MPEG4Extractor::SetTrackHookForTest(nullptr);
        ASSERT_EQ(OK, err);
        const std::vector<RavloTestPeer::Track> t = tracks();
        ASSERT_EQ(1u, t.size());
        EXPECT_EQ(c.remainingType, t[0].type);
        // With two tracks the remaining one has the other number: 1 - 1 = 0 for video, 1 - 0 = 1
        // for audio.
        EXPECT_EQ(1 - c.track, t[0].index);
        EXPECT_TRUE(t[0].selected);
        EXPECT_NE(nullptr, t[0].source);
        EXPECT_TRUE(logs.contains(c.log));
        mEngine->resetAsync();
        mRunner->barrier();
    }
}

// --- Region metadata.

TEST_F(OpeningTest, RegionMetadataIsToldToEverySourceAndTheDescriptorOffsetKept) {
    // The forced superslow row can be checked against the report test below: the first region
    // lasts 1600 ms as stored (1000 to 2600) and 50 ms when forced (1000 to 1050). That takes 1550
    // ms away, and 4000000 - 1550000 = 2450000 us.
    struct Case {
        std::string path;
        bool forceNormal;
        int32_t kvfMode;
        int32_t regions;          // -1: no table
        int64_t videoDurationUs;  // on the timeline the sources deliver
    } cases[] = {
            {sharedFixture("av_baseline.mp4"), false, 0, -1, 4000000},
            {sharedFixture("slowmo.mp4"), false, 1, 2, 4625000},
            {sharedFixture("fastfirst.mp4"), false, 1, 2, 6062000},
            {sharedFixture("superslow.mp4"), false, 3, 2, 4000000},  // stored on its playback timeline
            {sharedFixture("superslow.mp4"), true, 0, 2, 2450000},   // the slowed moment at its own speed
    };
    // The first opening adds a data source descriptor. Later ones replace the descriptor before
    // them, so the count grows by 1 in the first round and by 0 afterwards.
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.forceNormal ? " forced to normal speed" : ""));
        std::unique_ptr<Recording> recording = Recording::file(c.path);
        // Duplicated descriptors share one file offset, so reading the metadata through a
        // duplicate would move the caller's position as well. A start other than 0 makes a missing
        // restore visible.
        ASSERT_EQ(777, lseek(recording->fd(), 777, SEEK_SET));
        Parcel force;
        force.writeInt32(c.forceNormal ? 1 : 0);
        // Set in every round and before the opening, as the flag affects what the sources are told
        // and one engine serves all rows.
        ASSERT_EQ(OK, mEngine->setParameter(KEY_PARAMETER_FORCE_NORMAL_SPEED, force));
        // Taken after the recording is created, so its own descriptor is in both counts.
        const int fdsBefore = countOpenFds();
        ASSERT_EQ(OK, open(*recording));
        // Seeking by 0 from the current position reports the offset without changing it.
        EXPECT_EQ(777, lseek(recording->fd(), 0, SEEK_CUR));
        // The metadata duplicate is closed; the data source's replaces the previous opening's.
        EXPECT_EQ(fdsBefore + (first ? 1 : 0), countOpenFds());
        first = false;

        EXPECT_EQ(c.kvfMode, fields().kvfMode);
        sp<ARegionInfo> table;
        mRunner->run([&] { table = RavloTestPeer::regionInfo(mEngine); });
        // -1 stands for no table at all, which is kept apart from a table with 0 regions.
        EXPECT_EQ(c.regions, table != nullptr ? table->size() : -1);
        for (const RavloTestPeer::Track& t : tracks()) {
            if (t.type == Ravlo::kTrackVideo) {
                EXPECT_EQ(c.videoDurationUs, formatDurationUs(t.source));
            }
        }
        mEngine->resetAsync();
        mRunner->barrier();
    }
}

TEST_F(OpeningTest, WithoutItsDescriptorNoSourceIsTold) {
    std::unique_ptr<Recording> recording = Recording::file(sharedFixture("slowmo.mp4"));
    // init() and openFile() are called separately instead of through open(), because the
    // descriptor has to be taken away between the two.
    ASSERT_EQ(OK, mEngine->init(recording->fd(), 0, recording->length()));
    ScopedLogCapture logs;
    mRunner->run([&] {
        // Closed before the field is overwritten, as its number would be lost afterwards and the
        // descriptor would stay open.
        close(RavloTestPeer::metadataFd(mEngine));
        RavloTestPeer::setMetadataFd(mEngine, -1);
        EXPECT_EQ(OK, RavloTestPeer::openFile(mEngine));
    });
    EXPECT_TRUE(logs.contains("Invalid file description : -1"));
    // The recording is a slow-motion one, for which the test above expects mode 1. Without its
    // metadata it opens as an ordinary file with mode 0.
    EXPECT_EQ(0, fields().kvfMode);
    for (const RavloTestPeer::Track& t : tracks()) {
        if (t.type == Ravlo::kTrackVideo) {
            EXPECT_EQ(4000000, formatDurationUs(t.source));  // the file's own timeline
        }
    }
}

// The report reaches the listener through the facade as soon as the file is opened.
TEST(SuperSlowReportTest, RegionListGoesToTheListenerBeforePreparation) {
    // Serves as the base for two rows, to which withRegionEntry() adds region texts.
    const std::vector<uint8_t> plain = test::readFile(sharedFixture("av_baseline.mp4"));
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool forceNormal;
        // A report is the number of regions followed by four integers for each, the last two being
        // start and end in ms. {2, 1, 0, 1000, 2600, 1, 1, 3000, 3300} thus holds two regions,
        // 1000 to 2600 and 3000 to 3300. {0} is a report without regions and differs from an empty
        // vector, which expects no report.
        std::vector<int32_t> report;  // empty: no report
    } cases[] = {
            {"superslow", test::readFile(sharedFixture("superslow.mp4")), false,
             {2, 1, 0, 1000, 2600, 1, 1, 3000, 3300}},
            {"superslow forced", test::readFile(sharedFixture("superslow.mp4")), true,
             {2, 1, 2, 1000, 1050, 1, 1, 1450, 1750}},
            {"codes 5 and 6, no best region",
             withRegionEntry(plain, "Super_SlowMotion_Data", "0:100:300:5\n200:300:500:6\n"), false,
             {2, 1, 2, 0, 300, 1, 2, 400, 700}},
            {"refused code", withRegionEntry(plain, "Super_SlowMotion_Data", "1000:1500:3000:4\n"), false, {0}},
            {"slow motion", test::readFile(sharedFixture("slowmo.mp4")), false, {}},
            // Without a track to play the metadata is not read: nothing is reported before the error.
            {"no playable track",
             withRegionEntry({0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0}, "Super_SlowMotion_Data",
                             "1000:1200:7400:9\n1"),
             false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sp<RavloWrapper> wrapper = new RavloWrapper;
        sp<EventLog> events = new EventLog;
        wrapper->setListener(events);
        Parcel force;
        force.writeInt32(c.forceNormal ? 1 : 0);
        // Must come before init(), which starts an opening on another thread that already uses the
        // flag.
        ASSERT_EQ(OK, wrapper->setParameter(KEY_PARAMETER_FORCE_NORMAL_SPEED, force));
        std::unique_ptr<Recording> recording = Recording::bytes(c.file);
        ASSERT_EQ(OK, wrapper->init(recording->fd(), 0, recording->length()));
        // Preparation ends one way or the other; the report, if any, came first.
        ASSERT_TRUE(events->waitForAny({MEDIA_PREPARED, MEDIA_ERROR}));
        const std::vector<EventLog::Event> all = events->events();
        ASSERT_FALSE(all.empty());
        if (c.report.empty()) {
            // Neither a report nor any other MEDIA_INFO may have been sent by the end of the
            // preparation.
            EXPECT_EQ(0u, events->count(MEDIA_INFO));
        } else {
            // The very first event, so nothing may reach the listener ahead of the report.
            const EventLog::Event& e = all[0];
            EXPECT_EQ(MEDIA_INFO, e.msg);
            EXPECT_EQ(MEDIA_INFO_SUPER_SLOW_REGIONS, e.ext1);
            EXPECT_EQ(0, e.ext2);
            ASSERT_NE(nullptr, e.parcel);
            ParcelReader r(*e.parcel);
            std::vector<int32_t> got;
            // Reads on until fewer than 4 bytes remain, so surplus integers would lengthen the
            // list and fail the comparison.
            while (r.parcel.dataAvail() >= 4) {
                got.push_back(r.i32());
            }
            EXPECT_EQ(c.report, got);
        }
        // The engine is reset while the recording still exists. The wrapper was declared earlier
        // and is destroyed after it.
        EXPECT_EQ(OK, wrapper->reset());
    }
}

// --- Track information and media usage.

TEST_F(OpeningTest, TrackInformationParcelDescribesEveryTrack) {
    using Track = std::vector<std::string>;  // the fields after the leading 2, as text
    struct Case {
        std::string path;
        // Video entries hold type, MIME type, width, height and frame rate; audio entries hold
        // type, MIME type, sample rate and channel count. The rotated recording is described as it
        // is shown, 240 by 320.
        std::vector<Track> want;
    } cases[] = {
            {sharedFixture("av_baseline.mp4"),
             {{"1", "video/avc", "320", "240", "30"}, {"2", "audio/mp4a-latm", "44100", "2"}}},
            {sharedFixture("av_rotated90.mp4"),
             {{"1", "video/avc", "240", "320", "30"}, {"2", "audio/mp4a-latm", "44100", "2"}}},
            {ownFixture("two_audio.mp4"),
             {{"1", "video/avc", "320", "240", "30"},
              {"2", "audio/mp4a-latm", "44100", "2"},
              {"2", "audio/mp4a-latm", "44100", "1"}}},
            {sharedFixture("audio_only.mp4"), {{"2", "audio/mp4a-latm", "44100", "2"}}},
    };
    // Decodes the Parcel into text, so that tracks with different numbers of fields fit one table.
    // It reads as many tracks as expected and reports a different count in the Parcel as a
    // failure.
    auto read = [&](size_t trackCount) {
        Parcel parcel;
        mRunner->run([&] { RavloTestPeer::writeTrackInfo(mEngine, &parcel); });
        ParcelReader r(parcel);
        std::vector<Track> got;
        EXPECT_EQ(static_cast<int32_t>(trackCount), r.i32());
        for (size_t i = 0; i < trackCount; ++i) {
            EXPECT_EQ(2, r.i32());
            Track t{std::to_string(r.i32())};
            t.push_back(r.str());
            // Three integers follow the MIME type of a video track and two that of an audio track.
            // Reading the wrong number would shift all later fields.
            for (int n = t[0] == "1" ? 3 : 2; n > 0; --n) {
                t.push_back(std::to_string(r.i32()));
            }
            got.push_back(t);
        }
        // Nothing may be left over, which catches a field added at the end of the last track.
        EXPECT_EQ(0u, parcel.dataAvail());
        return got;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<Recording> recording = Recording::file(c.path);
        ASSERT_EQ(OK, open(*recording));
        EXPECT_EQ(c.want, read(c.want.size()));
        mEngine->resetAsync();
        mRunner->barrier();
    }

    // Keys a track may lack take their defaults.
    std::unique_ptr<Recording> recording = Recording::file(sharedFixture("av_baseline.mp4"));
    ASSERT_EQ(OK, open(*recording));
    // Neither set of metadata is complete: video has no frame rate, audio has no sample rate and
    // no channel count.
    sp<MetaData> video = new MetaData, audio = new MetaData;
    video->setCString(kKeyMIMEType, "video/avc");
    video->setInt32(kKeyWidth, 1920);
    video->setInt32(kKeyHeight, 1080);
    // A quarter turn in either direction swaps the sides, so 1920 by 1080 is reported as 1080 by
    // 1920.
    video->setInt32(kKeyRotation, 270);
    // The capitals must come out as they went in, while the entry is still written as an audio
    // one.
    audio->setCString(kKeyMIMEType, "AUDIO/MP4A-LATM");
    mRunner->run([&] {
        RavloTestPeer::setTrackMeta(mEngine, 0, video);
        RavloTestPeer::setTrackMeta(mEngine, 1, audio);
    });
    EXPECT_EQ((std::vector<Track>{{"1", "video/avc", "1080", "1920", "30"}, {"2", "AUDIO/MP4A-LATM", "44100", "2"}}),
              read(2));
}

TEST_F(OpeningTest, MediaUsageInformationFromTheFile) {
    struct Case {
        std::string path;
        // The type of the file and not of a track: audio/mp4 if it holds audio only, otherwise
        // video/mp4.
        const char* mime;
        int32_t recordType, recordMode;
    } cases[] = {
            {sharedFixture("av_baseline.mp4"), "video/mp4", 0, 0},
            {sharedFixture("audio_only.mp4"), "audio/mp4", 0, 0},
            {sharedFixture("fastfirst.mp4"), "video/mp4", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<Recording> recording = Recording::file(c.path);
        ASSERT_EQ(OK, open(*recording));
        sp<MediaMonitor> monitor = new MediaMonitor;
        mRunner->run([&] {
            // The monitor must be known to the engine before the information is sent to it.
            RavloTestPeer::setMonitor(mEngine, monitor);
            RavloTestPeer::setMediaMonitorInfo(mEngine);
        });
        sp<AMessage> info = monitor->getMediaInfo();
        ASSERT_NE(nullptr, info);
        // These have no initial values. The ASSERT below finds every entry or ends the test, so
        // none is used unset.
        int32_t pid, protocol, recordType, recordMode;
        int64_t duration;
        AString mime;
        ASSERT_TRUE(info->findInt32("pid", &pid) && info->findString("mime", &mime) &&
                    info->findInt64("duration", &duration) && info->findInt32("protocol", &protocol) &&
                    info->findInt32("recordType", &recordType) && info->findInt32("recordMode", &recordMode));
        // The process id that SetUp() passed to the engine's constructor.
        EXPECT_EQ(getpid(), pid);
        EXPECT_STREQ(c.mime, mime.c_str());
        EXPECT_EQ(4000000, duration);
        EXPECT_EQ(-1, protocol);
        EXPECT_EQ(c.recordType, recordType);
        EXPECT_EQ(c.recordMode, recordMode);
        mEngine->resetAsync();
        mRunner->barrier();
    }

    // Without file metadata.
    sp<MediaMonitor> monitor = new MediaMonitor;
    mRunner->run([&] {
        // The engine is told explicitly that there is no file metadata. The information must still
        // be delivered, with "unknown" as its type.
        RavloTestPeer::setFileMeta(mEngine, nullptr);
        RavloTestPeer::setMonitor(mEngine, monitor);
        RavloTestPeer::setMediaMonitorInfo(mEngine);
    });
    AString mime;
    ASSERT_TRUE(monitor->getMediaInfo()->findString("mime", &mime));
    EXPECT_STREQ("unknown", mime.c_str());
}

// --- Parameters.

TEST_F(OpeningTest, ParametersAreCheckedAndPostedOrStored) {
    // Guards the list below, which the hook fills and the test thread clears and reads.
    std::mutex lock;
    std::vector<sp<AMessage>> posted;
    // Takes the place of the fixture's hook. The four parameter messages are recorded and kept
    // from the engine, kWhatInit is still kept back so that open() works later on, and the rest
    // goes through.
    RavloTestPeer::setMessageHook(mEngine, [&](const sp<AMessage>& msg) {
        const uint32_t w = msg->what();
        if (w != Ravlo::kWhatSetHDRIndicator && w != Ravlo::kWhatSetHDREnable && w != Ravlo::kWhatSetDisableAudio &&
            w != Ravlo::kWhatSetHovering) {
            return w == Ravlo::kWhatInit;
        }
        std::lock_guard<std::mutex> l(lock);
        posted.push_back(msg);
        return true;
    });
    auto ints = [](int32_t v) {
        auto p = std::make_shared<Parcel>();
        p->writeInt32(v);
        return p;
    };
    auto text = [](const char* s) {
        auto p = std::make_shared<Parcel>();
        p->writeCString(s);
        return p;
    };
    // Four characters without a terminating zero, which cannot be read as a C string.
    auto unterminated = std::make_shared<Parcel>();
    unterminated->write("abcd", 4);
    auto empty = std::make_shared<Parcel>();
    // An accepted key either posts exactly one message with one entry or, like the force flag,
    // posts none. Refused values post nothing: hovering 2, exclusion -1, force 7, an empty or
    // unterminated payload, a key that cannot be set and an unknown key.
    struct Case {
        int key;
        std::shared_ptr<Parcel> payload;
        status_t want;
        int32_t what;     // the message posted, -1 none
        const char* name;  // its entry
        const char* value;
    } cases[] = {
            {HOVERING_TYPE, ints(1), OK, Ravlo::kWhatSetHovering, "hovering", "1"},
            {HOVERING_TYPE, ints(0), OK, Ravlo::kWhatSetHovering, "hovering", "0"},
            {HOVERING_TYPE, ints(2), INVALID_OPERATION, -1, nullptr, nullptr},
            {HOVERING_TYPE, empty, INVALID_OPERATION, -1, nullptr, nullptr},
            {EXCLUDE_AUDIO_TRACK, ints(1), OK, Ravlo::kWhatSetDisableAudio, "disableAudio", "1"},
            {EXCLUDE_AUDIO_TRACK, ints(-1), INVALID_OPERATION, -1, nullptr, nullptr},
            {KEY_PARAMETER_HDR_INDICATOR, text("HDR10"), OK, Ravlo::kWhatSetHDRIndicator, "HDR-Indicator", "HDR10"},
            {KEY_PARAMETER_HDR_INDICATOR, unterminated, INVALID_OPERATION, -1, nullptr, nullptr},
            {KEY_PARAMETER_HDR_ENABLE, text("2"), OK, Ravlo::kWhatSetHDREnable, "HDR-ENABLE", "2"},
            {KEY_PARAMETER_HDR_ENABLE, empty, INVALID_OPERATION, -1, nullptr, nullptr},
            {KEY_PARAMETER_FORCE_NORMAL_SPEED, ints(1), OK, -1, nullptr, nullptr},
            {KEY_PARAMETER_FORCE_NORMAL_SPEED, ints(7), INVALID_OPERATION, -1, nullptr, nullptr},
            {KEY_PARAMETER_VIDEO_FRAME_RATE, ints(1), INVALID_OPERATION, -1, nullptr, nullptr},
            {12345, ints(1), INVALID_OPERATION, -1, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        {
            std::lock_guard<std::mutex> l(lock);
            posted.clear();
        }
        c.payload->setDataPosition(c.payload->dataSize());  // read from position 0 whatever the caller left
        EXPECT_EQ(c.want, mEngine->setParameter(c.key, *c.payload));
        // A posted message has passed the hook once the barrier returns, so an empty list really
        // means that none was posted.
        mRunner->barrier();
        std::lock_guard<std::mutex> l(lock);
        if (c.what < 0) {
            EXPECT_TRUE(posted.empty());
            continue;
        }
        ASSERT_EQ(1u, posted.size());
        EXPECT_EQ(static_cast<uint32_t>(c.what), posted[0]->what());
        int32_t i;
        AString s;
        // The entry is an integer for the switches and a string for the HDR keys. The integer is
        // tried first and compared as text.
        if (posted[0]->findInt32(c.name, &i)) {
            EXPECT_EQ(c.value, std::to_string(i));
        } else {
            ASSERT_TRUE(posted[0]->findString(c.name, &s));
            EXPECT_STREQ(c.value, s.c_str());
        }
    }
    // The force flag is stored at once (and the refused 7 did not clear it).
    EXPECT_TRUE(fields().forceNormalSpeed);

    // Only two keys read back; the frame rate is -1 until a video track gives one.
    Parcel reply;
    // All successful reads append to the same reply, which is decoded at the end as -1, 30 and 0:
    // the frame rate before and after the opening, then hovering.
    EXPECT_EQ(OK, mEngine->getParameter(KEY_PARAMETER_VIDEO_FRAME_RATE, &reply));
    std::unique_ptr<Recording> recording = Recording::file(sharedFixture("av_baseline.mp4"));
    ASSERT_EQ(OK, open(*recording));
    EXPECT_EQ(OK, mEngine->getParameter(KEY_PARAMETER_VIDEO_FRAME_RATE, &reply));
    EXPECT_EQ(OK, mEngine->getParameter(HOVERING_TYPE, &reply));
    // These keys must fail without writing, or the reply would hold more than its three integers.
    for (int key : std::vector<int>{KEY_PARAMETER_HDR_INDICATOR, KEY_PARAMETER_HDR_ENABLE, EXCLUDE_AUDIO_TRACK,
                    KEY_PARAMETER_FORCE_NORMAL_SPEED, 1}) {
        EXPECT_EQ(INVALID_OPERATION, mEngine->getParameter(key, &reply)) << key;
    }
    EXPECT_EQ(BAD_VALUE, mEngine->getParameter(HOVERING_TYPE, nullptr));
    ParcelReader r(reply);
    EXPECT_EQ(-1, r.i32());
    EXPECT_EQ(30, r.i32());
    EXPECT_EQ(0, r.i32());
    EXPECT_EQ(0u, reply.dataAvail());
}

TEST_F(OpeningTest, ParameterMessagesChangeTheEngine) {
    // Posts the message straight to the engine, past the checks in setParameter(), so the handlers
    // meet malformed values too. An empty string is not null and is therefore sent as a string.
    auto send = [&](uint32_t what, const char* name, const char* text, int32_t value) {
        sp<AMessage> msg = new AMessage(what, mEngine);
        if (text != nullptr) {
            msg->setString(name, text);
        } else {
            msg->setInt32(name, value);
        }
        msg->post();
        mRunner->barrier();
    };
    // HDR-ENABLE waits for a video renderer; a malformed value changes nothing.
    const struct {
        const char* text;
        // The rows build on one another, because the engine is not reset in between: "1" sets 1,
        // the wrong "2" leaves it at 1, "0" sets 0, and the remaining wrong values leave it at 0.
        int32_t offRequest;
        bool wrong;
    } hdr[] = {{"1", 1, false}, {"2", 1, true}, {"0", 0, false}, {"abc", 0, true}, {"", 0, true}, {"1x", 0, true}};
    for (const auto& h : hdr) {
        SCOPED_TRACE(h.text);
        // A new capture for each row, so the warning of an earlier row is not found again.
        ScopedLogCapture logs;
        send(Ravlo::kWhatSetHDREnable, "HDR-ENABLE", h.text, 0);
        EXPECT_EQ(h.offRequest, fields().hdrOffRequest);
        // The spelling in the quotes is that of the logged text and has to match it exactly.
        EXPECT_EQ(h.wrong, logs.contains("HDR-ENABlE value is wrong"));
    }

    // Hovering disables audio; excluding audio again and including it back.
    send(Ravlo::kWhatSetHovering, "hovering", nullptr, 1);
    EXPECT_TRUE(fields().disableAudio);
    send(Ravlo::kWhatSetHovering, "hovering", nullptr, 0);
    EXPECT_FALSE(fields().disableAudio);
    send(Ravlo::kWhatSetDisableAudio, "disableAudio", nullptr, 1);
    EXPECT_TRUE(fields().disableAudio);
}

// --- Offload exclusions and seek track selection.

TEST_F(OpeningTest, OffloadIsAllowedOnlyByThePropertyAndTheRecordingKind) {
    struct Case {
        const char* property;
        bool hasVideo;
        // An absent key is not the same as 0. With video and recording mode 1, record type 0 rules
        // offload out, while an absent record type allows it. The first row with property "1"
        // shows that record type 4, refused with video, does not matter without it.
        int32_t saut, srmd;  // -1: absent
        bool want;
    } cases[] = {
            {"0", false, -1, -1, false}, {nullptr, false, -1, -1, false}, {"1", false, 4, 1, true},
            {"1", true, -1, 1, true},    {"1", true, 4, -1, false},       {"1", true, 5, -1, false},
            {"1", true, 3, 1, true},     {"1", true, 0, 1, false},        {"1", true, 0, 2, false},
            {"1", true, 0, 3, true},     {"1", true, 0, -1, true},        {"2", true, 0, -1, true},
    };
    char saved[PROPERTY_VALUE_MAX];
    // The property belongs to the system and not to the test, so its value is kept and put back at
    // the end.
    property_get("vekmm.ravlo.enableoffload", saved, "");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.property ? c.property : "unset") << " video " << c.hasVideo << " saut "
                                        << c.saut << " srmd " << c.srmd);
        property_set("vekmm.ravlo.enableoffload", c.property);
        sp<MetaData> meta = new MetaData;
        if (c.saut >= 0) {
            meta->setInt32(kKeyAudioRecordType, c.saut);
        }
        if (c.srmd >= 0) {
            meta->setInt32(kKeyRecordingMode, c.srmd);
        }
        // Starts as the opposite of what is wanted, so the check cannot pass unless the closure
        // stored an answer.
        bool got = !c.want;
        mRunner->run([&] {
            RavloTestPeer::setFileMeta(mEngine, meta);
            got = RavloTestPeer::checkOffloadExceptions(mEngine, c.hasVideo);
        });
        EXPECT_EQ(c.want, got);
    }
    // The loop uses no ASSERT, so a failing row does not skip this restore.
    property_set("vekmm.ravlo.enableoffload", saved);
}

TEST_F(OpeningTest, SeekTypesChooseTheirPipelines) {
    // Not started: the records need loopers, but no message is sent through them here.
    sp<ALooper> audioLooper = new ALooper, videoLooper = new ALooper;
    struct Case {
        ravlo_seek_type type;
        // What each type selects when both pipelines exist. audioSeekAtStart marks the frame
        // steps, which move video now and leave the audio seek until the start; known is the
        // return value of selectTrack().
        bool video, audio, audioSeekAtStart, known;
    } cases[] = {
            {RAVLO_SEEK_VIDEO_FAST, true, false, false, true},   {RAVLO_SEEK_SMART_VIDEO, true, false, false, true},
            {RAVLO_SEEK_EXACT, true, true, false, true},         {RAVLO_SEEK_FAST, true, true, false, true},
            {RAVLO_SEEK_PREVIOUS_FRAME, true, false, true, true}, {RAVLO_SEEK_NEXT_FRAME, true, false, true, true},
            {RAVLO_SEEK_AUDIO_RESYNC, false, true, false, true}, {static_cast<ravlo_seek_type>(55), false, false, false, false},
            {RAVLO_SEEK_NONE, false, false, false, false},
    };
    // The two bits give the four combinations: 0 neither, 1 video, 2 audio, 3 both.
    for (int pipelines = 0; pipelines < 4; ++pipelines) {
        const bool hasVideo = pipelines & 1, hasAudio = pipelines & 2;
        mEngine->resetAsync();  // drops the records of the previous round
        mRunner->run([&] {
            if (hasVideo) RavloTestPeer::addRecord(mEngine, Ravlo::RendererInfo::kVideo, videoLooper);
            if (hasAudio) RavloTestPeer::addRecord(mEngine, Ravlo::RendererInfo::kAudio, audioLooper);
        });
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << " video " << hasVideo << " audio " << hasAudio);
            // All true at first, so every false expected below must have been written by
            // selectTrack(). Index 0 belongs to neither track type and must stay as it is.
            bool flags[3] = {true, true, true};
            bool known = !c.known;
            mRunner->run([&] {
                // Set again before each call, so that the types which have to clear it are seen to
                // do so.
                RavloTestPeer::setAudioSeekAtStart(mEngine, true);
                known = RavloTestPeer::selectTrack(mEngine, c.type, flags);
            });
            EXPECT_EQ(c.known, known);
            EXPECT_TRUE(flags[0]);  // untouched
            // A pipeline is selected if the type asks for it and its record exists. An exact seek
            // with only video present gives video true and audio false.
            EXPECT_EQ(c.video && hasVideo, flags[Ravlo::kTrackVideo]);
            EXPECT_EQ(c.audio && hasAudio, flags[Ravlo::kTrackAudio]);
            EXPECT_EQ(c.audioSeekAtStart && hasAudio, fields().audioSeekAtStart);
        }
    }
}

}  // namespace

namespace {

// Nothing to play: the preparation fails instead of waiting for renderers that were never built.
TEST(NothingToPlayTest, PreparationFailsWithALogLine) {
    // Neither row sets a surface, so video cannot be played. The first recording has no audio and
    // the second has it excluded, which leaves nothing to build a renderer for.
    struct Case {
        const char* name;
        std::string path;
        bool excludeAudio;
    } cases[] = {
            {"video only, no surface", sharedFixture("video_only.mp4"), false},
            {"audio excluded, no surface", sharedFixture("av_baseline.mp4"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sp<RavloWrapper> wrapper = new RavloWrapper;
        sp<EventLog> events = new EventLog;
        wrapper->setListener(events);
        if (c.excludeAudio) {
            Parcel exclude;
            exclude.writeInt32(1);
            // Excluded before init(), as the preparation it starts decides which renderers are
            // built.
            ASSERT_EQ(OK, wrapper->setParameter(EXCLUDE_AUDIO_TRACK, exclude));
        }
        std::unique_ptr<Recording> recording = Recording::file(c.path);
        // Capture has to begin before init(), because the preparation runs on another thread and
        // may log its line at any time after that.
        ScopedLogCapture logs;
        // init() itself succeeds; the failure is found later and reaches the caller as an event.
        ASSERT_EQ(OK, wrapper->init(recording->fd(), 0, recording->length()));
        EventLog::Event error;
        ASSERT_TRUE(events->waitFor(MEDIA_ERROR, &error));
        EXPECT_EQ(MEDIA_ERROR_UNKNOWN, error.ext1);
        EXPECT_EQ(UNKNOWN_ERROR, error.ext2);
        EXPECT_TRUE(logs.contains("preparePlayback no track to play", "Ravlo"));
        EXPECT_EQ(0u, events->count(MEDIA_PREPARED));
        EXPECT_EQ(OK, wrapper->reset());
    }
}

}  // namespace
