#pragma once

#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimeSource.h"

#include <atomic>

namespace qv::dispatch {

// A repeating timer that fires its handler on a queue.
//
// Firings keep their phase (start + k * interval); ticks missed while the queue was busy are
// skipped, never bunched, and no firing is ever early. `strict` is the promise that the timer
// is never coalesced with other work; this implementation coalesces none, so both kinds
// behave alike here, and callers still say which one they need.
//
// cancel() may be called from any thread. Once it returns on the owning queue the handler
// never runs again; from another thread a handler already running finishes.
class TimerSource : public std::enable_shared_from_this<TimerSource> {
public:
    struct Options {
        Duration interval;
        Duration initialDelay{-1}; // negative: one interval
        bool strict = false;
        std::shared_ptr<TimeSource> time = nullptr; // the clock the firings follow; null: the system's
    };

    static std::shared_ptr<TimerSource> create(std::shared_ptr<Queue> queue, Options options, Task handler);
    // For the main queue, which is not shared-owned.
    static std::shared_ptr<TimerSource> createOnMain(Options options, Task handler);

    ~TimerSource();

    void start();
    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    TimerSource(std::shared_ptr<Queue> queue, Queue* raw, Options options, Task handler);
    std::shared_ptr<Queue> queueRef() const;
    void schedule(std::chrono::steady_clock::time_point deadline);
    void fire(std::chrono::steady_clock::time_point deadline);

    std::shared_ptr<Queue> queueOwner_;
    Queue* queue_;
    Options options_;
    Mutex lock_;
    Task handler_ GUARDED_BY(lock_);
    std::shared_ptr<WorkItem> pending_ GUARDED_BY(lock_);
    std::atomic<bool> cancelled_{false};
    bool started_ GUARDED_BY(lock_) = false;
};

} // namespace qv::dispatch
