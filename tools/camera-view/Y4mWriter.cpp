/*
 * Turns NV12 pictures into a YUV4MPEG2 stream: one header line, then for each picture a FRAME
 * line, the luma rows, the Cb plane and the Cr plane. The first call writes the header, and later
 * calls are held to the size it states.
 */
#include "tools/camera-view/Y4mWriter.h"

#include "platform/media/FourCC.h"

namespace qv::camera::view {

sys::Result<void> Y4mWriter::write(const media::PixelBuffer& picture) {
    if (picture.pixelFormat() != media::kPixelFormat420v)
        return sys::Failure("y4m output takes '420v' pictures, not '" +
                            media::FourCC::toString(picture.pixelFormat()) + "'");
    if (width_ == 0) {
        width_ = picture.width();
        height_ = picture.height();
        std::fprintf(out_, "YUV4MPEG2 W%d H%d F%d:%d Ip A1:1 C420mpeg2 XCOLORRANGE=LIMITED\n", width_, height_,
                     rateNumerator_, rateDenominator_);
    } else if (picture.width() != width_ || picture.height() != height_) {
        return sys::Failure("picture size changed to " + std::to_string(picture.width()) + "x" +
                            std::to_string(picture.height()) + "; y4m keeps the first size");
    }
    std::fputs("FRAME\n", out_);
    // Rows go out one by one because a buffer row may be longer than the picture is wide, and the
    // stream has no padding.
    for (int row = 0; row < height_; ++row)
        std::fwrite(picture.baseAddressOfPlane(0) + size_t(row) * picture.bytesPerRowOfPlane(0), 1, size_t(width_),
                    out_);
    // NV12 chroma pairs → planar Cb then Cr.
    const int cw = picture.widthOfPlane(1);
    const int ch = picture.heightOfPlane(1);
    scratch_.resize(size_t(cw));
    for (int component = 0; component < 2; ++component)
        for (int row = 0; row < ch; ++row) {
            const uint8_t* pairs = picture.baseAddressOfPlane(1) + size_t(row) * picture.bytesPerRowOfPlane(1);
            // Component 0 takes bytes 0, 2, 4 (Cb), component 1 takes bytes 1, 3, 5 (Cr).
            for (int x = 0; x < cw; ++x)
                scratch_[size_t(x)] = char(pairs[2 * x + component]);
            std::fwrite(scratch_.data(), 1, scratch_.size(), out_);
        }
    // The error flag of a FILE stays set, so this one check covers the writes above.
    if (std::ferror(out_)) return sys::Failure("writing the y4m output failed");
    return {};
}

} // namespace qv::camera::view
