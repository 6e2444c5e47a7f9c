/*
 * Talks to the camera service over a Unix stream socket at the level of single frames. Outgoing
 * messages are encoded, framed and sent together with their descriptors; incoming bytes collect in
 * the framer, which hands back whole messages for decoding. The framer keeps leftover bytes
 * between calls, so successive reads continue from the same point in the stream.
 */
#include "tests/platform/camera/double/RawCameraClient.h"

#include "platform/camera/CameraMessageCodec.h"
#include "platform/camera/SocketReceive.h"

#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace qv::camera::test {

std::optional<RawCameraClient> RawCameraClient::connect(const std::filesystem::path& socket) {
    io::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    // The copy stops one byte short of the array, so the zeroed address keeps a terminating NUL.
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    return RawCameraClient(std::move(fd));
}

bool RawCameraClient::sendBytes(const std::vector<uint8_t>& bytes, const std::vector<int>& fds) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<uint8_t> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The length leaves out the trailing padding that msg_controllen counts: on 64-bit Linux
        // one descriptor has length 20 but takes a space of 24.
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL makes a write to a closed connection fail instead of raising a SIGPIPE that
    // would end the test program. A partial send also returns false.
    return ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL) == ssize_t(bytes.size());
}

bool RawCameraClient::send(const CameraMessage& message, const std::vector<int>& fds) {
    auto wire = CameraMessageCodec::encode(message);
    auto bytes = wire.frame();
    // Byte 6 of the frame carries the number of descriptors attached. sendBytes leaves it alone,
    // so a test can send a count that does not match.
    bytes[6] = uint8_t(fds.size());
    return sendBytes(bytes, fds);
}

std::optional<CameraMessage> RawCameraClient::receive(std::chrono::milliseconds timeout,
                                                      std::vector<io::UniqueFd>* fds) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Buffered bytes come first: one read may have brought several messages, and polling would
        // then wait for data that is already here. A framing error ends the call, while an empty
        // result means that more bytes are needed.
        auto next = framer_.next();
        if (!next) return std::nullopt;
        if (*next) {
            auto decoded = CameraMessageCodec::decode(**next);
            if (!decoded) return std::nullopt;
            if (fds) *fds = std::move((*next)->fds);
            return std::move(decoded).value();
        }
        // The deadline is fixed before the loop, so a message arriving in pieces does not restart
        // the time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
        uint8_t buffer[65536];
        auto received = SocketReceive::from(fd_.get(), buffer);
        const ssize_t n = received.result;
        if (n <= 0) return std::nullopt;
        framer_.append(std::span<const uint8_t>(buffer, size_t(n)), std::move(received.descriptors));
    }
}

std::optional<message::Model> RawCameraClient::greet() {
    if (!send(message::Hello{})) return std::nullopt;
    // Each wait has its own 3 seconds, so the whole greeting may take about 6.
    if (!receiveA<message::Welcome>()) return std::nullopt;
    return receiveA<message::Model>();
}

bool RawCameraClient::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_.get(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The deadline can pass between the loop test and the subtraction; without the clamp to 0,
        // a negative value would make poll wait for ever.
        if (::poll(&p, 1, int(std::max<long>(left.count(), 0))) <= 0) return false;
        uint8_t buffer[4096];
        // Pending data is read and dropped without reaching the framer; an end of stream or a
        // receive error is what counts as closed.
        const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return false;
}

} // namespace qv::camera::test
