/*
 * Re-encodes 4:2:0 pictures from one Y'CbCr matrix to another directly, without going through RGB.
 * The new luma is the old plus a change that depends on chroma alone, so convertNV12() computes
 * one row of changes per chroma row, writes that row's new chroma in the same pass, then applies
 * the changes to the two luma rows that share it. Block helpers do most of the work and scalar
 * formulas finish each row; both use the same rounding, so a pixel's result does not depend on
 * which one handled it.
 */
#include "platform/media/YCbCrMatrixConversion.h"

#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::media {

namespace {

// The matrix in 16-bit fixed point: chroma as itself plus a correction in 1/1024, luma's
// change in 1/512, so that every product sum of 8-bit offsets stays within 16 bits.
constexpr int kChromaShift = 10, kChromaHalf = 1 << (kChromaShift - 1);
// Luma keeps one bit less than chroma: its worst sum, (51 + 98) × 128 = 19072, fits a signed
// 16-bit lane, while at 1/1024 it would double to 38144 and overflow.
constexpr int kLumaShift = 9, kLumaHalf = 1 << (kLumaShift - 1);
// Each constant is the decimal beside it times its scale, rounded: 0.1917 × 512 = 98.2 gives 98,
// −0.1107 × 1024 = −113.4 gives −113. Changing a shift means recomputing its constants.
constexpr int kYb = 51, kYr = 98;    // luma change from cb, cr       (0.0993, 0.1917)
constexpr int kBb = -10, kBr = -113; // Cb − cb from cb, cr           (0.9899 − 1, −0.1107)
constexpr int kRb = -74, kRr = -17;  // Cr − cr from cb, cr           (−0.0725, 0.9834 − 1)

// Needed because strong colours can leave the byte range: cb 127 with cr −128 gives a new Cb of
// 268, stored as 255.
inline uint8_t clamp8(int v) {
    return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
}
// Takes chroma as offsets from 128, as newCb() and newCr() do. Adding half before the shift rounds
// to nearest, for negative sums too: bytes 148 and 108 are cb 20, cr −20, so (1020 − 1960 + 256)
// >> 9 = −2.
inline int lumaChange(int cb, int cr) {
    return (kYb * cb + kYr * cr + kLumaHalf) >> kLumaShift;
}
// Only the correction is scaled, and cb itself is added whole. For cb 20, cr −20 it is (−200 +
// 2260 + 512) >> 10 = 2, giving 150.
inline int newCb(int cb, int cr) {
    return 128 + cb + ((kBb * cb + kBr * cr + kChromaHalf) >> kChromaShift);
}
inline int newCr(int cb, int cr) {
    return 128 + cr + ((kRb * cb + kRr * cr + kChromaHalf) >> kChromaShift);
}

#if defined(__SSE2__)
// The same with SSE2 (every x86-64 processor): 8 pairs of a row at a time, widened to two
// vectors of 16-bit lanes [cb0, cr0, cb1, cr1, …]; with the pairs swapped beside them, each
// lane's result is one product sum with per-lane coefficients. Packing back to bytes
// saturates, which is the clamp.
constexpr int kPairsPerBlock = 8, kLumaPerBlock = 16;

inline __m128i lanes(int a, int b) {
    return _mm_setr_epi16(short(a), short(b), short(a), short(b), short(a), short(b), short(a), short(b));
}

// Eight pairs: the luma changes of their sixteen pixels, and the re-encoded pairs.
inline void chromaBlock(const uint8_t* cbcr, int16_t* offsets, uint8_t* out) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cbcr));
    const __m128i zero = _mm_setzero_si128(), centre = _mm_set1_epi16(128);
    const __m128i v0 = _mm_sub_epi16(_mm_unpacklo_epi8(bytes, zero), centre);
    const __m128i v1 = _mm_sub_epi16(_mm_unpackhi_epi8(bytes, zero), centre);
    // 0xB1 exchanges neighbouring lanes, so each cb lane meets its cr and the reverse.
    auto swapped = [](__m128i v) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1); };
    const __m128i s0 = swapped(v0), s1 = swapped(v1);
    auto sum = [](__m128i own, __m128i other, __m128i v, __m128i s, int half, int shift) {
        return _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(own, v), _mm_mullo_epi16(other, s)),
                                            _mm_set1_epi16(short(half))),
                              shift);
    };
    // Own and other coefficients are mirrored here, so both lanes of a pair get the same sum: one
    // equal luma change for each of the pair's two pixels.
    const __m128i lumaOwn = lanes(kYb, kYr), lumaOther = lanes(kYr, kYb);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(offsets),
                     sum(lumaOwn, lumaOther, v0, s0, kLumaHalf, kLumaShift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(offsets + 8),
                     sum(lumaOwn, lumaOther, v1, s1, kLumaHalf, kLumaShift));
    // Here the lanes differ: a cb lane computes kBb × cb + kBr × cr, a cr lane kRr × cr + kRb ×
    // cb.
    const __m128i own = lanes(kBb, kRr), other = lanes(kBr, kRb);
    const __m128i c0 =
        _mm_add_epi16(_mm_add_epi16(v0, centre), sum(own, other, v0, s0, kChromaHalf, kChromaShift));
    const __m128i c1 =
        _mm_add_epi16(_mm_add_epi16(v1, centre), sum(own, other, v1, s1, kChromaHalf, kChromaShift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(c0, c1));
}

// Widening to 16 bits lets a sum leave the byte range before packing saturates it: 250 + 37 = 287
// becomes 255.
inline void lumaBlock(const uint8_t* in, const int16_t* offsets, uint8_t* out) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_add_epi16(_mm_unpacklo_epi8(bytes, zero),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets)));
    const __m128i hi = _mm_add_epi16(_mm_unpackhi_epi8(bytes, zero),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(lo, hi));
}
#else
// Elsewhere one pair, and one sample, at a time.
constexpr int kPairsPerBlock = 1, kLumaPerBlock = 1;

inline void chromaBlock(const uint8_t* cbcr, int16_t* offsets, uint8_t* out) {
    const int cb = cbcr[0] - 128, cr = cbcr[1] - 128;
    offsets[0] = offsets[1] = int16_t(lumaChange(cb, cr));
    out[0] = clamp8(newCb(cb, cr));
    out[1] = clamp8(newCr(cb, cr));
}
inline void lumaBlock(const uint8_t* in, const int16_t* offsets, uint8_t* out) {
    out[0] = clamp8(in[0] + offsets[0]);
}
#endif

} // namespace

void YCbCrMatrixConversion::lumaOffsets(const uint8_t* cbcr, int pairs, int16_t* offsets) {
    int i = 0;
    // chromaBlock() also writes re-encoded pairs, which are not wanted here, so they go to a
    // scratch array of one block.
    for (uint8_t unused[2 * kPairsPerBlock]; i + kPairsPerBlock <= pairs; i += kPairsPerBlock)
        chromaBlock(cbcr + 2 * i, offsets + 2 * i, unused);
    for (; i < pairs; ++i)
        offsets[2 * i] = offsets[2 * i + 1] = int16_t(lumaChange(cbcr[2 * i] - 128, cbcr[2 * i + 1] - 128));
}

// Reads one offset per pixel, so offsets must hold at least width entries, filled beforehand from
// the chroma row that covers this luma row.
void YCbCrMatrixConversion::convertLuma(const uint8_t* in, const int16_t* offsets, uint8_t* out, int width) {
    int i = 0;
    for (; i + kLumaPerBlock <= width; i += kLumaPerBlock)
        lumaBlock(in + i, offsets + i, out + i);
    for (; i < width; ++i)
        out[i] = clamp8(in[i] + offsets[i]);
}

// step is the distance between samples of one component: 1 for separate planes, 2 for interleaved
// ones.
void YCbCrMatrixConversion::convertChroma(const uint8_t* cbcr, int pairs, uint8_t* cb, uint8_t* cr,
                                          size_t step) {
    for (int i = 0; i < pairs; ++i) {
        const int b = cbcr[2 * i] - 128, r = cbcr[2 * i + 1] - 128;
        cb[size_t(i) * step] = clamp8(newCb(b, r));
        cr[size_t(i) * step] = clamp8(newCr(b, r));
    }
}

// Expects even width and height, since it works on width / 2 pairs and height / 2 chroma rows.
void YCbCrMatrixConversion::convertNV12(const uint8_t* y, size_t yStride, const uint8_t* cbcr,
                                        size_t cbcrStride, int width, int height, const Planes& out) {
    // Kept per thread, so later pictures reuse the allocation and concurrent conversions do not
    // share it.
    thread_local std::vector<int16_t> offsets;
    const int pairs = width / 2;
    offsets.resize(size_t(width) + 2 * kPairsPerBlock);
    // Only Cb directly followed by Cr matches the layout chromaBlock() writes. Separate planes, or
    // Cr placed first, go through the small array c and are spread out sample by sample.
    const bool interleaved = out.step == 2 && out.cr == out.cb + 1;
    for (int r = 0; r < height / 2; ++r) {
        const uint8_t* chroma = cbcr + size_t(r) * cbcrStride;
        uint8_t* outCb = out.cb + size_t(r) * out.chromaStride;
        uint8_t* outCr = out.cr + size_t(r) * out.chromaStride;
        // The row's luma changes and its chroma in one pass over its pairs.
        int i = 0;
        for (; i + kPairsPerBlock <= pairs; i += kPairsPerBlock) {
            if (interleaved) {
                chromaBlock(chroma + 2 * i, offsets.data() + 2 * i, outCb + 2 * i);
            } else {
                uint8_t c[2 * kPairsPerBlock];
                chromaBlock(chroma + 2 * i, offsets.data() + 2 * i, c);
                for (int k = 0; k < kPairsPerBlock; ++k) {
                    outCb[size_t(i + k) * out.step] = c[2 * k];
                    outCr[size_t(i + k) * out.step] = c[2 * k + 1];
                }
            }
        }
        // Pairs short of a full block: with blocks of 8, a width of 90 has 45 pairs, so 40 are
        // done above and 5 here.
        if (i < pairs) {
            lumaOffsets(chroma + 2 * i, pairs - i, offsets.data() + 2 * i);
            convertChroma(chroma + 2 * i, pairs - i, outCb + size_t(i) * out.step,
                          outCr + size_t(i) * out.step, out.step);
        }
        // Runs once the row's offsets are complete; luma rows 2r and 2r + 1 both use them.
        for (int k = 0; k < 2; ++k) {
            const size_t row = size_t(2 * r + k);
            convertLuma(y + row * yStride, offsets.data(), out.y + row * out.yStride, width);
        }
    }
}

} // namespace qv::media
