#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::text {

// Unicode-aware edits of UTF-8 text (ICU underneath), by code point and by extended grapheme
// cluster rather than by byte. Invalid UTF-8 in the input reads as U+FFFD; the output is
// valid UTF-8. Any thread.
class UnicodeText {
public:
    // Upper case by the root locale's rules ("straße" → "STRASSE").
    static std::string upperCased(std::string_view text);

    // The first `limit` extended grapheme clusters (user-perceived characters): a letter and
    // its combining marks, an emoji sequence, a flag count as one. Code points when the
    // break data are missing (never longer than the cluster cut).
    static std::string firstCharacters(std::string_view text, size_t limit);

    // Controls (Cc), format characters (Cf) and newlines count as spaces; the runs of text
    // between spaces and tabs are joined by one space, none at either end.
    static std::string collapsedWords(std::string_view text);

    // Without the space separators (Zs) and tabs at either end.
    static std::string trimmed(std::string_view text);
};

} // namespace qv::text
