#include "platform/camera/PeerCredentials.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace qv::camera {

sys::Result<PeerCredentials> PeerCredentials::identify(int socketFd) {
    PeerCredentials peer;
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
        return sys::Failure(std::string("SO_PEERCRED failed: ") + std::strerror(errno));
    if (cred.pid <= 0) return sys::Failure(std::string("peer has no process id"));
    peer.pid_ = cred.pid;
    peer.uid_ = cred.uid;
    peer.gid_ = cred.gid;

    int pidfd = -1;
    length = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        peer.pidfd_ = sys::PidFd(pidfd);
    } else {
        // Older kernel: the pid may in principle name a new process already; the liveness check
        // after reading the executable and the connect-time credentials narrow that window.
        auto opened = sys::PidFd::open(cred.pid);
        if (!opened) return sys::Failure(opened.error());
        peer.pidfd_ = std::move(*opened);
    }

    char path[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n < 0 && errno == EACCES) {
        // A process that is not dumpable keeps its program to itself: it may connect, but
        // as no program at all (nothing it does needs one; feeding a sink does).
        if (!peer.alive()) return sys::Failure(std::string("peer exited while being identified"));
        return peer;
    }
    if (n < 0) return sys::Failure("cannot read " + link + ": " + std::strerror(errno));
    path[n] = '\0';
    peer.executable_ = path;
    struct stat program {};
    if (::stat(link.c_str(), &program) != 0)
        return sys::Failure("cannot stat " + link + ": " + std::strerror(errno));
    peer.executableDevice_ = program.st_dev;
    peer.executableInode_ = program.st_ino;
    if (!peer.alive()) return sys::Failure(std::string("peer exited while being identified"));
    return peer;
}

bool PeerCredentials::alive() const { return alive(pidfd_.get()); }

std::optional<std::string> PeerCredentials::programChange() const {
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    struct stat program {};
    const bool read = ::stat(link.c_str(), &program) == 0;
    char path[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    // Checked after reading: the pid still names the process that connected.
    if (!alive()) return std::string("exited");
    if (executable_.empty()) return std::string("its program could not be read (it is not dumpable)");
    if (!read) return "cannot stat " + link + ": " + std::strerror(errno);
    if (program.st_dev == executableDevice_ && program.st_ino == executableInode_) return std::nullopt;
    return "now runs " + (n > 0 ? std::string(path, size_t(n)) : std::string("another program"));
}

bool PeerCredentials::alive(int pidfd) { return sys::PidFd::alive(pidfd); }

} // namespace qv::camera
