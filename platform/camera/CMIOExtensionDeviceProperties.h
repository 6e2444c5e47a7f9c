/*
 * Gives a device's transport type and model typed accessors over the inherited dictionary of
 * property states, so a value set here is also found in propertiesDictionary() under its key.
 */
#pragma once

#include "platform/camera/CMIOExtensionPropertyDictionary.h"

namespace qv::camera {

// Properties of a device. The transport type is a four-character code ('usb ').
class CMIOExtensionDeviceProperties : public CMIOExtensionPropertyDictionary {
public:
    using CMIOExtensionPropertyDictionary::CMIOExtensionPropertyDictionary;

    // Empty when the key is absent and also when its state holds another type, such as a double.
    std::optional<int64_t> transportType() const {
        return valueOf<int64_t>(CMIOExtensionPropertyDeviceTransportType);
    }
    void setTransportType(std::optional<int64_t> v) { setValue(CMIOExtensionPropertyDeviceTransportType, v); }
    std::optional<std::string> model() const { return valueOf<std::string>(CMIOExtensionPropertyDeviceModel); }
    void setModel(std::optional<std::string> v) { setValue(CMIOExtensionPropertyDeviceModel, v); }
};

} // namespace qv::camera
