#include "app/link/TunnelFrame.h"

#include <cstring>

namespace qv::link {

void TunnelFrame::writeHeader(uint8_t* out, uint32_t type, uint32_t timestampMs, uint32_t length) {
    writeBigEndian32(out, kMagic);
    writeBigEndian32(out + 4, type);
    writeBigEndian32(out + 8, timestampMs);
    writeBigEndian32(out + 12, length);
}

std::vector<uint8_t> TunnelFrame::encode(uint32_t type, uint32_t timestampMs,
                                         std::span<const uint8_t> payload) {
    std::vector<uint8_t> out(kHeaderSize + payload.size());
    writeHeader(out.data(), type, timestampMs, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
    return out;
}

} // namespace qv::link
