/*
 * Writes picture bytes with 16-byte streaming stores where SSE2 is present, and with plain stores
 * for what is too small, unaligned or left over. copy() aligns its destination and fences by
 * itself; interleave() leaves both the alignment of each row and the final fence() to its caller.
 */
#include "platform/media/StreamingStores.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::media {

void StreamingStores::copy(uint8_t* to, const uint8_t* from, size_t bytes) {
#if defined(__SSE2__)
    if (bytes >= kMinimumBytes) {
        // Plain stores up to the destination's first 16-byte boundary, then 64 bytes a turn.
        const size_t head = (16 - reinterpret_cast<uintptr_t>(to) % 16) % 16;
        // Only the destination is brought to a boundary, because _mm_stream_si128 faults on an
        // unaligned address; the source is loaded unaligned. An address 5 past a boundary gives a
        // head of 11 bytes, an aligned one 0.
        std::memcpy(to, from, head);
        size_t i = head;
        for (; i + 64 <= bytes; i += 64) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + i + 48), d);
        }
        std::memcpy(to + i, from + i, bytes - i);
        fence();
        return;
    }
#endif
    std::memcpy(to, from, bytes);
}

void StreamingStores::interleave(uint8_t* out, const uint8_t* u, const uint8_t* v, int count) {
    int i = 0;
#if defined(__SSE2__)
    if (reinterpret_cast<uintptr_t>(out) % 16 == 0) {
        for (; i + 16 <= count; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
            // The low halves give u0 v0 to u7 v7, the high halves u8 v8 to u15 v15.
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(a, b));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(a, b));
        }
    }
#endif
    // Takes the whole row if out is unaligned, otherwise the last count % 16 pairs: 8 of 40.
    for (; i < count; ++i) {
        out[2 * i] = u[i];
        out[2 * i + 1] = v[i];
    }
}

void StreamingStores::fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

} // namespace qv::media
