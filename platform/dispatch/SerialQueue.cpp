#include "platform/dispatch/SerialQueue.h"

#include "platform/dispatch/Mutex.h"
#include "platform/dispatch/ThreadName.h"
#include "platform/dispatch/WorkItem.h"

#include <future>
#include <map>

namespace qv::dispatch {

using Clock = std::chrono::steady_clock;

struct SerialQueue::State {
    std::string label;
    QoS qos;
    Mutex lock;
    std::condition_variable wake;
    std::deque<Task> ready GUARDED_BY(lock);
    std::multimap<Clock::time_point, std::shared_ptr<WorkItem>> delayed GUARDED_BY(lock);
    bool stopping GUARDED_BY(lock) = false;
    bool busy GUARDED_BY(lock) = false; // a task runs, on the worker or on a caller's thread (asyncOrRunHere)
    SerialQueue* owner GUARDED_BY(lock) = nullptr; // cleared when the queue object is destroyed
    std::thread::id worker GUARDED_BY(lock);
};

namespace {
thread_local void* currentState = nullptr;
} // namespace

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, QoS qos) {
    return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), qos));
}

SerialQueue::SerialQueue(std::string label, QoS qos) : label_(std::move(label)), qos_(qos) {
    state_ = std::make_shared<State>();
    state_->label = label_;
    state_->qos = qos;
    state_->owner = this;
    worker_ = std::thread(&SerialQueue::run, state_);
    MutexLocker guard(state_->lock);
    state_->worker = worker_.get_id();
}

SerialQueue::~SerialQueue() {
    {
        MutexLocker guard(state_->lock);
        state_->stopping = true;
        state_->owner = nullptr;
        state_->delayed.clear();
    }
    state_->wake.notify_all();
    // Released by one of its own tasks (on the worker, or run here by asyncOrRunHere): joining
    // would wait for that very task.
    if (std::this_thread::get_id() == worker_.get_id() || currentState == state_.get()) {
        worker_.detach();
    } else {
        worker_.join();
    }
}

void SerialQueue::run(std::shared_ptr<State> state) {
    ThreadName::apply(state->label, state->qos);
    currentState = state.get();
    MutexLocker lock(state->lock);
    for (;;) {
        auto now = Clock::now();
        while (!state->delayed.empty() && state->delayed.begin()->first <= now) {
            auto item = std::move(state->delayed.begin()->second);
            state->delayed.erase(state->delayed.begin());
            state->ready.push_back([item = std::move(item)] { item->perform(); });
        }
        if (!state->ready.empty() && !state->busy) {
            Task task = std::move(state->ready.front());
            state->ready.pop_front();
            state->busy = true;
            lock.unlock();
            task();
            task = nullptr; // release captures before taking the lock again
            lock.lock();
            state->busy = false;
            continue;
        }
        if (state->stopping && state->ready.empty() && !state->busy) break;
        // While a caller runs a task here, what is ready waits for its notify.
        if (state->delayed.empty() || !state->ready.empty()) {
            state->wake.wait(lock.native());
        } else {
            // A copy: the destructor may clear the map while this waits.
            const auto deadline = state->delayed.begin()->first;
            state->wake.wait_until(lock.native(), deadline);
        }
    }
    currentState = nullptr;
}

// Once a task is in, it may run and release the last reference to this queue before the
// worker is woken: from there on only the state, held here, is touched, never `this`.
void SerialQueue::async(Task task) {
    const std::shared_ptr<State> state = state_;
    {
        MutexLocker guard(state->lock);
        state->ready.push_back(std::move(task));
    }
    state->wake.notify_one();
}

void SerialQueue::asyncOrRunHere(Task task) {
    const std::shared_ptr<State> state = state_; // the task may release the last reference
    {
        MutexLocker guard(state->lock);
        const bool due = !state->delayed.empty() && state->delayed.begin()->first <= Clock::now();
        if (state->busy || !state->ready.empty() || due || state->stopping) {
            state->ready.push_back(std::move(task));
            state->wake.notify_one();
            return;
        }
        state->busy = true;
    }
    void* const outer = currentState;
    currentState = state.get();
    task();
    task = nullptr; // its captures go as part of the task, before the worker may start
    currentState = outer;
    bool wake;
    {
        MutexLocker guard(state->lock);
        state->busy = false;
        wake = !state->ready.empty() || state->stopping;
    }
    // An idle worker sleeps on: only what was submitted meanwhile, or a stop, needs it.
    if (wake) state->wake.notify_one();
}

bool SerialQueue::isCurrent() const { return currentState == state_.get(); }

void SerialQueue::asyncAfter(Duration delay, std::shared_ptr<WorkItem> item) {
    if (delay < Duration::zero()) delay = Duration::zero();
    const std::shared_ptr<State> state = state_; // as in async: `this` may go once the item is in
    {
        MutexLocker guard(state->lock);
        state->delayed.emplace(Clock::now() + delay, std::move(item));
    }
    state->wake.notify_one();
}

SerialQueue* SerialQueue::current() {
    auto* state = static_cast<State*>(currentState);
    if (!state) return nullptr;
    MutexLocker guard(state->lock);
    return state->owner;
}

} // namespace qv::dispatch
