// AudioSystem, AudioParameter, AudioPlaybackRate and the format helpers.
#define LOG_TAG "AudioSystemTest"

#include <set>

#include <gtest/gtest.h>

#include <audio/AudioDevice.h>
#include <audio/AudioParameter.h>
#include <audio/AudioPlaybackRate.h>
#include <audio/AudioSystem.h>
#include <audio/AudioUtils.h>
#include <foundation/AMessage.h>
#include <media/MetaData.h>

using namespace android;

namespace {

// The device and AudioSystem keep static state shared by all tests in the process, so both are
// reset before each test; otherwise an output setting, an offload switch or a logged parameter
// would leak into the next one.
class AudioSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        AudioDevice::reset();
        AudioSystem::resetForTest();
    }
    void TearDown() override { AudioDevice::reset(); }
};

// Starts from the defaults, 960 frames at 48000 Hz (20 ms), then changes the device. The second
// round of queries must follow the change, so an answer cached from the first round would fail
// here.
TEST_F(AudioSystemTest, OutputQueriesAnswerTheDeviceOutput) {
    size_t frames = 0;
    uint32_t rate = 0;
    EXPECT_EQ(OK, AudioSystem::getOutputFrameCount(&frames, AUDIO_STREAM_MUSIC));
    EXPECT_EQ(OK, AudioSystem::getOutputSamplingRate(&rate, AUDIO_STREAM_MUSIC));
    EXPECT_EQ(960u, frames);
    EXPECT_EQ(48000u, rate);

    AudioDevice::setOutput(44100, 1024);
    EXPECT_EQ(OK, AudioSystem::getOutputFrameCount(&frames, AUDIO_STREAM_MUSIC));
    EXPECT_EQ(OK, AudioSystem::getOutputSamplingRate(&rate, AUDIO_STREAM_MUSIC));
    EXPECT_EQ(1024u, frames);
    EXPECT_EQ(44100u, rate);

    AudioDevice::setOutputQueryResult(NO_INIT);
    // A marker value: the failed query must leave the caller's variable alone.
    frames = 7;
    EXPECT_EQ(NO_INIT, AudioSystem::getOutputFrameCount(&frames, AUDIO_STREAM_MUSIC));
    EXPECT_EQ(NO_INIT, AudioSystem::getOutputSamplingRate(&rate, AUDIO_STREAM_MUSIC));
    EXPECT_EQ(7u, frames);
    // The device is still set to answer NO_INIT, so BAD_VALUE shows that the null pointer is
    // rejected ahead of the device's result.
    EXPECT_EQ(BAD_VALUE, AudioSystem::getOutputFrameCount(nullptr, AUDIO_STREAM_MUSIC));
}

TEST_F(AudioSystemTest, SessionIdsAreUniqueAndCounted) {
    std::set<audio_unique_id_t> ids;
    audio_unique_id_t last = 0;
    for (int i = 0; i < 100; ++i) {
        const audio_unique_id_t id = AudioSystem::newAudioUniqueId(AUDIO_UNIQUE_ID_USE_SESSION);
        EXPECT_NE(0, id);
        // With last starting at 0 this demands positive, strictly rising ids.
        EXPECT_GT(id, last);
        // The bits under the mask carry the use the id was requested for, so the counter part must
        // not spill into them.
        EXPECT_EQ(AUDIO_UNIQUE_ID_USE_SESSION, id & AUDIO_UNIQUE_ID_USE_MASK);
        ids.insert(id);
        last = id;
    }
    EXPECT_EQ(100u, ids.size());

    AudioSystem::acquireAudioSessionId(last, -1);
    AudioSystem::acquireAudioSessionId(last, -1);
    EXPECT_EQ(2, AudioSystem::sessionRefCount(last));
    AudioSystem::releaseAudioSessionId(last, -1);
    AudioSystem::releaseAudioSessionId(last, -1);
    AudioSystem::releaseAudioSessionId(last, -1);  // one too many: logged, no underflow
    EXPECT_EQ(0, AudioSystem::sessionRefCount(last));

    EXPECT_EQ(OK, AudioSystem::setParameters(String8("a=1")));
    // A size of one also shows that the acquire and release calls above write nothing to this log.
    ASSERT_EQ(1u, AudioSystem::parameterLog().size());
    EXPECT_EQ(String8("a=1"), AudioSystem::parameterLog()[0]);
}

TEST_F(AudioSystemTest, TheParameterLogKeepsTheNewest) {
    // Goes 100 entries past the cap. The size must stay at the cap while the last entry is number
    // n - 1, so old entries make room and new ones are not refused.
    const size_t n = AudioSystem::kMaxParameterLog + 100;
    for (size_t i = 0; i < n; ++i) {
        AudioSystem::setParameters(0, String8(("delay_samples=" + std::to_string(i)).c_str()));
    }
    const std::vector<String8> log = AudioSystem::parameterLog();
    ASSERT_EQ(AudioSystem::kMaxParameterLog, log.size());
    EXPECT_STREQ(("delay_samples=" + std::to_string(n - 1)).c_str(), log.back().c_str());
}

TEST(AudioParameterTest, ParsesAndWritesKeyValueStrings) {
    AudioParameter p(String8("trackVolume=0.2;b=12;flag;=junk;;c=x"));
    // Of the six pieces, "=junk" has no key and the one between the two semicolons is empty, so
    // both are dropped. "flag" counts although it has no value, which leaves trackVolume, b, flag
    // and c.
    EXPECT_EQ(4u, p.size());
    float f = 0;
    EXPECT_EQ(NO_ERROR, p.getFloat(String8("trackVolume"), f));
    EXPECT_FLOAT_EQ(0.2f, f);
    int i = 0;
    EXPECT_EQ(NO_ERROR, p.getInt(String8("b"), i));
    EXPECT_EQ(12, i);
    EXPECT_NE(NO_ERROR, p.getFloat(String8("c"), f));     // not a number
    EXPECT_NE(NO_ERROR, p.getFloat(String8("flag"), f));  // no value
    EXPECT_NE(NO_ERROR, p.getInt(String8("missing"), i));
    String8 v;
    EXPECT_EQ(NO_ERROR, p.get(String8("c"), v));
    EXPECT_EQ(String8("x"), v);
    // Output is ordered by key, not by input position, and a key without a value is written
    // without an equals sign.
    EXPECT_EQ(String8("b=12;c=x;flag;trackVolume=0.2"), p.toString());

    AudioParameter offload;
    offload.addInt(String8("music_offload_sample_rate"), 48000);
    offload.addInt(String8("music_offload_num_channels"), 3);
    offload.addInt(String8("music_offload_avg_bit_rate"), -1);
    // Adding never overwrites: the string below still shows 3 channels, not 2.
    EXPECT_EQ(ALREADY_EXISTS, offload.addInt(String8("music_offload_num_channels"), 2));
    EXPECT_EQ(String8("music_offload_avg_bit_rate=-1;music_offload_num_channels=3;music_offload_sample_rate=48000"),
              offload.toString());
    EXPECT_EQ(NO_ERROR, offload.remove(String8("music_offload_avg_bit_rate")));
    EXPECT_EQ(2u, offload.size());
    EXPECT_EQ(String8(""), AudioParameter().toString());
}

// Sends a rate with no default fields through a message and back. The comparison with a default
// rate guards against an equality helper that accepts everything.
TEST(AudioPlaybackRateTest, TravelsThroughAMessage) {
    const AudioPlaybackRate rate(1.5f, 0.35f, AUDIO_TIMESTRETCH_STRETCH_SPEECH, AUDIO_TIMESTRETCH_FALLBACK_MUTE);
    sp<AMessage> msg = new AMessage;
    writeToAMessage(msg, rate);
    float speed = 0;
    int32_t mode = 0;
    EXPECT_TRUE(msg->findFloat("speed", &speed));
    EXPECT_FLOAT_EQ(1.5f, speed);
    EXPECT_TRUE(msg->findInt32("audio-stretch-mode", &mode));
    EXPECT_EQ(AUDIO_TIMESTRETCH_STRETCH_SPEECH, mode);
    AudioPlaybackRate back;
    readFromAMessage(msg, &back);
    EXPECT_TRUE(isAudioPlaybackRateEqual(rate, back));
    EXPECT_FALSE(isAudioPlaybackRateEqual(rate, AudioPlaybackRate()));

    const AudioPlaybackRate def;
    EXPECT_FLOAT_EQ(1.0f, def.mSpeed);
    EXPECT_FLOAT_EQ(1.0f, def.mPitch);
    EXPECT_EQ(0, def.mStretchMode);
    EXPECT_EQ(0, def.mFallbackMode);

    // A missing entry is fatal, not defaulted. The death test runs the call in a child process, so
    // the abort does not end this one, and its pattern is a regular expression, hence the escaped
    // parentheses.
    msg->removeEntryByName("audio-fallback-mode");
    EXPECT_DEATH(readFromAMessage(msg, &back), "CHECK\\(msg->findInt32\\(\"audio-fallback-mode\"");
}

TEST(AudioFormatTest, MimeAndProfileMapping) {
    // Matching ignores case. The rows with BAD_VALUE expect 0x77, the value f is preloaded with,
    // because a failed mapping must not write its output.
    const struct {
        const char* mime;
        status_t result;
        audio_format_t format;
    } mimes[] = {
            {"audio/mp4a-latm", OK, 0x04000000u}, {"AUDIO/MP4A-LATM", OK, 0x04000000u}, {"audio/mpeg", OK, 0x01000000u},
            {"audio/raw", OK, 0x1u},              {"audio/vorbis", BAD_VALUE, 0x77u}, {nullptr, BAD_VALUE, 0x77u},
    };
    for (const auto& m : mimes) {
        audio_format_t f = 0x77u;
        // The fallback text is needed because streaming a null char pointer is undefined.
        EXPECT_EQ(m.result, mapMimeToAudioFormat(f, m.mime)) << (m.mime ? m.mime : "null");
        EXPECT_EQ(m.format, f);
    }

    // Each known profile adds one bit to the plain AAC format. The bits follow the order of the
    // known profiles, not their numbers: 6 gives 0x20 and 17, the next one, gives 0x40. Unknown
    // profiles, among them one too wide for 32 bits, leave the format as it was.
    const struct {
        uint64_t profile;
        audio_format_t format;
    } profiles[] = {
            {1, 0x04000001u},  {2, 0x04000002u},  {3, 0x04000004u},  {4, 0x04000008u},  {5, 0x04000010u},
            {6, 0x04000020u},  {17, 0x04000040u}, {23, 0x04000080u}, {29, 0x04000100u}, {39, 0x04000200u},
            {0, 0x04000000u},  {7, 0x04000000u},  {1ull << 40, 0x04000000u},
    };
    for (const auto& p : profiles) {
        audio_format_t f = AUDIO_FORMAT_AAC;
        mapAACProfileToAudioFormat(f, p.profile);
        EXPECT_EQ(p.format, f) << p.profile;
    }

    // Each valid mask has as many bits set as there are channels: 0x3F has six, and 0x63F adds two
    // more for eight. A count of 9 has no mask and gives the invalid value, whereas 0 gives an
    // empty mask.
    const struct {
        uint32_t count;
        audio_channel_mask_t mask;
    } masks[] = {{0, 0}, {1, 0x1}, {2, 0x3}, {6, 0x3F}, {8, 0x63F}, {9, AUDIO_CHANNEL_INVALID}};
    for (const auto& m : masks) EXPECT_EQ(m.mask, audio_channel_out_mask_from_count(m.count)) << m.count;
}

TEST_F(AudioSystemTest, OffloadOnlyWhenTheDeviceAllowsIt) {
    EXPECT_FALSE(canOffloadMime("audio/mp4a-latm"));  // off by default
    AudioDevice::setOffloadSupported(true);
    EXPECT_TRUE(canOffloadMime("audio/mp4a-latm"));
    EXPECT_TRUE(canOffloadMime("audio/mpeg"));
    // Raw audio does map to a format, as the mapping test shows, so a successful mapping alone
    // does not make a type fit for offload.
    EXPECT_FALSE(canOffloadMime("audio/raw"));
    EXPECT_FALSE(canOffloadMime("audio/vorbis"));
    EXPECT_FALSE(canOffloadMime(nullptr));

    sp<MetaData> aac = new MetaData;
    aac->setCString(kKeyMIMEType, "audio/mp4a-latm");
    EXPECT_TRUE(canOffloadStream(aac, true, false, AUDIO_STREAM_MUSIC));
    EXPECT_FALSE(canOffloadStream(new MetaData, true, false, AUDIO_STREAM_MUSIC));  // no MIME type
    EXPECT_FALSE(canOffloadStream(nullptr, true, false, AUDIO_STREAM_MUSIC));
    AudioDevice::setOffloadSupported(false);
    // The same metadata was accepted a moment ago, so the device switch has to be consulted on
    // each call.
    EXPECT_FALSE(canOffloadStream(aac, true, false, AUDIO_STREAM_MUSIC));
}

}  // namespace
