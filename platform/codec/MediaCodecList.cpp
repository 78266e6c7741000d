/*
 * Answers codec lookups by scanning one constant table: a MIME type gives component names, and a
 * component name gives its MIME type. MIME types match without regard to case, component names
 * only exactly. The C strings returned are literals from the table, so callers must not free them.
 */
#include <codec/MediaCodecList.h>

#include <strings.h>

#include <cstring>

namespace android {

namespace {

struct Component {
    const char* name;
    const char* mime;
    bool software;
};

// Vendor components first within each type.
const Component kComponents[] = {
    {"OMX.VEK.avc.dec", "video/avc", false},
    {"host.sw.avc.decoder", "video/avc", true},
    {"OMX.VEK.aac.dec", "audio/mp4a-latm", false},
    {"host.sw.aac.decoder", "audio/mp4a-latm", true},
};

}  // namespace

void MediaCodecList::findMatchingCodecs(const char* mime, bool createEncoder, uint32_t flags,
                                        Vector<AString>* matching, Vector<AString>* owners) {
    // The outputs are emptied before the arguments are tested, so an early return leaves no names
    // from a previous query.
    if (matching != nullptr) matching->clear();
    if (owners != nullptr) owners->clear();
    if (mime == nullptr || createEncoder || matching == nullptr) return;
    const bool softwareFirst = (flags & kPreferSoftwareCodecs) != 0;
    for (int pass = 0; pass < 2; ++pass) {
        // Pass 0 takes the preferred kind and pass 1 the other. Without the flag, pass 0 compares
        // true with false and wants vendor entries, then pass 1 wants software.
        const bool wantSoftware = (pass == 0) == softwareFirst;
        for (const Component& c : kComponents) {
            if (c.software != wantSoftware || strcasecmp(c.mime, mime) != 0) continue;
            matching->push_back(AString(c.name));
            if (owners != nullptr) owners->push_back(AString("host"));
        }
    }
}

const char* MediaCodecList::mimeForComponent(const char* name) {
    if (name == nullptr) return nullptr;
    for (const Component& c : kComponents) {
        if (strcmp(c.name, name) == 0) return c.mime;
    }
    return nullptr;
}

const char* MediaCodecList::componentForMime(const char* mime) {
    if (mime == nullptr) return nullptr;
    for (const Component& c : kComponents) {
        if (!c.software && strcasecmp(c.mime, mime) == 0) return c.name;
    }
    return nullptr;
}

}  // namespace android
