// mp4tag: tagging and inspection of MP4 files for the test fixtures.
//   mp4tag info FILE [--samples]
//   mp4tag set IN OUT [--udta KEY=VALUE]... [--region NAME=TEXT]... [--edit-length vide|soun=MS]...
// KEY is one of smrd, saut, srmd (an int32 box in moov/udta); NAME is a region entry such as
// SlowMotion_Data or Super_SlowMotion_Data (its text is stored NUL-terminated in a top-level 'kvfd'
// box at the end of the file). set replaces values and entries of the same name that IN holds.
// --edit-length gives the first edit that plays media of every video (vide) or sound (soun) track a new
// length, so that the track ends there (its samples stay).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mp4tag/mp4tag.h"

using namespace android;

namespace {

int usage() {
    fprintf(stderr,
            "usage: mp4tag info FILE [--samples]\n"
            "       mp4tag set IN OUT [--udta smrd|saut|srmd=VALUE]... [--region NAME=TEXT]...\n"
            "                         [--edit-length vide|soun=MS]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "info") == 0) {
        return runInfo(argv[2], argc >= 4 && strcmp(argv[3], "--samples") == 0);
    }
    if (argc < 4 || strcmp(argv[1], "set") != 0) return usage();
    TagRequest request;
    for (int i = 4; i < argc; ++i) {
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        const char* eq = strchr(value, '=');
        if (eq == nullptr) return usage();
        const std::string name(value, eq - value);
        if (strcmp(argv[i - 1], "--udta") == 0) {
            if (name != "smrd" && name != "saut" && name != "srmd") return usage();
            const uint32_t key = (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) |
                                 (uint32_t(uint8_t(name[2])) << 8) | uint32_t(uint8_t(name[3]));
            request.mUdta.emplace_back(key, static_cast<int32_t>(strtol(eq + 1, nullptr, 0)));
        } else if (strcmp(argv[i - 1], "--region") == 0) {
            if (name.empty()) return usage();
            request.mRegions.emplace_back(name, std::string(eq + 1));
        } else if (strcmp(argv[i - 1], "--edit-length") == 0) {
            if (name != "vide" && name != "soun") return usage();
            const uint32_t handler = (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) |
                                     (uint32_t(uint8_t(name[2])) << 8) | uint32_t(uint8_t(name[3]));
            request.mEditLengths.emplace_back(handler, static_cast<uint32_t>(strtoul(eq + 1, nullptr, 10)));
        } else {
            return usage();
        }
    }
    return runSet(argv[2], argv[3], request);
}
