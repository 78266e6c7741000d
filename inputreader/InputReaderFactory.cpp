#define LOG_TAG "InputReaderFactory"

#include "inputreader/InputReaderFactory.h"

#include <log/log.h>

#include "inputreader/AudioInputReader.h"
#include "inputreader/BGMInputReader.h"
#include "inputreader/VideoInputReader.h"

namespace android {

sp<InputReader> InputReaderFactory::Create(const sp<IMediaSource>& source, InputReaderType type) {
    switch (type) {
        case kAudio:
            return new AudioInputReader(source);
        case kVideo:
            return new VideoInputReader(source);
        default:
            return nullptr;
    }
}

sp<InputReader> InputReaderFactory::Create(const Vector<sp<BGMInfo>>& list,
                                           const sp<IMediaSource>& source, InputReaderType type) {
    if (type != kBGM) {
        return nullptr;
    }
    if (list.isEmpty()) {
        ALOGE("no background music to read");
        return nullptr;
    }
    return new BGMInputReader(list, source);
}

}  // namespace android
