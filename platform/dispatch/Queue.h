#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace qv::dispatch {

using Duration = std::chrono::nanoseconds;
using Task = std::function<void()>;

// Quality of service. On Linux it is a scheduling hint only: user-interactive and
// user-initiated workers keep the default nice value, utility and background run niced.
enum class QoS { background, utility, standard, userInitiated, userInteractive };

class WorkItem;

// A place that runs tasks one at a time, in the order they were submitted.
// Both the serial queues and the main queue are queues.
class Queue {
public:
    virtual ~Queue() = default;

    virtual const std::string& label() const = 0;

    // Runs the task later on this queue. Never runs it inline.
    virtual void async(Task task) = 0;

    // Runs the task on this queue and returns when it has run. Called from a task already
    // running on this queue, the task runs inline at once (no deadlock), so code that may
    // run on either side can call it safely.
    virtual void sync(Task task);

    // True while the calling thread is running a task of this queue.
    virtual bool isCurrent() const = 0;

    // Runs the work item after the delay unless it is cancelled first.
    virtual void asyncAfter(Duration delay, std::shared_ptr<WorkItem> item) = 0;

    // Convenience: wraps the task in a new work item, schedules it and returns the item so
    // that the caller can cancel it.
    std::shared_ptr<WorkItem> asyncAfter(Duration delay, Task task);

    // Schedules an existing work item to run as soon as possible.
    void async(std::shared_ptr<WorkItem> item);

    // Runs a function on this queue and hands back its result (sync semantics above).
    template <class F>
    auto syncResult(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            sync(std::forward<F>(f));
        } else {
            std::optional<R> out;
            sync([&] { out.emplace(f()); });
            return std::move(*out);
        }
    }
};

} // namespace qv::dispatch

