// Decodes H.264 access units with a closed library and copies each picture into a planar buffer
// with aligned rows. doDecode splits a unit at its start codes and passes the pieces to
// decodeUnit, which leaves picture and status in the struct behind mQvAvcHandle. pictureFits and
// writeImage read them from there, in that order, since the copy itself checks nothing. The first
// picture fixes mStride and mSliceHeight, and later pictures, also those after a flush, are held
// to them. The configuration buffers go through decodeUnit too, whenever initDecoder has created
// the library's decoder.
#define LOG_TAG "ADecoderAvc"

#include "adecoder/ADecoderAvc.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vendor/qvdecoders.h>

#include <foundation/ADebug.h>
#include <log/log.h>

namespace android {

namespace {

constexpr int32_t kColorFormatYUV420Planar = 19;

size_t alignTo16(size_t v) {
    // Adding 15 and clearing the low four bits rounds up: 1080 becomes 1088, while 1920 stays.
    return (v + 15) & ~static_cast<size_t>(15);
}

// The first start code (00 00 01 followed by a non-zero byte) at or after from, or size.
size_t findStartCode(const uint8_t* data, size_t size, size_t from) {
    // Four bytes must remain, so a start code at the very end with nothing behind it is not found.
    // In 00 00 00 01 67 the match is at offset 1; the extra leading zero falls to the unit before,
    // or to none.
    for (size_t i = from; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] != 0) {
            return i;
        }
    }
    return size;
}

}  // namespace

ADecoderAvc::ADecoderAvc(const sp<AMessage>& format, const sp<AMessage>& notify) : ADecoder(format, notify) {
    mName = "QV264D";
}

ADecoderAvc::~ADecoderAvc() {
    resetDecoder();
}

status_t ADecoderAvc::initDecoder() {
    // The decoder must exist before it can take the configuration. If the configuration fails, the
    // handle stays allocated until the next resetDecoder or the destructor releases it.
    if (createQvAvcDecoder() != OK || handleAvcCodecSpecificData() != OK) {
        return UNKNOWN_ERROR;
    }
    return OK;
}

status_t ADecoderAvc::createOutputFormat() {
    CHECK(mInputFormat->findInt32("width", (int32_t*)&mInputWidth));
    CHECK(mInputFormat->findInt32("height", (int32_t*)&mInputHeight));
    // Read as unsigned: a negative size is as refused as a huge one.
    if (mInputWidth == 0 || mInputHeight == 0 || mInputWidth > kMaxDimension || mInputHeight > kMaxDimension) {
        ALOGE("[%s] unsupported picture size %ux%u", mName.c_str(), mInputWidth, mInputHeight);
        return UNKNOWN_ERROR;
    }

    int32_t rotation = 0;
    mInputFormat->findInt32("rotation-degrees", &rotation);
    mOutputFormat->setInt32("width", static_cast<int32_t>(mInputWidth));
    mOutputFormat->setInt32("height", static_cast<int32_t>(mInputHeight));
    mOutputFormat->setRect("crop", 0, 0, static_cast<int32_t>(mInputWidth) - 1, static_cast<int32_t>(mInputHeight) - 1);
    mOutputFormat->setInt32("rotation-degrees", rotation);
    mOutputFormat->setInt32("color-format", kColorFormatYUV420Planar);

    if (mOutputBufferCount == 0) {
        mOutputBufferCount = kOutputBufferCount;
    }
    // One full plane and two of a quarter each: 1920x1080 is aligned to 1920x1088 and takes
    // 2088960 * 3 / 2 = 3133440 bytes.
    mOutputBufferSize = alignTo16(mInputWidth) * alignTo16(mInputHeight) * 3 / 2;
    return OK;
}

// Runs under mLock, from completeFlush_l. Output format, buffer size and mFirstFrame are left
// alone, so the layout known to the owner stays valid.
status_t ADecoderAvc::flushDecoder() {
    // The decoder is created again and fed the configuration again.
    resetDecoder();
    initDecoder();
    return OK;
}

status_t ADecoderAvc::resetDecoder() {
    // A non-null handle means that qv264_init succeeded, because createQvAvcDecoder clears the
    // member on each failure; so init and deinit stay paired and a second call does nothing.
    if (mQvAvcHandle != nullptr) {
        if (mQvAvcHandle->decoder != nullptr) {
            qv264d_delete(mQvAvcHandle->decoder);
        }
        qv264_deinit();
        free(mQvAvcHandle);
        mQvAvcHandle = nullptr;
    }
    return OK;
}

status_t ADecoderAvc::createQvAvcDecoder() {
    // Overwrites the member, so an earlier handle must have been released, as flushDecoder does
    // through resetDecoder. calloc leaves decoder null until it is created.
    mQvAvcHandle = static_cast<QVOMX264D_SW_HANDLE*>(calloc(1, sizeof(QVOMX264D_SW_HANDLE)));
    if (mQvAvcHandle == nullptr) {
        ALOGE("[%s] mQvAvcHandle failed to allocate QVOMX264D_SW_HANDLE", mName.c_str());
        return UNKNOWN_ERROR;
    }

    int32_t err = qv264_init();
    if (err != 0) {
        ALOGE("[%s] failed to qv264_init err (%d)", mName.c_str(), err);
        free(mQvAvcHandle);
        mQvAvcHandle = nullptr;
        return UNKNOWN_ERROR;
    }

    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    CHECK(processors >= 1);
    mQvAvcHandle->param.mode = QV264D_MODE_FRAME;
    mQvAvcHandle->param.reserved0 = 0;
    // Eight processors give four threads; three or fewer give two.
    mQvAvcHandle->param.threads = processors >= 4 ? 4 : 2;
    mQvAvcHandle->param.reserved1 = 0;

    err = 0;
    mQvAvcHandle->decoder = qv264d_create(&mQvAvcHandle->param, &err);
    if (mQvAvcHandle->decoder == nullptr || err < 0) {
        ALOGE("[%s] failed to create qv264d err (%d)", mName.c_str(), err);
        if (mQvAvcHandle->decoder != nullptr) {
            qv264d_delete(mQvAvcHandle->decoder);
        }
        qv264_deinit();
        free(mQvAvcHandle);
        mQvAvcHandle = nullptr;
        return UNKNOWN_ERROR;
    }
    return OK;
}

status_t ADecoderAvc::handleAvcCodecSpecificData() {
    // Goes through csd-0, csd-1 and on to the first missing key. A gap ends the walk, and a track
    // without such buffers gives OK.
    for (int i = 0;; ++i) {
        char key[16];
        snprintf(key, sizeof(key), "csd-%d", i);
        sp<ABuffer> csd;
        if (!mInputFormat->findBuffer(key, &csd)) {
            return OK;
        }
        if (csd == nullptr || decodeUnit(csd->data(), csd->size()) < 0) {
            ALOGE("failed to process codec specific data");
            return UNKNOWN_ERROR;
        }
    }
}

int32_t ADecoderAvc::decodeUnit(const uint8_t* data, size_t size) {
    mQvAvcHandle->bitstream.data = data;
    mQvAvcHandle->bitstream.size = static_cast<int32_t>(size);
    mQvAvcHandle->bitstream.offset = 0;
    mQvAvcHandle->bitstream.tag = QV264D_BITSTREAM_TAG;
    mQvAvcHandle->status.picture = 0;
    return qv264d_decode(mQvAvcHandle->decoder, &mQvAvcHandle->bitstream, &mQvAvcHandle->image,
                         &mQvAvcHandle->status);
}

bool ADecoderAvc::pictureFits(size_t capacity) const {
    const QVCMN_IMGB& image = mQvAvcHandle->image;
    const QV264D_STATUS& status = mQvAvcHandle->status;
    if (mStride * mSliceHeight * 3 / 2 > capacity) {
        return false;
    }
    if (status.width <= 0 || status.height <= 0 || static_cast<size_t>(status.width) > mStride ||
        static_cast<size_t>(status.height) > mSliceHeight) {
        return false;
    }
    for (int plane = 0; plane < 3; ++plane) {
        // For a 1920x1088 layout, luma may have 1920 bytes in 1088 rows and each chroma plane 960
        // bytes in 544 rows.
        const size_t rowLimit = plane == 0 ? mStride : mStride / 2;
        // The V plane is written with as many rows as the U plane.
        const int32_t rows = plane == 0 ? image.h[0] : image.h[1];
        const size_t rowCount = plane == 0 ? mSliceHeight : mSliceHeight / 2;
        if (image.a[plane] == nullptr || image.w[plane] < 0 || rows < 0 || image.s[plane] < image.w[plane] ||
            static_cast<size_t>(image.w[plane]) > rowLimit || static_cast<size_t>(rows) > rowCount) {
            return false;
        }
    }
    return true;
}

status_t ADecoderAvc::doDecode(const sp<ABuffer>& in, const sp<MediaCodecBuffer>& out) {
    if (mQvAvcHandle == nullptr) {
        ALOGE("[%s] no decoder", mName.c_str());
        return UNKNOWN_ERROR;
    }

    const uint8_t* data = in->data();
    const size_t size = in->size();
    // decodeUnit clears this as well, but an access unit without any start code never gets there
    // and would otherwise repeat the last picture.
    mQvAvcHandle->status.picture = 0;

    // NAL units: each begins at its start code and ends where the next begins; bytes before the first
    // start code belong to none. The first unit that yields a picture ends the access unit.
    size_t start = findStartCode(data, size, 0);
    while (start < size) {
        // Starting three bytes on skips the current start code, so the search moves forward each
        // time. Each piece keeps its own start code.
        const size_t next = findStartCode(data, size, start + 3);
        if (next - start >= 4) {
            const int32_t result = decodeUnit(data + start, next - start);
            if (result < 0) {
                ALOGE("[%s] err (%d), failed to qv264d_decode stream corrupted", mName.c_str(), result);
                return result;
            }
            if (mQvAvcHandle->status.picture != 0) {
                break;
            }
        }
        start = next;
    }

    if (mQvAvcHandle->status.picture == 0) {
        return OK;
    }

    const QV264D_STATUS& status = mQvAvcHandle->status;
    if (mFirstFrame) {
        const size_t stride = alignTo16(status.width > 0 ? status.width : 0);
        const size_t sliceHeight = alignTo16(status.height > 0 ? status.height : 0);
        // For a 1920x1080 track, a 1920x1080 picture gives 3133440 and passes; 1280x720 gives
        // 1382400 and is refused. mFirstFrame then stays set, so the next picture is tested in the
        // same way.
        if (stride * sliceHeight * 3 / 2 != mOutputBufferSize) {
            ALOGE("[%s] first picture %dx%d does not match the track's %ux%u", mName.c_str(), status.width,
                  status.height, mInputWidth, mInputHeight);
            return UNKNOWN_ERROR;
        }
        // Set before the first output, so ADecoder's format notification already carries both
        // fields.
        mOutputFormat->setInt32("stride", static_cast<int32_t>(stride));
        mOutputFormat->setInt32("slice-height", static_cast<int32_t>(sliceHeight));
        mStride = stride;
        mSliceHeight = sliceHeight;
        mFirstFrame = false;
    }
    if (!pictureFits(out->capacity())) {
        ALOGE("[%s] picture %dx%d does not fit the output layout %zux%zu", mName.c_str(), status.width,
              status.height, mStride, mSliceHeight);
        return UNKNOWN_ERROR;
    }

    out->setRange(0, mStride * mSliceHeight * 3 / 2);
    writeImage(&mQvAvcHandle->image, out->base(), mStride, mSliceHeight);
    return OK;
}

// static
void ADecoderAvc::writeImage(const QVCMN_IMGB* image, uint8_t* dst, size_t stride, size_t sliceHeight) {
    // Y.
    const uint8_t* src = static_cast<const uint8_t*>(image->a[0]);
    for (int32_t row = 0; row < image->h[0]; ++row) {
        memcpy(dst, src + static_cast<size_t>(row) * image->s[0], image->w[0]);
        dst += stride;
    }
    if (static_cast<size_t>(image->h[0]) < sliceHeight) {
        // 1080 rows in a layout of 1920x1088 leave eight to skip, 15360 bytes, so that U begins at
        // 2088960 and V at 2611200.
        dst += stride * (sliceHeight - image->h[0]);
    }

    // U, then V with as many rows as U.
    const size_t chromaStride = stride / 2;
    const size_t chromaRows = sliceHeight / 2;
    for (int plane = 1; plane < 3; ++plane) {
        src = static_cast<const uint8_t*>(image->a[plane]);
        for (int32_t row = 0; row < image->h[1]; ++row) {
            memcpy(dst, src + static_cast<size_t>(row) * image->s[plane], image->w[plane]);
            dst += chromaStride;
        }
        if (static_cast<size_t>(image->h[1]) < chromaRows) {
            dst += chromaStride * (chromaRows - image->h[1]);
        }
    }
}

}  // namespace android
