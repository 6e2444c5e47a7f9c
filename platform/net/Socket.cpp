/*
 * Opens Unix-domain and TCP stream sockets and moves bytes over them, turning system call results
 * into IoResult or a failure text. Socket::connect picks one of two helpers, and both go through
 * connectFd so that an interrupted connect is handled alike. readSome and writeSome make one
 * system call and classify it through failure(). The exact-length loops repeat those calls or, for
 * gathered pieces and for writes with a deadline, call sendmsg or send themselves. Descriptors sit
 * in a UniqueFd from the moment they exist, so an early return closes them.
 */
#include "platform/net/Socket.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qv::net {

namespace {

// A connect() interrupted by a signal goes on in the background; wait for its outcome. 0, or
// the error number.
int finishInterruptedConnect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        // No time limit here: the kernel's own connect limit ends the wait. Calling connect()
        // again instead would report EALREADY, not the outcome.
        r = ::poll(&p, 1, -1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    int err = 0;
    socklen_t len = sizeof err;
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 when connected,
    // otherwise the error connect() would have given.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// 0, or the error number.
int connectFd(int fd, const sockaddr* addr, socklen_t len) {
    if (::connect(fd, addr, len) == 0) return 0;
    if (errno == EINTR) return finishInterruptedConnect(fd);
    return errno;
}

std::string cannotConnect(const SocketAddress& address, const std::string& reason) {
    return "cannot connect to " + address.describe() + ": " + reason;
}

sys::Result<Socket> connectUnix(const SocketAddress& address) {
    const std::string& path = address.path;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte is kept for the terminating NUL, which the zeroed `addr` supplies. On Linux
    // sun_path has 108 bytes, so a path of 107 passes and one of 108 is refused. An empty path is
    // refused too, since it would not name a file.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        return sys::Failure(cannotConnect(address, "not a socket path of 1 to " +
                                                       std::to_string(sizeof addr.sun_path - 1) + " bytes"));
    std::memcpy(addr.sun_path, path.data(), path.size());

    io::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return sys::Failure(cannotConnect(address, std::strerror(errno)));
    if (int err = connectFd(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr))
        return sys::Failure(cannotConnect(address, std::strerror(err)));
    return Socket(std::move(fd));
}

sys::Result<Socket> connectTcp(const SocketAddress& address) {
    addrinfo hints{};
    // Both IPv4 and IPv6 results are wanted; the loop below tries them in the order the resolver
    // gives.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(address.port);
    // getaddrinfo returns its own error codes, not errno values, hence gai_strerror rather than
    // strerror.
    if (int rc = ::getaddrinfo(address.host.c_str(), service.c_str(), &hints, &list); rc != 0)
        return sys::Failure(cannotConnect(address, ::gai_strerror(rc)));

    std::optional<Socket> result;
    // Reported only if the loop never records an error of its own. With several addresses the
    // failure text carries the error of the last one tried.
    int lastError = EADDRNOTAVAIL;
    for (addrinfo* ai = list; ai && !result; ai = ai->ai_next) {
        io::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            lastError = errno;
            continue;
        }
        // On failure `fd` closes at the end of this pass, so each address starts with a fresh
        // socket of its own family.
        if (int err = connectFd(fd.get(), ai->ai_addr, ai->ai_addrlen)) {
            lastError = err;
            continue;
        }
        // Turns off Nagle's algorithm so that small writes leave without waiting for earlier ones
        // to be acknowledged. The result is ignored because the connection works without it.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        result.emplace(std::move(fd));
    }
    ::freeaddrinfo(list);
    if (!result) return sys::Failure(cannotConnect(address, std::strerror(lastError)));
    return std::move(*result);
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. Zero gives an
// all-zero timeval, which the kernel takes as no time-out; a negative time is refused before the
// socket is touched.
bool setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
    if (timeout.count() < 0) return false;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

IoResult failure(int err) {
    IoResult r;
    r.error = err;
    // On a blocking socket EAGAIN means that the time-out set with setsockopt ran out. The errno
    // is kept in the result, so this timedOut carries EAGAIN, while the deadline version of
    // writeAll reports ETIMEDOUT.
    if (err == EAGAIN || err == EWOULDBLOCK) {
        r.status = IoResult::Status::timedOut;
    } else if (err == EINTR) {
        r.status = IoResult::Status::interrupted;
    } else {
        r.status = IoResult::Status::error;
    }
    return r;
}

} // namespace

sys::Result<Socket> Socket::connect(const SocketAddress& address) {
    if (address.kind == SocketAddress::Kind::unixPath) return connectUnix(address);
    return connectTcp(address);
}

sys::Result<std::pair<Socket, Socket>> Socket::pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return sys::Failure(std::string("cannot create a socket pair: ") + std::strerror(errno));
    return std::make_pair(Socket(io::UniqueFd(fds[0])), Socket(io::UniqueFd(fds[1])));
}

bool Socket::setReceiveTimeout(std::chrono::milliseconds timeout) {
    return setTimeout(fd(), SO_RCVTIMEO, timeout);
}

IoResult Socket::readSome(void* buffer, size_t capacity) {
    ssize_t n = ::recv(fd(), buffer, capacity, 0);
    if (n > 0) return IoResult{IoResult::Status::ok, static_cast<size_t>(n), 0};
    // recv returns 0 both at the end of the stream and for a zero-length request, so only a
    // request with room counts as closed.
    if (n == 0) return IoResult{capacity == 0 ? IoResult::Status::ok : IoResult::Status::closed, 0, 0};
    return failure(errno);
}

IoResult Socket::writeSome(const void* buffer, size_t size) {
    // Without MSG_NOSIGNAL a write to a closed peer would raise SIGPIPE, which ends the process by
    // default; with it the call fails with EPIPE.
    ssize_t n = ::send(fd(), buffer, size, MSG_NOSIGNAL);
    if (n > 0) return IoResult{IoResult::Status::ok, static_cast<size_t>(n), 0};
    if (n == 0) return IoResult{size == 0 ? IoResult::Status::ok : IoResult::Status::closed, 0, 0};
    return failure(errno);
}

// The receive time-out applies to each recv, not to the total. On false, the buffer may already
// hold the first part of the data and those bytes are gone from the stream. A size of 0 succeeds
// without a call.
bool Socket::readExactly(void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < size) {
        IoResult r = readSome(p + done, size - done);
        if (r.status == IoResult::Status::interrupted) continue;
        if (r.status != IoResult::Status::ok) return false;
        done += r.bytes;
    }
    return true;
}

bool Socket::writeAll(const void* buffer, size_t size) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < size) {
        IoResult r = writeSome(p + done, size - done);
        if (r.status == IoResult::Status::interrupted) continue;
        if (r.status != IoResult::Status::ok) return false;
        done += r.bytes;
    }
    return true;
}

bool Socket::writeAll(std::span<const std::span<const uint8_t>> pieces) {
    std::vector<iovec> left;
    left.reserve(pieces.size());
    // Empty pieces are dropped so that each entry left has bytes to send; if none remain, the loop
    // is skipped and the result is true. The const_cast is only for iovec's type, as sendmsg just
    // reads.
    for (const auto& piece : pieces)
        if (!piece.empty()) left.push_back({const_cast<uint8_t*>(piece.data()), piece.size()});
    size_t first = 0; // the first piece not wholly written
    while (first < left.size()) {
        msghdr message{};
        message.msg_iov = left.data() + first;
        // The kernel refuses a message with more than IOV_MAX entries, so a longer list goes out
        // over several calls.
        message.msg_iovlen = std::min<size_t>(left.size() - first, IOV_MAX);
        const ssize_t n = ::sendmsg(fd(), &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // Past the pieces written whole, and into the one written in part.
        for (size_t sent = static_cast<size_t>(n); sent > 0;) {
            // With pieces of 4 and 10 bytes and 7 sent, the first pass uses up the 4 and moves
            // `first` on; the second advances the other piece by 3, leaving 7 for the next
            // sendmsg.
            iovec& piece = left[first];
            const size_t step = std::min(sent, piece.iov_len);
            piece.iov_base = static_cast<uint8_t*>(piece.iov_base) + step;
            piece.iov_len -= step;
            sent -= step;
            if (piece.iov_len == 0) ++first;
        }
    }
    return true;
}

IoResult Socket::writeAll(const void* buffer, size_t size, std::chrono::steady_clock::time_point deadline) {
    return writeAll(buffer, size, deadline, [] { return std::chrono::steady_clock::now(); });
}

// Waits for room with poll() bounded by the deadline and then writes without blocking, so
// that a peer that stops reading cannot hold the caller past the deadline.
IoResult Socket::writeAll(const void* buffer, size_t size, TimePoint deadline,
                          const std::function<TimePoint()>& now) {
    constexpr long long kSliceMs = 100;
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    // Puts the running total into any early result, so the caller learns how much of the buffer
    // went out.
    auto stopped = [&](IoResult r) {
        r.bytes = done;
        return r;
    };
    const IoResult timedOut{IoResult::Status::timedOut, 0, ETIMEDOUT};
    while (done < size) {
        // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired. A deadline
        // already past stops here before anything is sent, even if there is room.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
        if (left.count() <= 0) return stopped(timedOut);
        pollfd pfd{fd(), POLLOUT, 0};
        // With 250 ms left on a real clock and no room, the waits are 100, 100 and 50 ms.
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), kSliceMs)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return stopped(failure(errno));
        if (ready == 0) continue; // the deadline is checked again on `now`
        // poll only promises some room. Without MSG_DONTWAIT a blocking socket would wait here
        // until the whole remainder fitted, past the deadline.
        ssize_t n = ::send(fd(), p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) return stopped({IoResult::Status::closed, 0, EPIPE});
        // The room vanished or a signal came; going round again rechecks the deadline before the
        // next wait.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return stopped(failure(errno));
    }
    return {IoResult::Status::ok, done, 0};
}

// Shuts the connection without closing the descriptor, so its number cannot be reused while
// another thread still reads on it. A negative descriptor is ignored.
void Socket::shutdownBoth(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

} // namespace qv::net
