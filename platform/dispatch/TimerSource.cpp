/*
 * Fires a handler repeatedly on a queue through a chain of one-shot work items: start() schedules
 * the first, and each firing schedules the next after its handler returns. The planned deadline
 * travels with the item, so late runs do not shift the phase. cancel() breaks the chain by setting
 * a flag and dropping the handler and pending item.
 */
#include "platform/dispatch/TimerSource.h"

#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/WorkItem.h"

namespace qv::dispatch {

using Clock = std::chrono::steady_clock;

std::shared_ptr<TimerSource> TimerSource::create(std::shared_ptr<Queue> queue, Options options, Task handler) {
    // Read before the move below, which may empty `queue` before another argument is evaluated.
    Queue* raw = queue.get();
    return std::shared_ptr<TimerSource>(new TimerSource(std::move(queue), raw, options, std::move(handler)));
}

std::shared_ptr<TimerSource> TimerSource::createOnMain(Options options, Task handler) {
    return std::shared_ptr<TimerSource>(new TimerSource(nullptr, &MainQueue::shared(), options, std::move(handler)));
}

TimerSource::TimerSource(std::shared_ptr<Queue> queue, Queue* raw, Options options, Task handler)
    : queueOwner_(std::move(queue)), queue_(raw), options_(options), handler_(std::move(handler)) {
    // fire() divides by the interval, so it must be positive.
    if (options_.interval <= Duration::zero()) options_.interval = std::chrono::milliseconds(1);
    options_.time = TimeSource::orSystem(std::move(options_.time));
}

std::shared_ptr<Queue> TimerSource::queueRef() const {
    return queueOwner_ ? queueOwner_ : TimeSource::unowned(*queue_);
}

TimerSource::~TimerSource() { cancel(); }

void TimerSource::start() {
    {
        MutexLocker guard(lock_);
        if (started_ || cancelled_.load()) return;
        started_ = true;
    }
    Duration first = options_.initialDelay < Duration::zero() ? options_.interval : options_.initialDelay;
    schedule(options_.time->now() + first);
}

void TimerSource::schedule(Clock::time_point deadline) {
    // A weak reference, so a pending item does not keep the timer alive.
    std::weak_ptr<TimerSource> weak = weak_from_this();
    auto item = WorkItem::make([weak, deadline] {
        if (auto self = weak.lock()) self->fire(deadline);
    });
    {
        MutexLocker guard(lock_);
        // Checked under the lock that cancel() takes: either the flag is seen here, or cancel()
        // finds the item in pending_ and cancels it.
        if (cancelled_.load()) return;
        pending_ = item;
    }
    options_.time->asyncAfter(queueRef(), deadline - options_.time->now(), item);
}

void TimerSource::fire(Clock::time_point deadline) {
    Task handler;
    {
        MutexLocker guard(lock_);
        if (cancelled_.load()) return;
        // A copy, so a handler that calls cancel() does not destroy the function it is running in.
        handler = handler_;
    }
    if (handler) handler();
    if (cancelled_.load()) return;
    auto next = deadline + options_.interval;
    auto now = options_.time->now();
    if (next <= now) {
        // With a 10 ms interval, deadline 100 and now 135, next is 110, missed is 25 / 10 + 1 = 3,
        // and next becomes 140.
        auto missed = (now - next) / options_.interval + 1;
        next += missed * options_.interval;
    }
    schedule(next);
}

void TimerSource::cancel() {
    std::shared_ptr<WorkItem> pending;
    Task handler;
    {
        MutexLocker guard(lock_);
        cancelled_.store(true, std::memory_order_release);
        pending = std::move(pending_);
        handler = std::move(handler_);
        handler_ = nullptr;
    }
    if (pending) pending->cancel();
    // `handler` and its captures are released here, outside the lock.
}

} // namespace qv::dispatch
