// The tagging tool: values and entries land where the readers look, and the media stays readable
// when a moov that precedes mdat grows.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <vendor/KVF.h>

#include "support/MediaTestUtil.h"

namespace android {
namespace {

// Runs the built mp4tag binary as a child process on fixtures, then checks what it wrote through
// the extractor and the KVF functions. Outputs go to temporary paths. The tests compare sample
// bytes and region text between runs, so the binary must exist under RAVLO_BINARY_DIR first.
const std::string kTool = std::string(RAVLO_BINARY_DIR) + "/tools/mp4tag/mp4tag";

// The process id keeps test processes that run at the same time off each other's files.
std::string tempPath(const char* name) {
    return std::string("/tmp/ravlo-mp4tag-") + std::to_string(getpid()) + "-" + name;
}

// The result is the raw status from system(), not an exit code, so callers only compare it with 0.
// The shell splits the arguments, so paths in them must hold no spaces.
int run(const std::string& args) {
    return system((kTool + " " + args + " >/dev/null 2>&1").c_str());
}

// Collects bytes only, track after track; sample times take no part in the comparison.
std::vector<std::vector<uint8_t>> allSamples(const char* path) {
    sp<MPEG4Extractor> extractor = new MPEG4Extractor(new FileSource(path));
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i < extractor->countTracks(); ++i) {
        sp<IMediaSource> source = extractor->getTrack(i);
        source->start();
        for (const test::Sample& s : test::readAll(source)) out.push_back(s.bytes);
    }
    return out;
}

std::string entryText(const char* path, const char* name) {
    FILE* f = fopen(path, "r");
    void* handle = checkKVFInFP(f);
    void* unit = extractKVFDataFromFilebyName(handle, name, static_cast<int>(strlen(name)));
    // The text is copied before the unit is destroyed, and the marker keeps a missing entry apart
    // from an empty one.
    std::string text = unit ? static_cast<KVFDATA_UNIT*>(unit)->mData : "<absent>";
    destroyKVFDATA_UNIT(unit);
    destroyKVFDATA(handle);
    fclose(f);
    return text;
}

TEST(TagToolTest, TagsAndRetagsWithoutMovingTheMedia) {
    // The first fixture has its moov before mdat, so growth there shifts the media; the second has
    // it after.
    for (const char* fixture : {"av_faststart.mp4", "av_baseline.mp4"}) {
        SCOPED_TRACE(fixture);
        const std::string in = test::fixturePath(fixture);
        const std::string once = tempPath("once.mp4"), twice = tempPath("twice.mp4");
        ASSERT_EQ(0, run("set " + in + " " + once + " --udta saut=4 --udta srmd=2 --region SlowMotion_Data=1:2:3 "
                         "--region Other=x"));
        // The second pass names only saut and SlowMotion_Data, so the checks below see those two
        // replaced while srmd and Other survive from the first.
        ASSERT_EQ(0, run("set " + once + " " + twice + " --udta saut=5 --region SlowMotion_Data=4:5:6"));

        EXPECT_EQ(allSamples(in.c_str()), allSamples(twice.c_str()));
        sp<MPEG4Extractor> extractor = new MPEG4Extractor(new FileSource(twice.c_str()));
        sp<MetaData> file = extractor->getMetaData();
        int32_t v;
        EXPECT_TRUE(file->findInt32(kKeyAudioRecordType, &v) && v == 5);
        EXPECT_TRUE(file->findInt32(kKeyRecordingMode, &v) && v == 2);
        EXPECT_EQ("4:5:6", entryText(twice.c_str(), "SlowMotion_Data"));
        EXPECT_EQ("x", entryText(twice.c_str(), "Other"));
        EXPECT_EQ(0, run("info " + twice));
        unlink(once.c_str());
        unlink(twice.c_str());
    }
}

TEST(TagToolTest, RefusesWhatItCannotTag) {
    const std::string out = tempPath("refused.mp4");
    EXPECT_NE(0, run("set " + test::fixturePath("av_baseline.framemd5") + " " + out));
    EXPECT_NE(0, run("set " + test::fixturePath("av_baseline.mp4") + " " + out + " --udta xxxx=1"));
    EXPECT_NE(0, run("info " + test::fixturePath("av_baseline.framemd5")));
    // Both refused set runs were given this path, and neither may leave a file there.
    EXPECT_NE(0, access(out.c_str(), F_OK));
}

}  // namespace
}  // namespace android
