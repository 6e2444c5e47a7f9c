#pragma once

#include <chrono>
#include <string>

namespace qv::sys {

// Test timing setting. Durations of a second or more that the program waits for (retry
// pauses, watchdogs, hold times) pass through scaled(); the scale comes from
// $QUORVI_TIME_SCALE, read once, and is 1 when unset, so product behaviour is unchanged unless
// a test sets it.
//
// The variable reaches the product too (anyone may set it), so what it can do is bounded:
// it is honoured between kLowestScale and 1 (a smaller value is raised to kLowestScale, an
// unreadable one ignored), a scaled duration is never shorter than kShortestWait (or the
// duration itself when that is shorter), and the first use writes one line saying the
// timing is scaled. Tests in the same process may set any scale (setScaleForTesting), which
// neither bound applies to. Any thread.
class Timing {
public:
    static constexpr double kLowestScale = 0.1;
    static constexpr std::chrono::milliseconds kShortestWait{250};

    static double scale();

    template <class Rep, class Period>
    static std::chrono::nanoseconds scaled(std::chrono::duration<Rep, Period> d) {
        return scaledBy(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
    }

    // The scale a value of $QUORVI_TIME_SCALE gives (nullptr: unset), and the line that says
    // so (empty when the scale is 1).
    struct Setting {
        double scale = 1.0;
        std::string note;
    };
    static Setting fromEnvironment(const char* text);
    // `d` scaled by a scale from the environment: with the floor above.
    static std::chrono::nanoseconds boundedScale(std::chrono::nanoseconds d, double scale);

    // For tests in the same process: overrides the scale (0 restores the environment's).
    static void setScaleForTesting(double scale);
    // The override in force (0: none).
    static double scaleOverrideForTesting();

private:
    static std::chrono::nanoseconds scaledBy(std::chrono::nanoseconds d);
};

} // namespace qv::sys
