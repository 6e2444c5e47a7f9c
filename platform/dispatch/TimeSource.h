#pragma once

#include "platform/dispatch/Queue.h"

#include <chrono>
#include <memory>

namespace qv::dispatch {

// The clock of a state machine that waits (back-offs, retry timers, holds, deadlines): where it
// reads the time and where it leaves work to run later. The product runs on system(), the
// steady clock and the queues' own delayed work; a test gives such an object a clock it moves by
// hand (tests/support/ManualTimeSource.h), so the test advances time instead of racing it.
//
// Thread-safe: every method may be called from any thread.
class TimeSource {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~TimeSource() = default;

    virtual TimePoint now() const = 0;
    // Runs `item` on `queue` once `delay` has passed on this clock, unless it is cancelled
    // first. The time source keeps `queue` until the item has been handed to it.
    virtual void asyncAfter(std::shared_ptr<Queue> queue, Duration delay, std::shared_ptr<WorkItem> item) = 0;

    // The steady clock; delayed work waits on the queue's own timer.
    static const std::shared_ptr<TimeSource>& system();
    // `time`, or system() when null.
    static std::shared_ptr<TimeSource> orSystem(std::shared_ptr<TimeSource> time);
    // A queue that lives as long as the process (the main queue), held without ownership.
    static std::shared_ptr<Queue> unowned(Queue& queue);
};

} // namespace qv::dispatch
