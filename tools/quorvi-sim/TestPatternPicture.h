#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qv::sim {

// One picture of the moving test pattern in planar 8-bit 4:2:0 video range (I420): colour
// bars, a box that moves with the frame number, a luma ramp and the frame number drawn in
// large digits, and a machine-readable frame code along the bottom edge. The same frame number
// always gives the same picture.
class TestPatternPicture {
public:
    enum class Content { simple, detailed, camera };

    static TestPatternPicture render(int width, int height, int64_t frameIndex,
                                     Content content = Content::simple);

    // The part of this picture a crop shows (`zoom` from 1, centre normalised, y downwards,
    // the visible part 1/zoom of each side, kept inside the picture), scaled back up to this
    // picture's size (bilinear): what a phone sends once it crops before encoding.
    TestPatternPicture cropped(double zoom, double cx, double cy) const;

    int width() const { return width_; }
    int height() const { return height_; }
    int chromaWidth() const { return (width_ + 1) / 2; }
    int chromaHeight() const { return (height_ + 1) / 2; }

    // Tightly packed planes: Y is width × height, U and V are chromaWidth × chromaHeight.
    const std::vector<uint8_t>& y() const { return y_; }
    const std::vector<uint8_t>& u() const { return u_; }
    const std::vector<uint8_t>& v() const { return v_; }

    // The frame code drawn at the bottom left: a white and a black mark, then the low 24 bits
    // of the frame number as white (1) and black (0) cells, most significant first. It
    // survives lossy coding and scaling of the whole picture.
    static constexpr int kFrameCodeBits = 24;

    // Reads the frame code back from the luma plane of a picture that shows the whole
    // pattern, at any size. Nothing when the marks are not there.
    static std::optional<uint32_t> readFrameCode(const uint8_t* yPlane, int yStride, int width, int height);

    // Peak signal-to-noise ratio in dB of an NV12 picture of the same size against this one,
    // over all samples of the three components (a perfect match gives 100).
    double psnrOfNV12(const uint8_t* yPlane, int yStride, const uint8_t* uvPlane, int uvStride) const;

private:
    TestPatternPicture(int width, int height);

    int width_;
    int height_;
    std::vector<uint8_t> y_;
    std::vector<uint8_t> u_;
    std::vector<uint8_t> v_;
};

} // namespace qv::sim
