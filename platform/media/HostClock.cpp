/*
 * Reads the kernel's raw monotonic clock as one nanosecond count and wraps that count in a CMTime.
 */
#include "platform/media/HostClock.h"

#include <ctime>

namespace qv::media {

uint64_t HostClock::nowNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

CMTime HostClock::now() {
    return CMTime::make(int64_t(nowNanos()), 1000000000);
}

} // namespace qv::media
