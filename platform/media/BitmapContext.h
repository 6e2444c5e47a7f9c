#pragma once

#include "platform/media/PixelBuffer.h"

#include <memory>
#include <string_view>

namespace qv::media {

// Draws into a 'BGRA' pixel buffer (32-bit little-endian, premultiplied alpha first) as a
// bitmap context does: filled rectangles and single lines of text in the bold sans that
// stands for Helvetica-Bold (Liberation Sans, else DejaVu Sans, else any sans). Coordinates
// are pixels from the top-left corner; colours are components from 0 to 1. The drawing is
// in the buffer when the context is destroyed. One thread at a time.
class BitmapContext {
public:
    struct FontMetrics {
        double ascent = 0;  // above the baseline
        double descent = 0; // below it
    };

    // Nothing when the buffer is not 'BGRA' or has no memory.
    static std::unique_ptr<BitmapContext> create(const std::shared_ptr<PixelBuffer>& buffer);
    ~BitmapContext();
    BitmapContext(const BitmapContext&) = delete;
    BitmapContext& operator=(const BitmapContext&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    void setFillColor(double red, double green, double blue, double alpha);
    void fillRect(double x, double y, double width, double height);

    // The bold sans at this size (pixels per em) for the text calls below.
    void selectBoldSansFont(double size);
    FontMetrics fontMetrics() const;
    // How far the pen moves over the line.
    double textAdvance(std::string_view text) const;
    // Draws the line in the fill colour, its baseline at `baseline`, starting at `x`.
    void showText(double x, double baseline, std::string_view text);

    // Lets go of the font caches the text calls filled (at the end of the program, so that
    // leak checks see a clean exit). No context may be alive.
    static void releaseFontCaches();

private:
    struct Cairo;
    explicit BitmapContext(std::unique_ptr<Cairo> cairo, std::shared_ptr<PixelBuffer> buffer);

    std::unique_ptr<Cairo> cairo_;
    std::shared_ptr<PixelBuffer> buffer_;
    int width_ = 0;
    int height_ = 0;
};

} // namespace qv::media
