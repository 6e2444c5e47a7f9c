#include "platform/extmanager/RestartBackoff.h"
#include "tests/support/ManualTimeSource.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace std::chrono_literals;
using extmanager::RestartBackoff;

namespace {

struct EndedRun {
    std::chrono::milliseconds lasts;
    std::chrono::milliseconds pause;
    int endsInARow;
    bool backingOff;
};

} // namespace

// Each row: a run that lasted so long ends; the pause chosen before the next start.
TEST(RestartBackoffTest, QuickForThreeEndsInARowThenBacksOffUntilARunIsSteady) {
    const std::vector<EndedRun> runs = {
        {30s, 100ms, 1, false},   // after a steady run: at once
        {1500ms, 100ms, 2, false}, // killed again as soon as it was back
        {1500ms, 100ms, 3, false},
        {1500ms, 1000ms, 4, true}, // beyond three: backing off
        {1500ms, 2000ms, 5, true},
        {200ms, 4000ms, 6, true},
        {200ms, 8000ms, 7, true},
        {200ms, 16000ms, 8, true},
        {200ms, 16000ms, 9, true}, // no longer than the longest pause
        {9999ms, 16000ms, 10, true}, // just short of steady: the streak goes on
        {10s, 100ms, 1, false},   // a steady run ends the streak
        {1s, 100ms, 2, false},
    };
    auto clock = std::make_shared<test::ManualTimeSource>();
    RestartBackoff backoff(*clock);
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        backoff.started();
        clock->advance(runs[i].lasts);
        const auto decision = backoff.ended();
        EXPECT_EQ(decision.ranFor, runs[i].lasts);
        EXPECT_EQ(decision.pause, runs[i].pause);
        EXPECT_EQ(decision.endsInARow, runs[i].endsInARow);
        EXPECT_EQ(decision.backingOff, runs[i].backingOff);
        clock->advance(decision.pause); // the pause is not part of the next run
    }
}
