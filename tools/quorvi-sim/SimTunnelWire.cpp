#include "tools/quorvi-sim/SimTunnelWire.h"

namespace qv::sim {

namespace {

void putBigEndian(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t getBigEndian(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

} // namespace

std::array<uint8_t, SimTunnelWire::kHeaderSize> SimTunnelWire::header(uint32_t type, uint32_t timestampMs,
                                                                     uint32_t length) {
    std::array<uint8_t, kHeaderSize> out{};
    putBigEndian(&out[kMagicOffset], kMagic);
    putBigEndian(&out[kTypeOffset], type);
    putBigEndian(&out[kTimestampOffset], timestampMs);
    putBigEndian(&out[kLengthOffset], length);
    return out;
}

bool SimTunnelWire::write(net::Socket& socket, uint32_t type, uint32_t timestampMs,
                          std::span<const uint8_t> payload) {
    const auto head = header(type, timestampMs, static_cast<uint32_t>(payload.size()));
    return socket.writeAll(head.data(), head.size()) &&
           (payload.empty() || socket.writeAll(payload.data(), payload.size()));
}

std::optional<SimTunnelWire::Header> SimTunnelWire::readHeader(net::Socket& socket) {
    uint8_t head[kHeaderSize];
    if (!socket.readExactly(head, sizeof head)) return std::nullopt;
    return Header{getBigEndian(head + kMagicOffset), getBigEndian(head + kTypeOffset),
                  getBigEndian(head + kTimestampOffset), getBigEndian(head + kLengthOffset)};
}

} // namespace qv::sim
