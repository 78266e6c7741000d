// The audio generator of a shared recording, as the engine assembles it: the file's first audio track,
// its reader and the platform-codec generator from the generator factory (range-wrapped), optionally
// told a region text and given the region table.
#pragma once

#include <string>
#include <vector>

#include <foundation/AMessage.h>
#include <media/IMediaSource.h>

#include "outputgenerator/OutputGenerator.h"

namespace android {

struct FixtureAudio {
    sp<IMediaSource> source;
    sp<AMessage> format;
    sp<OutputGenerator> generator;
    // The file's 'saut' and 'srmd', as the engine hands them to the renderer factory (0 when absent).
    uint64_t recordType = 0;
    uint64_t recordingMode = 0;
};

// regionText (with regionMode, as the engine tells it) re-times the track and feeds the region table.
bool OpenFixtureAudio(const std::string& fixture, FixtureAudio* out, const char* regionText = nullptr,
                      int32_t regionMode = 0);

// The audio hashes of a recording's .framemd5 (one per decoded access unit after the priming one).
std::vector<std::string> ReferenceAudioHashes(const std::string& fixture);
// MD5 of each 4096-byte piece (one access unit of stereo PCM) of frames; reversed: of its frames in
// reverse order, as a backward buffer is played.
std::vector<std::string> UnitHashes(const std::vector<uint32_t>& frames, bool reversed = false);

}  // namespace android
