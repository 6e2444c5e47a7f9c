#pragma once

#include "platform/media/PixelBuffer.h"
#include "platform/sys/Result.h"

#include <cstdio>
#include <string>

namespace qv::camera::view {

// Writes '420v' pictures as a YUV4MPEG2 stream (planar 4:2:0, limited range), so that ffmpeg
// or a player can read it from a file or a pipe. The first picture fixes the size.
class Y4mWriter {
public:
    // `out` stays the caller's (stdout, or a file it opened).
    Y4mWriter(std::FILE* out, int frameRateNumerator, int frameRateDenominator)
        : out_(out), rateNumerator_(frameRateNumerator), rateDenominator_(frameRateDenominator) {}

    // Fails with the reason when the picture cannot be written (another size or format than
    // the first, or the output failed).
    sys::Result<void> write(const media::PixelBuffer& picture);

private:
    std::FILE* out_;
    int rateNumerator_;
    int rateDenominator_;
    int width_ = 0;
    int height_ = 0;
    std::string scratch_;
};

} // namespace qv::camera::view
