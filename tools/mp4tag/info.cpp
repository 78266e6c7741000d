// mp4tag info: what a file holds, as our extractor and region-metadata reader see it.
#include "mp4tag/mp4tag.h"

#include <cinttypes>
#include <cstdio>

#include <media/FileSource.h>
#include <media/MPEG4Extractor.h>

namespace android {

namespace {

// Serves the file's metadata and each track's alike: it prints just the keys that meta holds, one
// per line behind indent, and an absent key leaves no line.
void printKeys(const sp<MetaData>& meta, const char* indent) {
    // These keys are all read with findInt32(), so only int32 values belong here; the string and
    // the two int64 values are looked up separately below.
    static const struct {
        uint32_t key;
        const char* name;
    } kInt32[] = {{kKeyWidth, "width"},           {kKeyHeight, "height"},
                  {kKeyRotation, "rotation"},     {kKeySARWidth, "sar-width"},
                  {kKeySARHeight, "sar-height"},  {kKeyFrameRate, "frame-rate"},
                  {kKeySampleRate, "sample-rate"}, {kKeyChannelCount, "channels"},
                  {kKeyBitRate, "bitrate"},       {kKeyAACProfile, "aac-profile"},
                  {kKeyEncoderDelay, "encoder-delay"}, {kKeyEncoderPadding, "encoder-padding"},
                  {kKeyMaxInputSize, "max-input-size"}, {kKeyOrvaneRecording, "smrd"},
                  {kKeyAudioRecordType, "saut"},  {kKeyRecordingMode, "srmd"}};
    const char* mime;
    if (meta->findCString(kKeyMIMEType, &mime)) printf("%smime: %s\n", indent, mime);
    int64_t v64;
    if (meta->findInt64(kKeyDuration, &v64)) printf("%sduration: %" PRId64 " us\n", indent, v64);
    if (meta->findInt64(kKeyAvgSyncInterval, &v64)) printf("%ssync-interval: %" PRId64 " us\n", indent, v64);
    for (const auto& k : kInt32) {
        int32_t v;
        if (meta->findInt32(k.key, &v)) printf("%s%s: %d\n", indent, k.name, v);
    }
}

}  // namespace

// Returns the process exit code: 1 when the file cannot be opened or the extractor gives no
// metadata, otherwise 0. A track whose reading ends in an error still gives 0; that error is only
// printed.
int runInfo(const char* path, bool listSamples) {
    sp<DataSource> source = new FileSource(path);
    if (source->initCheck() != OK) {
        fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    sp<MPEG4Extractor> extractor = new MPEG4Extractor(source);
    sp<MetaData> fileMeta = extractor->getMetaData();
    if (fileMeta == nullptr) {
        fprintf(stderr, "%s: not a playable MP4 file\n", path);
        return 1;
    }
    printf("file %s\n", path);
    printKeys(fileMeta, "  ");
    for (size_t i = 0; i < extractor->countTracks(); ++i) {
        printf("track %zu\n", i);
        printKeys(extractor->getTrackMetaData(i), "  ");
        sp<IMediaSource> track = extractor->getTrack(i);
        track->start();
        size_t samples = 0, syncs = 0;
        std::string syncList;
        MediaBuffer* buffer;
        status_t err;
        // The counts come from reading the track to its end, not from its tables. The loop stops
        // at the first status other than OK, and err keeps it for the check behind the loop.
        while ((err = track->read(&buffer)) == OK) {
            // A sample without a time shows as -1 us, and one without the sync key counts as not
            // sync.
            int64_t timeUs = -1;
            int32_t sync = 0;
            buffer->meta_data()->findInt64(kKeyTime, &timeUs);
            buffer->meta_data()->findInt32(kKeyIsSyncFrame, &sync);
            if (listSamples) {
                printf("    %zu: %" PRId64 " us, %zu bytes%s\n", samples, timeUs, buffer->range_length(),
                       sync ? ", sync" : "");
            }
            if (sync) {
                // The list takes the first 16 sync samples while syncs goes on counting: with 20
                // of them, 16 indexes and then "..." are printed.
                if (syncs < 16) syncList += (syncs ? " " : "") + std::to_string(samples);
                ++syncs;
            }
            ++samples;
            // The buffer goes back before the next read, after its last use here.
            buffer->release();
        }
        track->stop();
        printf("  samples: %zu, sync samples: %zu (%s%s)\n", samples, syncs, syncList.c_str(),
               syncs > 16 ? " ..." : "");
        if (err != ERROR_END_OF_STREAM) printf("  read error: %d\n", err);
    }
    printRegions(path);
    return 0;
}

}  // namespace android
