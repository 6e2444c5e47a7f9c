/*
 * Keeps delayed work in a map ordered by due time, and lets a single detached thread hand each
 * item to its queue when its time comes. schedule adds an entry and wakes the thread, which then
 * looks at the earliest entry again, since the new one may be due sooner. The queue is held by
 * plain pointer and has to outlive its entries.
 */
#include "platform/dispatch/DelayScheduler.h"

#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/ThreadName.h"
#include "platform/dispatch/WorkItem.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace qv::dispatch {

namespace {

using Clock = std::chrono::steady_clock;

struct Timers {
    Mutex lock;
    std::condition_variable wake;
    std::multimap<Clock::time_point, std::pair<Queue*, std::shared_ptr<WorkItem>>> due GUARDED_BY(lock);
    bool started GUARDED_BY(lock) = false;
};

Timers& timers() {
    static Timers* t = new Timers; // outlives static destruction, like its detached thread
    return *t;
}

void run(Timers& t) {
    ThreadName::apply("qv.timers", QoS::userInteractive);
    MutexLocker lock(t.lock);
    for (;;) {
        if (t.due.empty()) {
            t.wake.wait(lock.native());
            continue;
        }
        auto first = t.due.begin();
        if (first->first > Clock::now()) {
            t.wake.wait_until(lock.native(), first->first);
            continue;
        }
        auto [queue, item] = std::move(first->second);
        t.due.erase(first);
        // Released around async, so that code it runs may call schedule without a deadlock. The
        // entry is already erased and its iterator is not used again.
        lock.unlock();
        if (!item->isCancelled()) queue->async(std::move(item));
        lock.lock();
    }
}

} // namespace

void DelayScheduler::schedule(Queue& queue, Duration delay, std::shared_ptr<WorkItem> item) {
    Timers& t = timers();
    {
        MutexLocker guard(t.lock);
        t.due.emplace(Clock::now() + std::max(delay, Duration::zero()), std::make_pair(&queue, std::move(item)));
        if (!t.started) {
            t.started = true;
            std::thread(run, std::ref(t)).detach();
        }
    }
    t.wake.notify_one();
}

} // namespace qv::dispatch
