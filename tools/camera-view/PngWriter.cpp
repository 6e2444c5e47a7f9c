#include "tools/camera-view/PngWriter.h"

#include "platform/media/FourCC.h"
#include "platform/media/PixelTransfer.h"

#include <QImage>

namespace qv::camera::view {

bool PngWriter::save(const media::PixelBuffer& picture, const std::string& path, std::string& error) {
    auto made = media::PixelBuffer::create(picture.width(), picture.height(), media::kPixelFormatBGRA, false);
    if (!made) {
        error = "no memory for the picture (status " + std::to_string(made.error()) + ")";
        return false;
    }
    auto rgb = made.value();
    media::PixelTransfer transfer;
    if (const auto status = transfer.transfer(picture, *rgb); status != media::status::ok) {
        error = "cannot convert '" + media::FourCC::toString(picture.pixelFormat()) + "' to RGB (status " +
                std::to_string(status) + ")";
        return false;
    }
    // 'BGRA' bytes are QImage's 32-bit 0xAARRGGBB words on a little-endian machine.
    const QImage image(rgb->baseAddress(), rgb->width(), rgb->height(), qsizetype(rgb->bytesPerRow()),
                       QImage::Format_ARGB32);
    if (!image.save(QString::fromStdString(path), "PNG")) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace qv::camera::view
