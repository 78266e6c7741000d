// MediaExtractor: picks the extractor for a data source. Only ISO base media files (MP4) are known.
#pragma once

#include <atomic>

#include <media/DataSource.h>
#include <media/IMediaExtractor.h>

namespace android {

class MediaExtractor : public IMediaExtractor {
public:
    // Null when the data is not recognised, holds no track, or mime names another container. abort,
    // when given, is polled while the file is parsed: once it is true the opening stops soon (null).
    static sp<IMediaExtractor> Create(const sp<DataSource>& source, const char* mime = nullptr,
                                      const std::atomic<bool>* abort = nullptr);
};

}  // namespace android
