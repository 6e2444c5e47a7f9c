#pragma once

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

    uint8_t u8() { return uint8_t(get(1)); }
    uint16_t u16() { return uint16_t(get(2)); }
    uint32_t u32() { return uint32_t(get(4)); }
    uint64_t u64() { return get(8); }
    int32_t i32() { return int32_t(uint32_t(get(4))); }
    int64_t i64() { return int64_t(get(8)); }
    double f64();
    std::string text(size_t maxLength);
    // A count that must not exceed `max` (else failure, and 0).
    uint32_t count(uint32_t max);
    bool boolean();

    bool ok() const { return !failed_; }
    bool atEnd() const { return offset_ == data_.size(); }
    void fail() { failed_ = true; }

private:
    uint64_t get(size_t n);

    std::span<const uint8_t> data_;
    size_t offset_ = 0;
    bool failed_ = false;
};

} // namespace qv::camera
