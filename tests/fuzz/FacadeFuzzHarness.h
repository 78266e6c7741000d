// A player that lives across fuzz inputs: prepared over a recording on the virtual display and audio
// device, driven by one input at a time and waited for until the engine has settled, so that an input
// that breaks the engine is the one that shows it. A player that ends in the error state is reset and
// prepared again before the next input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gui/DisplayConsumer.h>
#include <utils/RefBase.h>

#include "interface/RavloWrapper.h"

namespace android {
namespace fuzz {

class FuzzListener;
class LooperProbe;

class FacadePlayer {
public:
    // fixture: a file name in the test recordings.
    explicit FacadePlayer(const char* fixture);
    ~FacadePlayer();

    // Prepared (after a reset if the last input left it in the error state); aborts when it cannot be.
    const sp<RavloWrapper>& ready();
    // Waits until the engine has no audio rebuild, region update or deferred action left and every
    // message posted to it ran; aborts after 10 s (an input that wedges the engine).
    void settle();
    // Starts or pauses the player as bit 0 of choice says, then lets it run a moment.
    void setPlaying(uint8_t choice);

    // Descriptors a Parcel may carry: recordings, /dev/null, a pipe, a directory and one over bytes.
    const std::vector<int>& descriptors() const { return mDescriptors; }
    // The descriptor that reads these bytes (the last fuzz music file).
    void setMemoryFile(const std::string& bytes);

private:
    void prepare();

    std::string mPath;
    int mFd = -1;
    int64_t mLength = 0;
    sp<RavloWrapper> mWrapper;
    sp<FuzzListener> mListener;
    sp<DisplayConsumer> mDisplay;
    sp<IGraphicBufferProducer> mProducer;
    sp<LooperProbe> mProbe;
    std::vector<int> mDescriptors;
    int mMemoryFd = -1;
    int mPipe[2] = {-1, -1};
};

}  // namespace fuzz
}  // namespace android
