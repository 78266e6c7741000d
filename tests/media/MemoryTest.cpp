// What opening a file may allocate, counted: this suite replaces the process's operator new and delete
// with counting ones (the library's allocations included), which can also refuse large allocations on
// one thread, as an exhausted machine would.
//
// - The region-metadata reader holds a small multiple of its boxes' bytes, and never more than its budget,
//   whatever the boxes hold (every 8 zero bytes of a box are an entry).
// - An allocation that fails while the engine opens a file is a failed initialisation for the listener.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <gui/DisplayConsumer.h>
#include <vendor/KVF.h>

#include "end_to_end/EndToEndSupport.h"
#include "facade/FacadeTestSupport.h"

namespace {

std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};
thread_local bool tCounting = false;
thread_local size_t tRefuseAbove = SIZE_MAX;

// Each block carries its size and whether it was counted, so that a free on any thread undoes it.
struct alignas(16) Header {
    size_t size;
    size_t counted;
};
static_assert(sizeof(Header) == 16, "blocks stay 16-byte aligned");

void* allocate(size_t size) {
    if (size > tRefuseAbove) return nullptr;
    Header* h = static_cast<Header*>(malloc(sizeof(Header) + size));
    if (h == nullptr) return nullptr;
    h->size = size;
    h->counted = tCounting ? 1 : 0;
    if (h->counted) {
        const int64_t live = gLiveBytes += static_cast<int64_t>(size);
        int64_t peak = gPeakBytes.load();
        while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live)) {
        }
    }
    return h + 1;
}

void release(void* p) {
    if (p == nullptr) return;
    Header* h = static_cast<Header*>(p) - 1;
    if (h->counted) gLiveBytes -= static_cast<int64_t>(h->size);
    free(h);
}

// Counts what this thread allocates while it lives: the peak of the bytes alive beyond those alive at
// its start.
class Counting {
public:
    Counting() {
        tCounting = true;
        mBase = gLiveBytes.load();
        gPeakBytes = mBase;
    }
    ~Counting() { tCounting = false; }
    int64_t peak() const { return gPeakBytes.load() - mBase; }

private:
    int64_t mBase;
};

}  // namespace

void* operator new(size_t size) {
    void* p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

using namespace android;
using namespace android::e2e;

namespace {

void putU32(std::string* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

// A file of boxes written at their offsets; what lies between is a hole, read as zeros.
class BoxFile {
public:
    BoxFile() {
        char path[] = "/tmp/ravlo-memory-XXXXXX";
        mFd = mkstemp(path);
        EXPECT_GE(mFd, 0);
        unlink(path);
    }
    ~BoxFile() { close(mFd); }

    // A box of the type whose body is body, then zeros up to size bytes in all.
    void box(const char* type, const std::string& body, uint64_t size) {
        std::string header;
        putU32(&header, static_cast<uint32_t>(size));
        header.append(type, 4);
        write(header + body);
        mEnd += size;
        EXPECT_EQ(0, ftruncate(mFd, static_cast<off_t>(mEnd)));
    }
    FILE* stream() const { return fdopen(dup(mFd), "r"); }
    int fd() const { return mFd; }
    uint64_t size() const { return mEnd; }

private:
    void write(const std::string& bytes) {
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(mFd, bytes.data(), bytes.size(), static_cast<off_t>(mEnd)));
    }
    int mFd = -1;
    uint64_t mEnd = 0;
};

std::string entry(const std::string& name, const std::string& text) {
    std::string out;
    putU32(&out, static_cast<uint32_t>(name.size()));
    out += name;
    putU32(&out, static_cast<uint32_t>(text.size() + 1));
    out += text;
    out.push_back('\0');
    return out;
}

const std::string kFtyp = std::string("isom") + std::string(4, '\0');

TEST(KVFMemoryTest, RegionBoxesCostASmallMultipleOfTheirBytesWithinABudget) {
    constexpr uint64_t kMiB = 1024 * 1024;
    const std::string text = "1000:2000:2\n";
    const struct Case {
        const char* name;
        int boxes;
        uint64_t boxSize;  // each, header included: zeros after the text's entry, if any
        bool textInLast;   // the region entry is in the last box (else in none)
    } cases[] = {
            {"one box of the largest size", 1, 4 * kMiB + 8, false},
            {"eight such boxes: the budget holds", 8, 4 * kMiB + 8, false},
            {"many small boxes, the text in the last", 100000, 24, true},
            {"one box with the text", 1, 64, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxFile file;
        file.box("ftyp", kFtyp, 16);
        uint64_t bodies = 0;
        for (int i = 0; i < c.boxes; ++i) {
            const std::string body = i == c.boxes - 1 && c.textInLast ? entry("SlowMotion_Data", text) : "";
            const uint64_t size = std::max<uint64_t>(c.boxSize, 8 + body.size());
            file.box("kvfd", body, size);
            bodies += size - 8;
        }
        FILE* stream = file.stream();
        ASSERT_NE(nullptr, stream);
        int64_t peak;
        void* handle;
        void* unit = nullptr;
        {
            Counting counting;
            handle = checkKVFInFP(stream);
            if (handle != nullptr) {
                unit = extractKVFDataFromFilebyName(handle, "SlowMotion_Data", 15);
            }
            peak = counting.peak();
        }
        // The bytes read, a word per box and a copy of the text: within twice what may be read.
        const uint64_t readable = std::min<uint64_t>(bodies, kKVFMaxTotalSize);
        EXPECT_LE(peak, static_cast<int64_t>(2 * readable + 64 * 1024)) << "of " << bodies << " bytes of boxes";
        EXPECT_EQ(c.textInLast, unit != nullptr);
        if (unit != nullptr) {
            EXPECT_STREQ(text.c_str(), static_cast<KVFDATA_UNIT*>(unit)->mData);
            destroyKVFDATA_UNIT(unit);
        }
        destroyKVFDATA(handle);
        fclose(stream);
    }
}

// A file that asks for more than the machine has while it is opened: the initialisation fails with
// NO_MEMORY, the player can be reset and prepared again, and no descriptor stays open.
TEST(OpenMemoryTest, AllocationFailureWhileOpeningIsAFailedInitialisation) {
    BoxFile file;
    const std::vector<uint8_t> recording = test::readFile(sharedFixture("av_baseline.mp4"));
    {
        const std::string bytes(recording.begin(), recording.end());
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(file.fd(), bytes.data(), bytes.size(), 0));
    }
    // A region box of 2 MiB after the recording.
    std::string box;
    putU32(&box, 2 * 1024 * 1024 + 8);
    box += "kvfd" + entry("SlowMotion_Data", "1000:2000:2\n");
    ASSERT_EQ(static_cast<ssize_t>(box.size()),
              pwrite(file.fd(), box.data(), box.size(), static_cast<off_t>(recording.size())));
    ASSERT_EQ(0, ftruncate(file.fd(), static_cast<off_t>(recording.size() + 2 * 1024 * 1024 + 8)));
    const off_t length = lseek(file.fd(), 0, SEEK_END);

    sp<RavloWrapper> wrapper = new RavloWrapper;
    sp<EventLog> events = new EventLog;
    wrapper->setListener(events);
    sp<Ravlo> engine = RavloWrapperTestPeer::engine(wrapper);
    // On "Ravlo Looper", while it opens the file, allocations above 1 MiB fail.
    std::atomic<bool> refuse{true};
    RavloTestPeer::setMessageHook(engine, [&refuse](const sp<AMessage>& msg) {
        tRefuseAbove = msg->what() == Ravlo::kWhatInit && refuse ? 1024 * 1024 : SIZE_MAX;
        return false;
    });
    const int descriptors = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
        return n;
    }();
    ASSERT_EQ(OK, wrapper->init(file.fd(), 0, length));
    EventLog::Event e;
    ASSERT_TRUE(events->waitFor(MEDIA_ERROR, &e));
    EXPECT_EQ(MEDIA_ERROR_UNKNOWN, e.ext1);
    EXPECT_EQ(NO_MEMORY, e.ext2);
    EXPECT_EQ(OK, wrapper->reset());

    refuse = false;
    events->clear();
    ASSERT_EQ(OK, wrapper->init(file.fd(), 0, length));
    EXPECT_TRUE(events->waitFor(MEDIA_PREPARED));
    EXPECT_EQ(0u, events->count(MEDIA_ERROR));
    EXPECT_EQ(OK, wrapper->reset());
    RavloTestPeer::setMessageHook(engine, nullptr);
    engine.clear();
    wrapper.clear();
    int after = 0;
    for (int fd = 0; fd < 1024; ++fd) after += fcntl(fd, F_GETFD) != -1;
    EXPECT_EQ(descriptors, after);
}

// A music file that asks for more than the machine has while it is opened is no music file: the
// recording's own sound stays, and a music file that fits plays afterwards.
TEST(OpenMemoryTest, AllocationFailureWhileOpeningMusicKeepsTheOwnSound) {
    // audio_only.mp4, its moov (the last box) grown by 2 MiB of free space.
    std::vector<uint8_t> music = test::readFile(sharedFixture("audio_only.mp4"));
    const int64_t moov = test::findBox(music, {"moov"});
    ASSERT_GT(moov, 0);
    constexpr uint32_t kFree = 2 * 1024 * 1024;
    test::putU32(&music, static_cast<size_t>(moov), test::getU32(music, static_cast<size_t>(moov)) + kFree);
    std::string freeBox;
    putU32(&freeBox, kFree);
    freeBox += "free";
    music.insert(music.end(), freeBox.begin(), freeBox.end());
    music.resize(music.size() + kFree - 8);
    BoxFile musicFile;
    ASSERT_EQ(static_cast<ssize_t>(music.size()), pwrite(musicFile.fd(), music.data(), music.size(), 0));

    sp<RavloWrapper> wrapper = new RavloWrapper;
    sp<EventLog> events = new EventLog;
    wrapper->setListener(events);
    sp<IGraphicBufferProducer> producer;
    sp<DisplayConsumer> display = DisplayConsumer::create(DisplayConsumer::Options(), &producer);
    ASSERT_EQ(OK, wrapper->setVideoSurfaceTexture(producer, 0));
    std::unique_ptr<Recording> recording = Recording::file(sharedFixture("av_baseline.mp4"));
    ASSERT_EQ(OK, wrapper->init(recording->fd(), 0, recording->length()));
    ASSERT_TRUE(events->waitFor(MEDIA_PREPARED));
    sp<Ravlo> engine = RavloWrapperTestPeer::engine(wrapper);
    std::atomic<bool> refuse{true};
    RavloTestPeer::setMessageHook(engine, [&refuse](const sp<AMessage>& msg) {
        tRefuseAbove = msg->what() == Ravlo::kWhatSetBGM && refuse ? 1024 * 1024 : SIZE_MAX;
        return false;
    });
    auto setMusic = [&] {
        Parcel list;
        list.writeInt32(1);
        list.writeFileDescriptor(musicFile.fd());
        list.writeInt64(0);
        list.writeInt64(static_cast<int64_t>(music.size()));
        list.writeInt32(0);
        list.writeInt32(4000);
        return wrapper->setBackgroundMusic(list);
    };
    ASSERT_EQ(OK, setMusic());
    ASSERT_EQ(OK, wrapper->start());
    int msec = 0;
    for (int i = 0; i < 200 && msec < 300; ++i) {
        usleep(5000);
        wrapper->getCurrentPosition(&msec);
    }
    EXPECT_GE(msec, 300) << "the recording plays on its own sound";
    EXPECT_EQ(0u, events->count(MEDIA_ERROR));
    for (const EventLog::Event& e : events->events()) {
        EXPECT_FALSE(e.msg == MEDIA_INFO && e.ext1 == MEDIA_INFO_BGM_READY);
    }

    refuse = false;
    ASSERT_EQ(OK, setMusic());
    EXPECT_TRUE(events->waitFor(MEDIA_INFO, nullptr, MEDIA_INFO_BGM_READY));
    EXPECT_EQ(0u, events->count(MEDIA_ERROR));
    EXPECT_EQ(OK, wrapper->reset());
    RavloTestPeer::setMessageHook(engine, nullptr);
    display->stop();
}

}  // namespace
