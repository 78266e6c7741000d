// ADecoderFactory: makes the software decoder for a track format.
#pragma once

#include <foundation/AMessage.h>
#include <utils/RefBase.h>

namespace android {

struct ADecoder;

struct ADecoderFactory {
    // The format must carry "mime": AAC audio gives an ADecoderAac, AVC video an ADecoderAvc (compared
    // without regard to case); any other type gives null. Every notification of the decoder is a copy of
    // notify.
    static sp<ADecoder> Create(const sp<AMessage>& format, const sp<AMessage>& notify);
};

}  // namespace android
