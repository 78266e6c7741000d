// The factory's codec generator types: what each builds and wraps, over a recording.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <media/FileSource.h>
#include <media/MediaExtractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>

#include "inputreader/AudioInputReader.h"
#include "inputreader/VideoInputReader.h"
#include "outputgenerator/OutputGeneratorFactory.h"
#include "outputgenerator/postgenerator/RangeGenerator.h"
#include "reverse_range/ReverseTestSupport.h"

namespace android {
namespace reversetest {
namespace {

// Each row takes one factory type through a whole life: a fixture track becomes a reader, the
// factory builds the generator, and init, start, one output item and reset follow. The looper,
// listener and display consumer are made anew for each row, so no state passes from one type to
// the next.
TEST(OutputGeneratorFactoryTypesTest, CodecTypesBuildTheirGeneratorWrappedOrNot) {
    struct Case {
        OutputGeneratorFactory::GeneratorType type;
        bool audio;
        bool wrapped;
        bool onSurface;
    };
    // Only the last type comes back bare. It also decodes video without a surface, so its first
    // item must carry no "graphic-buffer", while kMediaCodecVideo must carry one.
    const std::vector<Case> cases = {
        {OutputGeneratorFactory::kMediaCodecAudio, true, true, false},
        {OutputGeneratorFactory::kMediaCodecVideo, false, true, true},
        {OutputGeneratorFactory::kMediaCodecVideoBuffer, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        sp<IMediaExtractor> extractor = MediaExtractor::Create(new FileSource(fixturePath("av_baseline.mp4").c_str()));
        ASSERT_NE(nullptr, extractor);
        sp<IMediaSource> source;
        sp<AMessage> format;
        for (size_t i = 0; i < extractor->countTracks(); ++i) {
            const char* mime = nullptr;
            sp<MetaData> meta = extractor->getTrackMetaData(i);
            // Both prefixes are six characters long, so comparing six matches any codec of the
            // wanted kind. The first such track wins, and a fixture without one leaves source null
            // for the assertion after the loop.
            if (meta->findCString(kKeyMIMEType, &mime) && strncasecmp(mime, c.audio ? "audio/" : "video/", 6) == 0) {
                source = extractor->getTrack(i);
                ASSERT_EQ(OK, convertMetaDataToMessage(meta, &format));
                break;
            }
        }
        ASSERT_NE(nullptr, source);
        sp<InputReader> reader = c.audio ? sp<InputReader>(new AudioInputReader(source))
                                         : sp<InputReader>(new VideoInputReader(source));
        sp<IGraphicBufferProducer> producer;
        sp<DisplayConsumer> consumer = DisplayConsumer::create(DisplayConsumer::Options(), &producer);
        sp<Surface> surface = new Surface(producer, true);

        sp<OutputGenerator> generator = OutputGeneratorFactory::Create(reader, format, c.type, surface, nullptr);
        ASSERT_NE(nullptr, generator);
        EXPECT_EQ(c.wrapped, dynamic_cast<RangeGenerator*>(generator.get()) != nullptr);

        sp<ALooper> looper = new ALooper;
        looper->setName("Generator Looper");
        looper->start(false, false, -16);
        // A handler gets messages only through the looper it is registered with, so this has to
        // come before init.
        looper->registerHandler(generator);
        sp<Recorder> listener = Recorder::Create("ListenerLooper");
        generator->init(new AMessage('ogNt', listener), false);
        sp<AMessage> done = listener->waitForWhat(OutputGenerator::kWhatInitCompleted);
        ASSERT_NE(nullptr, done);
        // Preset to a failure, so a completion message that lacks "err" does not pass as success.
        int32_t err = UNKNOWN_ERROR;
        done->findInt32("err", &err);
        ASSERT_EQ(OK, err);
        generator->start();

        sp<AMessage> item;
        status_t status = WOULD_BLOCK;
        // Output arrives asynchronously. The lambda stores every answer in status, so an error
        // ends the wait as well as an item does, and the next assertion tells the two apart.
        EXPECT_TRUE(waitUntil([&] { return (status = generator->getOutputBuffer(&item)) != WOULD_BLOCK; }));
        ASSERT_EQ(OK, status);
        EXPECT_EQ(c.onSurface, item->contains("graphic-buffer"));
        EXPECT_EQ(c.audio, item->contains("speed"));
        item->post();

        // Reset runs while the looper can still deliver messages. The listener and the consumer
        // stop last because the generator may use them until then.
        generator->reset();
        looper->unregisterHandler(generator->id());
        looper->stop();
        listener->stop();
        consumer->stop();
    }
}

}  // namespace
}  // namespace reversetest
}  // namespace android
