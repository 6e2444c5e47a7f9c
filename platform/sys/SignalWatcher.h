#pragma once

#include "platform/dispatch/Queue.h"
#include "platform/io/UniqueFd.h"
#include "platform/sys/Result.h"

#include <functional>
#include <memory>
#include <thread>

namespace qv::sys {

// Turns SIGINT and SIGTERM into a callback on a queue, so that termination runs as ordinary
// code instead of in a signal handler.
//
// A signal sent to the process goes to any thread that does not block it, so both signals
// must be blocked in every thread: call blockTerminationSignalsInThisThread() first thing
// in main(), before any thread starts (threads inherit the mask, spawned programs do not;
// see ProcessSpawner). The watcher thread then reads them from a signalfd.
class SignalWatcher {
public:
    // The signal number: SIGINT or SIGTERM.
    using Handler = std::function<void(int signal)>;

    // Blocks SIGINT and SIGTERM in the calling thread.
    static void blockTerminationSignalsInThisThread();

    // Starts the watcher thread. Each SIGINT or SIGTERM received posts handler(signal) to the
    // queue, which must outlive the watcher. Also blocks the signals in the calling thread.
    static Result<std::unique_ptr<SignalWatcher>> start(dispatch::Queue& queue, Handler handler);

    // Stops the watcher thread; the signals stay blocked, so later ones wait pending.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    SignalWatcher(io::UniqueFd signalFd, io::UniqueFd stopFd, dispatch::Queue& queue, Handler handler);
    void run();

    io::UniqueFd signalFd_;
    io::UniqueFd stopFd_;
    dispatch::Queue& queue_;
    Handler handler_;
    std::thread thread_;
};

} // namespace qv::sys
