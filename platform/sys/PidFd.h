#pragma once

#include "platform/io/UniqueFd.h"
#include "platform/sys/Result.h"

#include <sys/types.h>

namespace qv::sys {

// A process descriptor (pidfd): it names one process for as long as it is open, so a signal
// sent through it can never reach another process that was given the same pid later. The
// process it names may have ended; alive() says whether it still runs. Owns the descriptor
// (close-on-exec). Any thread; one object is not shared between threads without a lock.
class PidFd {
public:
    PidFd() = default;
    // Takes ownership of an open pidfd (e.g. SO_PEERPIDFD's).
    explicit PidFd(int fd) : fd_(fd) {}

    // pidfd_open(pid); fails with the system's message when there is no such process (or the
    // kernel has no pidfds).
    static Result<PidFd> open(pid_t pid);

    bool valid() const { return fd_.valid(); }
    explicit operator bool() const { return valid(); }
    int get() const { return fd_.get(); }
    void reset() { fd_.reset(); }

    // The process has not ended yet (a pidfd turns readable when it ends). False for an
    // empty PidFd.
    bool alive() const { return alive(fd_.get()); }
    static bool alive(int pidfd);

    // pidfd_send_signal: 0, or the error number (ESRCH once the process has ended, EBADF for
    // an empty PidFd).
    int sendSignal(int signal) const { return sendSignal(fd_.get(), signal); }
    static int sendSignal(int pidfd, int signal);

private:
    io::UniqueFd fd_;
};

} // namespace qv::sys
