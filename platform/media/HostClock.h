#pragma once

#include "platform/media/CMTime.h"

#include <cstdint>

namespace qv::media {

// The host time clock (sys::Clock::hostTimeNanoseconds): CLOCK_MONOTONIC_RAW in nanoseconds,
// the same in every process of the machine, so sample times stamped by one process compare
// with another's clock.
class HostClock {
public:
    static uint64_t nowNanos();
    // The current host time as a CMTime with timescale 1,000,000,000.
    static CMTime now();
};

} // namespace qv::media
