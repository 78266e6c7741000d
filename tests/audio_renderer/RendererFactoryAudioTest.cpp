// The factory's audio type: the slow/fast-motion renderer only for audio recorded with the regions.
#include <gtest/gtest.h>

#include "audio_renderer/RendererHarness.h"
#include "audio_renderer/ScriptedGenerator.h"
#include "renderer/AudioRenderer.h"
#include "renderer/RendererFactory.h"
#include "renderer/SlowFastAudioRenderer.h"

namespace android {
namespace {

// Asks the factory for a renderer for each pair of record type and recording mode and checks the
// class it returns. The renderers are neither initialised nor started, so one harness lends its
// clock and sink to all the cases.
TEST(RendererFactoryAudio, RecordTypeAndRecordingModeChooseTheRenderer) {
    struct Case {
        uint64_t recordType, recordingMode;
        bool slowFast;
    };
    // Both values count: modes 1 and 2 select the slow/fast renderer with record type 0, but the
    // same modes with type 4 or 1 do not, nor does type 0 with mode 0 or 3.
    const Case cases[] = {{0, 1, true}, {0, 2, true}, {0, 0, false}, {0, 3, false}, {4, 1, false}, {1, 2, false}};
    RendererHarness h;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "record type " << c.recordType << ", mode " << c.recordingMode);
        sp<Renderer> renderer = RendererFactory::Create(new ScriptedGenerator(MakePcmScript(1)), h.clock,
                                                        new AMessage, RendererHarness::PcmFormat(),
                                                        RendererFactory::kAudio, c.recordType, c.recordingMode,
                                                        h.sink, nullptr);
        ASSERT_NE(nullptr, renderer);
        EXPECT_EQ(c.slowFast, dynamic_cast<SlowFastAudioRenderer*>(renderer.get()) != nullptr);
        EXPECT_EQ(!c.slowFast, dynamic_cast<AudioRenderer*>(renderer.get()) != nullptr);
    }
}

}  // namespace
}  // namespace android
