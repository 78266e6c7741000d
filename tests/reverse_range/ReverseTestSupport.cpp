// Drives output generators, real or scripted, from a test thread and observes what they do.
// Messages posted to a Recorder arrive on its own looper and are stored under a lock, where the
// waiting calls look them up. Pipeline::open() builds the source, reader, generator and loopers
// and has to succeed before items are taken; take() then pulls an item, describes it and posts it
// back. State inside the real generator is read by a message handled on that generator's looper,
// so a probe never lands in the middle of another message.
#define LOG_TAG "ReverseTestSupport"

#include "reverse_range/ReverseTestSupport.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <foundation/ABuffer.h>
#include <foundation/ADebug.h>
#include <gui/BufferQueue.h>
#include <log/log.h>
#include <media/FileSource.h>
#include <media/MediaBuffer.h>
#include <media/MediaExtractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>

#include "inputreader/AudioInputReader.h"
#include "inputreader/VideoInputReader.h"

namespace android {
namespace reversetest {

// ---------------------------------------------------------------------------------------------------
// Helpers.

sp<MediaCodecBuffer> bufferOf(const std::vector<uint8_t>& bytes) {
    sp<MediaCodecBuffer> buffer = new MediaCodecBuffer(nullptr, new ABuffer(bytes.size()));
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) memcpy(buffer->data(), bytes.data(), bytes.size());
    buffer->setRange(0, bytes.size());
    return buffer;
}

std::vector<uint8_t> bytesOf(const sp<AMessage>& item) {
    sp<RefBase> obj;
    // A null item, a missing entry and a null object all give an empty vector, the same as a
    // buffer of size zero.
    if (item == nullptr || !item->findObject("buffer", &obj) || obj == nullptr) return {};
    // The cast is unchecked: the "buffer" entry has to hold a MediaCodecBuffer.
    sp<MediaCodecBuffer> buffer = static_cast<MediaCodecBuffer*>(obj.get());
    return std::vector<uint8_t>(buffer->data(), buffer->data() + buffer->size());
}

int64_t timeOf(const sp<AMessage>& item) {
    int64_t timeUs = -1;
    if (item != nullptr) item->findInt64("timeUs", &timeUs);
    return timeUs;
}

bool waitUntil(const std::function<bool()>& cond, int64_t timeoutUs) {
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    // It runs on the calling thread, with no lock held here.
    while (!cond()) {
        if (ALooper::GetNowUs() >= deadlineUs) return false;
        usleep(2000);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Recorder.

sp<Recorder> Recorder::Create(const char* name) {
    sp<Recorder> recorder = new Recorder;
    recorder->mLooper = new ALooper;
    recorder->mLooper->setName(name);
    recorder->mLooper->start();
    // A looper keeps just a weak reference to its handlers, so the caller's sp is what keeps the
    // recorder alive.
    recorder->mLooper->registerHandler(recorder);
    return recorder;
}

void Recorder::stop() {
    if (mLooper != nullptr) {
        mLooper->unregisterHandler(id());
        mLooper->stop();
        // Clearing the pointer turns a second stop() into a no-op. Messages already recorded stay
        // readable.
        mLooper.clear();
    }
}

void Recorder::onMessageReceived(const sp<AMessage>& msg) {
    Mutex::Autolock autoLock(mLock);
    // Both vectors grow together under the lock, so mTaken[i] belongs to mMessages[i].
    mMessages.push_back(msg);
    mTaken.push_back(false);
    mChanged.broadcast();
}

std::vector<sp<AMessage>> Recorder::messages() {
    Mutex::Autolock autoLock(mLock);
    return mMessages;
}

size_t Recorder::count() {
    Mutex::Autolock autoLock(mLock);
    return mMessages.size();
}

bool Recorder::waitForCount(size_t n, int64_t timeoutUs) {
    Mutex::Autolock autoLock(mLock);
    // The deadline is fixed once, so wake-ups by messages that don't reach n cannot prolong the
    // wait.
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    while (mMessages.size() < n) {
        const int64_t leftUs = deadlineUs - ALooper::GetNowUs();
        if (leftUs <= 0) return false;
        // waitRelative takes nanoseconds: 3000000 us left become 3000000000 ns. It releases mLock
        // while waiting, which lets onMessageReceived add messages.
        mChanged.waitRelative(mLock, leftUs * 1000);
    }
    return true;
}

// Scans from the oldest message on every wake-up. Messages of other kinds are passed over but stay
// available, so kinds can be awaited in a different order from their arrival. Two calls with the
// same value return two successive notifications. The taken marks don't affect messages(), count()
// or whats().
sp<AMessage> Recorder::waitForWhat(int32_t what, int64_t timeoutUs) {
    Mutex::Autolock autoLock(mLock);
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    for (;;) {
        for (size_t i = 0; i < mMessages.size(); ++i) {
            int32_t w;
            // Compares the int32 entry "what", not the message's own what(), which is the same for
            // all notifications made from one template, such as the one open() passes to init.
            if (!mTaken[i] && mMessages[i]->findInt32("what", &w) && w == what) {
                mTaken[i] = true;
                return mMessages[i];
            }
        }
        const int64_t leftUs = deadlineUs - ALooper::GetNowUs();
        if (leftUs <= 0) return nullptr;
        mChanged.waitRelative(mLock, leftUs * 1000);
    }
}

std::vector<int32_t> Recorder::whats() {
    Mutex::Autolock autoLock(mLock);
    std::vector<int32_t> whats;
    for (const sp<AMessage>& msg : mMessages) {
        // A message without the entry is listed as -1, so positions still match those in
        // messages().
        int32_t w = -1;
        msg->findInt32("what", &w);
        whats.push_back(w);
    }
    return whats;
}

// ---------------------------------------------------------------------------------------------------
// FakeGenerator.

FakeGenerator::FakeGenerator() : OutputGenerator(nullptr) {}

// Takes mLock itself, so a method must not hold the lock when it calls this: Mutex is not
// recursive and the call would deadlock.
void FakeGenerator::record(const char* name, int64_t a, int64_t b, int64_t c) {
    Mutex::Autolock autoLock(mLock);
    mCalls.push_back({name, a, b, c});
}

void FakeGenerator::queue(const sp<AMessage>& item) {
    Mutex::Autolock autoLock(mLock);
    mItems.push_back(item);
}

void FakeGenerator::setEmptyStatus(status_t status) {
    Mutex::Autolock autoLock(mLock);
    mEmptyStatus = status;
}

void FakeGenerator::setFormat(const sp<AMessage>& format) {
    Mutex::Autolock autoLock(mLock);
    mFormat = format;
}

std::vector<FakeGenerator::Call> FakeGenerator::calls() {
    Mutex::Autolock autoLock(mLock);
    return mCalls;
}

void FakeGenerator::clearCalls() {
    Mutex::Autolock autoLock(mLock);
    mCalls.clear();
}

size_t FakeGenerator::queued() {
    Mutex::Autolock autoLock(mLock);
    return mItems.size();
}

std::string FakeGenerator::initLooperName() {
    Mutex::Autolock autoLock(mLock);
    return mInitLooperName;
}

status_t FakeGenerator::init(const sp<AMessage>& /*notify*/, bool softwareCodec) {
    sp<ALooper> looper = getLooper();
    {
        Mutex::Autolock autoLock(mLock);
        // Stored when init runs, so a later change of looper does not alter what initLooperName()
        // returns.
        mInitLooperName = looper != nullptr ? looper->getName() : "";
    }
    record("init", softwareCodec);
    // The fixed answers differ from method to method, so a test can tell whether a wrapper passed
    // on the result of the right call.
    return 101;
}

status_t FakeGenerator::start() {
    record("start");
    return 102;
}

status_t FakeGenerator::pause() {
    record("pause");
    return 103;
}

status_t FakeGenerator::seekTo(int64_t seekTimeUs, ravlo_frame_type type) {
    record("seekTo", seekTimeUs, type);
    return 104;
}

status_t FakeGenerator::reset() {
    record("reset");
    return 105;
}

status_t FakeGenerator::setParameters(const sp<AMessage>& params) {
    // Null parameters and a missing "v" are both recorded as 0.
    int32_t v = 0;
    if (params != nullptr) params->findInt32("v", &v);
    record("setParameters", v);
    return 106;
}

int64_t FakeGenerator::getCurrentOutputTime() {
    record("getCurrentOutputTime");
    return 107;
}

status_t FakeGenerator::getOutputBuffer(sp<AMessage>* buffer) {
    // Cleared first, so with an empty queue the caller gets a null item along with mEmptyStatus,
    // not its previous item.
    buffer->clear();
    record("getOutputBuffer");
    Mutex::Autolock autoLock(mLock);
    if (mItems.empty()) return mEmptyStatus;
    *buffer = mItems.front();
    mItems.pop_front();
    int32_t eos = 0;
    // An item with a nonzero "eos" is handed out together with ERROR_END_OF_STREAM, so a status
    // other than OK does not mean that there is no item.
    return (*buffer)->findInt32("eos", &eos) && eos ? static_cast<status_t>(ERROR_END_OF_STREAM) : OK;
}

status_t FakeGenerator::setPlaybackRange(bool enable, int64_t startTimeUs, int64_t endTimeUs) {
    record("setPlaybackRange", enable, startTimeUs, endTimeUs);
    // Disabling the range answers an error, which lets a test see how a caller treats a refusal.
    return enable ? 109 : INVALID_OPERATION;
}

status_t FakeGenerator::setOutputGeneratorType(ravlo_mode_type mode, int64_t lastRenderTimeUs, bool immediateNotify) {
    record("setOutputGeneratorType", mode, lastRenderTimeUs, immediateNotify);
    return 110;
}

status_t FakeGenerator::setVideoSurface(const sp<Surface>& surface) {
    record("setVideoSurface", surface != nullptr);
    return 111;
}

status_t FakeGenerator::getOutputFormat(sp<AMessage>* format) {
    record("getOutputFormat");
    Mutex::Autolock autoLock(mLock);
    if (mFormat == nullptr) return UNKNOWN_ERROR;
    *format = mFormat;
    return OK;
}

// ---------------------------------------------------------------------------------------------------
// TestImpl.

namespace {

// An AMessage carries objects derived from RefBase, so the plain Probe struct is wrapped to travel
// in the reply.
struct ProbeHolder : public RefBase {
    TestImpl::Probe probe;
};

}  // namespace

status_t FailingExtractor::extractNativeBufferFromGraphicBuffer(ANativeWindowBuffer* frame,
                                                                sp<MediaCodecBuffer>& out) {
    // Counting starts at 1: with mEvery 3, calls 3, 6 and 9 fail and the others reach the real
    // extractor. mEvery must not be 0, as it is the divisor.
    if (++mCalls % mEvery == 0) {
        ++mFailures;
        out.clear();
        return UNKNOWN_ERROR;
    }
    return VekImageExtractor::extractNativeBufferFromGraphicBuffer(frame, out);
}

TestImpl::TestImpl(const sp<InputReader>& reader, const sp<AMessage>& format, const sp<Surface>& surface,
                   bool isAudio, const sp<VekImageExtractor>& extractor)
    : MediaCodecOutputGeneratorImpl(reader, format, surface, isAudio, nullptr) {
    mImageExtractor = extractor;
}

// Blocks until the generator's looper replies, so it must not be called on that looper, which
// would wait for itself. The generator has to be registered on a running looper; otherwise the
// test fails here and a default Probe comes back.
TestImpl::Probe TestImpl::probe() {
    sp<AMessage> response;
    Probe probe;
    if ((new AMessage(kWhatProbe, this))->postAndAwaitResponse(&response) != OK) {
        ADD_FAILURE() << "probe failed";
        return probe;
    }
    sp<RefBase> obj;
    CHECK(response->findObject("probe", &obj));
    return static_cast<ProbeHolder*>(obj.get())->probe;
}

// Sends the same probe message but reads its "codec" entry. Null means either no reply or no codec
// at that moment. The returned reference keeps the codec alive even if the generator drops its
// own.
sp<MediaCodec> TestImpl::codec() {
    sp<AMessage> response;
    if ((new AMessage(kWhatProbe, this))->postAndAwaitResponse(&response) != OK) return nullptr;
    sp<RefBase> obj;
    if (!response->findObject("codec", &obj)) return nullptr;
    return static_cast<MediaCodec*>(obj.get());
}

void TestImpl::onMessageReceived(const sp<AMessage>& msg) {
    if (msg->what() != kWhatProbe) {
        MediaCodecOutputGeneratorImpl::onMessageReceived(msg);
        return;
    }
    sp<AReplyToken> replyID;
    CHECK(msg->senderAwaitsResponse(&replyID));
    sp<ProbeHolder> holder = new ProbeHolder;
    Probe& p = holder->probe;
    p.ordering = mOutputGeneratorType;
    p.generation = mGeneration;
    p.hasCodec = mCodec != nullptr;
    if (mCodec != nullptr) mCodec->getName(&p.codecName);
    p.inputFormat = mInputFormat;
    {
        // The three values are copied under one hold of the lock, so they belong to the same
        // moment.
        Mutex::Autolock autoLock(mOutputLock);
        p.lowWatermark = mLowWatermark;
        p.highWatermark = mHighWatermark;
        p.queued = mOutputBuffers.size();
    }
    p.hasPostProcess = mPostProcess != nullptr;
    // Raw addresses serve to compare identity between probes; they do not keep the objects alive.
    p.postProcess = mPostProcess.get();
    p.imageExtractor = mImageExtractor.get();
    sp<AMessage> response = new AMessage;
    response->setObject("probe", holder);
    if (mCodec != nullptr) response->setObject("codec", mCodec);
    response->postReply(replyID);
}

// ---------------------------------------------------------------------------------------------------
// Pipeline.

Pipeline::Pipeline(const std::string& fixture, const Options& options) : mFixture(fixture), mOptions(options) {}

Pipeline::~Pipeline() {
    if (mGenerator != nullptr) {
        // Fetched before reset(), while the generator still has its codec, so that the buffer
        // counts can be checked afterwards.
        sp<MediaCodec> codec = mImpl->codec();
        mGenerator->reset();
        if (codec != nullptr) {
            EXPECT_EQ(0u, codec->clientOwnedInputCount()) << "after reset";
            EXPECT_EQ(0u, codec->clientOwnedOutputCount()) << "after reset";
        }
        mLooper->unregisterHandler(mGenerator->id());
        mLooper->stop();
    }
    // The listener outlives the generator's looper, so notifications sent during reset() still
    // have somewhere to go.
    if (mListener != nullptr) mListener->stop();
    mSurface.clear();
    for (const sp<DisplayConsumer>& display : mDisplays) display->stop();
}

sp<Surface> Pipeline::newSurface() {
    sp<IGraphicBufferProducer> producer;
    sp<DisplayConsumer> display = DisplayConsumer::create(DisplayConsumer::Options(), &producer);
    // The list keeps each display alive until the destructor stops it.
    mDisplays.push_back(display);
    return new Surface(producer, true);
}

status_t Pipeline::open() {
    sp<MetaData> meta;
    mSource = openTrack(mFixture, mOptions.audio, &meta);
    EXPECT_NE(nullptr, mSource) << mFixture;
    // EXPECT records a failure but does not return, hence the separate test. The early returns
    // leave mGenerator null, and the destructor then skips the generator's teardown.
    if (mSource == nullptr) return UNKNOWN_ERROR;
    EXPECT_EQ(OK, convertMetaDataToMessage(meta, &mFormat));
    if (mFormat == nullptr) return UNKNOWN_ERROR;
    if (!mOptions.mime.empty()) mFormat->setString("mime", mOptions.mime.c_str());

    if (mOptions.audio) {
        mReader = new AudioInputReader(mSource);
    } else {
        mReader = new VideoInputReader(mSource);
    }
    if (mOptions.surface) mSurface = newSurface();
    mImpl = new TestImpl(mReader, mFormat, mSurface, mOptions.audio, mOptions.extractor);
    // Just the outermost generator is registered below; mImpl stays reachable for probes even when
    // wrapped.
    mGenerator = mOptions.wrapInRange ? sp<OutputGenerator>(new RangeGenerator(mImpl, mReader))
                                      : sp<OutputGenerator>(mImpl);

    mLooper = new ALooper;
    mLooper->setName("Generator Looper");
    mLooper->start(false, false, -16);
    mLooper->registerHandler(mGenerator);
    mListener = Recorder::Create("ListenerLooper");

    // The listener must exist by now, since the notification is addressed to it. The outcome is
    // taken from that notification, not from init's return value.
    mGenerator->init(new AMessage('ogNt', mListener), mOptions.softwareCodec);
    sp<AMessage> n = mListener->waitForWhat(OutputGenerator::kWhatInitCompleted);
    int32_t err = UNKNOWN_ERROR;
    if (n != nullptr) n->findInt32("err", &err);
    return err;
}

sp<AMessage> Pipeline::outputFormat() {
    // Waiting consumes the notification, so the format is cached for later calls. A failed wait is
    // not cached and is tried again next time; a later format change is not picked up.
    if (mOutputFormat == nullptr) {
        sp<AMessage> n = mListener->waitForWhat(OutputGenerator::kWhatFormatChanged);
        EXPECT_NE(nullptr, n);
        if (n != nullptr) n->findMessage("format", &mOutputFormat);
    }
    return mOutputFormat;
}

Pipeline::Item Pipeline::describe(const sp<AMessage>& msg, status_t status) {
    Item item;
    item.status = status;
    if (msg == nullptr) return item;
    item.timeUs = timeOf(msg);
    int32_t flag = 0;
    item.eos = msg->findInt32("eos", &flag) && flag;
    msg->findInt32("generation", &item.generation);
    msg->findSize("buffer-ix", &item.bufferIx);
    // Both markers must be present: an item without these entries keeps the defaults 0 and 0 and
    // does not count as a copy.
    item.isCopy = item.generation == -1 && item.bufferIx == SIZE_MAX;

    sp<RefBase> obj;
    if (!msg->findObject("buffer", &obj) || obj == nullptr) return item;
    sp<MediaCodecBuffer> buffer = static_cast<MediaCodecBuffer*>(obj.get());
    if (mOptions.audio) {
        item.pcm.assign(buffer->data(), buffer->data() + buffer->size());
        return item;
    }
    sp<AMessage> format = outputFormat();
    int32_t width = 0, height = 0, stride = 0, sliceHeight = 0;
    // I420 needs a full luma plane plus two quarter-size chroma planes: stride 320 and slice
    // height 240 take 320 * 240 * 3 / 2 = 115200 bytes. A smaller buffer leaves md5 empty.
    if (buffer->size() > 0 && format != nullptr && format->findInt32("width", &width) &&
        format->findInt32("height", &height) && format->findInt32("stride", &stride) &&
        format->findInt32("slice-height", &sliceHeight) &&
        buffer->size() >= (size_t)stride * sliceHeight * 3 / 2) {
        item.md5 = md5OfI420(buffer->data(), stride, sliceHeight, width, height);
    }
    return item;
}

Pipeline::Item Pipeline::take(int64_t timeoutUs, sp<AMessage>* held) {
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    sp<AMessage> msg;
    status_t err;
    // Asks at least once, even with a timeout of 0. Statuses other than WOULD_BLOCK end the wait
    // at once.
    while ((err = mGenerator->getOutputBuffer(&msg)) == WOULD_BLOCK && ALooper::GetNowUs() < deadlineUs) {
        usleep(1000);
    }
    // Must come before the post below, which gives the buffer back while its bytes are still
    // needed for the hash or the PCM copy.
    Item item = describe(msg, err);
    if (msg != nullptr) {
        // With held given, posting the item back becomes the caller's job.
        if (held != nullptr) {
            *held = msg;
        } else {
            if (!mOptions.audio) {
                msg->setInt32("render", 1);
                if (!item.isCopy) msg->setInt64("timestampNs", ALooper::GetNowUs() * 1000);
            }
            msg->post();
        }
    }
    return item;
}

std::vector<Pipeline::Item> Pipeline::takeAll(size_t max) {
    std::vector<Item> items;
    while (items.size() < max) {
        Item item = take();
        if (item.status == WOULD_BLOCK) {
            ADD_FAILURE() << "no output for 5 s after " << items.size() << " items";
            break;
        }
        // An error without a time or end mark carries no item, so it is left out; an error that
        // comes with one is kept as the last entry.
        if (item.status != OK && item.timeUs < 0 && !item.eos) break;  // nothing more
        items.push_back(item);
        if (item.status != OK || item.eos) break;
    }
    return items;
}

std::vector<int64_t> Pipeline::sampleTimes() {
    sp<MetaData> meta;
    // Opens a second source on the same recording, so the read position of the pipeline's own
    // source is not moved.
    sp<IMediaSource> source = openTrack(mFixture, mOptions.audio, &meta);
    std::vector<int64_t> times;
    if (source == nullptr) return times;
    source->start();
    MediaBuffer* buffer = nullptr;
    // Stops at the first status other than OK, whether end of stream or an error.
    while (source->read(&buffer) == OK) {
        int64_t t = -1;
        buffer->meta_data()->findInt64(kKeyTime, &t);
        times.push_back(t);
        buffer->release();
    }
    source->stop();
    // Samples are read in decoding order, which differs from presentation order when frames are
    // reordered: 0, 66, 33 becomes 0, 33, 66.
    std::sort(times.begin(), times.end());
    return times;
}

}  // namespace reversetest
}  // namespace android
