#pragma once

#include "platform/media/CMTime.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

#include <memory>
#include <utility>

namespace qv::feed {

// Wraps pictures into ready sample buffers stamped with the host clock, reusing one format
// description while the pictures keep their size and description. Not thread-safe: a sink
// writer keeps it on its queue.
class SampleWrapper {
public:
    // Null when no description or sample buffer could be made.
    media::SampleBuffer::Ptr wrap(const std::shared_ptr<media::PixelBuffer>& image, media::CMTime duration);

private:
    media::FormatDescription::Ptr formatDescription_;
    std::pair<int, int> formatDescriptionSourceSize_{0, 0};
};

} // namespace qv::feed
