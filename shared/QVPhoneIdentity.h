#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shared {

// The identity rules the application and the camera extension both apply, so that they agree
// on phone cameras without talking to each other: the stable identifier derived from a key
// text, the sanitised display name, and the phone-list text the application writes into the
// extension's 'qvdl' property.
//
// Phone-list text: records separated by LF (none after the last; the empty list is the empty
// text), each record the upper-case serial, one TAB and a sanitised display name; at most 4
// records. Valid serials are 8 to 64 characters from A-Z, 0-9 and "-".
//
// Texts are UTF-8. Ill-formed UTF-8 input reads as U+FFFD in its place. Every function here is
// pure and safe on any thread.
class QVPhoneIdentity {
public:
    QVPhoneIdentity() = delete;

    static constexpr size_t kMaxNameCharacters = 48; // extended grapheme clusters
    static constexpr size_t kMaxRecords = 4;
    static constexpr size_t kMaxParsedRecords = 64;
    static constexpr size_t kMinSerialLength = 8;
    static constexpr size_t kMaxSerialLength = 64;
    static inline constexpr std::string_view kFallbackName = "iPhone";
    static inline constexpr std::string_view kDeviceKeyPrefix = "Quorvi.phone.";

    // One listed phone. Equal when both fields are equal.
    struct Entry {
        std::string serial;
        std::string name;
        bool operator==(const Entry&) const = default;
    };

    // A 128-bit identifier (version 8, variant 10) in byte order.
    struct Identifier {
        std::array<uint8_t, 16> bytes{};
        // 8-4-4-4-12 upper-case hexadecimal.
        std::string text() const;
        bool operator==(const Identifier&) const = default;
    };

    // First 16 bytes of SHA-256 over the key's UTF-8 bytes, with the version and variant bits
    // set. The same key gives the same identifier everywhere.
    static Identifier stableIdentifier(std::string_view key);

    // "Quorvi.phone." followed by the serial in upper case: the key of a phone camera device
    // (its streams append ".source" and ".sink").
    static std::string deviceKey(std::string_view serial);

    // The display name: controls, format characters and newlines become spaces, runs of spaces
    // and tabs collapse to one space, at most 48 user-perceived characters are kept, spaces are
    // trimmed from both ends; "iPhone" when nothing is left.
    static std::string sanitizedName(std::string_view name);

    // The first `limit` user-perceived characters (extended grapheme clusters) of UTF-8
    // `text`, never cutting inside one; all of it when shorter. Ill-formed UTF-8 reads as
    // U+FFFD in its place.
    static std::string graphemePrefix(std::string_view text, size_t limit);

    // The canonical list text of the first 4 entries whose serial, in upper case, is valid.
    static std::string encodePhoneList(const std::vector<Entry>& entries);

    // The entries of a list text: looks at the first 64 non-empty records, skips invalid and
    // repeated serials, stops at 4 entries.
    static std::vector<Entry> parsePhoneList(std::string_view text);

    // Upper case (full Unicode default mapping), as serials are compared and listed.
    static std::string upperCased(std::string_view text);

    // Whether an upper-case serial may appear in the list.
    static bool isValidSerial(std::string_view serial);
};

} // namespace qv::shared
