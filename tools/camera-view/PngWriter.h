#pragma once

#include "platform/media/PixelBuffer.h"

#include <string>

namespace qv::camera::view {

// Saves a picture as a PNG file (converted to RGB with the picture's colour matrix).
class PngWriter {
public:
    // False with `error` set on failure.
    static bool save(const media::PixelBuffer& picture, const std::string& path, std::string& error);
};

} // namespace qv::camera::view
