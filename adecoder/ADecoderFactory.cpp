// Reads the MIME string from the track format, tests it against AAC and then AVC, and constructs
// the matching decoder with both messages handed on unchanged.
#define LOG_TAG "ADecoderFactory"

#include "adecoder/ADecoderFactory.h"

#include <strings.h>

#include <foundation/ADebug.h>
#include <foundation/MediaDefs.h>
#include <log/log.h>

#include "adecoder/ADecoderAac.h"
#include "adecoder/ADecoderAvc.h"

namespace android {

// static
sp<ADecoder> ADecoderFactory::Create(const sp<AMessage>& format, const sp<AMessage>& notify) {
    AString mime;
    // A missing entry aborts the process here, so null reaches the caller only for an unsupported
    // type.
    CHECK(format->findString("mime", &mime));
    if (!strcasecmp(mime.c_str(), MEDIA_MIMETYPE_AUDIO_AAC)) {
        return new ADecoderAac(format, notify);
    }
    if (!strcasecmp(mime.c_str(), MEDIA_MIMETYPE_VIDEO_AVC)) {
        return new ADecoderAvc(format, notify);
    }
    return nullptr;
}

}  // namespace android
