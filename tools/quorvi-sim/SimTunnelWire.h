#pragma once

#include "app/link/TunnelFrame.h"
#include "platform/net/Socket.h"

#include <cstdint>
#include <optional>
#include <span>

namespace qv::sim {

// The phone application's side of the tunnel: frames laid out as link::TunnelFrame draws them
// (the same in both directions), written to and read from one connection.
//
// Stateless; any thread.
class SimTunnelWire {
public:
    using Frame = link::TunnelFrame;
    // The longest command the application accepts from the Mac.
    static constexpr uint32_t kMaxCommandLength = 1 << 20;

    // Writes header and payload in one send while the socket has room; false when the
    // connection fails.
    static bool write(net::Socket& socket, uint32_t type, uint32_t timestampMs, std::span<const uint8_t> payload);
    // The same frame in three writes (the header, half the payload, the rest), as a link that
    // hands frames over in parts brings them.
    static bool writeInPieces(net::Socket& socket, uint32_t type, uint32_t timestampMs,
                              std::span<const uint8_t> payload);

    // Reads one header (whatever its magic and length); nothing when the stream ends or errs.
    static std::optional<Frame::Header> readHeader(net::Socket& socket);
};

} // namespace qv::sim
