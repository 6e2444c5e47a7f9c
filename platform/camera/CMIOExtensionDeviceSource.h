#pragma once

#include "platform/camera/CMIOExtensionClient.h"
#include "platform/camera/CMIOExtensionDeviceProperties.h"
#include "platform/camera/CMIOExtensionError.h"
#include "platform/sys/Result.h"

#include <optional>

namespace qv::camera {

// What the camera service asks of the object behind a device. Every call arrives on the
// provider's client queue. A property an application reads or writes is one of
// availableProperties(): the standard device properties, or custom ones (see
// CMIOExtensionCustomProperty) whose values are texts or numbers.
class CMIOExtensionDeviceSource {
public:
    virtual ~CMIOExtensionDeviceSource() = default;

    virtual CMIOExtensionPropertySet availableProperties() = 0;
    virtual sys::Result<CMIOExtensionDeviceProperties, CMIOExtensionError>
    devicePropertiesForProperties(const CMIOExtensionPropertySet& properties) = 0;
    // An application wrote properties; an error is reported to it as a failed write.
    virtual sys::Result<void, CMIOExtensionError>
    setDeviceProperties(const CMIOExtensionDeviceProperties& p) = 0;
    // Asked before a client's write reaches setDeviceProperties; a refusal fails the write
    // (kCMIOHardwareIllegalOperationError) and the properties are left as they are.
    virtual bool authorizedToSetPropertiesForClient(const CMIOExtensionClient::Ptr& client) {
        (void)client;
        return true;
    }
};

} // namespace qv::camera
