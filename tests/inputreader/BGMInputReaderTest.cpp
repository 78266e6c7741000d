// The background-music reader (window, range offset, looping, the Vorbis tail, type switches) and the
// reader factory.
#include <cstring>
#include <ostream>

#include <gtest/gtest.h>

#include <foundation/AMessage.h>
#include <log/log_capture.h>
#include <media/DataSource.h>

#include "ScriptedSource.h"
#include "inputreader/AudioInputReader.h"
#include "inputreader/BGMInputReader.h"
#include "inputreader/InputReaderFactory.h"
#include "inputreader/VideoInputReader.h"

namespace android {
namespace test {
namespace {

// 70 s of music, a sample every 20000 us, a sync sample every 100000 us.
sp<ScriptedSource> music() {
    return new ScriptedSource(ScriptedSource::Frames(3501, 20000, 5));
}

Vector<sp<BGMInfo>> listOf(const sp<IMediaSource>& source, int64_t startUs, int64_t endUs,
                                  const char* mime = "audio/mp4a-latm") {
    sp<BGMInfo> item = new BGMInfo;
    item->mSource = source;
    item->mFormat = new AMessage;
    item->mFormat->setString("mime", mime);
    item->mStartTimeUs = startUs;
    item->mEndTimeUs = endUs;
    Vector<sp<BGMInfo>> list;
    list.add(item);
    return list;
}

std::vector<int64_t> takeTimes(ReaderHarness& h, int n) {
    std::vector<int64_t> times;
    for (int i = 0; i < n; ++i) {
        sp<ABuffer> b;
        if (h.take(&b) != OK) break;
        times.push_back(timeOf(b));
    }
    return times;
}

// Positions inside the window are music times (relative to the playback range start, when there is
// one); any other position restarts the music at the window start.
TEST(BGMInputReaderTest, SeeksMapIntoTheWindow) {
    struct Case {
        int64_t rangeStartUs;  // -1: no range
        int64_t seekUs;
        int64_t expectedUs;
        bool changed;
    };
    const Case cases[] = {
            {-1, 45000000, 45000000, false}, {-1, 5000000, 30000000, true},
            {-1, 65000000, 30000000, true},  {10000000, 50000000, 40000000, false},
            {10000000, 15000000, 30000000, true},  // 5 s into the range lies before the window
            {10000000, 4000000, 30000000, true},   // before the range: music position 0
    };
    for (const Case& c : cases) {
        sp<ScriptedSource> source = music();
        ReaderHarness h(new BGMInputReader(listOf(source, 30000000, 60000000), source));
        if (c.rangeStartUs >= 0) h.reader()->setPlaybackRange(c.rangeStartUs, 80000000);
        ScopedLogCapture log;
        ASSERT_EQ(OK, h.reader()->seekTo(c.seekUs, RAVLO_FRAME_EXACT));
        EXPECT_EQ((std::vector<int64_t>{c.expectedUs, c.expectedUs + 20000}), takeTimes(h, 2)) << c.seekUs;
        const bool logged = log.contains("change seektime (", "BGMInputReader");
        EXPECT_EQ(c.changed, logged) << c.seekUs;
    }
}

// At the window end and at the end of the file the music loops back to the sync sample at or before
// the window start. The sample at or after the window end is still played; the read that met the end
// of the file delivers nothing.
TEST(BGMInputReaderTest, LoopsAtTheWindowEndAndAtTheEndOfTheFile) {
    {
        sp<ScriptedSource> source = music();
        ReaderHarness h(new BGMInputReader(listOf(source, 30050000, 59990000), source));
        ASSERT_EQ(OK, h.reader()->seekTo(59940000, RAVLO_FRAME_CLOSEST_SYNC));  // closest sync: 59900000
        EXPECT_EQ((std::vector<int64_t>{59900000, 59920000, 59940000, 59960000, 59980000, 60000000, 30000000,
                                        30020000}),
                  takeTimes(h, 8));
    }
    {
        sp<ScriptedSource> source = music();
        ReaderHarness h(new BGMInputReader(listOf(source, 30000000, 90000000), source));
        ASSERT_EQ(OK, h.reader()->seekTo(69900000, RAVLO_FRAME_EXACT));
        std::vector<int64_t> times = takeTimes(h, 3 * 32);  // loops keep coming
        ASSERT_EQ(96u, times.size());
        EXPECT_EQ((std::vector<int64_t>{69900000, 69920000, 69940000, 69960000, 69980000, 70000000, 30000000}),
                  std::vector<int64_t>(times.begin(), times.begin() + 7));
    }
}

// A window that starts before the file (a negative start from the embedder) starts at the file's start,
// and the music loops back there at the window end.
TEST(BGMInputReaderTest, AWindowStartingBeforeTheFileLoopsFromItsStart) {
    sp<ScriptedSource> source = music();
    ReaderHarness h(new BGMInputReader(listOf(source, -500000, 1000000), source));
    ASSERT_EQ(OK, h.reader()->seekTo(900000, RAVLO_FRAME_EXACT));
    EXPECT_EQ((std::vector<int64_t>{900000, 920000, 940000, 960000, 980000, 1000000, 0, 20000}), takeTimes(h, 8));
    ASSERT_EQ(OK, h.reader()->seekTo(2000000, RAVLO_FRAME_EXACT));  // outside the window: its start
    EXPECT_EQ((std::vector<int64_t>{0, 20000}), takeTimes(h, 2));
}

// A Vorbis item's buffers carry its valid-sample count (or -1) in 4 more bytes.
TEST(BGMInputReaderTest, VorbisBuffersCarryTheValidSampleCount) {
    std::vector<ScriptedSource::Sample> samples = ScriptedSource::Frames(4, 20000, 1);
    samples[1].hasValidSamples = true;
    samples[1].validSamples = 576;
    samples[2].hasValidSamples = true;
    samples[2].validSamples = 0;
    sp<ScriptedSource> source = new ScriptedSource(samples);
    ReaderHarness h(new BGMInputReader(listOf(source, 0, 60000000, "Audio/Vorbis"), source));
    h.reader()->start();
    const int32_t expected[] = {-1, 576, 0, -1};
    for (int i = 0; i < 4; ++i) {
        sp<ABuffer> b;
        ASSERT_EQ(OK, h.take(&b));
        ASSERT_EQ(size_t(4 + i % 3 + 4), b->size()) << "sample " << i;
        EXPECT_EQ(i, indexOf(b));
        int32_t validSamples;
        memcpy(&validSamples, b->data() + b->size() - 4, 4);
        EXPECT_EQ(expected[i], validSamples) << "sample " << i;
        EXPECT_EQ(i * 20000, timeOf(b));
    }

    sp<ScriptedSource> aac = new ScriptedSource(samples);
    ReaderHarness plain(new BGMInputReader(listOf(aac, 0, 60000000), aac));
    plain.reader()->start();
    sp<ABuffer> b;
    ASSERT_EQ(OK, plain.take(&b));
    EXPECT_EQ(4u, b->size()) << "no tail for other formats";
}

// A type switch answers OK and changes nothing: the music reads on forward, queue and all.
TEST(BGMInputReaderTest, TypeSwitchKeepsReadingForward) {
    sp<ScriptedSource> source = music();
    ReaderHarness h(new BGMInputReader(listOf(source, 0, 60000000), source));
    h.reader()->start();
    ASSERT_TRUE(source->waitForReadCount(32));
    EXPECT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD, 500000));
    EXPECT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_FORWARD, 100000));
    EXPECT_EQ(OK, h.reader()->setInputReaderType(RAVLO_MODE_BACKWARD_ONE_FRAME, 100000));
    std::vector<int64_t> times = takeTimes(h, 100);
    ASSERT_EQ(100u, times.size());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(i * 20000, times[i]);
}

// The factory maps each type to its reader and answers null for any other.
TEST(InputReaderFactoryTest, MapsTypesToReaders) {
    sp<ScriptedSource> source = music();
    EXPECT_NE(nullptr, dynamic_cast<AudioInputReader*>(InputReaderFactory::Create(source, InputReaderFactory::kAudio).get()));
    EXPECT_NE(nullptr, dynamic_cast<VideoInputReader*>(InputReaderFactory::Create(source, InputReaderFactory::kVideo).get()));
    EXPECT_EQ(nullptr, InputReaderFactory::Create(source, InputReaderFactory::kBGM));
    EXPECT_EQ(nullptr, InputReaderFactory::Create(source, static_cast<InputReaderFactory::InputReaderType>(7)));

    const Vector<sp<BGMInfo>> list = listOf(source, 0, 1000000);
    EXPECT_NE(nullptr, dynamic_cast<BGMInputReader*>(InputReaderFactory::Create(list, source, InputReaderFactory::kBGM).get()));
    EXPECT_EQ(nullptr, InputReaderFactory::Create(list, source, InputReaderFactory::kAudio));
    EXPECT_EQ(nullptr, InputReaderFactory::Create(list, source, InputReaderFactory::kVideo));
    EXPECT_EQ(nullptr, InputReaderFactory::Create(Vector<sp<BGMInfo>>(), source, InputReaderFactory::kBGM));
}

}  // namespace
}  // namespace test
}  // namespace android
