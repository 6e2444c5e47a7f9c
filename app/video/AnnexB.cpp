#include "app/video/AnnexB.h"

#include "platform/media/NalUnitKind.h"

#include <cstring>

namespace qv::video {

// A start code ends in the first 01 byte after two zero bytes. Slice data holds no 00 00 01
// (emulation prevention), so 01 bytes are rare and memchr, which scans many bytes per step,
// finds the candidates; a zero byte before the pair makes the code a 4-byte one.
std::vector<std::span<const uint8_t>> AnnexB::split(std::span<const uint8_t> bytes) {
    std::vector<std::span<const uint8_t>> units;
    const size_t n = bytes.size();
    if (n < 4) return units;
    const uint8_t* b = bytes.data();
    size_t unitStart = 0;
    bool inUnit = false;
    size_t i = 0; // where the next start code may begin
    while (i + 3 <= n) {
        const void* one = std::memchr(b + i + 2, 1, n - i - 2);
        if (!one) break;
        const size_t p = size_t(static_cast<const uint8_t*>(one) - b);
        if (b[p - 1] != 0 || b[p - 2] != 0) {
            i = p - 1; // this 01 can only be a code's second byte or data: look past it
            continue;
        }
        const size_t code = p >= i + 3 && b[p - 3] == 0 ? p - 3 : p - 2;
        if (inUnit && code > unitStart) units.emplace_back(b + unitStart, code - unitStart);
        inUnit = true;
        unitStart = p + 1;
        i = p + 1;
    }
    if (inUnit && n > unitStart) units.emplace_back(b + unitStart, n - unitStart);
    return units;
}

bool AnnexB::containsKeyFrame(std::span<const uint8_t> accessUnit, bool hevc) {
    const size_t n = accessUnit.size();
    if (n < 4) return false;
    const uint8_t* b = accessUnit.data();
    for (size_t i = 0; i + 3 < n; ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        const media::NalUnitKind kind = media::nalUnitKind(b[i + 3], hevc);
        if (kind != media::NalUnitKind::other) return kind == media::NalUnitKind::randomAccess;
    }
    return false;
}

} // namespace qv::video
