// The closed software decoders' stand-ins, called as the system's software decoders call them: records
// filled byte for byte, H.264 fed one NAL unit at a time, AAC one access unit at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <vendor/qvdecoders.h>

#include "codec/CodecTestSupport.h"

namespace android {
namespace codectest {
namespace {

// NAL units of an Annex B access unit: each begins at its start code 00 00 01 (followed by a non-zero
// byte) and ends where the next begins; units shorter than 4 bytes are skipped.
std::vector<std::pair<const uint8_t*, size_t>> splitUnits(const std::vector<uint8_t>& au) {
    std::vector<size_t> starts;
    // Adding to i rather than subtracting from the size keeps the test right for inputs under 3
    // bytes, where an unsigned subtraction would wrap. It also keeps au[i + 3] in range.
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        // With a four-byte start code the match falls one byte later: in 00 00 00 01 65, i = 0
        // fails on the third byte and i = 1 matches. The extra zero goes to the end of the unit
        // before, or is dropped ahead of the first unit.
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && au[i + 3] != 0) starts.push_back(i);
    }
    std::vector<std::pair<const uint8_t*, size_t>> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : au.size();
        if (end - starts[k] >= 4) units.emplace_back(au.data() + starts[k], end - starts[k]);
    }
    // The pairs point into au, so it must outlive them and stay unchanged while they are used.
    return units;
}

class Avc {
public:
    Avc() {
        // Zeroed memory matters: the parameter fields not set below must be 0, since create
        // refuses a non-zero reserved1.
        mHandle = static_cast<QVOMX264D_SW_HANDLE*>(calloc(1, sizeof(QVOMX264D_SW_HANDLE)));
        EXPECT_EQ(qv264_init(), QV264_OK);
        mHandle->param.mode = QV264D_MODE_FRAME;
        mHandle->param.threads = 4;
        // A value create is not expected to return, so the check for err >= 0 also fails if create
        // leaves err unwritten.
        int32_t err = -100;
        mHandle->decoder = qv264d_create(&mHandle->param, &err);
        EXPECT_NE(mHandle->decoder, nullptr);
        EXPECT_GE(err, 0);
    }
    ~Avc() {
        // A failed EXPECT in the constructor does not stop the test, so the decoder may be null
        // here.
        if (mHandle->decoder != nullptr) {
            EXPECT_EQ(qv264d_delete(mHandle->decoder), QV264_OK);
        }
        qv264_deinit();
        free(mHandle);
    }

    // Fills the whole bitstream record anew for each call and clears status.picture first, so a
    // picture seen afterwards comes from this unit. The data is only pointed to and must last
    // through the call.
    int32_t decodeUnit(const uint8_t* data, size_t size) {
        mHandle->bitstream.data = data;
        mHandle->bitstream.size = static_cast<int32_t>(size);
        mHandle->bitstream.offset = 0;
        mHandle->bitstream.tag = QV264D_BITSTREAM_TAG;
        mHandle->status.picture = 0;
        return qv264d_decode(mHandle->decoder, &mHandle->bitstream, &mHandle->image, &mHandle->status);
    }

    // Decodes an access unit; the MD5 of its picture, or "" when it gave none.
    std::string decodeAccessUnit(const std::vector<uint8_t>& au) {
        // Stops at the first unit that yields a picture; units after it in the same access unit
        // are not fed.
        for (const auto& unit : splitUnits(au)) {
            EXPECT_GE(decodeUnit(unit.first, unit.second), 0);
            if (mHandle->status.picture) {
                const QVCMN_IMGB& img = mHandle->image;
                EXPECT_EQ(img.w[0], mHandle->status.width);
                EXPECT_EQ(img.h[0], mHandle->status.height);
                // Chroma height rounds up: a luma height of 100 gives 50, and 101 would give 51.
                EXPECT_EQ(img.h[1], (img.h[0] + 1) / 2);
                return md5OfI420(static_cast<uint8_t*>(img.a[0]), static_cast<uint8_t*>(img.a[1]),
                                 static_cast<uint8_t*>(img.a[2]), img.s[0], img.s[1], img.w[0], img.h[0]);
            }
        }
        return "";
    }

    QVOMX264D_SW_HANDLE* mHandle;
};

TEST(QvDecodersTest, H264DecodesTheFixtureOneNalUnitAtATime) {
    struct Case {
        const char* fixture;
        const char* reference;
        int32_t width, height;
    };
    for (const Case& c : {Case{"av_baseline.mp4", "av_baseline.framemd5", 320, 240},
                          Case{"avc_odd.mp4", "avc_odd.framemd5", 170, 100}}) {
        SCOPED_TRACE(c.fixture);
        Track track;
        ASSERT_TRUE(loadTrack(c.fixture, true, StreamForm::kAnnexB, &track));
        const std::vector<std::string> reference = referenceHashes(c.reference);
        Avc avc;
        // The parameter sets must go in before the first slice. Each entry is fed whole as one
        // unit and must give no picture of its own.
        for (const auto& csd : track.csd) {
            ASSERT_EQ(avc.decodeUnit(csd.data(), csd.size()), QV264_OK);
            EXPECT_EQ(avc.mHandle->status.picture, 0);
        }
        std::vector<std::string> hashes;
        // Each sample adds exactly one entry, even without a picture, so comparing with the
        // reference checks count and order too, and that each picture comes out in the call that
        // fed it.
        for (const Sample& s : track.samples) hashes.push_back(avc.decodeAccessUnit(s.data));
        EXPECT_EQ(hashes, reference);
        EXPECT_EQ(avc.mHandle->status.width, c.width);
        EXPECT_EQ(avc.mHandle->status.height, c.height);

        // A flush re-creates the decoder and feeds the configuration again; decoding resumes at a sync sample.
        Avc again;
        for (const auto& csd : track.csd) ASSERT_EQ(again.decodeUnit(csd.data(), csd.size()), QV264_OK);
        // Sample 15 must not depend on samples 0 to 14, which this second decoder never sees. With
        // one picture per sample, its output lines up with reference[15] onwards.
        ASSERT_TRUE(track.samples[15].sync);
        for (size_t i = 15; i < 20; ++i) EXPECT_EQ(again.decodeAccessUnit(track.samples[i].data), reference[i]);
    }
    // Checked outside the loop, where the destructors of both decoders of each round have already
    // run.
    EXPECT_EQ(qvstandin::liveDecoderCount(), 0);
}

TEST(QvDecodersTest, H264RefusesWhatItCannotUse) {
    QV264D_CREATE_PARAM params{};
    int32_t err = 0;
    // The unary plus turns each lambda into a plain function pointer. Without it the three have
    // different types and cannot share one list.
    for (auto change : {+[](QV264D_CREATE_PARAM* p) { p->mode = 2; }, +[](QV264D_CREATE_PARAM* p) { p->threads = 0; },
                        +[](QV264D_CREATE_PARAM* p) { p->reserved1 = 7; }}) {
        // Rebuilt each round, so exactly one field is wrong at a time.
        params = QV264D_CREATE_PARAM{QV264D_MODE_FRAME, 0, 2, 0};
        change(&params);
        err = 0;
        EXPECT_EQ(qv264d_create(&params, &err), nullptr);
        EXPECT_LT(err, 0);
    }
    // No configuration is fed to this decoder, which is what makes the slice below undecodable.
    Avc avc;
    static const uint8_t kGarbage[] = {0, 0, 1, 0x65, 0xde, 0xad, 0xbe, 0xef, 0x11, 0x22};
    EXPECT_LT(avc.decodeUnit(kGarbage, sizeof(kGarbage)), 0);  // a slice without parameter sets
    static const uint8_t kNoStartCode[] = {0x65, 1, 2, 3, 4};
    EXPECT_LT(avc.decodeUnit(kNoStartCode, sizeof(kNoStartCode)), 0);
    // decodeUnit() sets the tag on every call, so a wrong one can only be tested by calling the
    // decoder directly.
    avc.mHandle->bitstream.tag = 0;
    EXPECT_EQ(qv264d_decode(avc.mHandle->decoder, &avc.mHandle->bitstream, &avc.mHandle->image, &avc.mHandle->status),
              QV264_ERR_INVALID_ARG);
}

struct Aac {
    Aac(int32_t rate, int32_t channels) {
        EXPECT_EQ(qvaac_init(), QVAAC_OK);
        // Value-initialised so that the reserved fields are 0; create refuses a descriptor with
        // reserved2 set.
        QVAACD_INIT_DSC dsc{};
        dsc.bitstreamFormat = QVAACD_BITSTREAM_RAW;
        dsc.pcmLayout = QVAACD_PCM_INTERLEAVED;
        dsc.sampleRate = rate;
        dsc.channels = channels;
        int32_t err = -100;
        handle = qvaacd_create(&dsc, &err);
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(err, 0);
    }
    ~Aac() {
        if (handle != nullptr) {
            EXPECT_EQ(qvaacd_delete(handle), QVAAC_OK);
        }
        qvaac_deinit();
    }
    int32_t decode(const std::vector<uint8_t>& au) {
        QVAACD_BITSTREAM in{};
        in.data = au.data();
        in.size = static_cast<int32_t>(au.size());
        in.tag = QVAACD_BITSTREAM_TAG;
        // Output and status are cleared before each call so nothing from the previous frame can
        // pass for a new result. The clearing also wipes the buffer pointer, so that is set
        // afterwards.
        out = QVAACD_PCM{};
        out.buffer = pcm;
        status = QVAACD_STATUS{};
        return qvaacd_decode(handle, &in, &out, &status);
    }
    void* handle = nullptr;
    // Reused by every decode(), so a caller must hash or copy the samples before the next call.
    uint8_t pcm[QVAACD_MAX_PCM_BYTES];
    QVAACD_PCM out{};
    QVAACD_STATUS status{};
};

TEST(QvDecodersTest, AacDecodesTheFixtureToInterleavedPcm) {
    Track track;
    ASSERT_TRUE(loadTrack("av_baseline.mp4", false, StreamForm::kFile, &track));
    const std::vector<std::string> reference = referenceHashes("av_baseline.framemd5", 1);
    Aac aac(44100, 2);
    // Raw AAC access units carry no configuration, so it is handed over once before the first of
    // them.
    ASSERT_EQ(qvaacd_decode_asi(aac.handle, track.csd[0].data(), static_cast<int32_t>(track.csd[0].size())), QVAAC_OK);
    std::vector<std::string> hashes;
    for (const Sample& s : track.samples) {
        ASSERT_EQ(aac.decode(s.data), QVAAC_OK);
        EXPECT_EQ(aac.status.frameDecoded, 1);
        EXPECT_EQ(aac.status.hz, 44100);
        EXPECT_EQ(aac.status.nch, 2);
        EXPECT_EQ(aac.status.bits, 16);
        // 1024 frames * 2 channels * 2 bytes = 4096.
        EXPECT_EQ(aac.out.bytes, 4096);
        hashes.push_back(md5Hex(aac.pcm, aac.out.bytes));
    }
    // The reference leaves out the priming frame.
    ASSERT_EQ(hashes.size(), reference.size() + 1);
    // hashes[1] is compared with reference[0], and so on; the size check above guarantees there is
    // a first entry to skip.
    EXPECT_EQ(std::vector<std::string>(hashes.begin() + 1, hashes.end()), reference);

    EXPECT_EQ(aac.decode({}), QVAAC_ERR_NOT_SUFF_BS);
    // The configuration is not fed again, so it has to survive the reset. Only the return code is
    // checked: AAC overlaps each frame with the one before, so the first output after a reset can
    // differ from the reference.
    EXPECT_EQ(qvaacd_reset(aac.handle), QVAAC_OK);
    EXPECT_EQ(aac.decode(track.samples[10].data), QVAAC_OK);
}

TEST(QvDecodersTest, AacRefusesWhatItCannotUse) {
    Track track;
    ASSERT_TRUE(loadTrack("av_baseline.mp4", false, StreamForm::kFile, &track));

    // A stream that decodes at another rate than the one created for is a stream error.
    {
        // The fixture is 44100 Hz. The configuration is still accepted, and the mismatch only
        // shows at the first access unit, which must produce no bytes.
        Aac aac(48000, 2);
        ASSERT_EQ(qvaacd_decode_asi(aac.handle, track.csd[0].data(), static_cast<int32_t>(track.csd[0].size())),
                  QVAAC_OK);
        EXPECT_EQ(aac.decode(track.samples[0].data), QVAAC_ERR_STREAM);
        EXPECT_EQ(aac.out.bytes, 0);
    }
    // Garbage is a stream error, never a crash.
    {
        Aac aac(44100, 2);
        std::vector<uint8_t> garbage(300);
        // A fixed formula gives the same bytes on every run: 5, 78, 151, 224, then 297 wraps to
        // 41.
        for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 73 + 5);
        EXPECT_EQ(aac.decode(garbage), QVAAC_ERR_STREAM);
    }
    // Descriptors the decoder does not take.
    for (auto change : {+[](QVAACD_INIT_DSC* d) { d->bitstreamFormat = 0; }, +[](QVAACD_INIT_DSC* d) { d->pcmLayout = 1; },
                        +[](QVAACD_INIT_DSC* d) { d->sampleRate = 44000; }, +[](QVAACD_INIT_DSC* d) { d->channels = 0; },
                        +[](QVAACD_INIT_DSC* d) { d->reserved2 = 1; }}) {
        QVAACD_INIT_DSC dsc{QVAACD_BITSTREAM_RAW, 0, QVAACD_PCM_INTERLEAVED, 0, 0, 44100, 2, 0};
        change(&dsc);
        int32_t err = 0;
        EXPECT_EQ(qvaacd_create(&dsc, &err), nullptr);
        EXPECT_EQ(err, QVAAC_ERR_INVALID_ARG);
    }
    Aac aac(44100, 2);
    // Built by hand because decode() would write the right tag; data and size come from a real
    // sample.
    QVAACD_BITSTREAM in{};
    in.data = track.samples[0].data.data();
    in.size = static_cast<int32_t>(track.samples[0].data.size());
    in.tag = 305;
    EXPECT_EQ(qvaacd_decode(aac.handle, &in, &aac.out, &aac.status), QVAAC_ERR_INVALID_ARG);
}

TEST(QvDecodersTest, RecordsCallsAndInjectsFailures) {
    // The log is shared by the whole process, so calls made by earlier tests must be dropped
    // before the exact comparison at the end.
    qvstandin::clearCallLog();
    // An injected failure is used up by one call: the first init returns -5 and the second
    // succeeds.
    qvstandin::failNextCall("qv264_init", -5);
    EXPECT_EQ(qv264_init(), -5);
    EXPECT_EQ(qv264_init(), QV264_OK);
    // For a create function the injected code arrives through err, and the returned handle is
    // null.
    qvstandin::failNextCall("qvaacd_create", -3);
    QVAACD_INIT_DSC dsc{QVAACD_BITSTREAM_RAW, 0, QVAACD_PCM_INTERLEAVED, 0, 0, 44100, 2, 0};
    int32_t err = 0;
    EXPECT_EQ(qvaacd_create(&dsc, &err), nullptr);
    EXPECT_EQ(err, -3);
    void* h = qvaacd_create(&dsc, &err);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(qvstandin::liveDecoderCount(), 1);
    EXPECT_EQ(qvaacd_delete(h), QVAAC_OK);
    EXPECT_EQ(qvstandin::liveDecoderCount(), 0);
    // Failed calls are logged as well, so both functions that were made to fail appear twice.
    EXPECT_EQ(qvstandin::callLog(), std::vector<std::string>({"qv264_init", "qv264_init", "qvaacd_create",
                                                              "qvaacd_create", "qvaacd_delete"}));
}

}  // namespace
}  // namespace codectest
}  // namespace android
