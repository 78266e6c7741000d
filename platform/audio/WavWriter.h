// WavWriter: a RIFF/WAVE file of 16-bit PCM, written as it comes. The header's sizes are brought up to
// date every second of audio and at close, so a file read while it grows is valid up to its last update.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace android {

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();

    // False (logged, and in *error when given) when the file cannot be created.
    bool open(const std::string& path, uint32_t sampleRate, uint32_t channelCount, std::string* error = nullptr);
    bool isOpen() const { return mFile != nullptr; }
    // Another format for the data to come; only before any data was written.
    void setFormat(uint32_t sampleRate, uint32_t channelCount);
    void write(const void* data, size_t bytes);
    void close();

    uint64_t dataBytes() const { return mDataBytes; }

private:
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void writeHeader();

    FILE* mFile = nullptr;
    uint32_t mSampleRate = 0;
    uint32_t mChannelCount = 0;
    uint64_t mDataBytes = 0;
    uint64_t mBytesSinceHeader = 0;
};

}  // namespace android
