// RavloWrapperListener: the embedder's receiver of player events, and the event codes it receives.
//
// notify runs on "Ravlo Looper" without the facade's lock held: the listener may call back into the
// facade, but a call that waits for the engine (reset, setVideoSurfaceTexture, getCurrentFrame,
// setPlaybackEffect, get/setPlaybackSettings) is refused there with INVALID_OPERATION.
#pragma once

#include <utils/RefBase.h>

namespace android {

class Parcel;

// msg codes of RavloWrapperListener::notify.
enum media_event_type {
    MEDIA_NOP = 0,
    MEDIA_PREPARED = 1,           // obj: the track-information Parcel (null when a reset cut preparation short)
    MEDIA_PLAYBACK_COMPLETE = 2,  // ext1: the playback direction
    MEDIA_SEEK_COMPLETE = 4,
    MEDIA_SET_VIDEO_SIZE = 5,     // ext1: width, ext2: height
    MEDIA_ERROR = 100,            // ext1: MEDIA_ERROR_UNKNOWN, ext2: the status
    MEDIA_INFO = 200,             // ext1: a media_info_type
};

// ext1 of MEDIA_ERROR.
enum media_error_type {
    MEDIA_ERROR_UNKNOWN = 1,
};

// ext1 of MEDIA_INFO.
enum media_info_type {
    MEDIA_INFO_RENDERING_START = 3,
    MEDIA_INFO_SUPER_SLOW_REGIONS = 10974,  // obj: the region Parcel
    MEDIA_INFO_BGM_READY = 10975,
};

class RavloWrapperListener : public RefBase {
public:
    virtual void notify(int msg, int ext1, int ext2, const Parcel* obj) = 0;
};

}  // namespace android
