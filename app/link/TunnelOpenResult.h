#pragma once

#include "platform/net/Socket.h"

#include <string>
#include <variant>

namespace qv::link {

// The outcome of a Connect through usbmuxd: the connected socket, or why it failed.
class TunnelOpenResult {
public:
    static TunnelOpenResult success(net::Socket socket) { return TunnelOpenResult(std::move(socket)); }
    static TunnelOpenResult failure(std::string reason) { return TunnelOpenResult(std::move(reason)); }

    bool ok() const { return std::holds_alternative<net::Socket>(v_); }
    net::Socket& socket() { return std::get<net::Socket>(v_); }
    net::Socket takeSocket() { return std::move(std::get<net::Socket>(v_)); }
    const std::string& reason() const { return std::get<std::string>(v_); }

private:
    explicit TunnelOpenResult(net::Socket s) : v_(std::move(s)) {}
    explicit TunnelOpenResult(std::string r) : v_(std::move(r)) {}
    std::variant<net::Socket, std::string> v_;
};

} // namespace qv::link
