#pragma once

#include "platform/dispatch/Queue.h"
#include "platform/io/UniqueFd.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace qv::dispatch {

// A serial queue whose one worker thread also waits for socket readiness: tasks, delayed work
// items and descriptor events all run on that thread, one at a time, in the order they
// became due. Sockets are watched edge-triggered: a handler must read or write until the call
// would block (or post itself to continue), because an edge is reported once.
//
// Merging the two saves a thread hop per message against a poller thread that hands events to
// a separate queue.
//
// Lifetime: stop() (or destruction) runs the tasks already submitted, drops delayed ones and
// ends the worker; tasks submitted afterwards are dropped, and sync() then runs its task on
// the caller's thread. Watches go with the loop.
class IoLoop final : public dispatch::Queue, public std::enable_shared_from_this<IoLoop> {
public:
    using Handler = std::function<void(uint32_t events)>; // EPOLLIN / EPOLLOUT / EPOLLHUP / EPOLLERR bits

    static std::shared_ptr<IoLoop> create(std::string label,
                                          dispatch::QoS qos = dispatch::QoS::userInteractive);
    ~IoLoop() override;
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    // The loop as a queue (for timers and for code that takes a queue).
    std::shared_ptr<dispatch::Queue> queue() { return shared_from_this(); }

    const std::string& label() const override;
    void async(dispatch::Task task) override;
    void sync(dispatch::Task task) override;
    bool isCurrent() const override;
    void asyncAfter(dispatch::Duration delay, std::shared_ptr<dispatch::WorkItem> item) override;
    using Queue::async;
    using Queue::asyncAfter;

    // On the loop: starts reporting readiness of `fd` for input (and hang-up, errors). Returns
    // a watch id.
    uint64_t watch(int fd, Handler handler);
    // On the loop: reports output readiness of the watch too, or no longer. Watch output only
    // while something waits to be written: a stream socket reports output room each time the
    // peer reads from it, so a watch that always wants output wakes the loop once per message
    // the peer reads. Turning it on reports the socket's room at once if it has some.
    void watchOutput(uint64_t id, bool wanted);
    // On the loop: stops; no handler call for it runs afterwards.
    void unwatch(uint64_t id);

    // Ends the worker (see above). Any thread; idempotent.
    void stop();

private:
    struct State;
    IoLoop(std::string label, dispatch::QoS qos);
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace qv::dispatch
