// Appends 16-bit sound to one WAV file, converting each write first to the file's channel count
// and then to its rate. The first non-empty write fixes that format; the file opens with a
// placeholder header until then. Sound already at the file's rate is written directly, while other
// sound is interpolated with the position and last frame kept in the caller's Source. One lock
// covers the writer, the counters and the scratch buffers, so writes from several sources do not
// mix.
#define LOG_TAG "CaptureFile"

#include <audio/CaptureFile.h>

#include <cmath>

#include <log/log.h>

namespace android {

namespace {

// The header's format until the first sound sets the file's own.
constexpr uint32_t kEmptyRate = 48000;
constexpr uint32_t kEmptyChannels = 2;

}  // namespace

sp<CaptureFile> CaptureFile::create(const std::string& path, std::string* error) {
    sp<CaptureFile> file = new CaptureFile(path);
    std::string why;
    if (!file->mWav.open(path, kEmptyRate, kEmptyChannels, &why)) {
        if (error != nullptr) *error = why;
        return nullptr;
    }
    return file;
}

CaptureFile::~CaptureFile() { close(); }

void CaptureFile::write(Source* source, uint32_t sampleRate, uint32_t channelCount, const int16_t* samples,
                        size_t frames) {
    if (frames == 0 || sampleRate == 0 || channelCount == 0) return;
    std::lock_guard<std::mutex> l(mLock);
    if (!mWav.isOpen()) return;
    // A rate of 0 marks a file without sound. The zero checks above ensure that the stored rate
    // and channel count are usable as divisors below.
    if (mRate == 0) {
        mRate = sampleRate;
        mChannels = channelCount;
        mWav.setFormat(mRate, mChannels);
        ALOGV("%s: %u Hz, %u channels", mPath.c_str(), mRate, mChannels);
    }

    const int16_t* in = samples;
    if (channelCount != mChannels) {
        mMapped.resize(frames * mChannels);
        for (size_t f = 0; f < frames; ++f) {
            const int16_t* from = samples + f * channelCount;
            int16_t* to = mMapped.data() + f * mChannels;
            if (mChannels == 1) {
                // Summed in 32 bits because two loud samples already overflow int16_t: 30000 and
                // 20000 sum to 50000 and average to 25000.
                int32_t sum = 0;
                for (uint32_t c = 0; c < channelCount; ++c) sum += from[c];
                to[0] = static_cast<int16_t>(sum / static_cast<int32_t>(channelCount));
            } else {
                for (uint32_t c = 0; c < mChannels; ++c) {
                    to[c] = channelCount == 1 ? from[0] : c < channelCount ? from[c] : 0;
                }
            }
        }
        in = mMapped.data();
    }
    if (sampleRate == mRate) {
        mWav.write(in, frames * mChannels * sizeof(int16_t));
        mFrames += frames;
        return;
    }

    // Output frame j of this source lies at source position j x sampleRate / mRate, between two of its
    // frames; the first of them may be the last frame of the previous write.
    const double step = static_cast<double>(sampleRate) / mRate;
    // At 44100 Hz into a 48000 Hz file step is 0.91875. Source indices count from the source's
    // first converted frame, so k can lie one frame before in[0], but no further: the loop below
    // stops only when k has reached the last frame.
    const uint64_t first = source->frames;  // the source index of in[0]
    auto frameAt = [&](uint64_t k) { return k < first ? source->last.data() : in + (k - first) * mChannels; };
    mResampled.clear();
    for (;;) {
        const uint64_t k = static_cast<uint64_t>(source->nextFrame);
        if (k + 1 >= first + frames) break;  // its later neighbour comes with a later write
        const double fraction = source->nextFrame - static_cast<double>(k);
        const int16_t* a = frameAt(k);
        const int16_t* b = frameAt(k + 1);
        for (uint32_t c = 0; c < mChannels; ++c) {
            mResampled.push_back(static_cast<int16_t>(std::lround(a[c] + (b[c] - a[c]) * fraction)));
        }
        source->nextFrame += step;
    }
    // Must follow the loop, which still reads the old last frame through frameAt().
    source->last.assign(in + (frames - 1) * mChannels, in + frames * mChannels);
    source->frames += frames;
    mWav.write(mResampled.data(), mResampled.size() * sizeof(int16_t));
    mFrames += mResampled.size() / mChannels;
}

void CaptureFile::close() {
    std::lock_guard<std::mutex> l(mLock);
    mWav.close();
}

uint64_t CaptureFile::framesWritten() const {
    std::lock_guard<std::mutex> l(mLock);
    return mFrames;
}

uint32_t CaptureFile::sampleRate() const {
    std::lock_guard<std::mutex> l(mLock);
    return mRate;
}

uint32_t CaptureFile::channelCount() const {
    std::lock_guard<std::mutex> l(mLock);
    return mChannels;
}

}  // namespace android
