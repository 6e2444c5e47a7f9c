#include "shared/QVPhoneIdentity.h"

#include <sodium.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <memory>
#include <set>

namespace qv::shared {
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

// Steps 1 and 2 of the display name: controls, format characters and newlines count as
// spaces; the pieces between spaces and tabs are joined by one space.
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

// SHA-256 itself needs no initialisation; the library's CPU feature detection runs once
// before first use all the same. Its result only matters for randomness, which is unused.
void ensureSodium() {
    static const int initialised = sodium_init();
    (void)initialised;
}

} // namespace

std::string QVPhoneIdentity::Identifier::text() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

QVPhoneIdentity::Identifier QVPhoneIdentity::stableIdentifier(std::string_view key) {
    ensureSodium();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    Identifier id;
    for (size_t i = 0; i < id.bytes.size(); ++i)
        id.bytes[i] = digest[i];
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x80);
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::string QVPhoneIdentity::deviceKey(std::string_view serial) {
    return std::string(kDeviceKeyPrefix) + upperCased(serial);
}

std::string QVPhoneIdentity::graphemePrefix(std::string_view text, size_t limit) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    std::string out;
    firstCharacters(unicode, limit).toUTF8String(out);
    return out;
}

std::string QVPhoneIdentity::sanitizedName(std::string_view name) {
    const icu::UnicodeString words = collapsedWords(fromUtf8(name));
    const icu::UnicodeString result = trimmed(firstCharacters(words, kMaxNameCharacters));
    if (result.isEmpty()) return std::string(kFallbackName);
    return toUtf8(result);
}

std::string QVPhoneIdentity::upperCased(std::string_view text) {
    icu::UnicodeString u = fromUtf8(text);
    u.toUpper(icu::Locale::getRoot());
    return toUtf8(u);
}

bool QVPhoneIdentity::isValidSerial(std::string_view serial) {
    if (serial.size() < kMinSerialLength || serial.size() > kMaxSerialLength) return false;
    for (const char ch : serial) {
        const bool letter = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
        const bool digit = ch >= '0' && ch <= '9';
        if (!letter && !digit && ch != '-') return false;
    }
    return true;
}

std::string QVPhoneIdentity::encodePhoneList(const std::vector<Entry>& entries) {
    // A serial outside the serial alphabet (a TAB or LF in particular) would break the record
    // structure and could inject records, so such entries are left out of the list.
    std::string out;
    size_t records = 0;
    for (const Entry& entry : entries) {
        if (records == kMaxRecords) break;
        const std::string serial = upperCased(entry.serial);
        if (!isValidSerial(serial)) continue;
        if (records > 0) out.push_back('\n');
        out += serial;
        out.push_back('\t');
        out += sanitizedName(entry.name);
        ++records;
    }
    return out;
}

std::vector<QVPhoneIdentity::Entry> QVPhoneIdentity::parsePhoneList(std::string_view text) {
    std::vector<Entry> entries;
    std::set<std::string> seen;
    size_t examined = 0;
    size_t position = 0;
    while (position < text.size() && examined < kMaxParsedRecords && entries.size() < kMaxRecords) {
        size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view record = text.substr(position, end - position);
        position = end + 1;
        if (record.empty()) continue;
        ++examined;

        const size_t tab = record.find('\t');
        const std::string_view serialPart = record.substr(0, tab);
        const std::string_view namePart =
            tab == std::string_view::npos ? std::string_view() : record.substr(tab + 1);

        icu::UnicodeString serialText = trimmed(fromUtf8(serialPart));
        serialText.toUpper(icu::Locale::getRoot());
        std::string serial = toUtf8(serialText);
        if (!isValidSerial(serial)) continue;
        if (!seen.insert(serial).second) continue;
        entries.push_back(Entry{std::move(serial), sanitizedName(namePart)});
    }
    return entries;
}

} // namespace qv::shared
