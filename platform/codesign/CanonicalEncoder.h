#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv::codesign {

// Builds the byte strings that signatures cover. Every variable-length item is written as
// its length (32-bit big-endian) followed by its bytes, so that no two different sequences
// of items give the same bytes.
class CanonicalEncoder {
public:
    // A NUL-terminated label that says what the bytes are (e.g. "quorvi-codesign/1"), so
    // that a signature of one kind can never pass as another.
    explicit CanonicalEncoder(std::string_view label);

    CanonicalEncoder& text(std::string_view s);
    CanonicalEncoder& bytes(std::span<const uint8_t> b);
    CanonicalEncoder& count(uint32_t n);
    CanonicalEncoder& tag(uint8_t t);

    const std::vector<uint8_t>& result() const { return out_; }

private:
    std::vector<uint8_t> out_;
};

} // namespace qv::codesign
