// What opening a file may cost: the memory the parser holds at its peak, counted by this program's own
// operator new, stays within a small multiple of the metadata it read plus a fixed budget, whatever the
// tables claim; an allocation that fails while a file opens is an error to the listener; reset stops an
// opening under way instead of waiting for it. Reading a sample holds no more than a bounded sample, and
// a sample there is no memory for is a read error, never an exception on the reader's looper.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <media/FileSource.h>
#include <media/MPEG4Extractor.h>

#include "end_to_end/EndToEndSupport.h"
#include "faults/FaultTestSupport.h"
#include "interface/RavloWrapper.h"
#include "media/MediaTestUtil.h"
#include "media/Mp4Boxes.h"

// --- The counting allocator: every operator new of the process, live bytes and their peak.
namespace {

std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};
// Allocations past this many live bytes fail (so that a parser without bounds fails here instead of
// taking the machine's memory).
std::atomic<int64_t> gLiveLimit{int64_t(1) << 30};
// An allocation of at least this many bytes fails; 0: none does. With gFailOnReaderOnly, only on the
// sources' reading thread.
std::atomic<size_t> gFailFrom{0};
std::atomic<bool> gFailOnReaderOnly{false};

bool onReaderLooper() {
    char name[16] = {};
    return pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 && strcmp(name, "Reader Looper") == 0;
}

void* countedAlloc(size_t size, size_t align) {
    const size_t failFrom = gFailFrom.load(std::memory_order_relaxed);
    if (failFrom != 0 && size >= failFrom && (!gFailOnReaderOnly.load(std::memory_order_relaxed) || onReaderLooper())) {
        return nullptr;
    }
    if (gLiveBytes.load(std::memory_order_relaxed) + int64_t(size) > gLiveLimit.load(std::memory_order_relaxed)) {
        return nullptr;
    }
    void* p = align > alignof(std::max_align_t) ? aligned_alloc(align, (size + align - 1) / align * align)
                                               : malloc(size == 0 ? 1 : size);
    if (p == nullptr) return nullptr;
    const int64_t live = gLiveBytes.fetch_add(int64_t(malloc_usable_size(p))) + int64_t(malloc_usable_size(p));
    int64_t peak = gPeakBytes.load(std::memory_order_relaxed);
    while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live)) {
    }
    return p;
}

void countedFree(void* p) {
    if (p == nullptr) return;
    gLiveBytes.fetch_sub(int64_t(malloc_usable_size(p)));
    free(p);
}

void* countedOrThrow(size_t size, size_t align) {
    void* p = countedAlloc(size, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t size) { return countedOrThrow(size, 0); }
void* operator new[](size_t size) { return countedOrThrow(size, 0); }
void* operator new(size_t size, std::align_val_t a) { return countedOrThrow(size, size_t(a)); }
void* operator new[](size_t size, std::align_val_t a) { return countedOrThrow(size, size_t(a)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return countedAlloc(size, 0); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, size_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t) noexcept { countedFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { countedFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { countedFree(p); }

namespace android {
namespace {

using test::Mp4Box;
using Bytes = std::vector<uint8_t>;

// A file on an unlinked temporary descriptor, size bytes long: the bytes, then a hole.
struct SparseFile {
    explicit SparseFile(const Bytes& head, off64_t size) {
        char path[] = "/tmp/ravlo-limits-XXXXXX";
        fd = mkstemp(path);
        unlink(path);
        EXPECT_EQ(ssize_t(head.size()), write(fd, head.data(), head.size()));
        EXPECT_EQ(0, ftruncate(fd, std::max<off64_t>(size, off64_t(head.size()))));
    }
    ~SparseFile() { close(fd); }
    sp<DataSource> source() const { return new FileSource(dup(fd), 0, -1); }
    int fd = -1;
};

// The bytes of the moov and moof boxes of a file: the metadata an opening reads.
uint64_t metadataBytes(const Bytes& file) {
    uint64_t n = 0;
    for (const Mp4Box& b : test::parseMp4(file)) {
        if (b.type == "moov" || b.type == "moof") n += b.bytes().size();
    }
    return n;
}

// The fixture's first (video) trak with tables of count samples that cost a few bytes: one size for
// all, one decoding-time run, one chunk at the file's start.
Mp4Box uniformTrak(uint32_t count, uint32_t trackId) {
    std::vector<Mp4Box> boxes = test::parseMp4(test::readFile(test::fixturePath("av_faststart.mp4")));
    Mp4Box trak = *boxes[1].find({"trak"});
    Mp4Box* stbl = trak.find({"mdia", "minf", "stbl"});
    stbl->remove("stss");
    *stbl->find({"stts"}) = Mp4Box::leaf("stts", test::fullBox(0, 0, {1, count, 512}));
    *stbl->find({"stsc"}) = Mp4Box::leaf("stsc", test::fullBox(0, 0, {1, 1, count, 1}));
    *stbl->find({"stsz"}) = Mp4Box::leaf("stsz", test::fullBox(0, 0, {1, count}));
    *stbl->find({"stco"}) = Mp4Box::leaf("stco", test::fullBox(0, 0, {1, 0}));
    Bytes& tkhd = trak.find({"tkhd"})->payload;
    tkhd[12] = uint8_t(trackId >> 24), tkhd[13] = uint8_t(trackId >> 16), tkhd[14] = uint8_t(trackId >> 8);
    tkhd[15] = uint8_t(trackId);
    return trak;
}

// ftyp and a moov of the fixture's mvhd, then the given boxes of its own.
Bytes movie(std::vector<Mp4Box> moovChildren, std::vector<Mp4Box> after = {}) {
    std::vector<Mp4Box> boxes = test::parseMp4(test::readFile(test::fixturePath("av_faststart.mp4")));
    moovChildren.insert(moovChildren.begin(), *boxes[1].find({"mvhd"}));
    std::vector<Mp4Box> file = {boxes[0], Mp4Box::parent("moov", std::move(moovChildren))};
    file.insert(file.end(), after.begin(), after.end());
    return test::writeMp4(file);
}

std::vector<Mp4Box> uniformTraks(int tracks, uint32_t count) {
    std::vector<Mp4Box> traks;
    for (int i = 0; i < tracks; ++i) traks.push_back(uniformTrak(count, i + 1));
    return traks;
}

// A fragmented track (trak with empty tables, mvex/trex) whose fragments claim count samples per trun
// in a few bytes each: no field per sample, the trex default size of 1.
Bytes fragments(int moofs, uint32_t count) {
    Mp4Box trak = uniformTrak(1, 1);
    Mp4Box* stbl = trak.find({"mdia", "minf", "stbl"});
    *stbl->find({"stts"}) = Mp4Box::leaf("stts", test::fullBox(0, 0, {0}));
    *stbl->find({"stsc"}) = Mp4Box::leaf("stsc", test::fullBox(0, 0, {0}));
    *stbl->find({"stsz"}) = Mp4Box::leaf("stsz", test::fullBox(0, 0, {0, 0}));
    *stbl->find({"stco"}) = Mp4Box::leaf("stco", test::fullBox(0, 0, {0}));
    Mp4Box mvex = Mp4Box::parent("mvex", {Mp4Box::leaf("trex", test::fullBox(0, 0, {1, 1, 512, 1, 0}))});
    std::vector<Mp4Box> after;
    for (int i = 0; i < moofs; ++i) {
        Mp4Box traf = Mp4Box::parent("traf", {Mp4Box::leaf("tfhd", test::fullBox(0, 0x020000, {1})),
                                              Mp4Box::leaf("trun", test::fullBox(0, 0, {count}))});
        after.push_back(Mp4Box::parent("moof", {Mp4Box::leaf("mfhd", test::fullBox(0, 0, {uint32_t(i + 1)})), traf}));
    }
    return movie({trak, mvex}, after);
}

struct MemoryCase {
    const char* what;
    Bytes head;
    off64_t size;        // the file's length (a hole after head)
    size_t tracksLeft;
};

TEST(OpeningLimitsTest, MemoryOfAnOpeningIsBoundedByItsMetadataPlusAFixedBudget) {
    const off64_t k16MiB = off64_t(1) << 24;
    MemoryCase cases[] = {
            {"a fixture", test::readFile(test::fixturePath("av_faststart.mp4")), 0, 2},
            {"one uniform track of 2^24 samples", movie(uniformTraks(1, 1u << 24)), k16MiB, 0},
            {"sixteen uniform tracks of 2^24 samples", movie(uniformTraks(16, 1u << 24)), k16MiB, 0},
            {"sixteen uniform tracks of 2^19 samples: two fit", movie(uniformTraks(16, 1u << 19)), k16MiB, 2},
            {"a trun claiming 2^32 - 1 samples", fragments(1, UINT32_MAX), k16MiB, 0},
            {"a thousand moofs of 2^16 samples each", fragments(1000, 1u << 16), k16MiB, 0},
    };
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.what);
        SparseFile file(c.head, c.size);
        sp<DataSource> source = file.source();
        const uint64_t budget = MPEG4Extractor::kMaxOpenBytesPerMetadataByte * metadataBytes(c.head) +
                                MPEG4Extractor::kFixedOpenBudgetBytes;
        const int64_t before = gLiveBytes.load();
        gPeakBytes.store(before);
        sp<MPEG4Extractor> extractor = new MPEG4Extractor(source);
        const int64_t peak = gPeakBytes.load() - before;
        EXPECT_LE(uint64_t(std::max<int64_t>(peak, 0)), budget) << "peak " << peak << " bytes";
        EXPECT_EQ(c.tracksLeft, extractor->countTracks());
        if (c.tracksLeft == 0) {
            EXPECT_NE(OK, extractor->initCheck());
        }
    }
}

// A player over the real pipeline on bytes of its own, watched by a listener.
struct BytesPlayer {
    // size: the file's length when it is longer than bytes (a hole after them).
    explicit BytesPlayer(const Bytes& bytes, off64_t size = 0)
        : recording(e2e::Recording::bytes(bytes)), length(std::max<off64_t>(size, off64_t(bytes.size()))) {
        EXPECT_EQ(0, ftruncate(recording->fd(), length));
        sp<IGraphicBufferProducer> producer;
        consumer = faults::StallingConsumer::create(&producer);
        wrapper = new RavloWrapper;
        events = new e2e::EventLog;
        wrapper->setListener(events);
        EXPECT_EQ(OK, wrapper->setVideoSurfaceTexture(producer, 0));
    }
    ~BytesPlayer() {
        teardown();
        consumer->abandon();
    }
    status_t init() { return wrapper->init(recording->fd(), 0, length); }
    int64_t teardown() {
        if (wrapper == nullptr) return 0;
        sp<RavloWrapper> w = wrapper;
        wrapper.clear();
        return faults::withinOrAbort(20000, "reset and destruction of the player", [&w] {
            w->reset();
            w.clear();
        });
    }

    std::unique_ptr<e2e::Recording> recording;
    const off64_t length;
    sp<faults::StallingConsumer> consumer;
    sp<RavloWrapper> wrapper;
    sp<e2e::EventLog> events;
};

// av_baseline (moov last) whose moov ends in an 8 MiB free box: a valid file whose opening makes one
// large allocation.
Bytes withLargeMoov() {
    std::vector<Mp4Box> boxes = test::parseMp4(test::readFile(test::fixturePath("av_baseline.mp4")));
    for (Mp4Box& b : boxes) {
        if (b.type == "moov") b.children.push_back(Mp4Box::leaf("free", Bytes(8 << 20)));
    }
    return test::writeMp4(boxes);
}

TEST(OpeningLimitsTest, AllocationFailureWhileOpeningIsAMediaError) {
    faults::clearPlatformSeams();
    const Bytes file = withLargeMoov();
    {
        BytesPlayer player(file);
        gFailFrom.store(4 << 20);
        ASSERT_EQ(OK, player.init());
        EXPECT_TRUE(player.events->waitForAny({MEDIA_PREPARED, MEDIA_ERROR}));
        gFailFrom.store(0);
        EXPECT_EQ(1u, player.events->count(MEDIA_ERROR));
        EXPECT_EQ(0u, player.events->count(MEDIA_PREPARED));
        EXPECT_LT(player.teardown(), 5000);
    }
    // The same file opens when memory is there.
    BytesPlayer player(file);
    ASSERT_EQ(OK, player.init());
    EXPECT_TRUE(player.events->waitFor(MEDIA_PREPARED));
    EXPECT_EQ(0u, player.events->count(MEDIA_ERROR));
}

TEST(OpeningLimitsTest, ResetStopsAnOpeningUnderWay) {
    faults::clearPlatformSeams();
    // Twenty thousand free boxes before the recording, each read slowly: the whole opening would take
    // forty thousand reads of a millisecond or more.
    std::vector<Mp4Box> boxes = test::parseMp4(test::readFile(test::fixturePath("av_faststart.mp4")));
    std::vector<Mp4Box> file = {boxes[0]};
    for (int i = 0; i < 20000; ++i) file.push_back(Mp4Box::leaf("free", {}));
    file.insert(file.end(), boxes.begin() + 1, boxes.end());
    BytesPlayer player(test::writeMp4(file));

    std::atomic<int> reads{0};
    FileSource::SetReadHookForTest([&reads](off64_t, void*, size_t, ssize_t result) {
        ++reads;
        usleep(1000);
        return result;
    });
    ASSERT_EQ(OK, player.init());
    while (reads.load() < 100) usleep(1000);
    const int atReset = reads.load();
    const int64_t ms = player.teardown();
    const int afterReset = reads.load() - atReset;
    FileSource::SetReadHookForTest(nullptr);
    EXPECT_LT(afterReset, 10) << "reads after reset";
    EXPECT_LT(ms, 5000);
}

TEST(OpeningLimitsTest, ResetStopsAMusicFileOpeningUnderWay) {
    faults::clearPlatformSeams();
    // The music: twenty thousand free boxes before the recording, each box header read slowly.
    std::vector<Mp4Box> boxes = test::parseMp4(test::readFile(test::fixturePath("av_faststart.mp4")));
    std::vector<Mp4Box> file = {boxes[0]};
    for (int i = 0; i < 20000; ++i) file.push_back(Mp4Box::leaf("free", {}));
    file.insert(file.end(), boxes.begin() + 1, boxes.end());
    std::unique_ptr<e2e::Recording> music = e2e::Recording::bytes(test::writeMp4(file));
    BytesPlayer player(test::readFile(test::fixturePath("av_faststart.mp4")));
    ASSERT_EQ(OK, player.init());
    ASSERT_TRUE(player.events->waitFor(MEDIA_PREPARED));

    std::atomic<int> reads{0};
    FileSource::SetReadHookForTest([&reads](off64_t, void*, size_t size, ssize_t result) {
        if (size == 4) {  // box headers: the samples the recording reads meanwhile are larger
            ++reads;
            usleep(1000);
        }
        return result;
    });
    Parcel list;
    list.writeInt32(1);
    list.writeFileDescriptor(music->fd());
    list.writeInt64(0);
    list.writeInt64(music->length());
    list.writeInt32(0);
    list.writeInt32(4000);
    ASSERT_EQ(OK, player.wrapper->setBackgroundMusic(list));
    while (reads.load() < 100) usleep(1000);
    const int atReset = reads.load();
    const int64_t ms = player.teardown();
    const int afterReset = reads.load() - atReset;
    FileSource::SetReadHookForTest(nullptr);
    EXPECT_LT(afterReset, 10) << "reads after reset";
    EXPECT_LT(ms, 5000);
}

// av_faststart whose first video sample claims size bytes (the file needs a hole after it to hold them).
Bytes withFirstVideoSample(uint32_t size) {
    std::vector<Mp4Box> boxes = test::parseMp4(test::readFile(test::fixturePath("av_faststart.mp4")));
    Mp4Box* stsz = boxes[1].find({"trak", "mdia", "minf", "stbl", "stsz"});
    test::putU32(&stsz->payload, 12, size);
    return test::writeMp4(boxes);
}

TEST(OpeningLimitsTest, ASampleTooLargeOrWithoutMemoryIsAReadError) {
    struct Case {
        const char* what;
        uint32_t sampleSize;
        size_t failFrom;  // allocations of this size fail while reading; 0: none
        status_t read;
    };
    const Case cases[] = {
            {"larger than an access unit may be", MPEG4Extractor::kMaxSampleSize + 1, 0, ERROR_MALFORMED},
            {"no memory for it", 2 << 20, 1 << 20, NO_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SparseFile file(withFirstVideoSample(c.sampleSize), off64_t(c.sampleSize) + (4 << 20));
        sp<MPEG4Extractor> extractor = new MPEG4Extractor(file.source());
        ASSERT_EQ(2u, extractor->countTracks());
        sp<IMediaSource> video = test::trackOf(extractor, "video/");
        video->start();
        const int64_t before = gLiveBytes.load();
        gPeakBytes.store(before);
        gFailFrom.store(c.failFrom);
        MediaBuffer* buffer = nullptr;
        status_t err = OK;
        EXPECT_NO_THROW(err = video->read(&buffer));
        gFailFrom.store(0);
        EXPECT_EQ(c.read, err);
        EXPECT_EQ(nullptr, buffer);
        EXPECT_LT(gPeakBytes.load() - before, 1 << 20) << "bytes held by the read";
        if (buffer != nullptr) buffer->release();
        video->stop();
    }
}

TEST(OpeningLimitsTest, ASampleWithoutMemoryIsAMediaErrorNotTheEndOfTheReader) {
    faults::clearPlatformSeams();
    constexpr uint32_t kSample = 2 << 20;
    BytesPlayer player(withFirstVideoSample(kSample), off64_t(kSample) + (4 << 20));
    gFailOnReaderOnly.store(true);
    gFailFrom.store(1 << 20);
    ASSERT_EQ(OK, player.init());
    EXPECT_TRUE(player.events->waitForAny({MEDIA_PREPARED, MEDIA_ERROR}));
    player.wrapper->start();
    EXPECT_TRUE(player.events->waitFor(MEDIA_ERROR));
    gFailFrom.store(0);
    gFailOnReaderOnly.store(false);
    EXPECT_LT(player.teardown(), 5000);
}

}  // namespace
}  // namespace android
