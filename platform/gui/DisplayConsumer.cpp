// Shows the frames of a buffer queue on a display without a screen and records them. A frame comes
// in through onFrameAvailable, which acquires it at once, or through latchLoop, which acquires at
// a vsync; both hand it to show_l with mLock held. There passed-over frames are counted, the log
// and capture written, the previous buffer given back and waitForFrames woken. stop() sets
// mStopped, which ends both entry paths, before it gives up the buffer, the queue and the files.
#define LOG_TAG "DisplayConsumer"

#include <gui/DisplayConsumer.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <numeric>

#include <gui/BufferQueue.h>
#include <gui/DisplayTiming.h>
#include <log/log.h>
#include <utils/Timers.h>

namespace android {

// The result points into this record's pixels, so it holds only while the record lives and its
// vector is unchanged. Without kept pixels the size is 0.
PixelSource FrameRecord::source() const {
    PixelSource s;
    s.data = pixels.data();
    s.size = pixels.size();
    s.width = width;
    s.height = height;
    s.stride = stride;
    s.verticalStride = verticalStride;
    s.format = format;
    return s;
}

sp<DisplayConsumer> DisplayConsumer::create(const Options& options, sp<IGraphicBufferProducer>* producer) {
    sp<IGraphicBufferConsumer> consumer;
    BufferQueue::createBufferQueue(producer, &consumer);
    return new DisplayConsumer(consumer, options);
}

DisplayConsumer::DisplayConsumer(const sp<IGraphicBufferConsumer>& consumer, const Options& options)
    : mConsumer(consumer), mOptions(options) {
    if (!options.y4mPath.empty()) {
        mY4m = fopen(options.y4mPath.c_str(), "wb");
        if (mY4m == nullptr) ALOGE("cannot create %s: %s", options.y4mPath.c_str(), strerror(errno));
    }
    if (!options.timestampLogPath.empty()) {
        mTimestampLog = fopen(options.timestampLogPath.c_str(), "w");
        if (mTimestampLog == nullptr) {
            ALOGE("cannot create %s: %s", options.timestampLogPath.c_str(), strerror(errno));
        }
    }
}

void DisplayConsumer::onFirstRef() {
    // Here, not in the constructor: handing out `this` needs a strong reference to exist already.
    mConsumer->consumerConnect(this, false);
    Mutex::Autolock l(mLock);
    if (mOptions.vsync) mThread = std::thread([this] { latchLoop(); });
}

DisplayConsumer::~DisplayConsumer() { stop(); }

void DisplayConsumer::stop() {
    std::thread thread;
    {
        Mutex::Autolock l(mLock);
        if (mStopped) return;
        mStopped = true;
        mChanged.broadcast();
        thread.swap(mThread);
    }
    // Joined with mLock free, since latchLoop needs the lock to leave its wait and see mStopped;
    // holding it here would deadlock. After this no path can change mShown, as onFrameAvailable
    // also returns once mStopped is set.
    if (thread.joinable()) thread.join();
    Mutex::Autolock l(mLock);
    if (mHaveShown) {
        mConsumer->releaseBuffer(mShown.mSlot, mShown.mFrameNumber, Fence::NO_FENCE);
        mShown = BufferItem();
        mHaveShown = false;
    }
    mConsumer->consumerDisconnect();
    if (mY4m != nullptr) {
        fclose(mY4m);
        mY4m = nullptr;
    }
    if (mTimestampLog != nullptr) {
        fclose(mTimestampLog);
        mTimestampLog = nullptr;
    }
}

void DisplayConsumer::onFrameAvailable(const BufferItem&) {
    Mutex::Autolock l(mLock);
    if (mStopped) return;
    ++mCounters.queued;
    // Only a wake-up: latchLoop finds its vsync not yet reached and waits on, so the frame is not
    // latched early.
    if (mOptions.vsync) {
        mChanged.broadcast();
        return;
    }
    BufferItem item;
    if (mConsumer->acquireBuffer(&item, 0) == OK) show_l(item, systemTime());
}

// Needs mLock held and an item already acquired. Passed-over frame numbers count as dropped: with
// 4 recorded last and 7 arriving, 5 and 6 are logged first, then 7.
void DisplayConsumer::show_l(const BufferItem& item, nsecs_t nowNs) {
    // Frames between the last one shown and this one were superseded and dropped by the queue.
    for (uint64_t n = mLastRecordedFrame + 1; n < item.mFrameNumber; ++n) {
        FrameRecord dropped;
        dropped.frameNumber = n;
        dropped.dropped = true;
        ++mCounters.dropped;
        logFrame_l(dropped);
    }
    mLastRecordedFrame = item.mFrameNumber;

    FrameRecord r;
    r.frameNumber = item.mFrameNumber;
    r.producerId = item.mProducerId;
    r.timestampNs = item.mTimestamp;
    r.autoTimestamp = item.mIsAutoTimestamp;
    r.queueTimeNs = item.mQueueTimeNs;
    r.shownTimeNs = nowNs;
    r.crop = item.mCrop;
    r.transform = item.mTransform;
    r.scalingMode = item.mScalingMode;
    const sp<GraphicBuffer>& gb = item.mGraphicBuffer;
    r.width = gb->getWidth();
    r.height = gb->getHeight();
    r.stride = gb->getStride();
    r.verticalStride = gb->getVerticalStride();
    r.format = gb->getPixelFormat();
    if (mOptions.keepPixels) {
        void* p = nullptr;
        if (gb->lock(GRALLOC_USAGE_SW_READ_OFTEN, &p) == OK) {
            const uint8_t* bytes = static_cast<const uint8_t*>(p);
            // Copies the whole allocation, padding included, so the strides recorded above still
            // fit it. The copy is made now because the buffer may be refilled once released. If
            // the lock fails, pixels stays empty and the frame still counts as shown.
            r.pixels.assign(bytes, bytes + gb->getAllocationSize());
            gb->unlock();
        }
    }
    logFrame_l(r);
    writeY4m_l(item);

    if (mHaveShown) mConsumer->releaseBuffer(mShown.mSlot, mShown.mFrameNumber, Fence::NO_FENCE);
    mShown = item;
    mHaveShown = true;
    ++mCounters.shown;
    if (mOptions.keepFrames) {
        if (mFrames.size() >= mOptions.maxKeptFrames && !mFrames.empty()) mFrames.erase(mFrames.begin());
        mFrames.push_back(r);
    }
    mLastRecord = std::move(r);
    mChanged.broadcast();
}

void DisplayConsumer::logFrame_l(const FrameRecord& r) {
    if (mTimestampLog == nullptr) return;
    if (r.dropped) {
        fprintf(mTimestampLog, "frame=%llu dropped\n", static_cast<unsigned long long>(r.frameNumber));
    } else {
        fprintf(mTimestampLog,
                "frame=%llu timestampNs=%lld auto=%d queueNs=%lld shownNs=%lld crop=%d,%d,%d,%d transform=%u "
                "scaling=%d size=%ux%u format=0x%x producer=%llu\n",
                static_cast<unsigned long long>(r.frameNumber), static_cast<long long>(r.timestampNs),
                r.autoTimestamp ? 1 : 0, static_cast<long long>(r.queueTimeNs),
                static_cast<long long>(r.shownTimeNs), r.crop.left, r.crop.top, r.crop.right, r.crop.bottom,
                r.transform, r.scalingMode, r.width, r.height, r.format,
                static_cast<unsigned long long>(r.producerId));
    }
    fflush(mTimestampLog);
}

void DisplayConsumer::writeY4m_l(const BufferItem& item) {
    if (mY4m == nullptr) return;
    I420Image image;
    if (!toDisplayedI420(PixelSource::of(item.mGraphicBuffer), item.mCrop, item.mTransform, &image)) {
        ++mCounters.y4mSkipped;
        return;
    }
    // A width of 0 marks a header not yet written, so the first frame that converts fixes the
    // size, even if earlier ones were skipped.
    if (mY4mWidth == 0) {
        mY4mWidth = image.width;
        mY4mHeight = image.height;
        uint32_t num = mOptions.y4mRateNum, den = mOptions.y4mRateDen;
        if (num == 0 || den == 0) {
            num = 30;
            den = 1;
        }
        // Reduces the rate, so 60000/2002 is written as 30000:1001. The fallback above keeps g
        // from being 0 when it divides.
        const uint32_t g = std::gcd(num, den);
        fprintf(mY4m, "YUV4MPEG2 W%u H%u F%u:%u Ip A1:1 C420mpeg2 XYSCSS=420MPEG2\n", image.width, image.height,
                num / g, den / g);
    }
    // The FRAME lines written here carry no size; a reader steps by the header's size, so a
    // differing frame would shift all that follow.
    if (image.width != mY4mWidth || image.height != mY4mHeight) {
        ALOGW("frame %llu is %ux%u, the capture %ux%u: not written", static_cast<unsigned long long>(item.mFrameNumber),
              image.width, image.height, mY4mWidth, mY4mHeight);
        ++mCounters.y4mSkipped;
        return;
    }
    fputs("FRAME\n", mY4m);
    fwrite(image.data.data(), 1, image.data.size(), mY4m);
    fflush(mY4m);
    ++mCounters.y4mFrames;
}

void DisplayConsumer::latchLoop() {
    pthread_setname_np(pthread_self(), "VirtualDisplay");
    Mutex::Autolock l(mLock);
    while (!mStopped) {
        const nsecs_t vsync = DisplayTiming::nextVsyncAfter(systemTime());
        // onFrameAvailable signals mChanged too, so each wake-up measures the time again and waits
        // for the rest. waitRelative lets go of mLock meanwhile, which lets producers and stop()
        // in.
        for (nsecs_t now = systemTime(); now < vsync && !mStopped; now = systemTime()) {
            mChanged.waitRelative(mLock, vsync - now);
        }
        if (mStopped) break;
        BufferItem item;
        // When the acquire fails, the last frame stays on screen. The vsync, not the later wake-up
        // time, is recorded as the shown time.
        if (mConsumer->acquireBuffer(&item, vsync) == OK) show_l(item, vsync);
    }
}

DisplayCounters DisplayConsumer::counters() const {
    Mutex::Autolock l(mLock);
    return mCounters;
}

bool DisplayConsumer::lastFrame(FrameRecord* record) const {
    Mutex::Autolock l(mLock);
    if (mCounters.shown == 0) return false;
    if (record != nullptr) *record = mLastRecord;
    return true;
}

std::vector<FrameRecord> DisplayConsumer::frames() const {
    Mutex::Autolock l(mLock);
    return mFrames;
}

bool DisplayConsumer::waitForFrames(uint64_t count, int64_t timeoutUs, bool includeDropped) const {
    const nsecs_t deadline = systemTime() + timeoutUs * 1000;
    Mutex::Autolock l(mLock);
    // With 3 shown and 2 dropped, a count of 5 is met only with includeDropped; a count of 0 is
    // met at once.
    while (mCounters.shown + (includeDropped ? mCounters.dropped : 0) < count) {
        const nsecs_t now = systemTime();
        if (now >= deadline) return false;
        mChanged.waitRelative(mLock, deadline - now);
    }
    return true;
}

}  // namespace android
