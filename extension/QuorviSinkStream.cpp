/*
 * Lets one approved client feed a camera, turning the platform's start and stop calls into
 * startSink and stopSink on the device source. The calls depend on each other through the recorded
 * client: authorization stores it, startStream refuses to run without it and hands it on, and
 * stopStream clears it, so a start after a stop needs a new authorization. The device source is
 * held weakly and locked for each call; once it is gone, start and stop still report success but
 * reach nothing. Property reads combine the stored format index with fixed queue figures.
 */
#include "extension/QuorviSinkStream.h"

#include "extension/QVStreamFormat.h"
#include "extension/QuorviDeviceSource.h"

#include <algorithm>

namespace qv::ext {

std::shared_ptr<QuorviSinkStream>
QuorviSinkStream::create(const std::string& streamID, std::vector<camera::CMIOExtensionStreamFormat> formats,
                         std::weak_ptr<QuorviDeviceSource> deviceSource, const QVSinkClientCheck& check) {
    std::shared_ptr<QuorviSinkStream> stream(
        new QuorviSinkStream(std::move(formats), std::move(deviceSource), check));
    // The platform stream is given the shared pointer to its source, which does not exist until
    // construction is over, so this cannot move into the constructor. Until this assignment
    // stream() returns null.
    stream->stream_ =
        camera::CMIOExtensionStream::create(kName, streamID, camera::CMIOExtensionStream::Direction::sink,
                                            camera::CMIOExtensionStream::ClockType::hostTime, stream);
    return stream;
}

QuorviSinkStream::QuorviSinkStream(std::vector<camera::CMIOExtensionStreamFormat> formats,
                                   std::weak_ptr<QuorviDeviceSource> deviceSource,
                                   const QVSinkClientCheck& check)
    : streamFormats_(std::move(formats)), deviceSource_(std::move(deviceSource)), check_(check) {}

camera::CMIOExtensionPropertySet QuorviSinkStream::availableProperties() {
    return {camera::CMIOExtensionPropertyStreamActiveFormatIndex,
            camera::CMIOExtensionPropertyStreamFrameDuration,
            camera::CMIOExtensionPropertyStreamSinkBufferQueueSize,
            camera::CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup,
            camera::CMIOExtensionPropertyStreamSinkBufferUnderrunCount,
            camera::CMIOExtensionPropertyStreamSinkEndOfData};
}

sys::Result<camera::CMIOExtensionStreamProperties, camera::CMIOExtensionError>
QuorviSinkStream::streamPropertiesForProperties(const camera::CMIOExtensionPropertySet& properties) {
    camera::CMIOExtensionStreamProperties out;
    if (properties.count(camera::CMIOExtensionPropertyStreamActiveFormatIndex))
        out.setActiveFormatIndex(activeFormatIndex_);
    if (properties.count(camera::CMIOExtensionPropertyStreamFrameDuration)) {
        // The highest rate of the active format gives the shortest frame duration: rates of 30 and
        // 60 report 1/60 s. An empty list or a maximum of zero or less falls back to 1/30 s, so
        // the denominator is never zero.
        const auto& rates =
            streamFormatTable()[static_cast<size_t>(clampFormatIndex(activeFormatIndex_))].frameRates;
        const int32_t fastest = rates.empty() ? 30 : *std::max_element(rates.begin(), rates.end());
        out.setFrameDuration(media::CMTime::make(1, fastest > 0 ? fastest : 30));
    }
    if (properties.count(camera::CMIOExtensionPropertyStreamSinkBufferQueueSize))
        out.setSinkBufferQueueSize(kBufferQueueSize);
    if (properties.count(camera::CMIOExtensionPropertyStreamSinkBuffersRequiredForStartup))
        out.setSinkBuffersRequiredForStartup(1);
    if (properties.count(camera::CMIOExtensionPropertyStreamSinkBufferUnderrunCount))
        out.setSinkBufferUnderrunCount(0);
    if (properties.count(camera::CMIOExtensionPropertyStreamSinkEndOfData)) out.setSinkEndOfData(0);
    return out;
}

sys::Result<void, camera::CMIOExtensionError>
QuorviSinkStream::setStreamProperties(const camera::CMIOExtensionStreamProperties& p) {
    if (const auto index = p.activeFormatIndex()) activeFormatIndex_ = clampFormatIndex(*index);
    return {};
}

bool QuorviSinkStream::authorizedToStartStreamForClient(const camera::CMIOExtensionClient::Ptr& client) {
    if (!client) return false;
    if (check_.sinkClientAllowed(*client)) {
        client_ = client;
        return true;
    }
    // The signing ID may be absent or empty; both are logged as "unknown", and the pid still tells
    // the clients apart.
    const auto& id = client->signingID();
    log_.error("sink start refused for " + (id && !id->empty() ? *id : std::string("unknown")) + " (pid " +
               std::to_string(client->pid()) + ")");
    return false;
}

sys::Result<void, camera::CMIOExtensionError> QuorviSinkStream::startStream() {
    if (!client_) return sys::Failure(camera::CMIOExtensionError{"Quorvi", 1, "no authorized sink client"});
    if (auto device = deviceSource_.lock()) device->startSink(client_);
    return {};
}

sys::Result<void, camera::CMIOExtensionError> QuorviSinkStream::stopStream() {
    if (auto device = deviceSource_.lock()) device->stopSink();
    // Cleared even when the device source is gone, so that startStream fails until a client is
    // authorized again.
    client_.reset();
    return {};
}

} // namespace qv::ext
