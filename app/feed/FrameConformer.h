#pragma once

#include "platform/log/Logger.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/media/PixelTransfer.h"

#include <memory>
#include <utility>

namespace qv::feed {

// Makes a decoded frame fit the virtual camera. A '420v' frame in shared memory of at most
// 3840 × 2160 is used as it is (no copy); anything else is scaled, aspect ratio kept and
// borders black, into a '420v' shared-memory buffer of 1920 × 1080 (when it fits) or
// 3840 × 2160, taken from a pool that hands out at most 8 buffers at a time.
//
// Not thread-safe: a sink writer keeps it on its queue.
class FrameConformer {
public:
    static constexpr int kMaxPassThroughWidth = 3840;
    static constexpr int kMaxPassThroughHeight = 2160;
    static constexpr int kPoolAllocationThreshold = 8;

    explicit FrameConformer(log::Logger logger);

    // The frame itself, a letterboxed copy, or null when no copy could be made (pool
    // exhausted, transfer failed; failures other than an exhausted pool are logged).
    std::shared_ptr<media::PixelBuffer> conform(const std::shared_ptr<media::PixelBuffer>& source);

    // The size conformed copies are made in now, (0, 0) before the first.
    std::pair<int, int> scaledPoolSize() const { return scaledPoolSize_; }
    // Conformed buffers currently handed out (0 without a pool).
    int buffersInUse() const { return scaledPool_ ? scaledPool_->buffersInUse() : 0; }

    static bool passesThrough(const media::PixelBuffer& frame);
    static std::pair<int, int> targetSize(int width, int height);

private:
    const log::Logger logger_;
    std::unique_ptr<media::PixelTransfer> transferSession_;
    std::shared_ptr<media::PixelBufferPool> scaledPool_;
    std::pair<int, int> scaledPoolSize_{0, 0};
};

} // namespace qv::feed
