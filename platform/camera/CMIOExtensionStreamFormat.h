#pragma once

#include "platform/media/CMTime.h"
#include "platform/media/FormatDescription.h"

#include <vector>

namespace qv::camera {

// One format a stream offers: a video format description and the frame durations it
// supports. Plain value type.
struct CMIOExtensionStreamFormat {
    media::FormatDescription::Ptr formatDescription;
    media::CMTime maxFrameDuration;
    media::CMTime minFrameDuration;
    std::vector<media::CMTime> validFrameDurations;
};

} // namespace qv::camera
