/*
 * Reads the steady, calendar and raw monotonic clocks, keeping no state.
 */
#include "platform/sys/Clock.h"

#include <time.h>

namespace qv::sys {

std::chrono::steady_clock::time_point Clock::monotonicNow() {
    return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point Clock::wallNow() {
    return std::chrono::system_clock::now();
}

uint64_t Clock::hostTimeNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    // Widened before multiplying: 2 s and 5 ns give 2000000005.
    return uint64_t(ts.tv_sec) * kHostTimeNanosecondsPerSecond + uint64_t(ts.tv_nsec);
}

} // namespace qv::sys
