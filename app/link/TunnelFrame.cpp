#include "app/link/TunnelFrame.h"

#include <cstring>

namespace qv::link {

void TunnelFrame::writeHeader(uint8_t* out, uint32_t type, uint32_t timestampMs, uint32_t length) {
    using io::ByteOrder;
    ByteOrder::storeBigEndian(out + kMagicOffset, kMagic);
    ByteOrder::storeBigEndian(out + kTypeOffset, type);
    ByteOrder::storeBigEndian(out + kTimestampOffset, timestampMs);
    ByteOrder::storeBigEndian(out + kLengthOffset, length);
}

std::vector<uint8_t> TunnelFrame::encode(uint32_t type, uint32_t timestampMs,
                                         std::span<const uint8_t> payload) {
    std::vector<uint8_t> out(kHeaderSize + payload.size());
    writeHeader(out.data(), type, timestampMs, static_cast<uint32_t>(payload.size()));
    if (!payload.empty()) std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
    return out;
}

} // namespace qv::link
