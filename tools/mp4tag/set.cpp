// mp4tag set: rewrites a file with vendor udta values and region entries.
//
// Top-level boxes are copied as they are, but moov (rebuilt with the new udta values), and any old
// 'kvfd' box (dropped; its entries move into the new one appended at the end). Chunk offsets in
// stco/co64 follow the media data to where it lands, so growing a moov that precedes mdat is safe.
#include "mp4tag/mp4tag.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include <media/ByteReader.h>
#include <vendor/KVF.h>

namespace android {

namespace {

// Rewrites an MP4 file in memory: the input is split into top-level boxes, moov becomes a tree of
// Node that is edited, and the result is written out with a fresh region box last. runSet drives
// the steps and their order matters: edits that change the size of moov come first, then a
// serialize that measures it, then the placement of the boxes, the chunk offsets and a second
// serialize. The tree stores no box sizes; serialize works them out from the children. A Node
// holds either raw payload bytes or children, as mContainer says. printRegions stands apart and
// only reads.
struct Node {
    uint32_t mType = 0;
    std::vector<uint8_t> mPayload;  // leaves
    std::vector<std::unique_ptr<Node>> mChildren;
    bool mContainer = false;
};

// Types not listed stay opaque payloads that are written back byte for byte. A type may be added
// only if its payload is nothing but child boxes; version or count fields ahead of them would be
// misread as a box header.
bool isContainer(uint32_t type) {
    switch (type) {
        case 'moov': case 'trak': case 'mdia': case 'minf': case 'stbl': case 'edts': case 'dinf':
        case 'udta': case 'mvex':
            return true;
        default:
            return false;
    }
}

bool parseNode(uint32_t type, ByteReader body, Node* node, int depth) {
    node->mType = type;
    // The depth limit bounds the recursion. moov comes in at depth 0, so a container type met at
    // depth 8 is kept as a raw payload and still copied whole.
    node->mContainer = isContainer(type) && depth < 8;
    if (!node->mContainer) {
        node->mPayload.assign(body.current(), body.current() + body.remaining());
        return true;
    }
    uint32_t childType;
    ByteReader child;
    bool malformed = false;
    while (body.nextBox(&childType, &child, &malformed)) {
        auto n = std::make_unique<Node>();
        if (!parseNode(childType, child, n.get(), depth + 1)) return false;
        node->mChildren.push_back(std::move(n));
    }
    // The loop ends at the last box as well as at a bad one; the flag tells the two apart. On
    // false the tree is only partly filled.
    return !malformed;
}

void putU32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void putU64(std::vector<uint8_t>* out, uint64_t v) {
    putU32(out, static_cast<uint32_t>(v >> 32));
    putU32(out, static_cast<uint32_t>(v));
}

// The size field counts the header too: a body of 4 bytes gives 12. When the size does not fit 32
// bits, the field holds 1 and the real size follows the type as 64 bits. That makes the header 8
// bytes longer, hence size + 8.
void putBox(std::vector<uint8_t>* out, uint32_t type, const std::vector<uint8_t>& body) {
    const uint64_t size = body.size() + 8;
    if (size <= UINT32_MAX) {
        putU32(out, static_cast<uint32_t>(size));
        putU32(out, type);
    } else {
        putU32(out, 1);
        putU32(out, type);
        putU64(out, size + 8);
    }
    out->insert(out->end(), body.begin(), body.end());
}

void serialize(const Node& node, std::vector<uint8_t>* out) {
    if (!node.mContainer) {
        putBox(out, node.mType, node.mPayload);
        return;
    }
    // Children go to a scratch body first, because the parent's size stands ahead of them and is
    // known only once they are written.
    std::vector<uint8_t> body;
    for (const auto& child : node.mChildren) serialize(*child, &body);
    putBox(out, node.mType, body);
}

// Moves every chunk offset through map; false when one cannot be moved.
template <typename Map>
bool patchChunkOffsets(Node* node, const Map& map) {
    // The payload is 4 bytes of version and flags, a 32-bit count, then big-endian offsets of 4
    // bytes (stco) or 8 (co64). They are rewritten in place, so the sizes measured before stay
    // true.
    if (node->mType == 'stco' || node->mType == 'co64') {
        std::vector<uint8_t>& p = node->mPayload;
        const bool wide = node->mType == 'co64';
        if (p.size() < 8) return false;
        const uint32_t count = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
        const size_t width = wide ? 8 : 4;
        // Dividing the room left, rather than multiplying the count, cannot overflow. A payload of
        // 20 bytes has room for (20 - 8) / 4 = 3 stco entries, so a count of 4 is refused.
        if ((p.size() - 8) / width < count) return false;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* e = p.data() + 8 + i * width;
            uint64_t v = 0;
            for (size_t k = 0; k < width; ++k) v = (v << 8) | e[k];
            uint64_t moved;
            // An stco table is not widened to co64: that would change the size of moov, from which
            // the new offsets were computed.
            if (!map(v, &moved) || (!wide && moved > UINT32_MAX)) return false;
            for (size_t k = 0; k < width; ++k) e[k] = static_cast<uint8_t>(moved >> (8 * (width - 1 - k)));
        }
        return true;
    }
    for (auto& child : node->mChildren) {
        if (!patchChunkOffsets(child.get(), map)) return false;
    }
    return true;
}

Node* findOrAddChild(Node* parent, uint32_t type) {
    for (auto& child : parent->mChildren) {
        if (child->mType == type) return child.get();
    }
    auto n = std::make_unique<Node>();
    n->mType = type;
    n->mContainer = true;
    parent->mChildren.push_back(std::move(n));
    return parent->mChildren.back().get();
}

// Big-endian. Nothing is checked here: the caller makes sure that all 4 bytes lie within p.
uint32_t getU32(const std::vector<uint8_t>& p, size_t at) {
    return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

void setU32(std::vector<uint8_t>* p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*p)[at + i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

Node* findChild(Node* parent, uint32_t type) {
    for (auto& child : parent->mChildren) {
        if (child->mType == type) return child.get();
    }
    return nullptr;
}

// Sets the first edit that plays media (media time not -1) of every track with the handler to
// lengthMs; false when the file has no such edit or its boxes are short.
bool setEditLength(Node* moov, uint32_t handler, uint32_t lengthMs) {
    Node* mvhd = findChild(moov, 'mvhd');
    if (mvhd == nullptr || mvhd->mPayload.size() < 32) return false;
    const std::vector<uint8_t>& h = mvhd->mPayload;
    // Version 1 has 64-bit creation and modification times, so the timescale follows 4 + 8 + 8 =
    // 20 bytes; in version 0 it follows 4 + 4 + 4 = 12. Edit lengths count in this movie
    // timescale, not in the track's own: 2500 ms at 600 units a second is 2500 * 600 / 1000 =
    // 1500.
    const uint32_t timescale = getU32(h, h[0] == 1 ? 20 : 12);
    const uint64_t length = static_cast<uint64_t>(lengthMs) * timescale / 1000;
    bool set = false;
    for (auto& trak : moov->mChildren) {
        if (trak->mType != 'trak') continue;
        Node* mdia = findChild(trak.get(), 'mdia');
        Node* hdlr = mdia != nullptr ? findChild(mdia, 'hdlr') : nullptr;
        Node* edts = findChild(trak.get(), 'edts');
        Node* elst = edts != nullptr ? findChild(edts, 'elst') : nullptr;
        if (hdlr == nullptr || hdlr->mPayload.size() < 12 || getU32(hdlr->mPayload, 8) != handler || elst == nullptr) {
            continue;
        }
        std::vector<uint8_t>& e = elst->mPayload;
        if (e.size() < 8) return false;
        const bool wide = e[0] == 1;
        // An entry holds length, media time and rate: 8 + 8 + 4 bytes in version 1, 4 + 4 + 4 in
        // version 0. The loop stops at the count or at the last whole entry, whichever comes
        // first.
        const size_t entrySize = wide ? 20 : 12;
        const uint32_t count = getU32(e, 4);
        for (uint32_t i = 0; i < count && 8 + (i + 1) * entrySize <= e.size(); ++i) {
            const size_t at = 8 + i * entrySize;
            // In version 1 this is the upper half of the 64-bit media time, enough to recognise
            // -1.
            const uint32_t mediaHigh = getU32(e, at + (wide ? 8 : 4));
            if (mediaHigh == 0xFFFFFFFF) continue;  // an empty edit
            if (wide) {
                setU32(&e, at, static_cast<uint32_t>(length >> 32));
                setU32(&e, at + 4, static_cast<uint32_t>(length));
            } else {
                if (length > UINT32_MAX) return false;
                setU32(&e, at, static_cast<uint32_t>(length));
            }
            set = true;
            break;
        }
    }
    return set;
}

// mOffset and mSize cover the whole box with its header of mHeader bytes. runSet keeps pointers to
// these, so its list must not grow once they are taken.
struct TopBox {
    uint64_t mOffset, mSize;
    uint32_t mType;
    size_t mHeader;
};

}  // namespace

// Returns 0, or 1 after a line on standard error. outPath is opened only when all checks on the
// input have passed, so a refused input leaves a file already there untouched.
int runSet(const char* inPath, const char* outPath, const TagRequest& request) {
    std::ifstream in(inPath, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", inPath);
        return 1;
    }
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<TopBox> boxes;
    ByteReader top(file.data(), file.size());
    uint32_t type;
    ByteReader body;
    bool malformed = false;
    while (top.nextBox(&type, &body, &malformed)) {
        const uint64_t bodyOffset = static_cast<uint64_t>(body.current() - file.data());
        const uint64_t end = bodyOffset + body.remaining();
        // The reader gives only the body, so the start is taken from the end of the box before;
        // what lies between start and body is the header.
        const uint64_t start = boxes.empty() ? 0 : boxes.back().mOffset + boxes.back().mSize;
        boxes.push_back({start, end - start, type, static_cast<size_t>(bodyOffset - start)});
    }
    if (malformed || boxes.empty()) {
        fprintf(stderr, "%s: not a well-formed MP4 file\n", inPath);
        return 1;
    }

    // Entries already there, then the requested ones (replacing entries of the same name).
    std::vector<std::pair<std::string, std::string>> entries;
    if (FILE* f = fopen(inPath, "rb")) {
        if (void* handle = checkKVFInFP(f)) {
            for (const TopBox& b : boxes) {
                if (b.mType != 'kvfd') continue;
                ByteReader r(file.data() + b.mOffset + b.mHeader, b.mSize - b.mHeader);
                uint32_t nameLength, dataLength;
                ByteReader name, data;
                // An entry is name length, name, data length, data. The text is cut at its first
                // NUL, so the one added on writing does not pile up over repeated runs.
                while (r.u32(&nameLength) && r.sub(nameLength, &name) && r.u32(&dataLength) &&
                       r.sub(dataLength, &data)) {
                    const char* text = reinterpret_cast<const char*>(data.current());
                    entries.emplace_back(std::string(reinterpret_cast<const char*>(name.current()), nameLength),
                                         std::string(text, strnlen(text, dataLength)));
                }
            }
            destroyKVFDATA(handle);
        }
        fclose(f);
    }
    for (const auto& [name, text] : request.mRegions) {
        // Requested entries added earlier are removed too, so the last of several with one name
        // wins.
        for (auto it = entries.begin(); it != entries.end();) {
            it = it->first == name ? entries.erase(it) : it + 1;
        }
        entries.emplace_back(name, text);
    }

    // The new moov.
    std::vector<uint8_t> moovBytes;
    const TopBox* moovBox = nullptr;
    Node moov;
    for (const TopBox& b : boxes) {
        if (b.mType != 'moov') continue;
        if (moovBox != nullptr) {
            fprintf(stderr, "%s: more than one moov\n", inPath);
            return 1;
        }
        moovBox = &b;
        if (!parseNode('moov', ByteReader(file.data() + b.mOffset + b.mHeader, b.mSize - b.mHeader), &moov, 0)) {
            fprintf(stderr, "%s: malformed moov\n", inPath);
            return 1;
        }
    }
    if (moovBox == nullptr) {
        fprintf(stderr, "%s: no moov\n", inPath);
        return 1;
    }
    if (!request.mUdta.empty()) {
        Node* udta = findOrAddChild(&moov, 'udta');
        for (const auto& [key, value] : request.mUdta) {
            auto& children = udta->mChildren;
            // Old boxes of this type go first, so a key occurs once and the last value given for
            // it stays.
            for (auto it = children.begin(); it != children.end();) {
                it = (*it)->mType == key ? children.erase(it) : it + 1;
            }
            auto n = std::make_unique<Node>();
            n->mType = key;
            putU32(&n->mPayload, static_cast<uint32_t>(value));
            children.push_back(std::move(n));
        }
    }
    for (const auto& [handler, lengthMs] : request.mEditLengths) {
        if (!setEditLength(&moov, handler, lengthMs)) {
            fprintf(stderr, "%s: no edit to give a new length\n", inPath);
            return 1;
        }
    }
    // Only the length of these bytes is used, to place the boxes behind moov; the chunk offsets in
    // them are still the old ones.
    serialize(moov, &moovBytes);

    // Where each kept top-level box lands; chunk offsets follow the box they point into.
    std::vector<std::pair<const TopBox*, uint64_t>> placed;
    uint64_t position = 0;
    for (const TopBox& b : boxes) {
        if (b.mType == 'kvfd') continue;
        placed.emplace_back(&b, position);
        position += &b == moovBox ? moovBytes.size() : b.mSize;
    }
    // An offset inside moov or a dropped kvfd box has nowhere to go and fails. Example: ftyp has
    // 24 bytes, moov 1000, so mdat starts at 1024. One new value in an existing udta adds 12
    // bytes, mdat lands at 1036, and chunk offset 1032 becomes 1032 - 1024 + 1036 = 1044.
    auto move = [&](uint64_t offset, uint64_t* moved) {
        for (const auto& [b, at] : placed) {
            if (b != moovBox && offset >= b->mOffset && offset < b->mOffset + b->mSize) {
                *moved = offset - b->mOffset + at;
                return true;
            }
        }
        return false;
    };
    if (!patchChunkOffsets(&moov, move)) {
        fprintf(stderr, "%s: a chunk offset points outside the media data\n", inPath);
        return 1;
    }
    moovBytes.clear();
    serialize(moov, &moovBytes);  // same size: only offsets changed

    std::vector<uint8_t> out;
    for (const auto& [b, at] : placed) {
        if (b == moovBox) {
            out.insert(out.end(), moovBytes.begin(), moovBytes.end());
        } else {
            out.insert(out.end(), file.begin() + b->mOffset, file.begin() + b->mOffset + b->mSize);
        }
    }
    if (!entries.empty()) {
        std::vector<uint8_t> kvfd;
        for (const auto& [name, text] : entries) {
            putU32(&kvfd, static_cast<uint32_t>(name.size()));
            kvfd.insert(kvfd.end(), name.begin(), name.end());
            // The data length counts the NUL: SlowMotion_Data with a text of 7 characters takes 4
            // + 15 + 4 + 8 = 31 bytes.
            putU32(&kvfd, static_cast<uint32_t>(text.size() + 1));
            kvfd.insert(kvfd.end(), text.begin(), text.end());
            kvfd.push_back('\0');
        }
        putBox(&out, 'kvfd', kvfd);
    }
    std::ofstream o(outPath, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!o) {
        fprintf(stderr, "cannot write %s\n", outPath);
        return 1;
    }
    return 0;
}

void printRegions(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return;
    void* handle = checkKVFInFP(f);
    if (handle != nullptr) {
        for (const char* name : {"Super_SlowMotion_Data", "SlowMotion_Data"}) {
            void* unit = extractKVFDataFromFilebyName(handle, name, static_cast<int>(strlen(name)));
            if (unit == nullptr) continue;
            printf("region %s: \"", name);
            // Reads up to the NUL that runSet stores with the text. Line breaks are shown as \n to
            // keep an entry on one output line.
            for (const char* c = static_cast<KVFDATA_UNIT*>(unit)->mData; *c; ++c) {
                if (*c == '\n') printf("\\n");
                else putchar(*c);
            }
            printf("\"\n");
            destroyKVFDATA_UNIT(unit);
        }
        destroyKVFDATA(handle);
    }
    fclose(f);
}

}  // namespace android
