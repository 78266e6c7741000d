// Fuzz target: the region-update Parcel (a String16 region text) on prepared players of a slow/fast and
// a super-slow recording over the real pipeline, playing or paused.
#include <cstddef>
#include <cstdint>

#include <binder/Parcel.h>

#include "fuzz/FacadeFuzzHarness.h"
#include "fuzz/FuzzInput.h"

using namespace android;
using namespace android::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FacadePlayer slowFast("slowmo.mp4");
    static FacadePlayer superSlow("superslow.mp4");
    FuzzInput in(data, size);
    const uint8_t choice = in.byte();
    FacadePlayer& player = (choice & 2) ? superSlow : slowFast;
    const sp<RavloWrapper>& wrapper = player.ready();
    player.setPlaying(choice);
    const int msec = interestingInt32(in);
    Parcel text;
    if (choice & 4) {
        buildParcel(in, player.descriptors(), &text);
    } else {
        // Mostly a well-formed Parcel: the rest of the input is the text.
        const std::string s = in.rest();
        std::u16string units;
        for (char c : s) units.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
        text.writeString16(units.data(), units.size());
    }
    wrapper->updateRegionKVFData(msec, text);
    player.settle();
    return 0;
}
