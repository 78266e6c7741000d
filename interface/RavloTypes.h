// The public enumerations of libravlo. The seek kinds, with the pipelines' frame and mode types, come from
// base/PipelineTypes.h, which every layer shares.
#pragma once

#include <cstdint>

#include "base/PipelineTypes.h"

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
