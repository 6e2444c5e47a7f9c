#include "platform/dispatch/WorkItem.h"

namespace qv::dispatch {

WorkItem::WorkItem(Task task) : task_(std::move(task)) {}

void WorkItem::cancel() {
    cancelled_.store(true, std::memory_order_release);
    Task released;
    {
        MutexLocker guard(taskLock_);
        released = std::move(task_);
        task_ = nullptr;
    }
    // `released` (and whatever it captured) is destroyed here, outside the lock.
}

void WorkItem::perform() {
    if (isCancelled()) return;
    Task task;
    {
        MutexLocker guard(taskLock_);
        task = std::move(task_);
        task_ = nullptr;
    }
    if (task && !isCancelled()) task();
}

} // namespace qv::dispatch
