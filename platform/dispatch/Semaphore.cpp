#include "platform/dispatch/Semaphore.h"

namespace qv::dispatch {

void Semaphore::signal() {
    // Notified under the lock: a waiter that returns may destroy the semaphore at once, and
    // must not find a signaller still about to touch it.
    std::lock_guard<std::mutex> guard(lock_);
    ++count_;
    cv_.notify_one();
}

bool Semaphore::wait(Duration timeout) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!cv_.wait_for(lock, timeout, [&] { return count_ > 0; })) return false;
    --count_;
    return true;
}

void Semaphore::wait() {
    std::unique_lock<std::mutex> lock(lock_);
    cv_.wait(lock, [&] { return count_ > 0; });
    --count_;
}

} // namespace qv::dispatch
