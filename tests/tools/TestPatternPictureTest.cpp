#include "tools/quorvi-sim/TestPatternPicture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv::sim {
namespace {

// Nearest-neighbour resampling of the luma plane, as a crude scaler would do.
std::vector<uint8_t> resample(const TestPatternPicture& p, int width, int height) {
    std::vector<uint8_t> out(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[size_t(y) * width + x] = p.y()[size_t(y * p.height() / height) * p.width() + x * p.width() / width];
    return out;
}

struct CodeCase {
    int width, height;
    int64_t frame;
    int outWidth, outHeight; // the size it is read at
};

TEST(TestPatternPicture, FrameCodeReadsBackAtAnySize) {
    const CodeCase cases[] = {
        {1920, 1080, 0, 1920, 1080},        {1920, 1080, 4242, 1920, 1080},
        {1280, 720, (1 << 24) - 1, 1280, 720}, {640, 480, 77, 640, 480},
        {1920, 1080, 123456, 640, 360},     {640, 360, 9001, 3840, 2160},
        {160, 120, 5, 160, 120},
    };
    for (const auto& c : cases) {
        const auto p = TestPatternPicture::render(c.width, c.height, c.frame);
        const auto luma = resample(p, c.outWidth, c.outHeight);
        EXPECT_EQ(TestPatternPicture::readFrameCode(luma.data(), c.outWidth, c.outWidth, c.outHeight),
                  uint32_t(c.frame) & 0xFFFFFF)
            << c.width << "x" << c.height << " frame " << c.frame << " read at " << c.outWidth << "x" << c.outHeight;
    }
    // The code wraps at 24 bits; the detailed content does not disturb it.
    const auto p = TestPatternPicture::render(1280, 720, (int64_t(1) << 24) + 3, TestPatternPicture::Content::detailed);
    EXPECT_EQ(TestPatternPicture::readFrameCode(p.y().data(), p.width(), p.width(), p.height()), 3u);
}

TEST(TestPatternPicture, PicturesWithoutTheMarksHaveNoCode) {
    std::vector<uint8_t> grey(640 * 360, 128);
    EXPECT_FALSE(TestPatternPicture::readFrameCode(grey.data(), 640, 640, 360));
    EXPECT_FALSE(TestPatternPicture::readFrameCode(nullptr, 640, 640, 360));
    EXPECT_FALSE(TestPatternPicture::readFrameCode(grey.data(), 16, 16, 16)); // too small for the cells
}

// Luma PSNR of a cropped picture against the source's region (x0, y0, w, h) in pixels, scaled
// up nearest-neighbour to the cropped picture's size.
double regionPsnr(const TestPatternPicture& cropped, const TestPatternPicture& source, int x0, int y0, int w, int h) {
    double squares = 0;
    for (int y = 0; y < cropped.height(); ++y)
        for (int x = 0; x < cropped.width(); ++x) {
            const int sx = x0 + x * w / cropped.width(), sy = y0 + y * h / cropped.height();
            const double d = double(cropped.y()[size_t(y) * cropped.width() + x]) - source.y()[size_t(sy) * source.width() + sx];
            squares += d * d;
        }
    const double mse = squares / (double(cropped.width()) * cropped.height());
    return mse == 0 ? 100 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct CropCase {
    const char* label;
    double zoom, cx, cy;
    int x0, y0, w, h; // the region of the 640 x 360 source it must show
};

TEST(TestPatternPicture, ACropShowsItsRegionScaledToTheWholePicture) {
    const auto source = TestPatternPicture::render(640, 360, 1234);
    const CropCase cases[] = {
        {"zoom 2, top-left quarter", 2, 0.25, 0.25, 0, 0, 320, 180},
        {"zoom 2, bottom-right quarter", 2, 0.75, 0.75, 320, 180, 320, 180},
        {"zoom 2, centre beyond the corner is held inside", 2, 0, 0, 0, 0, 320, 180},
        {"zoom 4 at the centre", 4, 0.5, 0.5, 240, 135, 160, 90},
        {"zoom 1 is the whole picture", 1, 0.3, 0.8, 0, 0, 640, 360},
    };
    for (const auto& c : cases) {
        const auto cropped = source.cropped(c.zoom, c.cx, c.cy);
        ASSERT_EQ(cropped.width(), 640) << c.label;
        ASSERT_EQ(cropped.height(), 360) << c.label;
        EXPECT_GT(regionPsnr(cropped, source, c.x0, c.y0, c.w, c.h), 24) << c.label;
    }
    // The measure tells regions apart: the top-left crop is not the bottom-right quarter.
    EXPECT_LT(regionPsnr(source.cropped(2, 0.25, 0.25), source, 320, 180, 320, 180), 16);
    // A cropped picture loses the frame code along the bottom left; the whole one keeps it.
    EXPECT_FALSE(TestPatternPicture::readFrameCode(source.cropped(2, 0.75, 0.25).y().data(), 640, 640, 360));
    EXPECT_EQ(TestPatternPicture::readFrameCode(source.cropped(1, 0.5, 0.5).y().data(), 640, 640, 360), 1234u);
}

} // namespace
} // namespace qv::sim
