/*
 * Turns a sample buffer into the message that describes its frame, and on the receiving side
 * builds a sample buffer from such a message and the descriptor of its shared memory. The pixels
 * stay in that memory; the message carries size, layout, timing and attachments. A release
 * callback tells the receiver when the rebuilt image is no longer referenced.
 */
#include "platform/camera/FrameTransfer.h"

#include "platform/camera/CameraMessageCodec.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/SealedMemory.h"

namespace qv::camera {

namespace {

constexpr size_t kMaxAttachmentKey = 256;

// Keeps the received pixel buffer alive until the outer reference goes, then reports it.
struct ReleaseNotifier {
    std::shared_ptr<media::PixelBuffer> inner;
    std::function<void()> onRelease;
    void operator()(media::PixelBuffer*) {
        // The inner reference is dropped first, so it is gone when the callback runs. The exchange
        // empties onRelease before the call, so it runs once.
        inner.reset();
        if (onRelease) std::exchange(onRelease, nullptr)();
    }
};

} // namespace

std::optional<message::Frame> FrameTransfer::describe(const media::SampleBuffer& sample) {
    const auto& image = sample.imageBuffer();
    if (!image || !image->surface()) return std::nullopt;
    message::Frame f;
    f.width = image->width();
    f.height = image->height();
    f.pixelFormat = image->pixelFormat();
    f.memorySize = image->surface()->size();
    f.planes = image->planes();
    f.timing = sample.timing();
    image->readAttachments([&](const media::AttachmentMap& attachments) {
        for (const auto& e : attachments.entries()) {
            if (f.attachments.size() >= CameraMessageCodec::kMaxAttachments) break;
            // An attachment over a limit is left out and the frame still goes: a key of 256 bytes
            // passes, one of 257 is skipped.
            if (e.key.size() > kMaxAttachmentKey) continue;
            if (auto* s = std::get_if<std::string>(&e.value);
                s && s->size() > CameraMessageCodec::kMaxNameText)
                continue;
            f.attachments.set(e.key, e.value, e.mode);
        }
    });
    return f;
}

sys::Result<media::SampleBuffer::Ptr> FrameTransfer::receive(const message::Frame& frame, io::UniqueFd fd,
                                                             std::function<void()> onRelease,
                                                             media::SurfaceCache* surfaces) {
    // Stands in when the caller passes no cache, so both cases go through adopt().
    media::SurfaceCache uncached(0);
    auto memory = (surfaces ? surfaces : &uncached)->adopt(std::move(fd), size_t(frame.memorySize));
    if (!memory) return sys::Failure("shared memory refused: " + memory.error());
    auto made = media::PixelBuffer::createWithSharedSurface(
        std::move(memory).value(), frame.width, frame.height,
        frame.pixelFormat, frame.planes);
    if (!made) return sys::Failure("frame layout refused (status " + std::to_string(made.error()) + ")");
    auto inner = std::move(made).value();
    inner->setAttachments(frame.attachments);
    auto* raw = inner.get();
    // image points at the same buffer, but its deleter holds the owning reference. From here on a
    // failure also runs onRelease, since image is destroyed on return; the failures above return
    // without calling it.
    std::shared_ptr<media::PixelBuffer> image(raw, ReleaseNotifier{std::move(inner), std::move(onRelease)});
    auto description = media::FormatDescription::createForImageBuffer(*image);
    if (!description)
        return sys::Failure("no format description for frame (status " + std::to_string(description.error()) +
                            ")");
    auto sample = media::SampleBuffer::createReadyWithImageBuffer(
        image, std::move(description).value(), frame.timing);
    if (!sample)
        return sys::Failure("no sample buffer for frame (status " + std::to_string(sample.error()) + ")");
    return std::move(sample).value();
}

} // namespace qv::camera
