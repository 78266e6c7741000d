// The H.264 software decoder over the closed decoder's stand-in: the recordings decoded to their
// reference frames, the output layout, access-unit splitting, the configuration and the re-creation on
// a flush, and pictures that do not fit the output buffer.
#include <gtest/gtest.h>

#include <log/log_capture.h>
#include <vendor/qvdecoders.h>

#include "adecoder/ADecoderAvc.h"
#include "adecoder/DecoderTestSupport.h"

namespace android {
namespace {

using adtest::DecoderHarness;
using adtest::Track;

// Keeps the order of delivery, so comparing the result with a reference list checks the number and
// order of the pictures as well as their content.
std::vector<std::string> hashesOf(const DecoderHarness::Result& r) {
    std::vector<std::string> hashes;
    for (const auto& o : r.outputs) hashes.push_back(o.hash);
    return hashes;
}

// Joins the parts back to back into one new buffer with a single time stamp. The parts' own meta
// is not carried over, so a "sync" mark on a unit is lost. Each part is dereferenced and must not
// be null.
sp<ABuffer> concat(const std::vector<sp<ABuffer>>& parts, int64_t timeUs) {
    std::vector<uint8_t> bytes;
    for (const auto& p : parts) bytes.insert(bytes.end(), p->data(), p->data() + p->size());
    sp<ABuffer> b = ABuffer::CreateAsCopy(bytes.data(), bytes.size());
    b->meta()->setInt64("timeUs", timeUs);
    return b;
}

// For H.264, csd-0 holds the SPS and csd-1 the PPS; any index other than 0 means csd-1.
sp<ABuffer> csdOf(const Track& track, int i) {
    sp<ABuffer> csd;
    EXPECT_TRUE(track.format->findBuffer(i == 0 ? "csd-0" : "csd-1", &csd));
    return csd;
}

size_t count(const std::vector<std::string>& calls, const std::string& name) {
    return std::count(calls.begin(), calls.end(), name);
}

TEST(ADecoderAvcTest, DecodesTheRecordingsToTheirReferenceFrames) {
    struct Case {
        const char* name;
        const char* reference;  // the rotated recording's reference is rotated; its pictures are not
        int32_t width, height, stride, sliceHeight, rotation;
    };
    // In the second case the layout is larger than the picture: 200x120 is laid out as 208x128,
    // both sides rounded up to a multiple of 16, so the hash also depends on the padding being
    // skipped. Its buffer takes 208 * 128 * 3 / 2 = 39936 bytes.
    for (const Case& c : {Case{"av_baseline", "av_baseline", 320, 240, 320, 240, 0},
                          Case{"avc_200x120", "avc_200x120", 200, 120, 208, 128, 0},
                          Case{"av_rotated90", "av_baseline", 320, 240, 320, 240, 90}}) {
        SCOPED_TRACE(c.name);
        Track track;
        ASSERT_TRUE(adtest::loadTrack(std::string(c.name) + ".mp4", true, &track));
        DecoderHarness h(track.format, "ADVideo");
        ASSERT_NE(h.decoder, nullptr);
        ASSERT_EQ(h.decoder->init(), OK);
        DecoderHarness::Result r = h.decode(track.units, adtest::hashPicture);
        EXPECT_EQ(r.errors, 0);
        EXPECT_EQ(hashesOf(r), adtest::referenceHashes(std::string(c.reference) + ".framemd5"));
        for (size_t i = 0; i < r.outputs.size() && i < track.units.size(); ++i) {
            int64_t timeUs;
            ASSERT_TRUE(track.units[i]->meta()->findInt64("timeUs", &timeUs));
            ASSERT_EQ(r.outputs[i].timeUs, timeUs) << i;  // decoding order is presentation order here
        }

        // One notification for the whole recording: the layout is announced once, not per picture.
        // The assertion also guards the index below.
        ASSERT_EQ(r.formats.size(), 1u);
        const sp<AMessage>& f = r.formats[0];
        int32_t v = -1, l, t, rr, b;
        // v is compared only when the key was found, so a value left from an earlier lookup cannot
        // stand in for a missing key.
        EXPECT_TRUE(f->findInt32("width", &v) && v == c.width);
        EXPECT_TRUE(f->findInt32("height", &v) && v == c.height);
        EXPECT_TRUE(f->findInt32("stride", &v) && v == c.stride);
        EXPECT_TRUE(f->findInt32("slice-height", &v) && v == c.sliceHeight);
        EXPECT_TRUE(f->findInt32("color-format", &v) && v == 19);
        EXPECT_TRUE(f->findInt32("rotation-degrees", &v) && v == c.rotation);
        // The crop's right and bottom are inclusive: a 320x240 picture gives 0, 0, 319, 239.
        ASSERT_TRUE(f->findRect("crop", &l, &t, &rr, &b));
        EXPECT_EQ(std::vector<int32_t>({l, t, rr, b}), std::vector<int32_t>({0, 0, c.width - 1, c.height - 1}));
        EXPECT_EQ(r.outputs[0].size, static_cast<size_t>(c.stride * c.sliceHeight * 3 / 2));
    }
    // Each harness is local to the loop body, so its destructor has already reset the decoder; a
    // count above zero means a library decoder outlived its owner.
    EXPECT_EQ(qvstandin::liveDecoderCount(), 0);
}

TEST(ADecoderAvcTest, SplitsAnAccessUnitAtItsStartCodesUpToThePicture) {
    Track track;
    ASSERT_TRUE(adtest::loadTrack("av_baseline.mp4", true, &track));
    DecoderHarness h(track.format, "ADVideo");
    ASSERT_EQ(h.decoder->init(), OK);

    // Stray bytes before the first start code, the parameter sets again, the picture, and a unit after it.
    sp<ABuffer> stray = ABuffer::CreateAsCopy("\xAB\xCD", 2);
    // A start code, a header byte whose low five bits are 5 (an IDR slice), then meaningless
    // payload. If splitting went on after the picture, this unit would show up as one more decode
    // call.
    static const uint8_t kAfter[] = {0, 0, 1, 0x65, 0xde, 0xad, 0xbe, 0xef};
    sp<ABuffer> after = ABuffer::CreateAsCopy(kAfter, sizeof(kAfter));
    sp<ABuffer> au = concat({stray, csdOf(track, 0), csdOf(track, 1), track.units[0], after}, 0);

    // Cleared after init(), whose two configuration calls would otherwise add to the count below.
    qvstandin::clearCallLog();
    DecoderHarness::Result r = h.decode({au}, adtest::hashPicture);
    EXPECT_EQ(r.errors, 0);
    ASSERT_EQ(r.outputs.size(), 1u);
    EXPECT_EQ(r.outputs[0].hash, adtest::referenceHashes("av_baseline.framemd5")[0]);
    // SPS, PPS and the picture's units; nothing after the picture.
    size_t pictureUnits = 0;
    // Counts the start codes in the picture's access unit. A four-byte code 00 00 00 01 counts
    // once: at its first byte the third byte is still 0, and only from its second byte does the
    // pattern match. The bound i + 3 keeps the header byte inside the buffer.
    for (size_t i = 0; i + 3 < track.units[0]->size(); ++i) {
        const uint8_t* d = track.units[0]->data();
        pictureUnits += d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] != 0;
    }
    const std::vector<std::string> calls = qvstandin::callLog();
    // For a picture of one unit this is 2 + 1 + 2 = 5 calls: the SPS and PPS in band, the picture,
    // and both parameter sets again when the harness flushes at the end of decode().
    EXPECT_EQ(count(calls, "qv264d_decode"), 2 + pictureUnits + 2);  // + the configuration after the flush
}

TEST(ADecoderAvcTest, TheConfigurationGoesInAtCreationAndAFlushCreatesTheDecoderAgain) {
    Track track;
    ASSERT_TRUE(adtest::loadTrack("av_baseline.mp4", true, &track));
    const std::vector<std::string> reference = adtest::referenceHashes("av_baseline.framemd5");
    DecoderHarness h(track.format, "ADVideo");
    // Cleared after the harness is built and before init(), so the exact list below is what init()
    // itself calls. The two decode calls are csd-0 and csd-1.
    qvstandin::clearCallLog();
    ASSERT_EQ(h.decoder->init(), OK);
    EXPECT_EQ(qvstandin::callLog(),
              std::vector<std::string>({"qv264_init", "qv264d_create", "qv264d_decode", "qv264d_decode"}));

    DecoderHarness::Result r = h.decode(std::vector<sp<ABuffer>>(track.units.begin(), track.units.begin() + 20),
                                        adtest::hashPicture);
    ASSERT_EQ(r.outputs.size(), 20u);
    // The harness flushed: the decoder was made again and fed the configuration again.
    std::vector<std::string> calls = qvstandin::callLog();
    // Only the end of the log is compared, as the number of decode calls before it depends on how
    // many units the pictures consist of. The order matters: the old decoder is deleted before the
    // new one is created.
    const std::vector<std::string> tail(calls.end() - 6, calls.end());
    EXPECT_EQ(tail, std::vector<std::string>({"qv264d_delete", "qv264_deinit", "qv264_init", "qv264d_create",
                                              "qv264d_decode", "qv264d_decode"}));
    EXPECT_EQ(qvstandin::liveDecoderCount(), 1);

    // Decoding starts again at a sync sample.
    int32_t sync = 0;
    // loadTrack() sets "sync" on sync samples only, so finding the key is enough. The new library
    // decoder holds no earlier pictures, and a unit that refers to them could not give its
    // reference frame.
    ASSERT_TRUE(track.units[45]->meta()->findInt32("sync", &sync));
    r = h.decode(std::vector<sp<ABuffer>>(track.units.begin() + 45, track.units.begin() + 50), adtest::hashPicture);
    EXPECT_EQ(hashesOf(r), std::vector<std::string>(reference.begin() + 45, reference.begin() + 50));
}

TEST(ADecoderAvcTest, PicturesAreCheckedAgainstTheOutputLayout) {
    Track small, large;
    ASSERT_TRUE(adtest::loadTrack("avc_200x120.mp4", true, &small));
    ASSERT_TRUE(adtest::loadTrack("av_baseline.mp4", true, &large));
    // A picture that comes with its parameter sets in band.
    auto inBand = [](const Track& t) { return concat({csdOf(t, 0), csdOf(t, 1), t.units[0]}, 1000000); };
    ScopedLogCapture logs;

    // A larger picture later in the stream: an error for that unit, nothing written past the buffer.
    {
        DecoderHarness h(small.format, "ADVideo");
        ASSERT_EQ(h.decoder->init(), OK);
        // The layout comes from the small track, 208x128, and the third unit's picture is 320
        // wide. The two pictures before it must still come out.
        DecoderHarness::Result r = h.decode({small.units[0], small.units[1], inBand(large)}, adtest::hashPicture);
        EXPECT_EQ(r.outputs.size(), 2u);
        EXPECT_EQ(r.errors, 1);
        EXPECT_TRUE(logs.contains("[QV264D] picture 320x240 does not fit the output layout 208x128"));
    }
    // A smaller one fits and keeps the announced layout.
    {
        DecoderHarness h(large.format, "ADVideo");
        ASSERT_EQ(h.decoder->init(), OK);
        // hashPicture would take the size from the output format, which stays at 320x240, and hash
        // the area around the small picture too. The fixed numbers pick 200x120 out of the 320x240
        // layout; they also crop the first picture, so its hash is not compared.
        DecoderHarness::Result r =
                h.decode({large.units[0], inBand(small)}, [](const sp<AMessage>&, const sp<MediaCodecBuffer>& b) {
                    return adtest::md5OfI420(b->data(), 320, 240, 200, 120);
                });
        EXPECT_EQ(r.errors, 0);
        ASSERT_EQ(r.outputs.size(), 2u);
        EXPECT_EQ(r.outputs[1].hash, adtest::referenceHashes("avc_200x120.framemd5")[0]);
        EXPECT_EQ(r.outputs[1].size, 320u * 240 * 3 / 2);
    }
    // A first picture whose size is not the track's: an error, not an abort.
    {
        // A copy, so that the track keeps its true size.
        sp<AMessage> format = large.format->dup();
        format->setInt32("width", 640);
        format->setInt32("height", 360);
        DecoderHarness h(format, "ADVideo");
        // init() succeeds because no picture has been decoded yet to compare with; until then the
        // output format follows the track, hence the crop 639, 359.
        ASSERT_EQ(h.decoder->init(), OK);
        int32_t l, t, r, b;
        ASSERT_TRUE(h.decoder->getOutputFormat()->findRect("crop", &l, &t, &r, &b));
        EXPECT_EQ(std::vector<int32_t>({l, t, r, b}), std::vector<int32_t>({0, 0, 639, 359}));
        // 320x240 would fit into 640x360 and is still refused: the first picture has to match the
        // track's size, while a later one may be smaller.
        DecoderHarness::Result res = h.decode({large.units[0]}, adtest::hashPicture);
        EXPECT_EQ(res.outputs.size(), 0u);
        EXPECT_EQ(res.errors, 1);
        EXPECT_TRUE(logs.contains("[QV264D] first picture 320x240 does not match the track's 640x360"));
    }
}

TEST(ADecoderAvcTest, CreationAndDecodingFailuresAreErrors) {
    Track track;
    ASSERT_TRUE(adtest::loadTrack("av_baseline.mp4", true, &track));
    // A row either makes one library call fail or, with a null failCall, gives the track a width
    // that init() has to refuse.
    struct Case {
        const char* name;
        const char* failCall;  // made to answer -3 once
        int32_t width;
        const char* log;
    };
    for (const Case& c : {Case{"init", "qv264_init", 320, "[QV264D] failed to qv264_init err (-3)"},
                          Case{"create", "qv264d_create", 320, "[QV264D] failed to create qv264d err (-3)"},
                          Case{"configuration", "qv264d_decode", 320, "failed to process codec specific data"},
                          Case{"zero width", nullptr, 0, "[QV264D] unsupported picture size 0x240"},
                          Case{"negative width", nullptr, -320, "unsupported picture size"},
                          Case{"huge width", nullptr, 100000, "unsupported picture size 100000x240"}}) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture logs;
        sp<AMessage> format = track.format->dup();
        format->setInt32("width", c.width);
        {
            DecoderHarness h(format, "ADVideo");
            // Set just before init(), so the failure hits the first call of that name; for
            // qv264d_decode that is the first configuration buffer. init() answers UNKNOWN_ERROR
            // in each case, and only the log tells the causes apart.
            if (c.failCall != nullptr) qvstandin::failNextCall(c.failCall, -3);
            EXPECT_EQ(h.decoder->init(), UNKNOWN_ERROR);
        }
        EXPECT_TRUE(logs.contains(c.log));
        // Checked after the harness is gone. The configuration row matters most here, as its
        // failure comes when a library decoder already exists.
        EXPECT_EQ(qvstandin::liveDecoderCount(), 0);
    }

    // A unit the library refuses: the decoder reports the error.
    ScopedLogCapture logs;
    DecoderHarness h(track.format, "ADVideo");
    ASSERT_EQ(h.decoder->init(), OK);
    // Set after init(), so it is the picture's decode call that fails and not the configuration's.
    qvstandin::failNextCall("qv264d_decode", QV264_ERR_STREAM);
    DecoderHarness::Result r = h.decode({track.units[0]}, adtest::hashPicture);
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.outputs.size(), 0u);
    EXPECT_TRUE(logs.contains("[QV264D] err (-2), failed to qv264d_decode stream corrupted"));
}

}  // namespace
}  // namespace android
