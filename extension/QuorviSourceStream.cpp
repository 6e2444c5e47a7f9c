/*
 * Keeps the format and frame duration that readers of a camera have chosen, and passes start, stop
 * and changes on to the device source. A property change is first settled here, index before
 * duration because the duration is snapped to the rates of that index, and then sent on with both
 * values together. The device source is held weakly: after it is gone the calls still succeed and
 * property reads still answer from the fields.
 */
#include "extension/QuorviSourceStream.h"

#include "extension/QVStreamFormat.h"
#include "extension/QuorviDeviceSource.h"

namespace qv::ext {

std::shared_ptr<QuorviSourceStream>
QuorviSourceStream::create(const std::string& streamID,
                           std::vector<camera::CMIOExtensionStreamFormat> formats,
                           std::weak_ptr<QuorviDeviceSource> deviceSource) {
    std::shared_ptr<QuorviSourceStream> stream(
        new QuorviSourceStream(std::move(formats), std::move(deviceSource)));
    stream->stream_ =
        camera::CMIOExtensionStream::create(kName, streamID, camera::CMIOExtensionStream::Direction::source,
                                            camera::CMIOExtensionStream::ClockType::hostTime, stream);
    return stream;
}

// The starting duration comes from the first format in the table, to agree with the starting index
// of 0.
QuorviSourceStream::QuorviSourceStream(std::vector<camera::CMIOExtensionStreamFormat> formats,
                                       std::weak_ptr<QuorviDeviceSource> deviceSource)
    : streamFormats_(std::move(formats)), deviceSource_(std::move(deviceSource)),
      frameDuration_(media::CMTime::make(1, defaultFrameRate(streamFormatTable().front()))) {}

camera::CMIOExtensionPropertySet QuorviSourceStream::availableProperties() {
    return {camera::CMIOExtensionPropertyStreamActiveFormatIndex,
            camera::CMIOExtensionPropertyStreamFrameDuration};
}

sys::Result<camera::CMIOExtensionStreamProperties, camera::CMIOExtensionError>
QuorviSourceStream::streamPropertiesForProperties(const camera::CMIOExtensionPropertySet& properties) {
    camera::CMIOExtensionStreamProperties out;
    if (properties.count(camera::CMIOExtensionPropertyStreamActiveFormatIndex))
        out.setActiveFormatIndex(activeFormatIndex_);
    if (properties.count(camera::CMIOExtensionPropertyStreamFrameDuration))
        out.setFrameDuration(frameDuration_);
    return out;
}

sys::Result<void, camera::CMIOExtensionError>
QuorviSourceStream::setStreamProperties(const camera::CMIOExtensionStreamProperties& p) {
    int index = activeFormatIndex_;
    // A bad index does not fail the request. With three formats 0 to 2 are taken, while -1 or 3
    // keeps the current index, and a duration in the same request is still applied to that format.
    if (const auto requested = p.activeFormatIndex()) {
        if (*requested >= 0 && *requested < static_cast<int64_t>(streamFormats_.size())) {
            index = static_cast<int>(*requested);
        } else {
            log_.error("invalid activeFormatIndex " + std::to_string(*requested) + " — keeping " +
                       std::to_string(activeFormatIndex_));
        }
    }
    // Without a requested duration the current one is snapped again, because a newly chosen format
    // may not offer the old rate.
    const media::CMTime requestedDuration = p.frameDuration().value_or(frameDuration_);
    const media::CMTime duration = snapFrameDuration(requestedDuration, index);
    if (index == activeFormatIndex_ && media::CMTime::compare(duration, frameDuration_) == 0) return {};
    activeFormatIndex_ = index;
    frameDuration_ = duration;
    if (auto device = deviceSource_.lock()) device->applySourceFormat(index, duration);
    return {};
}

sys::Result<void, camera::CMIOExtensionError> QuorviSourceStream::startStream() {
    if (auto device = deviceSource_.lock()) device->startSource();
    return {};
}

sys::Result<void, camera::CMIOExtensionError> QuorviSourceStream::stopStream() {
    if (auto device = deviceSource_.lock()) device->stopSource();
    return {};
}

} // namespace qv::ext
