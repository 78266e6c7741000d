/*
 * Turns fixtures into input for the codec tests and turns decoded pictures into MD5 strings to
 * compare with the reference hashes. loadTrack demuxes one track with libavformat, passes video
 * through a bitstream filter when Annex B is wanted, and fills a Track with samples,
 * codec-specific data and the format for configure. The hash functions form a chain: a locked
 * graphic buffer is hashed as a stride and slice-height buffer, which is hashed as three separate
 * planes. TestSurface puts a display behind a Surface, and its counters show whether the codec
 * gave its buffers back.
 */
#include "codec/CodecTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include <foundation/ABuffer.h>

namespace android {
namespace codectest {

// Splits Annex B bytes at their start codes into NAL units without start codes.
static std::vector<std::vector<uint8_t>> splitAnnexB(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> units;
    size_t i = 0, start = SIZE_MAX;
    // The bound is written as an addition, so sizes below 3 end the loop at once instead of
    // wrapping around.
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (start != SIZE_MAX) {
                // A four-byte start code is matched from its second zero, which leaves its first
                // zero at the end of the unit before; that zero is cut here. For 00 00 00 01 67 42
                // 00 00 00 01 68, the second match is at 7, end moves back to 6, and the unit is
                // 67 42.
                size_t end = i;
                while (end > start && data[end - 1] == 0) --end;
                units.emplace_back(data + start, data + end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // No start code follows the last unit, so it runs to the end of the data.
    if (start != SIZE_MAX && start < size) units.emplace_back(data + start, data + size);
    return units;
}

bool loadTrack(const std::string& fixture, bool video, StreamForm form, Track* track) {
    const std::string path = fixturePath(fixture);
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return false;
    }
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        ADD_FAILURE() << "no track in " << path;
        avformat_close_input(&fmt);
        return false;
    }
    AVStream* stream = fmt->streams[index];
    const AVCodecParameters* par = stream->codecpar;

    AVBSFContext* bsf = nullptr;
    if (video && form == StreamForm::kAnnexB) {
        av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &bsf);
        // The filter reads its input parameters and time base in av_bsf_init, which also fills
        // par_out; the csd code further down relies on that.
        avcodec_parameters_copy(bsf->par_in, par);
        bsf->time_base_in = stream->time_base;
        av_bsf_init(bsf);
    }

    track->samples.clear();
    track->csd.clear();
    track->format = new AMessage;
    track->format->setString("mime", video ? "video/avc" : "audio/mp4a-latm");
    size_t maxSize = 0;
    AVPacket* pkt = av_packet_alloc();
    // Copies the payload, so the caller can unreference the packet straight afterwards. Times go
    // from the stream's time base to microseconds: with a base of 1/15360, a pts of 512 becomes
    // 33333.
    auto addPacket = [&](const AVPacket* p) {
        Sample s;
        s.data.assign(p->data, p->data + p->size);
        s.timeUs = av_rescale_q(p->pts, stream->time_base, AVRational{1, 1000000});
        s.sync = (p->flags & AV_PKT_FLAG_KEY) != 0;
        maxSize = std::max(maxSize, s.data.size());
        track->samples.push_back(std::move(s));
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index != index) {
            av_packet_unref(pkt);
            continue;
        }
        if (bsf == nullptr) {
            addPacket(pkt);
            av_packet_unref(pkt);
            continue;
        }
        // Sending moves the packet's reference into the filter and leaves pkt blank, so the same
        // packet can receive the output.
        av_bsf_send_packet(bsf, pkt);
        while (av_bsf_receive_packet(bsf, pkt) == 0) {
            addPacket(pkt);
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);

    if (video) {
        track->format->setInt32("width", par->width);
        track->format->setInt32("height", par->height);
        if (bsf != nullptr) {
            // After the filter, the extradata holds the parameter sets behind start codes. Each
            // becomes its own csd entry, with a uniform four-byte start code.
            for (auto& unit : splitAnnexB(bsf->par_out->extradata, bsf->par_out->extradata_size)) {
                std::vector<uint8_t> csd = {0, 0, 0, 1};
                csd.insert(csd.end(), unit.begin(), unit.end());
                track->csd.push_back(csd);
            }
        } else {
            track->csd.emplace_back(par->extradata, par->extradata + par->extradata_size);
        }
    } else {
        track->format->setInt32("sample-rate", par->sample_rate);
        track->format->setInt32("channel-count", par->ch_layout.nb_channels);
        track->csd.emplace_back(par->extradata, par->extradata + par->extradata_size);
    }
    for (size_t i = 0; i < track->csd.size(); ++i) {
        // The format gets copies, so a test that edits a "csd-*" buffer leaves track->csd as it
        // was.
        track->format->setBuffer(("csd-" + std::to_string(i)).c_str(),
                                 ABuffer::CreateAsCopy(track->csd[i].data(), track->csd[i].size()));
    }
    track->format->setInt32("max-input-size", static_cast<int32_t>(maxSize));
    if (bsf != nullptr) av_bsf_free(&bsf);
    avformat_close_input(&fmt);
    EXPECT_FALSE(track->samples.empty()) << path;
    return !track->samples.empty();
}

std::string md5OfI420(const uint8_t* y, const uint8_t* u, const uint8_t* v, size_t yStride, size_t chromaStride,
                      size_t width, size_t height) {
    std::vector<uint8_t> packed;
    packed.reserve(width * height * 3 / 2);
    for (size_t r = 0; r < height; ++r) packed.insert(packed.end(), y + r * yStride, y + r * yStride + width);
    // Chroma sizes round up for odd pictures: 5 x 3 has chroma planes of 3 x 2, 27 bytes in all, a
    // little more than the 22 reserved above.
    const size_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (const uint8_t* plane : {u, v}) {
        for (size_t r = 0; r < ch; ++r) {
            packed.insert(packed.end(), plane + r * chromaStride, plane + r * chromaStride + cw);
        }
    }
    return md5Hex(packed.data(), packed.size());
}

std::string md5OfI420Buffer(const uint8_t* base, size_t stride, size_t sliceHeight, size_t width, size_t height) {
    // The planes follow each other at their padded size. With a stride of 320 and a slice height
    // of 240, U begins at 76800 and V at 96000.
    const uint8_t* u = base + stride * sliceHeight;
    const uint8_t* v = u + (stride / 2) * (sliceHeight / 2);
    return md5OfI420(base, u, v, stride, stride / 2, width, height);
}

std::string md5OfGraphicBuffer(const sp<GraphicBuffer>& buffer, size_t width, size_t height) {
    EXPECT_EQ(buffer->getPixelFormat(), HAL_PIXEL_FORMAT_I420);
    void* base = nullptr;
    if (buffer->lock(GRALLOC_USAGE_SW_READ_OFTEN, &base) != OK) return "";
    const std::string md5 = md5OfI420Buffer(static_cast<const uint8_t*>(base), buffer->getStride(),
                                            buffer->getVerticalStride(), width, height);
    // The pointer from lock holds until here, so the hash is taken first.
    buffer->unlock();
    return md5;
}

// --- TestSurface.

TestSurface::TestSurface(bool keepPixels) {
    DisplayConsumer::Options options;
    options.keepFrames = true;
    options.keepPixels = keepPixels;
    sp<IGraphicBufferProducer> producer;
    display = DisplayConsumer::create(options, &producer);
    surface = new Surface(producer, true);
}

TestSurface::~TestSurface() { display->stop(); }

uint64_t TestSurface::outstandingCount() const {
    const BufferQueueCounters c = display->consumer()->counters();
    // A buffer leaves the count by being queued or by being cancelled: 20 dequeued, 15 queued and
    // 5 cancelled give 0.
    return c.dequeued - c.queued - c.cancelled;
}

}  // namespace codectest
}  // namespace android
