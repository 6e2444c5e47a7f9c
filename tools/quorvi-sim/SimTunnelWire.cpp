#include "tools/quorvi-sim/SimTunnelWire.h"

namespace qv::sim {

bool SimTunnelWire::write(net::Socket& socket, uint32_t type, uint32_t timestampMs,
                          std::span<const uint8_t> payload) {
    uint8_t head[Frame::kHeaderSize];
    Frame::writeHeader(head, type, timestampMs, static_cast<uint32_t>(payload.size()));
    // One write for the whole frame, as a phone's USB transfers bring the header with the
    // start of its payload; two writes could reach the Mac as two arrivals.
    const std::span<const uint8_t> pieces[] = {std::span<const uint8_t>(head, sizeof head), payload};
    return socket.writeAll(pieces);
}

bool SimTunnelWire::writeInPieces(net::Socket& socket, uint32_t type, uint32_t timestampMs,
                                  std::span<const uint8_t> payload) {
    uint8_t head[Frame::kHeaderSize];
    Frame::writeHeader(head, type, timestampMs, static_cast<uint32_t>(payload.size()));
    const size_t half = payload.size() / 2;
    return socket.writeAll(head, sizeof head) && socket.writeAll(payload.data(), half) &&
           socket.writeAll(payload.data() + half, payload.size() - half);
}

std::optional<SimTunnelWire::Frame::Header> SimTunnelWire::readHeader(net::Socket& socket) {
    uint8_t head[Frame::kHeaderSize];
    if (!socket.readExactly(head, sizeof head)) return std::nullopt;
    return Frame::readHeader(head);
}

} // namespace qv::sim
