#define LOG_TAG "MPEG4Extractor"
#include <media/MPEG4Extractor.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <mutex>
#include <numeric>
#include <strings.h>

#include <foundation/MediaDefs.h>
#include <log/log.h>
#include <media/ByteReader.h>
#include <media/MPEG4Track.h>

namespace android {

namespace {

std::mutex gTrackHookLock;
std::atomic<bool> gTrackHookSet{false};
MPEG4Extractor::TrackHook gTrackHook;

void applyTrackHook(size_t index, sp<MetaData>* meta, sp<IMediaSource>* source) {
    if (!gTrackHookSet.load(std::memory_order_acquire)) return;
    MPEG4Extractor::TrackHook hook;
    {
        std::lock_guard<std::mutex> l(gTrackHookLock);
        hook = gTrackHook;
    }
    if (hook) hook(index, meta, source);
}

int64_t unitsToUs(int64_t units, uint32_t timescale) {
    return static_cast<int64_t>(static_cast<__int128>(units) * 1000000 / timescale);
}

// Rounded toward minus infinity, so that a time before the edit's start stays negative; plus offsetUs,
// kept inside int64.
int64_t unitsToUsFloor(int64_t units, uint32_t timescale, int64_t offsetUs) {
    const __int128 scaled = static_cast<__int128>(units) * 1000000;
    __int128 us = scaled / timescale;
    if (scaled < 0 && us * timescale != scaled) --us;
    us += offsetUs;
    return static_cast<int64_t>(std::min<__int128>(std::max<__int128>(us, INT64_MIN), INT64_MAX));
}

// Edit times and durations are kept below this (in their timescale, 35 years at 1000 a second), so that
// their microseconds, sums and products stay far from overflow.
constexpr int64_t kMaxEditUnits = INT64_C(1) << 40;

// Box types a file may start with; anything else is not an ISO base media file.
bool isTopLevelType(uint32_t type) {
    switch (type) {
        case 'ftyp': case 'moov': case 'mdat': case 'free': case 'skip': case 'wide': case 'pdin':
        case 'styp': case 'uuid': case 'kvfd':
            return true;
        default:
            return false;
    }
}

bool readFullBoxHeader(ByteReader& r, uint8_t* version) {
    uint32_t flags;
    return r.u8(version) && r.u24(&flags);
}

// What the tables of one trak hold, before the samples are built.
struct TrackBoxes {
    uint32_t handler = 0;
    uint32_t timescale = 0;
    uint64_t mediaDuration = 0;
    int32_t rotation = 0;
    // The edit list: the empty edits before the first edit that plays media delay the track; that
    // edit's media time is where the track's presentation starts, its duration how long it plays.
    int64_t emptyEditDuration = 0;     // movie timescale
    bool hasEdit = false;
    int64_t editMediaTime = 0;         // media timescale
    int64_t editSegmentDuration = 0;   // movie timescale
    ByteReader stsd, stts, ctts, stss, stsc, stsz, stco;
    bool hasStsd = false, hasStts = false, hasCtts = false, hasStss = false, hasStsc = false;
    bool hasStsz = false, hasStco = false;
    bool stz2 = false, co64 = false;
};

// Parses an MPEG-4 descriptor header: tag and its length (up to four 7-bit groups).
bool readDescriptor(ByteReader& r, uint8_t* tag, ByteReader* body) {
    if (!r.u8(tag)) return false;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        uint8_t b;
        if (!r.u8(&b)) return false;
        length = (length << 7) | (b & 0x7f);
        if (!(b & 0x80)) return r.sub(length, body);
    }
    return false;
}

class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool bits(int n, uint32_t* out) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (mPos >= mSize * 8) return false;
            v = (v << 1) | ((mData[mPos / 8] >> (7 - mPos % 8)) & 1);
            ++mPos;
        }
        *out = v;
        return true;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// The core values of an AudioSpecificConfig.
bool parseAudioSpecificConfig(const uint8_t* data, size_t size, int32_t* objectType, int32_t* sampleRate,
                              int32_t* channels) {
    static const int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    BitReader br(data, size);
    uint32_t aot, index, config;
    if (!br.bits(5, &aot)) return false;
    if (aot == 31) {
        uint32_t ext;
        if (!br.bits(6, &ext)) return false;
        aot = 32 + ext;
    }
    if (!br.bits(4, &index)) return false;
    if (index == 15) {
        uint32_t rate;
        if (!br.bits(24, &rate)) return false;
        *sampleRate = static_cast<int32_t>(rate);
    } else if (index < sizeof(kRates) / sizeof(kRates[0])) {
        *sampleRate = kRates[index];
    } else {
        return false;
    }
    if (!br.bits(4, &config)) return false;
    *objectType = static_cast<int32_t>(aot);
    *channels = config == 7 ? 8 : static_cast<int32_t>(config);  // 0: given by a program config element
    return *sampleRate > 0;
}

// esds: the object type, the average bit rate and the decoder-specific info.
bool parseEsds(ByteReader r, uint8_t* objectType, uint32_t* avgBitrate, ByteReader* asc) {
    uint8_t version, tag, flags;
    ByteReader es, dcd;
    if (!readFullBoxHeader(r, &version) || !readDescriptor(r, &tag, &es) || tag != 0x03) return false;
    if (!es.skip(2) || !es.u8(&flags)) return false;
    if ((flags & 0x80) && !es.skip(2)) return false;
    if (flags & 0x40) {
        uint8_t urlLength;
        if (!es.u8(&urlLength) || !es.skip(urlLength)) return false;
    }
    if ((flags & 0x20) && !es.skip(2)) return false;
    if (!readDescriptor(es, &tag, &dcd) || tag != 0x04) return false;
    uint32_t maxBitrate;
    if (!dcd.u8(objectType) || !dcd.skip(4) || !dcd.u32(&maxBitrate) || !dcd.u32(avgBitrate)) return false;
    *asc = ByteReader();
    while (dcd.remaining() > 0) {
        ByteReader info;
        if (!readDescriptor(dcd, &tag, &info)) break;
        if (tag == 0x05) {
            *asc = info;
            break;
        }
    }
    return true;
}

class TrackBuilder {
public:
    TrackBuilder(const TrackBoxes& boxes, uint32_t movieTimescale, uint64_t fileSize)
        : mBoxes(boxes), mMovieTimescale(movieTimescale), mFileSize(fileSize) {}

    // The track, or null (with the reason logged) when it cannot be played.
    sp<MPEG4Track> build();

private:
    const TrackBoxes& mBoxes;
    const uint32_t mMovieTimescale;
    const uint64_t mFileSize;
    sp<MPEG4Track> mTrack;

    bool fail(const char* why) {
        ALOGW("track skipped: %s", why);
        return false;
    }
    bool parseSampleEntry();
    bool parseVisualEntry(uint32_t type, ByteReader entry);
    bool parseAudioEntry(ByteReader entry);
    bool buildSamples();
    void addDerivedKeys();
};

sp<MPEG4Track> TrackBuilder::build() {
    if (mBoxes.handler != 'vide' && mBoxes.handler != 'soun') {
        ALOGI("track with handler '%s' skipped", FourCC(mBoxes.handler).c_str());
        return nullptr;
    }
    if (mBoxes.timescale == 0) {
        fail("zero timescale");
        return nullptr;
    }
    if (!mBoxes.hasStsd || !mBoxes.hasStts || !mBoxes.hasStsc || !mBoxes.hasStsz || !mBoxes.hasStco) {
        fail("incomplete sample table");
        return nullptr;
    }
    mTrack = new MPEG4Track;
    mTrack->mMeta = new MetaData;
    mTrack->mIsVideo = mBoxes.handler == 'vide';
    if (!parseSampleEntry() || !buildSamples()) return nullptr;
    addDerivedKeys();
    return mTrack;
}

bool TrackBuilder::parseSampleEntry() {
    ByteReader r = mBoxes.stsd;
    uint8_t version;
    uint32_t count, type;
    ByteReader entry;
    bool malformed;
    if (!readFullBoxHeader(r, &version) || !r.u32(&count) || count == 0) return fail("empty stsd");
    if (!r.nextBox(&type, &entry, &malformed)) return fail("malformed stsd");
    if (mTrack->mIsVideo) return parseVisualEntry(type, entry);
    if (type == 'mp4a') return parseAudioEntry(entry);
    ALOGW("track skipped: audio sample entry '%s' not supported", FourCC(type).c_str());
    return false;
}

bool TrackBuilder::parseVisualEntry(uint32_t type, ByteReader entry) {
    const bool avc = type == 'avc1' || type == 'avc3';
    const bool hevc = type == 'hvc1' || type == 'hev1';
    if (!avc && !hevc) {
        ALOGW("track skipped: video sample entry '%s' not supported", FourCC(type).c_str());
        return false;
    }
    uint16_t width, height;
    if (!entry.skip(24) || !entry.u16(&width) || !entry.u16(&height) || !entry.skip(50)) {
        return fail("short visual sample entry");
    }
    MetaData* meta = mTrack->mMeta.get();
    meta->setCString(kKeyMIMEType, avc ? MEDIA_MIMETYPE_VIDEO_AVC : MEDIA_MIMETYPE_VIDEO_HEVC);
    meta->setInt32(kKeyWidth, width);
    meta->setInt32(kKeyHeight, height);
    meta->setInt32(kKeyRotation, mBoxes.rotation);
    mTrack->mKind = avc ? MPEG4Track::kAvc : MPEG4Track::kHevc;
    bool haveConfig = false;
    uint32_t childType;
    ByteReader child;
    bool malformed;
    while (entry.nextBox(&childType, &child, &malformed)) {
        if ((avc && childType == 'avcC' && child.remaining() >= 7) ||
            (hevc && childType == 'hvcC' && child.remaining() >= 23)) {
            const uint8_t lengthByte = child.current()[avc ? 4 : 21];
            mTrack->mNalLengthSize = (lengthByte & 3) + 1;
            if (mTrack->mNalLengthSize == 3) return fail("NAL length size 3");
            meta->setData(avc ? kKeyAVCC : kKeyHVCC, avc ? kKeyAVCC : kKeyHVCC, child.current(), child.remaining());
            haveConfig = true;
        } else if (childType == 'pasp') {
            uint32_t h, v;
            if (child.u32(&h) && child.u32(&v) && h > 0 && v > 0 && h <= INT32_MAX && v <= INT32_MAX) {
                meta->setInt32(kKeySARWidth, static_cast<int32_t>(h));
                meta->setInt32(kKeySARHeight, static_cast<int32_t>(v));
            }
        }
    }
    if (!haveConfig) return fail("no decoder configuration");
    return true;
}

bool TrackBuilder::parseAudioEntry(ByteReader entry) {
    uint16_t version, channels, sampleSize;
    uint32_t rate;
    if (!entry.skip(8) || !entry.u16(&version) || !entry.skip(6) || !entry.u16(&channels) ||
        !entry.u16(&sampleSize) || !entry.skip(4) || !entry.u32(&rate)) {
        return fail("short audio sample entry");
    }
    if ((version == 1 && !entry.skip(16)) || (version == 2 && !entry.skip(36))) {
        return fail("short audio sample entry");
    }
    ByteReader esds;
    bool haveEsds = false;
    uint32_t childType;
    ByteReader child;
    bool malformed;
    while (!haveEsds && entry.nextBox(&childType, &child, &malformed)) {
        if (childType == 'esds') {
            esds = child;
            haveEsds = true;
        } else if (childType == 'wave') {  // QuickTime keeps esds one level down
            uint32_t innerType;
            ByteReader inner;
            while (!haveEsds && child.nextBox(&innerType, &inner, &malformed)) {
                if (innerType == 'esds') {
                    esds = inner;
                    haveEsds = true;
                }
            }
        }
    }
    uint8_t objectType;
    uint32_t avgBitrate;
    ByteReader asc;
    if (!haveEsds || !parseEsds(esds, &objectType, &avgBitrate, &asc)) return fail("no valid esds");

    MetaData* meta = mTrack->mMeta.get();
    int32_t sampleRate = static_cast<int32_t>(rate >> 16);
    int32_t channelCount = channels;
    if (objectType == 0x40 || objectType == 0x66 || objectType == 0x67 || objectType == 0x68) {
        int32_t aot, ascRate, ascChannels;
        if (!parseAudioSpecificConfig(asc.current(), asc.remaining(), &aot, &ascRate, &ascChannels)) {
            return fail("invalid AudioSpecificConfig");
        }
        mTrack->mKind = MPEG4Track::kAac;
        meta->setCString(kKeyMIMEType, MEDIA_MIMETYPE_AUDIO_AAC);
        meta->setData(kKeyAudioSpecificConfig, kKeyAudioSpecificConfig, asc.current(), asc.remaining());
        meta->setInt32(kKeyAACProfile, aot);
        sampleRate = ascRate;
        if (ascChannels > 0) channelCount = ascChannels;
    } else if (objectType == 0x69 || objectType == 0x6b) {
        mTrack->mKind = MPEG4Track::kMp3;
        meta->setCString(kKeyMIMEType, MEDIA_MIMETYPE_AUDIO_MPEG);
    } else {
        ALOGW("track skipped: audio object type 0x%02x not supported", objectType);
        return false;
    }
    if (sampleRate <= 0 || channelCount <= 0) return fail("no sample rate or channel count");
    meta->setInt32(kKeySampleRate, sampleRate);
    meta->setInt32(kKeyChannelCount, channelCount);
    if (avgBitrate > 0 && avgBitrate <= INT32_MAX) meta->setInt32(kKeyBitRate, static_cast<int32_t>(avgBitrate));
    return true;
}

bool TrackBuilder::buildSamples() {
    std::vector<MPEG4Sample>& samples = mTrack->mSamples;
    uint8_t version;

    // Sizes.
    ByteReader sz = mBoxes.stsz;
    uint32_t uniformSize = 0, count = 0, fieldBits = 32;
    if (!readFullBoxHeader(sz, &version)) return fail("short stsz");
    if (mBoxes.stz2) {
        uint8_t field;
        if (!sz.skip(3) || !sz.u8(&field) || !sz.u32(&count)) return fail("short stz2");
        if (field != 4 && field != 8 && field != 16) return fail("bad stz2 field size");
        fieldBits = field;
    } else if (!sz.u32(&uniformSize) || !sz.u32(&count)) {
        return fail("short stsz");
    }
    if (count == 0) return fail("no samples");
    if (count > MPEG4Extractor::kMaxSampleCount || count > mFileSize) return fail("absurd sample count");
    if (uniformSize == 0 && static_cast<uint64_t>(count) * fieldBits > static_cast<uint64_t>(sz.remaining()) * 8) {
        return fail("sample size table shorter than its count");
    }
    if (uniformSize != 0 && static_cast<uint64_t>(uniformSize) * count > mFileSize) {
        return fail("samples larger than the file");
    }
    samples.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = uniformSize;
        if (uniformSize == 0) {
            if (fieldBits == 32) {
                sz.u32(&size);
            } else if (fieldBits == 16) {
                uint16_t s16 = 0;
                sz.u16(&s16);
                size = s16;
            } else if (fieldBits == 8) {
                uint8_t s8 = 0;
                sz.u8(&s8);
                size = s8;
            } else {
                const uint8_t b = sz.current()[0];
                size = (i & 1) ? (b & 0x0f) : (b >> 4);
                if (i & 1) sz.skip(1);
            }
        }
        samples[i] = MPEG4Sample{0, size, false, 0, 0};
    }

    // Chunk offsets and sample-to-chunk runs.
    ByteReader co = mBoxes.stco;
    uint32_t chunkCount;
    if (!readFullBoxHeader(co, &version) || !co.u32(&chunkCount)) return fail("short chunk offset table");
    if (static_cast<uint64_t>(chunkCount) * (mBoxes.co64 ? 8 : 4) > co.remaining()) {
        return fail("chunk offset table shorter than its count");
    }
    ByteReader sc = mBoxes.stsc;
    uint32_t runCount;
    if (!readFullBoxHeader(sc, &version) || !sc.u32(&runCount)) return fail("short stsc");
    if (static_cast<uint64_t>(runCount) * 12 > sc.remaining() || runCount == 0) return fail("bad stsc");
    uint32_t firstChunk, perChunk, descIndex;
    sc.u32(&firstChunk);
    sc.u32(&perChunk);
    sc.u32(&descIndex);
    if (firstChunk != 1) return fail("stsc does not start at chunk 1");
    uint32_t nextFirst = UINT32_MAX;
    uint32_t runsLeft = runCount - 1;
    if (runsLeft > 0) sc.u32(&nextFirst);
    size_t index = 0;
    for (uint32_t chunk = 1; chunk <= chunkCount && index < count; ++chunk) {
        while (chunk >= nextFirst) {
            if (!sc.u32(&perChunk) || !sc.u32(&descIndex)) return fail("short stsc");
            --runsLeft;
            uint32_t following = UINT32_MAX;
            if (runsLeft > 0 && !sc.u32(&following)) return fail("short stsc");
            if (following <= nextFirst) return fail("stsc runs out of order");
            nextFirst = following;
        }
        uint64_t offset = 0;
        if (mBoxes.co64) {
            co.u64(&offset);
        } else {
            uint32_t o32 = 0;
            co.u32(&o32);
            offset = o32;
        }
        for (uint32_t k = 0; k < perChunk && index < count; ++k, ++index) {
            samples[index].mOffset = offset;
            offset += samples[index].mSize;
        }
    }
    if (index < count) return fail("chunks hold fewer samples than the size table");

    // Decoding times, composition offsets and the edit.
    const uint32_t timescale = mBoxes.timescale;
    ByteReader ts = mBoxes.stts;
    uint32_t entries;
    if (!readFullBoxHeader(ts, &version) || !ts.u32(&entries)) return fail("short stts");
    std::vector<int64_t> dts(count);
    int64_t t = 0;
    index = 0;
    uint32_t delta = 0;
    uint32_t longestRun = 0, commonDelta = 0;  // the frame duration of the longest run
    for (uint32_t e = 0; e < entries && index < count; ++e) {
        uint32_t n;
        if (!ts.u32(&n) || !ts.u32(&delta)) return fail("short stts");
        if (n > longestRun && delta > 0) {
            longestRun = n;
            commonDelta = delta;
        }
        for (uint32_t k = 0; k < n && index < count; ++k, ++index) {
            dts[index] = t;
            samples[index].mDurationUs = unitsToUs(delta, timescale);
            t += delta;
        }
    }
    if (index == 0) return fail("empty stts");
    for (; index < count; ++index) {  // a short table: the last delta goes on
        dts[index] = t;
        samples[index].mDurationUs = unitsToUs(delta, timescale);
        t += delta;
    }
    const int64_t decodeEnd = t;

    if (mBoxes.hasCtts) {
        ByteReader ct = mBoxes.ctts;
        if (!readFullBoxHeader(ct, &version) || !ct.u32(&entries)) return fail("short ctts");
        index = 0;
        for (uint32_t e = 0; e < entries && index < count; ++e) {
            uint32_t n, offset;
            if (!ct.u32(&n) || !ct.u32(&offset)) return fail("short ctts");
            for (uint32_t k = 0; k < n && index < count; ++k, ++index) {
                dts[index] += static_cast<int32_t>(offset);
            }
        }
    }
    // Times on the edit's timeline. An empty edit delays the track. Video: the edit's media time is the
    // first frame shown, at the delay; the samples before it (references of a copy cut inside a GOP)
    // keep their true, negative times. Audio: the edit's media time is the encoder delay (below), cut
    // from the decoded sound by the codec, so the samples keep their composition times.
    const int64_t delayUs = mMovieTimescale > 0 ? unitsToUs(mBoxes.emptyEditDuration, mMovieTimescale) : 0;
    const int64_t mediaStart = (mTrack->mIsVideo && mBoxes.hasEdit) ? mBoxes.editMediaTime : 0;
    for (size_t i = 0; i < count; ++i) {
        const int64_t units = dts[i] - mediaStart;
        samples[i].mTimeUs = unitsToUsFloor(units, timescale, units >= 0 ? delayUs : 0);
        if (samples[i].mTimeUs < 0) ++mTrack->mPreRollCount;
    }

    // Sync samples. Without stss every sample is one; a track without any starts at its first sample.
    if (mBoxes.hasStss) {
        ByteReader ss = mBoxes.stss;
        if (!readFullBoxHeader(ss, &version) || !ss.u32(&entries)) return fail("short stss");
        for (uint32_t e = 0; e < entries; ++e) {
            uint32_t n;
            if (!ss.u32(&n)) return fail("short stss");
            if (n >= 1 && n <= count) samples[n - 1].mSync = true;
        }
    } else {
        for (MPEG4Sample& s : samples) s.mSync = true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (samples[i].mSync) mTrack->mSyncSamples.push_back(i);
    }
    if (mTrack->mSyncSamples.empty()) {
        samples[0].mSync = true;
        mTrack->mSyncSamples.push_back(0);
    }
    mTrack->mPresentationOrder.resize(count);
    for (uint32_t i = 0; i < count; ++i) mTrack->mPresentationOrder[i] = i;
    std::stable_sort(mTrack->mPresentationOrder.begin(), mTrack->mPresentationOrder.end(),
                     [&samples](uint32_t a, uint32_t b) { return samples[a].mTimeUs < samples[b].mTimeUs; });

    // Duration: the delay and the edit's length; without an edit (or one of length 0, "to the end"),
    // the media header's from the edit's start, else the decoding span.
    if (mBoxes.hasEdit && mBoxes.editSegmentDuration > 0 && mMovieTimescale > 0) {
        mTrack->mDurationUs = delayUs + unitsToUs(mBoxes.editSegmentDuration, mMovieTimescale);
        mTrack->mEditEndUs = mTrack->mDurationUs;
    } else {
        const int64_t units = (mBoxes.mediaDuration > 0 && mBoxes.mediaDuration < (1ull << 62))
                                      ? static_cast<int64_t>(mBoxes.mediaDuration)
                                      : decodeEnd;
        mTrack->mDurationUs = unitsToUsFloor(std::max<int64_t>(0, units - mediaStart), timescale, delayUs);
    }
    if (delayUs > 0) mTrack->mMeta->setInt64(kKeyEditDelayUs, delayUs);
    if (mTrack->mIsVideo && commonDelta > 0) {
        // The frame rate as a fraction: the media timescale over the usual frame duration.
        const uint32_t g = std::gcd(timescale, commonDelta);
        if (timescale / g <= INT32_MAX && commonDelta / g <= INT32_MAX) {
            mTrack->mMeta->setInt32(kKeyFrameRateNum, static_cast<int32_t>(timescale / g));
            mTrack->mMeta->setInt32(kKeyFrameRateDen, static_cast<int32_t>(commonDelta / g));
        }
    }

    // Audio: the edit's start is the encoder delay, what the decoding span holds past its end the padding.
    if (!mTrack->mIsVideo && mBoxes.hasEdit && mMovieTimescale > 0) {
        int32_t sampleRate = 0;
        mTrack->mMeta->findInt32(kKeySampleRate, &sampleRate);
        const int64_t delayUnits = mBoxes.editMediaTime;
        int64_t paddingUnits = 0;
        if (mBoxes.editSegmentDuration > 0) {
            const int64_t kept = static_cast<int64_t>(static_cast<__int128>(mBoxes.editSegmentDuration) * timescale /
                                                      mMovieTimescale);
            paddingUnits = std::max<int64_t>(0, decodeEnd - delayUnits - kept);
        }
        const int64_t delay = static_cast<int64_t>(static_cast<__int128>(delayUnits) * sampleRate / timescale);
        const int64_t padding =
                static_cast<int64_t>(static_cast<__int128>(paddingUnits) * sampleRate / timescale);
        if (delay >= 0 && delay <= INT32_MAX) mTrack->mMeta->setInt32(kKeyEncoderDelay, static_cast<int32_t>(delay));
        if (padding <= INT32_MAX) mTrack->mMeta->setInt32(kKeyEncoderPadding, static_cast<int32_t>(padding));
    }
    return true;
}

void TrackBuilder::addDerivedKeys() {
    MPEG4Track* track = mTrack.get();
    MetaData* meta = track->mMeta.get();
    meta->setInt64(kKeyDuration, track->mDurationUs);

    uint32_t maxSize = 0;
    for (const MPEG4Sample& s : track->mSamples) maxSize = std::max(maxSize, s.mSize);
    // Annex B replaces each length prefix by a 4-byte start code; short prefixes make samples grow.
    uint64_t maxInput = maxSize;
    if (track->mKind == MPEG4Track::kAvc || track->mKind == MPEG4Track::kHevc) {
        maxInput = static_cast<uint64_t>(maxSize) / (track->mNalLengthSize + 1) * (4 + 1) + 4;
        maxInput = std::max<uint64_t>(maxInput, maxSize);
    }
    meta->setInt32(kKeyMaxInputSize, static_cast<int32_t>(std::min<uint64_t>(maxInput, INT32_MAX)));

    if (!track->mIsVideo) return;
    // The frames shown over the time they are shown in (the edit's, after its delay).
    int64_t delayUs = 0;
    meta->findInt64(kKeyEditDelayUs, &delayUs);
    const int64_t shownUs = track->mDurationUs - delayUs;
    if (shownUs > 0) {
        size_t shown = 0;  // not those before the edit's start or after its end
        for (const MPEG4Sample& sample : track->mSamples) {
            shown += sample.mTimeUs >= 0 && (track->mEditEndUs < 0 || sample.mTimeUs < track->mEditEndUs);
        }
        const double fps = static_cast<double>(shown) * 1e6 / shownUs;
        if (fps < INT32_MAX) meta->setInt32(kKeyFrameRate, static_cast<int32_t>(std::lround(fps)));
    }
    const std::vector<uint32_t>& sync = track->mSyncSamples;
    if (sync.size() >= 2) {
        int64_t first = INT64_MAX, last = INT64_MIN;
        for (uint32_t i : sync) {
            first = std::min(first, track->mSamples[i].mTimeUs);
            last = std::max(last, track->mSamples[i].mTimeUs);
        }
        meta->setInt64(kKeyAvgSyncInterval, (last - first) / static_cast<int64_t>(sync.size() - 1));
    }
}

int32_t rotationOfMatrix(const int32_t m[4]) {
    const int32_t one = 0x10000;
    if (m[0] == 0 && m[1] == one && m[2] == -one && m[3] == 0) return 90;
    if (m[0] == -one && m[1] == 0 && m[2] == 0 && m[3] == -one) return 180;
    if (m[0] == 0 && m[1] == -one && m[2] == one && m[3] == 0) return 270;
    return 0;
}

bool parseTkhd(ByteReader r, TrackBoxes* boxes) {
    uint8_t version;
    if (!readFullBoxHeader(r, &version)) return false;
    // Times, track id, reserved and duration; then reserved, layer, group, volume, reserved.
    if (!r.skip(version == 1 ? 32 : 20) || !r.skip(16)) return false;
    uint32_t matrix[9];
    for (uint32_t& v : matrix) {
        if (!r.u32(&v)) return false;
    }
    const int32_t m[4] = {static_cast<int32_t>(matrix[0]), static_cast<int32_t>(matrix[1]),
                          static_cast<int32_t>(matrix[3]), static_cast<int32_t>(matrix[4])};
    boxes->rotation = rotationOfMatrix(m);
    return true;
}

// The empty edits before the first edit that plays media, and that edit's media start and length.
// Later edits are not followed.
bool parseElst(ByteReader r, TrackBoxes* boxes) {
    uint8_t version;
    uint32_t entries;
    if (!readFullBoxHeader(r, &version) || !r.u32(&entries)) return false;
    int64_t empty = 0;
    for (uint32_t e = 0; e < entries; ++e) {
        uint64_t segment;
        int64_t mediaTime;
        if (version == 1) {
            uint64_t mt;
            if (!r.u64(&segment) || !r.u64(&mt)) return false;
            mediaTime = static_cast<int64_t>(mt);
        } else {
            uint32_t s32, mt32;
            if (!r.u32(&s32) || !r.u32(&mt32)) return false;
            segment = s32;
            mediaTime = static_cast<int32_t>(mt32);
        }
        if (!r.skip(4)) return false;
        const int64_t length = static_cast<int64_t>(std::min<uint64_t>(segment, kMaxEditUnits));
        if (mediaTime < 0) {  // an empty edit
            empty = std::min(empty + length, kMaxEditUnits);
            continue;
        }
        boxes->emptyEditDuration = empty;
        boxes->hasEdit = true;
        boxes->editMediaTime = std::min(mediaTime, kMaxEditUnits);
        boxes->editSegmentDuration = length;
        return true;
    }
    return true;
}

bool parseMdhd(ByteReader r, TrackBoxes* boxes) {
    uint8_t version;
    if (!readFullBoxHeader(r, &version)) return false;
    if (version == 1) {
        return r.skip(16) && r.u32(&boxes->timescale) && r.u64(&boxes->mediaDuration);
    }
    uint32_t d32;
    if (!r.skip(8) || !r.u32(&boxes->timescale) || !r.u32(&d32)) return false;
    boxes->mediaDuration = d32 == UINT32_MAX ? 0 : d32;
    return true;
}

void parseStbl(ByteReader r, TrackBoxes* boxes) {
    uint32_t type;
    ByteReader body;
    bool malformed;
    while (r.nextBox(&type, &body, &malformed)) {
        switch (type) {
            case 'stsd': boxes->stsd = body; boxes->hasStsd = true; break;
            case 'stts': boxes->stts = body; boxes->hasStts = true; break;
            case 'ctts': boxes->ctts = body; boxes->hasCtts = true; break;
            case 'stss': boxes->stss = body; boxes->hasStss = true; break;
            case 'stsc': boxes->stsc = body; boxes->hasStsc = true; break;
            case 'stsz': boxes->stsz = body; boxes->hasStsz = true; boxes->stz2 = false; break;
            case 'stz2': boxes->stsz = body; boxes->hasStsz = true; boxes->stz2 = true; break;
            case 'stco': boxes->stco = body; boxes->hasStco = true; boxes->co64 = false; break;
            case 'co64': boxes->stco = body; boxes->hasStco = true; boxes->co64 = true; break;
            default: break;
        }
    }
}

void parseMdia(ByteReader r, TrackBoxes* boxes) {
    uint32_t type;
    ByteReader body;
    bool malformed;
    while (r.nextBox(&type, &body, &malformed)) {
        if (type == 'mdhd') {
            if (!parseMdhd(body, boxes)) boxes->timescale = 0;
        } else if (type == 'hdlr') {
            uint8_t version;
            if (readFullBoxHeader(body, &version) && body.skip(4)) body.u32(&boxes->handler);
        } else if (type == 'minf') {
            uint32_t innerType;
            ByteReader inner;
            while (body.nextBox(&innerType, &inner, &malformed)) {
                if (innerType == 'stbl') parseStbl(inner, boxes);
            }
        }
    }
}

// moov/udta: the vendor keys, each a box of the key's own type holding one big-endian int32.
void parseUdta(ByteReader r, MetaData* fileMeta) {
    uint32_t type;
    ByteReader body;
    bool malformed;
    while (r.nextBox(&type, &body, &malformed)) {
        if (type != kKeyOrvaneRecording && type != kKeyAudioRecordType && type != kKeyRecordingMode) continue;
        uint32_t value;
        if (body.u32(&value)) fileMeta->setInt32(type, static_cast<int32_t>(value));
    }
}

}  // namespace

MPEG4Extractor::MPEG4Extractor(const sp<DataSource>& source) : mDataSource(source) {
    mInitCheck = parse();
    if (mInitCheck != OK) {
        ALOGW("no playable track: %s", statusToString(mInitCheck));
        mTracks.clear();
        mFileMeta.clear();
    }
}

MPEG4Extractor::~MPEG4Extractor() = default;

status_t MPEG4Extractor::parse() {
    if (mDataSource == nullptr || mDataSource->initCheck() != OK) return NO_INIT;
    off64_t fileSize;
    if (mDataSource->getSize(&fileSize) != OK || fileSize < 8) return ERROR_MALFORMED;

    // Top level: find moov; the other boxes (ftyp, mdat, free, our own 'kvfd', ...) are skipped.
    off64_t offset = 0;
    off64_t moovOffset = -1;
    uint64_t moovSize = 0;
    bool first = true;
    while (offset + 8 <= fileSize) {
        uint32_t size32, type;
        if (!mDataSource->getUInt32(offset, &size32) || !mDataSource->getUInt32(offset + 4, &type)) break;
        if (first && !isTopLevelType(type)) return ERROR_UNSUPPORTED;
        first = false;
        uint64_t size = size32, header = 8;
        if (size32 == 1) {
            if (!mDataSource->getUInt64(offset + 8, &size)) break;
            header = 16;
        } else if (size32 == 0) {
            size = static_cast<uint64_t>(fileSize - offset);
        }
        if (size < header) break;
        if (type == 'moov') {
            if (size > static_cast<uint64_t>(fileSize - offset)) return ERROR_MALFORMED;  // cut off
            moovOffset = offset + static_cast<off64_t>(header);
            moovSize = size - header;
            break;
        }
        if (size > static_cast<uint64_t>(fileSize - offset)) break;
        offset += static_cast<off64_t>(size);
    }
    if (first) return ERROR_UNSUPPORTED;
    if (moovOffset < 0) return ERROR_MALFORMED;
    if (moovSize > kMaxMoovSize) return ERROR_UNSUPPORTED;

    std::vector<uint8_t> moov(moovSize);
    if (mDataSource->readAt(moovOffset, moov.data(), moov.size()) != static_cast<ssize_t>(moov.size())) {
        return ERROR_IO;
    }

    sp<MetaData> fileMeta = new MetaData;
    uint32_t movieTimescale = 0;
    uint64_t movieDuration = 0;
    ByteReader r(moov.data(), moov.size());
    uint32_t type;
    ByteReader body;
    bool malformed;
    while (r.nextBox(&type, &body, &malformed)) {
        if (type == 'mvhd') {
            uint8_t version;
            if (!readFullBoxHeader(body, &version)) continue;
            if (version == 1) {
                body.skip(16);
                body.u32(&movieTimescale);
                body.u64(&movieDuration);
            } else {
                uint32_t d32 = 0;
                body.skip(8);
                body.u32(&movieTimescale);
                body.u32(&d32);
                movieDuration = d32 == UINT32_MAX ? 0 : d32;
            }
        } else if (type == 'udta') {
            parseUdta(body, fileMeta.get());
        } else if (type == 'trak') {
            TrackBoxes boxes;
            uint32_t childType;
            ByteReader child;
            while (body.nextBox(&childType, &child, &malformed)) {
                if (childType == 'tkhd') {
                    parseTkhd(child, &boxes);
                } else if (childType == 'edts') {
                    uint32_t innerType;
                    ByteReader inner;
                    while (child.nextBox(&innerType, &inner, &malformed)) {
                        if (innerType == 'elst' && !parseElst(inner, &boxes)) {
                            boxes.hasEdit = false;
                            boxes.emptyEditDuration = 0;
                        }
                    }
                } else if (childType == 'mdia') {
                    parseMdia(child, &boxes);
                }
            }
            sp<MPEG4Track> track =
                    TrackBuilder(boxes, movieTimescale, static_cast<uint64_t>(fileSize)).build();
            if (track != nullptr) mTracks.push_back(track);
        }
    }
    if (malformed) ALOGW("moov ends in a malformed box");
    if (mTracks.empty()) return ERROR_MALFORMED;

    bool hasVideo = false;
    int64_t longestUs = 0;
    for (const sp<MPEG4Track>& t : mTracks) {
        hasVideo = hasVideo || t->mIsVideo;
        longestUs = std::max(longestUs, t->mDurationUs);
    }
    const int64_t durationUs = (movieTimescale > 0 && movieDuration > 0 && movieDuration < (1ull << 62))
                                       ? unitsToUs(static_cast<int64_t>(movieDuration), movieTimescale)
                                       : longestUs;
    fileMeta->setInt64(kKeyDuration, durationUs);
    fileMeta->setCString(kKeyMIMEType, hasVideo ? MEDIA_MIMETYPE_CONTAINER_MPEG4 : "audio/mp4");
    mFileMeta = fileMeta;
    return OK;
}

size_t MPEG4Extractor::countTracks() {
    return mTracks.size();
}

sp<IMediaSource> MPEG4Extractor::getTrack(size_t index) {
    if (index >= mTracks.size()) return nullptr;
    sp<IMediaSource> source = new MPEG4Source(mDataSource, mTracks[index]);
    applyTrackHook(index, nullptr, &source);
    return source;
}

sp<MetaData> MPEG4Extractor::getTrackMetaData(size_t index, uint32_t /*flags*/) {
    if (index >= mTracks.size()) return nullptr;
    sp<MetaData> meta = new MetaData(*mTracks[index]->mMeta);
    applyTrackHook(index, &meta, nullptr);
    return meta;
}

void MPEG4Extractor::SetTrackHookForTest(TrackHook hook) {
    std::lock_guard<std::mutex> l(gTrackHookLock);
    gTrackHookSet.store(static_cast<bool>(hook), std::memory_order_release);
    gTrackHook = std::move(hook);
}

sp<MetaData> MPEG4Extractor::getMetaData() {
    if (mFileMeta == nullptr) return nullptr;
    return new MetaData(*mFileMeta);
}

sp<IMediaExtractor> MediaExtractor::Create(const sp<DataSource>& source, const char* mime) {
    if (source == nullptr || source->initCheck() != OK) return nullptr;
    if (mime != nullptr && strcasecmp(mime, MEDIA_MIMETYPE_CONTAINER_MPEG4) != 0 &&
        strcasecmp(mime, "audio/mp4") != 0) {
        ALOGW("no extractor for %s", mime);
        return nullptr;
    }
    sp<MPEG4Extractor> extractor = new MPEG4Extractor(source);
    if (extractor->initCheck() != OK) return nullptr;
    return extractor;
}

}  // namespace android
