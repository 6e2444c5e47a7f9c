/*
 * Converts between JSON text and values, with bounds checked before the library does the work.
 * Parsing tests the byte count, scans the raw text for nesting, and then builds the value;
 * serializing measures the value's depth first. Library exceptions become a failure or an empty
 * result.
 */
#include "platform/json/JsonCodec.h"

#include <algorithm>

namespace qv::json {

namespace {

// Nesting depth of the text's arrays and objects, brackets inside strings not counted;
// stops counting (returns a value above the limit) as soon as the limit is passed.
int nestingDepth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and brackets behind it stay uncounted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            // Unmatched closers can take this below zero; the parser refuses such text at the
            // first stray one.
            --depth;
        }
    }
    return deepest;
}

// Depth of a built value, where scalars add nothing: [] gives 1 and [[1]] gives 2. A container
// beyond the limit returns before its children are visited, which bounds this function's own
// recursion.
int valueDepth(const nlohmann::json& value, int limit, int depth = 0) {
    if (!value.is_structured()) return depth;
    if (depth + 1 > limit) return depth + 1;
    int deepest = depth + 1;
    for (const auto& child : value) {
        deepest = std::max(deepest, valueDepth(child, limit, depth + 1));
        if (deepest > limit) break;
    }
    return deepest;
}

} // namespace

sys::Result<nlohmann::json> JsonCodec::parse(std::string_view text, size_t maxBytes) {
    auto refused = [](const std::string& why) { return sys::Failure("JSON refused: " + why); };
    if (text.size() > maxBytes)
        return refused(std::to_string(text.size()) + " bytes, more than " + std::to_string(maxBytes));
    if (nestingDepth(text, kMaxDepth) > kMaxDepth) return refused("nested deeper than 128 levels");
    try {
        return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        return refused(e.what()); // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    } catch (...) {
        return refused("the parser failed");
    }
}

sys::Result<nlohmann::json> JsonCodec::parse(std::span<const uint8_t> bytes, size_t maxBytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), maxBytes);
}

std::optional<std::string> JsonCodec::serialize(const nlohmann::json& value) {
    // dump recurses once per level, so depth is checked before it is called.
    if (valueDepth(value, kMaxDepth) > kMaxDepth) return std::nullopt;
    try {
        // The indent of -1 selects compact output, and the strict handler makes dump throw on
        // invalid UTF-8, which the catch turns into an empty result.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace qv::json
