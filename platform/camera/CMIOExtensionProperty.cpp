/*
 * Converts between a custom property's address and its text key, in both directions. Both go
 * through the same character test, so a code that key() refuses is refused by address() too.
 */
#include "platform/camera/CMIOExtensionProperty.h"

#include <cstdio>

namespace qv::camera {

namespace {

// Tests the four bytes from the highest down. '_' is refused although it is printable, because it
// separates the parts of a key.
bool printable(uint32_t code) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned c = (code >> shift) & 0xFF;
        if (c < 0x20 || c > 0x7E || c == '_') return false;
    }
    return true;
}

// Takes exactly four digits of either case: "001F" and "001f" both give 31, though key() writes
// lower case.
std::optional<uint32_t> hexElement(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        value <<= 4;
        if (c >= '0' && c <= '9') value |= uint32_t(c - '0');
        else if (c >= 'a' && c <= 'f') value |= uint32_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') value |= uint32_t(c - 'A' + 10);
        else return std::nullopt;
    }
    return value;
}

} // namespace

std::optional<CMIOExtensionProperty> CMIOExtensionCustomProperty::key(const CMIOObjectPropertyAddress& address) {
    if (!printable(address.mSelector) || !printable(address.mScope) || address.mElement > 0xFFFF)
        return std::nullopt;
    // The element is at most 0xFFFF here, so four digits and the terminator fit.
    char element[8];
    std::snprintf(element, sizeof element, "%04x", unsigned(address.mElement));
    return "4cc_" + media::FourCC::toString(address.mSelector) + "_" + media::FourCC::toString(address.mScope) +
           "_" + element;
}

std::optional<CMIOObjectPropertyAddress> CMIOExtensionCustomProperty::address(std::string_view key) {
    // 4cc_SSSS_CCCC_EEEE
    if (key.size() != 18 || key.substr(0, 4) != "4cc_" || key[8] != '_' || key[13] != '_') return std::nullopt;
    // The offsets follow from the length check: 4 + 4 + 1 + 4 + 1 + 4 = 18.
    auto selector = media::FourCC::fromString(key.substr(4, 4));
    auto scope = media::FourCC::fromString(key.substr(9, 4));
    auto element = hexElement(key.substr(14, 4));
    if (!selector || !scope || !element || !printable(*selector) || !printable(*scope)) return std::nullopt;
    return CMIOObjectPropertyAddress{*selector, *scope, *element};
}

} // namespace qv::camera
