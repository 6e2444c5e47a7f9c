#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::media {

// Re-encodes 8-bit video-range 4:2:0 Y'CbCr from the BT.709 matrix to the BT.601 one while
// copying it, for readers that decode every picture with BT.601 whatever it is labelled
// (browsers, V4L2 programs). Same primaries and transfer: only the matrix changes, so the
// colours a BT.601 decoder draws from the result are the ones a BT.709 decoder draws from the
// source.
//
// On the offsets from the chroma centre (cb = Cb − 128, cr = Cr − 128), in 16-bit fixed point:
//
//   Y'601 = Y' + (51 cb + 98 cr) / 512                 (0.0993 cb + 0.1917 cr)
//   Cb601 = 128 + cb + (−10 cb − 113 cr) / 1024        (0.9899 cb − 0.1107 cr)
//   Cr601 = 128 + cr + (−74 cb − 17 cr) / 1024         (−0.0725 cb + 0.9834 cr)
//
// (the BT.601 encoding of the BT.709 decoding, with the 219 and 224 level scales), rounded,
// clamped to 0-255. A grey stays as it is; luma takes the chroma of its 2×2 block. Sixteen
// samples at a time with SSE2 (one at a time elsewhere), the same results either way. Any
// thread; no state.
class YCbCrMatrixConversion {
public:
    // The luma change that each chroma pair of an interleaved CbCr row (`pairs` pairs) makes,
    // once for each of the pair's two pixels (2 × `pairs` offsets).
    static void lumaOffsets(const uint8_t* cbcr, int pairs, int16_t* offsets);
    // One luma row of `width` samples, with the offsets of its chroma row.
    static void convertLuma(const uint8_t* in, const int16_t* offsets, uint8_t* out, int width);
    // One chroma row of `pairs` interleaved CbCr pairs, written to `cb` and `cr` every `step`
    // bytes (2 with cr = cb + 1: interleaved again; 1: two planes).
    static void convertChroma(const uint8_t* cbcr, int pairs, uint8_t* cb, uint8_t* cr, size_t step);

    // A whole NV12 picture of `width` × `height` (both even) into NV12 (`outCbCr`, step 2) or
    // I420 (step 1) with the given row strides.
    struct Planes {
        uint8_t* y;
        size_t yStride;
        uint8_t* cb;
        uint8_t* cr;
        size_t chromaStride;
        size_t step;
    };
    static void convertNV12(const uint8_t* y, size_t yStride, const uint8_t* cbcr, size_t cbcrStride,
                            int width, int height, const Planes& out);
};

} // namespace qv::media
