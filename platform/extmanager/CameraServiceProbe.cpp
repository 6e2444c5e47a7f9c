/*
 * Finds out which process, if any, serves a Unix socket by completing the first exchange of the
 * camera protocol with it. The peer's pid is taken from the kernel right after connecting, but is
 * returned only once a Welcome has been decoded, so a listener that accepts and stays silent does
 * not count. Received bytes pass through a framer until it yields one whole message, and that
 * first message decides the result. The descriptor is owned by a local object, so every return
 * closes it.
 */
#include "platform/extmanager/CameraServiceProbe.h"

#include "platform/camera/CameraMessageCodec.h"
#include "platform/camera/MessageFramer.h"
#include "platform/camera/SocketReceive.h"
#include "platform/io/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace qv::extmanager {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative time-out as "wait for ever". Fractions are cut:
// 250.7 ms left gives 250.
int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

std::optional<pid_t> CameraServiceProbe::answeringProcess(const std::filesystem::path& socket,
                                                          std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::string path = socket.string();
    sockaddr_un address{};
    // The path must leave room for the terminating zero, which the zeroed address supplies; a
    // longer one is refused, not cut to another name.
    if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());

    io::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    // A local stream connect either succeeds or fails at once (a full backlog makes it
    // wait; the receive time-out bounds that too).
    timeval tv{timeout.count() / 1000, static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;

    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0)
        return std::nullopt;

    const auto hello = camera::CameraMessageCodec::encode(camera::message::Hello{}).frame();
    // MSG_NOSIGNAL turns a peer that has already closed into an error here instead of a SIGPIPE
    // that could end the whole process.
    if (::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()))
        return std::nullopt;

    camera::MessageFramer framer;
    for (;;) {
        // The framer is asked before each wait: an error ends the probe, an empty result means the
        // message is still incomplete.
        auto next = framer.next();
        if (!next) return std::nullopt;
        if (*next) {
            auto decoded = camera::CameraMessageCodec::decode(**next);
            if (decoded && std::holds_alternative<camera::message::Welcome>(*decoded)) return peer.pid;
            return std::nullopt; // the service speaks first with its welcome
        }
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, millisecondsLeft(deadline));
        // An interrupted wait starts again with only the time that remains, as the deadline is
        // fixed.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        uint8_t buffer[4096];
        // Readiness is only a hint; MSG_DONTWAIT keeps a false one from blocking past the
        // deadline, and EAGAIN leads back to poll().
        auto received = camera::SocketReceive::from(fd.get(), buffer, MSG_DONTWAIT);
        const ssize_t n = received.result;
        if (n < 0 && (received.error == EINTR || received.error == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        framer.append(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), std::move(received.descriptors));
    }
}

} // namespace qv::extmanager
