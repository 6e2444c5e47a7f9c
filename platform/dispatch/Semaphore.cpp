#include "platform/dispatch/Semaphore.h"

namespace qv::dispatch {

void Semaphore::signal() {
    // Notified under the lock: a waiter that returns may destroy the semaphore at once, and
    // must not find a signaller still about to touch it.
    MutexLocker guard(lock_);
    ++count_;
    cv_.notify_one();
}

bool Semaphore::wait(Duration timeout) {
    MutexLocker lock(lock_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (count_ <= 0)
        if (cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout && count_ <= 0) return false;
    --count_;
    return true;
}

void Semaphore::wait() {
    MutexLocker lock(lock_);
    while (count_ <= 0)
        cv_.wait(lock.native());
    --count_;
}

} // namespace qv::dispatch
