/*
 * Calls the pidfd system calls by number; where the headers define no such number, open returns a
 * failure and sendSignal returns ENOSYS, so callers need no conditional code.
 */
#include "platform/sys/PidFd.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qv::sys {

Result<PidFd> PidFd::open(pid_t pid) {
    if (pid <= 0) return Failure(std::string("no process ") + std::to_string(pid));
#ifdef SYS_pidfd_open
    long fd;
    do {
        fd = ::syscall(SYS_pidfd_open, pid, 0); // close-on-exec by definition
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Failure("pidfd_open(" + std::to_string(pid) + "): " + std::strerror(errno));
    return PidFd(static_cast<int>(fd));
#else
    return Failure(std::string("this system has no pidfd_open"));
#endif
}

bool PidFd::alive(int pidfd) {
    if (pidfd < 0) return false;
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    do {
        // The zero timeout makes this a check, not a wait. poll gives 0 while the process runs and
        // 1 once it has ended; a bad descriptor or a failed poll also counts as not alive.
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc == 0;
}

int PidFd::sendSignal(int pidfd, int signal) {
    if (pidfd < 0) return EBADF;
#ifdef SYS_pidfd_send_signal
    if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) return 0;
    return errno;
#else
    (void)signal;
    return ENOSYS;
#endif
}

} // namespace qv::sys
