// CaptureFile: one WAV file (16-bit PCM) of the sound of many sources, in the order it is written (a gap
// between sources is not filled). The file takes the format of the first sound written; sound of another
// rate or channel count is converted to it: channels averaged into mono, mono copied into every channel,
// other counts copied channel by channel (channels the source lacks stay silent); the rate by linear
// interpolation, continuous across the writes of one source. Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <audio/WavWriter.h>
#include <utils/RefBase.h>

namespace android {

class CaptureFile : public RefBase {
public:
    // What the conversion of one source carries from one write to the next (each source keeps its own).
    struct Source {
        double nextFrame = 0;    // source position of the next output frame, in source frames
        uint64_t frames = 0;     // source frames written so far
        std::vector<int16_t> last;  // the last of them, in the file's channels
    };

    // Creates path (an empty WAV until sound comes); null with *error when it cannot.
    static sp<CaptureFile> create(const std::string& path, std::string* error);

    // frames of interleaved samples at sampleRate with channelCount channels.
    void write(Source* source, uint32_t sampleRate, uint32_t channelCount, const int16_t* samples, size_t frames);
    // Brings the header up to date and closes the file; later writes are dropped.
    void close();

    const std::string& path() const { return mPath; }
    uint64_t framesWritten() const;
    uint32_t sampleRate() const;    // 0 until sound came
    uint32_t channelCount() const;  // 0 until sound came

protected:
    ~CaptureFile() override;

private:
    explicit CaptureFile(const std::string& path) : mPath(path) {}

    const std::string mPath;
    mutable std::mutex mLock;
    WavWriter mWav;
    uint32_t mRate = 0;
    uint32_t mChannels = 0;
    uint64_t mFrames = 0;
    std::vector<int16_t> mMapped;     // scratch: a write in the file's channels
    std::vector<int16_t> mResampled;  // scratch: ...and at its rate
};

}  // namespace android
