// libFuzzer target: the MP4 parser and its sources over arbitrary bytes (built by scripts/fuzz).
#include <cstddef>
#include <cstdint>

#include <media/MPEG4Extractor.h>
#include <media/Utils.h>

using namespace android;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sp<MPEG4Extractor> extractor = new MPEG4Extractor(new MemoryDataSource(data, size));
    if (sp<MetaData> file = extractor->getMetaData()) file->remove(kKeyDuration);
    for (size_t i = 0; i < extractor->countTracks(); ++i) {
        sp<AMessage> format;
        convertMetaDataToMessage(extractor->getTrackMetaData(i), &format);
        sp<IMediaSource> source = extractor->getTrack(i);
        source->start();
        // The region text comes from the input's last bytes, so re-timing is fuzzed too.
        char text[24] = {};
        const size_t n = size < sizeof(text) - 1 ? size : sizeof(text) - 1;
        for (size_t k = 0; k < n; ++k) text[k] = static_cast<char>(data[size - n + k] % 12 + '0');
        for (size_t k = 0; k < n; k += 4) text[k] = ':';
        // Mode 0 (forced normal speed) reads the input's own super-slow text, when it holds one.
        static const int32_t kModes[] = {1, 3, 0};
        source->setRegionData(text, kModes[size % 3]);
        convertMetaDataToMessage(source->getFormat(), &format);
        MediaBuffer* buffer;
        for (int k = 0; k < 300 && source->read(&buffer) == OK; ++k) buffer->release();
        for (int mode = 0; mode <= 4; ++mode) {
            IMediaSource::ReadOptions options;
            options.setSeekTo(static_cast<int64_t>(size) * 997 % 5000000, static_cast<IMediaSource::ReadOptions::SeekMode>(mode));
            int64_t syncUs = -1;
            source->getSyncSampleTime(&options, &syncUs);
            if (source->read(&buffer, &options) == OK) buffer->release();
        }
        source->stop();
    }
    return 0;
}
