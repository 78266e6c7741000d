// The words the engine and the pipeline stages share: seek kinds, what a pipeline seek does with its
// target, and a pipeline's playing mode. The facade re-exports them (interface/RavloTypes.h).
#pragma once

namespace android {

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

}  // namespace android
