// Replays a fuzz target's corpus: every file of the folders in RAVLO_FUZZ_CORPUS (':' between them),
// that is the seeds and every input that once found a fault, goes through the target's entry point
// under the build's sanitizers.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> corpusFiles() {
    std::vector<std::string> files;
    std::stringstream dirs(RAVLO_FUZZ_CORPUS);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        DIR* d = opendir(dir.c_str());
        EXPECT_NE(nullptr, d) << dir;
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            if (e->d_type == DT_REG) files.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(FuzzReplay, EveryCorpusInputRuns) {
    const std::vector<std::string> files = corpusFiles();
    ASSERT_FALSE(files.empty());
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(bytes.data(), bytes.size()));
    }
    printf("replayed %zu inputs\n", files.size());
}

}  // namespace
