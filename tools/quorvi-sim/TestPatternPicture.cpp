/*
 * Draws the numbered test picture, crops it, and checks decoded pictures against it. Rendering
 * paints in layers: bars and ramp, optional texture or noise, the moving box, the frame code and
 * last the digits, so a later layer covers an earlier one. Everything derives from the size, the
 * frame number and the content kind, with a hash in place of a random generator. The code reader
 * finds its cells with the same geometry function that the drawing uses, so the two must change
 * together.
 */
#include "tools/quorvi-sim/TestPatternPicture.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace qv::sim {

namespace {

struct Yuv {
    uint8_t y, u, v;
};

// 75 % colour bars in BT.709 video range: white, yellow, cyan, green, magenta, red, blue, black.
constexpr std::array<Yuv, 8> kBars{{{180, 128, 128},
                                    {168, 44, 136},
                                    {145, 147, 44},
                                    {133, 63, 52},
                                    {63, 193, 204},
                                    {51, 109, 212},
                                    {28, 212, 120},
                                    {16, 128, 128}}};

// Seven-segment masks for 0-9: bits a b c d e f g (a = top, going clockwise, g = middle).
constexpr std::array<uint8_t, 10> kSegments{0x7E, 0x30, 0x6D, 0x79, 0x33, 0x5B, 0x5F, 0x70, 0x7F, 0x7B};

// The frame code's cells: marks and bits side by side, in a band along the bottom edge.
struct CodeCell {
    // Half-open bounds in luma samples: x1 and y1 are the first column and row outside the cell.
    int x0, x1, y0, y1;
};
// At 320 × 240 there are 26 cells in a band 12 rows high; cell 1 spans columns 6 to 12 and the
// last one ends at column 160. Neighbours compute their shared edge with the same rounding, so
// there are no gaps or overlaps.
CodeCell codeCell(int index, int width, int height) {
    const int cells = 2 + TestPatternPicture::kFrameCodeBits;
    const int band = std::max(4, height / 20);
    // Cells cover the left half of the width, so a 4:3 picture still holds them all.
    return {width * index / (2 * cells), width * (index + 1) / (2 * cells), height - band, height};
}

// Mixes the bits so that neighbouring coordinates give unrelated values. Unsigned overflow wraps
// by definition, so the result is the same on every platform. Zero maps to zero.
uint32_t hash(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

} // namespace

// The chroma sizes are computed from width_ and height_, which must therefore stay declared before
// the planes. Odd sizes round up: a width of 5 has 3 chroma columns.
TestPatternPicture::TestPatternPicture(int width, int height)
    : width_(width), height_(height), y_(size_t(width) * height), u_(size_t(chromaWidth()) * chromaHeight()),
      v_(size_t(chromaWidth()) * chromaHeight()) {}

namespace {

// Samples the w × h plane `from` over the source rectangle (x0, y0, sw, sh) into the tw × th
// plane `to`, bilinear, sample centres aligned.
void resamplePlane(const std::vector<uint8_t>& from, int w, int h, double x0, double y0, double sw, double sh,
                   std::vector<uint8_t>& to, int tw, int th) {
    for (int ty = 0; ty < th; ++ty) {
        // The half-sample offsets line up sample centres, so a full-size rectangle maps each
        // sample onto itself. With y0 = 60, sh = 120 and th = 240, row 0 reads at 59.75, a quarter
        // of row 59 and three quarters of row 60. Clamping repeats the edge samples.
        const double sy = std::clamp(y0 + (ty + 0.5) * sh / th - 0.5, 0.0, double(h - 1));
        const int ya = int(sy);
        // On the last row the second neighbour would lie outside the plane, so the row is paired
        // with itself.
        const int yb = std::min(ya + 1, h - 1);
        const double fy = sy - ya;
        for (int tx = 0; tx < tw; ++tx) {
            const double sx = std::clamp(x0 + (tx + 0.5) * sw / tw - 0.5, 0.0, double(w - 1));
            const int xa = int(sx);
            const int xb = std::min(xa + 1, w - 1);
            const double fx = sx - xa;
            const double top = from[size_t(ya) * w + xa] * (1 - fx) + from[size_t(ya) * w + xb] * fx;
            const double bottom = from[size_t(yb) * w + xa] * (1 - fx) + from[size_t(yb) * w + xb] * fx;
            // A weighted mean of bytes stays between 0 and 255, so the rounded value fits.
            to[size_t(ty) * tw + tx] = uint8_t(std::lround(top * (1 - fy) + bottom * fy));
        }
    }
}

} // namespace

TestPatternPicture TestPatternPicture::cropped(double zoom, double cx, double cy) const {
    // A zoom below 1 or not finite counts as 1. That keeps half at 0.5 or less, so the clamps
    // below get a lower bound not above the upper one.
    const double z = std::isfinite(zoom) ? std::max(1.0, zoom) : 1.0;
    const double half = 0.5 / z;
    // The centre is pushed inwards until the window fits: zoom 2 with cx 0.9 gives half 0.25,
    // centre 0.75 and left 0.5, the right half of the picture.
    const double left = std::clamp(std::isfinite(cx) ? cx : 0.5, half, 1 - half) - half;
    const double top = std::clamp(std::isfinite(cy) ? cy : 0.5, half, 1 - half) - half;
    TestPatternPicture out(width_, height_);
    resamplePlane(y_, width_, height_, left * width_, top * height_, width_ / z, height_ / z, out.y_, width_, height_);
    const int cw = chromaWidth(), ch = chromaHeight();
    // Chroma uses the same normalised corner scaled by its own plane size, which keeps colour
    // aligned with luma.
    resamplePlane(u_, cw, ch, left * cw, top * ch, cw / z, ch / z, out.u_, cw, ch);
    resamplePlane(v_, cw, ch, left * cw, top * ch, cw / z, ch / z, out.v_, cw, ch);
    return out;
}

TestPatternPicture TestPatternPicture::render(int width, int height, int64_t frameIndex, Content content) {
    TestPatternPicture p(width, height);
    const int cw = p.chromaWidth();
    const int ch = p.chromaHeight();
    const int barsBottom = height * 2 / 3;

    // Fills a half-open rectangle in all three planes, cut to the picture, so callers may pass
    // coordinates beyond the edges.
    auto fillRect = [&](int x0, int y0, int x1, int y1, Yuv c) {
        x0 = std::clamp(x0, 0, width);
        x1 = std::clamp(x1, 0, width);
        y0 = std::clamp(y0, 0, height);
        y1 = std::clamp(y1, 0, height);
        for (int y = y0; y < y1; ++y)
            std::fill(p.y_.begin() + size_t(y) * width + x0, p.y_.begin() + size_t(y) * width + x1, c.y);
        // Chroma bounds round outwards, so a chroma sample that is only partly covered takes the
        // new colour too: columns 7 to 12 fill chroma columns 3 to 5.
        const int cx0 = x0 / 2, cx1 = std::min((x1 + 1) / 2, cw);
        if (cx0 >= cx1) return;
        for (int y = y0 / 2; y < (y1 + 1) / 2 && y < ch; ++y) {
            std::fill(p.u_.begin() + size_t(y) * cw + cx0, p.u_.begin() + size_t(y) * cw + cx1, c.u);
            std::fill(p.v_.begin() + size_t(y) * cw + cx0, p.v_.begin() + size_t(y) * cw + cx1, c.v);
        }
    };

    // Colour bars over the top two thirds.
    for (int i = 0; i < 8; ++i)
        fillRect(width * i / 8, 0, width * (i + 1) / 8, barsBottom, kBars[size_t(i)]);

    // A luma ramp below, scrolling with the frame number.
    if (barsBottom < height) {
        uint8_t* first = p.y_.data() + size_t(barsBottom) * width;
        // Values run from 16 to 234, inside the video range. The ramp moves four samples to the
        // left per frame and wraps: at width 320, column 0 is 16 in frame 0 and 18 in frame 1.
        for (int x = 0; x < width; ++x)
            first[x] = uint8_t(16 + ((x + frameIndex * 4) % width) * 219 / width);
        // The ramp does not vary from row to row, so the first row is computed once and copied
        // down.
        for (int y = barsBottom + 1; y < height; ++y)
            std::copy(first, first + width, p.y_.data() + size_t(y) * width);
    }
    // A fixed colour gradient under the ramp: U rises from left to right and V falls from top to
    // bottom, while only luma moves with the frame.
    for (int y = barsBottom / 2; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            p.u_[size_t(y) * cw + x] = uint8_t(96 + (x * 64) / cw);
            p.v_[size_t(y) * cw + x] = uint8_t(160 - (y * 64) / ch);
        }

    if (content == Content::detailed) {
        // Texture drifting with the frame: costly to code, like camera noise and detail.
        const uint32_t shift = uint32_t(frameIndex) * 3;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Halving the coordinates makes blocks of two by two samples, and the shift moves
                // them three blocks, or six samples, to the left per frame.
                uint32_t n = hash(uint32_t(x / 2 + shift) * 7919u + uint32_t(y / 2) * 104729u);
                // Adds -20 to 20, then clamps to the video luma range of 16 to 235.
                int v = p.y_[size_t(y) * width + x] + int(n % 41) - 20;
                p.y_[size_t(y) * width + x] = uint8_t(std::clamp(v, 16, 235));
            }
    }
    if (content == Content::camera) {
        // As a camera sees it: fine detail (a texture of one to two samples) panning slowly
        // across the picture, which the encoder can follow with motion vectors, and sensor
        // noise that is new in every picture, which it cannot.
        const int pan = int(frameIndex);
        // Adding 1 keeps frame 0 from hashing zero, which would give a zero seed.
        const uint32_t frameSeed = hash(uint32_t(frameIndex) * 2654435761u + 1u);
        for (int y = 0; y < height; ++y) {
            uint8_t* row = p.y_.data() + size_t(y) * width;
            const uint32_t rowSeed = uint32_t(y + pan / 2) * 104729u;
            for (int x = 0; x < width; ++x) {
                // The texture depends on position plus pan, so it moves left by one sample per
                // frame and up by one row every two frames.
                const uint32_t detail = hash(uint32_t(x + pan) * 7919u + rowSeed);
                // Each position gets its own number as long as the width is at most 65536; mixing
                // in the frame seed makes the noise new in every picture.
                const uint32_t noise = hash((uint32_t(y) * 65536u + uint32_t(x)) ^ frameSeed);
                const int v = row[x] + int(detail % 33) - 16 + int(noise % 9) - 4;
                row[x] = uint8_t(std::clamp(v, 16, 235));
            }
        }
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                // The extra constant separates this noise from the luma noise at the same
                // coordinates. U uses the low bits and V the bits from 8 up, so one hash serves
                // both.
                const uint32_t noise = hash((uint32_t(y) * 65536u + uint32_t(x)) ^ frameSeed ^ 0x9e3779b9u);
                const size_t i = size_t(y) * cw + x;
                p.u_[i] = uint8_t(std::clamp(p.u_[i] + int(noise % 5) - 2, 16, 240));
                p.v_[i] = uint8_t(std::clamp(p.v_[i] + int((noise >> 8) % 5) - 2, 16, 240));
            }
    }

    // A box moving across the picture.
    const int box = std::max(8, height / 8);
    // Without room to move, the remainders below would divide by zero or by a negative number, so
    // a picture too small for the box goes without it.
    if (width > box && height > box) {
        // The box moves 7 samples right and 5 down per frame and jumps back on wrapping: at 320 ×
        // 240 it is 30 wide, so frame 42 puts it at 294 % 290 = 4.
        int bx = int((frameIndex * 7) % (width - box));
        int by = int((frameIndex * 5) % (height - box));
        fillRect(bx, by, bx + box, by + box, {235, 128, 128});
        fillRect(bx + box / 4, by + box / 4, bx + box * 3 / 4, by + box * 3 / 4, {81, 90, 240});
    }

    // The frame code.
    for (int i = 0; i < 2 + kFrameCodeBits; ++i) {
        const auto c = codeCell(i, width, height);
        bool white = i == 0;
        // Cell 2 holds bit 23 and cell 25 holds bit 0; for frame 5, cells 23 and 25 are white.
        if (i >= 2) white = (uint64_t(frameIndex) >> (kFrameCodeBits - 1 - (i - 2))) & 1;
        fillRect(c.x0, c.y0, c.x1, c.y1, white ? Yuv{235, 128, 128} : kBars[7]);
    }

    // The frame number in seven-segment digits on a black plate, top left.
    const std::string digits = std::to_string(frameIndex);
    const int dh = std::max(10, height / 6);
    const int dw = dh / 2;
    const int t = std::max(2, dh / 8);
    const int margin = t * 2;
    // The plate grows with the number of digits: at height 240 a digit is 40 high and 20 wide with
    // strokes of 5, so frame 12 gets a plate of 80 × 60.
    fillRect(0, 0, margin * 2 + int(digits.size()) * (dw + t * 2), dh + margin * 2, kBars[7]);
    const Yuv on{235, 128, 128};
    for (size_t i = 0; i < digits.size(); ++i) {
        // The table has entries for digits only, so the frame number must not be negative. The
        // digit 1 gives 0x30, which lights b and c, the two strokes on the right.
        const uint8_t s = kSegments[size_t(digits[i] - '0')];
        const int x0 = margin + int(i) * (dw + t * 2);
        const int y0 = margin;
        const int mid = y0 + dh / 2;
        if (s & 0x40) fillRect(x0, y0, x0 + dw, y0 + t, on);                   // a
        if (s & 0x20) fillRect(x0 + dw - t, y0, x0 + dw, mid, on);             // b
        if (s & 0x10) fillRect(x0 + dw - t, mid, x0 + dw, y0 + dh, on);        // c
        if (s & 0x08) fillRect(x0, y0 + dh - t, x0 + dw, y0 + dh, on);         // d
        if (s & 0x04) fillRect(x0, mid, x0 + t, y0 + dh, on);                  // e
        if (s & 0x02) fillRect(x0, y0, x0 + t, mid, on);                       // f
        if (s & 0x01) fillRect(x0, mid - t / 2, x0 + dw, mid - t / 2 + t, on); // g
    }
    return p;
}

std::optional<uint32_t> TestPatternPicture::readFrameCode(const uint8_t* yPlane, int yStride, int width,
                                                          int height) {
    // From 52 columns on, each of the 26 cells in the left half is at least one sample wide.
    if (!yPlane || width < 2 * (2 + kFrameCodeBits) || height < 8 || yStride < width) return std::nullopt;
    // Mean luma of the middle half of a cell, away from edges that coding blurs.
    auto level = [&](int index) {
        const auto c = codeCell(index, width, height);
        // At width 320 the first cell spans columns 0 to 6 and columns 1 to 4 are averaged. The
        // lower bound of one column keeps very narrow cells from an empty window and a division by
        // zero.
        const int x0 = c.x0 + (c.x1 - c.x0) / 4, x1 = std::max(x0 + 1, c.x1 - (c.x1 - c.x0) / 4);
        const int y0 = c.y0 + (c.y1 - c.y0) / 4, y1 = std::max(y0 + 1, c.y1 - (c.y1 - c.y0) / 4);
        int64_t sum = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                sum += yPlane[size_t(y) * size_t(yStride) + size_t(x)];
        return double(sum) / double((x1 - x0) * (y1 - y0));
    };
    const double white = level(0), black = level(1);
    // As drawn, the marks differ by 219 (235 against 16); less than 100 means the code is not
    // there or is too damaged to read.
    if (white - black < 100) return std::nullopt;
    // The midpoint comes from the picture's own marks, so a decoder that shifts or stretches the
    // luma range does not upset the bits.
    const double threshold = (white + black) / 2;
    uint32_t code = 0;
    for (int i = 0; i < kFrameCodeBits; ++i)
        code = (code << 1) | (level(2 + i) > threshold ? 1u : 0u);
    return code;
}

// The planes must cover this picture's full size; strides may exceed the row length.
double TestPatternPicture::psnrOfNV12(const uint8_t* yPlane, int yStride, const uint8_t* uvPlane,
                                      int uvStride) const {
    double sum = 0;
    size_t count = 0;
    for (int y = 0; y < height_; ++y)
        for (int x = 0; x < width_; ++x) {
            double d = double(yPlane[size_t(y) * yStride + x]) - y_[size_t(y) * width_ + x];
            sum += d * d;
        }
    count += size_t(width_) * height_;
    const int cw = chromaWidth();
    for (int y = 0; y < chromaHeight(); ++y)
        for (int x = 0; x < cw; ++x) {
            // NV12 interleaves chroma, U first, so each pair is compared with one sample from each
            // of the two separate planes.
            const uint8_t* pair = uvPlane + size_t(y) * uvStride + size_t(x) * 2;
            double du = double(pair[0]) - u_[size_t(y) * cw + x];
            double dv = double(pair[1]) - v_[size_t(y) * cw + x];
            sum += du * du + dv * dv;
        }
    // Every sample weighs the same, so luma makes up about two thirds of the result: 76800 of
    // 115200 samples at 320 × 240.
    count += size_t(cw) * chromaHeight() * 2;
    double mse = sum / double(count);
    // Identical pictures would divide by zero. Otherwise a mean squared error of 6.5025, for
    // instance, gives 40 dB.
    if (mse <= 0) return 100.0;
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

} // namespace qv::sim
