#pragma once

#include "platform/dispatch/TimeSource.h"

#include <chrono>

namespace qv::extmanager {

// When the supervisor starts an extension again after it ended: at once (after a short pause)
// for the first kQuickRestarts ends in a row, so that a camera in a call is back within a
// couple of seconds of each of them; beyond that it backs off, the pause doubling from
// kFirstBackoff up to kMaxBackoff, so that an extension that cannot run does not spin. A run
// that lasted kSteadyRun or longer ends the streak: its end counts as the first again.
//
// A state machine over `clock`: it reads the time, never waits. It neither allocates nor locks
// (the supervisor runs it in the child of a fork of a multi-threaded process), as long as the
// clock does not; the system clock does not. Not thread-safe: one owner.
class RestartBackoff {
public:
    static constexpr int kQuickRestarts = 3;
    static constexpr std::chrono::milliseconds kQuickPause{100};
    static constexpr std::chrono::seconds kFirstBackoff{1};
    static constexpr std::chrono::seconds kMaxBackoff{16};
    static constexpr std::chrono::seconds kSteadyRun{10};

    struct Decision {
        std::chrono::milliseconds pause;
        std::chrono::milliseconds ranFor; // how long the run that ended lasted
        int endsInARow = 0;               // counting this one
        bool backingOff = false;          // beyond the quick restarts
    };

    explicit RestartBackoff(const dispatch::TimeSource& clock) : clock_(clock) {}

    // A run starts now.
    void started();
    // The run ended now: how long to wait before the next start.
    Decision ended();

private:
    const dispatch::TimeSource& clock_;
    dispatch::TimeSource::TimePoint startedAt_{};
    int endsInARow_ = 0;
};

} // namespace qv::extmanager
