#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::io {

// Unsigned integers kept in bytes in a fixed order, whatever the machine's: big-endian (most
// significant byte first, network order) or little-endian (least significant first). A
// pointer must reach sizeof(T) bytes. Pure functions; any thread.
class ByteOrder {
public:
    template <std::unsigned_integral T>
    static constexpr T loadBigEndian(const uint8_t* p) {
        T v = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            v = static_cast<T>((v << 8) | T(p[i]));
        return v;
    }

    template <std::unsigned_integral T>
    static constexpr T loadLittleEndian(const uint8_t* p) {
        T v = 0;
        for (size_t i = sizeof(T); i-- > 0;)
            v = static_cast<T>((v << 8) | T(p[i]));
        return v;
    }

    template <std::unsigned_integral T>
    static constexpr void storeBigEndian(uint8_t* p, T v) {
        for (size_t i = sizeof(T); i-- > 0;) {
            p[i] = uint8_t(v);
            v = static_cast<T>(v >> 8);
        }
    }

    template <std::unsigned_integral T>
    static constexpr void storeLittleEndian(uint8_t* p, T v) {
        for (size_t i = 0; i < sizeof(T); ++i) {
            p[i] = uint8_t(v);
            v = static_cast<T>(v >> 8);
        }
    }

    template <std::unsigned_integral T>
    static void appendBigEndian(std::vector<uint8_t>& out, T v) {
        out.resize(out.size() + sizeof(T));
        storeBigEndian(out.data() + out.size() - sizeof(T), v);
    }

    template <std::unsigned_integral T>
    static void appendLittleEndian(std::vector<uint8_t>& out, T v) {
        out.resize(out.size() + sizeof(T));
        storeLittleEndian(out.data() + out.size() - sizeof(T), v);
    }

    // A 16-bit number with its two bytes exchanged: a value in network order held in a field
    // read in the machine's (little-endian) order, as usbmuxd's port numbers are.
    static constexpr uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }
};

} // namespace qv::io
