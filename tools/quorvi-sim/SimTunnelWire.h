#pragma once

#include "platform/net/Socket.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qv::sim {

// The phone application's side of the tunnel framing, the same in both directions:
//
//    offset  0        4        8             12       16
//           +--------+--------+-------------+--------+----------------------+
//           | magic  | type   | timestamp   | length | payload (length)     |
//           +--------+--------+-------------+--------+----------------------+
//    magic 0xC0DECAFE; type, timestamp (milliseconds) and length as 32-bit
//    big-endian numbers; length counts the payload only.
//
// Stateless; any thread.
class SimTunnelWire {
public:
    static constexpr uint32_t kMagic = 0xC0DECAFE;
    static constexpr size_t kHeaderSize = 16;
    static constexpr size_t kMagicOffset = 0;
    static constexpr size_t kTypeOffset = 4;
    static constexpr size_t kTimestampOffset = 8;
    static constexpr size_t kLengthOffset = 12;
    // The longest command the application accepts from the Mac.
    static constexpr uint32_t kMaxCommandLength = 1 << 20;

    // Message types.
    static constexpr uint32_t kTypeH264Frame = 1;
    static constexpr uint32_t kTypeH264Config = 2;
    static constexpr uint32_t kTypePing = 3;
    static constexpr uint32_t kTypeHEVCFrame = 4;
    static constexpr uint32_t kTypeHEVCConfig = 5;
    static constexpr uint32_t kTypeCommand = 16;
    static constexpr uint32_t kTypeStatus = 17;

    struct Header {
        uint32_t magic = 0;
        uint32_t type = 0;
        uint32_t timestampMs = 0;
        uint32_t length = 0;
    };

    // The 16 header bytes with the magic and these fields.
    static std::array<uint8_t, kHeaderSize> header(uint32_t type, uint32_t timestampMs, uint32_t length);

    // Writes header and payload; false when the connection fails.
    static bool write(net::Socket& socket, uint32_t type, uint32_t timestampMs, std::span<const uint8_t> payload);

    // Reads one header (whatever its magic and length); nothing when the stream ends or errs.
    static std::optional<Header> readHeader(net::Socket& socket);
};

} // namespace qv::sim
