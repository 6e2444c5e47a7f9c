#pragma once

#include "platform/io/UniqueFd.h"
#include "platform/net/Socket.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qv::net {

// A listening stream socket (for simulators and test peers).
//
// A Unix listener removes a stale socket file left at its path (one nobody answers on) and
// refuses a path where another listener is alive. It unlinks its own socket file when
// destroyed, unless another one has replaced it meanwhile.
class Listener {
public:
    static std::optional<Listener> bindUnix(const std::string& path, int backlog = 16);
    // Port 0 picks a free port (see port()).
    static std::optional<Listener> bindTcp(const std::string& host, uint16_t port, int backlog = 16);

    Listener() = default;
    Listener(Listener&&) noexcept;
    Listener& operator=(Listener&&) noexcept;
    ~Listener();

    int fd() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    uint16_t port() const { return port_; }           // TCP: the bound port
    const std::string& path() const { return path_; } // Unix: the socket file

    // Blocks until a client connects, the time-out passes (nothing) or the listener is shut
    // down (nothing, at once and for every later call). Connected sockets are blocking and
    // close-on-exec.
    std::optional<Socket> accept(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // From any thread: wakes every blocked accept() and makes later ones fail. Clients that
    // try to connect afterwards are refused once the listener is destroyed.
    void shutdown();

private:
    void unlinkOwnFile();

    io::UniqueFd fd_;
    io::UniqueFd wake_; // eventfd, readable once shut down
    uint16_t port_ = 0;
    std::string path_;
    unsigned long fileDevice_ = 0;
    unsigned long fileInode_ = 0;
};

} // namespace qv::net
