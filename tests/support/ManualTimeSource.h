#pragma once

#include "platform/dispatch/TimeSource.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace qv::test {

// A clock that moves only when the test says so. Delayed work scheduled on it waits until
// advance() carries the clock past its time, then goes to its queue (in time order); work that
// a fired item schedules in turn counts from the time at which it runs. Any thread.
class ManualTimeSource final : public dispatch::TimeSource {
public:
    ManualTimeSource();

    TimePoint now() const override;
    void asyncAfter(std::shared_ptr<dispatch::Queue> queue, dispatch::Duration delay,
                    std::shared_ptr<dispatch::WorkItem> item) override;

    // Moves the clock forward and hands every item now due to its queue.
    void advance(dispatch::Duration by);
    // Items waiting for their time (cancelled ones not counted).
    size_t pending() const;
    // Waits until at least `count` items wait for their time; false after `timeout`.
    bool waitForPending(size_t count = 1, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // How far the earliest waiting item is from now (zero when none waits).
    dispatch::Duration untilNext() const;

private:
    struct Entry {
        std::shared_ptr<dispatch::Queue> queue;
        std::shared_ptr<dispatch::WorkItem> item;
    };
    size_t pendingLocked() const;

    mutable std::mutex lock_;
    mutable std::condition_variable scheduled_;
    TimePoint now_;
    std::multimap<TimePoint, Entry> waiting_;
};

} // namespace qv::test
