#include "platform/net/SocketAddress.h"

#include <cerrno>
#include <cstdlib>

namespace qv::net {

SocketAddress SocketAddress::unixSocket(std::string path) {
    SocketAddress a;
    a.kind = Kind::unixPath;
    a.path = std::move(path);
    return a;
}

SocketAddress SocketAddress::tcp(std::string host, uint16_t port) {
    SocketAddress a;
    a.kind = Kind::tcp;
    a.host = std::move(host);
    a.port = port;
    return a;
}

// Reads the value the way libimobiledevice's tools do: "UNIX:" followed by a non-empty path,
// or everything up to the last ':' as the host (brackets around an IPv6 host are removed)
// and a decimal port of 1 to 65535 after it.
std::optional<SocketAddress> SocketAddress::parseUsbmuxdFormat(const std::string& text) {
    if (text.rfind("UNIX:", 0) == 0) {
        if (text.size() == 5) return std::nullopt;
        return unixSocket(text.substr(5));
    }
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;

    const char* portText = text.c_str() + colon + 1;
    char* end = nullptr;
    errno = 0;
    long port = std::strtol(portText, &end, 10);
    if (!end || *end != '\0' || errno == ERANGE || port <= 0 || port >= 65536) return std::nullopt;

    std::string host;
    if (text[0] == '[') {
        host = text.substr(1, colon - 1);
        size_t bracket = host.rfind(']');
        if (bracket != std::string::npos) host.resize(bracket);
    } else {
        host = text.substr(0, colon);
    }
    if (host.empty()) return std::nullopt;
    return tcp(std::move(host), static_cast<uint16_t>(port));
}

SocketAddress SocketAddress::usbmuxdDaemon() {
    if (const char* text = std::getenv("USBMUXD_SOCKET_ADDRESS")) {
        if (auto parsed = parseUsbmuxdFormat(text)) return *parsed;
    }
    return unixSocket("/var/run/usbmuxd");
}

std::string SocketAddress::describe() const {
    if (kind == Kind::unixPath) return "UNIX:" + path;
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

} // namespace qv::net
