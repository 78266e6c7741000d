// The forward ordering: the queue stays in presentation order whatever order the codec reports, and the
// end item always goes last.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <foundation/AMessage.h>

#include "outputgenerator/MediaCodecOutputGenerator.h"

namespace android {
namespace {

struct Output {
    int64_t timeUs;
    bool eos;
};

// Feeds the outputs one by one to a fresh mode and returns the queue as "time#tag" strings. The
// tag is the arrival index, which tells items with equal times apart.
std::vector<std::string> order(const std::vector<Output>& outputs) {
    sp<MediaCodecOutputGenerator::Mode> mode = new MediaCodecOutputGenerator::Mode(new AMessage);
    List<sp<AMessage>> queue;
    int tag = 0;
    for (const Output& o : outputs) {
        sp<AMessage> item = new AMessage;
        item->setInt64("timeUs", o.timeUs);
        item->setInt32("tag", tag++);
        // The end mark is passed as an argument and is not stored in the item.
        EXPECT_EQ(OK, mode->processOutputBuffer(item, &queue, o.eos));
    }
    std::vector<std::string> result;
    for (const sp<AMessage>& item : queue) {
        int64_t t;
        int32_t n;
        item->findInt64("timeUs", &t);
        item->findInt32("tag", &n);
        result.push_back(std::to_string(t) + "#" + std::to_string(n));
    }
    return result;
}

TEST(ForwardOrderingTest, QueueKeepsPresentationOrder) {
    struct Case {
        const char* name;
        std::vector<Output> outputs;
        std::vector<std::string> expected;
    };
    // In "equal times keep arrival order", the third output has time 0 and goes behind the first
    // but ahead of 66000, giving 0#0, 0#2, 66000#1. In "end item last", 10000 would sort before
    // 33000, yet its end mark keeps it at the back.
    const Case cases[] = {
        {"in order", {{0, false}, {33000, false}, {66000, false}}, {"0#0", "33000#1", "66000#2"}},
        {"late output", {{0, false}, {66000, false}, {33000, false}}, {"0#0", "33000#2", "66000#1"}},
        {"earliest last", {{33000, false}, {66000, false}, {0, false}}, {"0#2", "33000#0", "66000#1"}},
        {"equal times keep arrival order", {{0, false}, {66000, false}, {0, false}}, {"0#0", "0#2", "66000#1"}},
        {"end item last", {{0, false}, {33000, false}, {10000, true}}, {"0#0", "33000#1", "10000#2"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, order(c.outputs)) << c.name;
    }
}

}  // namespace
}  // namespace android
