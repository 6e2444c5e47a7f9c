#pragma once

#include <string>
#include <vector>

namespace qv::pipewire {

// One format a video source offers: NV12 at a fixed size and a fixed frame rate (readers such
// as browsers ignore ranges and choices, so each size and rate is offered on its own).
struct VideoSourceFormat {
    int width = 0;
    int height = 0;
    int rate = 0; // frames per second
    friend bool operator==(const VideoSourceFormat&, const VideoSourceFormat&) = default;
};

// What a video source node shows to the session: its stable name (readers remember a camera
// by it), the description they display, and its formats, the first one preferred.
struct VideoSourceDescription {
    std::string nodeName;
    std::string description;
    std::vector<VideoSourceFormat> formats;
};

} // namespace qv::pipewire
