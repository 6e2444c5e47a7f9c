#pragma once

#include "platform/io/ByteOrder.h"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qv::camera {

// Reads what WireWriter wrote, never past the end: a read beyond the data, or a text longer
// than its limit, or a real that is NaN or infinite, yields 0 / empty and marks the reader
// failed for good. Decoders read everything, then check ok() and atEnd().
class WireReader {
public:
    explicit WireReader(std::span<const uint8_t> data) : data_(data) {}

    uint8_t u8() { return get<uint8_t>(); }
    uint16_t u16() { return get<uint16_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    int32_t i32() { return int32_t(get<uint32_t>()); }
    int64_t i64() { return int64_t(get<uint64_t>()); }
    double f64();
    std::string text(size_t maxLength);
    // A count that must not exceed `max` (else failure, and 0).
    uint32_t count(uint32_t max);
    bool boolean();

    bool ok() const { return !failed_; }
    bool atEnd() const { return offset_ == data_.size(); }
    void fail() { failed_ = true; }

private:
    // The next little-endian T, or 0 (and failure) when fewer bytes are left.
    template <std::unsigned_integral T>
    T get() {
        if (failed_ || data_.size() - offset_ < sizeof(T)) {
            failed_ = true;
            return 0;
        }
        const T v = io::ByteOrder::loadLittleEndian<T>(data_.data() + offset_);
        offset_ += sizeof(T);
        return v;
    }

    std::span<const uint8_t> data_;
    size_t offset_ = 0;
    bool failed_ = false;
};

} // namespace qv::camera
