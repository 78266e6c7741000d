// DisplayConsumer: a virtual display on the consumer end of a buffer queue, for embedders, tools and
// tests. It shows what producers queue, keeps the frame on screen until the next one replaces it (the
// shown buffer is never handed out again meanwhile), and can record every frame.
//
// Modes:
//   - immediate (default, also the fast mode): each queued frame is shown at once, on the producer's
//     thread, and the one before goes back to the free slots;
//   - vsync: a thread of its own latches at each vsync of DisplayTiming (60 Hz by default) the newest
//     frame due by then; frames a later due one superseded are dropped unshown.
// Capture: a Y4M file of the shown frames (crop and transform applied, the size of the first frame;
// frames of another size are skipped and counted; the header gives the rate the embedder sets and
// 4:2:0 with the chroma sited as H.264 and MPEG-2 site it, left between two rows), a text log with one
// line per frame (shown or dropped), and optionally the records of the shown frames with a copy of their
// pixels.
//
// Locks: mLock, then the queue's own lock (acquire, release); the queue calls onFrameAvailable with no
// lock held.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gui/DisplayedFrame.h>
#include <gui/IGraphicBufferConsumer.h>
#include <gui/IGraphicBufferProducer.h>
#include <utils/Condition.h>
#include <utils/Mutex.h>

namespace android {

// A frame that reached the display.
struct FrameRecord {
    uint64_t frameNumber = 0;
    uint64_t producerId = 0;
    int64_t timestampNs = 0;
    bool autoTimestamp = true;
    nsecs_t queueTimeNs = 0;
    nsecs_t shownTimeNs = 0;     // 0 for a dropped frame
    bool dropped = false;
    android_native_rect_t crop = {0, 0, 0, 0};
    uint32_t transform = 0;
    int scalingMode = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint32_t verticalStride = 0;
    int format = 0;
    std::vector<uint8_t> pixels;  // the whole buffer, when kept

    PixelSource source() const;
};

struct DisplayCounters {
    uint64_t queued = 0;     // frames the display heard of
    uint64_t shown = 0;
    uint64_t dropped = 0;    // superseded before a vsync showed them
    uint64_t y4mFrames = 0;
    uint64_t y4mSkipped = 0;
};

class DisplayConsumer : public ConsumerListener {
public:
    struct Options {
        bool vsync = false;
        std::string y4mPath;           // "" for none
        // The frame rate written into the Y4M header, a fraction (30000 / 1001, ...); 0 in either: 30.
        uint32_t y4mRateNum = 30;
        uint32_t y4mRateDen = 1;
        std::string timestampLogPath;  // "" for none
        bool keepFrames = false;       // records of shown frames, readable with frames()
        bool keepPixels = false;       // ...with a copy of their pixels
        size_t maxKeptFrames = 1000;   // older records are dropped first
    };

    // A new queue with this display on its consumer end; *producer is what the embedder hands the player.
    static sp<DisplayConsumer> create(const Options& options, sp<IGraphicBufferProducer>* producer);
    DisplayConsumer(const sp<IGraphicBufferConsumer>& consumer, const Options& options);

    // Ends the vsync thread, releases the frame on screen, closes the files and abandons the queue.
    // The destructor does the same.
    void stop();

    DisplayCounters counters() const;
    // False until a frame was shown.
    bool lastFrame(FrameRecord* record) const;
    std::vector<FrameRecord> frames() const;
    // Waits until at least count frames were shown (or dropped, with includeDropped); false on timeout.
    bool waitForFrames(uint64_t count, int64_t timeoutUs, bool includeDropped = false) const;
    const sp<IGraphicBufferConsumer>& consumer() const { return mConsumer; }

    void onFrameAvailable(const BufferItem& item) override;

protected:
    ~DisplayConsumer() override;
    void onFirstRef() override;

private:
    void show_l(const BufferItem& item, nsecs_t nowNs);
    void logFrame_l(const FrameRecord& r);
    void writeY4m_l(const BufferItem& item);
    void latchLoop();

    const sp<IGraphicBufferConsumer> mConsumer;
    const Options mOptions;

    // --- Guarded by mLock; mChanged wakes waiters and the vsync thread.
    mutable Mutex mLock;
    mutable Condition mChanged;
    bool mStopped = false;
    bool mHaveShown = false;
    BufferItem mShown;  // on screen: held until the next frame replaces it
    FrameRecord mLastRecord;
    std::vector<FrameRecord> mFrames;
    uint64_t mLastRecordedFrame = 0;  // dropped frames are learnt from the queue's records
    DisplayCounters mCounters;
    FILE* mY4m = nullptr;
    uint32_t mY4mWidth = 0;
    uint32_t mY4mHeight = 0;
    FILE* mTimestampLog = nullptr;
    std::thread mThread;
};

}  // namespace android
