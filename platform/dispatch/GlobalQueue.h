#pragma once

#include "platform/dispatch/Queue.h"

namespace qv::dispatch {

// The global pool for blocking work: socket exchanges, name lookups, long-running loops.
// Every task gets a thread of its own at once (an idle worker or a new one), so a task that
// blocks for minutes never delays another. Idle workers end after a few seconds.
class GlobalQueue {
public:
    static void async(QoS qos, Task task);

    // Number of pool threads currently running a task (for tests and statistics).
    static int busyWorkers();
};

} // namespace qv::dispatch
