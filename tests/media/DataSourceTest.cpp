// FileSource: the window of a descriptor it reads, independence from the shared file offset, and the
// descriptor it owns.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/MediaTestUtil.h"

namespace android {
namespace {

using test::Sample;

// A temporary file holding prefix garbage, then a fixture, then trailing garbage.
class EmbeddedFile {
public:
    EmbeddedFile(const char* fixture, size_t prefix, size_t suffix) {
        mBytes = test::readFile(test::fixturePath(fixture));
        // Taken before the garbage is added, so it is the length of the fixture alone; the fixture
        // starts at prefix in the file.
        mSize = mBytes.size();
        mBytes.insert(mBytes.begin(), prefix, 0xee);
        mBytes.insert(mBytes.end(), suffix, 0xdd);
        char path[] = "/tmp/ravlo-media-XXXXXX";
        mFd = mkstemp(path);
        // The name goes at once; the data lives on until the last descriptor is closed, so nothing
        // is left behind even when a test fails.
        unlink(path);
        EXPECT_EQ(ssize_t(mBytes.size()), write(mFd, mBytes.data(), mBytes.size()));
    }
    ~EmbeddedFile() { close(mFd); }
    // Each call gives a new descriptor for a FileSource to own and close; mFd stays with this
    // object. All of them share one file offset.
    int dupFd() const { return dup(mFd); }
    size_t fixtureSize() const { return mSize; }

private:
    std::vector<uint8_t> mBytes;
    size_t mSize;
    int mFd;
};

TEST(FileSourceTest, ReadsItsWindowWhateverTheSharedOffset) {
    EmbeddedFile file("av_baseline.mp4", 1000, 333);
    const int fd = file.dupFd();
    const int other = dup(fd);  // shares the file offset, as the engine's metadata descriptor does
    sp<DataSource> source = new FileSource(fd, 1000, static_cast<int64_t>(file.fixtureSize()));
    ASSERT_EQ(OK, source->initCheck());
    off64_t size;
    ASSERT_EQ(OK, source->getSize(&size));
    EXPECT_EQ(off64_t(file.fixtureSize()), size);
    lseek(other, 12345, SEEK_SET);

    sp<MPEG4Extractor> extractor = new MPEG4Extractor(source);
    ASSERT_EQ(2u, extractor->countTracks());
    sp<IMediaSource> video = test::trackOf(extractor, "video/");
    Sample first;
    lseek(other, 0, SEEK_END);
    ASSERT_EQ(OK, test::readOne(video, &first));
    lseek(other, 7, SEEK_SET);
    EXPECT_EQ(119u, test::readAll(video).size());
    // The offset is still the 7 set before the reads, so reading neither used nor moved it.
    EXPECT_EQ(off64_t(7), lseek(other, 0, SEEK_CUR));

    // Reads stop at the window's end.
    uint8_t buffer[16];
    EXPECT_EQ(0, source->readAt(size, buffer, sizeof(buffer)));
    // Asks for 16 bytes with 4 left in the window. The 333 bytes of garbage behind it are in the
    // file, but must not be returned.
    EXPECT_EQ(4, source->readAt(size - 4, buffer, sizeof(buffer)));
    EXPECT_EQ(BAD_VALUE, source->readAt(-1, buffer, sizeof(buffer)));
    close(other);
}

TEST(FileSourceTest, LengthsAndRefusals) {
    // No garbage follows the fixture, so the end of the file is the fixture's end, and from offset
    // 10 both an open length and one that is too long give the fixture's size.
    EmbeddedFile file("audio_only.mp4", 10, 0);
    struct {
        int64_t offset, length;
        status_t init;
        off64_t size;
    } cases[] = {
            {10, -1, OK, off64_t(file.fixtureSize())},        // to the end
            {10, 1 << 30, OK, off64_t(file.fixtureSize())},   // clamped
            {0, 5, OK, 5},
            {1 << 30, 100, OK, 0},                            // past the end: empty
            {-1, 100, NO_INIT, 0},
    };
    for (const auto& c : cases) {
        sp<DataSource> source = new FileSource(file.dupFd(), c.offset, c.length);
        EXPECT_EQ(c.init, source->initCheck()) << c.offset << " " << c.length;
        off64_t size = -1;
        if (c.init == OK) {
            ASSERT_EQ(OK, source->getSize(&size));
            EXPECT_EQ(c.size, size);
        } else {
            EXPECT_EQ(NO_INIT, source->getSize(&size));
        }
    }
    EXPECT_EQ(NO_INIT, sp<DataSource>(new FileSource(-1, 0, 100))->initCheck());
    EXPECT_EQ(NO_INIT, sp<DataSource>(new FileSource("/nonexistent/file.mp4"))->initCheck());
}

TEST(FileSourceTest, ClosesItsDescriptorOnce) {
    EmbeddedFile file("audio_only.mp4", 0, 0);
    const int fd = file.dupFd();
    { sp<DataSource> source = new FileSource(fd, 0, -1); }
    // The inner block has destroyed the source, so the descriptor must be gone. Nothing may open
    // another one in between, as the number could be reused and the check would then find it open.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    const int refused = file.dupFd();
    { sp<DataSource> source = new FileSource(refused, -5, -1); }  // failed initCheck: closed too
    EXPECT_EQ(-1, fcntl(refused, F_GETFD));
}

}  // namespace
}  // namespace android
