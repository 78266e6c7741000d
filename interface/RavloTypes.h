// The public enumerations of libravlo, shared by the facade, the engine and the pipelines.
#pragma once

#include <cstdint>

namespace android {

// The facade's state, a bit value. Most requests are accepted only in PREPARED, STARTED and PAUSED.
enum ravlo_state {
    RAVLO_STATE_ERROR = 0,
    RAVLO_STATE_IDLE = 1,
    RAVLO_STATE_INITIALIZING = 2,
    RAVLO_STATE_PREPARED = 4,
    RAVLO_STATE_STARTED = 8,
    RAVLO_STATE_PAUSED = 16,
    RAVLO_STATE_RESET_IN_PROGRESS = 64,
};

enum ravlo_playback_direction {
    RAVLO_PLAYBACK_DIRECTION_FORWARD = 0,
    RAVLO_PLAYBACK_DIRECTION_BACKWARD = 1,
};

// Larger values are refused.
enum ravlo_effect_type {
    RAVLO_EFFECT_NONE = 0,
    RAVLO_EFFECT_SPEED_RAMP = 1,
    RAVLO_EFFECT_REVERSE_SPEED_RAMP = 2,
    RAVLO_EFFECT_BOUNCE = 3,
};

// The caller's seek kinds are 0 to 4; the engine adds 101 and 102, and 100 marks "no seek in flight".
enum ravlo_seek_type {
    RAVLO_SEEK_VIDEO_FAST = 0,      // video only, closest sync frame
    RAVLO_SEEK_EXACT = 1,           // video, then audio at the position video reached
    RAVLO_SEEK_PREVIOUS_FRAME = 2,  // video only; audio follows at the next start
    RAVLO_SEEK_NEXT_FRAME = 3,      // video only; audio follows at the next start
    RAVLO_SEEK_FAST = 4,            // video, then audio, closest sync frame
    RAVLO_SEEK_NONE = 100,
    RAVLO_SEEK_AUDIO_RESYNC = 101,
    RAVLO_SEEK_SMART_VIDEO = 102,
};

// What a pipeline seek does with its target.
enum ravlo_frame_type {
    RAVLO_FRAME_CLOSEST_SYNC = 0,  // the closest sync sample
    RAVLO_FRAME_EXACT = 1,         // the previous sync sample, output before the target dropped
    RAVLO_FRAME_CONTINUE = 3,      // forward only: no flush, decode on and drop output before the target
    RAVLO_FRAME_NEXT = 4,          // the video renderer shows the next frame; no decoder seek
    RAVLO_FRAME_PREVIOUS = 5,      // the video renderer seeks one frame period plus 15000 us back
};

// The pipeline's playing mode. Generators and readers take only 0 and 1.
enum ravlo_mode_type {
    RAVLO_MODE_FORWARD = 0,
    RAVLO_MODE_BACKWARD = 1,
    RAVLO_MODE_FORWARD_ONE_FRAME = 2,
    RAVLO_MODE_BACKWARD_ONE_FRAME = 3,
};

// Keys of RavloWrapper::setParameter / getParameter.
enum {
    KEY_PARAMETER_VIDEO_FRAME_RATE = 31505,    // get: int32 frame rate, -1 when unknown
    HOVERING_TYPE = 31950,                     // set/get: int32 0 or 1
    KEY_PARAMETER_HDR_INDICATOR = 35000,       // set: NUL-terminated string
    KEY_PARAMETER_HDR_ENABLE = 35001,          // set: NUL-terminated string "0" or "1"
    EXCLUDE_AUDIO_TRACK = 35004,               // set: int32 0 or 1
    KEY_PARAMETER_FORCE_NORMAL_SPEED = 36000,  // set: int32 0 or 1
};

}  // namespace android
