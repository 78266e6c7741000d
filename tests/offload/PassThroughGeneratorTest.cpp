// The pass-through generator, made by the generator factory, over a real audio reader and a scripted
// source: packing of access units into aggregates, the end of the stream and reader errors, the
// in-flight budget, seeks.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OffloadTestSupport.h"
#include "inputreader/AudioInputReader.h"
#include "outputgenerator/OutputGeneratorFactory.h"
#include "outputgenerator/PassThroughOutputGenerator.h"

namespace android {
namespace offloadtest {
namespace {

using Unit = ScriptedSource::Unit;

constexpr int32_t kSeekCompleted = OutputGenerator::kWhatSeekCompleted;
constexpr int32_t kError = OutputGenerator::kWhatError;

struct Item {
    int32_t size;
    int64_t timeUs;  // -1: none
};

struct GeneratorHarness {
    sp<ScriptedSource> source;
    sp<InputReader> reader;
    sp<OutputGenerator> generator;
    sp<ALooper> looper;
    sp<NotificationTap> tap;

    GeneratorHarness(std::vector<Unit> units, status_t finalStatus) {
        source = new ScriptedSource(std::move(units), finalStatus);
        reader = new AudioInputReader(source);
        generator = OutputGeneratorFactory::Create(reader, new AMessage, OutputGeneratorFactory::kPassThrough,
                                                   nullptr, nullptr);
        EXPECT_NE(nullptr, generator.get());
        looper = new ALooper;
        looper->setName("Generator Looper");
        looper->start(false, false, -16);
        looper->registerHandler(generator);
        tap = new NotificationTap;
        sp<AMessage> notify = tap->engineNotify();
        notify->setWhat('ogNt');
        generator->init(notify, false);
    }

    ~GeneratorHarness() {
        generator->reset();
        looper->unregisterHandler(generator->id());
        looper->stop();
    }

    // The next item: OK with a data item, ERROR_END_OF_STREAM with the end item (or none once it was
    // taken), WOULD_BLOCK when nothing came in time.
    status_t take(sp<AMessage>* item, int64_t timeoutUs = kWaitUs) {
        status_t err = WOULD_BLOCK;
        pollUntil(timeoutUs, [&] { return (err = generator->getOutputBuffer(item)) != WOULD_BLOCK; });
        return err;
    }

    // Seeks and waits for the completion: its "actualSeekTimeUs", or -1 when none came.
    int64_t seek(int64_t timeUs, ravlo_frame_type type) {
        EXPECT_EQ(OK, generator->seekTo(timeUs, type));
        sp<AMessage> done = tap->waitFor(kSeekCompleted, ++seeks);
        int64_t actualUs = -1;
        if (done != nullptr) done->findInt64("actualSeekTimeUs", &actualUs);
        return actualUs;
    }
    size_t seeks = 0;

    // True when no item becomes ready for a while (the generator has stopped fetching).
    bool nothingFor(int64_t us) {
        usleep(us);
        sp<AMessage> item;
        generator->getOutputBuffer(&item);
        return item == nullptr;
    }

    // Every data item up to the end item, posted back as taken; the bytes go to *bytes.
    std::vector<Item> takeAll(std::string* bytes) {
        std::vector<Item> items;
        for (;;) {
            sp<AMessage> msg;
            const status_t err = take(&msg);
            if (err != OK) {
                EXPECT_EQ(ERROR_END_OF_STREAM, err);
                int32_t eos = 0;
                EXPECT_TRUE(msg != nullptr && msg->findInt32("eos", &eos) && eos == 1) << "end item expected";
                EXPECT_FALSE(msg != nullptr && msg->contains("size"));
                return items;
            }
            items.push_back(read(msg, bytes));
            msg->post();
        }
    }

    static Item read(const sp<AMessage>& msg, std::string* bytes) {
        Item item{-1, -1};
        EXPECT_TRUE(msg->findInt32("size", &item.size));
        sp<ABuffer> buffer;
        EXPECT_TRUE(msg->findBuffer("buffer", &buffer));
        if (buffer == nullptr) return item;
        EXPECT_EQ(static_cast<size_t>(item.size), buffer->size());
        buffer->meta()->findInt64("timeUs", &item.timeUs);
        if (bytes != nullptr) bytes->append(bufferBytes(buffer));
        return item;
    }
};

// ---------------------------------------------------------------------------------------------------
// Packing.

struct PackingCase {
    const char* name;
    std::vector<Unit> units;
    status_t finalStatus;
    std::vector<Item> expected;
    size_t deliveredUnits = SIZE_MAX;  // the units whose bytes the items hold; all by default
};

std::vector<Unit> repeat(size_t count, size_t size, int64_t firstUs, int64_t periodUs) {
    std::vector<Unit> units;
    for (size_t i = 0; i < count; ++i) units.push_back({size, firstUs + static_cast<int64_t>(i) * periodUs});
    return units;
}

const PackingCase kPackingCases[] = {
    // 61 units of 400 bytes fill 24400 bytes; the 62nd does not fit the 176 left and opens the next.
    {"SmallUnitsFillAnAggregate", repeat(62, 400, 0, 23220), ERROR_END_OF_STREAM, {{24400, 0}, {400, 61 * 23220}}},
    {"LargeUnitGoesAlone", {{10000, 0}, {10000, 23220}}, ERROR_END_OF_STREAM, {{10000, 0}, {10000, 23220}}},
    {"LargeUnitJoinsAnOpenAggregate", {{5000, 0}, {10000, 23220}}, ERROR_END_OF_STREAM, {{15000, 0}}},
    {"ExactFitThenANewAggregate", repeat(7, 4096, 0, 1000), ERROR_END_OF_STREAM, {{24576, 0}, {4096, 6000}}},
    {"UnitLargerThanAnAggregateWaits", {{100, 0}, {30000, 1000}}, ERROR_END_OF_STREAM, {{100, 0}, {30000, 1000}}},
    {"TimedUnitNeverFollowsUntimedData", {{300, -1}, {300, 10}, {300, 20}}, ERROR_END_OF_STREAM,
     {{300, -1}, {600, 10}}},
    {"UntimedUnitsJoinATimedAggregate", {{300, 10}, {300, -1}, {300, -1}}, ERROR_END_OF_STREAM, {{900, 10}}},
    {"EndDeliversTheOpenAggregateFirst", repeat(3, 1000, 0, 23220), ERROR_END_OF_STREAM, {{3000, 0}}},
    // A read error ends the stream at once: an open aggregate goes with it; a unit already queued stays.
    {"ReaderErrorEndsTheStream", repeat(2, 1000, 0, 23220), ERROR_IO, {}, 0},
    {"ReaderErrorAfterALargeUnit", {{10000, 0}}, ERROR_IO, {{10000, 0}}},
    {"DiscontinuityEndsTheStream", repeat(2, 1000, 0, 23220), INFO_DISCONTINUITY, {{2000, 0}}},
    {"EmptyTrack", {}, ERROR_END_OF_STREAM, {}},
};

void PrintTo(const PackingCase& c, std::ostream* os) { *os << c.name; }

class PackingTest : public ::testing::TestWithParam<PackingCase> {};

INSTANTIATE_TEST_SUITE_P(Streams, PackingTest, ::testing::ValuesIn(kPackingCases),
                         [](const ::testing::TestParamInfo<PackingCase>& info) { return info.param.name; });

// Items come in the table's sizes and times, hold exactly the units' bytes in order, and end with the
// end item; after it the generator answers the end and fetches nothing more. No error is reported.
TEST_P(PackingTest, ItemsAsTheUnitsGive) {
    const PackingCase& c = GetParam();
    GeneratorHarness h(c.units, c.finalStatus);
    h.generator->start();

    std::string bytes;
    const std::vector<Item> items = h.takeAll(&bytes);
    ASSERT_EQ(c.expected.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(c.expected[i].size, items[i].size) << "item " << i;
        EXPECT_EQ(c.expected[i].timeUs, items[i].timeUs) << "item " << i;
    }
    EXPECT_TRUE(bytes == h.source->bytes(0, std::min(c.deliveredUnits, c.units.size())))
        << "the items' bytes are not the units' bytes";

    sp<AMessage> after;
    EXPECT_EQ(ERROR_END_OF_STREAM, h.generator->getOutputBuffer(&after));
    EXPECT_EQ(nullptr, after.get());
    const size_t reads = h.source->readCount();
    EXPECT_TRUE(h.nothingFor(50000));
    EXPECT_EQ(reads, h.source->readCount()) << "reading went on after the end";
    EXPECT_EQ(0u, h.tap->count(kError));
}

// ---------------------------------------------------------------------------------------------------
// Budget.

// Fetching stops once 200000 bytes are in flight (taken or queued, not posted back) and each item
// posted back lets exactly its bytes in again.
TEST(PassThroughGenerator, BudgetBoundsTheBytesInFlight) {
    GeneratorHarness h(ScriptedSource::Uniform(40, 10000, 23220), ERROR_END_OF_STREAM);
    h.generator->start();

    std::vector<sp<AMessage>> held;
    for (int i = 0; i < 20; ++i) {
        sp<AMessage> item;
        ASSERT_EQ(OK, h.take(&item)) << "item " << i;
        held.push_back(item);
    }
    EXPECT_TRUE(h.nothingFor(100000)) << "fetched past the budget";

    held[0]->post();
    sp<AMessage> item;
    ASSERT_EQ(OK, h.take(&item));
    EXPECT_EQ(20 * 23220, GeneratorHarness::read(item, nullptr).timeUs);
    EXPECT_TRUE(h.nothingFor(100000)) << "one item back lets one item in";

    // Everything back: the rest of the stream follows.
    for (size_t i = 1; i < held.size(); ++i) held[i]->post();
    item->post();
    std::string bytes;
    EXPECT_EQ(19u, h.takeAll(&bytes).size());
    EXPECT_TRUE(bytes == h.source->bytes(21, 40));
}

// ---------------------------------------------------------------------------------------------------
// Seeks.

// A seek drops what was queued without posting it, reports the first unit after the seek as the
// actual position and delivers from there.
TEST(PassThroughGenerator, SeekRestartsAtTheSyncSample) {
    GeneratorHarness h(ScriptedSource::Uniform(30, 10000, 100000), ERROR_END_OF_STREAM);
    h.generator->start();
    sp<AMessage> item;
    ASSERT_EQ(OK, h.take(&item));
    item->post();

    EXPECT_EQ(1500000, h.seek(1500000, RAVLO_FRAME_EXACT));

    std::string bytes;
    h.takeAll(&bytes);
    EXPECT_TRUE(bytes == h.source->bytes(15, 30));
}

// A seek whose first fetch meets the end reports 0 and the end item follows; a later seek plays again.
TEST(PassThroughGenerator, SeekPastTheEnd) {
    GeneratorHarness h(ScriptedSource::Uniform(5, 1000, 100000), ERROR_END_OF_STREAM);
    h.generator->start();
    std::string bytes;
    h.takeAll(&bytes);

    EXPECT_EQ(0, h.seek(99000000, RAVLO_FRAME_CLOSEST_SYNC));
    sp<AMessage> item;
    EXPECT_EQ(ERROR_END_OF_STREAM, h.take(&item));
    EXPECT_NE(nullptr, item.get());

    EXPECT_EQ(0, h.seek(0, RAVLO_FRAME_CLOSEST_SYNC));
    bytes.clear();
    EXPECT_EQ(1u, h.takeAll(&bytes).size());
    EXPECT_TRUE(bytes == h.source->bytes(0, 5));
}

// A paused generator fetches again after a seek.
TEST(PassThroughGenerator, SeekResumesAPausedGenerator) {
    GeneratorHarness h(ScriptedSource::Uniform(10, 10000, 100000), ERROR_END_OF_STREAM);
    h.generator->start();
    h.generator->pause();
    Barrier::Sync(h.looper);
    // Whatever the start fetched stays queued; the pause stops further fetching.
    EXPECT_EQ(300000, h.seek(300000, RAVLO_FRAME_CLOSEST_SYNC));
    std::string bytes;
    h.takeAll(&bytes);
    EXPECT_TRUE(bytes == h.source->bytes(3, 10));
}

// An item handed out before a seek and posted back after it returns nothing: the budget starts from
// zero after the seek, so exactly 200000 bytes are let in, and a count gone below zero would have
// stopped fetching for good.
TEST(PassThroughGenerator, ItemFromBeforeASeekReturnsNothing) {
    GeneratorHarness h(ScriptedSource::Uniform(60, 10000, 100000), ERROR_END_OF_STREAM);
    h.generator->start();
    sp<AMessage> stale;
    ASSERT_EQ(OK, h.take(&stale));

    h.source->setGate(false);
    ASSERT_EQ(OK, h.generator->seekTo(0, RAVLO_FRAME_CLOSEST_SYNC));
    stale->post();
    Barrier::Sync(h.looper);  // the stale item is back before anything is fetched
    h.source->setGate(true);

    for (int i = 0; i < 20; ++i) {
        sp<AMessage> item;
        ASSERT_EQ(OK, h.take(&item)) << "item " << i;
        EXPECT_EQ(i * 100000, GeneratorHarness::read(item, nullptr).timeUs);
    }
    EXPECT_TRUE(h.nothingFor(100000)) << "the stale item added to the budget";
}

}  // namespace
}  // namespace offloadtest
}  // namespace android
