// What the engine's sources share besides the class: times in seconds for their log lines.
#pragma once

#include <cstdint>

namespace android {
namespace ravlo_log {

inline double secs(int64_t us) { return us / 1E6; }

}  // namespace ravlo_log
}  // namespace android
