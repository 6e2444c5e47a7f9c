#include "app/video/AnnexB.h"

#include "platform/media/NalUnitKind.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::video {

namespace {

// The first z >= from with b[z] == b[z + 1] == 0, or n - 1 when there is none. Slice data
// holds no 00 00 0x for x <= 2 (emulation prevention puts a 03 after such a pair), so zero
// pairs are rare outside start codes; sixteen positions are tested per step.
size_t zeroPair(const uint8_t* b, size_t from, size_t n) {
    size_t z = from;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; z + 17 <= n; z += 16) {
        const __m128i here = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + z)), zero);
        const __m128i next = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + z + 1)), zero);
        const int pairs = _mm_movemask_epi8(_mm_and_si128(here, next));
        if (pairs) return z + size_t(__builtin_ctz(unsigned(pairs)));
    }
#endif
    for (; z + 1 < n; ++z)
        if (b[z] == 0 && b[z + 1] == 0) return z;
    return n - 1;
}

} // namespace

// A start code is a zero pair followed by 01; a zero byte before the pair (and after the code
// before) makes it a 4-byte one.
std::vector<std::span<const uint8_t>> AnnexB::split(std::span<const uint8_t> bytes) {
    std::vector<std::span<const uint8_t>> units;
    const size_t n = bytes.size();
    if (n < 4) return units;
    const uint8_t* b = bytes.data();
    size_t unitStart = 0;
    bool inUnit = false;
    size_t floor = 0; // where the unit after the last start code begins (0 before the first)
    size_t i = 0;     // where the next zero pair may begin
    while (i + 3 <= n) {
        const size_t z = zeroPair(b, i, n);
        if (z + 3 > n) break;
        if (b[z + 2] != 1) {
            i = z + 1;
            continue;
        }
        const size_t code = z > floor && b[z - 1] == 0 ? z - 1 : z;
        if (inUnit && code > unitStart) units.emplace_back(b + unitStart, code - unitStart);
        inUnit = true;
        unitStart = z + 3;
        floor = unitStart;
        i = unitStart;
    }
    if (inUnit && n > unitStart) units.emplace_back(b + unitStart, n - unitStart);
    return units;
}

bool AnnexB::containsKeyFrame(std::span<const uint8_t> accessUnit, bool hevc) {
    const size_t n = accessUnit.size();
    if (n < 4) return false;
    const uint8_t* b = accessUnit.data();
    // The bound leaves room for the header byte after the pattern. A 4-byte start code matches
    // too, one byte later.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1) continue;
        const media::NalUnitKind kind = media::nalUnitKind(b[i + 3], hevc);
        if (kind != media::NalUnitKind::other) return kind == media::NalUnitKind::randomAccess;
    }
    return false;
}

} // namespace qv::video
