/*
 * Locates test media, opens its tracks through the extractor, and supplies MD5 hashes both from
 * reference listings and from bytes in memory. Names go through fixturePath first, so a media file
 * and its listing are looked up the same way. The listing parser and the I420 packer both end in
 * lowercase hex strings or rows that carry them, which makes plain string comparison possible.
 */
#include "support/Fixtures.h"

#include <strings.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <media/FileSource.h>
#include <media/MediaExtractor.h>

namespace android {
namespace test {

// An absolute path is returned unchanged. Otherwise the shared directory wins over the generated
// one, and when neither copy is readable the shared path comes back, so the caller's open is what
// fails.
std::string fixturePath(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    const std::string shared = std::string(RAVLO_FIXTURE_DIR) + "/" + name;
    if (access(shared.c_str(), R_OK) == 0) return shared;
    const std::string generated = std::string(RAVLO_GENERATED_FIXTURE_DIR) + "/" + name;
    return access(generated.c_str(), R_OK) == 0 ? generated : shared;
}

// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first track of the wanted kind wins. On every nullptr return *meta is left untouched; on a
// match it is written, so meta must not be null.
sp<IMediaSource> openTrack(const std::string& fixture, bool audio, sp<MetaData>* meta) {
    sp<DataSource> data = new FileSource(fixturePath(fixture).c_str());
    if (data->initCheck() != OK) return nullptr;
    sp<IMediaExtractor> extractor = MediaExtractor::Create(data);
    if (extractor == nullptr) return nullptr;
    for (size_t i = 0; i < extractor->countTracks(); ++i) {
        sp<MetaData> m = extractor->getTrackMetaData(i);
        const char* mime = nullptr;
        if (m != nullptr && m->findCString(kKeyMIMEType, &mime) &&
            strncasecmp(mime, audio ? "audio/" : "video/", 6) == 0) {
            *meta = m;
            return extractor->getTrack(i);
        }
    }
    return nullptr;
}

std::vector<std::string> FrameMd5::hashes(int stream) const {
    std::vector<std::string> out;
    for (const Frame& f : frames) {
        if (f.stream == stream) out.push_back(f.hash);
    }
    return out;
}

namespace {

// The text after "N: " of a header line "#key N: text".
std::string headerValue(const std::string& line) { return line.substr(line.find(": ") + 2); }

}  // namespace

FrameMd5 readFrameMd5(const std::string& name) {
    std::string path = fixturePath(name);
    const std::string mp4 = ".mp4";
    // The path is resolved before the suffix is swapped, so the listing is sought in the directory
    // where the .mp4 was found: dir/a.mp4 becomes dir/a.framemd5.
    if (path.size() > mp4.size() && path.compare(path.size() - mp4.size(), mp4.size(), mp4) == 0) {
        path.replace(path.size() - mp4.size(), mp4.size(), ".framemd5");
    }
    std::ifstream in(path);
    // This records a test failure but does not stop; an unreadable listing then yields a result
    // with no frames.
    EXPECT_TRUE(in.good()) << path;
    FrameMd5 out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("#media_type ", 0) == 0) {
            out.mediaTypes.push_back(headerValue(line));
        } else if (line.rfind("#tb ", 0) == 0) {
            const std::string tb = headerValue(line);
            // For "#tb 0: 1/12800" the value is "1/12800"; stoll stops at the slash and gives 1,
            // and the second call reads 12800.
            out.timeBases.emplace_back(std::stoll(tb), std::stoll(tb.substr(tb.find('/') + 1)));
        } else if (line.rfind("#sample_rate ", 0) == 0) {
            out.sampleRate = static_cast<uint32_t>(std::stoul(headerValue(line)));
        }
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string field;
        std::vector<std::string> parts;
        while (std::getline(fields, field, ',')) {
            const size_t b = field.find_first_not_of(' ');
            parts.push_back(b == std::string::npos ? "" : field.substr(b));
        }
        // Only rows with exactly six fields count as frames.
        if (parts.size() != 6) continue;
        FrameMd5::Frame f;
        f.stream = std::stoi(parts[0]);
        f.dts = std::stoll(parts[1]);
        f.pts = std::stoll(parts[2]);
        f.duration = std::stoll(parts[3]);
        f.size = std::stoul(parts[4]);
        f.hash = parts[5];
        out.frames.push_back(f);
    }
    return out;
}

std::vector<std::string> referenceHashes(const std::string& name, int stream) {
    return readFrameMd5(name).hashes(stream);
}

std::string md5Hex(const uint8_t* data, size_t size) {
    uint8_t digest[16];
    av_md5_sum(digest, data, size);
    // Sixteen bytes make 32 digits plus the terminator; each snprintf's null is overwritten by the
    // next pair.
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

std::string md5Hex(const std::vector<uint8_t>& bytes) { return md5Hex(bytes.data(), bytes.size()); }

std::string md5OfI420(const uint8_t* base, size_t stride, size_t sliceHeight, size_t width, size_t height) {
    std::vector<uint8_t> packed;
    packed.reserve(width * height * 3 / 2);
    for (size_t r = 0; r < height; ++r) packed.insert(packed.end(), base + r * stride, base + r * stride + width);
    // Chroma rounds up for odd sizes: a 5x3 picture has 3x2 chroma planes.
    const size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int plane = 0; plane < 2; ++plane) {
        // Planes are placed by the padded layout, not the visible size: with stride 64 and
        // sliceHeight 48 they start at 3072 and 3840.
        const uint8_t* p = base + stride * sliceHeight + plane * (stride / 2) * (sliceHeight / 2);
        for (size_t r = 0; r < ch; ++r) packed.insert(packed.end(), p + r * (stride / 2), p + r * (stride / 2) + cw);
    }
    return md5Hex(packed.data(), packed.size());
}

}  // namespace test
}  // namespace android
