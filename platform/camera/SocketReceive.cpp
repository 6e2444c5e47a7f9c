/*
 * Performs one recvmsg and sorts what came beside the bytes: passed descriptors become owned at
 * once, and other control messages only set a flag. Even an unwanted message therefore leaks no
 * descriptor when its result is dropped.
 */
#include "platform/camera/SocketReceive.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace qv::camera {

SocketReceive SocketReceive::from(int fd, std::span<uint8_t> buffer, int flags) {
    SocketReceive r;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    r.result = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    if (r.result < 0) {
        r.error = errno;
        return r;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The data length without the header gives the count: 8 bytes of data are two 4-byte
            // descriptors.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                // Copied because control data need not be aligned for an int.
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                r.descriptors.emplace_back(passed);
            }
        } else {
            r.foreignControl = true;
        }
    }
    r.truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    return r;
}

} // namespace qv::camera
