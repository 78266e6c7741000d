/*
 * Holds the display's vsync period and phase in process-wide atomics and derives vsync times from
 * them.
 */
#include <gui/DisplayTiming.h>

#include <atomic>

namespace android {

namespace {
std::atomic<nsecs_t> gPeriodNs(DisplayTiming::kDefaultPeriodNs);
std::atomic<nsecs_t> gPhaseNs(0);

nsecs_t positiveMod(nsecs_t a, nsecs_t m) {
    const nsecs_t r = a % m;
    return r < 0 ? r + m : r;
}
}  // namespace

void DisplayTiming::setVsync(nsecs_t periodNs, nsecs_t phaseNs) {
    gPeriodNs.store(periodNs > 0 ? periodNs : kDefaultPeriodNs);
    gPhaseNs.store(phaseNs);
}

nsecs_t DisplayTiming::periodNs() { return gPeriodNs.load(); }
nsecs_t DisplayTiming::phaseNs() { return gPhaseNs.load(); }

// With period 10 and phase 3, t = 12 gives 13 and t = 13 gives 23, never t itself.
nsecs_t DisplayTiming::nextVsyncAfter(nsecs_t t) {
    const nsecs_t p = periodNs();
    return t - positiveMod(t - phaseNs(), p) + p;
}

}  // namespace android
