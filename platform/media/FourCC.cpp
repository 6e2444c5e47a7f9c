/*
 * Converts four-character codes to text and back, most significant byte first; escaped text is
 * longer than four bytes, so fromString() refuses it.
 */
#include "platform/media/FourCC.h"

#include <cstdio>

namespace qv::media {

std::string FourCC::toString(uint32_t code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = uint8_t(code >> shift);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
        } else {
            // Holds a backslash, x, two hex digits and the terminating zero.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

std::optional<uint32_t> FourCC::fromString(std::string_view text) {
    if (text.size() != 4) return std::nullopt;
    uint32_t code = 0;
    for (char c : text)
        code = (code << 8) | uint8_t(c);
    return code;
}

} // namespace qv::media
