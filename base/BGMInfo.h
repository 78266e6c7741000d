// One background-music item: the engine keeps the list, the music reader plays it.
#pragma once

#include <cstdint>

#include <foundation/AMessage.h>
#include <media/DataSource.h>
#include <media/IMediaSource.h>
#include <utils/RefBase.h>

namespace android {

struct BGMInfo : public RefBase {
    sp<DataSource> mDataSource;  // a FileSource over the item's descriptor (it owns the descriptor)
    sp<IMediaSource> mSource;    // the item's first audio track, once found
    sp<AMessage> mFormat;        // that track's format, once found
    int64_t mStartTimeUs = -1;   // window in the music file
    int64_t mEndTimeUs = -1;

protected:
    ~BGMInfo() override;  // drops the format, the source, then the data source
};

}  // namespace android
