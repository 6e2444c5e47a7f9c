/*
 * Keeps a clock that advance() moves and a time-ordered map of delayed work. asyncAfter() files
 * each item under its due time, and advance() takes out those that have come due and passes them
 * to their queues. The counting methods let a test wait until work is scheduled before it moves
 * the clock. One mutex guards both the clock and the map.
 */
#include "tests/support/ManualTimeSource.h"

#include "platform/dispatch/WorkItem.h"

#include <vector>

namespace qv::test {

ManualTimeSource::ManualTimeSource() : now_(std::chrono::steady_clock::now()) {}

ManualTimeSource::TimePoint ManualTimeSource::now() const {
    std::lock_guard<std::mutex> guard(lock_);
    return now_;
}

void ManualTimeSource::asyncAfter(std::shared_ptr<dispatch::Queue> queue, dispatch::Duration delay,
                                  std::shared_ptr<dispatch::WorkItem> item) {
    if (delay <= dispatch::Duration::zero()) {
        queue->async(std::move(item));
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        waiting_.emplace(now_ + delay, Entry{std::move(queue), std::move(item)});
    }
    scheduled_.notify_all();
}

void ManualTimeSource::advance(dispatch::Duration by) {
    std::vector<Entry> due;
    {
        std::lock_guard<std::mutex> guard(lock_);
        now_ += by;
        // upper_bound takes in items due exactly now: with one due in 50 ms, advance(50 ms)
        // releases it.
        auto end = waiting_.upper_bound(now_);
        for (auto it = waiting_.begin(); it != end; ++it)
            due.push_back(std::move(it->second));
        waiting_.erase(waiting_.begin(), end);
    }
    // Runs after the lock is released, so work that starts at once can call now() or asyncAfter()
    // without blocking on this call.
    for (auto& e : due)
        if (!e.item->isCancelled()) e.queue->async(std::move(e.item));
}

size_t ManualTimeSource::pendingLocked() const {
    size_t n = 0;
    for (const auto& [at, e] : waiting_)
        n += !e.item->isCancelled();
    return n;
}

size_t ManualTimeSource::pending() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pendingLocked();
}

bool ManualTimeSource::waitForPending(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    // A cancel does not notify; wake now and then to count again.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pendingLocked() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        scheduled_.wait_for(guard, std::chrono::milliseconds(10));
    }
    return true;
}

dispatch::Duration ManualTimeSource::untilNext() const {
    std::lock_guard<std::mutex> guard(lock_);
    // Times ascend, so the first item not cancelled is the earliest.
    for (const auto& [at, e] : waiting_)
        if (!e.item->isCancelled()) return at - now_;
    return dispatch::Duration::zero();
}

} // namespace qv::test
