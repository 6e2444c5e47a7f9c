/*
 * Converts between a message and its wire bytes, with both directions using the same field
 * offsets.
 */
#include "platform/camera/WireMessage.h"

#include "platform/io/ByteOrder.h"

#include <algorithm>

namespace qv::camera {

WireMessage::Header WireMessage::readHeader(const uint8_t* in) {
    using io::ByteOrder;
    return {ByteOrder::loadLittleEndian<uint32_t>(in + kLengthOffset),
            ByteOrder::loadLittleEndian<uint16_t>(in + kTypeOffset), in[kDescriptorCountOffset], in[kReservedOffset]};
}

// The descriptors appear only as a count. Type 5 with a 300-byte payload and one descriptor gives
// 308 bytes, starting 2C 01 00 00 05 00 01 00.
std::vector<uint8_t> WireMessage::frame() const {
    std::vector<uint8_t> out(kHeaderSize + payload.size());
    io::ByteOrder::storeLittleEndian(out.data() + kLengthOffset, uint32_t(payload.size()));
    io::ByteOrder::storeLittleEndian(out.data() + kTypeOffset, type);
    out[kDescriptorCountOffset] = uint8_t(fds.size());
    out[kReservedOffset] = 0;
    std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
    return out;
}

} // namespace qv::camera
