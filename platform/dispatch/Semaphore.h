#pragma once

#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/Queue.h"

#include <condition_variable>

namespace qv::dispatch {

// A counting semaphore with a timed wait.
class Semaphore {
public:
    explicit Semaphore(long initial = 0) : count_(initial) {}

    void signal();
    // Waits until the count is positive, then decrements it. False on time-out.
    bool wait(Duration timeout);
    void wait();

private:
    Mutex lock_;
    std::condition_variable cv_;
    long count_ GUARDED_BY(lock_);
};

} // namespace qv::dispatch
