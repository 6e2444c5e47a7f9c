#pragma once

#include "platform/camera/CMIOExtensionClient.h"
#include "platform/camera/CMIOExtensionError.h"
#include "platform/camera/CMIOExtensionStreamFormat.h"
#include "platform/camera/CMIOExtensionStreamProperties.h"
#include "platform/sys/Result.h"

#include <optional>
#include <vector>

namespace qv::camera {

// What the camera service asks of the object behind a stream. Every call arrives on the
// provider's client queue.
//
// Start and stop: a source stream is started when its first reader starts it and stopped
// when its last reader stops or goes away; a sink stream is started by one client at a time
// and stopped when that client stops it or goes away. Before a client starts a stream the
// service asks authorizedToStartStreamForClient; a refusal fails the client's start.
class CMIOExtensionStreamSource {
public:
    virtual ~CMIOExtensionStreamSource() = default;

    virtual std::vector<CMIOExtensionStreamFormat> formats() = 0;
    virtual CMIOExtensionPropertySet availableProperties() = 0;
    virtual sys::Result<CMIOExtensionStreamProperties, CMIOExtensionError>
    streamPropertiesForProperties(const CMIOExtensionPropertySet& properties) = 0;
    virtual sys::Result<void, CMIOExtensionError>
    setStreamProperties(const CMIOExtensionStreamProperties& p) = 0;
    virtual bool authorizedToStartStreamForClient(const CMIOExtensionClient::Ptr& client) = 0;
    virtual sys::Result<void, CMIOExtensionError> startStream() = 0;
    virtual sys::Result<void, CMIOExtensionError> stopStream() = 0;
};

} // namespace qv::camera
