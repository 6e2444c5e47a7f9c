#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::camera {

// Appends little-endian numbers and length-prefixed texts to a byte vector (the encoding of
// the camera service's messages).
class WireWriter {
public:
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void i32(int32_t v) { put(uint32_t(v), 4); }
    void i64(int64_t v) { put(uint64_t(v), 8); }
    void f64(double v);
    // u32 length, then the bytes.
    void text(std::string_view v);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i)
            bytes_.push_back(uint8_t(v >> (8 * i)));
    }
    std::vector<uint8_t> bytes_;
};

} // namespace qv::camera
