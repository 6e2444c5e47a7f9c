/*
 * Strips a NAL unit down to payload bytes, then reads fixed-width and Exp-Golomb values through
 * one shared bit position. The first failure sticks: later reads yield 0 and leave the position
 * alone.
 */
#include "platform/media/BitReader.h"

namespace qv::media {

std::vector<uint8_t> BitReader::unescape(std::span<const uint8_t> nal, size_t skip) {
    std::vector<uint8_t> out;
    if (skip >= nal.size()) return out;
    out.reserve(nal.size() - skip);
    int zeros = 0;
    for (size_t i = skip; i < nal.size(); ++i) {
        const uint8_t b = nal[i];
        // Only a 3 right after two zeros is dropped: 00 00 03 01 becomes 00 00 01. The count
        // restarts, so later zeros are counted afresh.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

uint32_t BitReader::bits(int count) {
    if (count < 0 || count > 32 || failed_) {
        failed_ = true;
        return 0;
    }
    if (size_t(count) > data_.size() * 8 - position_) {
        failed_ = true;
        return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t byte = data_[position_ >> 3];
        v = (v << 1) | ((byte >> (7 - (position_ & 7))) & 1);
        ++position_;
    }
    return uint32_t(v);
}

void BitReader::skip(size_t count) {
    if (failed_ || count > data_.size() * 8 - position_) {
        failed_ = true;
        return;
    }
    position_ += count;
}

uint32_t BitReader::ue() {
    int zeros = 0;
    while (!failed_ && bits(1) == 0) {
        if (++zeros > 31) {
            failed_ = true;
            return 0;
        }
    }
    if (failed_) return 0;
    // The code 00101 has two leading zeros, giving 4 - 1 + 1 = 4; se() then maps 3 to 2 and 4 to
    // -2.
    const uint64_t value = (uint64_t(1) << zeros) - 1 + bits(zeros);
    return failed_ ? 0 : uint32_t(value);
}

int32_t BitReader::se() {
    const uint32_t k = ue();
    if (k & 1) return int32_t((k + 1) / 2);
    return -int32_t(k / 2);
}

} // namespace qv::media
