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
        if (!made || !*made) return nullptr;
        formatDescription_ = *made;
        formatDescriptionSourceSize_ = size;
    }
    auto sample = media::SampleBuffer::createReadyWithImageBuffer(
        image, formatDescription_, {duration, media::HostClock::now(), media::CMTime::invalid()});
    return sample ? *sample : nullptr;
}

} // namespace qv::feed
