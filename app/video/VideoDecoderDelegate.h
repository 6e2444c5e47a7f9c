#pragma once

#include "platform/media/PixelBuffer.h"

#include <cstdint>
#include <memory>

namespace qv::video {

// Receiver of a VideoDecoder's output (the phone session). The decoder holds it weakly.
class VideoDecoderDelegate {
public:
    virtual ~VideoDecoderDelegate() = default;

    // A decoded '420v' picture and its millisecond timestamp. Called on the decoder's queue
    // while the access unit is being decoded: return quickly.
    virtual void didDecodeFrame(std::shared_ptr<media::PixelBuffer> frame, uint32_t timestampMs) = 0;

    // The decoder's width() or height() changed; read them from the decoder. Main thread.
    virtual void didChangeSize() = 0;
};

} // namespace qv::video
