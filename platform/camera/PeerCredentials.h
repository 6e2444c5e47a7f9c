#pragma once

#include "platform/sys/PidFd.h"
#include "platform/sys/Result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace qv::camera {

// Who is at the other end of a connected Unix socket, as the kernel says: the credentials
// recorded at connect time (SO_PEERCRED), a pidfd for that very process (SO_PEERPIDFD, or
// pidfd_open on kernels before 6.5) and its running executable. The executable is read after
// the pidfd was obtained and the process is checked to be still alive afterwards, so the path
// belongs to the process that connected and not to a later one with the same pid. A process
// that is not dumpable hides its executable from us: it is identified with an empty one.
class PeerCredentials {
public:
    static sys::Result<PeerCredentials> identify(int socketFd);

    int32_t pid() const { return pid_; }
    uint32_t uid() const { return uid_; }
    uint32_t gid() const { return gid_; }
    int pidfd() const { return pidfd_.get(); }
    const std::filesystem::path& executable() const { return executable_; }

    // False once the process has exited.
    bool alive() const;

    // Whether the process still runs the program it ran when it was identified: the file
    // behind /proc/<pid>/exe now (device and inode) is the one read at identification. A
    // process that exec'd another program keeps its sockets and its pid, but not this. The
    // reason when it does not ("now runs /usr/bin/python3.11", "exited"); nothing when it does.
    // Any thread; a readlink and two stats.
    std::optional<std::string> programChange() const;
    static bool alive(int pidfd);

private:
    PeerCredentials() = default;

    int32_t pid_ = 0;
    uint32_t uid_ = 0;
    uint32_t gid_ = 0;
    sys::PidFd pidfd_;
    std::filesystem::path executable_;
    uint64_t executableDevice_ = 0;
    uint64_t executableInode_ = 0;
};

} // namespace qv::camera
