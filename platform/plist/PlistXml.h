#pragma once

#include "platform/plist/PlistValue.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace qv::plist {

// XML 1.0 property lists (libplist underneath). Input is outside input: its size is bounded
// before parsing, DOCTYPE internal subsets and entity declarations are refused, and no
// external resource is ever read.
class PlistXml {
public:
    static constexpr size_t kDefaultMaxBytes = 16 * 1024 * 1024;

    static std::optional<PlistValue> parse(std::span<const uint8_t> bytes,
                                           size_t maxBytes = kDefaultMaxBytes);
    static std::optional<PlistValue> parse(const std::string& text, size_t maxBytes = kDefaultMaxBytes);
    // Parses and requires a dictionary root.
    static std::optional<Dictionary> parseDictionary(std::span<const uint8_t> bytes,
                                                     size_t maxBytes = kDefaultMaxBytes);

    static std::optional<std::string> write(const PlistValue& value);
};

} // namespace qv::plist
