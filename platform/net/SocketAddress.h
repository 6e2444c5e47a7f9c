#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::net {

// Where a stream socket connects: a Unix-domain path or a TCP host and port.
struct SocketAddress {
    enum class Kind { unixPath, tcp };
    Kind kind = Kind::unixPath;
    std::string path;  // unixPath
    std::string host;  // tcp
    uint16_t port = 0; // tcp

    static SocketAddress unixSocket(std::string path);
    static SocketAddress tcp(std::string host, uint16_t port);

    // Parses libusbmuxd's USBMUXD_SOCKET_ADDRESS format: "UNIX:/path" or "host:port"
    // (an IPv6 host in brackets, "[::1]:27015"). Nothing for text that is neither.
    static std::optional<SocketAddress> parseUsbmuxdFormat(const std::string& text);
    // The usbmuxd daemon's address, read from the environment on each call: what
    // $USBMUXD_SOCKET_ADDRESS names when it parses, otherwise "/var/run/usbmuxd" (as
    // libusbmuxd does).
    static SocketAddress usbmuxdDaemon();

    std::string describe() const;
};

} // namespace qv::net
