// InputReaderFactory: input readers by type.
#pragma once

#include <utils/Vector.h>

#include "inputreader/InputReader.h"
#include "base/BGMInfo.h"

namespace android {

struct InputReaderFactory {
    enum InputReaderType {
        kAudio = 0,
        kVideo = 1,
        kBGM = 2,
    };

    // An AudioInputReader for kAudio, a VideoInputReader for kVideo, null for any other type.
    static sp<InputReader> Create(const sp<IMediaSource>& source, InputReaderType type);
    // A BGMInputReader over the list's first item for kBGM, null for any other type or an empty list.
    static sp<InputReader> Create(const Vector<sp<BGMInfo>>& list, const sp<IMediaSource>& source,
                                  InputReaderType type);
};

}  // namespace android
