#pragma once

#include "platform/camera/CMIOExtensionStream.h"
#include "platform/camera/CMIOExtensionStreamSource.h"
#include "platform/log/Logger.h"
#include "platform/media/CMTime.h"
#include "platform/sys/Result.h"

#include <memory>
#include <string>
#include <vector>

namespace qv::ext {

class QuorviDeviceSource;

// The stream video applications read ("Quorvi Video"). Any application may start it; start,
// stop and format changes go to the device source, which does the work on its state queue.
//
// Threads: every operation runs on the provider's client queue and touches only this
// stream's fields.
class QuorviSourceStream final : public camera::CMIOExtensionStreamSource,
                                 public std::enable_shared_from_this<QuorviSourceStream> {
public:
    static inline const std::string kName = "Quorvi Video";

    static std::shared_ptr<QuorviSourceStream> create(const std::string& streamID,
                                                      std::vector<camera::CMIOExtensionStreamFormat> formats,
                                                      std::weak_ptr<QuorviDeviceSource> deviceSource);

    const std::shared_ptr<camera::CMIOExtensionStream>& stream() const { return stream_; }
    int activeFormatIndex() const { return activeFormatIndex_; }
    const media::CMTime& frameDuration() const { return frameDuration_; }

    std::vector<camera::CMIOExtensionStreamFormat> formats() override { return streamFormats_; }
    camera::CMIOExtensionPropertySet availableProperties() override;
    sys::Result<camera::CMIOExtensionStreamProperties, camera::CMIOExtensionError>
    streamPropertiesForProperties(const camera::CMIOExtensionPropertySet& properties) override;
    // A new active format index (ignored with a log line when out of range) and/or frame
    // duration (snapped to the format's rates); the device source hears only of a change.
    sys::Result<void, camera::CMIOExtensionError>
    setStreamProperties(const camera::CMIOExtensionStreamProperties& p) override;
    bool authorizedToStartStreamForClient(const camera::CMIOExtensionClient::Ptr&) override { return true; }
    sys::Result<void, camera::CMIOExtensionError> startStream() override;
    sys::Result<void, camera::CMIOExtensionError> stopStream() override;

private:
    QuorviSourceStream(std::vector<camera::CMIOExtensionStreamFormat> formats,
                       std::weak_ptr<QuorviDeviceSource> deviceSource);

    std::shared_ptr<camera::CMIOExtensionStream> stream_;
    const std::vector<camera::CMIOExtensionStreamFormat> streamFormats_;
    const std::weak_ptr<QuorviDeviceSource> deviceSource_;
    media::CMTime frameDuration_;
    int activeFormatIndex_ = 0;
    log::Logger log_{"com.lantrel.QuorviMac.Extension", "extension"};
};

} // namespace qv::ext
