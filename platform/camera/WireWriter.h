#pragma once

#include "platform/io/ByteOrder.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::camera {

// Appends little-endian numbers and length-prefixed texts to a byte vector (the encoding of
// the camera service's messages).
class WireWriter {
public:
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v) { io::ByteOrder::appendLittleEndian(bytes_, v); }
    void u32(uint32_t v) { io::ByteOrder::appendLittleEndian(bytes_, v); }
    void u64(uint64_t v) { io::ByteOrder::appendLittleEndian(bytes_, v); }
    void i32(int32_t v) { u32(uint32_t(v)); }
    void i64(int64_t v) { u64(uint64_t(v)); }
    void f64(double v);
    // u32 length, then the bytes.
    void text(std::string_view v);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace qv::camera
