#define LOG_TAG "MPEG4Extractor"
#include <media/MPEG4Extractor.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <new>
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

// Every converted time is kept within +-kMaxTimeUs, so that sums of two of them never overflow.
constexpr int64_t kMaxTimeUs = INT64_C(1) << 60;

int64_t saturateUs(__int128 us) {
    if (us > kMaxTimeUs) return kMaxTimeUs;
    if (us < -kMaxTimeUs) return -kMaxTimeUs;
    return static_cast<int64_t>(us);
}

int64_t unitsToUs(int64_t units, uint32_t timescale) {
    return saturateUs(static_cast<__int128>(units) * 1000000 / timescale);
}

// Rounded toward minus infinity, so that a time before the edit's start stays negative; plus offsetUs,
// kept inside int64.
int64_t unitsToUsFloor(int64_t units, uint32_t timescale, int64_t offsetUs) {
    const __int128 scaled = static_cast<__int128>(units) * 1000000;
    __int128 us = scaled / timescale;
    if (scaled < 0 && us * timescale != scaled) --us;
    return saturateUs(us + offsetUs);
}

// Decoding times (in their timescale) are kept below this, so that adding a 32-bit delta or offset
// never overflows.
constexpr int64_t kMaxDecodeUnits = INT64_C(1) << 56;

// Fragment data offsets are kept below this, so that the samples' sizes can be added to them.
constexpr uint64_t kMaxDataOffset = UINT64_C(1) << 62;

// Edit times and durations are kept below this (in their timescale, 35 years at 1000 a second), so that
// their microseconds, sums and products stay far from overflow.
constexpr int64_t kMaxEditUnits = INT64_C(1) << 40;

// Box types a file may start with; anything else is not an ISO base media file.
bool isTopLevelType(uint32_t type) {
    // Four-character literals compare equal to values read big-endian because GCC and Clang put
    // the first character in the highest byte: 'moov' is 0x6d6f6f76.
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
    uint32_t trackId = 0;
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
    // stsz also holds the body of an stz2 box and stco that of a co64 box; the two flags below
    // tell which layout to read.
    ByteReader stsd, stts, ctts, stss, stsc, stsz, stco;
    bool hasStsd = false, hasStts = false, hasCtts = false, hasStss = false, hasStsc = false;
    bool hasStsz = false, hasStco = false;
    bool stz2 = false, co64 = false;
};

// The defaults of a fragmented track's samples (moov/mvex/trex).
struct TrackExtends {
    uint32_t descriptionIndex = 1;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

// What one opening may still spend, and whether it was told to stop.
class OpenBudget {
public:
    explicit OpenBudget(const std::atomic<bool>* abort) : mAbort(abort) {}

    bool aborted() const { return mAbort != nullptr && mAbort->load(std::memory_order_relaxed); }
    // Metadata read into memory entitles the tables to more samples.
    void addMetadata(uint64_t bytes) { mSamplesLeft += bytes / MPEG4Extractor::kMetadataBytesPerSample; }
    // Takes n samples off the budget; false (nothing taken) when it does not hold them.
    bool takeSamples(uint64_t n) {
        if (n > mSamplesLeft) return false;
        mSamplesLeft -= n;
        return true;
    }

private:
    const std::atomic<bool>* const mAbort;
    uint64_t mSamplesLeft = MPEG4Extractor::kFixedSampleBudget;
};

// How often long loops over samples look at the abort flag.
constexpr uint32_t kAbortPollMask = 0xffff;

// Parses an MPEG-4 descriptor header: tag and its length (up to four 7-bit groups).
bool readDescriptor(ByteReader& r, uint8_t* tag, ByteReader* body) {
    if (!r.u8(tag)) return false;
    // Each byte gives 7 bits and its top bit says that another follows: 0x81 0x00 is 128, and 0x80
    // 0x80 0x80 0x22 is 34. A fifth group is refused, and sub fails when the body would overrun
    // its parent.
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
    // Reads from the highest bit of each byte down. When the data runs out *out is left alone but
    // the position has already moved, so a caller has to give up after a failure. An n above 32
    // would lose the high bits.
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
    // Traced for the bytes 0x12 0x10: 5 bits give object type 2, 4 bits give index 4 and so 44100,
    // 4 bits give 2 channels. Type 31 is an escape, the real one being 32 plus the next 6 bits.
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
    // The descriptors are nested: the outer one (tag 0x03) holds the decoder one (0x04), which may
    // hold the decoder-specific info (0x05). A wrong tag at either of the first two levels fails
    // the whole box.
    if (!readFullBoxHeader(r, &version) || !readDescriptor(r, &tag, &es) || tag != 0x03) return false;
    if (!es.skip(2) || !es.u8(&flags)) return false;
    // Three flag bits announce optional fields ahead of the decoder descriptor: two bytes, a
    // length-prefixed URL, two bytes. Each present one has to be stepped over, or the next tag
    // would be read from the middle of it.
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
    // The info is optional: if there is none or a descriptor is cut, the function still succeeds
    // with an empty asc. The AAC branch of parseAudioEntry then rejects it, while the MP3 branch
    // does not need it.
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

// Builds one track: the sample entry and the moov's tables first, then the samples of every fragment
// in file order, then times, sync samples and durations. While it is being built, a sample holds its
// composition time in media units in mTimeUs and its decoding delta in media units in mDurationUs.
class TrackBuilder {
public:
    TrackBuilder(const TrackBoxes& boxes, const TrackExtends* extends, uint32_t movieTimescale, uint64_t fileSize,
                 OpenBudget* budget)
        : mBoxes(boxes),
          mFragmented(extends != nullptr),
          mExtends(extends != nullptr ? *extends : TrackExtends()),
          mMovieTimescale(movieTimescale),
          mFileSize(fileSize),
          mBudget(budget) {}

    // The sample entry and the moov's samples (none for a fragmented track that keeps them all in
    // fragments); false, with the reason logged, when the track cannot be played.
    bool begin();
    // The samples of one traf (its body, without tfhd's track id check) of the moof at moofOffset.
    // *dataEnd is where the data of the previous traf of the moof ended (the moof's offset for the
    // first); it becomes where this traf's data ends. False when the track cannot be played any more.
    bool addFragment(ByteReader traf, uint64_t moofOffset, uint64_t* dataEnd);
    // The track, or null (with the reason logged) when it cannot be played.
    sp<MPEG4Track> finish();

    uint32_t trackId() const { return mBoxes.trackId; }
    uint32_t handler() const { return mBoxes.handler; }
    // The first video or audio track of the file: the one of its kind that is played.
    bool firstOfKind = false;
    // A track without a single sample: leaving it out loses nothing of the file.
    bool empty() const { return mEmpty; }
    bool fragmented() const { return mFragmented; }
    bool failed() const { return mFailed; }

private:
    const TrackBoxes mBoxes;
    const bool mFragmented;
    const TrackExtends mExtends;
    const uint32_t mMovieTimescale;
    const uint64_t mFileSize;
    OpenBudget* const mBudget;
    sp<MPEG4Track> mTrack;
    int64_t mNextDecodeTime = 0;  // media units: where the next sample's decoding starts
    bool mFailed = false;
    bool mEmpty = false;

    bool fail(const char* why) {
        ALOGW("track skipped: %s", why);
        mFailed = true;
        return false;
    }
    bool parseSampleEntry();
    bool parseVisualEntry(uint32_t type, ByteReader entry);
    bool parseAudioEntry(ByteReader entry);
    // Room for n more samples in the track and in the opening's budget.
    bool reserveSamples(uint64_t n);
    bool addTableSamples();
    bool addTrun(ByteReader trun, uint64_t base, uint64_t* dataPos, uint32_t defaultDuration,
                 uint32_t defaultSize, uint32_t defaultFlags);
    bool finishTimes();
    void addDerivedKeys();
};

bool TrackBuilder::begin() {
    if (mBoxes.handler != 'vide' && mBoxes.handler != 'soun') {
        ALOGI("track with handler '%s' skipped", FourCC(mBoxes.handler).c_str());
        mFailed = true;
        return false;
    }
    if (mBoxes.timescale == 0) return fail("zero timescale");
    const bool tables = mBoxes.hasStts && mBoxes.hasStsc && mBoxes.hasStsz && mBoxes.hasStco;
    if (!mBoxes.hasStsd || (!tables && !mFragmented)) return fail("incomplete sample table");
    mTrack = new MPEG4Track;
    mTrack->mMeta = new MetaData;
    mTrack->mIsVideo = mBoxes.handler == 'vide';
    if (!parseSampleEntry()) {
        mFailed = true;
        return false;
    }
    return !tables || addTableSamples();
}

sp<MPEG4Track> TrackBuilder::finish() {
    if (mFailed) return nullptr;
    if (mTrack->mSamples.empty()) {
        mEmpty = true;
        fail("no samples");
        return nullptr;
    }
    if (!finishTimes()) return nullptr;
    addDerivedKeys();
    return mTrack;
}

bool TrackBuilder::reserveSamples(uint64_t n) {
    const uint64_t have = mTrack->mSamples.size();
    if (have + n > MPEG4Extractor::kMaxSampleCount) return fail("absurd sample count");
    if (!mBudget->takeSamples(n)) return fail("more samples than the file's metadata can describe");
    return true;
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
    // The fixed part is 78 bytes: 24 before the dimensions, 4 for them, 50 after. Child boxes
    // start right behind it, so a wrong total would make nextBox misread them.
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
            // The low two bits hold the length size minus one: 0xff gives 4-byte prefixes. The
            // value 2, which would mean 3 bytes, is refused.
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
    // The entry's rate is 16.16 fixed point: 0xac440000 is 44100. For AAC the decoder
    // configuration replaces it below; MP3 keeps it.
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

bool TrackBuilder::addTableSamples() {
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
    if (count == 0 && !mFragmented) mEmpty = true;
    if (count == 0) return mFragmented || fail("no samples");
    if (count > MPEG4Extractor::kMaxSampleCount || count > mFileSize) return fail("absurd sample count");
    if (uniformSize == 0 && static_cast<uint64_t>(count) * fieldBits > static_cast<uint64_t>(sz.remaining()) * 8) {
        return fail("sample size table shorter than its count");
    }
    if (uniformSize != 0 && static_cast<uint64_t>(uniformSize) * count > mFileSize) {
        return fail("samples larger than the file");
    }
    if (!reserveSamples(count)) return false;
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
        if ((i & kAbortPollMask) == 0 && mBudget->aborted()) return fail("opening stopped");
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
        if ((chunk & kAbortPollMask) == 0 && mBudget->aborted()) return fail("opening stopped");
    }
    if (index < count) return fail("chunks hold fewer samples than the size table");

    // Decoding times and composition offsets, in media units.
    ByteReader ts = mBoxes.stts;
    uint32_t entries;
    if (!readFullBoxHeader(ts, &version) || !ts.u32(&entries)) return fail("short stts");
    int64_t t = 0;
    index = 0;
    uint32_t delta = 0;
    for (uint32_t e = 0; e < entries && index < count; ++e) {
        uint32_t n;
        if (!ts.u32(&n) || !ts.u32(&delta)) return fail("short stts");
        for (uint32_t k = 0; k < n && index < count; ++k, ++index) {
            samples[index].mTimeUs = t;
            samples[index].mDurationUs = delta;
            t += delta;
        }
    }
    if (index == 0) return fail("empty stts");
    for (; index < count; ++index) {  // a short table: the last delta goes on
        samples[index].mTimeUs = t;
        samples[index].mDurationUs = delta;
        t += delta;
    }
    mNextDecodeTime = std::min(t, kMaxDecodeUnits);

    if (mBoxes.hasCtts) {
        ByteReader ct = mBoxes.ctts;
        if (!readFullBoxHeader(ct, &version) || !ct.u32(&entries)) return fail("short ctts");
        index = 0;
        for (uint32_t e = 0; e < entries && index < count; ++e) {
            uint32_t n, offset;
            if (!ct.u32(&n) || !ct.u32(&offset)) return fail("short ctts");
            for (uint32_t k = 0; k < n && index < count; ++k, ++index) {
                samples[index].mTimeUs += static_cast<int32_t>(offset);
            }
        }
    }

    // Sync samples. Without stss every sample is one.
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
    return true;
}

bool TrackBuilder::addFragment(ByteReader traf, uint64_t moofOffset, uint64_t* dataEnd) {
    if (mFailed) return false;
    ByteReader tfhd, tfdt;
    bool haveTfhd = false, haveTfdt = false;
    {
        ByteReader r = traf;
        uint32_t type;
        ByteReader body;
        bool malformed;
        while (r.nextBox(&type, &body, &malformed)) {
            if (type == 'tfhd' && !haveTfhd) {
                tfhd = body;
                haveTfhd = true;
            } else if (type == 'tfdt' && !haveTfdt) {
                tfdt = body;
                haveTfdt = true;
            }
        }
        if (malformed) return fail("malformed track fragment");
    }
    uint8_t version;
    uint32_t flags, id;
    if (!haveTfhd || !tfhd.u8(&version) || !tfhd.u24(&flags) || !tfhd.u32(&id)) return fail("short tfhd");
    // The data of a fragment is at the explicit base, else the moof, else where the previous traf's ended.
    uint64_t base = (flags & 0x020000) ? moofOffset : *dataEnd;
    if ((flags & 0x000001) && !tfhd.u64(&base)) return fail("short tfhd");
    if (base > kMaxDataOffset) return fail("fragment data offset out of range");
    uint32_t description = mExtends.descriptionIndex, duration = mExtends.duration, size = mExtends.size;
    uint32_t sampleFlags = mExtends.flags;
    if (((flags & 0x02) && !tfhd.u32(&description)) || ((flags & 0x08) && !tfhd.u32(&duration)) ||
        ((flags & 0x10) && !tfhd.u32(&size)) || ((flags & 0x20) && !tfhd.u32(&sampleFlags))) {
        return fail("short tfhd");
    }
    if (description > 1) return fail("fragments use a second sample description");
    if (haveTfdt) {
        uint64_t decodeTime;
        uint32_t t32;
        if (!readFullBoxHeader(tfdt, &version)) return fail("short tfdt");
        if (version == 1) {
            if (!tfdt.u64(&decodeTime)) return fail("short tfdt");
        } else {
            if (!tfdt.u32(&t32)) return fail("short tfdt");
            decodeTime = t32;
        }
        mNextDecodeTime = static_cast<int64_t>(std::min<uint64_t>(decodeTime, kMaxDecodeUnits));
    }

    uint64_t dataPos = base;
    uint32_t type;
    ByteReader body;
    bool malformed;
    while (traf.nextBox(&type, &body, &malformed)) {
        if (type == 'trun' && !addTrun(body, base, &dataPos, duration, size, sampleFlags)) return false;
    }
    *dataEnd = dataPos;
    return true;
}

bool TrackBuilder::addTrun(ByteReader r, uint64_t base, uint64_t* dataPos, uint32_t defaultDuration,
                           uint32_t defaultSize, uint32_t defaultFlags) {
    uint8_t version;
    uint32_t flags, count;
    if (!r.u8(&version) || !r.u24(&flags) || !r.u32(&count)) return fail("short trun");
    if (flags & 0x001) {
        uint32_t offset;
        if (!r.u32(&offset)) return fail("short trun");
        // Data past the end of the file (a file cut short) fails when it is read.
        const int64_t at = static_cast<int64_t>(base) + static_cast<int32_t>(offset);
        if (at < 0) return fail("trun data before the file");
        *dataPos = static_cast<uint64_t>(at);
    }
    uint32_t firstFlags = 0;
    const bool haveFirstFlags = (flags & 0x004) != 0;
    if (haveFirstFlags && !r.u32(&firstFlags)) return fail("short trun");
    const bool haveDuration = flags & 0x100, haveSize = flags & 0x200, haveFlags = flags & 0x400,
               haveOffset = flags & 0x800;
    const uint64_t fieldBytes = 4 * (haveDuration + haveSize + haveFlags + haveOffset);
    if (static_cast<uint64_t>(count) * fieldBytes > r.remaining()) return fail("trun shorter than its count");
    if (count == 0) return true;
    if (!reserveSamples(count)) return false;
    std::vector<MPEG4Sample>& samples = mTrack->mSamples;
    if (samples.size() + count > samples.capacity()) {  // growing by half, not doubling, bounds the peak
        samples.reserve(std::max<size_t>(samples.size() + count, samples.capacity() + samples.capacity() / 2));
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t duration = defaultDuration, size = defaultSize, sampleFlags = defaultFlags, offset = 0;
        if (haveDuration) r.u32(&duration);
        if (haveSize) r.u32(&size);
        if (haveFlags) r.u32(&sampleFlags);
        if (haveOffset) r.u32(&offset);
        if (i == 0 && haveFirstFlags) sampleFlags = firstFlags;
        // Composition offsets are signed in version 1 and, read so, in the version 0 that encoders write.
        const bool sync = !mTrack->mIsVideo || (sampleFlags & 0x00010000) == 0;  // sample_is_non_sync_sample
        samples.push_back(MPEG4Sample{*dataPos, size, sync, mNextDecodeTime + static_cast<int32_t>(offset), duration});
        *dataPos += size;
        mNextDecodeTime = std::min<int64_t>(mNextDecodeTime + duration, kMaxDecodeUnits);
        if ((i & kAbortPollMask) == 0 && mBudget->aborted()) return fail("opening stopped");
    }
    return true;
}

bool TrackBuilder::finishTimes() {
    std::vector<MPEG4Sample>& samples = mTrack->mSamples;
    const size_t count = samples.size();
    const uint32_t timescale = mBoxes.timescale;
    const int64_t decodeEnd = mNextDecodeTime;

    // The usual frame duration: the decoding delta of the longest run of equal ones.
    uint32_t commonDelta = 0;
    for (size_t i = 0, longestRun = 0; i < count;) {
        size_t j = i + 1;
        while (j < count && samples[j].mDurationUs == samples[i].mDurationUs) ++j;
        if (j - i > longestRun && samples[i].mDurationUs > 0) {
            longestRun = j - i;
            commonDelta = static_cast<uint32_t>(samples[i].mDurationUs);
        }
        i = j;
    }

    // Times on the edit's timeline. An empty edit delays the track. Video: the edit's media time is the
    // first frame shown, at the delay; the samples before it (references of a copy cut inside a GOP)
    // keep their true, negative times. Audio: the edit's media time is the encoder delay (below), cut
    // from the decoded sound by the codec, so the samples keep their composition times.
    const int64_t delayUs = mMovieTimescale > 0 ? unitsToUs(mBoxes.emptyEditDuration, mMovieTimescale) : 0;
    const int64_t mediaStart = (mTrack->mIsVideo && mBoxes.hasEdit) ? mBoxes.editMediaTime : 0;
    for (size_t i = 0; i < count; ++i) {
        MPEG4Sample& s = samples[i];
        const int64_t units = s.mTimeUs - mediaStart;
        s.mTimeUs = unitsToUsFloor(units, timescale, units >= 0 ? delayUs : 0);
        s.mDurationUs = unitsToUs(s.mDurationUs, timescale);
        if (s.mTimeUs < 0) ++mTrack->mPreRollCount;
        if ((i & kAbortPollMask) == 0 && mBudget->aborted()) return fail("opening stopped");
    }

    // Duration: the delay and the edit's length; without an edit (or one of length 0, "to the end"),
    // the media header's from the edit's start, else the decoding span. The media header of a
    // fragmented track covers only the samples in the moov, so there the decoding span counts too.
    if (mBoxes.hasEdit && mBoxes.editSegmentDuration > 0 && mMovieTimescale > 0) {
        mTrack->mDurationUs = delayUs + unitsToUs(mBoxes.editSegmentDuration, mMovieTimescale);
    } else {
        int64_t units = (mBoxes.mediaDuration > 0 && mBoxes.mediaDuration < (1ull << 62))
                                ? static_cast<int64_t>(mBoxes.mediaDuration)
                                : decodeEnd;
        if (mFragmented) units = std::max(units, decodeEnd);
        mTrack->mDurationUs = unitsToUsFloor(std::max<int64_t>(0, units - mediaStart), timescale, delayUs);
    }

    // Odd times stay near the samples: a duration that runs on long after the last sample ends with it,
    // and no sample is due long after the end.
    int64_t samplesEndUs = 0;
    for (const MPEG4Sample& s : samples) samplesEndUs = std::max(samplesEndUs, s.mTimeUs + s.mDurationUs);
    if (mTrack->mDurationUs > samplesEndUs + MPEG4Extractor::kMaxTimePastEndUs) {
        ALOGW("track duration %" PRId64 " us cut to the end of its samples, %" PRId64 " us", mTrack->mDurationUs,
              samplesEndUs);
        mTrack->mDurationUs = samplesEndUs;
    }
    // An edit's length ends the track there.
    if (mBoxes.hasEdit && mBoxes.editSegmentDuration > 0 && mMovieTimescale > 0) {
        mTrack->mEditEndUs = mTrack->mDurationUs;
    }
    if (mTrack->mDurationUs > MPEG4Extractor::kMaxDurationUs) return fail("duration past the player's range");
    const int64_t latestUs = mTrack->mDurationUs + MPEG4Extractor::kMaxTimePastEndUs;
    size_t moved = 0;
    for (MPEG4Sample& s : samples) {
        if (s.mTimeUs > latestUs) {
            s.mTimeUs = latestUs;
            ++moved;
        }
        s.mDurationUs = std::min(s.mDurationUs, latestUs);
    }
    if (moved > 0) ALOGW("%zu samples due long after the track's end moved to %" PRId64 " us", moved, latestUs);
    if (delayUs > 0) mTrack->mMeta->setInt64(kKeyEditDelayUs, delayUs);

    // Sync samples; a track without any starts at its first sample.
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

// Compares exactly with the three quarter turns in 16.16 fixed point, where 0x10000 is 1. Any
// other matrix, mirrored or scaled ones included, counts as no rotation.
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
    // Creation and modification times, then the track id; then reserved, duration, reserved, layer,
    // group, volume, reserved.
    if (!r.skip(version == 1 ? 16 : 8) || !r.u32(&boxes->trackId)) return false;
    if (!r.skip(version == 1 ? 12 : 8) || !r.skip(16)) return false;
    uint32_t matrix[9];
    for (uint32_t& v : matrix) {
        if (!r.u32(&v)) return false;
    }
    const int32_t m[4] = {static_cast<int32_t>(matrix[0]), static_cast<int32_t>(matrix[1]),
                          static_cast<int32_t>(matrix[3]), static_cast<int32_t>(matrix[4])};
    boxes->rotation = rotationOfMatrix(m);
    return true;
}

// moov/mvex: the sample defaults of each fragmented track, by track id.
void parseMvex(ByteReader r, std::map<uint32_t, TrackExtends>* extends) {
    uint32_t type;
    ByteReader body;
    bool malformed;
    while (r.nextBox(&type, &body, &malformed)) {
        if (type != 'trex') continue;
        uint8_t version;
        uint32_t id;
        TrackExtends e;
        if (readFullBoxHeader(body, &version) && body.u32(&id) && body.u32(&e.descriptionIndex) &&
            body.u32(&e.duration) && body.u32(&e.size) && body.u32(&e.flags)) {
            (*extends)[id] = e;
        }
    }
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
    // All ones stands for an unknown duration and is stored as 0, which makes buildSamples use the
    // decoding span.
    boxes->mediaDuration = d32 == UINT32_MAX ? 0 : d32;
    return true;
}

// Only notes where each table lies; the contents are checked later in TrackBuilder. Of repeated
// boxes the last one counts, and a size or offset table sets its layout flag along with its reader
// so that the two cannot disagree.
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
            // Zero makes TrackBuilder refuse the track, so a cut mdhd does not leave a timescale
            // without its duration in use.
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


// One opening of a file: the moov and the tracks begun from it, then the moofs that follow.
class FileParser {
public:
    FileParser(const sp<DataSource>& source, uint64_t fileSize, const std::atomic<bool>* abort)
        : mSource(source), mFileSize(fileSize), mBudget(abort) {}

    OpenBudget& budget() { return mBudget; }
    bool fragmented() const { return mFragmented; }

    // The moov's body at offset: the file keys and every trak, begun.
    status_t readMoov(off64_t offset, uint64_t size);
    // A moof (box at offset, body of size bytes after a header of header bytes): its fragments join
    // their tracks. False when the fragments cannot be read any more (the fragmented tracks are then
    // left out, never played in part).
    status_t readMoof(off64_t offset, uint64_t header, uint64_t size);
    // The fragmented tracks are left out (their fragments could not all be read).
    void dropFragmentedTracks();
    // A track of the file is left out: noted when it is the first of its kind.
    void leftOut(const TrackBuilder& b);
    // The finished tracks, file metadata and movie header values.
    status_t finish(std::vector<sp<MPEG4Track>>* tracks, sp<MetaData>* fileMeta, uint32_t* movieTimescale,
                    uint64_t* movieDuration);

private:
    const sp<DataSource> mSource;
    const uint64_t mFileSize;
    OpenBudget mBudget;
    std::vector<uint8_t> mMoov;  // the trak boxes point into it until their tracks are begun
    std::vector<uint8_t> mMoof;
    std::vector<std::unique_ptr<TrackBuilder>> mBuilders;
    // The first video and the first audio track are the ones the player plays: the file is refused
    // when either is left out, never played in part. Set when one is.
    const char* mFirstLeftOut = nullptr;
    bool mSeenVideo = false, mSeenAudio = false;
    sp<MetaData> mFileMeta = new MetaData;
    uint32_t mMovieTimescale = 0;
    uint64_t mMovieDuration = 0;
    bool mFragmented = false;
};

status_t FileParser::readMoov(off64_t offset, uint64_t size) {
    if (size > MPEG4Extractor::kMaxMoovSize) return ERROR_UNSUPPORTED;
    mMoov.resize(size);
    if (mSource->readAt(offset, mMoov.data(), mMoov.size()) != static_cast<ssize_t>(mMoov.size())) return ERROR_IO;
    mBudget.addMetadata(size);

    // mvhd and mvex first: the traks need the movie timescale and their fragment defaults.
    std::map<uint32_t, TrackExtends> extends;
    ByteReader r(mMoov.data(), mMoov.size());
    uint32_t type;
    ByteReader body;
    bool malformed;
    while (r.nextBox(&type, &body, &malformed)) {
        if (type == 'mvhd') {
            uint8_t version;
            if (!readFullBoxHeader(body, &version)) continue;
            if (version == 1) {
                body.skip(16);
                body.u32(&mMovieTimescale);
                body.u64(&mMovieDuration);
            } else {
                uint32_t d32 = 0;
                body.skip(8);
                body.u32(&mMovieTimescale);
                body.u32(&d32);
                mMovieDuration = d32 == UINT32_MAX ? 0 : d32;
            }
        } else if (type == 'mvex') {
            mFragmented = true;
            parseMvex(body, &extends);
        }
    }
    if (malformed) ALOGW("moov ends in a malformed box");

    r = ByteReader(mMoov.data(), mMoov.size());
    while (r.nextBox(&type, &body, &malformed)) {
        if (mBudget.aborted()) return INVALID_OPERATION;
        if (type == 'udta') {
            parseUdta(body, mFileMeta.get());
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
            auto found = extends.find(boxes.trackId);
            std::unique_ptr<TrackBuilder> builder(new TrackBuilder(
                    boxes, found != extends.end() ? &found->second : nullptr, mMovieTimescale, mFileSize, &mBudget));
            bool* seen = boxes.handler == 'vide' ? &mSeenVideo : boxes.handler == 'soun' ? &mSeenAudio : nullptr;
            if (seen != nullptr && !*seen) {
                *seen = true;
                builder->firstOfKind = true;
            }
            if (builder->begin()) {
                mBuilders.push_back(std::move(builder));
            } else {
                leftOut(*builder);
            }
        }
    }
    return mBudget.aborted() ? INVALID_OPERATION : OK;
}

status_t FileParser::readMoof(off64_t offset, uint64_t header, uint64_t size) {
    if (size > MPEG4Extractor::kMaxMoovSize) {
        ALOGW("moof of %" PRIu64 " bytes is more than the parser reads", size);
        return ERROR_UNSUPPORTED;
    }
    mMoof.resize(size);
    if (mSource->readAt(offset + static_cast<off64_t>(header), mMoof.data(), mMoof.size()) !=
        static_cast<ssize_t>(mMoof.size())) {
        return ERROR_IO;
    }
    mBudget.addMetadata(size);
    ByteReader r(mMoof.data(), mMoof.size());
    uint64_t dataEnd = static_cast<uint64_t>(offset);  // the first traf's data starts at the moof
    uint32_t type;
    ByteReader traf;
    bool malformed;
    while (r.nextBox(&type, &traf, &malformed)) {
        if (type != 'traf') continue;
        // tfhd, the first box of a traf, names the track.
        ByteReader probe = traf, tfhd;
        uint32_t firstType, id = 0;
        uint8_t version;
        if (!probe.nextBox(&firstType, &tfhd, &malformed) || firstType != 'tfhd' ||
            !readFullBoxHeader(tfhd, &version) || !tfhd.u32(&id)) {
            ALOGW("track fragment without tfhd skipped");
            continue;
        }
        for (std::unique_ptr<TrackBuilder>& b : mBuilders) {
            if (b != nullptr && b->fragmented() && b->trackId() == id) {
                b->addFragment(traf, static_cast<uint64_t>(offset), &dataEnd);
                break;
            }
        }
    }
    if (malformed) ALOGW("moof ends in a malformed box");
    return mBudget.aborted() ? INVALID_OPERATION : OK;
}

void FileParser::dropFragmentedTracks() {
    for (std::unique_ptr<TrackBuilder>& b : mBuilders) {
        if (b != nullptr && b->fragmented()) {
            ALOGW("track %u skipped: its fragments cannot all be read", b->trackId());
            leftOut(*b);
            b.reset();
        }
    }
}

void FileParser::leftOut(const TrackBuilder& b) {
    if (mFirstLeftOut == nullptr && b.firstOfKind && !b.empty()) mFirstLeftOut = b.handler() == 'vide' ? "video" : "audio";
}

status_t FileParser::finish(std::vector<sp<MPEG4Track>>* tracks, sp<MetaData>* fileMeta, uint32_t* movieTimescale,
                            uint64_t* movieDuration) {
    for (std::unique_ptr<TrackBuilder>& b : mBuilders) {
        if (b == nullptr) continue;
        sp<MPEG4Track> track = b->finish();
        if (mBudget.aborted()) return INVALID_OPERATION;
        if (track != nullptr) {
            tracks->push_back(track);
        } else {
            leftOut(*b);
        }
        b.reset();
    }
    if (mFirstLeftOut != nullptr) {
        ALOGE("file refused: its first %s track cannot be played", mFirstLeftOut);
        tracks->clear();
        return ERROR_UNSUPPORTED;
    }
    *fileMeta = mFileMeta;
    *movieTimescale = mMovieTimescale;
    *movieDuration = mMovieDuration;
    return OK;
}

}  // namespace

MPEG4Extractor::MPEG4Extractor(const sp<DataSource>& source, const std::atomic<bool>* abort) : mDataSource(source) {
    try {
        mInitCheck = parse(abort);
    } catch (const std::bad_alloc&) {
        ALOGE("out of memory while parsing");
        mInitCheck = NO_MEMORY;
    }
    if (mInitCheck != OK) {
        ALOGW("no playable track: %s", statusToString(mInitCheck));
        mTracks.clear();
        mFileMeta.clear();
    }
}

MPEG4Extractor::~MPEG4Extractor() = default;

status_t MPEG4Extractor::parse(const std::atomic<bool>* abort) {
    if (mDataSource == nullptr || mDataSource->initCheck() != OK) return NO_INIT;
    off64_t fileSize;
    if (mDataSource->getSize(&fileSize) != OK || fileSize < 8) return ERROR_MALFORMED;
    FileParser parser(mDataSource, static_cast<uint64_t>(fileSize), abort);

    // Top level: the moov, then (in a fragmented file) every moof after it; the other boxes (ftyp,
    // mdat, free, sidx, mfra, our own 'kvfd', ...) are skipped.
    bool haveMoov = false;
    off64_t offset = 0;
    bool first = true;
    while (offset + 8 <= fileSize) {
        if (parser.budget().aborted()) return INVALID_OPERATION;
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
        const bool cut = size < header || size > static_cast<uint64_t>(fileSize - offset);
        if (cut) {
            // The walk ends here. Past a fragmented moov only a cut mdat (a file cut inside its last
            // fragment's data, whose reads then fail) keeps the fragments read so far.
            if (type == 'moov' && !haveMoov) return ERROR_MALFORMED;
            if (parser.fragmented() && type != 'mdat') parser.dropFragmentedTracks();
            break;
        }
        if (type == 'moov' && !haveMoov) {
            haveMoov = true;
            const status_t err = parser.readMoov(offset + static_cast<off64_t>(header), size - header);
            if (err != OK) return err;
            if (!parser.fragmented()) break;
        } else if (type == 'moof' && parser.fragmented()) {
            const status_t err = parser.readMoof(offset, header, size - header);
            if (err == INVALID_OPERATION) return err;
            if (err != OK) {
                parser.dropFragmentedTracks();
                break;
            }
        }
        offset += static_cast<off64_t>(size);
    }
    if (first) return ERROR_UNSUPPORTED;
    if (!haveMoov) return ERROR_MALFORMED;

    sp<MetaData> fileMeta;
    uint32_t movieTimescale = 0;
    uint64_t movieDuration = 0;
    const status_t err = parser.finish(&mTracks, &fileMeta, &movieTimescale, &movieDuration);
    if (err != OK) return err;
    if (mTracks.empty()) return ERROR_MALFORMED;

    bool hasVideo = false;
    int64_t longestUs = 0;
    for (const sp<MPEG4Track>& t : mTracks) {
        hasVideo = hasVideo || t->mIsVideo;
        longestUs = std::max(longestUs, t->mDurationUs);
    }
    // The movie header's duration, unless it runs on long after every track; a fragmented file's covers
    // only the samples in the moov, so there the longest track counts too.
    int64_t durationUs = (movieTimescale > 0 && movieDuration > 0 && movieDuration < (1ull << 62))
                                 ? unitsToUs(static_cast<int64_t>(movieDuration), movieTimescale)
                                 : longestUs;
    if (durationUs > longestUs + kMaxTimePastEndUs) durationUs = longestUs;
    if (parser.fragmented()) durationUs = std::max(durationUs, longestUs);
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

sp<IMediaExtractor> MediaExtractor::Create(const sp<DataSource>& source, const char* mime,
                                           const std::atomic<bool>* abort) {
    if (source == nullptr || source->initCheck() != OK) return nullptr;
    if (mime != nullptr && strcasecmp(mime, MEDIA_MIMETYPE_CONTAINER_MPEG4) != 0 &&
        strcasecmp(mime, "audio/mp4") != 0) {
        ALOGW("no extractor for %s", mime);
        return nullptr;
    }
    sp<MPEG4Extractor> extractor = new MPEG4Extractor(source, abort);
    if (extractor->initCheck() != OK) return nullptr;
    return extractor;
}

}  // namespace android
