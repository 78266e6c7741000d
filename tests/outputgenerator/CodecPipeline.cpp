// Plays a recording through an input reader and a codec generator, so that a test can pull decoded
// items and compare them with stored hashes. open() builds the chain and waits for its init
// notification; start() and take() may be used after that. take() polls getOutputBuffer, lets
// describe() turn the message into plain values and then posts the message back, so the values
// outlive the buffer. The generator works on a looper thread while the test polls from its own,
// which is why queue state is read under mOutputLock.
#define LOG_TAG "CodecPipeline"

#include "CodecPipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include <foundation/ADebug.h>
#include <foundation/MediaCodecBuffer.h>
#include <log/log.h>
#include <media/FileSource.h>
#include <media/MediaBuffer.h>
#include <media/MediaExtractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>

#include "inputreader/AudioInputReader.h"
#include "inputreader/VideoInputReader.h"

namespace android {

// ---------------------------------------------------------------------------------------------------

TestCodecGenerator::TestCodecGenerator(const sp<InputReader>& reader, const sp<AMessage>& format,
                                       const sp<ARegionInfo>& regions, bool isAudio, size_t highWatermark)
    : MediaCodecOutputGenerator(reader, format, regions), mHigh(highWatermark) {
    mIsAudio = isAudio;
    mName = isAudio ? "Audio" : "Video";
}

size_t TestCodecGenerator::queued() {
    Mutex::Autolock autoLock(mOutputLock);
    return mOutputBuffers.size();
}

bool TestCodecGenerator::endQueued() {
    Mutex::Autolock autoLock(mOutputLock);
    return !mOutputBuffers.empty() && mOutputBuffers.back()->contains("eos");
}

status_t TestCodecGenerator::onInit(bool /*softwareCodec*/) {
    mCodecLooper = new ALooper;
    mCodecLooper->setName("MediaCodec_looper");
    mCodecLooper->start(false, false, ALooper::PRIORITY_DEFAULT);

    AString mime;
    CHECK(mInputFormat->findString("mime", &mime));
    if (!mIsAudio) {
        // Asks for planar YUV, because describe() looks for the U and V planes behind the Y plane.
        mInputFormat->setInt32("color-format", 19);
    }
    status_t err = OK;
    mCodec = MediaCodec::CreateByType(mCodecLooper, mime, false, &err);
    if (mCodec == nullptr) {
        return err;
    }
    if ((err = mCodec->configure(mInputFormat, nullptr, nullptr, 0x1000)) != OK ||
        (err = mCodec->setCallback(new AMessage(kWhatCodecNotify, this))) != OK ||
        (err = mCodec->start()) != OK) {
        mCodec->release();
        mCodec.clear();
        return err;
    }
    mCodecPaused = false;
    mMode = new Mode(new AMessage(kWhatRenderBuffer, this));
    mOutputGeneratorType = RAVLO_MODE_FORWARD;
    setWatermarks(1, mHigh);
    return OK;
}

// ---------------------------------------------------------------------------------------------------

struct ScriptedReader::ScriptedMode : public InputReader::Mode {
    ScriptedMode(const sp<IMediaSource>& source, Edit edit) : Mode(source, "Scripted"), mEdit(std::move(edit)) {}

    // Only a unit that was read successfully reaches the edit, so errors and the end of stream
    // pass straight through and use up no index. An edit that answers an error at index 5 lets
    // units 0 to 4 out first.
    status_t read(sp<ABuffer>* out) override {
        status_t err = readForward(out, "ScriptedReader");
        if (err == OK && mEdit) {
            err = mEdit(mCount++, out);
        }
        return err;
    }

private:
    Edit mEdit;
    size_t mCount = 0;
};

ScriptedReader::ScriptedReader(const sp<IMediaSource>& source, size_t maxQueueSize, Edit edit)
    : InputReader(source) {
    mName = "Scripted";
    mMaxQueueSize = maxQueueSize;
    mCurrentMode = new ScriptedMode(source, std::move(edit));
}

void ScriptedReader::onSeek(const sp<AMessage>& msg) {
    const status_t err = seekError.load();
    if (err == OK) {
        InputReader::onSeek(msg);
        return;
    }
    // The sender is blocked waiting for a reply, so a refused seek has to answer as well; without
    // it the caller would hang.
    sp<AReplyToken> replyID;
    CHECK(msg->senderAwaitsResponse(&replyID));
    sp<AMessage> response = new AMessage;
    response->setInt32("err", err);
    response->postReply(replyID);
}

void ScriptedReader::onSetPlaybackRange(int64_t startUs, int64_t endUs) {
    rangeStartUs = startUs;
    rangeEndUs = endUs;
}

status_t ScriptedReader::onSetInputReaderType(ravlo_mode_type /*type*/, int64_t /*timeUs*/) {
    return INVALID_OPERATION;
}

status_t ScriptedReader::checkInputReaderType_l(ravlo_mode_type /*type*/, bool* needSwitch) {
    *needSwitch = false;
    return INVALID_OPERATION;
}

// ---------------------------------------------------------------------------------------------------

std::string fixturePath(const std::string& name) {
    return std::string(RAVLO_FIXTURE_DIR) + "/" + name;
}

namespace {

std::string hex(const uint8_t digest[16]) {
    // Holds 32 digits and the terminator. Each snprintf writes two digits and a terminator that
    // the next one overwrites.
    char text[33];
    for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

}  // namespace

std::vector<std::string> referenceHashes(const std::string& fixture, int stream) {
    std::string path = fixturePath(fixture);
    // Swaps the last four characters, so the name must end in a dot and three letters:
    // av_baseline.mp4 gives av_baseline.framemd5.
    path.replace(path.size() - 4, 4, ".framemd5");
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::vector<std::string> hashes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string field;
        std::vector<std::string> parts;
        while (std::getline(fields, field, ',')) {
            const size_t b = field.find_first_not_of(' ');
            parts.push_back(b == std::string::npos ? "" : field.substr(b));
        }
        // The field count is tested first, so stoi does not run on a short line. A line such as 1,
        // 0, 0, 1024, 4096, hash has six parts and gives its hash only for stream 1.
        if (parts.size() == 6 && std::stoi(parts[0]) == stream) hashes.push_back(parts[5]);
    }
    return hashes;
}

namespace {

// Answers the first track of the wanted kind; *meta is written only once such a track is found.
// Both prefixes have six characters, so one length fits either, and letter case is ignored.
sp<IMediaSource> openTrack(const std::string& fixture, bool audio, sp<MetaData>* meta) {
    sp<DataSource> data = new FileSource(fixturePath(fixture).c_str());
    if (data->initCheck() != OK) return nullptr;
    sp<IMediaExtractor> extractor = MediaExtractor::Create(data);
    if (extractor == nullptr) return nullptr;
    for (size_t i = 0; i < extractor->countTracks(); ++i) {
        sp<MetaData> m = extractor->getTrackMetaData(i);
        const char* mime = nullptr;
        if (m != nullptr && m->findCString(kKeyMIMEType, &mime) &&
            strncasecmp(mime, audio ? "audio/" : "video/", 6) == 0) {
            *meta = m;
            return extractor->getTrack(i);
        }
    }
    return nullptr;
}

}  // namespace

CodecPipeline::CodecPipeline(const std::string& fixture, const Options& options)
    : mFixture(fixture), mOptions(options) {}

CodecPipeline::~CodecPipeline() {
    if (mGenerator != nullptr) {
        mGenerator->reset();
        // mCodec is the test's own reference, so the codec can still be asked after reset() how
        // many buffers its client holds. A count above zero means a buffer was not given back.
        if (mCodec != nullptr) {
            EXPECT_EQ(0u, mCodec->clientOwnedInputCount()) << "after reset";
            EXPECT_EQ(0u, mCodec->clientOwnedOutputCount()) << "after reset";
        }
        mLooper->unregisterHandler(mGenerator->id());
        mLooper->stop();
    }
    if (mListener != nullptr) mListener->stop();
}

bool CodecPipeline::open() {
    sp<MetaData> meta;
    mSource = openTrack(mFixture, mOptions.audio, &meta);
    EXPECT_NE(nullptr, mSource) << mFixture;
    if (mSource == nullptr) return false;
    EXPECT_EQ(OK, convertMetaDataToMessage(meta, &mFormat));
    if (mFormat == nullptr) return false;

    if (mOptions.edit || mOptions.scripted) {
        mReader = new ScriptedReader(mSource, mOptions.audio ? 32 : 8, mOptions.edit);
    } else if (mOptions.audio) {
        mReader = new AudioInputReader(mSource);
    } else {
        mReader = new VideoInputReader(mSource);
    }
    const size_t high = mOptions.highWatermark ? mOptions.highWatermark : (mOptions.audio ? 1000 : 60);
    mGenerator = new TestCodecGenerator(mReader, mFormat, mOptions.regions, mOptions.audio, high);

    mLooper = new ALooper;
    mLooper->setName("Generator Looper");
    mLooper->start(false, false, -16);
    // Registration has to come before init(), since messages to a handler without a looper are
    // dropped.
    mLooper->registerHandler(mGenerator);
    mListener = NotificationListener::Create();

    // The codec is created inside onInit, out of reach from here, so a hook catches it. Hook and
    // buffer counts are not tied to one codec; they are set before init() and taken back after the
    // notification, or a codec made later would inherit them.
    MediaCodec::SetCreationHookForTest([this](const sp<MediaCodec>& codec) { mCodec = codec; });
    MediaCodec::SetBufferCountsForTest(!mOptions.audio, mOptions.inputBuffers, mOptions.outputBuffers);
    mGenerator->init(mListener->notifyMessage(), false);
    sp<AMessage> n = mListener->waitFor(OutputGenerator::kWhatInitCompleted);
    MediaCodec::SetBufferCountsForTest(!mOptions.audio, 0, 0);
    MediaCodec::SetCreationHookForTest({});
    EXPECT_NE(nullptr, n);
    int32_t err = UNKNOWN_ERROR;
    if (n != nullptr) n->findInt32("err", &err);
    EXPECT_EQ(OK, err);
    return err == OK && mCodec != nullptr;
}

sp<ScriptedReader> CodecPipeline::scriptedReader() const {
    // The condition repeats the one open() uses to build a ScriptedReader, which is what makes the
    // downcast valid; change both together.
    return (mOptions.edit || mOptions.scripted) ? static_cast<ScriptedReader*>(mReader.get()) : nullptr;
}

sp<AMessage> CodecPipeline::outputFormat() {
    // waitFor removes the notification from the pending list, so the format is kept for later
    // calls. After a time-out the field stays null and the next call waits again.
    if (mOutputFormat == nullptr) {
        sp<AMessage> n = mListener->waitFor(OutputGenerator::kWhatFormatChanged);
        EXPECT_NE(nullptr, n);
        if (n != nullptr) n->findMessage("format", &mOutputFormat);
    }
    return mOutputFormat;
}

CodecPipeline::Item CodecPipeline::describe(const sp<AMessage>& msg, status_t status) {
    Item item;
    item.status = status;
    if (msg == nullptr) return item;
    msg->findInt64("timeUs", &item.timeUs);
    int32_t flag = 0;
    item.eos = msg->findInt32("eos", &flag) && flag;
    item.empty = msg->findInt32("empty", &flag) && flag;
    item.hasSpeed = msg->findFloat("speed", &item.speed);
    msg->findInt64("changeTimeUs", &item.changeTimeUs);

    sp<RefBase> obj;
    if (!msg->findObject("buffer", &obj) || obj == nullptr) return item;
    sp<MediaCodecBuffer> buffer = static_cast<MediaCodecBuffer*>(obj.get());
    item.size = buffer->size();
    item.allZero = true;
    for (size_t i = 0; i < buffer->size(); ++i) {
        if (buffer->data()[i] != 0) {
            item.allZero = false;
            break;
        }
    }
    if (mOptions.audio && buffer->size() > 0) {
        item.pcm.assign(buffer->data(), buffer->data() + buffer->size());
    } else if (buffer->size() > 0) {
        sp<AMessage> format = outputFormat();
        int32_t width = 0, height = 0, stride = 0, sliceHeight = 0;
        if (format != nullptr && format->findInt32("width", &width) && format->findInt32("height", &height) &&
            format->findInt32("stride", &stride) && format->findInt32("slice-height", &sliceHeight)) {
            AVMD5* md5 = av_md5_alloc();
            av_md5_init(md5);
            const uint8_t* y = buffer->data();
            // The chroma planes have half the stride and half the slice height. With stride 640
            // and slice-height 368, U starts at 640 * 368 = 235520 and V at 235520 + 320 * 184 =
            // 294400.
            const uint8_t* u = y + (size_t)stride * sliceHeight;
            const uint8_t* v = u + (size_t)(stride / 2) * (sliceHeight / 2);
            // Hashes the visible part of each row only, as the reference hashes are over packed
            // pictures; padding right of width or below height would change the digest.
            for (int r = 0; r < height; ++r) av_md5_update(md5, y + (size_t)r * stride, width);
            for (int r = 0; r < height / 2; ++r) av_md5_update(md5, u + (size_t)r * (stride / 2), width / 2);
            for (int r = 0; r < height / 2; ++r) av_md5_update(md5, v + (size_t)r * (stride / 2), width / 2);
            uint8_t digest[16];
            av_md5_final(md5, digest);
            av_free(md5);
            item.md5 = hex(digest);
        }
    }
    return item;
}

CodecPipeline::Item CodecPipeline::take(int64_t timeoutUs, sp<AMessage>* held) {
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    sp<AMessage> msg;
    status_t err;
    // The queue is asked before the clock, so even a timeout of 0 makes one attempt. On time-out
    // err is still WOULD_BLOCK and ends up in item.status.
    while ((err = mGenerator->getOutputBuffer(&msg)) == WOULD_BLOCK && ALooper::GetNowUs() < deadlineUs) {
        usleep(1000);
    }
    // Must come before the post below, after which the codec may reuse the buffer's memory.
    Item item = describe(msg, err);
    if (msg != nullptr) {
        if (held != nullptr) {
            *held = msg;
        } else {
            if (!mOptions.audio) {
                msg->setInt32("render", 1);
                msg->setInt64("timestampNs", ALooper::GetNowUs() * 1000);
            }
            msg->post();
        }
    }
    return item;
}

std::vector<CodecPipeline::Item> CodecPipeline::takeAll(size_t max) {
    std::vector<Item> items;
    while (items.size() < max) {
        Item item = take();
        if (item.status == WOULD_BLOCK) {
            ADD_FAILURE() << "no output for 5 s after " << items.size() << " items";
            break;
        }
        // An error without a time has nothing to keep, while an error that carries one is the end
        // item and is added before the loop stops.
        if (item.status != OK && item.timeUs < 0) break;  // nothing more
        items.push_back(item);
        if (item.status != OK) break;
    }
    return items;
}

bool CodecPipeline::waitUntil(const std::function<bool()>& cond, int64_t timeoutUs) {
    const int64_t deadlineUs = ALooper::GetNowUs() + timeoutUs;
    while (!cond()) {
        if (ALooper::GetNowUs() >= deadlineUs) return false;
        usleep(2000);
    }
    return true;
}

size_t CodecPipeline::waitQueueSettled() {
    size_t last = mGenerator->queued();
    int64_t stableSinceUs = ALooper::GetNowUs();
    const int64_t deadlineUs = stableSinceUs + 10000000;
    // A change restarts the 200 ms: if the queue last grew at 150 ms, the loop ends at 350 ms at
    // the earliest. The 10 s limit ends the wait for a queue that keeps moving, and the latest
    // length is answered.
    while (ALooper::GetNowUs() - stableSinceUs < 200000 && ALooper::GetNowUs() < deadlineUs) {
        usleep(5000);
        const size_t now = mGenerator->queued();
        if (now != last) {
            last = now;
            stableSinceUs = ALooper::GetNowUs();
        }
    }
    return last;
}

std::vector<int64_t> CodecPipeline::sampleTimes() {
    sp<MetaData> meta;
    sp<IMediaSource> source = openTrack(mFixture, mOptions.audio, &meta);
    std::vector<int64_t> times;
    if (source == nullptr) return times;
    source->start();
    MediaBuffer* buffer = nullptr;
    // Any answer but OK ends the loop, the end of stream included. Each buffer belongs to the
    // caller and is released, and a unit without a time is listed as -1 so that positions still
    // match.
    while (source->read(&buffer) == OK) {
        int64_t t = -1;
        buffer->meta_data()->findInt64(kKeyTime, &t);
        times.push_back(t);
        buffer->release();
    }
    source->stop();
    return times;
}

}  // namespace android
