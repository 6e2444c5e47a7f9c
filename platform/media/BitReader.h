#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv::media {

// Reads the payload of a NAL unit bit by bit (most significant bit first), with the
// emulation-prevention bytes (00 00 03) already removed, and the Exp-Golomb codes of
// H.264/HEVC syntax. Reading past the end, or a code longer than 32 bits, sets failed()
// and yields 0; callers check failed() once at the end.
class BitReader {
public:
    // The raw byte sequence payload of `nal` from byte `skip` on (the NAL header is skipped
    // by passing its length).
    static std::vector<uint8_t> unescape(std::span<const uint8_t> nal, size_t skip);

    explicit BitReader(std::span<const uint8_t> rbsp) : data_(rbsp) {}

    uint32_t bits(int count); // 0..32 bits
    bool flag() { return bits(1) != 0; }
    void skip(size_t count);
    uint32_t ue(); // unsigned Exp-Golomb, at most 2^32 - 2
    int32_t se();  // signed Exp-Golomb

    bool failed() const { return failed_; }
    size_t bitsLeft() const { return failed_ ? 0 : data_.size() * 8 - position_; }

private:
    std::span<const uint8_t> data_;
    size_t position_ = 0;
    bool failed_ = false;
};

} // namespace qv::media
