#pragma once

#include <cstdint>

namespace qv::sys {

// The host clock, the one clock that timestamps crossing a process boundary are read on.
// Intervals, deadlines and timers in a process read dispatch::TimeSource instead (the steady
// clock, or a clock a test moves).
class Clock {
public:
    // The host clock in nanoseconds: CLOCK_MONOTONIC_RAW, which no time adjustment slews, so
    // that timestamps taken in different processes of this machine compare directly. Any thread.
    static uint64_t hostTimeNanoseconds();

    static constexpr uint64_t kHostTimeNanosecondsPerSecond = 1'000'000'000;
};

} // namespace qv::sys
