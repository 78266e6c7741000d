/*
 * Plays one track of an MP4 fixture through an input reader and a decoder-backed output generator,
 * and turns each buffer message the generator hands out into a plain Item that tests can compare.
 * open() has to succeed first, because it creates the generator, looper and listener that the
 * other methods dereference. After that, take() polls the generator and posts messages back, while
 * notifications arrive separately through the Collector. The free functions coordinate threads and
 * reduce item lists to times or hashes.
 */
#include "adecoder/GeneratorPipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include <foundation/MediaCodecBuffer.h>
#include <media/FileSource.h>
#include <media/MPEG4Extractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>

#include "inputreader/InputReaderFactory.h"
#include "outputgenerator/ADecoderOutputGeneratorImpl.h"
#include "outputgenerator/OutputGeneratorFactory.h"

namespace android {
namespace adtest {

namespace {

// The generator itself, with its decoder's looper in reach.
struct ProbedGenerator : public ADecoderOutputGeneratorImpl {
    using ADecoderOutputGeneratorImpl::ADecoderOutputGeneratorImpl;
    sp<ALooper> decoderLooper() const { return mDecoderLooper; }
    // Only the high mark is replaced; the low one keeps the usual forward value.
    void setHighWatermark(size_t high) { setWatermarks(kForwardLowWatermark, high); }
};

struct Runner : public AHandler {
    explicit Runner(const std::function<void()>& fn) : mFn(fn) {}
    void onMessageReceived(const sp<AMessage>& /*msg*/) override { mFn(); }
    const std::function<void()> mFn;
};

}  // namespace

// Loopers and messages refer to their handler weakly, so the returned reference is what keeps the
// Runner alive until fn has run.
sp<AHandler> postOn(const sp<ALooper>& looper, const std::function<void()>& fn) {
    sp<Runner> runner = new Runner(fn);
    looper->registerHandler(runner);
    (new AMessage(0, runner))->post();
    return runner;
}

// The flag changes under the lock, so a waiter between testing it and going to sleep cannot miss
// the wake-up. It is never cleared, so a wait() that starts after open() returns true at once.
void Latch::open() {
    std::lock_guard<std::mutex> l(mLock);
    mOpen = true;
    mCondition.notify_all();
}

bool Latch::wait(int64_t timeoutMs) {
    std::unique_lock<std::mutex> l(mLock);
    // The predicate absorbs spurious wake-ups, and its last value is the answer: false means the
    // time ran out.
    return mCondition.wait_for(l, std::chrono::milliseconds(timeoutMs), [this] { return mOpen; });
}

status_t FailingSource::read(MediaBuffer** buffer, const ReadOptions* options) {
    // The counter also advances on the failing read, so exactly one read fails. With mFailAt 2 the
    // third read fails, and the fourth reaches the source, which has not lost a unit to the
    // failure.
    if (mReads++ == mFailAt) {
        *buffer = nullptr;
        return mFailWith;
    }
    return mSource->read(buffer, options);
}

GeneratorPipeline::GeneratorPipeline(const std::string& fixture, const Options& options)
    : mFixture(fixture), mOptions(options) {}

// The generator is reset while it is still registered on a running looper, and the looper stops
// last. The null checks cover an open() that returned early; a non-null mGenerator implies
// mLooper, as open() cannot return between creating the two.
GeneratorPipeline::~GeneratorPipeline() {
    if (mGenerator != nullptr) {
        mGenerator->reset();
        mLooper->unregisterHandler(mGenerator->id());
    }
    if (mLooper != nullptr) mLooper->stop();
}

status_t GeneratorPipeline::open() {
    sp<DataSource> file = new FileSource(fixturePath(mFixture).c_str());
    if (file->initCheck() != OK) {
        ADD_FAILURE() << "cannot open " << mFixture;
        return NO_INIT;
    }
    sp<MPEG4Extractor> extractor = new MPEG4Extractor(file);
    const char* prefix = mOptions.audio ? "audio/" : "video/";
    // Stops at the first matching track. Both prefixes are six characters long, so the strncmp
    // covers the whole prefix.
    for (size_t i = 0; i < extractor->countTracks() && mSource == nullptr; ++i) {
        const char* mime;
        if (extractor->getTrackMetaData(i)->findCString(kKeyMIMEType, &mime) && !strncmp(mime, prefix, 6)) {
            mSource = extractor->getTrack(i);
        }
    }
    if (mSource == nullptr) {
        ADD_FAILURE() << "no " << prefix << " track in " << mFixture;
        return NO_INIT;
    }
    EXPECT_EQ(convertMetaDataToMessage(mSource->getFormat(), &mFormat), OK);
    // The overrides touch only the message given to the generator; the source's own metadata and
    // the choice of reader below do not follow them.
    if (mOptions.mime != nullptr) mFormat->setString("mime", mOptions.mime);
    if (mOptions.sampleRate != 0) mFormat->setInt32("sample-rate", mOptions.sampleRate);
    // Wrapping has to come before the reader is created, or its reads would bypass the failing
    // source.
    if (mOptions.failReadAt != SIZE_MAX) mSource = new FailingSource(mSource, mOptions.failReadAt, ERROR_IO);

    mReader = InputReaderFactory::Create(mSource, mOptions.audio ? InputReaderFactory::kAudio
                                                                 : InputReaderFactory::kVideo);
    if (mOptions.direct) {
        sp<ProbedGenerator> generator = new ProbedGenerator(mReader, mFormat, mOptions.audio);
        if (mOptions.highWatermark != 0) generator->setHighWatermark(mOptions.highWatermark);
        mGenerator = generator;
    } else {
        mGenerator = OutputGeneratorFactory::Create(
                mReader, mFormat,
                mOptions.audio ? OutputGeneratorFactory::kADecoderAudio : OutputGeneratorFactory::kADecoderVideo,
                nullptr, nullptr);
    }
    if (mGenerator == nullptr) {
        ADD_FAILURE() << "no generator";
        return NO_INIT;
    }
    mListener = new Collector;
    mLooper = new ALooper;
    mLooper->setName("Generator Looper");
    mLooper->start(false, false, -16);
    mLooper->registerHandler(mGenerator);
    mGenerator->init(mListener->notifyMessage(), true);
    sp<AMessage> n = waitFor(OutputGenerator::kWhatInitCompleted);
    if (n == nullptr) {
        ADD_FAILURE() << "no init notification";
        return TIMED_OUT;
    }
    // Stays -1 if the notification has no "err", so that case cannot pass for OK.
    int32_t err = -1;
    EXPECT_TRUE(n->findInt32("err", &err));
    return err;
}

sp<ALooper> GeneratorPipeline::decoderLooper() const {
    // The cast is valid because open() builds a ProbedGenerator exactly when direct is set.
    return mOptions.direct ? static_cast<ProbedGenerator*>(mGenerator.get())->decoderLooper() : nullptr;
}

sp<AMessage> GeneratorPipeline::outputFormat() {
    // Only a format that was found is cached; after a timeout the next call waits again.
    if (mOutputFormat == nullptr) {
        sp<AMessage> n = waitFor(OutputGenerator::kWhatFormatChanged);
        if (n != nullptr) n->findMessage("format", &mOutputFormat);
    }
    return mOutputFormat;
}

// A null message leaves the Item at its defaults apart from the status. For video this can block,
// since outputFormat() may have to wait for the format notification.
GeneratorPipeline::Item GeneratorPipeline::describe(const sp<AMessage>& msg, status_t status) {
    Item item;
    item.status = status;
    if (msg == nullptr) return item;
    msg->findInt64("timeUs", &item.timeUs);
    int32_t eos = 0;
    item.eos = msg->findInt32("eos", &eos) && eos == 1;
    item.copy = msg->what() == 0;
    sp<RefBase> obj;
    if (!msg->findObject("buffer", &obj)) return item;
    sp<MediaCodecBuffer> buffer = static_cast<MediaCodecBuffer*>(obj.get());
    item.size = buffer->size();
    if (mOptions.audio) {
        item.bytes.assign(buffer->data(), buffer->data() + buffer->size());
        item.hash = md5Hex(buffer->data(), buffer->size());
    } else {
        sp<AMessage> format = outputFormat();
        int32_t width = 0, height = 0, stride = 0, sliceHeight = 0;
        // An I420 picture takes a full luma plane plus two quarter-size chroma planes: stride 320
        // and slice height 240 need 320 * 240 * 3 / 2 = 115200 bytes. A smaller buffer leaves the
        // hash empty instead of being read past its end.
        if (format != nullptr && format->findInt32("width", &width) && format->findInt32("height", &height) &&
            format->findInt32("stride", &stride) && format->findInt32("slice-height", &sliceHeight) &&
            buffer->size() >= static_cast<size_t>(stride) * sliceHeight * 3 / 2) {
            item.hash = md5OfI420(buffer->data(), stride, sliceHeight, width, height);
        }
    }
    return item;
}

GeneratorPipeline::Item GeneratorPipeline::take(int64_t timeoutMs, sp<AMessage>* held) {
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutMs * 1000;
    for (;;) {
        sp<AMessage> msg;
        const status_t err = mGenerator->getOutputBuffer(&msg);
        // The deadline is tested after the attempt, so even a timeout of 0 asks the generator
        // once.
        if (err != WOULD_BLOCK || ALooper::GetNowUs() >= deadlineUs) {
            // The contents are copied or hashed before the post below, because posting gives the
            // buffer back to the generator. A caller that passes held takes over the duty to post.
            Item item = describe(msg, err);
            if (msg != nullptr) {
                if (held != nullptr) {
                    *held = msg;
                } else {
                    msg->post();
                }
            }
            return item;
        }
        usleep(2000);
    }
}

std::vector<GeneratorPipeline::Item> GeneratorPipeline::takeAll(size_t max) {
    std::vector<Item> items;
    while (items.size() < max) {
        Item item = take();
        if (item.status == WOULD_BLOCK) {
            ADD_FAILURE() << "nothing more after " << items.size() << " items";
            break;
        }
        // An end item may carry an error status and is still collected; an error without one ends
        // the run as a test failure.
        if (item.status != OK && !item.eos) {
            ADD_FAILURE() << "take answered " << item.status << " without an item";
            break;
        }
        items.push_back(item);
        if (item.eos) break;
    }
    return items;
}

// Anything but WOULD_BLOCK counts as not empty, including an error or the end. An item that does
// turn up is consumed.
bool GeneratorPipeline::staysEmpty(int64_t ms) {
    Item item = take(ms);
    return item.status == WOULD_BLOCK;
}

// End items are skipped, so the result can be shorter than the input.
std::vector<int64_t> timesOf(const std::vector<GeneratorPipeline::Item>& items) {
    std::vector<int64_t> times;
    for (const auto& i : items) {
        if (!i.eos) times.push_back(i.timeUs);
    }
    return times;
}

std::vector<std::string> hashesOf(const std::vector<GeneratorPipeline::Item>& items) {
    std::vector<std::string> hashes;
    for (const auto& i : items) {
        if (!i.eos) hashes.push_back(i.hash);
    }
    return hashes;
}

std::vector<int64_t> unitTimes(const std::string& fixture, bool video) {
    Track track;
    std::vector<int64_t> times;
    if (!loadTrack(fixture, video, &track)) return times;
    for (const auto& u : track.units) {
        // A unit without a time is listed as -1, which keeps the indexes in step with the units.
        int64_t t = -1;
        u->meta()->findInt64("timeUs", &t);
        times.push_back(t);
    }
    return times;
}

}  // namespace adtest
}  // namespace android
