#pragma once

#include "platform/io/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv::link {

// One frame of the tunnel's framing, used in both directions:
//
//   offset  0          4          8               12         16
//          +----------+----------+---------------+----------+-------------------------+
//          | magic    | type     | timestamp ms  | length   | payload (length bytes)  |
//          +----------+----------+---------------+----------+-------------------------+
//
// Every header field is a 32-bit big-endian number; magic is 0xC0DECAFE and length counts
// the payload alone.
class TunnelFrame {
public:
    static constexpr uint32_t kMagic = 0xC0DECAFE;
    static constexpr size_t kHeaderSize = 16;
    static constexpr uint32_t kMaxPayloadLength = 16777216; // 16 MiB

    // Where each header field sits.
    static constexpr size_t kMagicOffset = 0;
    static constexpr size_t kTypeOffset = 4;
    static constexpr size_t kTimestampOffset = 8;
    static constexpr size_t kLengthOffset = 12;

    // Message types.
    static constexpr uint32_t kTypeH264Frame = 1;
    static constexpr uint32_t kTypeH264ParameterSets = 2;
    static constexpr uint32_t kTypePing = 3;
    static constexpr uint32_t kTypeHEVCFrame = 4;
    static constexpr uint32_t kTypeHEVCParameterSets = 5;
    static constexpr uint32_t kTypeCommand = 16;
    static constexpr uint32_t kTypeStatus = 17;

    // The header's fields, as read (nothing checked).
    struct Header {
        uint32_t magic = 0;
        uint32_t type = 0;
        uint32_t timestampMs = 0;
        uint32_t length = 0;
    };

    // Header plus payload in one buffer. The caller keeps the payload within kMaxPayloadLength.
    static std::vector<uint8_t> encode(uint32_t type, uint32_t timestampMs, std::span<const uint8_t> payload);

    // Writes the 16 header bytes at `out`, with the magic.
    static void writeHeader(uint8_t* out, uint32_t type, uint32_t timestampMs, uint32_t length);

    // How many leading bytes of `bytes`, which begin with a frame's first byte, are whole
    // frames; the rest is the start of a frame still being received. All of them when a
    // header met on the way is not a sound one (wrong magic, length above kMaxPayloadLength):
    // the parser resynchronises on those.
    static size_t wholeFramesLength(std::span<const uint8_t> bytes);

    // Reads the 16 header bytes at `in`.
    static Header readHeader(const uint8_t* in) {
        using io::ByteOrder;
        return {ByteOrder::loadBigEndian<uint32_t>(in + kMagicOffset), ByteOrder::loadBigEndian<uint32_t>(in + kTypeOffset),
                ByteOrder::loadBigEndian<uint32_t>(in + kTimestampOffset),
                ByteOrder::loadBigEndian<uint32_t>(in + kLengthOffset)};
    }
};

} // namespace qv::link
