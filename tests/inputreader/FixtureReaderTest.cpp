// The readers over the real recordings and the host's MP4 sources: forward reading of every track,
// seeks of every frame type, backward video and audio over whole files, music looping in its window.
#include <strings.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <media/DataSource.h>
#include <media/FileSource.h>
#include <media/MediaExtractor.h>

#include "ScriptedSource.h"
#include "inputreader/AudioInputReader.h"
#include "inputreader/BGMInputReader.h"
#include "inputreader/VideoInputReader.h"

namespace android {
namespace test {
namespace {

// trimmed_in_gop: its first 9 frames (before the edit's start) have negative times; video_delayed: an
// empty edit delays its video.
const char* const kFixtures[] = {"av_baseline", "av_main_bframes", "av_faststart", "audio_only",    "video_only",
                                 "av_rotated90", "av_mono",         "av_pasp",      "slowmo",        "fastfirst",
                                 "superslow",   "trimmed_in_gop",  "video_delayed"};

sp<IMediaExtractor> open(const std::string& name) {
    const std::string path = std::string(RAVLO_FIXTURE_DIR) + "/" + name + ".mp4";
    sp<DataSource> data = new FileSource(path.c_str());
    if (data->initCheck() != OK) return nullptr;
    return MediaExtractor::Create(data);
}

// The first track whose mime starts with prefix ("video/", "audio/"), or -1.
int findTrack(const sp<IMediaExtractor>& extractor, const char* prefix) {
    for (size_t i = 0; i < extractor->countTracks(); ++i) {
        const char* mime;
        if (extractor->getTrackMetaData(i)->findCString(kKeyMIMEType, &mime) &&
            strncasecmp(mime, prefix, strlen(prefix)) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

struct Unit {
    int64_t timeUs;
    bool sync;
    std::string bytes;
};

// The track as the source itself hands it out, in decoding order.
std::vector<Unit> readDirect(const sp<IMediaSource>& source) {
    std::vector<Unit> units;
    source->start();
    MediaBuffer* buffer;
    while (source->read(&buffer) == OK) {
        Unit u;
        EXPECT_TRUE(buffer->meta_data()->findInt64(kKeyTime, &u.timeUs));
        int32_t sync = 0;
        u.sync = buffer->meta_data()->findInt32(kKeyIsSyncFrame, &sync) && sync != 0;
        u.bytes.assign(static_cast<const char*>(buffer->data()) + buffer->range_offset(), buffer->range_length());
        units.push_back(u);
        buffer->release();
    }
    source->stop();
    return units;
}

sp<InputReader> makeReader(const sp<IMediaSource>& source, bool video) {
    return video ? sp<InputReader>(new VideoInputReader(source)) : sp<InputReader>(new AudioInputReader(source));
}

class FixtureTest : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Recordings, FixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<const char*>& info) { return info.param; });

// Forward reading hands out every access unit of every track, in order, byte for byte.
TEST_P(FixtureTest, ForwardReadingDeliversEveryAccessUnit) {
    sp<IMediaExtractor> extractor = open(GetParam());
    ASSERT_NE(nullptr, extractor.get());
    ASSERT_GT(extractor->countTracks(), 0u);
    for (const char* kind : {"video/", "audio/"}) {
        const int track = findTrack(extractor, kind);
        if (track < 0) continue;
        const std::vector<Unit> expected = readDirect(extractor->getTrack(track));
        ASSERT_FALSE(expected.empty());

        ReaderHarness h(makeReader(extractor->getTrack(track), kind[0] == 'v'));
        h.reader()->start();
        status_t final;
        const std::vector<sp<ABuffer>> got = h.drain(&final);
        EXPECT_EQ(ERROR_END_OF_STREAM, final) << kind;
        ASSERT_EQ(expected.size(), got.size()) << kind;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(expected[i].timeUs, timeOf(got[i])) << kind << " unit " << i;
            ASSERT_EQ(expected[i].bytes, std::string(reinterpret_cast<const char*>(got[i]->data()), got[i]->size()))
                    << kind << " unit " << i;
        }
    }
}

// Every frame type lands where the source says its seek mode lands: the previous sync sample for
// RAVLO_FRAME_EXACT, the closest one for the others.
TEST(FixtureReaderTest, SeeksOfEveryFrameTypeLandOnTheSyncSample) {
    const ravlo_frame_type types[] = {RAVLO_FRAME_CLOSEST_SYNC, RAVLO_FRAME_EXACT, RAVLO_FRAME_CONTINUE,
                                      RAVLO_FRAME_NEXT, RAVLO_FRAME_PREVIOUS};
    const int64_t targets[] = {0, 250000, 1234567, 2000000, 3950000, 60000000};
    for (const char* name : {"av_baseline", "av_main_bframes"}) {
        sp<IMediaExtractor> extractor = open(name);
        ASSERT_NE(nullptr, extractor.get());
        for (const char* kind : {"video/", "audio/"}) {
            const int track = findTrack(extractor, kind);
            ASSERT_GE(track, 0);
            sp<IMediaSource> oracle = extractor->getTrack(track);
            ReaderHarness h(makeReader(extractor->getTrack(track), kind[0] == 'v'));
            h.reader()->start();
            for (ravlo_frame_type type : types) {
                for (int64_t targetUs : targets) {
                    IMediaSource::ReadOptions options;
                    options.setSeekTo(targetUs, InputReader::Mode::SeekModeFor(type));
                    int64_t syncUs = -1;
                    ASSERT_EQ(OK, oracle->getSyncSampleTime(&options, &syncUs));
                    ASSERT_EQ(OK, h.reader()->seekTo(targetUs, type));
                    sp<ABuffer> b;
                    ASSERT_EQ(OK, h.take(&b));
                    EXPECT_EQ(syncUs, timeOf(b)) << name << " " << kind << " type " << type << " at " << targetUs;
                }
            }
        }
    }
}

struct Track {
    std::vector<Unit> units;
    std::map<int64_t, int32_t> indexOfTime;
};

Track readTrack(const sp<IMediaExtractor>& extractor, int track) {
    Track t;
    t.units = readDirect(extractor->getTrack(track));
    for (size_t i = 0; i < t.units.size(); ++i) t.indexOfTime[t.units[i].timeUs] = static_cast<int32_t>(i);
    return t;
}

std::vector<std::vector<int32_t>> runsOf(const Track& track, const std::vector<sp<ABuffer>>& buffers) {
    std::vector<int32_t> indices;
    for (const sp<ABuffer>& b : buffers) {
        auto it = track.indexOfTime.find(timeOf(b));
        indices.push_back(it == track.indexOfTime.end() ? -1 : it->second);
    }
    return splitRuns(indices);
}

// A frame decoded just before frames that show earlier (a reference frame with B-frames behind it), in
// the middle of the track; -1 when the track has none.
int64_t reorderedFrameTime(const Track& track) {
    for (size_t i = track.units.size() / 2; i + 1 < track.units.size(); ++i) {
        if (track.units[i + 1].timeUs < track.units[i].timeUs) return track.units[i].timeUs;
    }
    return -1;
}

// Backward video over whole recordings: from the last frame, from a seek past the end (as looping
// backward playback starts), and from a frame that B-frames follow in decoding order. Runs start on
// sync samples and join, and every frame up to the start is shown, nothing after it; a copy cut inside a
// GOP ends with the run of its first GOP, frames before the edit's start (negative times) included.
TEST(FixtureReaderTest, BackwardVideoShowsEveryFrameRunByRun) {
    enum Start { kLastFrame, kSeekPastTheEnd, kReorderedFrame };
    for (const char* name : {"av_baseline", "av_main_bframes", "video_only", "trimmed_in_gop", "video_delayed"}) {
        for (Start start : {kLastFrame, kSeekPastTheEnd, kReorderedFrame}) {
            sp<IMediaExtractor> extractor = open(name);
            ASSERT_NE(nullptr, extractor.get());
            const int track = findTrack(extractor, "video/");
            const Track video = readTrack(extractor, track);
            const int64_t lastUs = video.indexOfTime.rbegin()->first;
            const int64_t fromUs = start == kReorderedFrame ? reorderedFrameTime(video) : lastUs;
            if (fromUs < 0) continue;  // no B-frames
            SCOPED_TRACE(std::string(name) + " from " + std::to_string(fromUs) + " start " + std::to_string(start));

            ReaderHarness h(new VideoInputReader(extractor->getTrack(track)));
            ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, fromUs));
            if (start == kSeekPastTheEnd) {
                ASSERT_EQ(OK, h.reader()->seekTo(lastUs + 100000, RAVLO_FRAME_EXACT));
            }
            status_t final;
            const std::vector<sp<ABuffer>> buffers = h.drain(&final);
            EXPECT_EQ(ERROR_END_OF_STREAM, final);

            const auto runs = runsOf(video, buffers);
            ASSERT_GT(runs.size(), 2u);
            std::set<int64_t> shown;
            for (size_t k = 0; k < runs.size(); ++k) {
                ASSERT_GE(runs[k].front(), 0) << "a time the track does not have";
                EXPECT_TRUE(video.units[runs[k].front()].sync) << "run " << k;
                if (k > 0) {
                    EXPECT_EQ(runs[k - 1].front(), runs[k].back()) << "run " << k;
                }
                for (int32_t i : runs[k]) shown.insert(video.units[i].timeUs);
            }
            std::set<int64_t> expected;
            for (const Unit& u : video.units) {
                if (u.timeUs <= fromUs) expected.insert(u.timeUs);
            }
            EXPECT_EQ(expected, shown);
            EXPECT_EQ(0, runs.back().front()) << "the last run starts the file";
        }
    }
}

// Backward audio over a whole track: chunks join and cover every access unit, down to the first.
TEST(FixtureReaderTest, BackwardAudioCoversEveryAccessUnit) {
    for (const char* name : {"audio_only", "av_mono"}) {
        sp<IMediaExtractor> extractor = open(name);
        ASSERT_NE(nullptr, extractor.get());
        const int track = findTrack(extractor, "audio/");
        const Track audio = readTrack(extractor, track);
        ReaderHarness h(new AudioInputReader(extractor->getTrack(track)));
        ASSERT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, audio.indexOfTime.rbegin()->first));
        status_t final;
        const std::vector<sp<ABuffer>> buffers = h.drain(&final);
        EXPECT_EQ(ERROR_END_OF_STREAM, final);
        const auto chunks = runsOf(audio, buffers);
        ASSERT_GT(chunks.size(), 1u);
        std::set<int32_t> heard;
        for (size_t k = 0; k < chunks.size(); ++k) {
            if (k > 0) {
                EXPECT_EQ(chunks[k - 1].front(), chunks[k].back()) << name << " chunk " << k;
            }
            heard.insert(chunks[k].begin(), chunks[k].end());
        }
        EXPECT_EQ(audio.units.size(), heard.size()) << name;
    }
}

// A recording's audio as background music: the window [1 s, 2 s] plays over and over, from the sample
// at or before its start to the first one at or after its end.
TEST(FixtureReaderTest, MusicLoopsInsideItsWindow) {
    sp<IMediaExtractor> extractor = open("audio_only");
    ASSERT_NE(nullptr, extractor.get());
    const int track = findTrack(extractor, "audio/");
    const Track audio = readTrack(extractor, track);
    const int64_t firstUs = (--audio.indexOfTime.upper_bound(1000000))->first;
    const int64_t lastUs = audio.indexOfTime.lower_bound(2000000)->first;

    sp<Ravlo::BGMInfo> item = new Ravlo::BGMInfo;
    item->mSource = extractor->getTrack(track);
    item->mFormat = new AMessage;
    item->mFormat->setString("mime", "audio/mp4a-latm");
    item->mStartTimeUs = 1000000;
    item->mEndTimeUs = 2000000;
    Vector<sp<Ravlo::BGMInfo>> list;
    list.add(item);
    ReaderHarness h(new BGMInputReader(list, item->mSource));
    h.reader()->start();
    ASSERT_EQ(OK, h.reader()->seekTo(1000000, RAVLO_FRAME_EXACT));  // as the engine places new music

    int loops = 0;
    int64_t previousUs = -1;
    for (int i = 0; i < 300; ++i) {
        sp<ABuffer> b;
        ASSERT_EQ(OK, h.take(&b));
        const int64_t timeUs = timeOf(b);
        if (previousUs < 0) {
            EXPECT_EQ(firstUs, timeUs) << "the music starts at the window";
        } else if (timeUs < previousUs) {
            EXPECT_EQ(lastUs, previousUs) << "loop " << loops;
            EXPECT_EQ(firstUs, timeUs) << "loop " << loops;
            ++loops;
        }
        ASSERT_GE(timeUs, firstUs);
        ASSERT_LE(timeUs, lastUs);
        previousUs = timeUs;
    }
    EXPECT_GE(loops, 4);
}

}  // namespace
}  // namespace test
}  // namespace android
