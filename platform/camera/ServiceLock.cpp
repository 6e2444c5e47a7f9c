/*
 * Takes the per-socket service lock without waiting, so a second service fails at once with its
 * own message.
 */
#include "platform/camera/ServiceLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qv::camera {

sys::Result<ServiceLock> ServiceLock::acquire(const std::filesystem::path& socketPath) {
    const std::string path = socketPath.string() + ".lock";
    // An flock belongs to the open file description; close-on-exec keeps a program started by the
    // service from holding the lock after it.
    io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return sys::Failure("cannot open " + path + ": " + std::strerror(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return sys::Failure("another camera service is running (" + socketPath.string() + ")");
        return sys::Failure("cannot lock " + path + ": " + std::strerror(errno));
    }
    return ServiceLock(std::move(fd));
}

} // namespace qv::camera
