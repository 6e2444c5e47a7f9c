#pragma once

#include "platform/media/CMTime.h"

#include <cstdint>
#include <vector>

namespace qv::camera {

// One format a stream offers, as applications see it: pixel format, size and the frame
// durations it supports. Plain value type.
struct CMIOStreamFormatInfo {
    uint32_t codecType = 0;
    int32_t width = 0;
    int32_t height = 0;
    media::CMTime minFrameDuration;
    media::CMTime maxFrameDuration;
    std::vector<media::CMTime> validFrameDurations;
    friend bool operator==(const CMIOStreamFormatInfo&, const CMIOStreamFormatInfo&) = default;
};

} // namespace qv::camera
