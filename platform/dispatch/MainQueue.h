#pragma once

#include "platform/dispatch/Queue.h"

#include <functional>

namespace qv::dispatch {

// The main thread's queue. In a GUI program its backend is the Qt event loop (installed by
// QtMainQueue); elsewhere tasks wait until the owning thread pumps them, as tests do.
class MainQueue final : public Queue {
public:
    static MainQueue& shared();

    // A backend takes a task and arranges for it to run on the main thread.
    using Poster = std::function<void(Task)>;

    // Makes the calling thread the main thread and routes tasks to the poster. Passing an
    // empty poster returns to pump mode (tasks wait for pump()).
    void installBackend(Poster poster);

    // Makes the calling thread the main thread in pump mode.
    void becomeMainThread();

    const std::string& label() const override { return label_; }
    void async(Task task) override;
    bool isCurrent() const override;
    void asyncAfter(Duration delay, std::shared_ptr<WorkItem> item) override;
    using Queue::async;
    using Queue::sync;
    using Queue::asyncAfter;

    // Pump mode: runs due tasks on the calling (main) thread, waiting up to `timeout` for the
    // first one. Returns the number of tasks run.
    int pump(Duration timeout = Duration::zero());

    // Pump mode: runs tasks until the predicate holds or the timeout passes. Returns the
    // predicate's last value.
    bool pumpUntil(const std::function<bool()>& predicate, Duration timeout);

    // Called by a backend on the main thread to run one posted task with the queue marked
    // current.
    void runOnMain(const Task& task);

private:
    MainQueue();
    struct State;
    std::string label_ = "com.apple.main-thread";
    std::shared_ptr<State> state_;
};

} // namespace qv::dispatch
