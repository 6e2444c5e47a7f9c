#pragma once

#include "platform/plist/PlistValue.h"
#include "platform/sys/Result.h"

#include <cstddef>
#include <span>
#include <string>

namespace qv::plist {

// XML 1.0 property lists (libplist underneath). Input is outside input: its size is bounded
// before parsing, DOCTYPE internal subsets and entity declarations are refused, and no
// external resource is ever read. A failure says what was refused ("property list refused:
// an entity declaration").
class PlistXml {
public:
    static constexpr size_t kDefaultMaxBytes = 16 * 1024 * 1024;

    static sys::Result<PlistValue> parse(std::span<const uint8_t> bytes,
                                           size_t maxBytes = kDefaultMaxBytes);
    static sys::Result<PlistValue> parse(const std::string& text, size_t maxBytes = kDefaultMaxBytes);
    // Parses and requires a dictionary root.
    static sys::Result<Dictionary> parseDictionary(std::span<const uint8_t> bytes,
                                                     size_t maxBytes = kDefaultMaxBytes);

    static sys::Result<std::string> write(const PlistValue& value);
};

} // namespace qv::plist
