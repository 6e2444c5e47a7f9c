#pragma once

#include "extension/QVSinkClientCheck.h"
#include "platform/camera/CMIOExtensionStream.h"
#include "platform/camera/CMIOExtensionStreamSource.h"
#include "platform/log/Logger.h"
#include "platform/sys/Result.h"

#include <memory>
#include <string>
#include <vector>

namespace qv::ext {

class QuorviDeviceSource;

// The stream the menu-bar application writes into ("Quorvi Sink"). Only a client the sink
// client check allows may start it; start and stop go to the device source.
//
// Threads: every operation runs on the provider's client queue and touches only this
// stream's fields.
class QuorviSinkStream final : public camera::CMIOExtensionStreamSource,
                               public std::enable_shared_from_this<QuorviSinkStream> {
public:
    static inline const std::string kName = "Quorvi Sink";
    static constexpr int64_t kBufferQueueSize = 8;

    static std::shared_ptr<QuorviSinkStream>
    create(const std::string& streamID, std::vector<camera::CMIOExtensionStreamFormat> formats,
           std::weak_ptr<QuorviDeviceSource> deviceSource,
           const QVSinkClientCheck& check = QVSinkClientCheck::standard());

    const std::shared_ptr<camera::CMIOExtensionStream>& stream() const { return stream_; }
    const camera::CMIOExtensionClient::Ptr& client() const { return client_; }
    int activeFormatIndex() const { return activeFormatIndex_; }

    std::vector<camera::CMIOExtensionStreamFormat> formats() override { return streamFormats_; }
    camera::CMIOExtensionPropertySet availableProperties() override;
    sys::Result<camera::CMIOExtensionStreamProperties, camera::CMIOExtensionError>
    streamPropertiesForProperties(const camera::CMIOExtensionPropertySet& properties) override;
    // Stores a given active format index clamped into the table; nothing else.
    sys::Result<void, camera::CMIOExtensionError>
    setStreamProperties(const camera::CMIOExtensionStreamProperties& p) override;
    // The sink client check; an allowed client is recorded for the start that follows.
    bool authorizedToStartStreamForClient(const camera::CMIOExtensionClient::Ptr& client) override;
    // Fails (domain "Quorvi", code 1) without a recorded client.
    sys::Result<void, camera::CMIOExtensionError> startStream() override;
    sys::Result<void, camera::CMIOExtensionError> stopStream() override;

private:
    QuorviSinkStream(std::vector<camera::CMIOExtensionStreamFormat> formats,
                     std::weak_ptr<QuorviDeviceSource> deviceSource, const QVSinkClientCheck& check);

    std::shared_ptr<camera::CMIOExtensionStream> stream_;
    const std::vector<camera::CMIOExtensionStreamFormat> streamFormats_;
    const std::weak_ptr<QuorviDeviceSource> deviceSource_;
    camera::CMIOExtensionClient::Ptr client_;
    int activeFormatIndex_ = 0;
    const QVSinkClientCheck& check_;
    log::Logger log_{"com.lantrel.QuorviMac.Extension", "extension"};
};

} // namespace qv::ext
