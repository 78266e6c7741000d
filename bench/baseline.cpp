// ravlo-decode-baseline: the physical limit the player is measured against. Decodes the same recording
// with libavcodec directly, with the thread count of the player's codec (one), and nothing else: no
// clock, no surface, no copies.
//
//   ravlo-decode-baseline decode FILE [--video-only]
//       every video and audio access unit, as fast as it goes (first_frame_ms: from opening the file to
//       the first picture, demuxing included)
//   ravlo-decode-baseline seek FILE FRAME...
//       for each frame index (presentation order): flush, then decode from its sync sample until that
//       frame comes out; the packets are read into memory first, so only decoding is timed
//   ravlo-decode-baseline backward FILE
//       video only: every picture forward, then GOP by GOP from the last, as backward play decodes them
//
// Prints one JSON object on standard output. Frame numbers painted by bench/make-recording are read
// back from the pictures and checked ("numbered": how many matched their index).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/FrameNumber.h"

namespace {

[[noreturn]] void fail(const std::string& what, int err = 0) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = "";
    if (err != 0) {
        av_strerror(err, buf, sizeof(buf));
    }
    fprintf(stderr, "ravlo-decode-baseline: %s%s%s\n", what.c_str(), err != 0 ? ": " : "", buf);
    exit(1);
}

double clockSecs(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double processCpuSecs() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double peakRssMb() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss / 1024.0;
}

long minorFaults() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_minflt;
}

struct Decoder {
    AVCodecContext* ctx = nullptr;
    int stream = -1;
    int64_t frames = 0;
    int64_t numbered = 0;  // video frames whose painted number matched their presentation index
};

Decoder openDecoder(AVFormatContext* fmt, AVMediaType type) {
    Decoder d;
    const AVCodec* codec = nullptr;
    d.stream = av_find_best_stream(fmt, type, -1, -1, &codec, 0);
    if (d.stream < 0) {
        return d;
    }
    d.ctx = avcodec_alloc_context3(codec);
    if (d.ctx == nullptr) fail("no codec context");
    int err = avcodec_parameters_to_context(d.ctx, fmt->streams[d.stream]->codecpar);
    if (err < 0) fail("codec parameters", err);
    d.ctx->thread_count = 1;  // as the player's codec
    err = avcodec_open2(d.ctx, codec, nullptr);
    if (err < 0) fail("cannot open the decoder", err);
    return d;
}

// Sends one packet (null drains) and takes every frame that comes out; onFrame(frame) for each.
template <typename F>
void decode(Decoder& d, const AVPacket* packet, AVFrame* frame, F onFrame) {
    int err = avcodec_send_packet(d.ctx, packet);
    if (err < 0 && err != AVERROR_EOF) fail("decoding", err);
    while ((err = avcodec_receive_frame(d.ctx, frame)) >= 0) {
        ++d.frames;
        onFrame(frame);
        av_frame_unref(frame);
    }
    if (err != AVERROR(EAGAIN) && err != AVERROR_EOF) fail("decoding", err);
}

int readFrameNumber(const AVFrame* f) {
    return bench::readFrameNumber(f->data[0], f->linesize[0], f->width, f->height);
}

AVFormatContext* openFile(const char* path) {
    AVFormatContext* fmt = nullptr;
    int err = avformat_open_input(&fmt, path, nullptr, nullptr);
    if (err < 0) fail(std::string("cannot open ") + path, err);
    // No avformat_find_stream_info: it would decode pictures of its own. The MP4 sample entries are
    // enough to open the decoders.
    return fmt;
}

int runDecode(const char* path, bool videoOnly) {
    const double wall0 = clockSecs(CLOCK_MONOTONIC);
    AVFormatContext* fmt = openFile(path);
    Decoder video = openDecoder(fmt, AVMEDIA_TYPE_VIDEO);
    Decoder audio = videoOnly ? Decoder() : openDecoder(fmt, AVMEDIA_TYPE_AUDIO);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Frames come out in presentation order, so the n-th picture carries n.
    double firstFrameMs = -1;
    auto onVideo = [&](const AVFrame* f) {
        if (firstFrameMs < 0) firstFrameMs = (clockSecs(CLOCK_MONOTONIC) - wall0) * 1e3;
        if (readFrameNumber(f) == video.frames - 1) ++video.numbered;
    };
    auto onAudio = [](const AVFrame*) {};
    int err;
    while ((err = av_read_frame(fmt, packet)) >= 0) {
        if (video.ctx != nullptr && packet->stream_index == video.stream) {
            decode(video, packet, frame, onVideo);
        } else if (audio.ctx != nullptr && packet->stream_index == audio.stream) {
            decode(audio, packet, frame, onAudio);
        }
        av_packet_unref(packet);
    }
    if (err != AVERROR_EOF) fail("reading", err);
    if (video.ctx != nullptr) decode(video, nullptr, frame, onVideo);
    if (audio.ctx != nullptr) decode(audio, nullptr, frame, onAudio);
    const double wall = clockSecs(CLOCK_MONOTONIC) - wall0;
    printf("{\"mode\": \"decode\", \"video_frames\": %lld, \"numbered\": %lld, \"audio_frames\": %lld, "
           "\"first_frame_ms\": %.2f, \"wall_s\": %.4f, \"cpu_s\": %.4f, \"peak_rss_mb\": %.1f, \"minflt\": %ld}\n",
           (long long)video.frames, (long long)video.numbered, (long long)audio.frames, firstFrameMs, wall,
           processCpuSecs(), peakRssMb(), minorFaults());
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&video.ctx);
    avcodec_free_context(&audio.ctx);
    avformat_close_input(&fmt);
    return 0;
}

struct Packet {
    AVPacket* packet;
    bool key;
};

int runSeek(const char* path, const std::vector<int>& targets) {
    AVFormatContext* fmt = openFile(path);
    Decoder video = openDecoder(fmt, AVMEDIA_TYPE_VIDEO);
    if (video.ctx == nullptr) fail("no video track");
    std::vector<Packet> packets;  // decoding order
    std::vector<int64_t> pts;     // presentation order
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(fmt, p) >= 0) {
        if (p->stream_index == video.stream) {
            packets.push_back({av_packet_clone(p), (p->flags & AV_PKT_FLAG_KEY) != 0});
            pts.push_back(p->pts);
        }
        av_packet_unref(p);
    }
    av_packet_free(&p);
    std::sort(pts.begin(), pts.end());

    for (int k : targets) {
        if (static_cast<size_t>(k) >= pts.size()) fail("frame " + std::to_string(k) + " is not in the file");
    }

    AVFrame* frame = av_frame_alloc();
    printf("{\"mode\": \"seek\", \"seeks\": [");
    for (size_t i = 0; i < targets.size(); ++i) {
        const int k = targets[i];
        const int64_t target = pts[k];
        // The last sync sample at or before the target opens its (closed) GOP.
        size_t start = 0;
        for (size_t j = 0; j < packets.size(); ++j) {
            if (packets[j].key && packets[j].packet->pts <= target) start = j;
        }
        avcodec_flush_buffers(video.ctx);
        const double wall0 = clockSecs(CLOCK_MONOTONIC), cpu0 = clockSecs(CLOCK_THREAD_CPUTIME_ID);
        bool reached = false;
        int shown = -1;
        const int64_t before = video.frames;
        auto onFrame = [&](const AVFrame* f) {
            if (f->pts == target) {
                reached = true;
                shown = readFrameNumber(f);
            }
        };
        for (size_t j = start; j < packets.size() && !reached; ++j) {
            decode(video, packets[j].packet, frame, onFrame);
        }
        if (!reached) decode(video, nullptr, frame, onFrame);
        const double wall = clockSecs(CLOCK_MONOTONIC) - wall0, cpu = clockSecs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        if (!reached) fail("frame " + std::to_string(k) + " never came out");
        printf("%s{\"frame\": %d, \"shown\": %d, \"decoded\": %lld, \"wall_ms\": %.3f, \"cpu_ms\": %.3f}",
               i == 0 ? "" : ", ", k, shown, (long long)(video.frames - before), wall * 1e3, cpu * 1e3);
    }
    printf("], \"peak_rss_mb\": %.1f}\n", peakRssMb());
    av_frame_free(&frame);
    for (Packet& q : packets) av_packet_free(&q.packet);
    avcodec_free_context(&video.ctx);
    avformat_close_input(&fmt);
    return 0;
}

// Video only: every picture forward, then GOP by GOP from the last (flush, the GOP's packets, drain), as
// a player going backward decodes them.
int runBackward(const char* path) {
    AVFormatContext* fmt = openFile(path);
    Decoder video = openDecoder(fmt, AVMEDIA_TYPE_VIDEO);
    if (video.ctx == nullptr) fail("no video track");
    std::vector<Packet> packets;  // decoding order
    AVPacket* p = av_packet_alloc();
    while (av_read_frame(fmt, p) >= 0) {
        if (p->stream_index == video.stream) packets.push_back({av_packet_clone(p), (p->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(p);
    }
    av_packet_free(&p);
    AVFrame* frame = av_frame_alloc();
    auto ignore = [](const AVFrame*) {};

    double cpu0 = clockSecs(CLOCK_THREAD_CPUTIME_ID);
    for (const Packet& q : packets) decode(video, q.packet, frame, ignore);
    decode(video, nullptr, frame, ignore);
    const double forwardCpu = clockSecs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    const int64_t forwardFrames = video.frames;

    cpu0 = clockSecs(CLOCK_THREAD_CPUTIME_ID);
    const long faults0 = minorFaults();
    size_t end = packets.size();
    for (size_t start = packets.size(); start-- > 0;) {
        if (!packets[start].key) continue;
        avcodec_flush_buffers(video.ctx);
        for (size_t j = start; j < end; ++j) decode(video, packets[j].packet, frame, ignore);
        decode(video, nullptr, frame, ignore);
        end = start;
    }
    const double backwardCpu = clockSecs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    const long backwardFaults = minorFaults() - faults0;
    printf("{\"mode\": \"backward\", \"forward_frames\": %lld, \"forward_cpu_s\": %.4f, \"backward_frames\": %lld, "
           "\"backward_cpu_s\": %.4f, \"backward_minflt\": %ld, \"peak_rss_mb\": %.1f}\n",
           (long long)forwardFrames, forwardCpu, (long long)(video.frames - forwardFrames), backwardCpu, backwardFaults,
           peakRssMb());
    av_frame_free(&frame);
    for (Packet& q : packets) av_packet_free(&q.packet);
    avcodec_free_context(&video.ctx);
    avformat_close_input(&fmt);
    return 0;
}

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: ravlo-decode-baseline decode FILE [--video-only]\n"
            "       ravlo-decode-baseline seek FILE FRAME...\n"
            "       ravlo-decode-baseline backward FILE\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    if (argc < 3) usage();
    const std::string mode = argv[1];
    if (mode == "decode") {
        if (argc > 4 || (argc == 4 && strcmp(argv[3], "--video-only") != 0)) usage();
        return runDecode(argv[2], argc == 4);
    }
    if (mode == "backward") {
        if (argc != 3) usage();
        return runBackward(argv[2]);
    }
    if (mode == "seek") {
        std::vector<int> targets;
        for (int i = 3; i < argc; ++i) {
            char* end = nullptr;
            const long k = strtol(argv[i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || k < 0 || k > 1000000) usage();
            targets.push_back(static_cast<int>(k));
        }
        if (targets.empty()) usage();
        return runSeek(argv[2], targets);
    }
    usage();
}
