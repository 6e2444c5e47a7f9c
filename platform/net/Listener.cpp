/*
 * Opens listening sockets for Unix paths or TCP addresses and hands out accepted connections. Each
 * listener pairs its socket with an eventfd, and accept() polls both, so shutdown() can end a wait
 * from another thread. A Unix listener also remembers the device and inode of the socket file it
 * made, and that record moves with the object so that one owner removes the file.
 */
#include "platform/net/Listener.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv::net {

namespace {

// The size test leaves room for the terminating zero: with the 108-byte sun_path of Linux, 107
// characters fit and 108 are refused.
bool fillUnixAddress(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// A socket file nobody accepts on is left over from a program that ended without cleaning
// up; it may be replaced. Anything else at the path is kept.
bool removeStaleSocketFile(const std::string& path) {
    // lstat does not follow links, so a symbolic link at the path counts as something else and is
    // kept. A missing file is success, as there is nothing to remove.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode)) return false;
    sockaddr_un addr{};
    if (!fillUnixAddress(path, addr)) return false;
    io::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    // A successful connect means a program is still listening there. Only ECONNREFUSED marks the
    // file as abandoned; after other errors, such as missing permission, it stays.
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return false;
    if (errno != ECONNREFUSED) return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

io::UniqueFd makeWakeFd() {
    return io::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

} // namespace

std::optional<Listener> Listener::bindUnix(const std::string& path, int backlog) {
    sockaddr_un addr{};
    if (!fillUnixAddress(path, addr)) return std::nullopt;
    if (!removeStaleSocketFile(path)) return std::nullopt;

    Listener l;
    l.fd_ = io::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    l.wake_ = makeWakeFd();
    if (!l.fd_ || !l.wake_) return std::nullopt;
    if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    struct stat st {};
    // Recorded before listen(), so that if listen() fails the destructor of l removes the file
    // just made. If stat fails, path_ stays empty and the file is never unlinked from here.
    if (::stat(path.c_str(), &st) == 0) {
        l.path_ = path;
        l.fileDevice_ = static_cast<unsigned long>(st.st_dev);
        l.fileInode_ = static_cast<unsigned long>(st.st_ino);
    }
    if (::listen(l.fd_.get(), backlog) != 0) return std::nullopt;
    return l;
}

std::optional<Listener> Listener::bindTcp(const std::string& host, uint16_t port, int backlog) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list) != 0)
        return std::nullopt;

    std::optional<Listener> result;
    // The first address that can be bound and listened on wins, and the rest are not tried. Each
    // continue destroys l, which closes its descriptors before the next attempt.
    for (addrinfo* ai = list; ai && !result; ai = ai->ai_next) {
        Listener l;
        l.fd_ = io::UniqueFd(
            ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        l.wake_ = makeWakeFd();
        if (!l.fd_ || !l.wake_) continue;
        // Lets a restarted program bind while old connections on the port are still in TIME_WAIT.
        int one = 1;
        ::setsockopt(l.fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(l.fd_.get(), ai->ai_addr, ai->ai_addrlen) != 0) continue;
        if (::listen(l.fd_.get(), backlog) != 0) continue;
        // For port 0 the kernel picks a free port, so the real number has to be asked for. It
        // comes in network byte order: on a little-endian machine 8080 (0x1F90) would read as
        // 36895 (0x901F) without ntohs.
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        if (::getsockname(l.fd_.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) continue;
        if (bound.ss_family == AF_INET) {
            l.port_ = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        } else if (bound.ss_family == AF_INET6) {
            l.port_ = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
        }
        result.emplace(std::move(l));
    }
    ::freeaddrinfo(list);
    return result;
}

// std::exchange leaves the source's path certainly empty, which a plain string move does not
// promise; otherwise its destructor could delete the file this listener now owns.
Listener::Listener(Listener&& other) noexcept
    : fd_(std::move(other.fd_)), wake_(std::move(other.wake_)), port_(other.port_),
      path_(std::exchange(other.path_, std::string())), fileDevice_(other.fileDevice_),
      fileInode_(other.fileInode_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
    if (this != &other) {
        // Must come before path_ and the file identity are overwritten, or the old socket file
        // would be left behind.
        unlinkOwnFile();
        fd_ = std::move(other.fd_);
        wake_ = std::move(other.wake_);
        port_ = other.port_;
        path_ = std::exchange(other.path_, std::string());
        fileDevice_ = other.fileDevice_;
        fileInode_ = other.fileInode_;
    }
    return *this;
}

Listener::~Listener() {
    unlinkOwnFile();
}

void Listener::unlinkOwnFile() {
    if (path_.empty()) return;
    struct stat st {};
    // If the file was deleted and another listener has bound the same path, the inode normally
    // differs and that newer file is left alone.
    if (::lstat(path_.c_str(), &st) == 0 && static_cast<unsigned long>(st.st_dev) == fileDevice_ &&
        static_cast<unsigned long>(st.st_ino) == fileInode_) {
        ::unlink(path_.c_str());
    }
    path_.clear();
}

std::optional<Socket> Listener::accept(std::optional<std::chrono::milliseconds> timeout) {
    if (!fd_ || !wake_) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
        int waitMs = -1;
        if (timeout) {
            // Worked out anew on each pass, so retries do not extend the timeout. Rounding up
            // turns 0.4 ms left into 1 ms instead of 0, which would end the wait early; a deadline
            // already past gives 0, a single check without waiting.
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            waitMs = static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1 << 30)));
        }
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int ready = ::poll(p, 2, waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // Tested before the socket, so shutdown wins even when a connection is waiting.
        if (p[1].revents) return std::nullopt; // shut down
        if (ready == 0) return std::nullopt;   // timed out
        // The client may vanish between poll and this call. As the listening socket is
        // non-blocking, that gives an error and another pass instead of a block that neither
        // deadline nor shutdown could end. The accepted socket itself is blocking, since
        // SOCK_NONBLOCK is not passed.
        int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) return Socket(io::UniqueFd(client));
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        return std::nullopt;
    }
}

// Nothing reads the eventfd back, so it stays readable: a waiting accept() returns, and so does
// each later one. The listening socket stays open until the listener is destroyed or assigned
// over.
void Listener::shutdown() {
    if (wake_) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
}

} // namespace qv::net
