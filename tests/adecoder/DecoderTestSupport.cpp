/*
 * Reads a recording's track into memory and drives a decoder through it synchronously, although
 * the decoder answers with messages. Those messages land in a Collector, whose looper thread
 * appends them to a list under a lock while the test's thread waits on a condition for the ones it
 * wants. DecoderHarness::decode() alternates between queueing input and handling one notification
 * at a time, and hands each output buffer back once it is hashed. The caller must have called
 * init() on the decoder before decode().
 */
#include "adecoder/DecoderTestSupport.h"


#include <gtest/gtest.h>

#include <media/FileSource.h>
#include <media/IMediaSource.h>
#include <media/MPEG4Extractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>

#include "adecoder/ADecoder.h"
#include "adecoder/ADecoderFactory.h"

namespace android {
namespace adtest {

bool loadTrack(const std::string& fixture, bool video, Track* track) {
    sp<DataSource> file = new FileSource(fixturePath(fixture).c_str());
    EXPECT_EQ(file->initCheck(), OK) << fixture;
    if (file->initCheck() != OK) return false;
    sp<MPEG4Extractor> extractor = new MPEG4Extractor(file);
    const char* prefix = video ? "video/" : "audio/";
    for (size_t i = 0; i < extractor->countTracks(); ++i) {
        const char* mime;
        // Tracks without a MIME type or of the other kind are passed over; the first match is read
        // to its end and returned.
        if (!extractor->getTrackMetaData(i)->findCString(kKeyMIMEType, &mime) ||
            strncmp(mime, prefix, strlen(prefix)) != 0) {
            continue;
        }
        sp<IMediaSource> source = extractor->getTrack(i);
        EXPECT_EQ(convertMetaDataToMessage(source->getFormat(), &track->format), OK);
        source->start();
        track->units.clear();
        MediaBuffer* buffer = nullptr;
        while (source->read(&buffer) == OK) {
            // Only the valid range is copied, and before release(), after which the buffer may be
            // reused for the next sample.
            sp<ABuffer> unit = ABuffer::CreateAsCopy(static_cast<const uint8_t*>(buffer->data()) + buffer->range_offset(),
                                                     buffer->range_length());
            int64_t timeUs = 0;
            int32_t sync = 0;
            buffer->meta_data()->findInt64(kKeyTime, &timeUs);
            unit->meta()->setInt64("timeUs", timeUs);
            if (buffer->meta_data()->findInt32(kKeyIsSyncFrame, &sync) && sync) unit->meta()->setInt32("sync", 1);
            buffer->release();
            track->units.push_back(unit);
        }
        source->stop();
        EXPECT_FALSE(track->units.empty()) << fixture;
        return track->format != nullptr && !track->units.empty();
    }
    ADD_FAILURE() << "no " << prefix << " track in " << fixture;
    return false;
}

// ---------------------------------------------------------------------------------------------------

Collector::Collector() : mLooper(new ALooper) {
    mLooper->setName("Collector");
    mLooper->start();
}

Collector::~Collector() {
    mLooper->stop();
}

// Registers on first use and not in the constructor, where no strong reference is held yet and a
// temporary one would destroy the object on its release. Registration must come before the message
// is made, as the message is addressed by the handler's id.
sp<AMessage> Collector::notifyMessage() {
    if (id() == 0) mLooper->registerHandler(this);
    return new AMessage('note', this);
}

void Collector::onMessageReceived(const sp<AMessage>& msg) {
    Mutex::Autolock l(mLock);
    mMessages.push_back(msg);
    mCondition.broadcast();
}

// pred runs with mLock held, so it must not call back into this collector. Messages it rejects
// stay in the list, in order, for later calls.
sp<AMessage> Collector::waitFor(const std::function<bool(const sp<AMessage>&)>& pred, int64_t timeoutMs) {
    // The deadline is fixed once, so wake-ups by messages that do not match cannot extend the
    // wait.
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutMs * 1000;
    Mutex::Autolock l(mLock);
    for (;;) {
        for (auto it = mMessages.begin(); it != mMessages.end(); ++it) {
            if (pred(*it)) {
                sp<AMessage> msg = *it;
                mMessages.erase(it);
                return msg;
            }
        }
        // Checked after the search, so a timeout of 0 still finds a message that is already
        // collected.
        const int64_t leftUs = deadlineUs - ALooper::GetNowUs();
        if (leftUs <= 0) return nullptr;
        // Gives up mLock while waiting, which lets onMessageReceived() append. The time is in
        // nanoseconds: 5 ms left is 5000 us, passed as 5000000.
        mCondition.waitRelative(mLock, leftUs * 1000);
    }
}

sp<AMessage> Collector::waitForWhat(int32_t what, int64_t timeoutMs) {
    return waitFor([what](const sp<AMessage>& m) { return whatOf(m) == what; }, timeoutMs);
}

sp<AMessage> Collector::next(int64_t timeoutMs) {
    return waitFor([](const sp<AMessage>&) { return true; }, timeoutMs);
}

std::vector<sp<AMessage>> Collector::takeAll() {
    Mutex::Autolock l(mLock);
    std::vector<sp<AMessage>> all;
    all.swap(mMessages);
    return all;
}

size_t Collector::count(int32_t what) {
    Mutex::Autolock l(mLock);
    size_t n = 0;
    for (const auto& m : mMessages) n += whatOf(m) == what;
    return n;
}

// Answers -1 for a message without "what".
int32_t whatOf(const sp<AMessage>& msg) {
    int32_t what = -1;
    msg->findInt32("what", &what);
    return what;
}

// ---------------------------------------------------------------------------------------------------

DecoderHarness::DecoderHarness(const sp<AMessage>& format, const char* looperName)
    : collector(new Collector), looper(new ALooper) {
    decoder = ADecoderFactory::Create(format, collector->notifyMessage());
    looper->setName(looperName);
    looper->start();
    // A null decoder is left for the test to check; init() is the test's call too.
    if (decoder != nullptr) looper->registerHandler(decoder);
}

DecoderHarness::~DecoderHarness() {
    if (decoder != nullptr) {
        // The decoder is reset while it is still registered and its looper still runs; only then
        // is it taken off and the looper stopped.
        decoder->reset();
        looper->unregisterHandler(decoder->id());
    }
    looper->stop();
}

DecoderHarness::Result DecoderHarness::decode(const std::vector<sp<ABuffer>>& units, const HashFn& hash) {
    Result result;
    size_t next = 0;
    bool eosQueued = false;
    for (;;) {
        while (!result.refused && next < units.size()) {
            const status_t err = decoder->queueInputBuffer(units[next], false, OK);
            // The decoder has no room now. next is not advanced, so the same unit is offered again
            // after the next notification.
            if (err == WOULD_BLOCK) break;
            if (err != OK) {
                result.refused = true;
                break;
            }
            ++next;
        }
        // The end of stream goes in once, after the last unit was accepted, as a null buffer with
        // its own status.
        if (!result.refused && next == units.size() && !eosQueued) {
            if (decoder->queueInputBuffer(nullptr, true, ERROR_END_OF_STREAM) != OK) {
                result.refused = true;
            }
            eosQueued = true;
        }
        // After a refusal no end of stream may ever come, so 200 ms of silence ends the
        // collection; otherwise silence for 5 s fails the test.
        sp<AMessage> n = collector->next(result.refused ? 200 : 5000);
        if (n == nullptr) {
            EXPECT_TRUE(result.refused) << "the decoder went quiet";
            return result;
        }
        switch (whatOf(n)) {
            case ADecoder::kWhatDecodedBuffer: {
                sp<AMessage> out;
                EXPECT_TRUE(n->findMessage("buffer", &out));
                // An end-of-stream entry is not counted as an output; the break leaves the switch,
                // not the loop.
                if (out->contains("eos")) break;
                sp<RefBase> obj;
                EXPECT_TRUE(out->findObject("buffer", &obj));
                sp<MediaCodecBuffer> buffer = static_cast<MediaCodecBuffer*>(obj.get());
                Output o;
                o.timeUs = -1;
                out->findInt64("timeUs", &o.timeUs);
                o.size = buffer->size();
                // Hashed before the post below, which returns the buffer to the decoder for reuse.
                o.hash = hash(decoder->getOutputFormat(), buffer);
                result.outputs.push_back(o);
                out->post();
                break;
            }
            // Only counted: the loop goes on until the end of stream or a refusal followed by
            // silence.
            case ADecoder::kWhatDecoderError:
                ++result.errors;
                break;
            case ADecoder::kWhatDecoderOutputFormatChanged: {
                sp<AMessage> format;
                EXPECT_TRUE(n->findMessage("format", &format));
                result.formats.push_back(format);
                break;
            }
            case ADecoder::kWhatDecoderEOS:
                if (result.errors > 0) return result;  // the decoder stays in its error state
                EXPECT_EQ(decoder->flush(), OK);
                // Waiting for completion lets a test inspect the effects of the flush as soon as
                // decode() returns.
                EXPECT_NE(collector->waitForWhat(ADecoder::kWhatDecoderFlushCompleted), nullptr);
                return result;
            default:
                ADD_FAILURE() << "unexpected notification " << whatOf(n);
                break;
        }
    }
}

std::string hashPcm(const sp<AMessage>&, const sp<MediaCodecBuffer>& buffer) {
    return md5Hex(buffer->data(), buffer->size());
}

std::string hashPicture(const sp<AMessage>& format, const sp<MediaCodecBuffer>& buffer) {
    int32_t width = 0, height = 0, stride = 0, sliceHeight = 0;
    EXPECT_TRUE(format->findInt32("width", &width) && format->findInt32("height", &height));
    EXPECT_TRUE(format->findInt32("stride", &stride) && format->findInt32("slice-height", &sliceHeight));
    EXPECT_EQ(buffer->size(), static_cast<size_t>(stride) * sliceHeight * 3 / 2);
    // The check above does not stop the test, so a short buffer must return here before the hash
    // reads past its end. A 208x128 layout needs 39936 bytes.
    if (buffer->size() < static_cast<size_t>(stride) * sliceHeight * 3 / 2) return "short buffer";
    return md5OfI420(buffer->data(), stride, sliceHeight, width, height);
}

}  // namespace adtest
}  // namespace android
