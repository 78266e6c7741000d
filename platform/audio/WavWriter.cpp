// Writes a WAV file whose header is rewritten in place while the data behind it grows. Opening
// puts a 44-byte header with an empty data size at the start; writing appends samples and
// refreshes the header from time to time; closing refreshes it once more and lets go of the file,
// which the destructor also brings about.
#define LOG_TAG "WavWriter"

#include <audio/WavWriter.h>

#include <cerrno>
#include <cstring>

#include <log/log.h>

namespace android {

namespace {

void put16(uint8_t* p, uint32_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v & 0xffff);
    put16(p + 2, v >> 16);
}

}  // namespace

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string& path, uint32_t sampleRate, uint32_t channelCount, std::string* error) {
    close();
    mFile = fopen(path.c_str(), "wb");
    if (mFile == nullptr) {
        const std::string why = strerror(errno);
        ALOGE("cannot create %s: %s", path.c_str(), why.c_str());
        if (error != nullptr) *error = why;
        return false;
    }
    mSampleRate = sampleRate;
    mChannelCount = channelCount;
    mDataBytes = 0;
    mBytesSinceHeader = 0;
    writeHeader();
    return true;
}

void WavWriter::setFormat(uint32_t sampleRate, uint32_t channelCount) {
    // Samples already written would be read back in the new format, so a change is ignored from
    // the first byte on.
    if (mFile == nullptr || mDataBytes > 0) return;
    mSampleRate = sampleRate;
    mChannelCount = channelCount;
    writeHeader();
}

void WavWriter::writeHeader() {
    // The data chunk's size field holds 32 bits; a longer capture keeps growing but reports the maximum.
    const uint32_t data = mDataBytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : static_cast<uint32_t>(mDataBytes);
    uint8_t h[44];
    memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);  // PCM
    put16(h + 22, mChannelCount);
    put32(h + 24, mSampleRate);
    put32(h + 28, mSampleRate * mChannelCount * 2);
    put16(h + 32, mChannelCount * 2);
    put16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    put32(h + 40, data);
    // On the first call the position is 0 and the stream is left at 44, right behind the header;
    // later calls go back to the end of the data, so that the next write appends.
    const long pos = ftell(mFile);
    fseek(mFile, 0, SEEK_SET);
    fwrite(h, 1, sizeof(h), mFile);
    if (pos > 0) fseek(mFile, pos, SEEK_SET);
    fflush(mFile);
}

void WavWriter::write(const void* data, size_t bytes) {
    if (mFile == nullptr || bytes == 0) return;
    fwrite(data, 1, bytes, mFile);
    mDataBytes += bytes;
    mBytesSinceHeader += bytes;
    // At 48000 Hz stereo this is 48000 * 2 * 2 = 192000 bytes. The product is taken in 64 bits.
    if (mBytesSinceHeader >= static_cast<uint64_t>(mSampleRate) * mChannelCount * 2) {
        mBytesSinceHeader = 0;
        writeHeader();
    }
}

void WavWriter::close() {
    if (mFile == nullptr) return;
    writeHeader();
    fclose(mFile);
    mFile = nullptr;
}

}  // namespace android
