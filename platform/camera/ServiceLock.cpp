/*
 * Takes an exclusive flock on a file named after the socket path and hands the open descriptor to
 * the returned object, so the lock lasts as long as that descriptor stays open.
 */
#include "platform/camera/ServiceLock.h"

#include "platform/log/Logger.h"
#include "platform/sys/SafeFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::camera {

sys::Result<ServiceLock> ServiceLock::acquire(const std::filesystem::path& socketPath) {
    const std::string path = socketPath.string() + ".lock";
    // What another program left in its place in our folder (a link, a directory, a FIFO) goes.
    auto cleared = sys::SafeFile::clearFor(path, S_IFREG);
    if (!cleared) return sys::Failure("cannot lock " + path + ": " + cleared.error());
    if (!cleared->empty())
        log::Logger("com.lantrel.cameraservice", "service")
            .error("camera service: removed " + *cleared + " that stood at " + path + " in place of its lock");
    // O_NOFOLLOW makes the open fail if a link has appeared at the path since the clearing;
    // O_CLOEXEC keeps an exec'd program from inheriting the descriptor and with it the lock.
    io::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return sys::Failure("cannot open " + path + ": " + std::strerror(errno));
    // LOCK_NB turns a held lock into EWOULDBLOCK at once instead of a wait.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return sys::Failure("another camera service is running (" + socketPath.string() + ")");
        return sys::Failure("cannot lock " + path + ": " + std::strerror(errno));
    }
    return ServiceLock(std::move(fd));
}

} // namespace qv::camera
