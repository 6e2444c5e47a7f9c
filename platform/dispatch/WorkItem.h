#pragma once

#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/Queue.h"

#include <atomic>

namespace qv::dispatch {

// A task that can be cancelled before it runs. Cancelling from any thread prevents a run
// that has not started; a run already in progress finishes. Once cancel() returns on the
// queue the item was scheduled on, the task never runs.
class WorkItem {
public:
    explicit WorkItem(Task task);

    static std::shared_ptr<WorkItem> make(Task task) { return std::make_shared<WorkItem>(std::move(task)); }

    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Runs the task unless cancelled. Called by the queue that scheduled the item.
    void perform();

private:
    std::atomic<bool> cancelled_{false};
    Mutex taskLock_;
    Task task_ GUARDED_BY(taskLock_);
};

} // namespace qv::dispatch
