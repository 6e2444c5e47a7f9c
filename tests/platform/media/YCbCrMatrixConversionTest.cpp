// The BT.709 → BT.601 re-encoding of 4:2:0 pictures: what a BT.601 decoder draws from the
// result against what a BT.709 decoder draws from the source.

#include "platform/media/YCbCrMatrixConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace qv::media {
namespace {

struct Yuv {
    int y, cb, cr;
};
struct Rgb {
    double r, g, b;
};

// Video-range Y'CbCr decoded with the matrix of (kr, kb), in 0-255 levels, clipped.
Rgb decode(const Yuv& p, double kr, double kb) {
    // Video range puts luma on 219 steps above 16 and chroma on 224 steps around 128, which gives
    // 0 to 1 and -0.5 to 0.5.
    const double ey = (p.y - 16) / 219.0, pb = (p.cb - 128) / 224.0, pr = (p.cr - 128) / 224.0;
    const double r = ey + 2 * (1 - kr) * pr, b = ey + 2 * (1 - kb) * pb;
    // Luma is the weighted sum of the three channels and the weights add up to 1, so green is what
    // remains once red and blue are taken out.
    const double g = (ey - kr * r - kb * b) / (1 - kr - kb);
    auto level = [](double v) { return std::clamp(v, 0.0, 1.0) * 255; };
    return {level(r), level(g), level(b)};
}
Rgb as709(const Yuv& p) {
    return decode(p, 0.2126, 0.0722);
}
Rgb as601(const Yuv& p) {
    return decode(p, 0.299, 0.114);
}

// Runs one chroma pair through the three steps that convertNV12 is later compared with. The
// offsets must come first, because convertLuma corrects luma by an amount derived from chroma. A
// pair covers two pixels across, so the luma is passed twice and the first result is returned.
Yuv convert(const Yuv& p) {
    const uint8_t cbcr[2] = {uint8_t(p.cb), uint8_t(p.cr)};
    int16_t offsets[2] = {};
    YCbCrMatrixConversion::lumaOffsets(cbcr, 1, offsets);
    const uint8_t luma[2] = {uint8_t(p.y), uint8_t(p.y)};
    uint8_t y[2], cb = 0, cr = 0;
    YCbCrMatrixConversion::convertLuma(luma, offsets, y, 2);
    YCbCrMatrixConversion::convertChroma(cbcr, 1, &cb, &cr, 1);
    return {y[0], cb, cr};
}

// The largest error of a single channel, so that a good match in two channels cannot hide a bad
// third.
double worst(const Rgb& a, const Rgb& b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// The simulator's 75 % bars, a full-range sweep of extremes, and greys.
const std::vector<Yuv> kColours = {{180, 128, 128}, {168, 44, 136}, {145, 147, 44},  {133, 63, 52},
                                   {63, 193, 204},  {51, 109, 212}, {28, 212, 120},  {16, 128, 128},
                                   {235, 128, 128}, {82, 90, 240},  {145, 54, 34},   {41, 240, 110},
                                   {210, 16, 146},  {170, 166, 16}, {106, 202, 222}, {126, 128, 128}};

TEST(YCbCrMatrixConversionTest, ABT601DecodeOfTheResultDrawsTheBT709ColoursOfTheSource) {
    for (const auto& c : kColours) {
        const Yuv out = convert(c);
        // The converted samples are whole numbers, so the two decodes can only agree to within a
        // small tolerance.
        EXPECT_LE(worst(as601(out), as709(c)), 1.6) << c.y << "," << c.cb << "," << c.cr;
    }
    // Unconverted, a BT.601 decoder is far off on the bars (cyan: 16, 211, 189 for 0, 191, 191).
    EXPECT_GT(worst(as601(kColours[2]), as709(kColours[2])), 19);
}

TEST(YCbCrMatrixConversionTest, GreysStayAsTheyAreAndExtremesClampInsteadOfWrapping) {
    // With both chroma values at 128 there is no colour to correct, so luma passes through, even 0
    // and 255, which lie outside the video range of 16 to 235.
    for (int y : {0, 16, 100, 235, 255})
        EXPECT_EQ(convert({y, 128, 128}).y, y);
    const Yuv high = convert({255, 255, 255}), low = convert({0, 0, 0});
    // A result above 255 that wrapped would come out small, and one below 0 would come out large.
    EXPECT_EQ(high.y, 255);
    EXPECT_EQ(low.y, 0);
    EXPECT_GE(high.cb, 200);
    EXPECT_LE(low.cb, 56);
}

TEST(YCbCrMatrixConversionTest, WholePicturesComeOutInNV12AndI420WithEachBlocksOwnChroma) {
    // 4x4 NV12, two 2x2 blocks per chroma row: cyan | red, then blue | grey; strides with padding.
    const int w = 4, h = 4;
    // Each row has 4 samples and 4 bytes of 0xEE padding, so a conversion that used the width as
    // its stride would read padding.
    const size_t inStride = 8;
    const std::array<Yuv, 4> blocks{{{145, 147, 44}, {51, 109, 212}, {28, 212, 120}, {126, 128, 128}}};
    std::vector<uint8_t> y(inStride * h, 0xEE), cbcr(inStride * h / 2, 0xEE);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            y[size_t(r) * inStride + size_t(c)] = uint8_t(blocks[size_t(r / 2 * 2 + c / 2)].y);
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w / 2; ++c) {
            cbcr[size_t(r) * inStride + size_t(2 * c)] = uint8_t(blocks[size_t(r * 2 + c)].cb);
            cbcr[size_t(r) * inStride + size_t(2 * c + 1)] = uint8_t(blocks[size_t(r * 2 + c)].cr);
        }
    std::vector<uint8_t> nv12(w * h * 3 / 2), i420(w * h * 3 / 2);
    // For NV12 the two chroma pointers are one byte apart and the step of 2 makes their writes
    // interleave.
    YCbCrMatrixConversion::convertNV12(
        y.data(), inStride, cbcr.data(), inStride, w, h,
        {nv12.data(), size_t(w), nv12.data() + w * h, nv12.data() + w * h + 1, size_t(w), 2});
    // For I420 each chroma plane is 2x2, so Cr starts 4 bytes after Cb, with a stride of 2 and a
    // step of 1.
    YCbCrMatrixConversion::convertNV12(
        y.data(), inStride, cbcr.data(), inStride, w, h,
        {i420.data(), size_t(w), i420.data() + w * h, i420.data() + w * h + 4, size_t(w / 2), 1});
    for (int block = 0; block < 4; ++block) {
        const Yuv want = convert(blocks[size_t(block)]);
        const int br = block / 2, bc = block % 2;
        for (int k = 0; k < 4; ++k) {
            // k walks the four pixels of a block: for block 3, k = 2 gives row 3, column 2.
            const int r = br * 2 + k / 2, c = bc * 2 + k % 2;
            EXPECT_EQ(nv12[size_t(r * w + c)], want.y) << block;
            EXPECT_EQ(i420[size_t(r * w + c)], want.y) << block;
        }
        EXPECT_EQ(nv12[size_t(w * h + br * w + 2 * bc)], want.cb) << block;
        EXPECT_EQ(nv12[size_t(w * h + br * w + 2 * bc + 1)], want.cr) << block;
        EXPECT_EQ(i420[size_t(w * h + br * 2 + bc)], want.cb) << block;
        EXPECT_EQ(i420[size_t(w * h + 4 + br * 2 + bc)], want.cr) << block;
    }
}

// Rows long enough for the vector blocks, with a tail past them: every sample as the one-pair
// conversion gives it, in both layouts, whatever the values (extremes included).
TEST(YCbCrMatrixConversionTest, VectorBlocksAndTheirTailsAgreeWithThePairByPairConversion) {
    const int w = 58, h = 6; // 29 pairs: three blocks of eight and a tail of five
    std::vector<uint8_t> y(size_t(w) * h), cbcr(size_t(w) * h / 2);
    // The fixed seed repeats the same picture on each run. The top byte is used because the low
    // bits of such a generator repeat after short periods.
    uint32_t seed = 12345;
    auto next = [&] { return uint8_t((seed = seed * 1103515245u + 12345u) >> 24); };
    for (auto& b : y)
        b = next();
    // Each seventh byte is an extreme, 0 at even positions and 255 at odd ones. Even positions are
    // Cb and odd ones Cr, so both extremes reach the vector blocks among random neighbours.
    for (size_t i = 0; i < cbcr.size(); ++i)
        cbcr[i] = i % 7 == 0 ? uint8_t(i % 2 ? 255 : 0) : next();
    std::vector<uint8_t> nv12(size_t(w) * h * 3 / 2), i420(size_t(w) * h * 3 / 2);
    uint8_t* nv12Chroma = nv12.data() + w * h;
    uint8_t* i420Cb = i420.data() + w * h;
    // The Cb plane holds 29 * 6 / 2 = 87 bytes, and Cr follows directly.
    uint8_t* i420Cr = i420Cb + w / 2 * h / 2;
    YCbCrMatrixConversion::convertNV12(y.data(), size_t(w), cbcr.data(), size_t(w), w, h,
                                       {nv12.data(), size_t(w), nv12Chroma, nv12Chroma + 1, size_t(w), 2});
    YCbCrMatrixConversion::convertNV12(y.data(), size_t(w), cbcr.data(), size_t(w), w, h,
                                       {i420.data(), size_t(w), i420Cb, i420Cr, size_t(w / 2), 1});
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // Both rows and both columns of a 2x2 block lead to the same pair: row 3, column 5
            // gives 58 + 4 = 62.
            const size_t pair = size_t(r / 2) * w + size_t(c / 2) * 2;
            const Yuv want = convert({y[size_t(r) * w + c], cbcr[pair], cbcr[pair + 1]});
            ASSERT_EQ(nv12[size_t(r) * w + c], want.y) << r << "," << c;
            ASSERT_EQ(i420[size_t(r) * w + c], want.y) << r << "," << c;
            // Chroma is compared once per block, at its top left pixel.
            if (r % 2 == 0 && c % 2 == 0) {
                ASSERT_EQ(nv12Chroma[pair], want.cb) << r << "," << c;
                ASSERT_EQ(nv12Chroma[pair + 1], want.cr) << r << "," << c;
                ASSERT_EQ(i420Cb[size_t(r / 2) * (w / 2) + size_t(c / 2)], want.cb) << r << "," << c;
                ASSERT_EQ(i420Cr[size_t(r / 2) * (w / 2) + size_t(c / 2)], want.cr) << r << "," << c;
            }
        }
}

} // namespace
} // namespace qv::media
