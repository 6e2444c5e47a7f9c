/*
 * Cuts a UTF-8 text to a number of user-perceived characters with ICU's character iterator. A
 * short text takes a quicker path that skips the iterator but still goes through UTF-16 and back,
 * so ill-formed bytes are replaced on both paths.
 */
#include "extension/QVTextPrefix.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace qv::ext {

std::string QVTextPrefix::graphemes(std::string_view text, size_t limit) {
    // Each character takes at least one byte, so a text no longer than the limit in bytes fits.
    if (text.size() <= limit) {
        icu::UnicodeString whole =
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
        std::string out;
        whole.toUTF8String(out);
        return out;
    }
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::string out;
    if (U_FAILURE(status) || !it) {
        unicode.tempSubString(0, int32_t(limit)).toUTF8String(out);
        return out;
    }
    it->setText(unicode);
    int32_t end = it->first();
    // `end` moves from boundary to boundary and stays at the last one found when the text runs
    // out. With a limit of 0 it stays at the start and the result is empty.
    for (size_t count = 0; count < limit; ++count) {
        const int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    unicode.tempSubString(0, end).toUTF8String(out);
    return out;
}

} // namespace qv::ext
