#pragma once

#include <string_view>

namespace qv::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF, no truncated
// sequence at the end.
bool isValidUtf8(std::string_view s);

} // namespace qv::text
