// Fuzz target: the background-music Parcel (a count, then per item a descriptor, offset, length, start
// and end in ms) on a prepared player over the real pipeline, playing or paused. Descriptors are real
// ones: recordings, /dev/null, a pipe, a directory, and a music file made of bytes of the input.
#include <cstddef>
#include <cstdint>

#include <binder/Parcel.h>

#include "fuzz/FacadeFuzzHarness.h"
#include "fuzz/FuzzInput.h"

using namespace android;
using namespace android::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FacadePlayer player("av_baseline.mp4");
    FuzzInput in(data, size);
    const uint8_t choice = in.byte();
    const sp<RavloWrapper>& wrapper = player.ready();
    player.setPlaying(choice);
    // The music file's bytes come first so that its length is the input's to choose.
    player.setMemoryFile(in.pick(4) == 0 ? in.take(in.u32()) : std::string());
    Parcel list;
    if (choice & 2) {
        buildParcel(in, player.descriptors(), &list);
    } else {
        // The layout the embedder writes, with fuzzed values.
        const int32_t count = (choice & 4) ? interestingInt32(in) : static_cast<int32_t>(in.pick(4));
        list.writeInt32(count);
        const std::vector<int>& fds = player.descriptors();
        for (int32_t i = 0; i < count && i < 8 && !in.empty(); ++i) {
            list.writeFileDescriptor(fds[in.pick(fds.size())]);
            list.writeInt64(in.pick(2) ? 0 : static_cast<int64_t>(in.u64()));
            list.writeInt64(in.pick(2) ? -1 : static_cast<int64_t>(in.u64()));
            list.writeInt32(interestingInt32(in));
            list.writeInt32(interestingInt32(in));
        }
    }
    wrapper->setBackgroundMusic(list);
    player.settle();
    return 0;
}
