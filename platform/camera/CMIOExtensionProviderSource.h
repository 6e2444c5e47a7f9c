#pragma once

#include "platform/camera/CMIOExtensionClient.h"
#include "platform/camera/CMIOExtensionError.h"
#include "platform/camera/CMIOExtensionProviderProperties.h"
#include "platform/sys/Result.h"

#include <optional>

namespace qv::camera {

// What the camera service asks of the object behind a provider. Every call arrives on the
// provider's client queue, one at a time.
class CMIOExtensionProviderSource {
public:
    virtual ~CMIOExtensionProviderSource() = default;

    // A process connected; an error closes its connection.
    virtual sys::Result<void, CMIOExtensionError> connectClient(const CMIOExtensionClient::Ptr& client) = 0;
    // A process that was accepted went away (its connection closed).
    virtual void disconnectClient(const CMIOExtensionClient::Ptr& client) = 0;

    virtual CMIOExtensionPropertySet availableProperties() = 0;
    virtual sys::Result<CMIOExtensionProviderProperties, CMIOExtensionError>
    providerPropertiesForProperties(const CMIOExtensionPropertySet& properties) = 0;
    virtual sys::Result<void, CMIOExtensionError>
    setProviderProperties(const CMIOExtensionProviderProperties& p) = 0;
};

} // namespace qv::camera
