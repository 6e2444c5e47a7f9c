/*
 * Tests scaling and converting pictures between NV12 and BGRA buffers. A source is filled with
 * known values, a mode is set on the transfer object, and chosen pixels of the destination are
 * read back. Letterbox mode keeps the picture's shape and paints the border black, while normal
 * mode stretches it over the whole destination. Values that went through scaling or colour
 * conversion are compared with a small tolerance, but borders and same-size copies must match
 * exactly.
 */
#include "platform/media/PixelTransfer.h"
#include "platform/media/FourCC.h"

#include <gtest/gtest.h>

namespace qv::media {
namespace {

std::shared_ptr<PixelBuffer> make(int w, int h, uint32_t format) {
    return PixelBuffer::create(w, h, format).value();
}

// Paints one flat colour, so scaling has no detail to blur and a few pixels are enough to judge
// the result. Rows are stepped by stride, which leaves any padding untouched.
void fillNV12(PixelBuffer& b, uint8_t y, uint8_t cb, uint8_t cr) {
    for (int r = 0; r < b.heightOfPlane(0); ++r)
        std::fill_n(b.baseAddressOfPlane(0) + size_t(r) * b.bytesPerRowOfPlane(0), b.widthOfPlane(0), y);
    for (int r = 0; r < b.heightOfPlane(1); ++r)
        for (int x = 0; x < b.widthOfPlane(1); ++x) {
            // Cb comes first in each interleaved pair and Cr follows; cbAt depends on this order.
            b.baseAddressOfPlane(1)[size_t(r) * b.bytesPerRowOfPlane(1) + size_t(x) * 2] = cb;
            b.baseAddressOfPlane(1)[size_t(r) * b.bytesPerRowOfPlane(1) + size_t(x) * 2 + 1] = cr;
        }
}

uint8_t lumaAt(const PixelBuffer& b, int x, int y) {
    return b.baseAddressOfPlane(0)[size_t(y) * b.bytesPerRowOfPlane(0) + x];
}
// Takes luma coordinates. One chroma pair serves a block of 2 x 2 pixels, so pixel (5, 3) reads
// chroma row 1 at byte 4.
uint8_t cbAt(const PixelBuffer& b, int x, int y) {
    return b.baseAddressOfPlane(1)[size_t(y / 2) * b.bytesPerRowOfPlane(1) + size_t(x / 2) * 2];
}

TEST(PixelTransferTest, LetterboxRectangles) {
    using R = PixelTransfer::Rect;
    struct Case {
        int sw, sh, dw, dh;
        // Asks for even positions and sizes, which keep the picture's edges on whole chroma
        // samples in 4:2:0 formats.
        bool even;
        R expected;
    };
    // In the portrait case 1080 x 1080 / 1920 is 607.5, which becomes 608, and (1920 - 608) / 2
    // places it at 656. For 1366 x 768 the height of 1079.46 becomes 1078, and the offset of 1
    // left over drops to an even 0. In the last case, without the even rule, a height of 0.9
    // becomes 1 and sits at (9 - 1) / 2 = 4.
    const Case cases[] = {
        {1280, 720, 1920, 1080, true, {0, 0, 1920, 1080}},  // same aspect fills completely
        {640, 480, 1920, 1080, true, {240, 0, 1440, 1080}}, // 4:3 pillarboxed
        {1920, 1200, 3840, 2160, true, {192, 0, 3456, 2160}},
        {1080, 1920, 1920, 1080, true, {656, 0, 608, 1080}}, // portrait
        {1366, 768, 1920, 1080, true, {0, 0, 1920, 1078}},   // not exactly 16:9: even height, top aligned
        {100, 10, 9, 9, false, {0, 4, 9, 1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PixelTransfer::letterboxRect(c.sw, c.sh, c.dw, c.dh, c.even), c.expected)
            << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
}

// A 4:3 grey picture letterboxed into 16:9: black bars left and right, the picture in between.
TEST(PixelTransferTest, LetterboxFillsBordersBlackInNV12) {
    auto src = make(640, 480, kPixelFormat420v);
    fillNV12(*src, 180, 90, 200);
    auto dst = make(1920, 1080, kPixelFormat420v);
    fillNV12(*dst, 1, 2, 3); // stale content must be overwritten
    PixelTransfer t;
    t.setScalingMode(PixelTransfer::ScalingMode::letterbox);
    t.setRealTime(true);
    ASSERT_EQ(t.transfer(*src, *dst), status::ok);
    // The picture covers columns 240 to 1679, so the pixels on both sides of each edge are checked
    // at the top, middle and bottom. Black in video range is luma 16 with neutral chroma 128.
    for (int y : {0, 539, 1079}) {
        EXPECT_EQ(lumaAt(*dst, 0, y), 16);
        EXPECT_EQ(lumaAt(*dst, 239, y), 16);
        EXPECT_EQ(lumaAt(*dst, 1680, y), 16);
        EXPECT_EQ(lumaAt(*dst, 1919, y), 16);
        EXPECT_EQ(cbAt(*dst, 0, y), 128);
        EXPECT_EQ(cbAt(*dst, 1919, y), 128);
        EXPECT_NEAR(lumaAt(*dst, 240, y), 180, 1);
        EXPECT_NEAR(lumaAt(*dst, 1679, y), 180, 1);
        EXPECT_NEAR(cbAt(*dst, 960, y), 90, 1);
    }
}

// Same size and format, as when a decoded picture already has the camera's size: every
// sample arrives, chroma included, whatever the source's plane layout.
TEST(PixelTransferTest, SameSizeNV12KeepsLumaAndChroma) {
    // With equal sizes there is nothing to scale and no border to fill, so both modes must give
    // the same exact copy.
    for (const auto mode : {PixelTransfer::ScalingMode::letterbox, PixelTransfer::ScalingMode::normal}) {
        auto src = make(1280, 720, kPixelFormat420v);
        for (int y = 0; y < 720; ++y)
            for (int x = 0; x < 1280; ++x) src->baseAddressOfPlane(0)[size_t(y) * src->bytesPerRowOfPlane(0) + x] =
                uint8_t(16 + (x + y) % 200);
        // Cb changes by column and Cr by row, so swapped components or a shifted plane would show.
        for (int y = 0; y < 360; ++y)
            for (int x = 0; x < 640; ++x) {
                src->baseAddressOfPlane(1)[size_t(y) * src->bytesPerRowOfPlane(1) + size_t(x) * 2] = uint8_t(x % 224 + 16);
                src->baseAddressOfPlane(1)[size_t(y) * src->bytesPerRowOfPlane(1) + size_t(x) * 2 + 1] =
                    uint8_t(y % 224 + 16);
            }
        auto dst = make(1280, 720, kPixelFormat420v);
        fillNV12(*dst, 1, 2, 3);
        PixelTransfer t;
        t.setScalingMode(mode);
        t.setRealTime(true);
        ASSERT_EQ(t.transfer(*src, *dst), status::ok);
        // The odd steps reach both even and odd rows and columns without visiting all 921600
        // pixels.
        for (int y = 0; y < 720; y += 37)
            for (int x = 0; x < 1280; x += 41) {
                ASSERT_EQ(lumaAt(*dst, x, y), lumaAt(*src, x, y)) << x << "," << y;
                ASSERT_EQ(cbAt(*dst, x, y), cbAt(*src, x, y)) << x << "," << y;
                ASSERT_EQ(dst->baseAddressOfPlane(1)[size_t(y / 2) * dst->bytesPerRowOfPlane(1) + size_t(x / 2) * 2 + 1],
                          uint8_t(y / 2 % 224 + 16));
            }
    }
}

TEST(PixelTransferTest, BGRAIntoNV12UsesVideoRangeAndBlackBars) {
    auto src = make(100, 100, kPixelFormatBGRA);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) {
            uint8_t* p = src->baseAddress() + size_t(y) * src->bytesPerRow() + size_t(x) * 4;
            p[0] = p[1] = p[2] = 255; // white
            p[3] = 255;
        }
    auto dst = make(320, 180, kPixelFormat420v);
    PixelTransfer t;
    t.setScalingMode(PixelTransfer::ScalingMode::letterbox);
    ASSERT_EQ(t.transfer(*src, *dst), status::ok);
    // The square scales to 180 x 180 and starts at column (320 - 180) / 2 = 70, so column 160 is
    // picture and column 10 is bar. Full-range white of 255 becomes 235 in video range.
    EXPECT_NEAR(lumaAt(*dst, 160, 90), 235, 1);
    EXPECT_NEAR(cbAt(*dst, 160, 90), 128, 1);
    EXPECT_EQ(lumaAt(*dst, 10, 90), 16);
}

TEST(PixelTransferTest, NV12IntoBGRALetterboxAndStretch) {
    auto src = make(64, 64, kPixelFormat420v);
    fillNV12(*src, 235, 128, 128); // white
    auto dst = make(128, 64, kPixelFormatBGRA);
    PixelTransfer t;
    t.setScalingMode(PixelTransfer::ScalingMode::letterbox);
    ASSERT_EQ(t.transfer(*src, *dst), status::ok);
    // The picture covers columns 32 to 95, so this row begins in the left bar and column 64 lies
    // inside the picture. The pointer is used again after the second transfer, which writes into
    // the same destination.
    const uint8_t* border = dst->baseAddress() + size_t(32) * dst->bytesPerRow();
    EXPECT_EQ(border[0], 0);
    EXPECT_EQ(border[1], 0);
    EXPECT_EQ(border[2], 0);
    EXPECT_EQ(border[3], 255);
    const uint8_t* centre = border + 64 * 4;
    EXPECT_GE(centre[0], 250);
    EXPECT_EQ(centre[3], 255);

    t.setScalingMode(PixelTransfer::ScalingMode::normal);
    ASSERT_EQ(t.transfer(*src, *dst), status::ok);
    EXPECT_GE(border[0], 250); // stretched over the whole width
}

// The preview's conversion: a video-range picture halved into full-range BGRA with the fast
// filter keeps its colours (BT.709 red Y 63, Cb 102, Cr 240 is R 255, G 0, B 0).
TEST(PixelTransferTest, ForDisplayHalvesNV12IntoBGRAWithItsColours) {
    auto src = make(1920, 1080, kPixelFormat420v);
    // Red works out as 1.164 x (63 - 16) + 1.793 x (240 - 128), about 255. The limits below leave
    // room for the rounding of a fast conversion.
    fillNV12(*src, 63, 102, 240);
    auto dst = make(960, 540, kPixelFormatBGRA);
    PixelTransfer t;
    t.setForDisplay(true);
    ASSERT_EQ(t.transfer(*src, *dst), status::ok);
    for (int y : {0, 270, 539}) {
        const uint8_t* px = dst->baseAddress() + size_t(y) * dst->bytesPerRow() + 480 * 4;
        EXPECT_LE(px[0], 6) << y;   // B
        EXPECT_LE(px[1], 6) << y;   // G
        EXPECT_GE(px[2], 248) << y; // R
        EXPECT_EQ(px[3], 255) << y;
    }
}

TEST(PixelTransferTest, RefusesReadOnlyDestination) {
    auto src = make(64, 64, kPixelFormat420v);
    auto writable = make(64, 64, kPixelFormat420v);
    // Maps the memory of the writable buffer a second time without write access. Size and format
    // match the source, which leaves the access mode as the reason for the refusal.
    auto memory = SealedMemory::adopt(writable->surface()->duplicateFd(), writable->surface()->size(),
                                      SealedMemory::Access::readOnly);
    auto readOnly = PixelBuffer::createWithSurface(
        std::move(memory).value(), 64, 64, kPixelFormat420v, writable->planes()).value();
    PixelTransfer t;
    EXPECT_EQ(t.transfer(*src, *readOnly), status::parameterError);
}

} // namespace
} // namespace qv::media
