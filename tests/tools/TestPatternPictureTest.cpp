#include "tools/quorvi-sim/TestPatternPicture.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace qv::sim
