#pragma once

#include "platform/media/PixelBuffer.h"
#include "platform/sys/Result.h"

#include <string>

namespace qv::camera::view {

// Saves a picture as a PNG file (converted to RGB with the picture's colour matrix).
class PngWriter {
public:
    // Fails with the reason when the picture cannot be converted or written.
    static sys::Result<void> save(const media::PixelBuffer& picture, const std::string& path);
};

} // namespace qv::camera::view
