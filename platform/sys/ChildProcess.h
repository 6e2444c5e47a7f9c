#pragma once

#include "platform/sys/PidFd.h"

#include <chrono>
#include <optional>

namespace qv::sys {

// A started program (see ProcessSpawner). Exit statuses are the exit code of a program that
// exited, or 128 + the signal number of one a signal ended (as a shell reports them).
//
// Destroying it: an attached child still running is asked to end (SIGTERM, then SIGKILL
// after half a second) and reaped; a detached one (SpawnOptions::detached, or detach())
// keeps running and is reaped in the background when it ends, so it never lingers as a
// zombie. One owner; not for concurrent use from several threads.
class ChildProcess {
public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const { return pid_; }

    // Waits up to the timeout for the program to end; its exit status, or empty while it
    // still runs. A zero timeout only checks.
    std::optional<int> waitFor(std::chrono::nanoseconds timeout);
    // The exit status once waitFor has seen the end.
    std::optional<int> exitStatus() const { return status_; }

    // SIGTERM; false once the program has been reaped or the signal could not be sent.
    bool terminate();
    // SIGKILL; same result.
    bool kill();

    // Gives up ownership: the program runs on and is reaped in the background.
    void detach();

    // Readable (POLLIN) once the program has ended: a pidfd, or -1 where the kernel has none.
    int exitDescriptor() const { return pidfd_.get(); }

private:
    friend class ProcessSpawner;
    ChildProcess(int pid, bool detached);
    bool signal(int sig);
    void finish();

    int pid_ = -1;
    bool detached_ = false;
    PidFd pidfd_;
    std::optional<int> status_;
};

} // namespace qv::sys
