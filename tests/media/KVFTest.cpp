// The region-metadata library: entries found from byte 0 of the stream, the unit layout, absences; the
// sources' own reading of the same entries from their data.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <media/DataSource.h>
#include <vendor/KVF.h>

#include "support/MediaTestUtil.h"

namespace android {
namespace {

// The returned pointer is borrowed from the unit, not a copy, so use it before
// destroyKVFDATA_UNIT(); lookUp() copies the text into a std::string first.
const char* textOf(void* unit) {
    // Callers read the 8-byte word at offset 16 of the unit.
    const char* text;
    memcpy(&text, static_cast<const uint8_t*>(unit) + 16, sizeof(text));
    return text;
}

// Each fixture goes through both readers, the handle functions on a FILE* and KVFReadEntryText()
// on a data source, and both must agree with the same table row. A null column means that the
// lookup has to fail, not that the text is empty.
TEST(KVFTest, FindsTheNamedEntries) {
    const struct {
        const char* fixture;
        const char* superSlow;  // null: absent
        const char* slowFast;
    } cases[] = {
            {"superslow.mp4", "1000:1050:2600:9\n1450:1750:1750:1\n2", nullptr},
            {"slowmo.mp4", nullptr, "1000:2000:2\n2500:3000:6\n"},
            {"fastfirst.mp4", nullptr, "500:1500:8\n2000:3000:3\n"},
    };
    for (const auto& c : cases) {
        FILE* f = fopen(test::fixturePath(c.fixture).c_str(), "r");
        ASSERT_NE(nullptr, f);
        fseek(f, 5000, SEEK_SET);  // the reader starts from byte 0 whatever the position
        void* handle = checkKVFInFP(f);
        ASSERT_NE(nullptr, handle) << c.fixture;
        void* superSlow = extractKVFDataFromFilebyName(handle, "Super_SlowMotion_Data", 21);
        // "SlowMotion_Data" is also the tail of "Super_SlowMotion_Data", so the superslow.mp4 row,
        // which expects null here, shows that a longer name ending in the wanted one is no match.
        // The last argument is the name's length without its NUL: 15 here, 21 above.
        void* slowFast = extractKVFDataFromFilebyName(handle, "SlowMotion_Data", 15);
        ASSERT_EQ(c.superSlow != nullptr, superSlow != nullptr) << c.fixture;
        ASSERT_EQ(c.slowFast != nullptr, slowFast != nullptr) << c.fixture;
        if (superSlow) {
            EXPECT_STREQ(c.superSlow, textOf(superSlow));
        }
        if (slowFast) {
            EXPECT_STREQ(c.slowFast, textOf(slowFast));
        }
        // Names match over their whole length only.
        EXPECT_EQ(nullptr, extractKVFDataFromFilebyName(handle, "SlowMotion_Data", 10));
        // Here the string itself is one character short of the stored name, whereas the call
        // before passes the full string and cuts it to "SlowMotion" by its length, 10.
        EXPECT_EQ(nullptr, extractKVFDataFromFilebyName(handle, "SlowMotion_Dat", 14));
        EXPECT_EQ(nullptr, extractKVFDataFromFilebyName(handle, nullptr, 15));
        // A failed lookup leaves no unit, and destroying null returns -1, so the conditional puts
        // 0 in its place.
        EXPECT_EQ(0, superSlow ? destroyKVFDATA_UNIT(superSlow) : 0);
        EXPECT_EQ(0, slowFast ? destroyKVFDATA_UNIT(slowFast) : 0);
        EXPECT_EQ(0, destroyKVFDATA(handle));
        fclose(f);

        sp<DataSource> source = new FileSource(test::fixturePath(c.fixture).c_str());
        std::string text;
        ASSERT_EQ(c.superSlow != nullptr, KVFReadEntryText(source.get(), "Super_SlowMotion_Data", &text));
        if (c.superSlow) {
            EXPECT_EQ(c.superSlow, text);
        }
        ASSERT_EQ(c.slowFast != nullptr, KVFReadEntryText(source.get(), "SlowMotion_Data", &text));
        if (c.slowFast) {
            EXPECT_EQ(c.slowFast, text);
        }
    }
    sp<DataSource> plain = new FileSource(test::fixturePath("av_baseline.mp4").c_str());
    std::string text;
    EXPECT_FALSE(KVFReadEntryText(plain.get(), "Super_SlowMotion_Data", &text));
    EXPECT_FALSE(KVFReadEntryText(nullptr, "Super_SlowMotion_Data", &text));
}

// Null passes down the whole chain: a null stream gives a null handle, a null handle gives a null
// unit, and both destroy functions answer -1. lookUp() relies on this when it gets no handle.
TEST(KVFTest, NoHandleWithoutEntries) {
    FILE* f = fopen(test::fixturePath("av_baseline.mp4").c_str(), "r");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(nullptr, checkKVFInFP(f));
    fclose(f);
    EXPECT_EQ(nullptr, checkKVFInFP(nullptr));
    EXPECT_EQ(nullptr, extractKVFDataFromFilebyName(nullptr, "SlowMotion_Data", 15));
    EXPECT_EQ(-1, destroyKVFDATA_UNIT(nullptr));
    EXPECT_EQ(-1, destroyKVFDATA(nullptr));
}

// Entries built by hand: cut entries, text without its NUL, boxes that overrun the stream.
std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& body) {
    // The size field counts the 8 header bytes too: a body of 8 bytes is written with size 16.
    std::vector<uint8_t> out(8);
    test::putU32(&out, 0, static_cast<uint32_t>(body.size() + 8));
    memcpy(&out[4], type, 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Big-endian name length, name, data length, data, with no terminator added. entry("A", "one" plus
// a NUL) takes 4 + 1 + 4 + 4 = 13 bytes.
std::vector<uint8_t> entry(const std::string& name, const std::string& data) {
    std::vector<uint8_t> out(4);
    test::putU32(&out, 0, static_cast<uint32_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    std::vector<uint8_t> length(4);
    test::putU32(&length, 0, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Failures come back as text starting with '<', so one EXPECT_EQ can tell a missing handle from a
// missing entry; test data must therefore not start with '<'.
std::string lookUp(const std::vector<uint8_t>& bytes, const char* name) {
    FILE* f = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "r");
    void* handle = checkKVFInFP(f);
    std::string result = handle ? "" : "<no handle>";
    // Also runs with a null handle, which yields no unit; the result then stays "<no handle>".
    if (void* unit = extractKVFDataFromFilebyName(handle, name, static_cast<int>(strlen(name)))) {
        result = textOf(unit);
        destroyKVFDATA_UNIT(unit);
    } else if (handle) {
        result = "<absent>";
    }
    destroyKVFDATA(handle);
    fclose(f);

    // A data source over the same bytes finds the same text.
    sp<DataSource> source = new MemoryDataSource(bytes);
    std::string text;
    const bool found = KVFReadEntryText(source.get(), name, &text);
    // Indexing an empty string at 0 yields NUL, so an entry with empty text still counts as found.
    EXPECT_EQ(result[0] != '<', found) << name << ": " << result;
    if (found) {
        EXPECT_EQ(result, text);
    }
    return result;
}

TEST(KVFTest, ReadsEntriesSafely) {
    const std::vector<uint8_t> ftyp = box("ftyp", {'i', 's', 'o', 'm', 0, 0, 0, 0});
    // The explicit length 4 keeps the NUL in the data; without it the string would stop at "one".
    std::vector<uint8_t> twoEntries = entry("A", std::string("one\0", 4));
    const std::vector<uint8_t> second = entry("SlowMotion_Data", "1:2:3");  // no NUL of its own
    twoEntries.insert(twoEntries.end(), second.begin(), second.end());
    std::vector<uint8_t> cutEntry = entry("A", std::string("one\0", 4));
    // The name length claims 15 bytes, but just 8 follow before the body ends.
    const std::vector<uint8_t> overrun = {0, 0, 0, 15, 'S', 'l', 'o', 'w', 0, 0, 0, 0xff};
    cutEntry.insert(cutEntry.end(), overrun.begin(), overrun.end());

    auto file = [&](std::vector<uint8_t> kvfd, bool overrunBox = false) {
        std::vector<uint8_t> bytes = ftyp;
        std::vector<uint8_t> b = box("kvfd", kvfd);
        // The entries stay intact and just the size field lies, so this tests the box bound apart
        // from the entry bounds: here no handle is expected, while a cut entry costs only itself.
        if (overrunBox) test::putU32(&b, 0, 0x7fffffff);
        bytes.insert(bytes.end(), b.begin(), b.end());
        return bytes;
    };
    EXPECT_EQ("1:2:3", lookUp(file(twoEntries), "SlowMotion_Data"));
    EXPECT_EQ("one", lookUp(file(twoEntries), "A"));
    EXPECT_EQ("<absent>", lookUp(file(twoEntries), "B"));
    EXPECT_EQ("one", lookUp(file(cutEntry), "A"));  // entries before a cut one are kept
    EXPECT_EQ("<absent>", lookUp(file(cutEntry), "SlowMotion_Data"));
    EXPECT_EQ("<no handle>", lookUp(file(twoEntries, true), "A"));
    EXPECT_EQ("<no handle>", lookUp(file({}), "A"));
    EXPECT_EQ("<no handle>", lookUp(ftyp, "A"));
    // Three bytes are too few even for one box header.
    EXPECT_EQ("<no handle>", lookUp({0, 0, 0}, "A"));
}

}  // namespace
}  // namespace android
