// The AAC software decoder over the closed decoder's stand-in: configuration parsing and checks, the
// recordings decoded to their reference samples, ADTS input, and recovery from what the library reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <log/log_capture.h>
#include <vendor/qvdecoders.h>

#include "adecoder/ADecoderAac.h"
#include "adecoder/ADecoderFactory.h"
#include "adecoder/DecoderTestSupport.h"

namespace android {
namespace {

using adtest::DecoderHarness;
using adtest::Track;

// Composes a configuration bit by bit, most significant first.
struct Bits {
    // The last byte may be only partly filled; its unwritten low bits are 0 until a later put sets
    // them.
    std::vector<uint8_t> bytes;
    // Counts bits, not bytes. put derives the position inside the last byte from it, so it has to
    // stay in step with the vector.
    size_t count = 0;
    // Appends the low n bits of value and returns the object, so that fields chain in stream
    // order. For example, put(2, 5).put(4, 4).put(2, 4) writes 00010 0100 0010, which is 0x12
    // 0x10, the LC 44100 stereo configuration used by most tests here.
    Bits& put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) {
            // Each multiple of 8 needs a fresh zero byte before back() is touched. Because it
            // starts as zero, only the 1 bits have to be written.
            if (count % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= 0x80 >> (count % 8);
            ++count;
        }
        return *this;
    }
    // Extends with zero bytes up to size and never shortens: when more bytes are already there,
    // they all stay.
    Bits& pad(size_t size) {
        bytes.resize(std::max(size, bytes.size()), 0);
        // Moves the position past the padding, so that a later put begins a new byte instead of
        // writing into the zeros.
        count = bytes.size() * 8;
        return *this;
    }
};

// Copies the bytes, so a temporary list may be passed. An empty vector gives a buffer of size 0,
// which the "empty configuration" case depends on.
sp<ABuffer> bufferOf(const std::vector<uint8_t>& bytes) {
    return ABuffer::CreateAsCopy(bytes.data(), bytes.size());
}

// The defaults agree with the configuration 0x12 0x10. A test that changes one argument therefore
// gets a disagreement in that value alone.
sp<AMessage> aacFormat(const std::vector<uint8_t>& csd, int32_t rate = 44100, int32_t channels = 2) {
    sp<AMessage> format = new AMessage;
    format->setString("mime", "audio/mp4a-latm");
    format->setInt32("sample-rate", rate);
    format->setInt32("channel-count", channels);
    format->setBuffer("csd-0", bufferOf(csd));
    return format;
}

// Caps n at the length of the track, so a short recording gives fewer units rather than an
// iterator past the end. The returned pointers share the track's buffers.
std::vector<sp<ABuffer>> firstUnits(const Track& track, size_t n) {
    return std::vector<sp<ABuffer>>(track.units.begin(), track.units.begin() + std::min(n, track.units.size()));
}

// Calls the configuration check directly, without init, and compares both its verdict and the rate
// and channel count it writes to the descriptor.
TEST(ADecoderAacTest, ParsesTheConfigurationsItDecodes) {
    struct Case {
        const char* name;
        std::vector<uint8_t> config;
        bool accepted;
        int32_t rate, channels;
    };
    // Frequency index 15 means that a 24-bit rate follows. The fields take 5 + 4 + 24 + 4 = 37
    // bits, so all 5 bytes are needed. The same bytes cut to 4 give 32 bits, one short of the end
    // of the rate, and have to be refused.
    const std::vector<uint8_t> explicitRate = Bits().put(2, 5).put(15, 4).put(7350, 24).put(1, 4).pad(5).bytes;
    // Type 31 is an escape: six more bits are added to 32, so 7 gives 39 and 8 gives 40, the first
    // type accepted and the second not. The program configuration case puts 0 in the channel
    // field, so its 3 channels must come from later bits. The main profile bytes differ from 0x12
    // 0x10 only in the type, 1 instead of 2.
    const std::vector<Case> cases = {
            {"LC 44100 stereo", {0x12, 0x10}, true, 44100, 2},
            {"LC 48000 mono", Bits().put(2, 5).put(3, 4).put(1, 4).pad(2).bytes, true, 48000, 1},
            {"SBR", Bits().put(5, 5).put(6, 4).put(2, 4).pad(2).bytes, true, 24000, 2},
            {"explicit rate", explicitRate, true, 7350, 1},
            {"explicit rate, too short", std::vector<uint8_t>(explicitRate.begin(), explicitRate.begin() + 4), false, 0,
             0},
            {"escaped type 39", Bits().put(31, 5).put(7, 6).put(3, 4).put(2, 4).pad(3).bytes, true, 48000, 2},
            {"escaped type 40", Bits().put(31, 5).put(8, 6).put(3, 4).put(2, 4).pad(3).bytes, false, 0, 0},
            {"channels from a program configuration",
             Bits().put(2, 5).put(4, 4).put(0, 4).put(0, 3).put(0, 4).put(1, 2).put(4, 4).put(3, 4).pad(5).bytes, true,
             44100, 3},
            {"reserved frequency index", Bits().put(2, 5).put(13, 4).put(2, 4).pad(2).bytes, false, 0, 0},
            {"main profile", {0x0A, 0x10}, false, 0, 0},
            {"one byte", {0x12}, false, 0, 0},
    };
    sp<adtest::Collector> collector = new adtest::Collector;
    sp<ADecoderAac> decoder = new ADecoderAac(aacFormat({0x12, 0x10}), collector->notifyMessage());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A zeroed descriptor for each case keeps the values of an earlier accepted case from
        // satisfying this one.
        QVAACD_INIT_DSC descriptor{};
        ASSERT_FALSE(c.config.empty());
        EXPECT_EQ(decoder->checkAacSpecificConfig(c.config.data(), c.config.size(), &descriptor), c.accepted);
        // The descriptor is compared only after acceptance; the zeros in the refused rows are
        // never looked at.
        if (c.accepted) {
            EXPECT_EQ(descriptor.sampleRate, c.rate);
            EXPECT_EQ(descriptor.channels, c.channels);
        }
    }

    // Capturing starts after the table has run, so the messages below can only come from the one
    // call that follows.
    ScopedLogCapture logs;
    QVAACD_INIT_DSC descriptor{};
    const uint8_t main[] = {0x0A, 0x10};
    EXPECT_FALSE(decoder->checkAacSpecificConfig(main, sizeof(main), &descriptor));
    EXPECT_TRUE(logs.contains("[QVAACD] AacSpecificConfig this is unsupported profile in qvaacd. profile (1) is not supported"));
    EXPECT_TRUE(logs.contains("[QVAACD] AacSpecificConfig 0x (0a 10)"));
}

TEST(ADecoderAacTest, DecodesTheRecordingsToTheirReferenceSamples) {
    for (const char* name : {"av_baseline", "av_mono"}) {
        SCOPED_TRACE(name);
        Track track;
        ASSERT_TRUE(adtest::loadTrack(std::string(name) + ".mp4", false, &track));
        const std::vector<std::string> reference = adtest::referenceHashes(std::string(name) + ".framemd5", 1);

        DecoderHarness h(track.format);
        ASSERT_NE(h.decoder, nullptr);
        ASSERT_EQ(h.decoder->init(), OK);
        DecoderHarness::Result r = h.decode(track.units, adtest::hashPcm);
        EXPECT_EQ(r.errors, 0);
        ASSERT_EQ(r.outputs.size(), track.units.size());
        // The reference leaves out the priming frame.
        std::vector<std::string> hashes;
        for (size_t i = 1; i < r.outputs.size(); ++i) hashes.push_back(r.outputs[i].hash);
        EXPECT_EQ(hashes, reference);
        int64_t timeUs;
        ASSERT_TRUE(track.units[5]->meta()->findInt64("timeUs", &timeUs));
        EXPECT_EQ(r.outputs[5].timeUs, timeUs);

        int32_t channels = 0;
        track.format->findInt32("channel-count", &channels);
        ASSERT_EQ(r.formats.size(), 1u);
        int32_t v = 0;
        EXPECT_TRUE(r.formats[0]->findInt32("sample-rate", &v) && v == 44100);
        EXPECT_TRUE(r.formats[0]->findInt32("channel-count", &v) && v == channels);
        EXPECT_TRUE(r.formats[0]->findInt32("bits-format", &v) && v == 16);
    }
    EXPECT_EQ(qvstandin::liveDecoderCount(), 0);
}

// Each case breaks one thing and expects the same three results: init fails, later input is
// refused, and no library decoder stays alive.
TEST(ADecoderAacTest, CreationFailuresAreErrors) {
    struct Case {
        const char* name;
        sp<AMessage> format;
        const char* failCall;  // a stand-in call made to fail, or null
        const char* log;
    };
    // Both formats start from a working one and change a single entry, so nothing else can be the
    // cause of the failure.
    sp<AMessage> noCsd = aacFormat({0x12, 0x10});
    noCsd->removeEntryByName("csd-0");
    sp<AMessage> bits24 = aacFormat({0x12, 0x10});
    bits24->setInt32("bits-format", 24);
    const std::vector<Case> cases = {
            {"rate differs", aacFormat({0x12, 0x10}, 48000), nullptr,
             "[QVAACD] handleAacCodecSpecificData sampleRate and channelnum information are different"},
            {"channels differ", aacFormat({0x12, 0x10}, 44100, 1), nullptr, "information are different"},
            {"no configuration", noCsd, nullptr, "[QVAACD] can't find csd buffer"},
            {"empty configuration", aacFormat({}), nullptr, "csd size is 0"},
            {"unsupported profile", aacFormat({0x0A, 0x10}), nullptr, "is not supported"},
            {"24-bit output", bits24, nullptr, "[QVAACD] only 16-bit output is supported, bits-format (24)"},
            {"library refuses", aacFormat({0x12, 0x10}), "qvaacd_create", "[QVAACD] failed to qvaacd_create()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture logs;
        {
            DecoderHarness h(c.format);
            // A bad format does not keep the decoder from being made; the error is due from init.
            ASSERT_NE(h.decoder, nullptr);
            // Armed just before init, so that the failure hits the library call made there.
            if (c.failCall != nullptr) qvstandin::failNextCall(c.failCall, -3);
            EXPECT_EQ(h.decoder->init(), UNKNOWN_ERROR);
            // The decoder is in its error state: input is refused.
            EXPECT_EQ(h.decoder->queueInputBuffer(bufferOf({1}), false, OK), UNKNOWN_ERROR);
        }
        EXPECT_TRUE(logs.contains(c.log));
        // Has to follow the inner block, whose end destroys the harness and its decoder.
        EXPECT_EQ(qvstandin::liveDecoderCount(), 0);
    }
}

TEST(ADecoderAacTest, ACorruptFrameGivesNoOutputAndReplacesTheDecoder) {
    Track track;
    ASSERT_TRUE(adtest::loadTrack("av_baseline.mp4", false, &track));
    DecoderHarness h(track.format);
    ASSERT_EQ(h.decoder->init(), OK);
    // Establishes that the stream decodes normally before the first failure is injected.
    ASSERT_EQ(h.decode(firstUnits(track, 3), adtest::hashPcm).outputs.size(), 3u);

    ScopedLogCapture logs;
    // Repeating the failure shows that a replacement decoder can itself be replaced, with one live
    // instance left after each round.
    for (int round = 0; round < 3; ++round) {
        qvstandin::clearCallLog();
        qvstandin::failNextCall("qvaacd_decode", QVAAC_ERR_STREAM);
        DecoderHarness::Result r = h.decode(firstUnits(track, 2), adtest::hashPcm);
        // Corrupt data costs one output but is not reported as a decoder error, so the stream can
        // go on.
        EXPECT_EQ(r.errors, 0);
        EXPECT_EQ(r.outputs.size(), 1u);  // the corrupt one gives none, the next decodes
        EXPECT_EQ(qvstandin::liveDecoderCount(), 1);
        // The exact order matters: the old instance is reset and deleted and the library shut down
        // before it is started again. The new instance then needs the configuration through
        // qvaacd_decode_asi before it can take the second unit.
        EXPECT_EQ(qvstandin::callLog(),
                  std::vector<std::string>({"qvaacd_decode", "qvaacd_reset", "qvaacd_delete", "qvaac_deinit",
                                            "qvaac_init", "qvaacd_create", "qvaacd_decode_asi", "qvaacd_decode"}));
    }
    EXPECT_TRUE(logs.contains("[QVAACD] StreamCorrupt, failed to qvaacd_decode() err (-2), in data 0x ("));
}

TEST(ADecoderAacTest, WhatTheLibraryReportsPerFrame) {
    Track track;
    ASSERT_TRUE(adtest::loadTrack("av_baseline.mp4", false, &track));
    struct Case {
        const char* name;
        int32_t result;  // what the next qvaacd_decode answers (without decoding)
        int errors;
        const char* log;
    };
    for (const Case& c : {Case{"more data needed", QVAAC_ERR_NOT_SUFF_BS, 0,
                               "[QVAACD] failed to qvaacd_decode err (QVAAC_ERR_NOT_SUFF_BS)"},
                          // Success with a status that is not the configuration's: an error, not an abort.
                          Case{"values that disagree", QVAAC_OK, 1,
                               "[QVAACD] decoded 0 Hz, 0 channels, 0 bits; configured 44100 Hz, 2 channels, 16 bits"}}) {
        SCOPED_TRACE(c.name);
        DecoderHarness h(track.format);
        ASSERT_EQ(h.decoder->init(), OK);
        ScopedLogCapture logs;
        // Armed after init, so the first of the two units meets it.
        qvstandin::failNextCall("qvaacd_decode", c.result);
        DecoderHarness::Result r = h.decode(firstUnits(track, 2), adtest::hashPcm);
        EXPECT_EQ(r.errors, c.errors);
        if (c.errors == 0) {
            EXPECT_EQ(r.outputs.size(), 1u);  // the next unit decodes (after an error it may be refused)
        }
        EXPECT_TRUE(logs.contains(c.log));
    }
}

// Decodes the same six units raw and behind ADTS headers and expects equal hashes, so a header
// stripped at the wrong length would show up as different samples or missing output.
TEST(ADecoderAacTest, AdtsUnitsLoseTheirHeader) {
    Track track;
    ASSERT_TRUE(adtest::loadTrack("av_baseline.mp4", false, &track));
    const std::vector<sp<ABuffer>> raw = firstUnits(track, 6);
    std::vector<std::string> expected;
    {
        DecoderHarness h(track.format);
        ASSERT_EQ(h.decoder->init(), OK);
        for (const auto& o : h.decode(raw, adtest::hashPcm).outputs) expected.push_back(o.hash);
    }

    // Even units behind a 7-byte header (protection absent), odd ones behind 9 (with CRC).
    std::vector<sp<ABuffer>> adts;
    // The low bit of the second byte selects the length: 0xF1 has it set, meaning no CRC, while
    // 0xF0 is followed by the CRC bytes 0xAB 0xCD. The frame length field is 0 in both, so the
    // payload's end has to come from the buffer size.
    for (size_t i = 0; i < raw.size(); ++i) {
        std::vector<uint8_t> bytes = i % 2 ? std::vector<uint8_t>{0xFF, 0xF0, 0x50, 0x80, 0, 0x1F, 0xFC, 0xAB, 0xCD}
                                           : std::vector<uint8_t>{0xFF, 0xF1, 0x50, 0x80, 0, 0x1F, 0xFC};
        bytes.insert(bytes.end(), raw[i]->data(), raw[i]->data() + raw[i]->size());
        sp<ABuffer> unit = bufferOf(bytes);
        // The joined buffer is new and has no time of its own, so one is set here.
        unit->meta()->setInt64("timeUs", static_cast<int64_t>(i));
        adts.push_back(unit);
    }
    // Works on a duplicate, which leaves the track's own format without the ADTS flag.
    sp<AMessage> format = track.format->dup();
    format->setInt32("is-adts", 1);
    DecoderHarness h(format);
    ASSERT_EQ(h.decoder->init(), OK);
    std::vector<std::string> hashes;
    for (const auto& o : h.decode(adts, adtest::hashPcm).outputs) hashes.push_back(o.hash);
    EXPECT_EQ(hashes, expected);

    // A header alone is an empty unit; a unit without the header's first byte is refused.
    ScopedLogCapture logs;
    sp<ABuffer> headerOnly = bufferOf({0xFF, 0xF1, 0x50, 0x80, 0, 0x1F, 0xFC});
    headerOnly->meta()->setInt64("timeUs", 0);
    sp<ABuffer> noHeader = bufferOf({0x00, 0xF1, 0x50, 0x80, 0, 0x1F, 0xFC, 1, 2, 3});
    noHeader->meta()->setInt64("timeUs", 1);
    DecoderHarness::Result r = h.decode({headerOnly, noHeader}, adtest::hashPcm);
    EXPECT_EQ(r.outputs.size(), 0u);
    // Only the unit without a header counts as an error; the empty one is passed over with a log
    // line.
    EXPECT_EQ(r.errors, 1);
    EXPECT_TRUE(logs.contains("[QVAACD] inputBuffer size is zero"));
    EXPECT_TRUE(logs.contains("[QVAACD] can't find adtsHeader"));
}

// The MIME type is matched without regard to case, and an unsupported type gives null rather than
// a decoder that fails later.
TEST(ADecoderFactoryTest, MakesADecoderForAacAndAvcOnly) {
    sp<adtest::Collector> collector = new adtest::Collector;
    struct Case {
        const char* mime;
        const char* name;  // the decoder made, or null
    };
    for (const Case& c : {Case{"audio/mp4a-latm", "aac"}, Case{"AUDIO/MP4A-LATM", "aac"}, Case{"video/avc", "avc"},
                          Case{"Video/AVC", "avc"}, Case{"audio/mpeg", nullptr}, Case{"video/hevc", nullptr},
                          Case{"", nullptr}}) {
        SCOPED_TRACE(c.mime);
        sp<AMessage> format = new AMessage;
        format->setString("mime", c.mime);
        sp<ADecoder> d = ADecoderFactory::Create(format, collector->notifyMessage());
        if (c.name == nullptr) {
            EXPECT_EQ(d, nullptr);
        } else if (std::string(c.name) == "aac") {
            // dynamic_cast of a null pointer gives null, so this also fails when no decoder was
            // made.
            EXPECT_NE(dynamic_cast<ADecoderAac*>(d.get()), nullptr);
        } else {
            // Needed beside the cast below, which would give null for a missing decoder as well.
            EXPECT_NE(d, nullptr);
            EXPECT_EQ(dynamic_cast<ADecoderAac*>(d.get()), nullptr);
        }
    }
}

}  // namespace
}  // namespace android
