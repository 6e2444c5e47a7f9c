#pragma once

#include "platform/camera/CMIOExtensionLocalReader.h"
#include "platform/media/PixelBuffer.h"

#include <functional>
#include <memory>

namespace qv::ext {

// One system output of a camera (its PipeWire node, its v4l2loopback device) as one more
// reader of the camera's source stream, beside the camera service's socket readers: each
// picture the camera sends is handed to `onFrame`, which only parks it for the output's own
// thread (a slow output loses pictures; nothing waits for it).
//
// Threads: both calls run on the camera service's I/O queue, and so do the handlers.
class QVSystemCameraReader final : public camera::CMIOExtensionLocalReader {
public:
    using FrameHandler = std::function<void(std::shared_ptr<media::PixelBuffer>, uint64_t hostNanos)>;

    QVSystemCameraReader(FrameHandler onFrame, std::function<void()> onEnded)
        : onFrame_(std::move(onFrame)), onEnded_(std::move(onEnded)) {}

    void sourceFrame(const media::SampleBuffer::Ptr& sample, uint64_t hostTimeNanos) override;
    void sourceEnded() override;

private:
    const FrameHandler onFrame_;
    const std::function<void()> onEnded_;
};

} // namespace qv::ext
