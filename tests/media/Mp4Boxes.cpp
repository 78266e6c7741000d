/*
 * Turns a recording's bytes into a tree of boxes and back. Parsing recurses into the known
 * container types and keeps other bodies as raw payload. Sizes are not stored in the tree: writing
 * derives them from the contents, so a changed payload or child list resizes its ancestors too.
 * Offsets held inside payloads are not adjusted when boxes move.
 */
#include "media/Mp4Boxes.h"

#include <set>

namespace android {
namespace test {
namespace {

// A type not listed here stays a leaf, so find() cannot descend into it even if its payload holds
// boxes.
const std::set<std::string> kContainers = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                           "dinf", "mvex", "moof", "traf"};

uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

std::vector<Mp4Box> parseRange(const std::vector<uint8_t>& b, size_t from, size_t to) {
    std::vector<Mp4Box> out;
    while (from + 8 <= to) {
        uint64_t size = u32At(b, from);
        size_t header = 8;
        // Size 1 means that a 64-bit size follows the type, making the header 16 bytes long.
        if (size == 1) {
            size = (uint64_t(u32At(b, from + 8)) << 32) | u32At(b, from + 12);
            header = 16;
        } else if (size == 0) {
            // Size 0 means the box runs to the end of the enclosing range; it is written back with
            // an explicit size.
            size = to - from;
        }
        // A size below its header or past the range ends this level, keeping the boxes already
        // read. It also guarantees progress: a size of 4 would otherwise step into the box's own
        // header.
        if (size < header || from + size > to) break;
        Mp4Box box;
        box.type.assign(reinterpret_cast<const char*>(&b[from + 4]), 4);
        if (kContainers.count(box.type)) {
            box.container = true;
            box.children = parseRange(b, from + header, from + size);
        } else {
            box.payload.assign(b.begin() + from + header, b.begin() + from + size);
        }
        out.push_back(std::move(box));
        from += size;
    }
    return out;
}

}  // namespace

Mp4Box Mp4Box::leaf(const std::string& type, std::vector<uint8_t> payload) {
    Mp4Box b;
    b.type = type;
    b.payload = std::move(payload);
    return b;
}

Mp4Box Mp4Box::parent(const std::string& type, std::vector<Mp4Box> children) {
    Mp4Box b;
    b.type = type;
    b.container = true;
    b.children = std::move(children);
    return b;
}

Mp4Box* Mp4Box::find(const std::vector<std::string>& path, int n) {
    if (path.empty()) return this;
    std::vector<std::string> rest(path.begin() + 1, path.end());
    for (Mp4Box& child : children) {
        if (child.type != path[0]) continue;
        if (rest.empty()) {
            if (n-- == 0) return &child;
            continue;
        }
        // Each matching child counts once, by its first match further down: {"trak", "mdia"} with
        // n = 1 gives the mdia of the second trak that has one.
        if (Mp4Box* found = child.find(rest, 0)) {
            if (n-- == 0) return found;
        }
    }
    return nullptr;
}

void Mp4Box::remove(const std::string& t) {
    std::vector<Mp4Box> kept;
    for (Mp4Box& child : children) {
        if (child.type != t) kept.push_back(std::move(child));
    }
    // Replacing the vector invalidates pointers to direct children that find() returned earlier.
    children = std::move(kept);
}

std::vector<uint8_t> Mp4Box::bytes() const {
    std::vector<uint8_t> body;
    if (container) {
        for (const Mp4Box& child : children) {
            const std::vector<uint8_t> c = child.bytes();
            body.insert(body.end(), c.begin(), c.end());
        }
    } else {
        body = payload;
    }
    std::vector<uint8_t> out;
    const uint64_t size = body.size() + 8;
    if (size > UINT32_MAX) {
        appendU32(&out, 1);
        out.insert(out.end(), type.begin(), type.end());
        // The long header adds 8 bytes: a body of 2^32 - 8 gives size 2^32, written as 2^32 + 8.
        appendU64(&out, size + 8);
    } else {
        appendU32(&out, static_cast<uint32_t>(size));
        out.insert(out.end(), type.begin(), type.end());
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<Mp4Box> parseMp4(const std::vector<uint8_t>& file) { return parseRange(file, 0, file.size()); }

std::vector<uint8_t> writeMp4(const std::vector<Mp4Box>& boxes) {
    std::vector<uint8_t> out;
    for (const Mp4Box& b : boxes) {
        const std::vector<uint8_t> bytes = b.bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

void appendU32(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

void appendU64(std::vector<uint8_t>* out, uint64_t v) {
    appendU32(out, static_cast<uint32_t>(v >> 32));
    appendU32(out, static_cast<uint32_t>(v));
}

std::vector<uint8_t> fullBox(uint8_t version, uint32_t flags, const std::vector<uint32_t>& fields) {
    std::vector<uint8_t> out;
    // Version takes the top byte and flags the low 24 bits: version 1, flags 2 gives 0x01000002.
    appendU32(&out, (uint32_t(version) << 24) | (flags & 0xffffff));
    for (uint32_t f : fields) appendU32(&out, f);
    return out;
}

}  // namespace test
}  // namespace android
