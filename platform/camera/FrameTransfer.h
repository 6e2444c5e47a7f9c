#pragma once

#include "platform/camera/CameraMessage.h"
#include "platform/io/UniqueFd.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/SurfaceCache.h"
#include "platform/sys/Result.h"

#include <functional>
#include <optional>
#include <string>

namespace qv::camera {

// Moves a picture between processes without copying its pixels: the sender describes where
// the pixels lie in the picture's sealed memory and passes the memory's descriptor; the
// receiver checks the descriptor (a memory file sealed against shrinking and growing, of the
// declared size) and the layout before mapping it, read-only.
class FrameTransfer {
public:
    // The description of a sample whose image buffer lives in shared memory; nothing for a
    // sample without an image buffer or with one in private memory. Attachments beyond what a
    // message carries are left out.
    static std::optional<message::Frame> describe(const media::SampleBuffer& sample);

    // The sample rebuilt from a received description and descriptor, its pixels read-only.
    // `onRelease` runs (on whichever thread drops it) when the last reference to its pixel
    // buffer is gone. The memory is mapped through `surfaces` (the sending peer's cache) when
    // one is given. The error names what was refused.
    static sys::Result<media::SampleBuffer::Ptr> receive(const message::Frame& frame, io::UniqueFd fd,
                                                         std::function<void()> onRelease,
                                                         media::SurfaceCache* surfaces = nullptr);
};

} // namespace qv::camera
