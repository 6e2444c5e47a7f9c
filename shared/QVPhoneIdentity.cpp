#include "shared/QVPhoneIdentity.h"

#include "platform/codesign/Sha256.h"
#include "platform/text/UnicodeText.h"

#include <set>

namespace qv::shared {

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
    const auto digest = codesign::Sha256::of({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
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
    return text::UnicodeText::firstCharacters(text, limit);
}

std::string QVPhoneIdentity::sanitizedName(std::string_view name) {
    using text::UnicodeText;
    std::string result =
        UnicodeText::trimmed(UnicodeText::firstCharacters(UnicodeText::collapsedWords(name), kMaxNameCharacters));
    if (result.empty()) return std::string(kFallbackName);
    return result;
}

std::string QVPhoneIdentity::upperCased(std::string_view text) {
    return text::UnicodeText::upperCased(text);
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

        std::string serial = upperCased(text::UnicodeText::trimmed(serialPart));
        if (!isValidSerial(serial)) continue;
        if (!seen.insert(serial).second) continue;
        entries.push_back(Entry{std::move(serial), sanitizedName(namePart)});
    }
    return entries;
}

} // namespace qv::shared
