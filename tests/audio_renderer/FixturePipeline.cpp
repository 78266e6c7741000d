// Builds the real reader and generator over a recording's first audio track, and turns PCM into
// per-unit MD5 strings that can be compared with stored reference hashes. OpenFixtureAudio fills
// its result step by step and returns false at the first failure, so the struct may be partly
// filled then and should be used only after true.
#define LOG_TAG "FixturePipeline"

#include "audio_renderer/FixturePipeline.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include <media/DataSource.h>
#include <media/FileSource.h>
#include <media/MediaExtractor.h>
#include <media/MetaData.h>
#include <media/Utils.h>

#include "inputreader/AudioInputReader.h"
#include "outputgenerator/OutputGeneratorFactory.h"
#include "services/ARegionInfo.h"
#include "support/Fixtures.h"

namespace android {

bool OpenFixtureAudio(const std::string& fixture, FixtureAudio* out, const char* regionText, int32_t regionMode) {
    const std::string path = test::fixturePath(fixture);
    sp<DataSource> data = new FileSource(path.c_str());
    if (data->initCheck() != OK) return false;
    sp<IMediaExtractor> extractor = MediaExtractor::Create(data);
    if (extractor == nullptr) return false;
    sp<MetaData> fileMeta = extractor->getMetaData();
    int32_t value = 0;
    // The recording mode is looked up only when a record type was found; a file with a mode alone
    // leaves both at 0.
    if (fileMeta != nullptr && fileMeta->findInt32(kKeyAudioRecordType, &value)) {
        out->recordType = static_cast<uint64_t>(value);
        if (fileMeta->findInt32(kKeyRecordingMode, &value)) out->recordingMode = static_cast<uint64_t>(value);
    }
    for (size_t i = 0; i < extractor->countTracks(); ++i) {
        sp<MetaData> meta = extractor->getTrackMetaData(i);
        const char* mime = nullptr;
        if (meta == nullptr || !meta->findCString(kKeyMIMEType, &mime) || strncasecmp(mime, "audio/", 6) != 0) {
            continue;
        }
        out->source = extractor->getTrack(i);
        // The first audio track decides: if it can't be opened or converted, the call fails
        // without trying a later one.
        if (out->source == nullptr || convertMetaDataToMessage(meta, &out->format) != OK) return false;
        sp<ARegionInfo> regions;
        if (regionText != nullptr) {
            // The source and the region table get the same text, so re-timed buffers and region
            // boundaries agree. Without a text, regions stays null.
            out->source->setRegionData(regionText, regionMode);
            regions = new ARegionInfo(regionText, false);
            if (regions->parseSlowFastKVFRegion() != OK) return false;
        }
        out->generator = OutputGeneratorFactory::Create(new AudioInputReader(out->source), out->format,
                                                        OutputGeneratorFactory::kMediaCodecAudio, nullptr, regions);
        return out->generator != nullptr;
    }
    return false;
}

std::vector<std::string> ReferenceAudioHashes(const std::string& fixture) {
    return test::referenceHashes(fixture, 1);
}

std::vector<std::string> UnitHashes(const std::vector<uint32_t>& frames, bool reversed) {
    std::vector<std::string> hashes;
    // Only whole units are hashed: 2500 frames give two hashes and the last 452 frames are
    // dropped, so a caller that cares about a short tail must check the frame count too.
    for (size_t first = 0; first + 1024 <= frames.size(); first += 1024) {
        std::vector<uint32_t> unit(frames.begin() + first, frames.begin() + first + 1024);
        if (reversed) std::reverse(unit.begin(), unit.end());
        hashes.push_back(test::md5Hex(reinterpret_cast<const uint8_t*>(unit.data()), unit.size() * 4));
    }
    return hashes;
}

}  // namespace android
