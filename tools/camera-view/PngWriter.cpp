/*
 * Converts a picture into a new BGRA buffer of the same size and lets Qt encode that buffer as a
 * PNG; a failure to allocate, convert or write comes back as a message in the Result.
 */
#include "tools/camera-view/PngWriter.h"

#include "platform/media/FourCC.h"
#include "platform/media/PixelTransfer.h"

#include <QImage>

namespace qv::camera::view {

sys::Result<void> PngWriter::save(const media::PixelBuffer& picture, const std::string& path) {
    auto made = media::PixelBuffer::create(picture.width(), picture.height(), media::kPixelFormatBGRA, false);
    if (!made) return sys::Failure("no memory for the picture (status " + std::to_string(made.error()) + ")");
    // The QImage below borrows this memory and does not copy it, so the buffer has to live until
    // the save is done.
    auto rgb = made.value();
    media::PixelTransfer transfer;
    if (const auto status = transfer.transfer(picture, *rgb); status != media::status::ok)
        return sys::Failure("cannot convert '" + media::FourCC::toString(picture.pixelFormat()) +
                            "' to RGB (status " + std::to_string(status) + ")");
    // 'BGRA' bytes are QImage's 32-bit 0xAARRGGBB words on a little-endian machine.
    const QImage image(rgb->baseAddress(), rgb->width(), rgb->height(), qsizetype(rgb->bytesPerRow()),
                       QImage::Format_ARGB32);
    if (!image.save(QString::fromStdString(path), "PNG")) return sys::Failure("cannot write " + path);
    return {};
}

} // namespace qv::camera::view
