/*
 * Builds frames and measures how much of a run of bytes is complete frames, both from the same
 * header layout. encode sizes the buffer and lets writeHeader fill its front; wholeFramesLength
 * hops from header to header so that a reader can hold back an unfinished tail.
 */
#include "app/link/TunnelFrame.h"

#include <algorithm>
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

size_t TunnelFrame::wholeFramesLength(std::span<const uint8_t> bytes) {
    size_t p = 0;
    while (bytes.size() - p >= kHeaderSize) {
        const Header header = readHeader(bytes.data() + p);
        if (header.magic != kMagic || header.length > kMaxPayloadLength) return bytes.size();
        // With a 100-byte payload of which 60 bytes are there, p stays at this frame's start and
        // its 76 bytes are held back.
        if (bytes.size() - p - kHeaderSize < header.length) return p;
        p += kHeaderSize + header.length;
    }
    if (p == bytes.size()) return p; // nothing after the last whole frame (or no bytes at all)
    // A header's first bytes: held when their magic is right as far as it goes.
    uint8_t magic[4];
    io::ByteOrder::storeBigEndian(magic, kMagic);
    const size_t tail = std::min(bytes.size() - p, sizeof magic);
    // A tail of C0 DE may still become a header and is held; C0 00 cannot, so everything is
    // released.
    return std::memcmp(bytes.data() + p, magic, tail) == 0 ? p : bytes.size();
}

} // namespace qv::link
