#pragma once

#include "platform/io/UniqueFd.h"
#include "platform/net/SocketAddress.h"
#include "platform/sys/Result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

namespace qv::net {

// Outcome of one read or write call on a socket.
struct IoResult {
    enum class Status { ok, closed, timedOut, interrupted, error };
    Status status = Status::error;
    size_t bytes = 0; // how many bytes moved (for one call with ok: never 0)
    int error = 0;    // errno for error / timedOut / interrupted
    bool ok() const { return status == Status::ok; }
};

// A connected stream socket (Unix-domain or TCP). Owns its descriptor. Writes never raise
// SIGPIPE. All calls block within the time-outs set on the socket.
class Socket {
public:
    Socket() = default;
    explicit Socket(io::UniqueFd fd) : fd_(std::move(fd)) {}

    // Connects a new socket; on failure the address and the system's reason ("cannot connect
    // to UNIX:/var/run/usbmuxd: No such file or directory").
    static sys::Result<Socket> connect(const SocketAddress& address);
    // A connected pair of Unix stream sockets (for tests and in-process peers).
    static sys::Result<std::pair<Socket, Socket>> pair();

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    int release() { return fd_.release(); }
    void close() { fd_.reset(); }

    bool setReceiveTimeout(std::chrono::milliseconds timeout); // 0 = none

    // One read() of at most `capacity` bytes.
    IoResult readSome(void* buffer, size_t capacity);
    // One send() with MSG_NOSIGNAL.
    IoResult writeSome(const void* buffer, size_t size);

    // Reads exactly `size` bytes, repeating on EINTR. False when the stream ends, errs or
    // times out first.
    bool readExactly(void* buffer, size_t size);
    // Writes every byte, repeating on EINTR. False on 0 written or an error.
    bool writeAll(const void* buffer, size_t size);
    // The same for several pieces that go out as one stream of bytes, gathered into as few
    // send calls as the socket takes (one, while it has room), so that a header and its
    // payload reach the peer together instead of as two arrivals.
    bool writeAll(std::span<const std::span<const uint8_t>> pieces);
    // Same, never blocking past `deadline`: waits for room until then, so a peer that stops
    // reading cannot hold the caller. ok once every byte is written; else how many were and why
    // it stopped: timedOut (error ETIMEDOUT) at the deadline, closed (error EPIPE) when the
    // peer took nothing, error with errno.
    IoResult writeAll(const void* buffer, size_t size, std::chrono::steady_clock::time_point deadline);
    // Same, with the deadline read on `now`, a clock a test may move by hand: the wait for room
    // is cut into slices of at most 100 ms, so that a deadline reached on such a clock is seen
    // within one.
    using TimePoint = std::chrono::steady_clock::time_point;
    IoResult writeAll(const void* buffer, size_t size, TimePoint deadline,
                      const std::function<TimePoint()>& now);

    // shutdown(SHUT_RDWR) on a descriptor, from any thread: wakes a blocked reader.
    static void shutdownBoth(int fd);
    // The same on this socket (the descriptor stays open until close()).
    void shutdownBoth() { shutdownBoth(fd()); }

private:
    io::UniqueFd fd_;
};

} // namespace qv::net
