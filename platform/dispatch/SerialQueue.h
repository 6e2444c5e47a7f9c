#pragma once

#include "platform/dispatch/Queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::dispatch {

// A serial queue with one worker thread of its own, named after the label (the kernel keeps
// the first 15 characters). Tasks run one at a time in submission order; delayed items run
// in deadline order once due.
//
// Lifetime: destroying the queue runs the tasks already submitted (delayed ones whose time
// has not come are dropped), then joins the worker. A queue released from one of its own
// tasks detaches the worker instead, which ends after that task and what was submitted.
class SerialQueue final : public Queue, public std::enable_shared_from_this<SerialQueue> {
public:
    // Starts the worker. Throws std::system_error (from std::thread) when the system cannot
    // start a thread: the one exception that leaves this module, left uncaught on purpose,
    // since a process without threads to spare cannot go on (nothing catches it; it ends the
    // program as std::terminate does).
    static std::shared_ptr<SerialQueue> create(std::string label, QoS qos = QoS::standard);
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const override { return label_; }
    QoS qos() const { return qos_; }

    void async(Task task) override;
    // Runs the task at once on the calling thread, as a task of this queue, when the queue is
    // idle: no task running or waiting, no delayed item due. Otherwise, and when called from
    // one of this queue's own tasks, it is async. Either way it runs after every task submitted
    // before the call and before any submitted after it; while it runs here the worker starts
    // nothing and isCurrent() holds on the calling thread. For a producer thread whose task is
    // short: the queue's worker is not woken for it.
    void asyncOrRunHere(Task task);
    bool isCurrent() const override;
    void asyncAfter(Duration delay, std::shared_ptr<WorkItem> item) override;
    using Queue::async;
    using Queue::sync;
    using Queue::asyncAfter;

    // The queue whose task the calling thread is running, or nullptr.
    static SerialQueue* current();

private:
    struct State;
    SerialQueue(std::string label, QoS qos);
    static void run(std::shared_ptr<State> state);

    std::string label_;
    QoS qos_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace qv::dispatch
