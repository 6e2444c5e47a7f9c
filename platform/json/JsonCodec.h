#pragma once

#include "platform/sys/Result.h"

#include "platform/json/JsonValue.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::json {

// JSON text in and out (nlohmann/json underneath). Input is outside input: its size and
// nesting are bounded before parsing, strings must be valid UTF-8, and no exception leaves
// this class: a parse fails with what was refused, and serializing fails with nothing.
class JsonCodec {
public:
    static constexpr size_t kDefaultMaxBytes = 1024 * 1024;
    // Arrays and objects nested deeper than this are refused.
    static constexpr int kMaxDepth = 128;

    static sys::Result<nlohmann::json> parse(std::string_view text, size_t maxBytes = kDefaultMaxBytes);
    static sys::Result<nlohmann::json> parse(std::span<const uint8_t> bytes,
                                               size_t maxBytes = kDefaultMaxBytes);

    // Compact text (no whitespace between tokens). Empty when a string is not valid UTF-8 or
    // the value nests deeper than kMaxDepth.
    static std::optional<std::string> serialize(const nlohmann::json& value);
};

} // namespace qv::json
