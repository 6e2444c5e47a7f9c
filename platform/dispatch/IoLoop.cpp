/*
 * Runs tasks, delayed work items and descriptor handlers one at a time on a single worker thread.
 * Other threads put work into the shared state under its lock and write to an eventfd, which ends
 * the worker's epoll_wait; the worker then takes the whole ready list, runs it without the lock
 * and waits again. Watches have no lock and belong to the worker. stop drops the delayed work but
 * lets the ready tasks finish before the thread ends.
 */
#include "platform/dispatch/IoLoop.h"

#include "platform/dispatch/ThreadName.h"
#include "platform/dispatch/WorkItem.h"

#include <cerrno>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace qv::dispatch {

using Clock = std::chrono::steady_clock;

namespace {
constexpr uint64_t kWakeId = 0;
constexpr int kEventsPerWait = 64;
} // namespace

// Shared by the IoLoop and its worker thread, so that it stays alive when the IoLoop is destroyed
// by a task running on the worker itself.
struct IoLoop::State {
    std::string label;
    dispatch::QoS qos;
    io::UniqueFd epoll;
    io::UniqueFd wake;
    std::thread worker;

    std::mutex lock; // guards the fields up to `watches`
    std::deque<dispatch::Task> ready;
    std::multimap<Clock::time_point, std::shared_ptr<dispatch::WorkItem>> delayed;
    bool stopping = false;
    bool stopped = false;
    bool wakePending = false;
    std::mutex inlineLock; // serialises sync() calls after the worker ended

    // Worker only.
    std::map<uint64_t, std::pair<int, std::shared_ptr<Handler>>> watches;
    // Starts at 1 because 0 marks the wake-up descriptor. Ids are not reused, so a late event
    // cannot reach a newer watch.
    uint64_t nextWatch = 1;

    void signal() {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
    }
};

namespace {
thread_local const void* currentLoop = nullptr;
}

std::shared_ptr<IoLoop> IoLoop::create(std::string label, dispatch::QoS qos) {
    return std::shared_ptr<IoLoop>(new IoLoop(std::move(label), qos));
}

IoLoop::IoLoop(std::string label, dispatch::QoS qos) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->qos = qos;
    state_->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, state_->wake.get(), &ev);
    state_->worker = std::thread(&IoLoop::run, state_);
}

IoLoop::~IoLoop() { stop(); }

const std::string& IoLoop::label() const { return state_->label; }

bool IoLoop::isCurrent() const { return currentLoop == state_.get(); }

void IoLoop::async(dispatch::Task task) {
    bool wake = false;
    {
        std::lock_guard guard(state_->lock);
        // Tasks are still accepted while the loop is stopping, and refused once the worker has
        // found nothing left to run.
        if (state_->stopped) return;
        state_->ready.push_back(std::move(task));
        // The worker looks at the ready tasks before it waits again, so it needs no wake-up
        // for its own posts.
        if (!state_->wakePending && !isCurrent()) wake = state_->wakePending = true;
    }
    if (wake) state_->signal();
}

void IoLoop::sync(dispatch::Task task) {
    // Waiting for its own thread would deadlock, so a call made on the loop runs the task at once,
    // ahead of tasks already queued.
    if (isCurrent()) {
        task();
        return;
    }
    {
        std::unique_lock guard(state_->lock);
        if (state_->stopped) {
            guard.unlock();
            std::lock_guard serial(state_->inlineLock);
            task();
            return;
        }
    }
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        task();
        done.set_value();
    });
    // A loop that ends before running it would leave the caller waiting: run it here then.
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        std::unique_lock guard(state_->lock);
        if (state_->stopped && state_->ready.empty()) {
            guard.unlock();
            std::lock_guard serial(state_->inlineLock);
            task();
            return;
        }
    }
}

void IoLoop::asyncAfter(dispatch::Duration delay, std::shared_ptr<dispatch::WorkItem> item) {
    if (delay < dispatch::Duration::zero()) delay = dispatch::Duration::zero();
    bool wake = false;
    {
        std::lock_guard guard(state_->lock);
        // Unlike async, this refuses work as soon as stopping begins, so that no distant deadline
        // can hold up the end of the worker.
        if (state_->stopped || state_->stopping) return;
        state_->delayed.emplace(Clock::now() + delay, std::move(item));
        if (!state_->wakePending && !isCurrent()) wake = state_->wakePending = true;
    }
    if (wake) state_->signal();
}

// Call this on the loop's thread, as the watches have no lock. The watch is edge-triggered: a
// handler should read until the call would block, because input it leaves behind raises no new
// event by itself.
uint64_t IoLoop::watch(int fd, Handler handler) {
    const uint64_t id = state_->nextWatch++;
    state_->watches[id] = {fd, std::make_shared<Handler>(std::move(handler))};
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_ADD, fd, &ev);
    return id;
}

// Changing the registration makes epoll test readiness again, so output that is already possible
// is reported even though the watch is edge-triggered.
void IoLoop::watchOutput(uint64_t id, bool wanted) {
    auto it = state_->watches.find(id);
    if (it == state_->watches.end()) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (wanted ? uint32_t(EPOLLOUT) : 0u);
    ev.data.u64 = id;
    ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_MOD, it->second.first, &ev);
}

void IoLoop::unwatch(uint64_t id) {
    auto it = state_->watches.find(id);
    if (it == state_->watches.end()) return;
    ::epoll_ctl(state_->epoll.get(), EPOLL_CTL_DEL, it->second.first, nullptr);
    state_->watches.erase(it);
}

void IoLoop::stop() {
    {
        std::lock_guard guard(state_->lock);
        if (state_->stopping) return;
        state_->stopping = true;
        state_->delayed.clear();
    }
    state_->signal();
    // A thread cannot join itself. When a task on the worker stops the loop, the worker is
    // detached and finishes with its own reference to the state.
    if (std::this_thread::get_id() == state_->worker.get_id()) state_->worker.detach();
    else state_->worker.join();
}

void IoLoop::run(std::shared_ptr<State> s) {
    dispatch::ThreadName::apply(s->label, s->qos);
    currentLoop = s.get();
    epoll_event events[kEventsPerWait];
    for (;;) {
        std::deque<dispatch::Task> batch;
        int timeout = -1;
        {
            std::lock_guard guard(s->lock);
            const auto now = Clock::now();
            while (!s->delayed.empty() && s->delayed.begin()->first <= now) {
                auto item = std::move(s->delayed.begin()->second);
                s->delayed.erase(s->delayed.begin());
                s->ready.push_back([item = std::move(item)] { item->perform(); });
            }
            batch.swap(s->ready);
            // Tested under the lock that async takes, so a task is either in the ready list before
            // this point or refused after it.
            if (batch.empty() && s->stopping) {
                s->stopped = true;
                break;
            }
            if (!batch.empty()) {
                // Tasks of this batch may post more without a wake-up, so epoll is only polled
                // before the ready list is looked at again.
                timeout = 0;
            } else if (!s->delayed.empty()) {
                const auto wait = s->delayed.begin()->first - now;
                // Rounded up: with 2.3 ms left, a wait of 2 ms would end early and the loop would
                // spin with a timeout of 0 until the deadline, while 3 ms ends after it.
                timeout = int(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
            }
        }
        for (auto& task : batch) {
            task();
            task = nullptr; // captures go before the next task runs
        }
        const int n = ::epoll_wait(s->epoll.get(), events, kEventsPerWait, timeout);
        for (int i = 0; i < n; ++i) {
            const uint64_t id = events[i].data.u64;
            if (id == kWakeId) {
                uint64_t count;
                [[maybe_unused]] auto r = ::read(s->wake.get(), &count, sizeof count);
                std::lock_guard guard(s->lock);
                // A post made between the read and this line sends no signal, but its task is
                // found when the loop next takes the ready list.
                s->wakePending = false;
                continue;
            }
            auto it = s->watches.find(id);
            // A handler called earlier in this round may have removed the watch; its event is then
            // dropped.
            if (it == s->watches.end()) continue;
            auto handler = it->second.second; // alive while it runs, even if it unwatches itself
            (*handler)(events[i].events);
        }
    }
    // Destroys the remaining handlers on the worker, while isCurrent still holds for whatever
    // their captures do.
    s->watches.clear();
    currentLoop = nullptr;
}

} // namespace qv::dispatch
