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

// The Y'CbCr matrix of the pictures a node sends, as its formats say. Pictures come in with
// BT.709; a BT.601 node re-encodes them as it copies them out (for readers that decode every
// picture with BT.601, such as browsers).
enum class VideoSourceMatrix { bt709, bt601 };

// What a video source node shows to the session: its stable name (readers remember a camera
// by it), the description they display, its formats, the first one preferred, and the
// matrix of what it sends.
struct VideoSourceDescription {
    std::string nodeName;
    std::string description;
    std::vector<VideoSourceFormat> formats;
    VideoSourceMatrix matrix = VideoSourceMatrix::bt709;
};

} // namespace qv::pipewire
