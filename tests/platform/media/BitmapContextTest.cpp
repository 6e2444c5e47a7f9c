/*
 * Draws rectangles and text into a pixel buffer and then inspects the bytes, which fixes the
 * channel order, the position of the origin and the placement of text. The colours are chosen so
 * that background, rectangle and lettering can be told apart by channel. Creating a context on an
 * unsuitable buffer, or on none, has to fail.
 */
#include "platform/media/BitmapContext.h"

#include "platform/media/FourCC.h"

#include <gtest/gtest.h>

namespace qv::media {
namespace {

// The font caches the text calls filled go at the end, so that leak checks see a clean exit.
class FontCaches : public ::testing::Environment {
public:
    void TearDown() override { BitmapContext::releaseFontCaches(); }
};
// The variable exists only to make the registration run before main starts the tests. GoogleTest
// takes ownership of the object and deletes it.
[[maybe_unused]] const auto* fontCaches = ::testing::AddGlobalTestEnvironment(new FontCaches);

std::shared_ptr<PixelBuffer> buffer(int width, int height, uint32_t format = kPixelFormatBGRA) {
    return PixelBuffer::create(width, height, format, true).value();
}

// Bytes B, G, R, A of one pixel.
std::array<int, 4> pixel(const PixelBuffer& b, int x, int y) {
    // Rows are stepped by bytesPerRow because a row may be longer than width times four.
    const uint8_t* p = b.baseAddress() + size_t(y) * b.bytesPerRow() + size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(BitmapContextTest, FillsInBGRAOrderAndDrawsTextInsideItsBounds) {
    auto picture = buffer(320, 120);
    {
        // The inner scope destroys the context before any pixel is read.
        auto context = BitmapContext::create(picture);
        ASSERT_TRUE(context);
        EXPECT_EQ(context->width(), 320);
        EXPECT_EQ(context->height(), 120);
        context->setFillColor(1, 0, 0, 1); // red
        context->fillRect(0, 0, 320, 120);
        context->setFillColor(0, 0, 1, 1); // blue
        // Covers columns 10 to 39 and rows 20 to 59 counted from the top, so (20, 30) is blue and
        // (5, 5) stays red. Counted from the bottom it would cover rows 60 to 99 and the check at
        // (20, 30) would fail.
        context->fillRect(10, 20, 30, 40);

        context->selectBoldSansFont(40);
        const auto font = context->fontMetrics();
        EXPECT_GT(font.ascent, 20);
        EXPECT_GT(font.descent, 0);
        const double advance = context->textAdvance("Quorvi");
        EXPECT_GT(advance, 60);
        EXPECT_LT(advance, 250);
        EXPECT_GT(context->textAdvance("Quorvi — waiting"), advance);
        context->setFillColor(1, 1, 1, 1);
        context->showText(100, 100, "Quorvi");
    }
    EXPECT_EQ(pixel(*picture, 5, 5), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ(pixel(*picture, 20, 30), (std::array<int, 4>{255, 0, 0, 255}));
    // White appears only in the line's box: above the baseline, from x = 100 on.
    int white = 0, outside = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 320; ++x) {
            const auto p = pixel(*picture, x, y);
            // Red and blue each leave two channels at zero, so only lettering passes, without its
            // faint edges.
            if (p[0] > 200 && p[1] > 200 && p[2] > 200) {
                ++white;
                // Allows two columns and ten rows of slack around the start point for soft edges
                // and strokes that dip below the baseline.
                if (x < 98 || y > 110) ++outside;
            }
        }
    EXPECT_GT(white, 200);
    EXPECT_EQ(outside, 0);
}

TEST(BitmapContextTest, OnlyBGRABuffersCanBeDrawnInto) {
    EXPECT_FALSE(BitmapContext::create(buffer(64, 64, kPixelFormat420v)));
    EXPECT_FALSE(BitmapContext::create(nullptr));
}

} // namespace
} // namespace qv::media
