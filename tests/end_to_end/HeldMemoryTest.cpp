// Long playback holds a plateau of allocations: nothing that the engine, the host layer or a pipeline
// keeps grows with the time played. This program replaces the global operator new and delete, so every
// C++ allocation of the process (the library's and the host layer's included) is counted while it is held.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <audio/AudioPlaybackRate.h>
#include <gui/DisplayConsumer.h>

#include "end_to_end/EndToEndSupport.h"
#include "interface/RavloWrapper.h"
#include "interface/RavloWrapperListener.h"

namespace {

// Both counters are constant-initialised, so allocations made by static initialisers before main()
// are counted too. They are atomic because any thread may allocate or free.
std::atomic<int64_t> gHeldBlocks{0};
std::atomic<int64_t> gHeldBytes{0};

// Counts the usable size of the block instead of the size asked for, because release() gets only
// the pointer and must subtract exactly what was added. A 20-byte request that malloc rounds up to
// 24 adds 24 here and takes 24 off later. Null passes through uncounted, so a failed allocation
// leaves the totals alone.
void* counted(void* p) {
    if (p != nullptr) {
        // Relaxed order is enough: only the sums matter, and no other data is published through
        // these counters.
        gHeldBlocks.fetch_add(1, std::memory_order_relaxed);
        gHeldBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    }
    return p;
}

void release(void* p) {
    if (p != nullptr) {
        gHeldBlocks.fetch_sub(1, std::memory_order_relaxed);
        // The size has to be read while the block is still allocated, hence before free().
        gHeldBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
        free(p);
    }
}

// The plain operators pass alignment 0 and so take the malloc path, which already aligns for
// max_align_t. Larger alignments go to posix_memalign, whose blocks free() accepts as well, so
// release() need not know which path was taken. A size of 0 becomes 1, since operator new must
// return a non-null pointer even then while malloc(0) may return null.
void* allocate(size_t size, size_t alignment) {
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        p = malloc(size > 0 ? size : 1);
    } else if (posix_memalign(&p, alignment, size > 0 ? size : 1) != 0) {
        // posix_memalign reports failure by its return value and need not leave p null, so null is
        // set here for the callers to test.
        p = nullptr;
    }
    return counted(p);
}

void* allocateOrThrow(size_t size, size_t alignment) {
    void* p = allocate(size, alignment);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

// Every form of new goes through counted() and every form of delete through release(). A form left
// out could mix allocators or put the totals out of balance.
void* operator new(size_t n) { return allocateOrThrow(n, 0); }
void* operator new[](size_t n) { return allocateOrThrow(n, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return allocateOrThrow(n, static_cast<size_t>(a)); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<size_t>(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(n, static_cast<size_t>(a));
}
// The size and alignment that some forms of delete receive are ignored: release() asks malloc for
// the size.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

using namespace android;
using namespace android::e2e;

namespace {

struct Held {
    int64_t blocks;
    int64_t bytes;
};

// The two loads are separate, so another thread may allocate between them and the pair is not an
// exact snapshot.
Held held() { return {gHeldBlocks.load(), gHeldBytes.load()}; }

// Counts what it hears; keeps nothing else.
class Listener : public RavloWrapperListener {
public:
    void notify(int msg, int, int ext2, const Parcel*) override {
        if (msg == MEDIA_PREPARED) {
            mPrepared = true;
        } else if (msg == MEDIA_ERROR) {
            // A zero ext2 becomes UNKNOWN_ERROR, because the test's loops take mError == 0 to mean
            // that no error came.
            mError = ext2 != 0 ? ext2 : UNKNOWN_ERROR;
        }
    }
    // Atomic because the test polls these fields while notify() may run on another thread.
    std::atomic<bool> mPrepared{false};
    std::atomic<int> mError{0};
};

// The largest of samples [from, to).
Held most(const std::vector<Held>& samples, size_t from, size_t to) {
    // Starts from a real sample, so from must be a valid index. The two maxima are taken
    // separately and may come from different samples.
    Held m = samples[from];
    for (size_t i = from; i < to; ++i) {
        m.blocks = std::max(m.blocks, samples[i].blocks);
        m.bytes = std::max(m.bytes, samples[i].bytes);
    }
    return m;
}

TEST(HeldMemoryTest, LoopingPlaybackComesBackToAPlateau) {
    // A 4 s recording with sound, 1 s a loop. The first loops fill what is bounded (the codecs' call logs,
    // the queue's records, the pools); from then on each loop must hold no more than the loops before.
    constexpr size_t kWarmUpLoops = 8, kLoops = 20;
    constexpr int64_t kSlackBlocks = 1500, kSlackBytes = 768 * 1024;  // what is in flight varies
    AudioDevice::reset();
    sp<IGraphicBufferProducer> producer;
    sp<DisplayConsumer> display = DisplayConsumer::create(DisplayConsumer::Options(), &producer);
    std::unique_ptr<Recording> recording = Recording::file(sharedFixture("av_baseline.mp4"));
    sp<Listener> listener = new Listener;
    sp<RavloWrapper> player = new RavloWrapper;
    player->setListener(listener);
    ASSERT_EQ(OK, player->setVideoSurfaceTexture(producer, 0));
    ASSERT_EQ(OK, player->init(recording->fd(), 0, recording->length()));
    // One deadline covers both the wait for preparation and all the loops, so a stuck player ends
    // the polling and the assertions then report it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // a guard only
    while (!listener->mPrepared && listener->mError == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(listener->mPrepared);
    int durationMs = 0;
    ASSERT_EQ(OK, player->getDuration(&durationMs));
    AudioPlaybackRate rate;
    rate.mSpeed = 4.0f;
    ASSERT_EQ(OK, player->setPlaybackSettings(rate));
    ASSERT_EQ(OK, player->setLooping(true));
    ASSERT_EQ(OK, player->start());

    // The held allocations each time playback is back at the start.
    std::vector<Held> atLoop;
    // Reserved up front so that storing a sample never allocates between two measurements.
    atLoop.reserve(kLoops);
    int lastMs = -1;
    while (atLoop.size() < kLoops && listener->mError == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int positionMs = 0;
        player->getCurrentPosition(&positionMs);
        // A fall of more than half the duration means a loop. With 4000 ms, going from 3900 to 100
        // counts (100 < 1900), while a small step back from 2000 to 1990 does not. The initial
        // lastMs of -1 keeps the first reading from being compared.
        if (lastMs >= 0 && positionMs < lastMs - durationMs / 2) {
            atLoop.push_back(held());
        }
        lastMs = positionMs;
    }
    // The player is torn down before the checks, since a failing ASSERT leaves the test at once.
    player->reset();
    player.clear();
    display->stop();
    EXPECT_EQ(0, listener->mError.load());
    ASSERT_EQ(kLoops, atLoop.size());

    // With 8 and 20, middle is 14: loops at index 8 to 13 are compared with those at 14 to 19, six
    // on each side, and the first eight are ignored.
    const size_t middle = (kWarmUpLoops + kLoops) / 2;
    const Held before = most(atLoop, kWarmUpLoops, middle), after = most(atLoop, middle, kLoops);
    for (size_t i = 0; i < atLoop.size(); ++i) {
        printf("loop %zu: %lld blocks, %lld bytes held\n", i + 1, static_cast<long long>(atLoop[i].blocks),
               static_cast<long long>(atLoop[i].bytes));
    }
    // The two windows lie six loops apart, so steady growth of g blocks a loop shows up as 6g and
    // fails above 250 blocks a loop. For bytes the same sum gives 786432 / 6, or 128 KiB a loop.
    EXPECT_LE(after.blocks, before.blocks + kSlackBlocks);
    EXPECT_LE(after.bytes, before.bytes + kSlackBytes);
}

}  // namespace
