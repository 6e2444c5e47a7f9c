/*
 * Runs tasks on one designated thread, either by handing them to an installed poster or by holding
 * them in a deque until that thread pumps. async() chooses between the two under the lock, which
 * also guards the main thread's identity. Posters and tasks are called with the lock released, so
 * they may submit more work.
 */
#include "platform/dispatch/MainQueue.h"

#include "platform/dispatch/DelayScheduler.h"
#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/WorkItem.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

namespace qv::dispatch {

struct MainQueue::State {
    Mutex lock;
    std::condition_variable wake;
    std::deque<Task> tasks GUARDED_BY(lock); // pump mode only
    Poster poster GUARDED_BY(lock);
    std::thread::id mainThread GUARDED_BY(lock);
    bool hasMainThread GUARDED_BY(lock) = false;
};

MainQueue& MainQueue::shared() {
    static MainQueue* queue = new MainQueue; // used by detached threads until the very end
    return *queue;
}

MainQueue::MainQueue() : state_(std::make_shared<State>()) {}

void MainQueue::installBackend(Poster poster) {
    std::deque<Task> waiting;
    {
        MutexLocker guard(state_->lock);
        state_->mainThread = std::this_thread::get_id();
        state_->hasMainThread = true;
        state_->poster = std::move(poster);
        if (state_->poster) waiting.swap(state_->tasks);
    }
    // Done after the lock is released, because async() takes the same non-recursive mutex.
    for (auto& task : waiting) async(std::move(task));
}

void MainQueue::becomeMainThread() { installBackend(nullptr); }

void MainQueue::async(Task task) {
    Poster poster;
    {
        MutexLocker guard(state_->lock);
        if (!state_->poster) {
            state_->tasks.push_back(std::move(task));
            state_->wake.notify_one();
            return;
        }
        poster = state_->poster;
    }
    poster(std::move(task));
}

// Compares threads only, so it also holds on the main thread between tasks; until installBackend()
// has run it is false everywhere.
bool MainQueue::isCurrent() const {
    MutexLocker guard(state_->lock);
    return state_->hasMainThread && state_->mainThread == std::this_thread::get_id();
}

void MainQueue::asyncAfter(Duration delay, std::shared_ptr<WorkItem> item) {
    DelayScheduler::schedule(*this, delay, std::move(item));
}

int MainQueue::pump(Duration timeout) {
    int ran = 0;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLocker lock(state_->lock);
    if (timeout > Duration::zero()) {
        // The fixed deadline keeps spurious wake-ups from extending the wait.
        while (state_->tasks.empty() && state_->wake.wait_until(lock.native(), deadline) == std::cv_status::no_timeout) {
        }
    }
    // Runs until the deque is empty, including tasks that these tasks add.
    while (!state_->tasks.empty()) {
        Task task = std::move(state_->tasks.front());
        state_->tasks.pop_front();
        lock.unlock();
        task();
        // Destroys the captures before relocking, since their destructors may call back into this
        // queue.
        task = nullptr;
        ++ran;
        lock.lock();
    }
    return ran;
}

bool MainQueue::pumpUntil(const std::function<bool()>& predicate, Duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump();
        if (predicate()) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Waits in slices of at most 20 ms, so a predicate that turns true without a task being
        // submitted is still noticed. With 50 ms left and no tasks, the waits are about 20, 20 and
        // 10 ms.
        pump(std::min<Duration>(deadline - now, std::chrono::milliseconds(20)));
    }
}

void MainQueue::runOnMain(const Task& task) { task(); }

} // namespace qv::dispatch
