/*
 * Turns bytes into lower-case hexadecimal text and back; decoding trims white space at the ends
 * only, then reads two digits per byte and gives up at the first bad one.
 */
#include "platform/codesign/Hex.h"

namespace qv::codesign {

namespace {

// Valid digits map to 0 to 15, which leaves -1 free to mean "not a digit".
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::string Hex::encode(std::span<const uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

std::optional<std::vector<uint8_t>> Hex::decode(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // The even length checked above keeps text[i + 1] in range; empty text skips the loop and
    // gives an empty vector, not nullopt.
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digitValue(text[i]);
        const int lo = digitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "a7", hi is 10 and lo is 7: 10 << 4 | 7 = 167.
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

} // namespace qv::codesign
