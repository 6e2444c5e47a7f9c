/*
 * Turns a decoded frame into one the virtual camera accepts, by returning it unchanged or scaling
 * it into a pooled buffer. conform() asks passesThrough() first, then targetSize() picks the
 * output size, and the transfer session and pool are made when first needed and reused. The pool
 * belongs to one output size and is replaced when that size changes.
 */
#include "app/feed/FrameConformer.h"

#include "platform/media/FourCC.h"

#include <variant>

namespace qv::feed {

namespace {
const char* flag(bool value) {
    return value ? "true" : "false";
}
} // namespace

FrameConformer::FrameConformer(log::Logger logger) : logger_(std::move(logger)) {}

bool FrameConformer::passesThrough(const media::PixelBuffer& frame) {
    return frame.width() <= kMaxPassThroughWidth && frame.height() <= kMaxPassThroughHeight &&
           frame.pixelFormat() == media::kPixelFormat420v && frame.isIOSurfaceBacked();
}

std::pair<int, int> FrameConformer::targetSize(int width, int height) {
    // Both limits must hold: 1280x720 goes to 1920x1080, while a portrait 1080x1920 goes to
    // 3840x2160 because its height exceeds 1080.
    if (width <= 1920 && height <= 1080) return {1920, 1080};
    return {3840, 2160};
}

std::shared_ptr<media::PixelBuffer>
FrameConformer::conform(const std::shared_ptr<media::PixelBuffer>& source) {
    if (!source) return nullptr;
    const int w = source->width();
    const int h = source->height();
    const bool is420v = source->pixelFormat() == media::kPixelFormat420v;
    const bool ioSurface = source->isIOSurfaceBacked();
    // The caller gets the same object, not a copy, so attachments it sets afterwards land on the
    // decoder's buffer.
    if (passesThrough(*source)) return source;

    const auto target = targetSize(w, h);
    if (scaledPool_ && scaledPoolSize_ != target) scaledPool_.reset();

    if (!transferSession_) {
        // Made on first need and kept; making one cannot fail here.
        transferSession_ = std::make_unique<media::PixelTransfer>();
        transferSession_->setScalingMode(media::PixelTransfer::ScalingMode::letterbox);
        transferSession_->setRealTime(true);
    }

    if (!scaledPool_) {
        // Logged when a pool is made, not per frame. If making it fails, scaledPool_ stays null
        // and the next frame that needs scaling tries, and logs, again.
        logger_.standard("QuorviMac: conforming " + std::to_string(w) + "x" + std::to_string(h) +
                         " (420v=" + flag(is420v) + " IOSurface=" + flag(ioSurface) + ") -> " +
                         std::to_string(target.first) + "x" + std::to_string(target.second) +
                         " for the virtual camera");
        auto made =
            media::PixelBufferPool::create({target.first, target.second, media::kPixelFormat420v, true});
        if (!made || !*made) return nullptr;
        scaledPool_ = *made;
        scaledPoolSize_ = target;
    }

    auto taken = scaledPool_->createPixelBuffer(kPoolAllocationThreshold);
    // With the pool at its limit the frame is given up without a log line; the sink writer counts
    // the null result as a conform failure.
    if (!taken || !*taken) return nullptr;

    if (const media::Status status = transferSession_->transfer(*source, **taken);
        status != media::status::ok) {
        logger_.standard("QuorviMac: VTPixelTransferSessionTransferImage failed (" + std::to_string(status) +
                         ")");
        return nullptr;
    }
    return *taken;
}

} // namespace qv::feed
