#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::media {

// Four-character codes: 32-bit numbers written as four characters, the first character in
// the most significant byte ('420v' = 0x34323076).
class FourCC {
public:
    static constexpr uint32_t make(const char (&code)[5]) {
        return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
               (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
    }

    // The four characters; bytes outside printable ASCII are written as \xNN.
    static std::string toString(uint32_t code);

    // The code of a four-character text, or nothing if the text is not four bytes long.
    static std::optional<uint32_t> fromString(std::string_view text);
};

// Pixel formats.
inline constexpr uint32_t kPixelFormat420v = FourCC::make("420v"); // NV12, video range (Y 16-235)
inline constexpr uint32_t kPixelFormatBGRA = FourCC::make("BGRA"); // 8-bit B, G, R, A in memory order

// Codec types of compressed video.
inline constexpr uint32_t kCodecTypeH264 = FourCC::make("avc1");
inline constexpr uint32_t kCodecTypeHEVC = FourCC::make("hvc1");

} // namespace qv::media
