#include "platform/sys/Clock.h"

#include <time.h>

namespace qv::sys {

uint64_t Clock::hostTimeNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    // Widened before multiplying: 2 s and 5 ns give 2000000005.
    return uint64_t(ts.tv_sec) * kHostTimeNanosecondsPerSecond + uint64_t(ts.tv_nsec);
}

} // namespace qv::sys
