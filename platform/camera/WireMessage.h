#pragma once

#include "platform/io/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::camera {

// One framed message of the camera service's socket: an 8-byte header (payload length u32,
// type u16, descriptor count u8, a zero byte, all little-endian) and the payload; the
// descriptors travel beside the bytes (SCM_RIGHTS). Move-only.
struct WireMessage {
    static constexpr size_t kHeaderSize = 8;
    static constexpr size_t kMaxPayload = 64 * 1024;
    static constexpr size_t kMaxDescriptors = 1;

    uint16_t type = 0;
    std::vector<uint8_t> payload;
    std::vector<io::UniqueFd> fds;

    // Header and payload as sent.
    std::vector<uint8_t> frame() const;
};

} // namespace qv::camera
