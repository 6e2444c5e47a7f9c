#pragma once

#include "platform/dispatch/Queue.h"

namespace qv::dispatch {

// One background thread that holds delayed work for queues without a worker of their own
// (the main queue) and submits each item to its queue when due. Only for queues that live
// as long as the process.
class DelayScheduler {
public:
    static void schedule(Queue& queue, Duration delay, std::shared_ptr<WorkItem> item);
};

} // namespace qv::dispatch
