#include "platform/sys/Timing.h"

#include <gtest/gtest.h>

using qv::sys::Timing;
using namespace std::chrono_literals;

// What $QUORVI_TIME_SCALE may do to the product: a scale between 0.1 and 1, a line whenever it
// is not 1, nothing for what is not a number.
TEST(Timing, TheEnvironmentsScaleIsBoundedAndSaid) {
    struct Case {
        const char* text;
        double scale;
        std::string note;
    };
    const std::vector<Case> cases{
        {nullptr, 1.0, ""},
        {"", 1.0, ""},
        {"1", 1.0, ""},
        {"0.25", 0.25,
         "timing scaled by 0.25 (QUORVI_TIME_SCALE=0.25): waits, retries and time-outs are shorter than "
         "the product's, none under 0.25 s"},
        {"0.001", 0.1,
         "timing scaled by 0.1 (QUORVI_TIME_SCALE=0.001, raised to the lowest allowed, 0.1): waits, retries "
         "and time-outs are shorter than the product's, none under 0.25 s"},
        {"0", 1.0, "QUORVI_TIME_SCALE=0 is not a number in (0, 1]: ignored, waits keep their length"},
        {"-1", 1.0, "QUORVI_TIME_SCALE=-1 is not a number in (0, 1]: ignored, waits keep their length"},
        {"5", 1.0, "QUORVI_TIME_SCALE=5 is not a number in (0, 1]: ignored, waits keep their length"},
        {"0.5x", 1.0, "QUORVI_TIME_SCALE=0.5x is not a number in (0, 1]: ignored, waits keep their length"},
        {"nan", 1.0, "QUORVI_TIME_SCALE=nan is not a number in (0, 1]: ignored, waits keep their length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        const auto setting = Timing::fromEnvironment(c.text);
        EXPECT_DOUBLE_EQ(setting.scale, c.scale);
        EXPECT_EQ(setting.note, c.note);
    }
}

// A scaled wait never drops under a quarter second (a retry loop cannot spin, a time-out for
// another process cannot expire before it could answer), and a shorter one keeps its length.
TEST(Timing, AScaledWaitHasAFloorInAbsoluteTime) {
    struct Case {
        std::chrono::nanoseconds wait;
        double scale;
        std::chrono::nanoseconds expected;
    };
    const std::vector<Case> cases{
        {10s, 0.1, 1s},       {2s, 0.1, 250ms},   {2s, 0.25, 500ms}, {250ms, 0.1, 250ms},
        {100ms, 0.1, 100ms},  {12s, 0.5, 6s},     {1s, 1.0, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wait.count()) + " ns at " + std::to_string(c.scale));
        EXPECT_EQ(Timing::boundedScale(c.wait, c.scale), c.expected);
    }
}
