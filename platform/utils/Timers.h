// Time helpers on the monotonic clock.
#pragma once

#include <cstdint>

namespace android {

// Expresses times as signed 64-bit nanosecond counts and converts them to and from larger units;
// the short names simply forward to the long ones.
typedef int64_t nsecs_t;

enum {
    SYSTEM_TIME_REALTIME = 0,
    SYSTEM_TIME_MONOTONIC = 1,
};

// Values other than SYSTEM_TIME_REALTIME read the monotonic clock, whose results suit measuring
// intervals rather than telling the date.
nsecs_t systemTime(int clock = SYSTEM_TIME_MONOTONIC);

static inline constexpr nsecs_t seconds_to_nanoseconds(nsecs_t secs) { return secs * 1000000000LL; }
static inline constexpr nsecs_t milliseconds_to_nanoseconds(nsecs_t ms) { return ms * 1000000LL; }
static inline constexpr nsecs_t microseconds_to_nanoseconds(nsecs_t us) { return us * 1000LL; }
// Integer division drops the remainder toward zero: 1999 ns gives 1, and -1999 ns gives -1.
static inline constexpr nsecs_t nanoseconds_to_microseconds(nsecs_t ns) { return ns / 1000LL; }
static inline constexpr nsecs_t nanoseconds_to_milliseconds(nsecs_t ns) { return ns / 1000000LL; }
static inline constexpr nsecs_t s2ns(nsecs_t v) { return seconds_to_nanoseconds(v); }
static inline constexpr nsecs_t ms2ns(nsecs_t v) { return milliseconds_to_nanoseconds(v); }
static inline constexpr nsecs_t us2ns(nsecs_t v) { return microseconds_to_nanoseconds(v); }
static inline constexpr nsecs_t ns2us(nsecs_t v) { return nanoseconds_to_microseconds(v); }
static inline constexpr nsecs_t ns2ms(nsecs_t v) { return nanoseconds_to_milliseconds(v); }

}  // namespace android
