#include "platform/text/UnicodeText.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace qv::text {

namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    // ICU lengths are 32-bit; a longer text is read up to that length.
    const size_t length = std::min<size_t>(text.size(), INT32_MAX);
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(length)));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isNewline(UChar32 c) {
    return (c >= 0x000A && c <= 0x000D) || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

// Control (Cc), format (Cf) and newline characters, which never reach a display name.
bool isReplacedBySpace(UChar32 c) {
    const int8_t type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || isNewline(c);
}

// Whitespace as trimmed from both ends: space separators (Zs) and TAB.
bool isTrimmedSpace(UChar32 c) {
    return c == 0x0009 || u_charType(c) == U_SPACE_SEPARATOR;
}

icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end) {
        const UChar32 c = text.char32At(start);
        if (!isTrimmedSpace(c)) break;
        start += U16_LENGTH(c);
    }
    while (end > start) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!isTrimmedSpace(text.char32At(previous))) break;
        end = previous;
    }
    return icu::UnicodeString(text, start, end - start);
}

// Controls, format characters and newlines count as spaces; the pieces between spaces and
// tabs are joined by one space.
icu::UnicodeString collapsedWords(const icu::UnicodeString& text) {
    icu::UnicodeString out;
    bool separatorPending = false;
    for (int32_t i = 0; i < text.length();) {
        const UChar32 c = text.char32At(i);
        i += U16_LENGTH(c);
        if (c == 0x0020 || c == 0x0009 || isReplacedBySpace(c)) {
            separatorPending = true;
            continue;
        }
        if (separatorPending && !out.isEmpty()) out.append(static_cast<UChar>(0x0020));
        separatorPending = false;
        out.append(c);
    }
    return out;
}

// The first `limit` extended grapheme clusters of the text.
icu::UnicodeString firstCharacters(const icu::UnicodeString& text, size_t limit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !clusters) {
        // Without break data, count code points: never longer than the cluster cut.
        int32_t end = 0;
        for (size_t n = 0; n < limit && end < text.length(); ++n)
            end = text.moveIndex32(end, 1);
        return icu::UnicodeString(text, 0, end);
    }
    clusters->setText(text);
    int32_t end = clusters->first();
    for (size_t n = 0; n < limit; ++n) {
        const int32_t next = clusters->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    return icu::UnicodeString(text, 0, end);
}

} // namespace

std::string UnicodeText::upperCased(std::string_view text) {
    icu::UnicodeString u = fromUtf8(text);
    u.toUpper(icu::Locale::getRoot());
    return toUtf8(u);
}

std::string UnicodeText::firstCharacters(std::string_view text, size_t limit) {
    return toUtf8(qv::text::firstCharacters(fromUtf8(text), limit));
}

std::string UnicodeText::collapsedWords(std::string_view text) {
    return toUtf8(qv::text::collapsedWords(fromUtf8(text)));
}

std::string UnicodeText::trimmed(std::string_view text) {
    return toUtf8(qv::text::trimmed(fromUtf8(text)));
}

} // namespace qv::text
