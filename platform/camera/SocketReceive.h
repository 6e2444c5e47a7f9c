#pragma once

#include "platform/io/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <sys/types.h>
#include <vector>

namespace qv::camera {

// One receive from a Unix stream socket: the bytes, and the descriptors that came with them
// (SCM_RIGHTS), owned and close-on-exec.
struct SocketReceive {
    // Descriptors one receive takes; the kernel closes any beyond them and says so (truncated).
    static constexpr size_t kMaxDescriptors = 8;

    ssize_t result = 0; // as recvmsg: bytes read, 0 at the end of the stream, -1 on error
    int error = 0;      // errno when result is -1
    std::vector<io::UniqueFd> descriptors;
    bool truncated = false;      // descriptors were lost for want of room
    bool foreignControl = false; // a control message other than SCM_RIGHTS came along

    // `flags` are added to MSG_CMSG_CLOEXEC (MSG_DONTWAIT, for one).
    static SocketReceive from(int fd, std::span<uint8_t> buffer, int flags = 0);
};

} // namespace qv::camera
