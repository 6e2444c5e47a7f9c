#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::codesign {

// Lower-case hexadecimal text of bytes, as the key files and build settings write keys.
class Hex {
public:
    static std::string encode(std::span<const uint8_t> bytes);
    // Upper or lower case digits, no separators; surrounding white space is ignored. Empty on
    // any other character or an odd number of digits.
    static std::optional<std::vector<uint8_t>> decode(std::string_view text);
};

} // namespace qv::codesign
