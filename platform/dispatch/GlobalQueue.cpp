#include "platform/dispatch/GlobalQueue.h"

#include <cstdio>
#include <system_error>

#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/ThreadName.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace qv::dispatch {

namespace {

struct Pool {
    Mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<QoS, Task>> tasks GUARDED_BY(lock);
    int idle GUARDED_BY(lock) = 0;
    int busy GUARDED_BY(lock) = 0;
};

// Never destroyed: detached workers may still be finishing while the process exits.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

constexpr auto kIdleLifetime = std::chrono::seconds(5);

void worker(Pool& p) {
    ThreadName::apply("qv.global", QoS::standard);
    MutexLocker lock(p.lock);
    for (;;) {
        if (p.tasks.empty()) {
            ++p.idle;
            const auto deadline = std::chrono::steady_clock::now() + kIdleLifetime;
            while (p.tasks.empty() && p.wake.wait_until(lock.native(), deadline) == std::cv_status::no_timeout) {
            }
            --p.idle;
            if (p.tasks.empty()) return;
        }
        auto [qos, task] = std::move(p.tasks.front());
        p.tasks.pop_front();
        ++p.busy;
        lock.unlock();
        ThreadName::apply("qv.global", qos);
        task();
        task = nullptr;
        lock.lock();
        --p.busy;
    }
}

} // namespace

void GlobalQueue::async(QoS qos, Task task) {
    Pool& p = pool();
    bool spawn;
    {
        MutexLocker guard(p.lock);
        p.tasks.emplace_back(qos, std::move(task));
        // Every queued task needs an idle worker of its own; start one when there is none.
        spawn = static_cast<int>(p.tasks.size()) > p.idle;
    }
    if (spawn) {
        try {
            std::thread(worker, std::ref(p)).detach();
        } catch (const std::system_error& error) {
            // The system refuses another thread: the task waits for a worker that is free,
            // or for the next one started.
            std::fprintf(stderr, "qv.global: cannot start a worker thread (%s); the task waits\n", error.what());
            p.wake.notify_one();
        }
    } else {
        p.wake.notify_one();
    }
}

int GlobalQueue::busyWorkers() {
    Pool& p = pool();
    MutexLocker guard(p.lock);
    return p.busy;
}

} // namespace qv::dispatch
