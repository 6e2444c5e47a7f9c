#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::ext {

// Cuts texts by user-perceived characters (extended grapheme clusters), never inside one.
// Pure; any thread.
class QVTextPrefix {
public:
    QVTextPrefix() = delete;
    // The first `limit` user-perceived characters of UTF-8 `text` (all of it when shorter).
    // Ill-formed UTF-8 reads as U+FFFD in its place.
    static std::string graphemes(std::string_view text, size_t limit);
};

} // namespace qv::ext
