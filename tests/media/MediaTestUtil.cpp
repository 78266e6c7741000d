/*
 * Turns fixture files into extractors, samples and raw bytes, and edits MP4 boxes in those bytes.
 * On the playback side, a track is picked by mime prefix, started, and drained one buffer at a
 * time into Sample copies that outlive the buffers. On the byte side, a recursive walk finds a box
 * by its path, and replacement uses the same walk to locate the enclosing boxes whose sizes must
 * change. The byte helpers work on a vector in memory, so the fixture on disk stays as it was.
 */
#include "media/MediaTestUtil.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace android {
namespace test {

std::string fixturePath(const char* name) {
    return std::string(RAVLO_FIXTURE_DIR) + "/" + name;
}

// A file that can't be opened gives an empty vector, not an error.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

sp<MPEG4Extractor> openFixture(const char* name) {
    sp<DataSource> source = new FileSource(fixturePath(name).c_str());
    // EXPECT records the failure but goes on, as ASSERT can't be used in a function that returns a
    // value.
    EXPECT_EQ(OK, source->initCheck()) << name;
    return new MPEG4Extractor(source);
}

ssize_t findTrack(const sp<IMediaExtractor>& extractor, const char* prefix) {
    for (size_t i = 0; i < extractor->countTracks(); ++i) {
        const char* mime;
        if (extractor->getTrackMetaData(i)->findCString(kKeyMIMEType, &mime) &&
            strncmp(mime, prefix, strlen(prefix)) == 0) {
            return static_cast<ssize_t>(i);
        }
    }
    return -1;
}

// The track comes back already started, ready for readOne(); null means that no mime matched.
sp<IMediaSource> trackOf(const sp<IMediaExtractor>& extractor, const char* prefix) {
    const ssize_t i = findTrack(extractor, prefix);
    if (i < 0) return nullptr;
    sp<IMediaSource> source = extractor->getTrack(static_cast<size_t>(i));
    source->start();
    return source;
}

status_t readOne(const sp<IMediaSource>& source, Sample* sample, const IMediaSource::ReadOptions* options) {
    MediaBuffer* buffer = nullptr;
    const status_t err = source->read(&buffer, options);
    if (err != OK) return err;
    sp<MetaData> meta = buffer->meta_data();
    int32_t sync = 0;
    *sample = Sample();
    meta->findInt64(kKeyTime, &sample->timeUs);
    meta->findInt64(kKeyDuration, &sample->durationUs);
    sample->sync = meta->findInt32(kKeyIsSyncFrame, &sync) && sync == 1;
    // The payload is the buffer's range, not its whole storage: offset 4 and length 10 give bytes
    // 4 to 13. It is copied before release() gives the buffer up.
    const uint8_t* data = static_cast<const uint8_t*>(buffer->data()) + buffer->range_offset();
    sample->bytes.assign(data, data + buffer->range_length());
    buffer->release();
    return OK;
}

std::vector<Sample> readAll(const sp<IMediaSource>& source, status_t* end, size_t limit) {
    std::vector<Sample> samples;
    status_t err = OK;
    Sample s;
    while (samples.size() < limit && (err = readOne(source, &s)) == OK) samples.push_back(s);
    // OK here means that limit stopped the loop, not the end of the stream.
    if (end) *end = err;
    return samples;
}

namespace {

// Walks sibling boxes in [start, end) and descends at each match. trak is shared by the whole
// recursion and counts down the "trak" boxes still to pass over.
int64_t findIn(const std::vector<uint8_t>& file, size_t start, size_t end, const std::vector<std::string>& path,
               size_t depth, int* trak) {
    size_t offset = start;
    while (offset + 8 <= end) {
        uint64_t size = getU32(file, offset);
        const std::string type(reinterpret_cast<const char*>(&file[offset + 4]), 4);
        size_t header = 8;
        if (size == 1) {
            size = (uint64_t(getU32(file, offset + 8)) << 32) | getU32(file, offset + 12);
            header = 16;
        } else if (size == 0) {
            size = end - offset;
        }
        // A size below the header could keep the loop from advancing; comparing with end - offset
        // avoids overflow in offset + size.
        if (size < header || size > end - offset) return -1;
        if (type == path[depth]) {
            // With *trak at 1, the first match is skipped and leaves 0, so the second is taken.
            const bool skipThis = type == "trak" && (*trak)-- > 0;
            if (!skipThis) {
                if (depth + 1 == path.size()) return static_cast<int64_t>(offset);
                // The first accepted match is final: if it lacks the rest of the path, later
                // siblings aren't tried.
                return findIn(file, offset + header, offset + size, path, depth + 1, trak);
            }
        }
        offset += size;
    }
    return -1;
}

}  // namespace

int64_t findBox(const std::vector<uint8_t>& file, const std::vector<std::string>& path, int trak) {
    return findIn(file, 0, file.size(), path, 0, &trak);
}

uint32_t getU32(const std::vector<uint8_t>& file, size_t offset) {
    return (uint32_t(file[offset]) << 24) | (uint32_t(file[offset + 1]) << 16) | (uint32_t(file[offset + 2]) << 8) |
           file[offset + 3];
}

void putU32(std::vector<uint8_t>* file, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*file)[offset + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

bool replaceBox(std::vector<uint8_t>* file, const std::vector<std::string>& path, const char* type,
                const std::vector<uint8_t>& body, int trak) {
    const int64_t at = findBox(*file, path, trak);
    if (at < 0) return false;
    const size_t offset = static_cast<size_t>(at);
    const uint32_t oldSize = getU32(*file, offset);
    // Sizes 0 (to the end) and 1 (64-bit size follows) are refused here.
    if (oldSize < 8) return false;
    // Signed, as the box may shrink: a 20-byte body replacing a 40-byte box gives 28 - 40 = -12.
    const int64_t delta = static_cast<int64_t>(body.size() + 8) - oldSize;
    // Every box around it grows by as much.
    std::vector<size_t> parents;
    for (size_t depth = 1; depth < path.size(); ++depth) {
        const int64_t parent = findBox(*file, std::vector<std::string>(path.begin(), path.begin() + depth), trak);
        if (parent < 0) return false;
        parents.push_back(static_cast<size_t>(parent));
    }
    // Runs after every parent has been found, so a false return leaves the file unchanged. Parent
    // headers lie before the box, so their offsets hold.
    for (size_t parent : parents) putU32(file, parent, static_cast<uint32_t>(getU32(*file, parent) + delta));
    std::vector<uint8_t> box(8);
    putU32(&box, 0, static_cast<uint32_t>(body.size() + 8));
    memcpy(&box[4], type, 4);
    box.insert(box.end(), body.begin(), body.end());
    file->erase(file->begin() + offset, file->begin() + offset + oldSize);
    file->insert(file->begin() + offset, box.begin(), box.end());
    return true;
}

}  // namespace test
}  // namespace android
