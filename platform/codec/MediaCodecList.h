// MediaCodecList: the decoders the host offers, by MIME type.
//
// Every type has a vendor component and a software component over the same libavcodec decoder:
//   "video/avc"        OMX.VEK.avc.dec, host.sw.avc.decoder
//   "audio/mp4a-latm"  OMX.VEK.aac.dec, host.sw.aac.decoder
// There are no encoders.
#pragma once

#include <cstdint>

#include <foundation/AString.h>
#include <utils/Vector.h>

namespace android {

struct MediaCodecList {
    enum {
        kPreferSoftwareCodecs = 1,
    };

    // The component names that decode mime (compared without regard to case), vendor components first,
    // or software ones first with kPreferSoftwareCodecs. Empty for an encoder or an unknown type.
    // owners, when given, receives "host" for each name.
    static void findMatchingCodecs(const char* mime, bool createEncoder, uint32_t flags, Vector<AString>* matching,
                                   Vector<AString>* owners = nullptr);

    // The MIME type a component decodes, or null for an unknown name.
    static const char* mimeForComponent(const char* name);
    // A component that decodes mime (the vendor one), or null.
    static const char* componentForMime(const char* mime);
};

}  // namespace android
