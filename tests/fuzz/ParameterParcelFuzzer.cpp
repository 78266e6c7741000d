// Fuzz target: the Parcels the facade reads for parameters and invoke, on a prepared player over the
// real pipeline, playing or paused.
#include <cstddef>
#include <cstdint>

#include <binder/Parcel.h>

#include "fuzz/FacadeFuzzHarness.h"
#include "fuzz/FuzzInput.h"
#include "interface/RavloTypes.h"

using namespace android;
using namespace android::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FacadePlayer player("av_baseline.mp4");
    static const int kKeys[] = {HOVERING_TYPE, KEY_PARAMETER_HDR_INDICATOR, KEY_PARAMETER_HDR_ENABLE,
                                EXCLUDE_AUDIO_TRACK, KEY_PARAMETER_FORCE_NORMAL_SPEED, KEY_PARAMETER_VIDEO_FRAME_RATE};
    FuzzInput in(data, size);
    const sp<RavloWrapper>& wrapper = player.ready();
    player.setPlaying(in.byte());
    for (size_t calls = in.pick(4) + 1; calls > 0 && !in.empty(); --calls) {
        const size_t op = in.pick(3);
        const size_t k = in.pick(sizeof(kKeys) / sizeof(kKeys[0]) + 1);
        const int key = k < sizeof(kKeys) / sizeof(kKeys[0]) ? kKeys[k] : interestingInt32(in);
        Parcel request, reply;
        buildParcel(in, player.descriptors(), &request);
        request.setDataPosition(in.pick(4) * 4);  // a caller may hand it over read partway
        switch (op) {
            case 0:
                wrapper->setParameter(key, request);
                break;
            case 1:
                wrapper->getParameter(key, in.pick(8) == 0 ? nullptr : &reply);
                break;
            default:
                wrapper->invoke(request, in.pick(8) == 0 ? nullptr : &reply);
                break;
        }
    }
    player.settle();
    return 0;
}
