#pragma once

#include "platform/io/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::camera {

// One framed message of the camera service's socket: an 8-byte little-endian header and the
// payload, laid out as drawn above MessageFramer; the descriptors travel beside the bytes
// (SCM_RIGHTS). Move-only.
struct WireMessage {
    static constexpr size_t kHeaderSize = 8;
    static constexpr size_t kMaxPayload = 64 * 1024;
    static constexpr size_t kMaxDescriptors = 1;

    // Where each header field sits.
    static constexpr size_t kLengthOffset = 0;
    static constexpr size_t kTypeOffset = 4;
    static constexpr size_t kDescriptorCountOffset = 6;
    static constexpr size_t kReservedOffset = 7;

    // The header's fields, as read (nothing checked).
    struct Header {
        uint32_t length = 0; // of the payload
        uint16_t type = 0;
        uint8_t descriptorCount = 0;
        uint8_t reserved = 0; // always 0
    };
    // Reads the kHeaderSize bytes at `in`.
    static Header readHeader(const uint8_t* in);

    uint16_t type = 0;
    std::vector<uint8_t> payload;
    std::vector<io::UniqueFd> fds;

    // Header and payload as sent.
    std::vector<uint8_t> frame() const;
};

} // namespace qv::camera
