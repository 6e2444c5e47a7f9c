#include "tools/quorvi-sim/SimTunnelWire.h"

namespace qv::sim {

bool SimTunnelWire::write(net::Socket& socket, uint32_t type, uint32_t timestampMs,
                          std::span<const uint8_t> payload) {
    uint8_t head[Frame::kHeaderSize];
    Frame::writeHeader(head, type, timestampMs, static_cast<uint32_t>(payload.size()));
    return socket.writeAll(head, sizeof head) && (payload.empty() || socket.writeAll(payload.data(), payload.size()));
}

std::optional<SimTunnelWire::Frame::Header> SimTunnelWire::readHeader(net::Socket& socket) {
    uint8_t head[Frame::kHeaderSize];
    if (!socket.readExactly(head, sizeof head)) return std::nullopt;
    return Frame::readHeader(head);
}

} // namespace qv::sim
