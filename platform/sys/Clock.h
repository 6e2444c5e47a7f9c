#pragma once

#include <chrono>
#include <cstdint>

namespace qv::sys {

// The clocks the program reads.
class Clock {
public:
    // For measuring intervals and deadlines; never jumps.
    static std::chrono::steady_clock::time_point monotonicNow();
    // Calendar time; may jump when the system clock is set.
    static std::chrono::system_clock::time_point wallNow();
    // The host clock in nanoseconds: CLOCK_MONOTONIC_RAW, which no time adjustment slews, so
    // that timestamps taken in different processes of this machine compare directly.
    static uint64_t hostTimeNanoseconds();

    static constexpr uint64_t kHostTimeNanosecondsPerSecond = 1'000'000'000;
};

} // namespace qv::sys
