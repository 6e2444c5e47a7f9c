#pragma once

#include <chrono>

namespace qv::sys {

// Test timing setting. Durations of a second or more that the program waits for (retry
// pauses, watchdogs, hold times) pass through scaled(); the scale comes from
// $QUORVI_TIME_SCALE (a number between 0.001 and 1), read once, and is 1 when unset, so
// product behaviour is unchanged unless a test sets it.
class Timing {
public:
    static double scale();

    template <class Rep, class Period>
    static std::chrono::nanoseconds scaled(std::chrono::duration<Rep, Period> d) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
        return std::chrono::nanoseconds(static_cast<long long>(static_cast<double>(ns.count()) * scale()));
    }

    // For tests in the same process: overrides the scale (0 restores the environment's).
    static void setScaleForTesting(double scale);
    // The override in force (0: none).
    static double scaleOverrideForTesting();
};

} // namespace qv::sys
