#include "app/feed/SampleWrapper.h"

#include "platform/media/HostClock.h"

#include <variant>

namespace qv::feed {

media::SampleBuffer::Ptr SampleWrapper::wrap(const std::shared_ptr<media::PixelBuffer>& image,
                                             media::CMTime duration) {
    if (!image) return nullptr;
    const std::pair<int, int> size{image->width(), image->height()};
    // A description is only valid for pictures that match it in format and colour
    // attachments too, not just in size: a pass-through frame and a conformed copy of the
    // same size may differ there, and a stale description would refuse every later frame.
    if (!formatDescription_ || formatDescriptionSourceSize_ != size ||
        !formatDescription_->matchesImageBuffer(*image)) {
        formatDescription_.reset();
        auto made = media::FormatDescription::createForImageBuffer(*image);
        auto* description = std::get_if<media::FormatDescription::Ptr>(&made);
        if (!description || !*description) return nullptr;
        formatDescription_ = *description;
        formatDescriptionSourceSize_ = size;
    }
    auto sample = media::SampleBuffer::createReadyWithImageBuffer(
        image, formatDescription_, {duration, media::HostClock::now(), media::CMTime::invalid()});
    auto* made = std::get_if<media::SampleBuffer::Ptr>(&sample);
    return made ? *made : nullptr;
}

} // namespace qv::feed
