// LibavDecoder: one libavcodec decoder (H.264 or AAC) behind the host codec and the closed-decoder
// stand-ins, plus the byte-stream and sample helpers they share.
//
// Not thread-safe: its owner calls it from one thread at a time. H.264 input is always handed to
// libavcodec in Annex B form (start codes); the helpers below convert the MP4 form (avcC configuration,
// length-prefixed samples) into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <codec/YuvPlanes.h>
#include <gui/PixelStorage.h>
#include <utils/Errors.h>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace android {

class LibavDecoder {
public:
    enum Kind { kAvc, kAac };

    struct Options {
        // H.264: output each picture as soon as it is decoded (no reordering delay).
        bool lowDelay = false;
        // H.264: decode into PixelStorage blocks laid out as the host's graphic buffers of the picture's
        // size (I420, stride align16(width), rows align16(height)) when libavcodec can work in that
        // layout, so that a picture can be handed on without a copy (framePictureStorage).
        bool pooledPictures = false;
    };

    // A decoder over the given configuration bytes (AAC: AudioSpecificConfig; H.264: Annex B parameter
    // sets, or none). Null with *err set when libavcodec refuses it.
    static LibavDecoder* Create(Kind kind, const std::vector<uint8_t>& extradata, const Options& options,
                                status_t* err);
    ~LibavDecoder();

    Kind kind() const { return mKind; }

    // Hands one unit to the decoder; pts is carried to the frames it yields. OK; ERROR_MALFORMED when the
    // decoder refused the data (the unit is dropped); WOULD_BLOCK when frames must be received first.
    status_t sendPacket(const uint8_t* data, size_t size, int64_t pts);
    // No more input: the remaining frames come out, then receiveFrame answers ERROR_END_OF_STREAM.
    status_t sendEndOfStream();
    // OK with the next frame (valid until the next call), WOULD_BLOCK when more input is needed,
    // ERROR_END_OF_STREAM once drained, ERROR_MALFORMED for a frame the decoder gave up on.
    status_t receiveFrame(const AVFrame** frame);
    // Drops every buffered unit and frame; decoding restarts at the next sync unit (AAC: as from a
    // decoder just made, so the same units give the same sound).
    void flush();

private:
    LibavDecoder(Kind kind, AVCodecContext* context, const std::vector<uint8_t>& extradata, const Options& options);
    LibavDecoder(const LibavDecoder&) = delete;
    LibavDecoder& operator=(const LibavDecoder&) = delete;

    const Kind mKind;
    const std::vector<uint8_t> mExtradata;
    const Options mOptions;
    AVCodecContext* mContext;
    AVPacket* mPacket;
    AVFrame* mFrame;
};

// --- H.264 byte streams.

// True when data begins with 00 00 01 or 00 00 00 01.
bool startsWithStartCode(const uint8_t* data, size_t size);
// Parses an avcC record: *annexB gets every parameter set behind a 4-byte start code, *nalLengthSize the
// size of the sample length prefixes (1, 2 or 4). False for a malformed record.
bool parseAvcC(const uint8_t* data, size_t size, std::vector<uint8_t>* annexB, int* nalLengthSize);
// Rewrites a length-prefixed sample in Annex B form. False when the lengths do not add up to size.
bool lengthPrefixedToAnnexB(const uint8_t* data, size_t size, int nalLengthSize, std::vector<uint8_t>* out);
// True when an Annex B unit holds a slice of an IDR picture (NAL unit type 5).
bool containsIdrSlice(const uint8_t* data, size_t size);

// --- AAC.

// The AudioSpecificConfig of an AAC-LC stream; empty for a rate outside the standard table or a
// channel count outside 1..7.
std::vector<uint8_t> makeAacLcConfig(int32_t sampleRate, int32_t channels);

// --- Decoded frames.

int32_t frameSampleRate(const AVFrame* frame);
int32_t frameChannelCount(const AVFrame* frame);
int32_t frameSampleCount(const AVFrame* frame);
// Interleaved signed 16-bit PCM of an audio frame into out (room for capacityBytes). Answers the bytes
// written, or 0 when it does not fit or the sample format is not one libavcodec's AAC decoder uses.
size_t writePcm16(const AVFrame* frame, uint8_t* out, size_t capacityBytes);

bool isYuv420Frame(const AVFrame* frame);
int32_t frameWidth(const AVFrame* frame);
int32_t frameHeight(const AVFrame* frame);
int64_t framePts(const AVFrame* frame);
bool frameIsKey(const AVFrame* frame);

// The planes of a decoded 4:2:0 frame (read only).
YuvPlanes framePlanes(const AVFrame* frame);

// The storage a decoded frame lies in when it fills it in planar I420 with that stride and that many
// luma rows (Y, U, V back to back from its first byte); null otherwise. The picture in it is never
// written again: the decoder only reads it as a reference from now on.
sp<PixelStorage> framePictureStorage(const AVFrame* frame, size_t stride, size_t rows);

}  // namespace android
