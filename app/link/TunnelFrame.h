#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv::link {

// One frame of the tunnel's framing, used in both directions: a 16-byte big-endian header
// (magic, type, timestamp in milliseconds, payload length) followed by the payload.
class TunnelFrame {
public:
    static constexpr uint32_t kMagic = 0xC0DECAFE;
    static constexpr size_t kHeaderSize = 16;
    static constexpr uint32_t kMaxPayloadLength = 16777216; // 16 MiB

    // Message types.
    static constexpr uint32_t kTypeH264Frame = 1;
    static constexpr uint32_t kTypeH264ParameterSets = 2;
    static constexpr uint32_t kTypePing = 3;
    static constexpr uint32_t kTypeHEVCFrame = 4;
    static constexpr uint32_t kTypeHEVCParameterSets = 5;
    static constexpr uint32_t kTypeCommand = 16;
    static constexpr uint32_t kTypeStatus = 17;

    // Header plus payload in one buffer. The caller keeps the payload within kMaxPayloadLength.
    static std::vector<uint8_t> encode(uint32_t type, uint32_t timestampMs, std::span<const uint8_t> payload);

    // Writes the 16 header bytes at `out`.
    static void writeHeader(uint8_t* out, uint32_t type, uint32_t timestampMs, uint32_t length);

    static uint32_t readBigEndian32(const uint8_t* p) {
        return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    }
    static void writeBigEndian32(uint8_t* p, uint32_t v) {
        p[0] = uint8_t(v >> 24);
        p[1] = uint8_t(v >> 16);
        p[2] = uint8_t(v >> 8);
        p[3] = uint8_t(v);
    }
};

} // namespace qv::link
