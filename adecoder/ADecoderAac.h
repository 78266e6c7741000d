// ADecoderAac: the ADecoder over the closed AAC decoder library (qvaac/qvaacd).
//
// The track's "csd-0" (an AudioSpecificConfig) is parsed and checked against the format's "sample-rate"
// and "channel-count"; every access unit (raw, or behind an ADTS header with "is-adts") decodes into one
// pool buffer of interleaved 16-bit PCM. A corrupt frame re-creates the closed decoder and gives no
// output. Output values that disagree with the configuration are decode errors, reported to the owner.
#pragma once

#include <cstdint>

#include "adecoder/ADecoder.h"

struct QVAACD_INIT_DSC;

namespace android {

struct ADecoderAac : public ADecoder {
    static constexpr size_t kOutputBufferCount = 30;
    static constexpr size_t kOutputBufferSize = 32768;

    ADecoderAac(const sp<AMessage>& format, const sp<AMessage>& notify);

    // Parses an AudioSpecificConfig into the descriptor's rate and channel count. false: not accepted
    // (too short, a profile the library does not decode, a reserved frequency index).
    bool checkAacSpecificConfig(const uint8_t* data, size_t size, QVAACD_INIT_DSC* descriptor) const;

protected:
    ~ADecoderAac() override;

    status_t initDecoder() override;
    status_t createOutputFormat() override;
    status_t doDecode(const sp<ABuffer>& in, const sp<MediaCodecBuffer>& out) override;
    status_t flushDecoder() override;
    status_t resetDecoder() override;

private:
    status_t createQvAacDecoder();
    // Deletes the closed decoder, if any (qvaacd_delete, qvaac_deinit).
    void deleteQvAacDecoder();

    // --- Set by initDecoder (owner's thread, before decoding), read by doDecode on the looper.
    int32_t mSampleRate = 44100;
    int32_t mChannelNum = 2;
    int32_t mBitsFormat = 16;
    bool mIsAdts = false;

    // --- Decoder's looper (and init).
    void* mQvAacHandle = nullptr;
};

}  // namespace android
