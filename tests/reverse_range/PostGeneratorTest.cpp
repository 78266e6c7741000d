// The wrapping generator: forwards, its own looper, and the format it refuses.
#include <gtest/gtest.h>

#include <foundation/ALooper.h>

#include "outputgenerator/postgenerator/PostGenerator.h"
#include "reverse_range/ReverseTestSupport.h"

namespace android {
namespace reversetest {
namespace {

using Call = FakeGenerator::Call;

// All four fields count. An expectation such as {"start"} leaves its numbers at their defaults, so
// a forward that brought an unexpected argument along would fail too.
bool sameCall(const Call& a, const Call& b) {
    return a.name == b.name && a.a == b.a && a.b == b.b && a.c == b.c;
}

// The fake answers most operations with a number of its own, 101 to 111, so a wrapper that
// returned its own status, or the answer of another call, would be noticed. Every row must cause
// exactly one inner call.
TEST(PostGeneratorTest, ForwardsEveryOperationWithItsArgumentsAndAnswer) {
    sp<FakeGenerator> inner = new FakeGenerator;
    sp<PostGenerator> wrapper = new PostGenerator(inner, nullptr);

    struct Case {
        // The wide return type lets status codes and the output time share one table.
        std::function<int64_t()> call;
        int64_t answer;
        Call expected;
    };
    sp<AMessage> params = new AMessage;
    params->setInt32("v", 5);
    sp<AMessage> notify = new AMessage;
    // The rows share one wrapper and run in order: init comes first and reset last. Expected
    // arguments are what the fake records as numbers: true becomes 1, a null surface 0, and the
    // parameters are represented by their "v", 5. Disabling the range expects INVALID_OPERATION
    // together with a recorded call, so that refusal comes from the inner generator.
    const std::vector<Case> cases = {
        {[&] { return wrapper->init(notify, true); }, 101, {"init", 1}},
        {[&] { return wrapper->start(); }, 102, {"start"}},
        {[&] { return wrapper->pause(); }, 103, {"pause"}},
        {[&] { return wrapper->seekTo(1234, RAVLO_FRAME_EXACT); }, 104, {"seekTo", 1234, RAVLO_FRAME_EXACT}},
        {[&] { return wrapper->setParameters(params); }, 106, {"setParameters", 5}},
        {[&] { return wrapper->getCurrentOutputTime(); }, 107, {"getCurrentOutputTime"}},
        {[&] {
             sp<AMessage> item;
             return wrapper->getOutputBuffer(&item);
         },
         WOULD_BLOCK, {"getOutputBuffer"}},
        {[&] { return wrapper->setPlaybackRange(true, 10, 20); }, 109, {"setPlaybackRange", 1, 10, 20}},
        {[&] { return wrapper->setPlaybackRange(false, 10, 20); }, INVALID_OPERATION, {"setPlaybackRange", 0, 10, 20}},
        {[&] { return wrapper->setOutputGeneratorType(RAVLO_MODE_BACKWARD, 777, true); }, 110,
         {"setOutputGeneratorType", RAVLO_MODE_BACKWARD, 777, 1}},
        {[&] { return wrapper->setVideoSurface(nullptr); }, 111, {"setVideoSurface", 0}},
        {[&] { return wrapper->reset(); }, 105, {"reset"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.name);
        // Drops the calls of the previous row, so that the count of one below belongs to this row
        // alone.
        inner->clearCalls();
        EXPECT_EQ(c.answer, c.call());
        std::vector<Call> calls = inner->calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_TRUE(sameCall(c.expected, calls[0])) << calls[0].name << " " << calls[0].a << " " << calls[0].b
                                                    << " " << calls[0].c;
    }
}

// Follows the looper through its life: absent before init, present between init and reset, gone
// afterwards. Reset has to be harmless in each of these states and still be forwarded.
TEST(PostGeneratorTest, HostsTheInnerGeneratorOnItsOwnLooperUntilReset) {
    sp<FakeGenerator> inner = new FakeGenerator;
    sp<PostGenerator> wrapper = new PostGenerator(inner, nullptr);

    // Reset before init reaches the inner generator and touches no looper.
    EXPECT_EQ(105, wrapper->reset());
    EXPECT_EQ(nullptr, inner->getLooper());

    wrapper->init(new AMessage, false);
    // The fake notes the name of its looper while its init runs. Had the wrapper registered it
    // only afterwards, there would have been no name to note.
    EXPECT_EQ("Generator Looper", inner->initLooperName()) << "registered before the inner init";
    // This strong reference keeps the looper object alive across the reset. A null getLooper()
    // afterwards therefore comes from unregistering the handler, not from a looper that merely
    // expired.
    sp<ALooper> looper = inner->getLooper();
    ASSERT_NE(nullptr, looper);

    wrapper->reset();
    EXPECT_EQ(nullptr, inner->getLooper()) << "unregistered, its looper released";
    EXPECT_EQ(105, wrapper->reset()) << "a second reset still reaches the inner generator";
    size_t resets = 0;
    // The comparison adds 0 or 1 per call. The three resets are the one before init, the one that
    // ends hosting and the repeated one.
    for (const Call& c : inner->calls()) resets += c.name == "reset";
    EXPECT_EQ(3u, resets);
}

// The wrapper refuses by itself: the out pointer stays null and the fake records no call, although
// it has a format to give.
TEST(PostGeneratorTest, RefusesTheOutputFormatEvenWhenTheInnerOneKnowsIt) {
    sp<FakeGenerator> inner = new FakeGenerator;
    sp<AMessage> format = new AMessage;
    format->setInt32("width", 320);
    inner->setFormat(format);
    sp<PostGenerator> wrapper = new PostGenerator(inner, nullptr);
    sp<AMessage> out;
    EXPECT_EQ(INVALID_OPERATION, wrapper->getOutputFormat(&out));
    EXPECT_EQ(nullptr, out);
    EXPECT_TRUE(inner->calls().empty());
}

}  // namespace
}  // namespace reversetest
}  // namespace android
